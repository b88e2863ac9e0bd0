/*
 * Writes exception entries to application.log in one fixed format, from three paths. LogException,
 * called from catch blocks, rate-limits identical headlines, builds the header lines at once and
 * hands the captured frames to the application writer thread to turn into names later. onTerminate
 * handles an uncaught exception in the calling thread, draining the file loggers first so earlier
 * lines come before the entry. onFatalSignal formats into a fixed buffer, writes with raw write()
 * to stderr and the log descriptor, then re-raises the signal with the default action so the
 * process still dies. InstallExceptionNotifier sets this up once, and RemoveExceptionNotifier
 * restores the earlier handlers.
 */
#include "Foundation/uExceptionNotifier.h"

#include "Foundation/uLog.h"
#include "Foundation/uLogFileProvider.h"

#include <QFileInfo>

// The backtrace backend symbolises in-process (names, files, lines from the debug information).
#define BOOST_STACKTRACE_LINK
#include <boost/stacktrace.hpp>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <typeinfo>

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <ucontext.h>
#include <unistd.h>

using namespace std::chrono;

namespace {

// Cap on captured stack frames for every path, so an entry holds at most 48 address and location
// pairs.
constexpr std::size_t MaxFrames = 48;

QString demangle(const char *name)
{
    int status = 0;
    // __cxa_demangle returns a malloc'd buffer, freed here with std::free; on any failure the
    // mangled name comes back as given.
    std::unique_ptr<char, void (*)(void *)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                                std::free);
    return QString::fromUtf8(status == 0 && out ? out.get() : name);
}

QString wherePrefix(const QString &where)
{
    QString prefix = where;
    if (prefix.isEmpty())
        return prefix;
    // Example: "Init" becomes "Init: ", "Init:" becomes "Init: ", and "Init " is kept as it is; an
    // empty where adds nothing.
    if (!prefix.endsWith(QLatin1Char(':')) && !prefix.endsWith(QLatin1Char(' ')))
        prefix += QLatin1Char(':');
    if (prefix.endsWith(QLatin1Char(':')))
        prefix += QLatin1Char(' ');
    return prefix;
}

QString hexAddress(const void *address)
{
    // A dollar sign and sixteen upper-case hex digits, the same width as the zero address written
    // when there are no frames.
    return QString::asprintf("$%016llX",
                             static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(address)));
}

QString moduleOf(const void *address)
{
    Dl_info info{};
    // Only the file name of the shared object or executable; empty when dladdr finds no module.
    if (address && dladdr(address, &info) && info.dli_fname)
        return QFileInfo(QString::fromLocal8Bit(info.dli_fname)).fileName();
    return {};
}

QString locationText(const boost::stacktrace::frame &frame)
{
    return QStringLiteral("Module \"%1\", Procedure \"%2\", Unit \"%3\", Line %4")
        .arg(moduleOf(frame.address()), QString::fromStdString(frame.name()),
             QString::fromStdString(frame.source_file()))
        .arg(frame.source_line());
}

// The location line and the frame dump; symbolising reads debug information, so the application
// writer thread does it, not the thread that caught the exception.
QByteArray renderTrace(const boost::stacktrace::stacktrace &trace, const TLogTime &time, long long threadId,
                       long long processId)
{
    const auto line = [&](const QString &message) {
        return FormatLogLine(time, "EXCEPT", message, threadId, processId);
    };
    QByteArray out;
    // With no frames, a location line with a zero address and empty fields is written and no frame
    // dump follows.
    if (trace.empty()) {
        out +=
            line(QStringLiteral("Exception occured at $%1 (Module \"\", Procedure \"\", Unit \"\", Line 0)")
                     .arg(QString(16, QLatin1Char('0'))));
        return out;
    }
    out += line(QStringLiteral("Exception occured at %1 (%2)")
                    .arg(hexAddress(trace[0].address()), locationText(trace[0])));
    out += line(QStringLiteral("Exception frame-dump:"));
    // Every frame, frame 0 included although it already gave the location line, gets an address
    // line and a location line.
    for (const auto &frame : trace) {
        out += line(QStringLiteral("Code at %1").arg(hexAddress(frame.address())));
        out += line(locationText(frame));
    }
    return out;
}

TExceptionRateLimiter &rateLimiter()
{
    // Allocated once and never deleted, so no destructor runs for it at exit.
    static auto *limiter = new TExceptionRateLimiter;
    return *limiter;
}

