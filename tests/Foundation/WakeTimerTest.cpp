/*
 * Tests a timer that runs only while there is work and can be woken from any thread. DrainedQueue
 * takes one item per tick and calls Idle once its queue is empty, while a producer thread pushes
 * bursts. Other tests check that many wakes from another thread post one wake, that Idle keeps
 * running while a predicate or Mark reports work, that a closed gate keeps marks until it opens,
 * and that WakeOnActivity reaches only registered timers.
 */
#include "Foundation/uWakeTimer.h"

#include "support/ProcessUntil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>

namespace {

// A queue drained by a wake timer, as the log window and the status line use it.
struct DrainedQueue
{
    TWakeTimer timer;
    std::mutex mutex;
    std::deque<int> items;
    std::vector<int> drained;

    DrainedQueue()
    {
        timer.setInterval(5);
        // The lock is released before Idle because its predicate locks the same non-recursive
        // mutex. The predicate checks the queue again under the lock, so an item pushed after the
        // empty check keeps the timer running instead of being stranded.
        QObject::connect(&timer, &QTimer::timeout, [this] {
            std::unique_lock lock(mutex);
            if (!items.empty()) {
                drained.push_back(items.front());
                items.pop_front();
                return;
            }
            lock.unlock();
            timer.Idle([this] {
                std::lock_guard relock(mutex);
                return !items.empty();
            });
        });
    }
    void Push(int value)
    {
        {
            std::lock_guard lock(mutex);
            items.push_back(value);
        }
        // The item is stored and the lock released before Wake, so any tick the wake starts finds
        // it.
        timer.Wake();
    }
    std::size_t Drained()
    {
        std::lock_guard lock(mutex);
        return drained.size();
    }
};

} // namespace

TEST(WakeTimer, SleepsUntilWorkComesFromAnyThreadAndSleepsAgainOnceItIsDone)
{
    DrainedQueue q;
    EXPECT_FALSE(q.timer.isActive());
    // Bursts from a device thread, with pauses between them that let the timer fall asleep.
    std::atomic<bool> done{false};
    std::thread producer([&] {
        for (int burst = 0; burst < 20; ++burst) {
            for (int i = 0; i < 10; ++i)
                q.Push(burst * 10 + i);
            // Each burst waits until it is fully drained so the timer can fall asleep between
            // bursts; burst 3, for example, waits for Drained() to reach 40.
            while (q.Drained() < std::size_t(burst * 10 + 10))
                std::this_thread::yield();
        }
        done = true;
    });
    // The timeouts are delivered through this thread's event loop, so it must keep processing
    // events while the producer waits on them.
    ASSERT_TRUE(ProcessUntil([&] { return done.load(); }));
    producer.join();
    // Nothing was left behind, in order, and the timer sleeps once the queue is empty.
    ASSERT_TRUE(ProcessUntil([&] { return !q.timer.isActive(); }));
    ASSERT_EQ(q.Drained(), 200u);
    for (int i = 0; i < 200; ++i)
        EXPECT_EQ(q.drained[std::size_t(i)], i);
}

TEST(WakeTimer, ABurstFromAnotherThreadPostsOneWake)
{
    TWakeTimer timer;
    timer.setInterval(1000);
    int wakes = 0;
    // The wake handler counts wakes and starts the timer itself, so isActive shows the wake
    // arrived.
    timer.SetOnWake([&] {
        ++wakes;
        timer.start();
    });
    std::thread producer([&] {
        for (int i = 0; i < 1000; ++i)
            timer.Wake();
    });
    producer.join();
    ASSERT_TRUE(ProcessUntil([&] { return timer.isActive(); }));
    // One more pass lets any further queued wake run before the count is checked.
    QCoreApplication::processEvents();
    EXPECT_EQ(wakes, 1);
    // Asleep again, the next wake posts again.
    EXPECT_TRUE(timer.Idle());
    EXPECT_FALSE(timer.isActive());
    std::thread([&] { timer.Wake(); }).join();
    ASSERT_TRUE(ProcessUntil([&] { return wakes == 2; }));
}

TEST(WakeTimer, IdleKeepsRunningWhileWorkOrAMarkWaits)
{
    TWakeTimer timer;
    timer.setInterval(1000);
    timer.Wake();
    ASSERT_TRUE(timer.isActive());
    EXPECT_FALSE(timer.Idle([] { return true; }));
    EXPECT_TRUE(timer.isActive());
    // A pending mark alone keeps Idle from stopping until TakeMark consumes it.
    timer.Mark();
    EXPECT_FALSE(timer.Idle());
    EXPECT_TRUE(timer.isActive());
    EXPECT_TRUE(timer.TakeMark());
    EXPECT_TRUE(timer.Idle());
    EXPECT_FALSE(timer.isActive());
}

TEST(WakeTimer, AClosedGateKeepsMarksAndOpeningItWakes)
{
    TWakeTimer timer;
    timer.setInterval(1000);
    timer.SetOpen(false);
    std::thread([&] { timer.Mark(); }).join();
    QCoreApplication::processEvents();
    EXPECT_FALSE(timer.isActive());
    EXPECT_TRUE(timer.Marked());
    timer.SetOpen(true);
    ASSERT_TRUE(ProcessUntil([&] { return timer.isActive(); }));
    timer.SetOpen(false);
    EXPECT_FALSE(timer.isActive());
    // Closed, a wake that was already on its way starts nothing.
    timer.SetOpen(true);
    // The wake is posted while the gate is open, and the gate is closed before events are
    // processed. The queued wake must then start nothing.
    timer.Halt();
    std::thread([&] { timer.Wake(); }).join();
    timer.SetOpen(false);
    QCoreApplication::processEvents();
    EXPECT_FALSE(timer.isActive());
}

TEST(WakeTimer, ActivityWakesTheRegisteredTimersOnly)
{
    TWakeTimer registered, other;
    registered.setInterval(1000);
    other.setInterval(1000);
    registered.SetWokenByActivity(true);
    TWakeTimer::WakeOnActivity();
    EXPECT_TRUE(registered.isActive());
    EXPECT_FALSE(other.isActive());
    registered.Halt();
    registered.SetWokenByActivity(false);
    TWakeTimer::WakeOnActivity();
    EXPECT_FALSE(registered.isActive());
    {
        // A registered timer that goes leaves the registry with it.
        TWakeTimer gone;
        gone.SetWokenByActivity(true);
    }
    // This call runs after gone is destroyed, so it checks that a destroyed timer is no longer
    // reached.
    TWakeTimer::WakeOnActivity();
}
