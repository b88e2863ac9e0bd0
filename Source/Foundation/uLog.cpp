/*
 * Sends log text to the event bus for the log window and to the file loggers, with each step
 * wrapped so that an exception is printed to stderr instead of escaping. LogMsg adds CRLF and
 * hands the text to PostLogEvent. PostLogEvent posts a window event when asked, then trims control
 * characters and writes the line through WriteLogLine. WriteLogLine maps the level to a type and a
 * prefix for application.log.
 */
#include "Foundation/uLog.h"

#include "Foundation/LogEventIntf.h"
#include "Foundation/uEventBus.h"
#include "Foundation/uLogFileProvider.h"
#include "Foundation/uUtils.h"

#include <cstdio>

std::atomic<bool> ShuttingDown{false};

namespace {

// Log calls never raise; the logger itself has nowhere else to report to than stderr.
template <class Fn> void neverRaise(const char *where, Fn &&fn) noexcept
{
    try {
        fn();
    } catch (const std::exception &e) {
        std::fprintf(stderr, "%s: %s\n", where, e.what());
    } catch (...) {
        std::fprintf(stderr, "%s: unknown exception\n", where);
    }
}

} // namespace

void LogMsg(std::uint8_t level, const QString &text, bool toWindow)
{
    PostLogEvent(level, text + QStringLiteral("\r\n"), LogColorSilver, false, toWindow);
}

void PostLogEvent(std::uint8_t level, const QString &text, std::uint32_t color, bool continuous,
                  bool toWindow)
{
    // This is checked before any work, so once the exit routine sets the flag neither the window
    // nor the file receives the text.
    if (ShuttingDown.load())
        return;
    neverRaise("PostLogEvent", [&] {
        if (toWindow)
            EventBus::instance().post(TLogEvent(text, color, continuous, level));
        WriteLogLine(level, TrimControls(text));
    });
}

void WriteLogLine(std::uint8_t level, const QString &text)
{
    const char *type = nullptr;
    QLatin1String prefix("[main]");
    // Example: level 10 writes an INFO line prefixed "[plugin]", while level 2 returns at the
    // default case without touching a file.
    switch (level) {
    case LogLevel::Info:
        type = "INFO";
        break;
    case LogLevel::Warn:
        type = "WARN";
        break;
    case LogLevel::Error:
        type = "ERROR";
        break;
    case LogLevel::Debug:
        type = "DEBUG";
        break;
    case LogLevel::Plugin:
        type = "INFO";
        prefix = QLatin1String("[plugin]");
        break;
    default:
        return; // other levels reach the log window only
    }
    neverRaise("WriteLogLine", [&] { WriteFileLine(TLogFile::Application, type, prefix + text); });
}

void ShowStatus(std::uint8_t level, const QString &text)
{
    // The status post has its own guard, so a failure there still lets LogMsg run.
    neverRaise("ShowStatus", [&] { EventBus::instance().postChannel(QStringLiteral("Status"), text); });
    LogMsg(level, text, true);
}

void DebugLog(const QString &text)
{
    neverRaise("DebugLog", [&] { WriteFileLine(TLogFile::Debug, "DEBUG", text); });
}

void SerialLog(const QString &text)
{
    neverRaise("SerialLog", [&] { WriteFileLine(TLogFile::Serial, "INFO", text); });
}
