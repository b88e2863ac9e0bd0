#pragma once

#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <typeindex>
#include <vector>

// The one global event bus. A post reaches only the subscriptions whose payload type and
// context are exactly those of the post. Channels are contexts whose payload is a QString.
//
// Thread modes:
//  - Posting:    runs in the posting thread.
//  - Main:       runs at once when posted on the main thread, else queued to it.
//  - Async:      always runs as a new task of the global thread pool.
//  - Background: a pool task when posted on the main thread, else runs in the posting thread.
//
// A subscriber that throws is logged; the poster and the other subscribers go on.
enum class ThreadMode { Posting, Main, Async, Background };

class EventBus;

// Keeps a subscription alive; unsubscribes when destroyed or reset. After unsubscribe()
// returns no call of the handler is running or will start, except a call running in the
// thread that unsubscribes (a handler may unsubscribe itself) and a call that hung for more
// than CloseWaitMs (logged as an error).
class Subscription
{
public:
    static constexpr int CloseWaitMs = 5000;

    Subscription() = default;
    Subscription(Subscription &&other) noexcept;
    Subscription &operator=(Subscription &&other) noexcept;
    Subscription(const Subscription &) = delete;
    Subscription &operator=(const Subscription &) = delete;
    ~Subscription();

    void unsubscribe();
    bool isActive() const { return static_cast<bool>(m_entry); }

private:
    friend class EventBus;
    struct Entry;
    explicit Subscription(std::shared_ptr<Entry> entry) : m_entry(std::move(entry)) {}
    std::shared_ptr<Entry> m_entry;
};

class EventBus
{
public:
    static EventBus &instance();

    template <typename T>
    [[nodiscard]] Subscription subscribe(const QString &context, ThreadMode mode,
                                         std::function<void(const T &)> handler)
    {
        return addEntry(
            std::type_index(typeid(T)), context, mode,
            [h = std::move(handler)](const void *payload) { h(*static_cast<const T *>(payload)); });
    }

    // Posts payload: Posting subscribers see it in place; queued and pooled deliveries get a copy
    // of their own, made only when there is such a subscriber.
    template <typename T> void post(const T &payload, const QString &context = QString())
    {
        deliver(std::type_index(typeid(T)), context, &payload, [&payload] {
            auto shared = std::make_shared<const T>(payload);
            return std::shared_ptr<const void>(shared, shared.get());
        });
    }

    [[nodiscard]] Subscription subscribeChannel(const QString &channel, ThreadMode mode,
                                                std::function<void(const QString &)> handler)
    {
        return subscribe<QString>(channel, mode, std::move(handler));
    }
    void postChannel(const QString &channel, const QString &message) { post<QString>(message, channel); }

    int subscriberCount() const;

private:
    friend class Subscription;
    using Invoker = std::function<void(const void *)>;

    using Entries = std::vector<std::shared_ptr<Subscription::Entry>>;
    using CopyPayload = std::function<std::shared_ptr<const void>()>;

    Subscription addEntry(std::type_index type, const QString &context, ThreadMode mode, Invoker invoker);
    void deliver(std::type_index type, const QString &context, const void *payload, const CopyPayload &copy);
    void remove(const std::shared_ptr<Subscription::Entry> &entry);

    // Posts read the list without a lock (device reports come at up to 1 kHz per device); the
    // rare subscribe and unsubscribe replace it whole under the mutex.
    std::mutex m_mutex;
    std::atomic<std::shared_ptr<const Entries>> m_entries{std::make_shared<const Entries>()};
};
