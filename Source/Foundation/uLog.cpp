#include "Foundation/uLog.h"

#include "Foundation/uEventBus.h"

#include <cstdio>

// Placeholder front end until the file loggers land: writes to stderr.
std::atomic<bool> ShuttingDown{false};

void LogMsg(std::uint8_t level, const QString &text, bool toWindow)
{
    PostLogEvent(level, text + QStringLiteral("\r\n"), LogColorSilver, false, toWindow);
}

void PostLogEvent(std::uint8_t level, const QString &text, std::uint32_t, bool, bool)
{
    if (ShuttingDown)
        return;
    WriteLogLine(level, text.trimmed());
}

void WriteLogLine(std::uint8_t level, const QString &text)
{
    std::fprintf(stderr, "[%d] %s\n", level, qUtf8Printable(text));
}

void ShowStatus(std::uint8_t level, const QString &text)
{
    EventBus::instance().postChannel(QStringLiteral("Status"), text);
    LogMsg(level, text, true);
}

void DebugLog(const QString &text)
{
    WriteLogLine(LogLevel::Debug, text);
}

void SerialLog(const QString &text)
{
    WriteLogLine(LogLevel::Info, text);
}

void LogException(const QString &where, const std::exception &e)
{
    WriteLogLine(LogLevel::Error, where + QStringLiteral(": ") + QString::fromUtf8(e.what()));
}
