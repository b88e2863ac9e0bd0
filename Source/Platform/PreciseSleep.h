#pragma once

#include <chrono>

// Sleeps until an absolute point of the steady clock (CLOCK_MONOTONIC), so a periodic thread keeps
// its period however long each wake-up took. Returns early on a signal; callers re-check the time.
void SleepUntil(std::chrono::steady_clock::time_point deadline);

// Asks the kernel to wake the calling thread within about 1 us of its deadline instead of the
// default 50 us slack. Best effort.
void UseFineTimerSlack();
