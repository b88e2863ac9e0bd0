#include "Foundation/uEventBus.h"

#include "Foundation/uLog.h"
#include "Foundation/uMainThread.h"

#include <QThreadPool>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <thread>

struct Subscription::Entry
{
    std::type_index type;
    QString context;
    ThreadMode mode;
    EventBus::Invoker invoker;

    std::atomic<bool> active{true};
    std::mutex callMutex;
    std::condition_variable idle;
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
        std::lock_guard lock(callMutex);
        auto it = std::find(runningThreads.begin(), runningThreads.end(), std::this_thread::get_id());
        if (it != runningThreads.end())
            runningThreads.erase(it);
        idle.notify_all();
    }

    // Ends the subscription and waits for calls running in other threads.
    void close()
    {
        std::unique_lock lock(callMutex);
        active.store(false);
        const auto self = std::this_thread::get_id();
        idle.wait(lock, [&] {
            return std::all_of(runningThreads.begin(), runningThreads.end(),
                               [&](std::thread::id id) { return id == self; });
        });
    }
};

Subscription::Subscription(Subscription &&other) noexcept : m_entry(std::move(other.m_entry)) {}

Subscription &Subscription::operator=(Subscription &&other) noexcept
{
    if (this != &other) {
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
    auto entry = std::move(m_entry);
    EventBus::instance().remove(entry);
    entry->close();
}

EventBus &EventBus::instance()
{
    static EventBus bus;
    return bus;
}

int EventBus::subscriberCount() const
{
    std::lock_guard lock(m_mutex);
    return static_cast<int>(m_entries.size());
}

Subscription EventBus::addEntry(std::type_index type, const QString &context, ThreadMode mode,
                                Invoker invoker)
{
    auto entry = std::make_shared<Subscription::Entry>(type, context, mode, std::move(invoker));
    std::lock_guard lock(m_mutex);
    m_entries.push_back(entry);
    return Subscription(entry);
}

void EventBus::remove(const std::shared_ptr<Subscription::Entry> &entry)
{
    std::lock_guard lock(m_mutex);
    m_entries.erase(std::remove(m_entries.begin(), m_entries.end(), entry), m_entries.end());
}

void EventBus::deliver(std::type_index type, const QString &context, std::shared_ptr<const void> payload)
{
    std::vector<std::shared_ptr<Subscription::Entry>> targets;
    {
        std::lock_guard lock(m_mutex);
        for (const auto &e : m_entries)
            if (e->type == type && e->context == context)
                targets.push_back(e);
    }
    const bool onMain = IsMainThread();
    for (const auto &entry : targets) {
        auto pooled = [entry, payload] { entry->call(payload.get()); };
        switch (entry->mode) {
        case ThreadMode::Posting:
            entry->call(payload.get());
            break;
        case ThreadMode::Main:
            if (onMain)
                entry->call(payload.get());
            else
                QueueOnMainThread(pooled);
            break;
        case ThreadMode::Async:
            QThreadPool::globalInstance()->start(pooled);
            break;
        case ThreadMode::Background:
            if (onMain)
                QThreadPool::globalInstance()->start(pooled);
            else
                entry->call(payload.get());
            break;
        }
    }
}
