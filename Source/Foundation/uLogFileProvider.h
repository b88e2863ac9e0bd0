#pragma once

#include <QByteArray>
#include <QString>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

// The three log files (application.log, debug.log, serial.log under AppDir() + "logs/").
//
// A log call builds its whole line at once (time of the call, calling thread, process) and only
// appends it to the file's queue; each file has one writer thread that rotates and writes.
// The queues grow without bound, so a log call never waits on the disk and never drops a line.
// (spdlog's async logger does not fit: its queue is bounded and preallocated, a full queue either
// blocks the caller or drops lines, and it offers no drain with a time limit for the exit.)

using LogTimePoint = std::chrono::system_clock::time_point;
using LogClockFn = LogTimePoint (*)();

// The clock of time stamps, header times and the day rule. Tests inject a fixed one;
// nullptr restores the system clock. Set it before the loggers start.
void SetLogClock(LogClockFn clock);
LogTimePoint LogNow();

// How the writers open and close their files (by default plainly): the program passes functions
// that keep its log files out of the processes a plug-in forks. Set before the loggers start.
using LogFileOpenFn = int (*)(const std::function<int()> &open);
using LogFileCloseFn = void (*)(int fd, const std::function<void()> &close);
void SetLogFileDescriptorHooks(LogFileOpenFn open, LogFileCloseFn close);

// Broken-down local time of one line.
struct TLogTime
{
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, millisecond = 0;
};
TLogTime ToLogTime(LogTimePoint time);

// "dd-mm-yyyy hh:nn:ss.zzz", always whole.
QByteArray FormatLogTimeStamp(const TLogTime &time);

// One line: time stamp, two blanks, "[TYPE]", a blank, the message, " [ThreadId: %d]",
// " [PID: %d]", CRLF. A message with line breaks is written unchanged.
QByteArray FormatLogLine(const TLogTime &time, const char *type, const QString &message, long long threadId,
                         long long processId);

// The kernel's id of the calling thread, as tools (top, gdb) show it.
long long CurrentThreadId();

// What the header block shows; filled from the system by CurrentLogHeaderInfo.
struct TLogHeaderInfo
{
    QString appName;      // the program file's name without extension
    QString shortVersion; // dotted, see GetShortFileVersion
    long long processId = 0;
    QString fileVersion; // "Build" line
    QString buildId;     // "Build" line
    QString path;        // the program's folder with a trailing "/"
    int cpuCores = 0;
    QString osVersion;
    QString host; // empty: "Not detected!"
    TLogTime started;
};
TLogHeaderInfo CurrentLogHeaderInfo(LogTimePoint now);
QByteArray FormatLogHeader(const TLogHeaderInfo &info, bool withBuildLine);

inline constexpr std::int64_t DefaultLogMaxSizeBytes = 52428800; // 50 MiB
inline constexpr int DefaultLogMaxRotatedFiles = 10;

// Rotated file n of "dir/name.ext": "dir/name.n.ext" ("%s.%d%s%s" with an empty compression suffix).
QString RotatedLogFileName(const QString &fileName, int n);

// The file writer of the application log: rotation by size and day, numbered shift, header block.
// Debug and serial logs use TBrimFileLoggerProvider, whose header has the "Build" line too.
class TFileLogProvider
{
public:
    struct Options
    {
        QString fileName;
        std::int64_t maxSizeBytes = DefaultLogMaxSizeBytes;
        int maxRotatedFiles = DefaultLogMaxRotatedFiles;
        // After a failed rotation the writer keeps writing to the current file and tries again
        // only after this pause, not before every line.
        std::chrono::milliseconds rotateRetryMs{60000};
        // The writer's error event ("Can't rotate log file: %s", "Error writting to file log!").
        // Called on the writer thread. Unset: the text goes to stderr.
        std::function<void(const QString &)> onError;
        // The application log publishes its descriptor for the fatal-signal handler.
        bool publishFd = false;
    };

    explicit TFileLogProvider(Options options) : TFileLogProvider(std::move(options), false) {}
    virtual ~TFileLogProvider();
    TFileLogProvider(const TFileLogProvider &) = delete;
    TFileLogProvider &operator=(const TFileLogProvider &) = delete;

    // Opens the file (rotating it first when it is too large or from another day), writes the
    // header and starts the writer thread.
    void Enable();
    // Waits at most drainLimit for the queued lines, then ends the writer and closes the file.
    // Lines still queued after the limit are lost; a writer stuck on the disk is left behind, and
    // the provider then stays off (Enable does nothing).
    void Disable(std::chrono::milliseconds drainLimit = std::chrono::milliseconds(500));

    // Never waits on the disk. False (nothing queued) while disabled.
    bool Enqueue(QByteArray text);
    // For text that is expensive to build (symbolising a stack trace): built on the writer thread.
    bool EnqueueDeferred(std::function<QByteArray()> render);

    // True when every queued line was written before the deadline.
    bool Drain(std::chrono::steady_clock::time_point deadline);
    bool IsEnabled() const;

    // The header block written each time the file is opened (at enabling and after a rotation).
    QByteArray WriteHeader(LogTimePoint now) const;

protected:
    // The writer thread may outlive this object when the disk hangs at exit, so everything it
    // needs (the header kind included) lives in the shared state, not in virtual functions.
    TFileLogProvider(Options options, bool withBuildLine);

private:
    struct State;
    std::shared_ptr<State> m_state;
};

// The debug and serial logs: the header also carries the "Build" line.
class TBrimFileLoggerProvider : public TFileLogProvider
{
public:
    explicit TBrimFileLoggerProvider(Options options) : TFileLogProvider(std::move(options), true) {}
};

// The three loggers of the program.
enum class TLogFile { Application, Debug, Serial };

struct TFileLoggerSettings
{
    std::int64_t maxSizeBytes = DefaultLogMaxSizeBytes;
    int maxRotatedFiles = DefaultLogMaxRotatedFiles;
};

// Creates AppDir() + "logs/" and enables the three loggers (serial, debug, application).
// Before this, and after StopFileLoggers, log calls reach no file. When the folder cannot be made
// or written, no logger starts and the answer says why (empty when the loggers run).
// A writer notices at its next line when its file or the folder was deleted, and starts a new file
// with its header; after a write that failed midway the next line starts on a line of its own.
[[nodiscard]] QString SetupFileLoggers(const TFileLoggerSettings &settings = {});
// Drains the queued lines with one shared limit (at most 500 ms at exit), then closes the files.
void StopFileLoggers(std::chrono::milliseconds drainLimit = std::chrono::milliseconds(500));
// Waits until every queued line of the three files is written; false when the limit ran out.
bool DrainFileLoggers(std::chrono::milliseconds limit);
bool FileLoggerRunning(TLogFile file);

// Builds one line now and queues it. Without a running logger: nothing reaches a file, but
// application ERROR and EXCEPT lines go to stderr so failures before start-up stay visible.
void WriteFileLine(TLogFile file, const char *type, const QString &message);
// Text built on the writer thread (symbolising a stack trace must not stall the caller); without a
// running logger it is built at once for stderr (application log only).
void WriteFileDeferred(TLogFile file, std::function<QByteArray()> render);

// The descriptor of the open application.log, or -1; read by the fatal-signal handler.
int ApplicationLogFd();
