#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>

// Messages counted on the handler thread, rate taken once a period of at least 1 s has passed;
// read by the statistics window. Counting takes no lock; only CalcRate and Reset share one.
class TDeviceStats
{
public:
    using Clock = std::function<std::int64_t()>; // milliseconds, monotonic

    explicit TDeviceStats(Clock clock = {});

    void IncCounter() { FCounter.fetch_add(1, std::memory_order_relaxed); }
    // Only while the stopwatch runs and 1000 ms or more have passed: MsgRate := the count since
    // the last rate, count := 0, Available, restart the stopwatch.
    void CalcRate();
    // Restarts the stopwatch; count and rate 0, not Available.
    void Reset();

    std::int64_t MsgCount() const { return FCounter.load(std::memory_order_relaxed); }
    std::int64_t CycleValue() const { return FCycleValue.load(); }
    void SetCycleValue(std::int64_t v) { FCycleValue = v; }
    int MsgRate() const { return FMsgRate.load(std::memory_order_relaxed); }
    bool Available() const { return FAvailable.load(std::memory_order_relaxed); }

private:
    Clock m_clock;
    std::atomic<bool> m_running{false};
    std::atomic<std::int64_t> m_startMs{0};
    std::mutex m_rateMutex; // CalcRate and Reset against each other
    std::atomic<std::int64_t> FCounter{0};
    std::atomic<std::int64_t> FCycleValue{5000};
    std::atomic<int> FMsgRate{0};
    std::atomic<bool> FAvailable{false};
};
