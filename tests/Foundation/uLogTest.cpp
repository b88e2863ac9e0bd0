/*
 * Tests the logging front end: LogMsg, PostLogEvent, ShowStatus, DebugLog and SerialLog write
 * lines into the application, debug and serial logs under the AppDir's logs folder and publish
 * TLogEvent messages on the EventBus for the log window. The fixture points the AppDir at a
 * temporary folder, starts the file loggers and collects every TLogEvent under a mutex. logFile
 * drains the loggers' queues before reading, so each check sees everything queued until then. The
 * remaining tests drive the exception rate limiter with explicit time points and run the crash
 * notifier in death tests.
 */
#include "Foundation/uLog.h"
#include "Foundation/LogEventIntf.h"
#include "Foundation/uConsts.h"
#include "Foundation/uEventBus.h"
#include "Foundation/uExceptionNotifier.h"
#include "Foundation/uLogFileProvider.h"

#include "LogTestSupport.h"

#include <QDate>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <unistd.h>

using namespace std::chrono;

namespace {

// A temporary AppDir with the three loggers running; collects the log window's events.
class LogFrontEndTest : public ::testing::Test
{
protected:
    // Becomes the AppDir, so every log file lands in its logs/ subfolder and is removed with the
    // fixture.
    QTemporaryDir dir;
    // Guards windowEvents, because the subscription callback runs on whichever thread posts the
    // event.
    std::mutex mutex;
    std::vector<TLogEvent> windowEvents;
    Subscription windowSub;

    void SetUp() override
    {
        SetAppDir(dir.path());
        ASSERT_EQ(SetupFileLoggers(), QString());
        // The tests read windowEvents right after a call without waiting, which relies on Posting
        // mode running the handler on the caller's thread.
        windowSub = EventBus::instance().subscribe<TLogEvent>(QString(), ThreadMode::Posting,
                                                              [this](const TLogEvent &e) {
                                                                  std::lock_guard lock(mutex);
                                                                  windowEvents.push_back(e);
                                                              });
    }

    void TearDown() override
    {
        // Unsubscribed before the loggers stop, so no event reaches the fixture while it is being
        // torn down.
        windowSub.unsubscribe();
        StopFileLoggers(seconds(10));
        // ShuttingDown is global and one test sets it; without this reset every later test would
        // log nothing.
        ShuttingDown = false;
    }