// ---------------------------------------------------------------------------------------------
// Last resorts: std::terminate and fatal signals

std::atomic<bool> s_installed{false};
// Set by onTerminate, so the SIGABRT that its std::abort() raises writes no second entry.
std::atomic<bool> s_terminating{false};
// Claimed by the first thread to enter the fatal-signal handler; later signals only wait.
std::atomic<bool> s_inSignal{false};
std::terminate_handler s_previousTerminate = nullptr;
// Seconds east of UTC, read at installation so the signal path needs no time-zone lookup; a later
// change of offset, such as daylight saving, is not seen.
long s_utcOffsetSec = 0;
// Read once during static initialisation, so the signal path needs no sysconf call.
const long s_pageSize = ::sysconf(_SC_PAGESIZE);
// The alternate signal stack, allocated once and kept for the life of the process.
void *s_altStack = nullptr;

constexpr int FatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGABRT, SIGILL};
// Earlier actions, in the order of FatalSignals, which RemoveExceptionNotifier puts back.
struct sigaction s_previousActions[std::size(FatalSignals)];

// Writes both to stderr and to the open application.log; async-signal-safe.
void writeOut(const char *data, std::size_t size)
{
    const int fds[] = {STDERR_FILENO, ApplicationLogFd()};
    for (int fd : fds) {
        // A negative descriptor, meaning no open log, is skipped.
        if (fd < 0)
            continue;
        const char *p = data;
        std::size_t left = size;
        while (left > 0) {
            const ssize_t n = ::write(fd, p, left);
            // An interrupted write is retried; any other error or a zero-byte write gives up on
            // that descriptor and moves to the next.
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            p += n;
            left -= std::size_t(n);
        }
    }
}

// A fixed buffer that formats without allocating or locking.
struct SignalText
{
    char buf[1024];
    std::size_t len = 0;

    void add(const char *s)
    {
        // Text beyond the 1024 bytes is dropped, a line's ending included.
        while (s && *s && len < sizeof buf)
            buf[len++] = *s++;
    }
    void addNumber(unsigned long long value, int width = 0)
    {
        char digits[24];
        int n = 0;
        // Digits come out least significant first and are copied back in reverse; width pads with
        // leading zeros, so 7 with width 2 gives "07".
        do {
            digits[n++] = char('0' + value % 10);
            value /= 10;
        } while (value && n < 24);
        for (int i = n; i < width; ++i)
            add("0");
        while (n > 0 && len < sizeof buf)
            buf[len++] = digits[--n];
    }
    void addHex(std::uintptr_t value)
    {
        static const char hex[] = "0123456789ABCDEF";
        add("$");
        // Always the full width of a pointer, most significant nibble first: 16 digits on a 64-bit
        // build.
        for (int shift = int(sizeof(value) * 8) - 4; shift >= 0; shift -= 4) {
            if (len < sizeof buf)
                buf[len++] = hex[(value >> shift) & 0xF];
        }
    }
};

// One line in the log format; local time from the UTC offset taken at installation.
void beginSignalLine(SignalText &t, const char *type)
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    // Plain arithmetic, no locale or lock: safe in a signal handler.
    const sys_seconds local{seconds(ts.tv_sec + s_utcOffsetSec)};
    // Civil date and seconds of the day from plain chrono calendar arithmetic; for example, 3725
    // seconds into the day prints 01:02:05.
    const sys_days day = floor<days>(local);
    const year_month_day date{day};
    const long long secs = (local - day).count();
    t.addNumber(unsigned(date.day()), 2);
    t.add("-");
    t.addNumber(unsigned(date.month()), 2);
    t.add("-");
    t.addNumber(unsigned(int(date.year())), 4);
    t.add(" ");
    t.addNumber(unsigned(secs / 3600), 2);
    t.add(":");
    t.addNumber(unsigned(secs / 60 % 60), 2);
    t.add(":");
    t.addNumber(unsigned(secs % 60), 2);
    t.add(".");
    // Milliseconds from the nanosecond part, truncated.
    t.addNumber(unsigned(ts.tv_nsec / 1000000), 3);
    t.add("  [");
    t.add(type);
    t.add("] ");
}

