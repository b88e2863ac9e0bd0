/*
 * Writes the application, debug and serial logs, with one queue and one writer thread per file. A
 * caller formats its line, or hands over a renderer, and pushes it under the state's mutex. The
 * writer takes the whole queue at once; for each item it checks that the file still exists,
 * rotates by size or by local day, and appends with write(). The provider and its thread share the
 * state, so a writer left behind on a hung disk still has valid data. A global table of three
 * providers, guarded by its own mutex, maps TLogFile to a provider, and the application log's
 * descriptor is published in an atomic for the fatal-signal handler.
 */
#include "Foundation/uLogFileProvider.h"

#include "Foundation/uConsts.h"
#include "Foundation/uVersion.h"
#include "Foundation/uWorkerThreads.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSysInfo>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace std::chrono;

namespace {

// Null means the system clock; it is atomic because every logging thread reads it.
std::atomic<LogClockFn> s_clock{nullptr};
// Only the application writer's publish stores here; ApplicationLogFd reads it without a lock.
std::atomic<int> s_applicationFd{-1};

QString programFilePath()
{
    if (QCoreApplication::instance())
        return QCoreApplication::applicationFilePath();
    // Without an application object the /proc/self/exe link names the program; readlink writes no
    // terminator, so its returned length bounds the string, and a failure gives an empty name.
    char buf[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? QString::fromLocal8Bit(buf, int(n)) : QString();
}

QString errnoText(int err)
{
    return QString::fromLocal8Bit(std::strerror(err));
}

// Local midnight at the start of the day holding `time`, and of the next day.
std::pair<LogTimePoint, LogTimePoint> localDayOf(LogTimePoint time)
{
    const std::time_t secs = system_clock::to_time_t(time);
    std::tm lt{};
    localtime_r(&secs, &lt);
    // Clearing the clock fields and letting mktime decide daylight saving gives local midnight;
    // adding one day and normalising gives the next midnight, so a day that crosses a DST change
    // lasts 23 or 25 hours.
    lt.tm_hour = lt.tm_min = lt.tm_sec = 0;
    lt.tm_isdst = -1;
    std::tm next = lt;
    const std::time_t start = std::mktime(&lt);
    next.tm_mday += 1;
    const std::time_t end = std::mktime(&next);
    return {system_clock::from_time_t(start), system_clock::from_time_t(end)};
}

} // namespace

void SetLogClock(LogClockFn clock)
{
    s_clock.store(clock);
}

LogTimePoint LogNow()
{
    const LogClockFn clock = s_clock.load();
    return clock ? clock() : system_clock::now();
}

TLogTime ToLogTime(LogTimePoint time)
{
    const auto ms = duration_cast<milliseconds>(time.time_since_epoch()).count();
    std::time_t secs = std::time_t(ms / 1000);
    int millis = int(ms % 1000);
    // For times before the epoch, -1500 ms gives secs -1 and millis -500, which is corrected to
    // secs -2 and millis 500 so the millisecond part is never negative.
    if (millis < 0) {
        millis += 1000;
        secs -= 1;
    }
    std::tm lt{};
    localtime_r(&secs, &lt);
    return {lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday, lt.tm_hour, lt.tm_min, lt.tm_sec, millis};
}

QByteArray FormatLogTimeStamp(const TLogTime &t)
{
    char buf[64];
    // Fields are zero-padded, so day 5 and month 3 give "05-03-" and 45 ms gives ".045"; the
    // 64-byte buffer holds the 23-character stamp with room to spare.
    const int n = std::snprintf(buf, sizeof buf, "%02d-%02d-%04d %02d:%02d:%02d.%03d", t.day, t.month, t.year,
                                t.hour, t.minute, t.second, t.millisecond);
    return QByteArray(buf, n);
}

QByteArray FormatLogLine(const TLogTime &time, const char *type, const QString &message, long long threadId,
                         long long processId)
{
    QByteArray line = FormatLogTimeStamp(time);
    line += "  [";
    line += type;
    line += "] ";
    line += message.toUtf8();
    line += " [ThreadId: " + QByteArray::number(threadId) + "]";
    line += " [PID: " + QByteArray::number(processId) + "]\r\n";
    return line;
}

long long CurrentThreadId()
{
    // thread_local caches the kernel id, so gettid runs once per thread.
    thread_local const long long id = ::gettid();
    return id;
}

TLogHeaderInfo CurrentLogHeaderInfo(LogTimePoint now)
{
    TLogHeaderInfo info;
    const QFileInfo program(programFilePath());
    info.appName = program.completeBaseName();
    info.shortVersion = GetShortFileVersion();
    info.processId = ::getpid();
    info.fileVersion = GetFileVersion();
    info.buildId = GetBuildId();
    // The folder the program keeps its files in: beside the program, unless that cannot be written.
    info.path = AppDir();
    // hardware_concurrency answers 0 when it cannot tell, and the header then shows 0.
    info.cpuCores = int(std::thread::hardware_concurrency());
    info.osVersion = QSysInfo::prettyProductName() + QStringLiteral(" (") + QSysInfo::kernelType() +
                     QLatin1Char(' ') + QSysInfo::kernelVersion() + QLatin1Char(')');
    info.host = QSysInfo::machineHostName();
    info.started = ToLogTime(now);
    return info;
}

QByteArray FormatLogHeader(const TLogHeaderInfo &info, bool withBuildLine)
{
    // Seventy dashes and CRLF frame the block above and below.
    const QByteArray rule = QByteArray(70, '-') + "\r\n";
    QByteArray out = rule;
    const auto add = [&out](const QString &text) { out += text.toUtf8() + "\r\n"; };
    add(QStringLiteral("Application : ") + info.appName + QLatin1Char(' ') + info.shortVersion);
    add(QStringLiteral("PID         : ") + QString::number(info.processId));
    if (withBuildLine)
        add(QStringLiteral("Build       : ") + info.fileVersion + QLatin1Char('@') + info.buildId);
    add(QStringLiteral("Path        : ") + info.path);
    add(QStringLiteral("CPU cores   : ") + QString::number(info.cpuCores));
    add(QStringLiteral("OS version  : ") + info.osVersion);
    add(QStringLiteral("Host        : ") +
        (info.host.isEmpty() ? QStringLiteral("Not detected!") : info.host));
    add(QStringLiteral("Started     : ") + QString::fromLatin1(FormatLogTimeStamp(info.started)));
    add(QStringLiteral("Debug mode  : On"));
    out += rule;
    return out;
}

QString RotatedLogFileName(const QString &fileName, int n)
{
    const QFileInfo info(fileName);
    const QString suffix = info.suffix();
    QString stem = fileName;
    QString extension;
    // The extension is split off only when there is both a suffix and a base name:
    // "logs/application.log" with n 3 gives "logs/application.3.log", while ".log" gives ".log.3"
    // and "notes" gives "notes.3".
    if (!suffix.isEmpty() && !info.completeBaseName().isEmpty()) {
        stem.chop(suffix.size() + 1);
        extension = QLatin1Char('.') + suffix;
    }
    return QString::asprintf("%s.%d%s%s", qUtf8Printable(stem), n, qUtf8Printable(extension), "");
}

// ---------------------------------------------------------------------------------------------
// The writer

namespace {

// One queued entry: either finished text, or a render function that the writer calls to fill text
// on its own thread.
struct LogItem
{
    QByteArray text;
    std::function<QByteArray()> render;
};

// Null hooks mean a plain open and close.
std::atomic<LogFileOpenFn> s_openHook{nullptr};
std::atomic<LogFileCloseFn> s_closeHook{nullptr};

} // namespace

void SetLogFileDescriptorHooks(LogFileOpenFn open, LogFileCloseFn close)
{
    s_openHook = open;
    s_closeHook = close;
}

// Everything the writer thread touches; the provider and the thread's lambda share ownership, so
// the state outlives a provider whose writer was detached.
struct TFileLogProvider::State
{
    Options options;
    bool withBuildLine = false;
    TLogHeaderInfo headerInfo;
    QByteArray path; // local 8-bit, for the POSIX calls

    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable idle;
    std::deque<LogItem> queue;
    // True while the writer holds a batch or is opening the file; Drain waits for an empty queue
    // and busy false together.
    bool busy = false;
    bool enabled = false;
    bool abandoned = false; // a writer stuck on the disk was left running on this state
    // Atomic so that the writer can check it between items without taking the mutex.
    std::atomic<bool> stopping{false};
    std::thread thread;

