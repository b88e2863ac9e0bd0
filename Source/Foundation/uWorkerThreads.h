#pragma once

#include <chrono>

// Counts the program's own long-lived threads (HID poller, device handlers and writers, log
// writers, telemetry pump) while they run, so the end of the process can tell whether one is still
// alive before static objects they use are destroyed (uProcessExit.h).
//
// A mark is made on the thread that starts the worker, before it starts, and moved into the
// worker's function: the count drops when the worker's function object is destroyed, that is when
// the worker ends. So a worker is counted from before its first instruction to after its last.
class TWorkerThreadMark
{
public:
    TWorkerThreadMark();
    ~TWorkerThreadMark();
    TWorkerThreadMark(TWorkerThreadMark &&other) noexcept;
    TWorkerThreadMark &operator=(TWorkerThreadMark &&) = delete;
    TWorkerThreadMark(const TWorkerThreadMark &) = delete;
    TWorkerThreadMark &operator=(const TWorkerThreadMark &) = delete;

private:
    bool m_counted = true;
};

int RunningWorkerThreads();
// Waits up to `limit` until no worker runs; true when none does.
bool WaitForWorkerThreads(std::chrono::milliseconds limit);
