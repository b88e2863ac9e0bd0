#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

// The latest live state of one device: written on the HID poller thread for every live report
// (report id 1), read by the page's repaint timer on the GUI thread. The latest value wins; what
// must see every report (a calibration's minimum and maximum, diagnosis counters) is updated in
// place through Update. A store takes no allocation, and a reader only copies when something new
// arrived since its last look.
template <class T> class TLiveState
{
public:
    // Poller thread: replaces the state.
    void Store(const T &value)
    {
        std::lock_guard lock(m_mutex);
        m_value = value;
        m_sequence.store(m_sequence.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    }

    // Poller thread: changes the state in place (fn(T &)).
    template <class F> void Update(F &&fn)
    {
        std::lock_guard lock(m_mutex);
        fn(m_value);
        m_sequence.store(m_sequence.load(std::memory_order_relaxed) + 1, std::memory_order_release);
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
    mutable std::mutex m_mutex;
    T m_value{};
    std::atomic<std::uint64_t> m_sequence{0};
};