void endSignalLine(SignalText &t)
{
    t.add(" [ThreadId: ");
    t.addNumber(static_cast<unsigned long long>(::gettid()));
    t.add("] [PID: ");
    t.addNumber(static_cast<unsigned long long>(::getpid()));
    // CRLF line ending; len is reset afterwards so the same SignalText builds the next line.
    t.add("]\r\n");
    writeOut(t.buf, t.len);
    t.len = 0;
}

int memoryUsageMBSignalSafe()
{
    // The second field of statm is the resident page count; a failed open or read reports 0.
    const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    char buf[128];
    const ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0)
        return 0;
    std::size_t i = 0;
    while (i < std::size_t(n) && buf[i] != ' ') // skip the total size
        ++i;
    unsigned long long resident = 0;
    // Skips the separating space and parses the digits; for example, 2560 resident pages of 4096
    // bytes give 10 MiB.
    for (++i; i < std::size_t(n) && buf[i] >= '0' && buf[i] <= '9'; ++i)
        resident = resident * 10 + unsigned(buf[i] - '0');
    return int((resident * static_cast<unsigned long long>(s_pageSize)) >> 20);
}

void addLocation(SignalText &t, const void *address)
{
    Dl_info info{};
    // dladdr can give only the module and the nearest exported symbol, so the unit stays empty and
    // the line stays 0 here, unlike the symbolised path.
    const bool found = address && dladdr(address, &info);
    const char *module = found && info.dli_fname ? info.dli_fname : "";
    if (const char *slash = std::strrchr(module, '/'))
        module = slash + 1;
    t.add("Module \"");
    t.add(module);
    t.add("\", Procedure \"");
    t.add(found && info.dli_sname ? info.dli_sname : "");
    t.add("\", Unit \"\", Line 0");
}

const char *signalName(int sig)
{
    switch (sig) {
    case SIGSEGV:
        return "SIGSEGV";
    case SIGBUS:
        return "SIGBUS";
    case SIGFPE:
        return "SIGFPE";
    case SIGABRT:
        return "SIGABRT";
    case SIGILL:
        return "SIGILL";
    }
    return "SIGNAL";
}

const char *signalText(int sig)
{
    switch (sig) {
    case SIGSEGV:
        return "Segmentation fault";
    case SIGBUS:
        return "Bus error";
    case SIGFPE:
        return "Arithmetic exception";
    case SIGABRT:
        return "Aborted";
    case SIGILL:
        return "Illegal instruction";
    }
    return "Fatal signal";
}

void writeSignalEntry(int sig, siginfo_t *info, void *context)
{
    SignalText t;
    beginSignalLine(t, "INFO");
    t.add("Current Memory Usage: ");
    t.addNumber(unsigned(memoryUsageMBSignalSafe()));
    t.add(" MB");
    endSignalLine(t);

    beginSignalLine(t, "EXCEPT");
    t.add("Exception ");
    t.add(signalName(sig));
    t.add(": ");
    t.add(signalText(sig));
    // Only a fault the kernel raised has an address (raise() and kill() fill si_pid instead).
    if (info && info->si_code > 0) {
        t.add(" at address ");
        t.addHex(reinterpret_cast<std::uintptr_t>(info->si_addr));
    }
    t.add(" (OS Exception)");
    endSignalLine(t);

    // Falls back to the fault address; on x86-64 the saved instruction pointer from the signal
    // context is used instead, so a raised signal still gets a location.
    const void *pc = info && info->si_code > 0 ? info->si_addr : nullptr;
#if defined(__x86_64__)
    if (context)
        pc = reinterpret_cast<const void *>(static_cast<ucontext_t *>(context)->uc_mcontext.gregs[REG_RIP]);
#endif
    beginSignalLine(t, "EXCEPT");
    t.add("Exception occured at ");
    t.addHex(reinterpret_cast<std::uintptr_t>(pc));
    t.add(" (");
    addLocation(t, pc);
    t.add(")");
    endSignalLine(t);

    beginSignalLine(t, "EXCEPT");
    t.add("Exception frame-dump:");
    endSignalLine(t);
    void *frames[MaxFrames];
    // The handler's own frames on the alternate stack are among the up to 48 addresses, each
    // written as an address line and a location line.
    const int count = ::backtrace(frames, int(MaxFrames));
    for (int i = 0; i < count; ++i) {
        beginSignalLine(t, "EXCEPT");
        t.add("Code at ");
        t.addHex(reinterpret_cast<std::uintptr_t>(frames[i]));
        endSignalLine(t);
        beginSignalLine(t, "EXCEPT");
        addLocation(t, frames[i]);
        endSignalLine(t);
    }
}

