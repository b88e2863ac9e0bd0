/*
 * Keeps the user profiles of a wheel base, one folder per profile under AppDir + "profiles/base/"
 * or "profiles/dd/" (chosen by m_directDrive), each holding wheelbase.json and usereffects.json.
 * Their names live in a settings section managed through TNumberedFolders. Add, rename and delete
 * work on a caller's name list: its first DeviceProfiles entries are device profiles named in
 * another section, and entry DeviceProfiles + n is user profile n. Reading checks that both files
 * exist, then rewrites older key names in the texts in place. Outcomes and failures go to the log
 * window.
 */
#include "Devices/uProfileStore.h"

#include "Devices/uNumberedFolders.h"

#include "Foundation/uBrimConfigFile.h"
#include "Foundation/uConsts.h"
#include "Foundation/uLog.h"
#include "Foundation/uSettingKeys.h"
#include "Foundation/uUtils.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <array>
#include <utility>

namespace {

// The two files every profile folder must hold; HasFiles and ReadTexts require both of them.
const QString kWheelbaseFile = QStringLiteral("wheelbase.json");
const QString kUserEffectsFile = QStringLiteral("usereffects.json");

// Older key names, applied in this order. Some pairs repeat (14/19, 11/23, 5/32, 0/39): in a
// user-effect file the second finds nothing left, and a wheelbase file starts at row 16, so that
// "eGain" never turns "TotalForceGain" into "TotalForcEffectGain".
constexpr std::array<std::pair<const char *, const char *>, 40> kKeyMigration = {{
    {"inertiaGain", "InertiaGain"},
    {"springForce", "SpringForce"},
    {"eSaturation", "EffectSaturation"},
    {"eGain", "EffectGain"},
    {"enableInertia", "EnableInertia"},
    {"damperGain", "DamperGain"},
    {"enableSpring", "EnableSpring"},
    {"eOffset", "EffectOffset"},
    {"inertiaForce", "InertiaForce"},
    {"frictionForce", "FrictionForce"},
    {"eCoefficent", "EffectCoefficent"},
    {"springGain", "SpringGain"},
    {"enableDamper", "EnableDamper"},
    {"enableFriction", "EnableFriction"},
    {"frictionGain", "FrictionGain"},
    {"damperForce", "DamperForce"},
    {"sineGain", "SineGain"},
    {"reverseForce", "ReverseForce"},
    {"peakGain", "PeakGain"},
    {"frictionGain", "FrictionGain"},
    {"sawtoothUpGain", "SawtoothUpGain"},
    {"minForce", "MinForce"},
    {"qFactor", "QFactor"},
    {"springGain", "SpringGain"},
    {"stopForce", "StopForce"},
    {"constantGain", "ConstantGain"},
    {"overAllFilter", "OverAllFilterFc"},
    {"enableTelemetryFfb", "EnableTelemetryFFB"},
    {"sawtoothDownGain", "SawtoothDownGain"},
    {"rampGain", "RampGain"},
    {"totalForceGain", "TotalForceGain"},
    {"frictionFilter", "FrictionFilterFc"},
    {"damperGain", "DamperGain"},
    {"steeringAngle", "SteeringAngle"},
    {"maxForce", "MaxForce"},
    {"damperFilter", "DamperFilterFc"},
    {"squareGain", "SquareGain"},
    {"triangleGain", "TriangleGain"},
    {"inertiaFilter", "InertiaFilterFc"},
    {"inertiaGain", "InertiaGain"},
}};
// Wheelbase texts are migrated from row 16 (sineGain) on, so rows 0..15 apply only to user-effect
// texts.
constexpr std::size_t kFirstWheelbaseRow = 16;

// Throws EConfigFileError instead of returning null, so a write that needs the store fails loudly
// when there is none.
TBrimConfig &Settings()
{
    TBrimConfig *config = ConfigFile();
    if (!config)
        throw EConfigFileError("no settings store");
    return *config;
}

void LogProfileSaved(int n, const QString &folder)
{
    LogMsg(LogLevel::Info, QStringLiteral("Profile %1 saved. Location: %2").arg(n).arg(folder), true);
}

} // namespace

// Only the first case-sensitive match of each old name is replaced, even inside a longer key. The
// text changes in place, so each row sees what the earlier rows wrote.
void MigrateProfileKeys(QString &text, bool userEffects)
{
    for (std::size_t row = userEffects ? 0 : kFirstWheelbaseRow; row < kKeyMigration.size(); ++row) {
        const QLatin1String from(kKeyMigration[row].first);
        const qsizetype at = text.indexOf(from, 0, Qt::CaseSensitive);
        if (at >= 0)
            text.replace(at, from.size(), QLatin1String(kKeyMigration[row].second));
    }
}

// Drops every character of category Other_Control (line breaks, tabs, NUL and the like) so a name
// stays on one settings line; everything else, spaces included, is kept.
QString CleanProfileName(const QString &name)
{
    QString out;
    out.reserve(name.size());
    for (const QChar ch : name)
        if (ch.category() != QChar::Other_Control)
            out += ch;
    return out;
}

