/*
 * Keeps string values in a hash under one mutex, each stamped with a deadline taken from the
 * injected clock, or from the steady clock when none is given. Lookups compare that deadline with
 * the clock's current value. Only Remove and Purge actually drop entries, so Count includes
 * expired ones until a purge.
 */
#include "Foundation/uMemCache.h"

namespace {

std::chrono::milliseconds steadyNow()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now().time_since_epoch());
}

} // namespace

TMemCache::TMemCache(Clock clock) : m_clock(clock ? std::move(clock) : Clock(steadyNow)) {}

void TMemCache::SetClock(Clock clock)
{
    std::lock_guard lock(m_mutex);
    m_clock = clock ? std::move(clock) : Clock(steadyNow);
}

void TMemCache::SetValue(const QString &key, const QString &value, std::chrono::milliseconds lifetime)
{
    std::lock_guard lock(m_mutex);
    // Setting a key again replaces both its value and its deadline. With the clock at 1000 and a
    // lifetime of 500, the entry reads as absent from 1500 on.
    m_items.insert(key, Item{value, m_clock() + lifetime});
}

std::optional<QString> TMemCache::TryGetValue(const QString &key) const
{
    std::lock_guard lock(m_mutex);
    auto it = m_items.constFind(key);
    if (it == m_items.constEnd() || m_clock() >= it->deadline)
        return std::nullopt;
    return it->value;
}

void TMemCache::Remove(const QString &key)
{
    std::lock_guard lock(m_mutex);
    m_items.remove(key);
}

void TMemCache::Purge()
{
    std::lock_guard lock(m_mutex);
    const auto now = m_clock();
    m_items.removeIf([now](const auto &it) { return now >= it.value().deadline; });
}

int TMemCache::Count() const
{
    std::lock_guard lock(m_mutex);
    return static_cast<int>(m_items.size());
}

TMemCache &MemCache()
{
    static TMemCache cache;
    return cache;
}