    QByteArray logFile(const char *name)
    {
        // Lines are written from a queue, so without draining the read could miss lines; a timeout
        // fails the test but the file is still read.
        EXPECT_TRUE(DrainFileLoggers(seconds(10)));
        return readAll(dir.filePath(QStringLiteral("logs/") + QLatin1String(name)));
    }
};

TEST_F(LogFrontEndTest, LogMsgLineIsExact)
{
    // The loggers are restarted after the fixed clock is installed, so the header and the line
    // below are stamped with 12-12-2026 18:47:42.123.
    StopFileLoggers();
    ScopedLogClock clock(FixedLogClock::localMs(2026, 12, 12, 18, 47, 42, 123));
    ASSERT_EQ(SetupFileLoggers(), QString());
    LogMsg(LogLevel::Info, QStringLiteral("Config reloaded."), true);

    // Layout: dd-MM-yyyy date, time with milliseconds, two spaces, level tag, source tag, text,
    // then thread ID and PID, ended by CRLF.
    const QByteArray expected = "12-12-2026 18:47:42.123  [INFO] [main]Config reloaded. [ThreadId: " +
                                QByteArray::number(CurrentThreadId()) +
                                "] [PID: " + QByteArray::number(::getpid()) + "]\r\n";
    EXPECT_EQ(linesAfterHeader(logFile("application.log")), QList<QByteArray>{expected});
    ASSERT_EQ(windowEvents.size(), 1u);
    EXPECT_EQ(windowEvents[0].GetText(), QStringLiteral("Config reloaded.\r\n"));
    EXPECT_EQ(windowEvents[0].GetColor(), 0xC0C0C0u);
    EXPECT_FALSE(windowEvents[0].GetContinuous());
    // The event type carries the level number; Info is 1, as the level table below shows.
    EXPECT_EQ(windowEvents[0].GetEventType(), 1);
    // Stopped while the fixed clock is still installed, so the clock is not swapped out under
    // running loggers.
    StopFileLoggers(seconds(10));
}

// Which levels reach application.log (and as what), and that the window gets every level with
// the text unchanged while the file gets it trimmed.
TEST_F(LogFrontEndTest, LevelTable)
{
    struct Case
    {
        std::uint8_t level;
        // Levels 0 to 11 are all tried, and only levels 1, 3, 4, 7 and 10 are expected in the
        // file.
        const char *fileStart; // nullptr: window only
    };
    const Case cases[] = {{0, nullptr},         {1, "[INFO] [main]"},    {2, nullptr},
                          {3, "[WARN] [main]"}, {4, "[ERROR] [main]"},   {5, nullptr},
                          {6, nullptr},         {7, "[DEBUG] [main]"},   {8, nullptr},
                          {9, nullptr},         {10, "[INFO] [plugin]"}, {11, nullptr}};
    // Leading blanks and a trailing CRLF plus a space show the file trimming the text while the
    // window keeps it.
    for (const Case &c : cases)
        LogMsg(c.level, QStringLiteral(" \t text %1\r\n ").arg(c.level), true);

    QList<QByteArray> expected;
    for (const Case &c : cases)
        if (c.fileStart)
            expected.push_back(QByteArray(c.fileStart) + "text " + QByteArray::number(c.level) +
                               " [ThreadId: ");
    const QList<QByteArray> lines = linesAfterHeader(logFile("application.log"));
    ASSERT_EQ(lines.size(), expected.size());
    for (qsizetype i = 0; i < lines.size(); ++i)
        EXPECT_EQ(lines[i].mid(25, expected[i].size()), expected[i]) << lines[i].constData();

    ASSERT_EQ(windowEvents.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(windowEvents[i].GetEventType(), cases[i].level);
        // The window text is the caller's text unchanged with one CRLF appended.
        EXPECT_EQ(windowEvents[i].GetText(), QStringLiteral(" \t text %1\r\n \r\n").arg(cases[i].level));
    }
}

TEST_F(LogFrontEndTest, WindowFlagAndNoticeColour)
{
    // With the window flag false the line goes to the file only, so it adds no window event.
    LogMsg(LogLevel::Info, QStringLiteral("file only"), false);
    // The fourth argument is the continuous flag: false here, true for "tail", which the check on
    // windowEvents[1] shows.
    PostLogEvent(LogLevel::Info, QStringLiteral("Detected device(s) in DFU mode.\r\n"), LogColorRed, false,
                 true);
    PostLogEvent(LogLevel::Info, QStringLiteral("tail"), 0x00FF00, true, true);
    ASSERT_EQ(windowEvents.size(), 2u);
    // LogColorRed reaches the window unchanged, checked here as the value 255.
    EXPECT_EQ(windowEvents[0].GetColor(), 255u);
    EXPECT_TRUE(windowEvents[1].GetContinuous());
    // One line from LogMsg and one from each PostLogEvent call.
    EXPECT_EQ(linesAfterHeader(logFile("application.log")).size(), 3);
}

// The debug and serial logs carry the caller's text without a prefix, and their headers (only
// theirs) have the "Build" line.
TEST_F(LogFrontEndTest, DebugAndSerialLogs)
{
    DebugLog(QStringLiteral("[IN][FWVER] 01 02"));
    SerialLog(QStringLiteral("rx text"));
    const QByteArray debug = logFile("debug.log");
    const QByteArray serial = logFile("serial.log");
    const QByteArray application = logFile("application.log");
    // Debug and serial timestamps are 23 characters, then two spaces and the level tag, with no
    // [main] source tag.
    EXPECT_EQ(linesAfterHeader(debug).value(0).mid(23, 30), QByteArray("  [DEBUG] [IN][FWVER] 01 02 [T"));
    EXPECT_EQ(linesAfterHeader(serial).value(0).mid(23, 21), QByteArray("  [INFO] rx text [Thr"));
    EXPECT_TRUE(debug.contains("\r\nBuild       : "));
    EXPECT_TRUE(serial.contains("\r\nBuild       : "));
    // Only the debug and serial headers carry the Build line; the application header has the Debug
    // mode line instead.
    EXPECT_FALSE(application.contains("Build       : "));
    EXPECT_TRUE(application.contains("\r\nDebug mode  : On\r\n"));
}

// Once shutting down, nothing reaches the window or a file; the status line still gets its text.
TEST_F(LogFrontEndTest, ShuttingDownStopsLogButNotStatus)
{
    std::vector<QString> status;
    // The Status channel carries the plain status text, separate from the TLogEvent stream.
    Subscription statusSub = EventBus::instance().subscribeChannel(
        QStringLiteral("Status"), ThreadMode::Posting, [&](const QString &text) { status.push_back(text); });
    ShowStatus(LogLevel::Info, QStringLiteral("before"));
    ShuttingDown = true;
    LogMsg(LogLevel::Error, QStringLiteral("after"), true);
    PostLogEvent(LogLevel::Info, QStringLiteral("after"), LogColorRed, false, true);
    ShowStatus(LogLevel::Info, QStringLiteral("closing"));

    EXPECT_EQ(status, (std::vector<QString>{QStringLiteral("before"), QStringLiteral("closing")}));
    ASSERT_EQ(windowEvents.size(), 1u);
    // ShowStatus also logs: "before" reached the window with CRLF appended, "closing" did not.
    EXPECT_EQ(windowEvents[0].GetText(), QStringLiteral("before\r\n"));
    const QList<QByteArray> lines = linesAfterHeader(logFile("application.log"));
    ASSERT_EQ(lines.size(), 1);
    // The status line is logged to application.log as Info from main.
    EXPECT_TRUE(lines[0].contains("[INFO] [main]before ["));
}

TEST_F(LogFrontEndTest, NoFileBeforeStartOrAfterStop)
{
    // The file may still hold its header from SetUp, so zero lines after the header means the
    // message never reached it.
    StopFileLoggers();
    LogMsg(LogLevel::Info, QStringLiteral("lost"), false);
    EXPECT_FALSE(FileLoggerRunning(TLogFile::Application));
    EXPECT_EQ(linesAfterHeader(readAll(dir.filePath(QStringLiteral("logs/application.log")))).size(), 0);
}

// Lines queued from several threads are all written, each whole.
TEST_F(LogFrontEndTest, ManyThreads)
{
    // Four threads with 500 lines each: 2000 lines are expected, and a line split by another
    // thread would fail the ending or prefix check.
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 500; ++i)
                LogMsg(LogLevel::Debug, QStringLiteral("t%1 i%2").arg(t).arg(i), false);
        });
    for (auto &thread : threads)
        thread.join();
    const QList<QByteArray> lines = linesAfterHeader(logFile("application.log"));
    ASSERT_EQ(lines.size(), 2000);
    for (const QByteArray &line : lines)
        ASSERT_TRUE(line.endsWith("]\r\n") && line.contains("[DEBUG] [main]t")) << line.constData();
}

