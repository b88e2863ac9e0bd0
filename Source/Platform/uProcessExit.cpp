#include "Platform/uProcessExit.h"

#include "Foundation/uWorkerThreads.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <utility>

#include <unistd.h>

namespace {

std::mutex s_mutex;
// Leaked on purpose: it must outlive every static destructor that might run before the handler.
std::function<void(int)> *s_hook = new std::function<void(int)>;
std::atomic<bool> s_ran{false};

// How long the end of the process waits for a worker that was told to stop.
constexpr std::chrono::milliseconds WorkerEndLimit{3000};

extern "C" void runExitHook(int status, void *)
{
    std::function<void(int)> hook;
    {
        std::lock_guard lock(s_mutex);
        hook = *s_hook;
    }
    if (hook && !s_ran.exchange(true)) {
        try {
            hook(status);
        } catch (...) {
            std::fputs("exit hook: unknown exception\n", stderr);
        }
        WaitForWorkerThreads(WorkerEndLimit);
        std::fflush(nullptr);
        ::_exit(status);
    }
    // The usual end (main returned): a worker left to end on its own must not meet static destruction.
    if (RunningWorkerThreads() > 0 && !WaitForWorkerThreads(WorkerEndLimit)) {
        std::fprintf(stderr, "%d worker thread(s) still running at exit; ending without static destruction\n",
                     RunningWorkerThreads());
        std::fflush(nullptr);
        ::_exit(status);
    }
}

} // namespace

void SetExitHook(std::function<void(int status)> hook)
{
    std::lock_guard lock(s_mutex);
    *s_hook = std::move(hook);
}

void ArmExitHook()
{
    // on_exit (glibc) hands the handler the status given to exit(); atexit would not.
    if (::on_exit(runExitHook, nullptr) != 0)
        std::fputs("exit hook: cannot register\n", stderr);
}

void EndProcessNow(int code)
{
    ::_exit(code);
}