QString TProfileStore::StoreFolder() const
{
    return m_directDrive ? QStringLiteral("profiles/dd/") : QStringLiteral("profiles/base/");
}

QString TProfileStore::BaseFolder() const
{
    return AppDir() + StoreFolder();
}

QString TProfileStore::ProfileFolder(int n) const
{
    // For example, user profile 3 of a direct-drive store is AppDir + "profiles/dd/3"; there is no
    // trailing slash, so callers add '/' before a file name.
    return BaseFolder() + QString::number(n);
}

QString TProfileStore::DeviceSection() const
{
    return QString::fromLatin1(m_directDrive ? Keys::Profiles::DDSection : Keys::Profiles::Section);
}

QString TProfileStore::UserSection() const
{
    return QString::fromLatin1(m_directDrive ? Keys::NameList::DDUserProfiles : Keys::NameList::UserProfiles);
}

// 0 without a settings store, so MissingProfiles then checks nothing.
int TProfileStore::Total() const
{
    const TBrimConfig *config = ConfigFile();
    if (!config)
        return 0;
    return ReadNameListTotal(*config, UserSection());
}

// Overwrites profile n's files, creating its folder if needed, and neither checks nor changes the
// name list. A negative n or a folder that cannot be made throws EInOutError before anything is
// written.
void TProfileStore::SaveProfileFiles(int n, const QString &wheelbaseJson,
                                     const QString &userEffectsJson) const
{
    if (n < 0)
        throw EInOutError("SaveProfileFiles: no user profile " + std::to_string(n));
    const QString folder = ProfileFolder(n);
    if (!QDir().mkpath(folder))
        throw EInOutError(QStringLiteral("Could not create the profile folder %1").arg(folder).toStdString());
    WriteProfileFiles(folder, wheelbaseJson, userEffectsJson);
    LogProfileSaved(n, folder);
}

QStringList TProfileStore::FileNames()
{
    return {kWheelbaseFile, kUserEffectsFile};
}

// Writes wheelbase.json, then usereffects.json, each whole. It throws at the first failure, so
// when the second write fails the first file has already been replaced.
void TProfileStore::WriteProfileFiles(const QString &folder, const QString &wheelbaseJson,
                                      const QString &userEffectsJson)
{
    for (const auto &[name, text] :
         {std::pair{kWheelbaseFile, wheelbaseJson}, std::pair{kUserEffectsFile, userEffectsJson}}) {
        const QString path = folder + QLatin1Char('/') + name;
        const QString error = WriteFileAtomically(path, text.toUtf8());
        if (!error.isEmpty())
            throw EInOutError(QStringLiteral("Could not write %1: %2").arg(path, error).toStdString());
    }
}

TNumberedFolders TProfileStore::Folders() const
{
    return TNumberedFolders(BaseFolder(), UserSection(), QStringLiteral("Profile"));
}

QList<TNumberedFolders> TProfileStore::AllFolders()
{
    QList<TNumberedFolders> folders;
    for (const bool directDrive : {false, true})
        folders << TProfileStore(directDrive).Folders();
    return folders;
}

QList<TWritePlace> TProfileStore::WritePlaces()
{
    QList<TWritePlace> places;
    for (const TNumberedFolders &folders : AllFolders())
        places << folders.WritePlaces(FileNames());
    return places;
}

std::optional<int> TProfileStore::AddProfile(QStringList &list, const TAskName &ask,
                                             const TWriteFiles &writeFiles) const
{
    // An unchangeable store is only logged and gives no number, whereas a failed search for a free
    // number below throws.
    const TNumberedFolders folders = Folders();
    if (const QString why = folders.WhyUnchangeable(); !why.isEmpty()) {
        LogMsg(LogLevel::Error, QStringLiteral("No profile can be added: %1.").arg(why), true);
        return std::nullopt;
    }
    // Never into a folder that holds something: those nobody lists are listed first.
    QStringList unlisted;
    QString why;
    // Example: with Total 3 and folders 3 and 4 holding files that nobody lists, t is 5, unlisted
    // holds two names and first is 5 - 2 = 3.
    const int t = folders.FreeNumber(unlisted, why);
    if (t < 0)
        throw EInOutError(QStringLiteral("No profile can be added: %1.").arg(why).toStdString());
    QString name = Keys::NameList::DefaultUserName(t);
    if (!ask || !ask(QStringLiteral("Add Profile"), QStringLiteral("Enter profile name"), name))
        return std::nullopt;
    name = CleanProfileName(name);
    // The whole folder first, then the list: a kill before the folder is in place leaves no folder
    // t, one after it a whole folder that nothing lists (the next Add lists it), never a profile
    // without its files.
    if (writeFiles) {
        folders.AddFolder(t, writeFiles);
        LogProfileSaved(t, ProfileFolder(t));
    }
    const int first = t - static_cast<int>(unlisted.size());
    folders.SayListed(first, unlisted);
    // The list holds 4 + Total entries; a hand-edited Total beyond the list is not filled in. The
    // entry shows also when the settings file cannot be written: the name is kept in memory.
    list.append(unlisted);
    list.append(name);
    folders.AppendNames(first, unlisted + QStringList{name});
    return t;
}