void onFatalSignal(int sig, siginfo_t *info, void *context)
{
    const int savedErrno = errno;
    // The first thread to arrive writes the entry; any other fatal signal meanwhile sleeps two
    // seconds and then dies without writing.
    if (s_inSignal.exchange(true)) {
        // Another thread is writing its entry: give it time, then die by this signal.
        timespec pause{2, 0};
        ::nanosleep(&pause, nullptr);
    } else if (!(sig == SIGABRT && s_terminating.load())) {
        writeSignalEntry(sig, info, context);
    }
    // The handler was installed with SA_RESETHAND: the default action ends the process (core dump).
    ::signal(sig, SIG_DFL);
    errno = savedErrno;
    ::raise(sig);
}

// An exception nobody caught: written in full, synchronously, since the process ends right after.
void onTerminate()
{
    // Set first, so the SIGABRT raised by std::abort below skips the signal entry.
    s_terminating = true;
    try {
        // Waits up to 200 ms for queued log lines, so they land before this entry.
        DrainFileLoggers(milliseconds(200)); // earlier lines first
        const auto time = ToLogTime(LogNow());
        const long long threadId = CurrentThreadId();
        const long long processId = ::getpid();
        QString headline;
        if (const std::exception_ptr current = std::current_exception()) {
            try {
                // Rethrowing is how the exception's type and message are learned: a std::exception
                // gives its class and what(), and anything else gives only its demangled type.
                std::rethrow_exception(current);
            } catch (const std::exception &e) {
                headline = QStringLiteral("Exception %1: %2")
                               .arg(ExceptionClassName(e), QString::fromUtf8(e.what()));
            } catch (...) {
                const std::type_info *type = abi::__cxa_current_exception_type();
                headline =
                    QStringLiteral("Exception %1: ").arg(type ? demangle(type->name()) : QStringLiteral("?"));
            }
        } else {
            headline = QStringLiteral("Exception std::terminate: called without an exception");
        }
        QByteArray entry = FormatLogLine(
            time, "INFO", QStringLiteral("Current Memory Usage: %1 MB").arg(CurrentMemoryUsageMB()), threadId,
            processId);
        entry +=
            FormatLogLine(time, "EXCEPT", QStringLiteral("std::terminate: ") + headline, threadId, processId);
        // Unlike LogException, renderTrace runs here in the calling thread rather than on the
        // writer thread.
        entry += renderTrace(boost::stacktrace::stacktrace(1, MaxFrames), time, threadId, processId);
        writeOut(entry.constData(), std::size_t(entry.size()));
    } catch (...) {
        // If building the entry throws, a one-line note still reaches stderr and the log.
        static const char text[] = "std::terminate: the exception entry could not be written\n";
        writeOut(text, sizeof text - 1);
    }
    // A previously installed terminate handler runs next; abort() ends the process if that handler
    // returns.
    if (s_previousTerminate)
        s_previousTerminate();
    std::abort();
}

} // namespace

// ---------------------------------------------------------------------------------------------

QString ExceptionClassName(const std::exception &e)
{
    return demangle(typeid(e).name());
}

int CurrentMemoryUsageMB()
{
    return memoryUsageMBSignalSafe();
}

TExceptionRateLimiter::TExceptionRateLimiter(std::chrono::milliseconds window, std::size_t maxKeys)
    : m_window(window), m_maxKeys(maxKeys)
{}

bool TExceptionRateLimiter::Admit(const QString &key, Clock::time_point now, int &suppressed)
{
    // Example with the default 1000 ms window: a key written at t=0 and seen again at 300 and 700
    // ms is refused twice; at 1200 ms it is admitted with suppressed 2 and its count starts over.
    std::lock_guard lock(m_mutex);
    suppressed = 0;
    auto it = m_seen.find(key);
    if (it != m_seen.end()) {
        if (now - it->lastWritten < m_window) {
            ++it->suppressed;
            return false;
        }
        suppressed = it->suppressed;
        *it = Seen{now, 0};
        return true;
    }
    // A full table first drops expired keys; if none have expired, the new key is admitted but not
    // tracked, so its repeats pass unlimited until room opens.
    if (std::size_t(m_seen.size()) >= m_maxKeys) {
        // Forget keys whose window has passed; counts of those are dropped with them.
        m_seen.removeIf([&](const auto &entry) { return now - entry.value().lastWritten >= m_window; });
    }
    if (std::size_t(m_seen.size()) < m_maxKeys)
        m_seen.insert(key, Seen{now, 0});
    return true;
}

