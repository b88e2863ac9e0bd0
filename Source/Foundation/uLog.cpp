#include "Foundation/uLog.h"

#include "Foundation/LogEventIntf.h"
#include "Foundation/uEventBus.h"
#include "Foundation/uLogFileProvider.h"

#include <cstdio>

std::atomic<bool> ShuttingDown{false};

namespace {

// Blanks and control characters (codes up to 0x20) at both ends.
QString trimBlanksAndControls(const QString &text)
{
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && text.at(begin).unicode() <= 0x20)
        ++begin;
    while (end > begin && text.at(end - 1).unicode() <= 0x20)
        --end;
    return text.mid(begin, end - begin);
}

// The logger itself has nowhere else to report to.
void reportLogFailure(const char *where, const char *what)
{
    std::fprintf(stderr, "%s: %s\n", where, what);
}

} // namespace

void LogMsg(std::uint8_t level, const QString &text, bool toWindow)
{
    PostLogEvent(level, text + QStringLiteral("\r\n"), LogColorSilver, false, toWindow);
}

void PostLogEvent(std::uint8_t level, const QString &text, std::uint32_t color, bool continuous,
                  bool toWindow)
{
    if (ShuttingDown.load())
        return;
    try {
        if (toWindow)
            EventBus::instance().post(TLogEvent(text, color, continuous, level));
        WriteLogLine(level, trimBlanksAndControls(text));
    } catch (const std::exception &e) {
        reportLogFailure("PostLogEvent", e.what());
    } catch (...) {
        reportLogFailure("PostLogEvent", "unknown exception");
    }
}

void WriteLogLine(std::uint8_t level, const QString &text)
{
    const char *type = nullptr;
    QLatin1String prefix("[main]");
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
    try {
        WriteFileLine(TLogFile::Application, type, prefix + text);
    } catch (const std::exception &e) {
        reportLogFailure("WriteLogLine", e.what());
    } catch (...) {
        reportLogFailure("WriteLogLine", "unknown exception");
    }
}

void ShowStatus(std::uint8_t level, const QString &text)
{
    try {
        EventBus::instance().postChannel(QStringLiteral("Status"), text);
    } catch (const std::exception &e) {
        reportLogFailure("ShowStatus", e.what());
    } catch (...) {
        reportLogFailure("ShowStatus", "unknown exception");
    }
    LogMsg(level, text, true);
}

void DebugLog(const QString &text)
{
    try {
        WriteFileLine(TLogFile::Debug, "DEBUG", text);
    } catch (const std::exception &e) {
        reportLogFailure("DebugLog", e.what());
    } catch (...) {
        reportLogFailure("DebugLog", "unknown exception");
    }
}

void SerialLog(const QString &text)
{
    try {
        WriteFileLine(TLogFile::Serial, "INFO", text);
    } catch (const std::exception &e) {
        reportLogFailure("SerialLog", e.what());
    } catch (...) {
        reportLogFailure("SerialLog", "unknown exception");
    }
}