bool TProfileStore::RenameProfile(QStringList &list, int index, const TAskName &ask) const
{
    if (index < 0 || index >= list.size())
        return false;
    const QString old = list[index];
    const TNumberedFolders folders = Folders();
    // Device profiles are named in the device section, so the user store's changeability is
    // checked only for user entries.
    if (index >= DeviceProfiles) {
        if (const QString why = folders.WhyUnchangeable(); !why.isEmpty()) {
            LogMsg(LogLevel::Error, QStringLiteral("Profile %1 cannot be renamed: %2.").arg(old, why), true);
            return false;
        }
    }
    QString name = old;
    if (!ask || !ask(QStringLiteral("Rename Profile"), QStringLiteral("Enter new profile name"), name))
        return false;
    name = CleanProfileName(name);
    // A name that is unchanged once control characters are dropped writes nothing and returns
    // false.
    if (name == old)
        return false;
    // For a device profile, Settings() throws when there is no store, and that happens only after
    // the user was asked for the name.
    if (index < DeviceProfiles)
        Settings().WriteString(DeviceSection(), Keys::NameList::NameKey(index), name);
    else
        folders.Rename(index - DeviceProfiles, name);
    list[index] = name;
    LogMsg(LogLevel::Info, QStringLiteral("Profile %1 has been renamed to %2").arg(old, name), false);
    return true;
}

bool TProfileStore::DeleteProfile(QStringList &list, int index) const
{
    // A second quick click finds the selection already back on entry 0: never a device profile, never
    // a negative number.
    if (index < DeviceProfiles || index >= list.size())
        return false;
    // Example: with three user profiles, index DeviceProfiles + 1 gives n = 1, and
    // after.mid(DeviceProfiles) holds user names 0 and 2. The count passed is at least n + 1, so a
    // Total lowered by hand still covers the folder being deleted.
    const int n = index - DeviceProfiles;
    QStringList after = list;
    after.removeAt(index);
    if (!Folders().Delete(n, std::max(Total(), n + 1), after.mid(DeviceProfiles)))
        return false;
    // The caller's list changes only after the folders and names were updated.
    list = after;
    return true;
}

// Both files must be regular files, and a negative n is never a profile even if a folder by that
// name exists.
bool TProfileStore::HasFiles(int n) const
{
    const QString folder = ProfileFolder(n) + QLatin1Char('/');
    return n >= 0 && QFileInfo(folder + kWheelbaseFile).isFile() &&
           QFileInfo(folder + kUserEffectsFile).isFile();
}

QList<int> TProfileStore::MissingProfiles() const
{
    QList<int> missing;
    for (int n = 0, total = Total(); n < total; ++n)
        if (!HasFiles(n))
            missing << n;
    return missing;
}

// One warning per listed profile whose files are missing, shown with its stored name or the
// default name.
void TProfileStore::ReportMissingProfiles() const
{
    const TBrimConfig *config = ConfigFile();
    if (!config)
        return;
    for (const int n : MissingProfiles()) {
        const QString name =
            config->ReadString(UserSection(), Keys::NameList::NameKey(n), Keys::NameList::DefaultUserName(n));
        LogMsg(LogLevel::Warn, MissingProfileText(name, ProfileFolder(n)), true);
    }
}

QString TProfileStore::MissingProfileText(const QString &name, const QString &folder)
{
    return QStringLiteral("Profile \"%1\" cannot be applied: its files are missing in %2. Save it again or "
                          "delete it.")
        .arg(name, folder);
}

// Logs a failed read (Missing as an error, Invalid as a warning) and returns true only for Loaded.
bool TProfileStore::Report(TRead result)
{
    switch (result) {
    case TRead::Missing:
        LogMsg(LogLevel::Error, ProfileNotFoundText, true);
        return false;
    case TRead::Invalid:
        LogMsg(LogLevel::Warn, ProfileInvalidText, true);
        return false;
    case TRead::Loaded:
        break;
    }
    return true;
}

// Missing when n is negative or either file is absent, and Invalid only when the wheelbase text
// cannot be read. An unreadable user-effects text still gives Loaded and leaves `user` a null
// string.
TProfileStore::TRead TProfileStore::ReadTexts(int n, QString &wheelbase, QString &user) const
{
    if (n < 0)
        return TRead::Missing;
    const QString folder = ProfileFolder(n) + QLatin1Char('/');
    if (!QFileInfo::exists(folder + kWheelbaseFile) || !QFileInfo::exists(folder + kUserEffectsFile))
        return TRead::Missing;
    wheelbase = ReadRecordFileText(folder + kWheelbaseFile);
    if (wheelbase.isNull())
        return TRead::Invalid;
    MigrateProfileKeys(wheelbase, false);
    user = ReadRecordFileText(folder + kUserEffectsFile);
    if (!user.isNull())
        MigrateProfileKeys(user, true);
    return TRead::Loaded;
}
