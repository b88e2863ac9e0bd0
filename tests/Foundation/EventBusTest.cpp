/*
 * Exercises the process-wide event bus, where a subscriber registers for a payload type plus a
 * context string (or a named channel) with a thread mode, and a post reaches only the matching
 * subscribers. The tests check matching by type and context, which thread each mode runs its
 * handler on for posts from the main thread and from another thread, that a throwing handler stops
 * neither the others nor the poster, and that unsubscribe waits for a running call and drops
 * queued Main deliveries. ProcessUntil lets the test's thread run events until a later delivery
 * has landed.
 */
#include "Foundation/uEventBus.h"
#include "support/ProcessUntil.h"

#include <QCoreApplication>
#include <QThread>
#include <QThreadPool>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

namespace {

struct Payload
{
    int value = 0;
};

} // namespace

TEST(EventBus, DeliversOnlyToSameTypeAndContext)
{
    auto &bus = EventBus::instance();
    int hits = 0;
    // Only this subscription matches both type and context: b differs in context and c in type, so
    // one post adds exactly 7.
    auto a = bus.subscribe<Payload>(QStringLiteral("typPedal_DATA"), ThreadMode::Posting,
                                    [&](const Payload &p) { hits += p.value; });
    auto b = bus.subscribe<Payload>(QStringLiteral("typShifter_DATA"), ThreadMode::Posting,
                                    [&](const Payload &) { hits += 1000; });
    auto c = bus.subscribe<int>(QStringLiteral("typPedal_DATA"), ThreadMode::Posting,
                                [&](const int &) { hits += 100; });

    bus.post(Payload{7}, QStringLiteral("typPedal_DATA"));
    // A post with no context matches none of the three, so hits stays 7.
    bus.post(Payload{7}); // no context: nobody here listens without one
    EXPECT_EQ(hits, 7);

    // After unsubscribe the same post reaches nobody, so hits is still 7.
    a.unsubscribe();
    bus.post(Payload{7}, QStringLiteral("typPedal_DATA"));
    EXPECT_EQ(hits, 7);
}

TEST(EventBus, ThreadModesRunWhereTheyShould)
{
    auto &bus = EventBus::instance();
    QThread *mainThread = QCoreApplication::instance()->thread();

    // Atomic because Async and Background handlers write from pool threads while the test thread
    // reads.
    struct Seen
    {
        std::atomic<QThread *> thread{nullptr};
        std::atomic<bool> done{false};
    };
    Seen posting, mainMode, async, background;
    auto record = [](Seen &s) {
        return [&s](const Payload &) {
            s.thread = QThread::currentThread();
            s.done = true;
        };
    };
    const QString ctx = QStringLiteral("modes");
    auto s1 = bus.subscribe<Payload>(ctx, ThreadMode::Posting, record(posting));
    auto s2 = bus.subscribe<Payload>(ctx, ThreadMode::Main, record(mainMode));
    auto s3 = bus.subscribe<Payload>(ctx, ThreadMode::Async, record(async));
    auto s4 = bus.subscribe<Payload>(ctx, ThreadMode::Background, record(background));

    // Posted on the main thread: Main runs inline, Background and Async go to the pool.
    bus.post(Payload{}, ctx);
    EXPECT_EQ(posting.thread.load(), mainThread);
    EXPECT_EQ(mainMode.thread.load(), mainThread);
    // ASSERT, so the thread checks below never read a Seen whose pool task has not run yet.
    ASSERT_TRUE(ProcessUntil([&] { return async.done && background.done; }));
    EXPECT_NE(async.thread.load(), mainThread);
    EXPECT_NE(background.thread.load(), mainThread);

    // Posted from another thread: Posting and Background run there, Main is queued to the main thread.
    for (Seen *s : {&posting, &mainMode, &async, &background})
        s->done = false;
    QThread *worker = nullptr;
    // QThread::currentThread also names a plain std::thread; worker is read only after join, which
    // orders the write before the read.
    std::thread t([&] {
        worker = QThread::currentThread();
        bus.post(Payload{}, ctx);
    });
    t.join();
    EXPECT_EQ(posting.thread.load(), worker);
    EXPECT_EQ(background.thread.load(), worker);
    ASSERT_TRUE(ProcessUntil([&] { return mainMode.done && async.done; }));
    EXPECT_EQ(mainMode.thread.load(), mainThread);
    // Waits for every pool task, so none outlives the locals its handler captured.
    QThreadPool::globalInstance()->waitForDone();
}

TEST(EventBus, ThrowingSubscriberNeitherStopsOthersNorThePoster)
{
    auto &bus = EventBus::instance();
    int after = 0;
    auto bad = bus.subscribeChannel(QStringLiteral("Status"), ThreadMode::Posting,
                                    [](const QString &) { throw std::runtime_error("boom"); });
    auto good = bus.subscribeChannel(QStringLiteral("Status"), ThreadMode::Posting,
                                     [&](const QString &) { ++after; });
    // Delivery order is not fixed, but after == 1 shows the good handler ran whichever came first.
    EXPECT_NO_THROW(bus.postChannel(QStringLiteral("Status"), QStringLiteral("hello")));
    EXPECT_EQ(after, 1);
}

TEST(EventBus, UnsubscribeWaitsForARunningCallAndStopsQueuedOnes)
{
    auto &bus = EventBus::instance();
    std::promise<void> entered;
    std::promise<void> release;
    auto releaseFuture = release.get_future().share();
    std::atomic<int> calls{0};
    auto sub = bus.subscribe<Payload>(QStringLiteral("slow"), ThreadMode::Posting, [&](const Payload &) {
        ++calls;
        entered.set_value();
        releaseFuture.wait();
    });
    std::thread poster([&] { bus.post(Payload{}, QStringLiteral("slow")); });
    entered.get_future().wait();

    std::atomic<bool> unsubscribed{false};
    std::thread closer([&] {
        sub.unsubscribe();
        unsubscribed = true;
    });
    // Gives closer time to return; if unsubscribe did not wait for the running call, the flag
    // would already be true.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(unsubscribed.load()); // still inside the handler
    release.set_value();
    closer.join();
    poster.join();
    EXPECT_TRUE(unsubscribed.load());

    // A Main-mode delivery queued before the unsubscribe never runs after it.
    int mainCalls = 0;
    auto mainSub = bus.subscribe<Payload>(QStringLiteral("queued"), ThreadMode::Main,
                                          [&](const Payload &) { ++mainCalls; });
    // Posting from another thread queues the Main delivery instead of running it inline; the join
    // makes it queued before the unsubscribe.
    std::thread([&] { bus.post(Payload{}, QStringLiteral("queued")); }).join();
    mainSub.unsubscribe();
    // Runs the queued delivery, which must be dropped, so mainCalls stays 0.
    QCoreApplication::processEvents();
    EXPECT_EQ(mainCalls, 0);
    // The slow handler ran once, for its single post.
    EXPECT_EQ(calls.load(), 1);
}