    // Writer thread only.
    int fd = -1;
    // Bytes in the current file: the fstat size at open plus every byte written since, compared
    // with maxSizeBytes before each line.
    std::int64_t size = 0;
    // A failed write left part of a line in the file: the next write starts a line of its own.
    bool midLine = false;
    // The local midnights around the day the current file was created; a line outside them
    // triggers a rotation.
    LogTimePoint dayStart{}, dayEnd{};
    // The earliest time for the next rotation try after a failed one.
    steady_clock::time_point nextRotateAttempt{};
    // Consecutive failed line writes; a successful write resets it.
    int writeFailures = 0;

    QByteArray header(LogTimePoint now) const
    {
        TLogHeaderInfo info = headerInfo;
        // Only the start time differs from the stored info, so each reopened file shows when it
        // was opened.
        info.started = ToLogTime(now);
        return FormatLogHeader(info, withBuildLine);
    }

    void reportError(const QString &text) const
    {
        // An onError that throws falls through to stderr instead of escaping the writer thread.
        try {
            if (options.onError) {
                options.onError(text);
                return;
            }
        } catch (...) {
        }
        std::fprintf(stderr, "%s: %s\n", path.constData(), qUtf8Printable(text));
    }

    void setCreated(LogTimePoint created) { std::tie(dayStart, dayEnd) = localDayOf(created); }

