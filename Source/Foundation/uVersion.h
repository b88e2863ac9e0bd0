#pragma once

#include <QDateTime>
#include <QString>

#include <cstdint>

// The program's version, compiled in from the project version (Foundation/uVersionInfo.h).

// A value of the version table ("FileVersion", "ProductVersion", "ProductName", "BuildId");
// names compare without regard to case; empty when the name is unknown.
QString GetVersionInfoValue(const QString &name);
// The "FileVersion" value: window title, dialogs, about box, update check, "Build" header line.
QString GetFileVersion();
// The text fixed when the program was built (VCS revision).
QString GetBuildId();

// Dotted version for the log header: "x.y" when release and build are 0, "x.y.z" when the
// build is 0, else all four numbers.
QString FormatShortVersion(int major, int minor, int release, int build);
QString GetShortFileVersion();

// The file's last-modification time; invalid when the file is not found.
QDateTime GetFileDateTime(const QString &fileName);

// A packed file date (date in the high word, time in the low word) and back.
std::uint32_t DateTimeToFileDate(const QDateTime &time);
// "yyyy/mm/dd hh:nn:ss" with the locale's date and time separators; "$%.8x" when no valid date.
QString FileDateToText(std::uint32_t fileDate);
