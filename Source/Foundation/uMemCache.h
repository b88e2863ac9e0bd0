#pragma once

#include <QHash>
#include <QString>

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>

// A string-keyed memory cache whose entries expire after a lifetime given per entry.
// A lookup of an expired entry answers absent; purge() drops expired entries (the owner
// calls it from a timer). Thread-safe. The clock is injectable for tests.
class TMemCache
{
public:
    using Clock = std::function<std::chrono::milliseconds()>;

    explicit TMemCache(Clock clock = {});

    // Tests drive the process's cache with a fake clock; an empty clock restores the real one.
    void SetClock(Clock clock);

    void SetValue(const QString &key, const QString &value, std::chrono::milliseconds lifetime);
    std::optional<QString> TryGetValue(const QString &key) const;
    bool Contains(const QString &key) const { return TryGetValue(key).has_value(); }
    void Remove(const QString &key);
    void Purge();
    int Count() const;

private:
    struct Item
    {
        QString value;
        std::chrono::milliseconds deadline;
    };

    Clock m_clock;
    mutable std::mutex m_mutex;
    QHash<QString, Item> m_items;
};

// The process's one cache ("CenterizeClick", "ScanDFUDevices"); created by the main window.
TMemCache &MemCache();
