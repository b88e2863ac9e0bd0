#pragma once

#include <QString>

#include <atomic>
#include <cstdint>
#include <exception>

// The logging front end. Every call may come from any thread and never raises.
// The files behind it start and stop with SetupFileLoggers / StopFileLoggers (uLogFileProvider.h);
// the log window receives TLogEvent (LogEventIntf.h); the last-resort handlers for uncaught
// exceptions and fatal signals are InstallExceptionNotifier / RemoveExceptionNotifier
// (uExceptionNotifier.h).
//
// Levels: 1 info, 3 warning, 4 error, 7 debug, 10 plug-in output. Only these reach
// application.log; any other level reaches only the log window.
namespace LogLevel {
inline constexpr std::uint8_t Info = 1;
inline constexpr std::uint8_t Warn = 3;
inline constexpr std::uint8_t Error = 4;
inline constexpr std::uint8_t Debug = 7;
inline constexpr std::uint8_t Plugin = 10;
} // namespace LogLevel

// Window colours are 0x00BBGGRR.
inline constexpr std::uint32_t LogColorSilver = 0xC0C0C0;
inline constexpr std::uint32_t LogColorRed = 0x0000FF;

// Set first by the exit routine; from then on LogMsg and PostLogEvent do nothing.
extern std::atomic<bool> ShuttingDown;

void LogMsg(std::uint8_t level, const QString &text, bool toWindow);
void PostLogEvent(std::uint8_t level, const QString &text, std::uint32_t color, bool continuous,
                  bool toWindow);
void WriteLogLine(std::uint8_t level, const QString &text);
// Posts text on the "Status" channel, then LogMsg with the window flag.
void ShowStatus(std::uint8_t level, const QString &text);

// The debug and serial loggers (debug.log always DEBUG, serial.log INFO), without a "[main]" prefix.
void DebugLog(const QString &text);
void SerialLog(const QString &text);

// Catch-site logging of an exception at an entry point: the exception lines and a stack trace
// are written to application.log at the EXCEPT type; `where` names the routine.
void LogException(const QString &where, const std::exception &e);

// Runs fn at an entry point (a slot, a timer, an event handler): an exception it raises is logged
// with LogException under `where` and goes no further.
template <class Fn> void CatchAndLog(const char *where, Fn &&fn)
{
    try {
        fn();
    } catch (const std::exception &e) {
        LogException(QString::fromLatin1(where), e);
    }
}
