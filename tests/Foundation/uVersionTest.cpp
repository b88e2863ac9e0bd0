/*
 * Checks the version helpers: the short dotted version string, lookups in the version info table,
 * and the conversion between dates and packed file dates with their text form.
 */
#include "Foundation/uVersion.h"
#include "Foundation/uVersionInfo.h"

#include <QLocale>

#include <gtest/gtest.h>

namespace {

TEST(Version, ShortDottedForm)
{
    struct Case
    {
        int major, minor, release, build;
        const char *expected;
    };
    const Case cases[] = {
        {1, 0, 0, 0, "1.0"}, {1, 2, 3, 0, "1.2.3"}, {1, 2, 0, 4, "1.2.0.4"}, {2, 0, 1, 7, "2.0.1.7"}};
    for (const Case &c : cases)
        EXPECT_EQ(FormatShortVersion(c.major, c.minor, c.release, c.build), QLatin1String(c.expected));
}

TEST(Version, TableLookup)
{
    EXPECT_EQ(GetFileVersion(), QLatin1String(VersionInfo::FileVersion));
    // A lower-case key finds the same value as GetFileVersion.
    EXPECT_EQ(GetVersionInfoValue(QStringLiteral("fileversion")), GetFileVersion());
    EXPECT_EQ(GetBuildId(), QLatin1String(VersionInfo::BuildId));
    // An unknown key gives an empty string, not an error.
    EXPECT_TRUE(GetVersionInfoValue(QStringLiteral("NoSuchValue")).isEmpty());
}

TEST(Version, FileDates)
{
    // A fixed locale keeps the date text the same on every machine; the default is put back at the
    // end.
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    const QDateTime time(QDate(2026, 12, 12), QTime(18, 47, 42));
    // A round trip: a date packed into the file date form and shown again gives the same date and
    // time.
    EXPECT_EQ(FileDateToText(DateTimeToFileDate(time)), QStringLiteral("2026/12/12 18:47:42"));
    // Values that are not valid packed dates are shown as "$" followed by eight hex digits.
    EXPECT_EQ(FileDateToText(0), QStringLiteral("$00000000"));
    EXPECT_EQ(FileDateToText(0xFFFFFFFFu), QStringLiteral("$FFFFFFFF"));
    // A file that does not exist gives an invalid date, not a default one.
    EXPECT_FALSE(GetFileDateTime(QStringLiteral("/no/such/file")).isValid());
    QLocale::setDefault(QLocale::system());
}

} // namespace