    // The range is half-open, so midnight itself belongs to the new day.
    bool sameDay(LogTimePoint now) const { return now >= dayStart && now < dayEnd; }

    void publish(int newFd)
    {
        // Only the application log publishes, so the other two writers never touch the shared
        // descriptor.
        if (options.publishFd)
            s_applicationFd.store(newFd);
    }

    bool writeAll(const QByteArray &text)
    {
        // After a torn write, CRLF goes first so the new text starts its own line; those two bytes
        // count toward size too.
        const QByteArray data = midLine ? "\r\n" + text : text;
        const char *p = data.constData();
        qsizetype left = data.size();
        while (left > 0) {
            const ssize_t n = ::write(fd, p, size_t(left));
            // A signal arrived before any byte was written, so the same call is made again.
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                // Zero or a real error ends the attempt, and midLine follows the last byte that
                // landed: after 10 of 40 bytes of a line it becomes true; when nothing was written
                // it keeps its old value.
                if (p != data.constData())
                    midLine = p[-1] != '\n';
                return false;
            }
            p += n;
            left -= n;
            size += n;
        }
        midLine = !data.endsWith('\n');
        return true;
    }

    // The file was deleted (or its folder) since we opened it: lines would go nowhere.
    bool fileGone() const
    {
        // The file counts as gone when fstat fails, when the open file has no links left, or when
        // the path now names a different inode or device because the file was replaced.
        struct stat open
        {
        }, named{};
        if (::fstat(fd, &open) != 0 || open.st_nlink == 0)
            return true;
        return ::stat(path.constData(), &named) != 0 || named.st_ino != open.st_ino ||
               named.st_dev != open.st_dev;
    }

