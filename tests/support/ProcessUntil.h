#pragma once

#include <QCoreApplication>

#include <chrono>
#include <functional>
#include <thread>

// How long a test waits for a process of its own to start, answer or end. Generous: it only decides
// when a hung process counts as failed, and under the sanitizers on two busy cores one start alone
// has taken more than ten seconds.
inline constexpr int ProcessLimitMs = 60000;

// Runs the GUI thread's queued calls until pred holds or the time runs out. The limit is generous:
// it only decides when a broken road counts as failed, and a loaded CI machine is slow.
inline bool ProcessUntil(const std::function<bool()> &pred, int timeoutMs = 20000)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Runs the GUI thread's queued calls until `state` reads the same three rounds running. A layout
// pass can post the next one, so "settled" is what the widgets say, not a number of milliseconds.
template <class State> bool ProcessUntilSteady(State state, int timeoutMs = 20000)
{
    auto last = state();
    int same = 0;
    return ProcessUntil(
        [&] {
            QCoreApplication::sendPostedEvents();
            auto now = state();
            same = now == last ? same + 1 : 0;
            last = std::move(now);
            return same >= 3;
        },
        timeoutMs);
}