// ---------------------------------------------------------------------------------------------

TEST(ExceptionRateLimiter, SameEntryOncePerWindow)
{
    // One admission per key per 1000 ms window.
    TExceptionRateLimiter limiter(milliseconds(1000));
    // A fixed time point, so the test does not depend on the clock's real time.
    const auto t0 = TExceptionRateLimiter::Clock::time_point(seconds(100));
    // -1 shows that Admit writes the suppressed count even on the first admission.
    int suppressed = -1;
    EXPECT_TRUE(limiter.Admit(QStringLiteral("a"), t0, suppressed));
    EXPECT_EQ(suppressed, 0);
    EXPECT_FALSE(limiter.Admit(QStringLiteral("a"), t0 + milliseconds(1), suppressed));
    EXPECT_FALSE(limiter.Admit(QStringLiteral("a"), t0 + milliseconds(999), suppressed));
    // Keys are counted apart: "b" is admitted while "a" is still held back.
    EXPECT_TRUE(limiter.Admit(QStringLiteral("b"), t0 + milliseconds(999), suppressed));
    EXPECT_TRUE(limiter.Admit(QStringLiteral("a"), t0 + milliseconds(1000), suppressed));
    // At t0+1000 the window has ended, so "a" is admitted and reports the 2 denials at +1 and
    // +999.
    EXPECT_EQ(suppressed, 2);
    // The new window runs from the admission at +1000, so +1500 is still inside it.
    EXPECT_FALSE(limiter.Admit(QStringLiteral("a"), t0 + milliseconds(1500), suppressed));
}