    // Delete rotated file max, shift max-1..1 up by one, current -> 1.
    bool rotateFiles()
    {
        const QString name = QString::fromLocal8Bit(path);
        const int count = options.maxRotatedFiles;
        QString failure;
        const QByteArray last = RotatedLogFileName(name, count).toLocal8Bit();
        // ENOENT is accepted at every shift step, because fewer rotated files than the maximum may
        // exist.
        if (::unlink(last.constData()) != 0 && errno != ENOENT)
            failure = errnoText(errno);
        // The loop walks downward so no file is overwritten: with count 3, file 3 is deleted, 2
        // becomes 3, 1 becomes 2, then the current file becomes 1; the first failure skips the
        // remaining steps.
        for (int n = count - 1; failure.isEmpty() && n >= 1; --n) {
            const QByteArray from = RotatedLogFileName(name, n).toLocal8Bit();
            const QByteArray to = RotatedLogFileName(name, n + 1).toLocal8Bit();
            if (::rename(from.constData(), to.constData()) != 0 && errno != ENOENT)
                failure = errnoText(errno);
        }
        if (failure.isEmpty()) {
            const QByteArray first = RotatedLogFileName(name, 1).toLocal8Bit();
            // Unlike the shifts, a missing current file counts as a failure here.
            if (::rename(path.constData(), first.constData()) != 0)
                failure = errnoText(errno);
        }
        if (failure.isEmpty())
            return true;
        reportError(QStringLiteral("Can't rotate log file: %1").arg(failure));
        // Sets the pause that rotateIfNeeded honours; open calls rotateFiles without checking it.
        nextRotateAttempt = steady_clock::now() + options.rotateRetryMs;
        return false;
    }

