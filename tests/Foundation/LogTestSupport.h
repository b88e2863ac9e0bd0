#pragma once

#include "Foundation/uLogFileProvider.h"

#include <QByteArray>
#include <QFile>
#include <QList>
#include <QString>

#include <atomic>
#include <chrono>
#include <ctime>

// A settable clock for the log writers' time stamps and day rule.
struct FixedLogClock
{
    static inline std::atomic<long long> ms{0};

    static LogTimePoint now() { return LogTimePoint(std::chrono::milliseconds(ms.load())); }

    static long long localMs(int year, int month, int day, int hour, int minute, int second, int millisecond)
    {
        std::tm lt{};
        lt.tm_year = year - 1900;
        lt.tm_mon = month - 1;
        lt.tm_mday = day;
        lt.tm_hour = hour;
        lt.tm_min = minute;
        lt.tm_sec = second;
        lt.tm_isdst = -1;
        return static_cast<long long>(std::mktime(&lt)) * 1000 + millisecond;
    }

    static long long realNowMs()
    {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    }
};

// Installs the fixed clock for one test and restores the system clock afterwards.
struct ScopedLogClock
{
    explicit ScopedLogClock(long long startMs)
    {
        FixedLogClock::ms = startMs;
        SetLogClock(&FixedLogClock::now);
    }
    ~ScopedLogClock() { SetLogClock(nullptr); }
};

inline QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The lines after the last header block (the text after the closing rule of 70 "-").
inline QList<QByteArray> linesAfterHeader(const QByteArray &content)
{
    const QByteArray rule = QByteArray(70, '-') + "\r\n";
    const qsizetype close = content.lastIndexOf(rule);
    const QByteArray body = close < 0 ? content : content.mid(close + rule.size());
    QList<QByteArray> lines = body.split('\n');
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    for (auto &line : lines)
        line += '\n';
    return lines;
}