TEST_F(LogFrontEndTest, ExceptionEntryIsRateLimited)
{
    // The limiter is global: a message of its own per run keeps a repeated run independent.
    static int run = 0;
    // The message differs on each run, so a repeated run (as with gtest_repeat) starts with keys
    // the global limiter has not seen.
    const std::string message = "boom in a 1 ms path " + std::to_string(++run);
    const std::runtime_error boom(message);
    for (int i = 0; i < 100; ++i)
        LogException(QStringLiteral("TelemetryTick"), boom);
    // A different site and exception type make a separate key, so it is written despite the 100
    // calls before; the trailing colon in the site is not doubled in the output.
    LogException(QStringLiteral("AppCtlTimer:"), std::out_of_range(message));

    const QByteArray log = logFile("application.log");
    EXPECT_EQ(log.count("[EXCEPT] TelemetryTick: Exception std::runtime_error: " + message + " ["), 1);
    EXPECT_EQ(log.count("[EXCEPT] AppCtlTimer: Exception std::out_of_range: " + message + " ["), 1);
    // Each admitted entry also writes a memory line, an address line and a frame dump: two entries
    // give two of each.
    EXPECT_EQ(log.count("[INFO] Current Memory Usage: "), 2);
    EXPECT_EQ(log.count("[EXCEPT] Exception occured at $"), 2);
    EXPECT_EQ(log.count("[EXCEPT] Exception frame-dump: ["), 2);
    EXPECT_TRUE(log.contains("[EXCEPT] Module \"")) << log.constData();
}

TEST(ExceptionNotifierDeathTest, FatalSignalIsWritten)
{
    // The threadsafe style re-runs the test binary for the child, as the process already runs
    // logger threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The handler formats the local time itself: today's date, then the clock time.
    // (Or tomorrow's, should the run cross midnight.)
    const auto day = [](int offset) {
        // The notifier's date uses the same dd-MM-yyyy layout as the log lines.
        return QDate::currentDate().addDays(offset).toString(QStringLiteral("dd-MM-yyyy")).toStdString();
    };
    // A regex alternation: today's or tomorrow's date.
    const std::string today = "(" + day(0) + "|" + day(1) + ")";
    EXPECT_DEATH(
        {
            InstallExceptionNotifier();
            std::raise(SIGSEGV);
        },
        today + " [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}  "
                "\\[EXCEPT\\] Exception SIGSEGV: Segmentation fault \\(OS Exception\\)");
}

TEST(ExceptionNotifierDeathTest, UncaughtExceptionIsWritten)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            InstallExceptionNotifier();
            std::thread([] { throw std::runtime_error("nobody caught me"); }).join();
        },
        "\\[EXCEPT\\] std::terminate: Exception std::runtime_error: nobody caught me");
}

} // namespace