    int openForAppend()
    {
        const auto plain = [this] {
            return ::open(path.constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        };
        const LogFileOpenFn hook = s_openHook.load();
        return hook ? hook(plain) : plain();
    }

    static void closeFile(int file)
    {
        if (const LogFileCloseFn hook = s_closeHook.load())
            hook(file, {});
        else
            ::close(file);
    }

    // Opens the file; an existing one too large or from another day is rotated before the header.
    void open(LogTimePoint now)
    {
        struct stat sb
        {
        };
        // existing stays true only when the file is present and was not rotated away; it decides
        // whether the creation day comes from the file or from now.
        bool existing = ::stat(path.constData(), &sb) == 0;
        if (existing) {
            // Linux cannot set a creation time: use the birth time when the file system keeps
            // one, else the modification time.
            const QFileInfo info(QString::fromLocal8Bit(path));
            QDateTime created = info.birthTime();
            if (!created.isValid())
                created = info.lastModified();
            setCreated(LogTimePoint(milliseconds(created.toMSecsSinceEpoch())));
            // Rotation is tried here regardless of the retry pause; when it fails, the old file is
            // reopened and appended to.
            if ((sb.st_size > options.maxSizeBytes || !sameDay(now)) && rotateFiles())
                existing = false;
        }
        fd = openForAppend();
        if (fd < 0 && errno == ENOENT) {
            // The folder went away while the program ran: make it again.
            QDir().mkpath(QFileInfo(QString::fromLocal8Bit(path)).absolutePath());
            fd = openForAppend();
        }
        if (fd < 0) {
            reportError(QStringLiteral("Can't open log file: %1").arg(errnoText(errno)));
            return;
        }
        if (!existing)
            setCreated(now);
        // Appending starts from the file's current length; a failed fstat counts the file as
        // empty.
        size = ::fstat(fd, &sb) == 0 ? std::int64_t(sb.st_size) : 0;
        // Only an empty file clears the torn-line marker; reopening a file after a torn write
        // keeps the marker, so the header starts on a line of its own.
        if (size == 0)
            midLine = false;
        // The descriptor is published before the header is written, so the signal handler can use
        // the file from its first byte.
        publish(fd);
        // The header's result is not checked; a failure shows only through midLine and the next
        // line's write.
        writeAll(header(now));
    }

    void close()
    {
        if (fd < 0)
            return;
        // The descriptor is unpublished before closing, so the signal handler is never handed a
        // closed descriptor.
        publish(-1);
        closeFile(fd);
        fd = -1;
    }

    void rotateIfNeeded(LogTimePoint now)
    {
        // Example: with maxSizeBytes 100, a file at 100 bytes is kept and one at 101 rotates; any
        // line after local midnight also rotates. Because the check runs before the write, one
        // line may carry the file past the limit.
        if (fd < 0 || (size <= options.maxSizeBytes && sameDay(now)))
            return;
        // After a failed rotation, lines keep going to the old, oversized file until the pause
        // ends.
        if (steady_clock::now() < nextRotateAttempt)
            return;
        // The old descriptor stays open until the new file is in place, so the fatal-signal
        // handler always has a file to write to.
        if (!rotateFiles())
            return;
        const int oldFd = fd;
        fd = openForAppend();
        if (fd < 0) {
            reportError(QStringLiteral("Can't open log file: %1").arg(errnoText(errno)));
            // The old descriptor is still open, and its file now carries the name of rotated file
            // 1, because the shift already renamed it.
            fd = oldFd;
            return;
        }
        // The new file starts empty, dated now, with no torn line.
        setCreated(now);
        size = 0;
        midLine = false;
        publish(fd);
        closeFile(oldFd);
        writeAll(header(now));
    }

    void writeLine(const QByteArray &data)
    {
        if (fd < 0)
            return;
        // This costs one fstat and one stat per line.
        if (fileGone()) {
            close();
            open(LogNow());
            if (fd < 0)
                return;
        }
        rotateIfNeeded(LogNow());
        if (writeAll(data)) {
            writeFailures = 0;
            return;
        }
        // A full disk fails every line: report once per failure episode, not per line.
        if (writeFailures == 0)
            reportError(QStringLiteral("Error writting to file log!"));
        // Every second consecutive failure closes and reopens the file, which writes a fresh
        // header: failures 2, 4 and 6 reopen, while 1, 3 and 5 only count.
        if (++writeFailures % 2 == 0) {
            close();
            open(LogNow());
        }
    }

    void run()
    {
        // The file is opened on the writer thread, so Enable never waits on the disk.
        open(LogNow());
        {
            std::lock_guard lock(mutex);
            busy = false; // opening counts as work, so a drain right after Enable sees the header
            if (queue.empty())
                idle.notify_all();
        }
        for (;;) {
            std::deque<LogItem> batch;
            {
                std::unique_lock lock(mutex);
                // The predicate covers spurious wake-ups and a notify sent before the wait began.
                wake.wait(lock, [&] { return stopping.load() || !queue.empty(); });
                if (stopping.load())
                    break;
                // Swapping takes the whole queue at once and frees the mutex while the batch is
                // written, so callers never wait on the disk.
                batch.swap(queue);
                busy = true;
            }
            for (LogItem &item : batch) {
                // A stop request drops the rest of the batch; Disable sets stopping only after its
                // drain succeeded or timed out.
                if (stopping.load())
                    break;
                if (item.render) {
                    // A render that throws is replaced by a placeholder line, so the writer thread
                    // keeps running.
                    try {
                        item.text = item.render();
                    } catch (...) {
                        item.text = "(log entry could not be built)\r\n";
                    }
                }
                writeLine(item.text);
            }
            std::lock_guard lock(mutex);
            busy = false;
            // idle is signalled only when nothing new arrived meanwhile; otherwise the next loop
            // takes the new items first.
            if (queue.empty())
                idle.notify_all();
        }
        // On stop the file is closed and every waiter on idle is released, whether or not lines
        // remain.
        close();
        std::lock_guard lock(mutex);
        busy = false;
        idle.notify_all();
    }

    bool push(LogItem item)
    {
        bool writerWaits = false;
        {
            std::lock_guard lock(mutex);
            // When disabled nothing is queued, and the caller decides where the line goes instead;
            // WriteFileLine falls back to stderr.
            if (!enabled)
                return false;
            // A busy writer looks at the queue again before it waits: no wake-up needed.
            writerWaits = queue.empty() && !busy;
            queue.push_back(std::move(item));
        }
        // The notify is sent after unlocking, so the woken writer does not block on the mutex at
        // once.
        if (writerWaits)
            wake.notify_one();
        return true;
    }
};

TFileLogProvider::TFileLogProvider(Options options, bool withBuildLine) : m_state(std::make_shared<State>())
{
    m_state->options = std::move(options);
    m_state->withBuildLine = withBuildLine;
    // Header info is gathered once here; only the start time is recomputed for each header.
    m_state->headerInfo = CurrentLogHeaderInfo(LogNow());
    m_state->path = m_state->options.fileName.toLocal8Bit();
}

TFileLogProvider::~TFileLogProvider()
{
    Disable();
}

void TFileLogProvider::Enable()
{
    std::lock_guard lock(m_state->mutex);
    // Enable does nothing when the provider is already on, when a writer thread is still held, or
    // when one was abandoned.
    if (m_state->enabled || m_state->thread.joinable() || m_state->abandoned)
        return;
    m_state->enabled = true;
    m_state->stopping = false;
    // busy starts true, so a Drain right after Enable waits for the open and the header.
    m_state->busy = true;
    // "log application", "log debug", "log serial" (at most 15 characters).
    const std::string threadName =
        ("log " + QFileInfo(m_state->options.fileName).completeBaseName()).left(15).toStdString();
    // The lambda holds its own shared_ptr to the state, which keeps the state alive for a detached
    // writer.
    m_state->thread = std::thread([state = m_state, threadName, mark = TWorkerThreadMark()] {
        pthread_setname_np(pthread_self(), threadName.c_str());
        state->run();
    });
}

void TFileLogProvider::Disable(std::chrono::milliseconds drainLimit)
{
    // The drain runs before stopping is set, so queued lines still get written; with drainLimit 0
    // it only reports whether the writer is already idle.
    const bool drained = Drain(steady_clock::now() + drainLimit);
    std::thread thread;
    {
        std::lock_guard lock(m_state->mutex);
        m_state->enabled = false;
        m_state->stopping = true;
        // The thread is moved out under the lock, so a concurrent Disable finds nothing to join.
        thread = std::move(m_state->thread);
        // A second writer on the same file and state would race the stuck one.
        m_state->abandoned = m_state->abandoned || (thread.joinable() && !drained);
    }
    m_state->wake.notify_all();
    if (!thread.joinable())
        return;
    // A writer stuck on a hung disk must not hang the exit; it holds its own state.
    if (drained)
        thread.join();
    else
        thread.detach();
}

bool TFileLogProvider::Enqueue(QByteArray text)
{
    return m_state->push(LogItem{std::move(text), {}});
}

bool TFileLogProvider::EnqueueDeferred(std::function<QByteArray()> render)
{
    return m_state->push(LogItem{{}, std::move(render)});
}

bool TFileLogProvider::Drain(std::chrono::steady_clock::time_point deadline)
{
    std::unique_lock lock(m_state->mutex);
    return m_state->idle.wait_until(lock, deadline, [&] {
        // The wait also ends once no writer thread is held, so draining a stopped provider returns
        // at once.
        return (m_state->queue.empty() && !m_state->busy) || !m_state->thread.joinable();
    });
}

bool TFileLogProvider::IsEnabled() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->enabled;
}

