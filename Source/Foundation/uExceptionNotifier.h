#pragma once

#include <QString>

#include <QHash>
#include <chrono>
#include <exception>
#include <mutex>

// Exceptions in application.log. Every entry point catches and calls LogException (uLog.h);
// InstallExceptionNotifier adds the last resorts: std::set_terminate and handlers of the fatal
// signals (SIGSEGV, SIGBUS, SIGFPE, SIGABRT, SIGILL) that write the entry straight to the open
// application.log and to stderr before the process dies.
//
// An entry: "Current Memory Usage: %d MB" (INFO), then at EXCEPT "Exception " + class + ": " +
// message (+ " (OS Exception)" for a signal), "Exception occured at $%p (Module ..., Procedure ...,
// Unit ..., Line %d)", "Exception frame-dump:" and two lines per stack frame.

// Called by the main window at start-up and at exit; the previous handlers come back on removal.
void InstallExceptionNotifier();
void RemoveExceptionNotifier();

// A write past the file-size limit (ulimit -f) would kill the process with SIGXFSZ and no entry:
// ignored, such a write fails with EFBIG and is reported like any failed write. Lasts for the
// process; called at start-up.
void IgnoreFileSizeLimitSignal();

// The demangled dynamic class of the exception ("std::runtime_error").
QString ExceptionClassName(const std::exception &e);
// The process's resident memory in MiB (truncated).
int CurrentMemoryUsageMB();

// Lets an entry with the same where, class and message through at most once per window, so a
// fault in a 1 ms path cannot fill the disk. Thread-safe.
class TExceptionRateLimiter
{
public:
    using Clock = std::chrono::steady_clock;

    explicit TExceptionRateLimiter(std::chrono::milliseconds window = std::chrono::milliseconds(1000),
                                   std::size_t maxKeys = 256);

    // True: write the entry; suppressed then tells how many identical entries were dropped since
    // the last one written.
    bool Admit(const QString &key, Clock::time_point now, int &suppressed);

private:
    struct Seen
    {
        Clock::time_point lastWritten;
        int suppressed = 0;
    };
    std::chrono::milliseconds m_window;
    std::size_t m_maxKeys;
    std::mutex m_mutex;
    QHash<QString, Seen> m_seen;
};
