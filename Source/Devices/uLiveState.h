#pragma once

#include "Foundation/uWakeTimer.h"

#include <array>
#include <atomic>
#include <concepts>
#include <cstdint>
#include <mutex>

// The latest live state of one device: written on the HID poller thread for every live report
// (report id 1), read by the page's repaint timer on the GUI thread. The latest value wins; what
// must see every report (a calibration's minimum and maximum, diagnosis counters) is updated in
// place through Update. A store takes no allocation, and a reader only copies when something new
// arrived since its last look. The repaint timers that show the state are marked at every store, so
// they run only while the state moves.
template <class T> class TLiveState
{
public:
    // Poller thread: replaces the state. A device that streams the same state over and over wakes
    // no repaint: only a changed state (or the first) marks the watchers.
    void Store(const T &value)
    {
        std::lock_guard lock(m_mutex);
        bool changed = true;
        if constexpr (std::equality_comparable<T>)
            changed = m_sequence.load(std::memory_order_relaxed) == 0 || !(m_value == value);
        m_value = value;
        m_sequence.store(m_sequence.load(std::memory_order_relaxed) + 1, std::memory_order_release);
        if (changed)
            MarkWatchers();
    }

    // Poller thread: changes the state in place (fn(T &)).
    template <class F> void Update(F &&fn)
    {
        std::lock_guard lock(m_mutex);
        fn(m_value);
        m_sequence.store(m_sequence.load(std::memory_order_relaxed) + 1, std::memory_order_release);
        MarkWatchers();
    }

    // A repaint timer that shows this state (a page, and pages that borrow its device; four at most).
    // A watcher that goes before the state unwatches it first.
    void Watch(TWakeTimer *timer) const
    {
        std::lock_guard lock(m_mutex);
        for (TWakeTimer *&slot : m_watchers)
            if (slot == nullptr || slot == timer) {
                slot = timer;
                return;
            }
    }
    void Unwatch(TWakeTimer *timer) const
    {
        std::lock_guard lock(m_mutex);
        for (TWakeTimer *&slot : m_watchers)
            if (slot == timer)
                slot = nullptr;
    }

    // Any thread: copies the state when it changed since `seen` and moves `seen` on; false (and
    // `out` untouched) when nothing new arrived.
    bool TakeIfNewer(T &out, std::uint64_t &seen) const
    {
        if (m_sequence.load(std::memory_order_acquire) == seen)
            return false;
        std::lock_guard lock(m_mutex);
        out = m_value;
        seen = m_sequence.load(std::memory_order_relaxed);
        return true;
    }

    T Load() const
    {
        std::lock_guard lock(m_mutex);
        return m_value;
    }

    // How many stores and updates there were: 0 before the first report.
    std::uint64_t Sequence() const { return m_sequence.load(std::memory_order_acquire); }

    // A new device or calibration: the state goes back to `value` (Sequence moves on too).
    void Reset(const T &value = T{}) { Store(value); }

private:
    void MarkWatchers()
    {
        for (TWakeTimer *timer : m_watchers)
            if (timer)
                timer->Mark();
    }

    mutable std::mutex m_mutex;
    T m_value{};
    std::atomic<std::uint64_t> m_sequence{0};
    mutable std::array<TWakeTimer *, 4> m_watchers{};
};
