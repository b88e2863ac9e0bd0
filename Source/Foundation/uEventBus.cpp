/*
 * Delivers typed payloads to the subscribers that match both type and context. Each handler runs
 * on the sender's thread, the main thread or a pool thread. Subscribers sit in a copy-on-write
 * list: adding and removing copy the vector under m_mutex and then publish it atomically, so
 * deliver reads a snapshot without locking. Each Subscription owns its Entry. Unsubscribing takes
 * the entry out of the list and then closes it; after that, calls still queued or started from old
 * snapshots return without running the handler.
 */
#include "Foundation/uEventBus.h"

#include "Foundation/uLog.h"
#include "Foundation/uMainThread.h"

#include <QThreadPool>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <thread>

struct Subscription::Entry
{
    std::type_index type;
    QString context;
    ThreadMode mode;
    EventBus::Invoker invoker;

    // Set to false only in close. call checks it under callMutex, so once close holds that lock,
    // no new call can start.
    std::atomic<bool> active{true};
    std::mutex callMutex;
    std::condition_variable idle;
    // A vector, not a set, because one thread can be inside call more than once when a handler
    // delivers again.
    std::vector<std::thread::id> runningThreads; // one entry per call in progress

    Entry(std::type_index t, QString c, ThreadMode m, EventBus::Invoker i)
        : type(t), context(std::move(c)), mode(m), invoker(std::move(i))
    {}

    // Runs the handler unless the subscription has ended; never lets an exception out.
    void call(const void *payload)
    {
        {
            std::lock_guard lock(callMutex);
            if (!active.load())
                return;
            runningThreads.push_back(std::this_thread::get_id());
        }
        try {
            invoker(payload);
        } catch (const std::exception &e) {
            LogException(QStringLiteral("EventBus subscriber (%1)").arg(context), e);
        } catch (...) {
            LogMsg(LogLevel::Error,
                   QStringLiteral("EventBus subscriber (%1): unknown exception").arg(context), false);
        }
        // Removes a single entry for this thread, then wakes close if it is waiting for the others
        // to finish.
        std::lock_guard lock(callMutex);
        auto it = std::find(runningThreads.begin(), runningThreads.end(), std::this_thread::get_id());
        if (it != runningThreads.end())
            runningThreads.erase(it);
        idle.notify_all();
    }

    // Ends the subscription and waits, up to CloseWaitMs, for calls running in other threads. Their
    // owners stop them first (device handlers end their waits on a stop token), so the limit is
    // only reached by a handler that hangs: then the end goes on with an error line rather than
    // hang the caller, usually the GUI thread.
    void close()
    {
        std::unique_lock lock(callMutex);
        active.store(false);
        const auto self = std::this_thread::get_id();
        // Calls running on the closing thread itself are not waited for; otherwise a handler that
        // ends its own subscription would wait on its own call until the limit.
        const bool idleNow = idle.wait_for(lock, std::chrono::milliseconds(Subscription::CloseWaitMs), [&] {
            return std::all_of(runningThreads.begin(), runningThreads.end(),
                               [&](std::thread::id id) { return id == self; });
        });
        if (!idleNow)
            LogMsg(LogLevel::Error,
                   QStringLiteral("EventBus: a subscriber of %1 still runs after %2 ms")
                       .arg(context)
                       .arg(Subscription::CloseWaitMs),
                   false);
    }
};

Subscription::Subscription(Subscription &&other) noexcept : m_entry(std::move(other.m_entry)) {}

Subscription &Subscription::operator=(Subscription &&other) noexcept
{
    if (this != &other) {
        // The target's own subscription ends before it takes over the other's entry; the
        // moved-from object holds no entry afterwards.
        unsubscribe();
        m_entry = std::move(other.m_entry);
    }
    return *this;
}

Subscription::~Subscription()
{
    unsubscribe();
}

void Subscription::unsubscribe()
{
    if (!m_entry)
        return;
    // m_entry is emptied first, so a second unsubscribe, or the destructor after one, does
    // nothing.
    auto entry = std::move(m_entry);
    EventBus::instance().remove(entry);
    // Removal comes before close, so later snapshots no longer hold the entry; snapshots taken
    // before it still reach call, which then sees active false.
    entry->close();
}

EventBus &EventBus::instance()
{
    static EventBus bus;
    return bus;
}

int EventBus::subscriberCount() const
{
    return static_cast<int>(m_entries.load()->size());
}

Subscription EventBus::addEntry(std::type_index type, const QString &context, ThreadMode mode,
                                Invoker invoker)
{
    auto entry = std::make_shared<Subscription::Entry>(type, context, mode, std::move(invoker));
    std::lock_guard lock(m_mutex);
    // Readers holding the old snapshot keep it alive through their shared_ptr while the new list
    // replaces it.
    auto entries = std::make_shared<Entries>(*m_entries.load());
    entries->push_back(entry);
    m_entries.store(std::move(entries));
    return Subscription(entry);
}

void EventBus::remove(const std::shared_ptr<Subscription::Entry> &entry)
{
    std::lock_guard lock(m_mutex);
    auto entries = std::make_shared<Entries>(*m_entries.load());
    std::erase(*entries, entry);
    m_entries.store(std::move(entries));
}

void EventBus::deliver(std::type_index type, const QString &context, const void *payload,
                       const CopyPayload &copy)
{
    const std::shared_ptr<const Entries> entries = m_entries.load();
    const bool onMain = IsMainThread();
    std::shared_ptr<const void> shared; // made once, for the first delivery that needs its own
    for (const auto &entry : *entries) {
        if (entry->type != type || entry->context != context)
            continue;
        ThreadMode mode = entry->mode;
        // A Main subscriber sent from the main thread, or a Background one sent from any other
        // thread, runs at once on the sender's thread.
        if (mode == ThreadMode::Main && onMain)
            mode = ThreadMode::Posting;
        else if (mode == ThreadMode::Background && !onMain)
            mode = ThreadMode::Posting;
        if (mode == ThreadMode::Posting) {
            entry->call(payload);
            continue;
        }
        // The payload is copied at most once per delivery and shared by every queued call; direct
        // calls use the caller's payload, which only lives for the duration of deliver.
        if (!shared)
            shared = copy();
        // The lambda keeps the entry and the copy alive until it runs, even after an unsubscribe.
        auto later = [entry, shared] { entry->call(shared.get()); };
        if (mode == ThreadMode::Main)
            QueueOnMainThread(later);
        else
            QThreadPool::globalInstance()->start(later);
    }
}
