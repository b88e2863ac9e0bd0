/*
 * Counts messages without a lock and turns the count into a per-period rate on the clock given at
 * construction.
 */
#include "Devices/uDeviceStats.h"

#include <chrono>
#include <utility>

namespace {

std::int64_t SteadyMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

} // namespace

// With no clock given, it uses milliseconds of the steady clock.
TDeviceStats::TDeviceStats(Clock clock) : m_clock(clock ? std::move(clock) : Clock(SteadyMs)) {}

void TDeviceStats::CalcRate()
{
    if (!m_running.load())
        return;
    const auto now = m_clock();
    std::lock_guard lock(m_rateMutex);
    // Checked again under the lock, since a Reset may have run after the first check. With a start
    // of 5000, a now of 5999 returns and 6000 takes the rate.
    if (!m_running.load() || now - m_startMs.load() < 1000)
        return;
    // The exchange keeps increments that arrive while it runs.
    FMsgRate = static_cast<int>(FCounter.exchange(0));
    FAvailable = true;
    m_startMs = now;
}

void TDeviceStats::Reset()
{
    std::lock_guard lock(m_rateMutex);
    m_startMs = m_clock();
    FCounter = 0;
    FMsgRate = 0;
    FAvailable = false;
    m_running = true;
}