QByteArray TFileLogProvider::WriteHeader(LogTimePoint now) const
{
    return m_state->header(now);
}

// ---------------------------------------------------------------------------------------------
// The program's three loggers

namespace {

struct Loggers
{
    std::mutex mutex;
    // Indexed by TLogFile: 0 application, 1 debug, 2 serial.
    std::shared_ptr<TFileLogProvider> files[3];
};

// Never destroyed: threads may log while the process ends.
Loggers &loggers()
{
    static Loggers *instance = new Loggers;
    return *instance;
}

std::shared_ptr<TFileLogProvider> loggerOf(TLogFile file)
{
    Loggers &l = loggers();
    std::lock_guard lock(l.mutex);
    // Copying the shared_ptr under the lock keeps the logger alive for the caller even if
    // StopFileLoggers empties the slot meanwhile.
    return l.files[int(file)];
}

void toStderr(TLogFile file, const char *type, const QByteArray &line)
{
    if (file != TLogFile::Application)
        return;
    // A null type, which is deferred text, always reaches stderr; otherwise only ERROR and EXCEPT
    // lines do.
    if (type && std::strcmp(type, "ERROR") != 0 && std::strcmp(type, "EXCEPT") != 0)
        return;
    std::fwrite(line.constData(), 1, size_t(line.size()), stderr);
}

} // namespace