void LogException(const QString &where, const std::exception &e)
{
    try {
        const QString headline =
            wherePrefix(where) +
            QStringLiteral("Exception %1: %2").arg(ExceptionClassName(e), QString::fromUtf8(e.what()));
        int suppressed = 0;
        // The headline, where included, is the key, so the same exception from two places is
        // counted apart.
        if (!rateLimiter().Admit(headline, TExceptionRateLimiter::Clock::now(), suppressed))
            return;
        const TLogTime time = ToLogTime(LogNow());
        const long long threadId = CurrentThreadId();
        const long long processId = ::getpid();
        // Memory use is read now, at the time of the exception, not when the writer thread runs.
        QByteArray head = FormatLogLine(
            time, "INFO", QStringLiteral("Current Memory Usage: %1 MB").arg(CurrentMemoryUsageMB()), threadId,
            processId);
        head += FormatLogLine(time, "EXCEPT", headline, threadId, processId);
        if (suppressed > 0)
            head += FormatLogLine(time, "EXCEPT",
                                  QStringLiteral("Suppressed %1 identical exception entries").arg(suppressed),
                                  threadId, processId);
        // Capturing the frames is cheap; turning them into names is left to the writer thread.
        // Frame 0 would be this function: start at the routine that caught the exception.
        boost::stacktrace::stacktrace frames(1, MaxFrames);
        // Shared with the deferred callable, which the writer thread runs later to build the full
        // entry.
        auto trace = std::make_shared<const boost::stacktrace::stacktrace>(std::move(frames));
        WriteFileDeferred(TLogFile::Application, [head, trace, time, threadId, processId] {
            return head + renderTrace(*trace, time, threadId, processId);
        });
    } catch (const std::exception &inner) {
        // LogException never lets an exception out: its own failures go only to stderr.
        std::fprintf(stderr, "LogException: %s\n", inner.what());
    } catch (...) {
        std::fprintf(stderr, "LogException: unknown exception\n");
    }
}

void InstallExceptionNotifier()
{
    // Only the first call installs; later calls return at once until RemoveExceptionNotifier
    // clears the flag.
    if (s_installed.exchange(true))
        return;
    const std::time_t now = std::time(nullptr);
    std::tm lt{};
    localtime_r(&now, &lt);
    s_utcOffsetSec = lt.tm_gmtoff;
    // backtrace() loads libgcc on its first call, which is not safe inside a signal handler.
    void *warmUp[2];
    ::backtrace(warmUp, 2);

    // A stack of its own, so a stack overflow on the main thread can still be reported.
    if (!s_altStack) {
        // 64 KiB, kept across removal and reinstallation, since s_altStack is never cleared.
        const std::size_t size = 64 * 1024;
        s_altStack = std::malloc(size);
        stack_t stack{};
        stack.ss_sp = s_altStack;
        stack.ss_size = size;
        ::sigaltstack(&stack, nullptr);
    }
    struct sigaction action
    {
    };
    action.sa_sigaction = onFatalSignal;
    // SA_SIGINFO supplies siginfo and the context, SA_ONSTACK runs on the alternate stack, and
    // SA_RESETHAND gives a second fault inside the handler the default action.
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < std::size(FatalSignals); ++i)
        ::sigaction(FatalSignals[i], &action, &s_previousActions[i]);
    // The earlier handler is kept so onTerminate can chain to it and removal can restore it.
    s_previousTerminate = std::set_terminate(onTerminate);
}

void IgnoreFileSizeLimitSignal()
{
    ::signal(SIGXFSZ, SIG_IGN);
}

void RemoveExceptionNotifier()
{
    // Does nothing unless installed; the alternate stack stays set after removal.
    if (!s_installed.exchange(false))
        return;
    for (std::size_t i = 0; i < std::size(FatalSignals); ++i)
        ::sigaction(FatalSignals[i], &s_previousActions[i], nullptr);
    std::set_terminate(s_previousTerminate);
    s_previousTerminate = nullptr;
}
