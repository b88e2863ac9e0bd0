/*
 * Converts a steady-clock deadline into an absolute CLOCK_MONOTONIC timespec for clock_nanosleep,
 * and narrows the calling thread's timer slack through prctl.
 */
#include "Platform/PreciseSleep.h"

#include <cerrno>
#include <ctime>

#include <sys/prctl.h>

void SleepUntil(std::chrono::steady_clock::time_point deadline)
{
    // libstdc++'s steady_clock is CLOCK_MONOTONIC.
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch()).count();
    timespec ts{};
    // Example: 2,500,000,000 ns splits into tv_sec 2 and tv_nsec 500,000,000.
    ts.tv_sec = static_cast<time_t>(ns / 1000000000);
    ts.tv_nsec = static_cast<long>(ns % 1000000000);
    ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
}

void UseFineTimerSlack()
{
    ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
}
