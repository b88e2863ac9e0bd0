#pragma once

#include "Devices/uNumberedFolders.h"
#include "Devices/uWheelBase.h"
#include "Foundation/uBrimJson.h"
#include "Foundation/uSettingKeys.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

// The user profiles kept on the computer, one store per kind of wheel base:
//   AppDir + "profiles/base/<n>/" (sections Profiles, UserProfiles) and
//   AppDir + "profiles/dd/<n>/"   (sections DDProfiles, DDUserProfiles),
// each folder holding "wheelbase.json" and "usereffects.json". User profile n is folder n, settings
// entry Name<n> and profile-list index n + 4.
//
// Widget-free: the operations work on the profile list's texts, which the page mirrors into its
// combo box, and ask for names through a callback. Every file is written atomically; every
// folder operation checks its result, and a failure is reported (exception or log line) instead of
// being logged as done. GUI thread.
class TProfileStore
{
public:
    static constexpr int DeviceProfiles = DeviceProfileCount;
    // A hand-edited Total beyond this is taken as this.
    static constexpr int MaxUserProfiles = Keys::NameList::MaxEntries;

    // Asks for a name (title, prompt, proposed value in and answer out); false when cancelled.
    using TAskName = std::function<bool(const QString &title, const QString &prompt, QString &value)>;

    explicit TProfileStore(bool directDrive) : m_directDrive(directDrive) {}

    bool DirectDrive() const { return m_directDrive; }
    // "profiles/base/" or "profiles/dd/", and the same under AppDir.
    QString StoreFolder() const;
    QString BaseFolder() const;
    // AppDir + store folder + n (no trailing "/").
    QString ProfileFolder(int n) const;
    QString DeviceSection() const;
    QString UserSection() const;
    // The section's Total, clamped to 0..MaxUserProfiles.
    int Total() const;

    // "wheelbase.json" and "usereffects.json": the files of a user profile's folder.
    static QStringList FileNames();

    // Writes user profile n's two files (creating the folder), then logs where. Raises EInOutError
    // when a folder or file cannot be written; nothing is logged as saved then.
    void SaveProfileFiles(int n, const QString &wheelbaseJson, const QString &userEffectsJson) const;
    template <class T>
    void SaveProfileFiles(int n, const T &wheelbase, const TUserEffectConfig &effects) const
    {
        SaveProfileFiles(n, Trec4Json<T>::Rec2J(wheelbase), Trec4Json<TUserEffectConfig>::Rec2J(effects));
    }
    // The two files into an existing folder, logging nothing (an Add's folder being built). Raises
    // EInOutError when a file cannot be written.
    static void WriteProfileFiles(const QString &folder, const QString &wheelbaseJson,
                                  const QString &userEffectsJson);
    template <class T>
    static void WriteProfileFiles(const QString &folder, const T &wheelbase, const TUserEffectConfig &effects)
    {
        WriteProfileFiles(folder, Trec4Json<T>::Rec2J(wheelbase),
                          Trec4Json<TUserEffectConfig>::Rec2J(effects));
    }
    // Fills a new profile's folder (WriteProfileFiles).
    using TWriteFiles = std::function<void(const QString &folder)>;

    // Asks for a name ("User <t + 1>" proposed); when confirmed writeFiles fills a new folder that
    // becomes folder t only once it returned (a kill before leaves no folder t, see
    // TNumberedFolders::AddFolder), then appends the name to `list` and writes Name<t> and Total.
    // t is Total, or the first number after the folders from Total up that already hold something
    // (those are listed first, under default names). Answers the new profile's number. Nothing in a
    // run whose settings are not kept (said in the log window); EInOutError when no number is free
    // or the folder cannot be written.
    std::optional<int> AddProfile(QStringList &list, const TAskName &ask,
                                  const TWriteFiles &writeFiles) const;
    // Renames list entry `index` (a device profile's name too; nothing goes to the base). False when
    // nothing changed (no entry, cancelled, same name, a user profile in a run whose settings are not
    // kept).
    bool RenameProfile(QStringList &list, int index, const TAskName &ask) const;
    // Deletes user profile `index - 4` with its folder and renumbers the folders after it (see
    // TNumberedFolders: a kill at any step leaves every name on its own files). Only for a user
    // profile's index (a stale or negative index does nothing). False when nothing was deleted; the
    // reason is in the log window.
    bool DeleteProfile(QStringList &list, int index) const;
    // The user profiles' folders and names.
    TNumberedFolders Folders() const;
    // Both stores' folders and names (standard wheel base first, then direct drive), and where they
    // write whole files.
    static QList<TNumberedFolders> AllFolders();
    static QList<TWritePlace> WritePlaces();

    // Both files of user profile n are there.
    bool HasFiles(int n) const;
    // The listed user profiles without both files (a hand-deleted folder, a save cut short by an
    // older version), and their log-window warning, said once at start.
    QList<int> MissingProfiles() const;
    void ReportMissingProfiles() const;
    static QString MissingProfileText(const QString &name, const QString &folder);

    enum class TRead {
        Loaded,
        Missing, // either file is missing
        Invalid, // the profile record or the user effects cannot be read
    };
    // Reads user profile n: the profile record (keys migrated) into `wheelbase` and the user effects
    // into `effects`, both or neither. Applying a profile stores both into the base, so an unreadable
    // effects file makes the profile invalid: the effects on screen would go out in its name.
    template <class T>
    TRead ReadProfileFiles(int n, T &wheelbase, std::optional<TUserEffectConfig> &effects) const
    {
        QString base, user;
        const TRead files = ReadTexts(n, base, user);
        if (files != TRead::Loaded)
            return files;
        T rec{};
        TUserEffectConfig fx{};
        if (!Trec4Json<T>::J2Rec(base, rec) || user.isNull() ||
            !Trec4Json<TUserEffectConfig>::J2Rec(user, fx))
            return TRead::Invalid;
        wheelbase = rec;
        effects = fx;
        return TRead::Loaded;
    }

    // ReadProfileFiles for a page's list selection: a failure is told in the log window ("Profile not
    // found or corrupted" as an error, "Invalid or corrupted profile." as a warning) and answers false.
    template <class T>
    bool LoadProfileFiles(int n, T &wheelbase, std::optional<TUserEffectConfig> &effects) const
    {
        return Report(ReadProfileFiles(n, wheelbase, effects));
    }

private:
    static bool Report(TRead result);
    // Both texts read and migrated; `user` is null when its file cannot be read.
    TRead ReadTexts(int n, QString &wheelbase, QString &user) const;

    bool m_directDrive;
};

// Converts older key names in a profile file's text, each row's first occurrence only, case-
// sensitively: rows 0..39 for a user-effect file, 16..39 for a wheelbase file.
void MigrateProfileKeys(QString &text, bool userEffects);

// A profile name as it may go into the settings file and the list: control characters removed.
QString CleanProfileName(const QString &name);

// The log texts of a profile load.
inline const QString ProfileNotFoundText = QStringLiteral("Profile not found or corrupted");
inline const QString ProfileInvalidText = QStringLiteral("Invalid or corrupted profile.");
inline const QString ApplyingProfileText = QStringLiteral("Applying custom profile ");