QString SetupFileLoggers(const TFileLoggerSettings &settings)
{
    // Any running loggers are stopped first, so a second call replaces them.
    StopFileLoggers();
    const QString dir = AppDir() + QStringLiteral("logs/");
    std::error_code error;
    const std::filesystem::path folder(QFile::encodeName(dir).toStdString());
    // A file where the folder should be is reported as "not a directory" rather than left to
    // create_directories.
    if (std::filesystem::exists(folder, error) && !std::filesystem::is_directory(folder, error))
        error = std::make_error_code(std::errc::not_a_directory);
    else
        std::filesystem::create_directories(folder, error);
    // The folder must also be writable and searchable, or no file could be created in it.
    if (!error && ::access(folder.c_str(), W_OK | X_OK) != 0)
        error = std::error_code(errno, std::generic_category());
    if (error)
        return QStringLiteral("Can't create the log folder %1: %2. The program runs without log files.")
            .arg(dir, QString::fromLocal8Bit(error.message().c_str()));
    const auto options = [&](const char *name, bool publishFd) {
        TFileLogProvider::Options o;
        o.fileName = dir + QLatin1String(name);
        o.maxSizeBytes = settings.maxSizeBytes;
        o.maxRotatedFiles = settings.maxRotatedFiles;
        o.publishFd = publishFd;
        return o;
    };
    // Serial and debug get the Build line in their header, and only the application log publishes
    // its descriptor.
    auto serial = std::make_shared<TBrimFileLoggerProvider>(options("serial.log", false));
    auto debug = std::make_shared<TBrimFileLoggerProvider>(options("debug.log", false));
    auto application = std::make_shared<TFileLogProvider>(options("application.log", true));
    // Each writer starts before it enters the table; until then, log calls find the old empty
    // slots and fall back to stderr where eligible.
    serial->Enable();
    debug->Enable();
    application->Enable();
    Loggers &l = loggers();
    std::lock_guard lock(l.mutex);
    l.files[int(TLogFile::Serial)] = std::move(serial);
    l.files[int(TLogFile::Debug)] = std::move(debug);
    l.files[int(TLogFile::Application)] = std::move(application);
    return {};
}

void StopFileLoggers(std::chrono::milliseconds drainLimit)
{
    // The slots are emptied under the lock first, so new log calls fall back at once while these
    // loggers drain.
    std::shared_ptr<TFileLogProvider> files[3];
    {
        Loggers &l = loggers();
        std::lock_guard lock(l.mutex);
        for (int i = 0; i < 3; ++i)
            files[i] = std::move(l.files[i]);
    }
    // One deadline is shared by all three, so the whole wait is at most drainLimit, not three
    // times it.
    const auto deadline = steady_clock::now() + drainLimit;
    for (auto &file : files)
        if (file)
            file->Drain(deadline);
    for (auto &file : files)
        if (file)
            file->Disable(milliseconds(0));
}

bool DrainFileLoggers(std::chrono::milliseconds limit)
{
    const auto deadline = steady_clock::now() + limit;
    bool drained = true;
    for (TLogFile file : {TLogFile::Application, TLogFile::Debug, TLogFile::Serial})
        if (auto logger = loggerOf(file))
            drained = logger->Drain(deadline) && drained;
    return drained;
}

bool FileLoggerRunning(TLogFile file)
{
    auto logger = loggerOf(file);
    return logger && logger->IsEnabled();
}

void WriteFileLine(TLogFile file, const char *type, const QString &message)
{
    // The process id is read once, on the first call.
    static const long long processId = ::getpid();
    // The time and the thread id are taken here on the caller's thread, not when the writer gets
    // to the line.
    QByteArray line = FormatLogLine(ToLogTime(LogNow()), type, message, CurrentThreadId(), processId);
    auto logger = loggerOf(file);
    // A logger that is missing or disabled sends eligible lines to stderr.
    if (!logger || !logger->Enqueue(line))
        toStderr(file, type, line);
}

void WriteFileDeferred(TLogFile file, std::function<QByteArray()> render)
{
    auto logger = loggerOf(file);
    if (logger && logger->EnqueueDeferred(render))
        return;
    if (file == TLogFile::Application)
        toStderr(file, nullptr, render());
}

int ApplicationLogFd()
{
    return s_applicationFd.load();
}
