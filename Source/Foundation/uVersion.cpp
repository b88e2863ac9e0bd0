/*
 * Answers version queries from a fixed table of names and compiled-in values and formats dotted
 * short versions. It also packs a date and time into a 32-bit file date and turns such a value
 * back into text with the locale's separators. GetFileVersion and GetBuildId are lookups into the
 * same table.
 */
#include "Foundation/uVersion.h"

#include "Foundation/uVersionInfo.h"

#include <QFileInfo>
#include <QLocale>

namespace {

struct VersionValue
{
    const char *name;
    const char *value;
};

// "ProductVersion" answers the same compiled-in value as "FileVersion".
constexpr VersionValue VersionTable[] = {
    {"FileVersion", VersionInfo::FileVersion},
    {"ProductVersion", VersionInfo::FileVersion},
    {"ProductName", "ZAV UI"},
    {"BuildId", VersionInfo::BuildId},
};

// The first character of a locale format that is not part of a field.
QChar separatorOf(const QString &format, QChar fallback)
{
    // The quote is skipped because locale formats quote literal text; "dd.MM.yyyy" gives '.', and
    // a format of only letters and blanks gives the fallback.
    for (QChar c : format)
        if (!c.isLetter() && !c.isSpace() && c != QLatin1Char('\''))
            return c;
    return fallback;
}

} // namespace

QString GetVersionInfoValue(const QString &name)
{
    for (const auto &entry : VersionTable)
        if (name.compare(QLatin1String(entry.name), Qt::CaseInsensitive) == 0)
            return QString::fromUtf8(entry.value);
    return {};
}

QString GetFileVersion()
{
    return GetVersionInfoValue(QStringLiteral("FileVersion"));
}

QString GetBuildId()
{
    return GetVersionInfoValue(QStringLiteral("BuildId"));
}

QString FormatShortVersion(int major, int minor, int release, int build)
{
    if (release == 0 && build == 0)
        return QStringLiteral("%1.%2").arg(major).arg(minor);
    if (build == 0)
        return QStringLiteral("%1.%2.%3").arg(major).arg(minor).arg(release);
    return QStringLiteral("%1.%2.%3.%4").arg(major).arg(minor).arg(release).arg(build);
}

QString GetShortFileVersion()
{
    return FormatShortVersion(VersionInfo::Major, VersionInfo::Minor, VersionInfo::Release,
                              VersionInfo::Build);
}

QDateTime GetFileDateTime(const QString &fileName)
{
    const QFileInfo info(fileName);
    if (!info.exists())
        return {};
    return info.lastModified();
}

std::uint32_t DateTimeToFileDate(const QDateTime &time)
{
    // The year is stored in 7 bits counted from 1980, so 1980..2107 fit; an invalid time or any
    // other year packs as 0.
    if (!time.isValid() || time.date().year() < 1980 || time.date().year() > 2107)
        return 0;
    const QDate d = time.date();
    const QTime t = time.time();
    const std::uint32_t datePart = ((d.year() - 1980) << 9) | (d.month() << 5) | d.day();
    // Seconds are halved into 5 bits, so 13:45:31 packs a seconds field of 15 and reads back as
    // 13:45:30.
    const std::uint32_t timePart = (t.hour() << 11) | (t.minute() << 5) | (t.second() / 2);
    return (datePart << 16) | timePart;
}

QString FileDateToText(std::uint32_t fileDate)
{
    const std::uint32_t datePart = fileDate >> 16;
    const std::uint32_t timePart = fileDate & 0xFFFF;
    const QDate date(1980 + int(datePart >> 9), int((datePart >> 5) & 0x0F), int(datePart & 0x1F));
    const QTime time(int(timePart >> 11), int((timePart >> 5) & 0x3F), int(timePart & 0x1F) * 2);
    // A zero month or day, as in fileDate 0, makes the date invalid and gives "$00000000".
    if (!date.isValid() || !time.isValid())
        return QString::asprintf("$%.8X", fileDate); // hex in texts is upper-case
    const QLocale locale;
    const QChar dateSep = separatorOf(locale.dateFormat(QLocale::ShortFormat), QLatin1Char('/'));
    const QChar timeSep = separatorOf(locale.timeFormat(QLocale::ShortFormat), QLatin1Char(':'));
    const auto num = [](int value, int width) {
        return QStringLiteral("%1").arg(value, width, 10, QLatin1Char('0'));
    };
    return num(date.year(), 4) + dateSep + num(date.month(), 2) + dateSep + num(date.day(), 2) +
           QLatin1Char(' ') + num(time.hour(), 2) + timeSep + num(time.minute(), 2) + timeSep +
           num(time.second(), 2);
}
