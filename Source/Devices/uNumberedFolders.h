#pragma once

#include "Foundation/uAtomicFile.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <functional>

// A list of numbered folders base/0, base/1, .. and their names in a settings section ("Total",
// "Name0".."Name<Total-1>"): entry n is folder n. The profile stores and the preset stores are such
// lists.
//
// A Delete removes folder n, moves the folders above it down by one and then rewrites the names. A
// kill between those steps would leave names on other entries' folders, so a Delete first writes a
// small journal (base + JournalName) naming the whole change; the folder to delete is first moved
// aside (base + AsideName) and deleted there. Recover, run at the next start and before every
// change, finishes a Delete whose folder is gone and takes back one whose folder is still there, so
// every listed name stays on its own folder whatever step a kill hit.
//
// An Add builds the new folder under a name of the program's own (MakeUnfinishedFolder), locked
// while it builds, and renames it into place once all its files are written, so a listed or
// unlisted folder n is never one an Add left half-written; what a kill left under that name is
// removed at the next start.
//
// Nothing changes in a run whose settings are kept in memory only: the names could not be kept,
// while the folders would change for good. GUI thread.
class TNumberedFolders
{
public:
    // Names no user gives a folder or file of theirs.
    static inline const QString JournalName = QStringLiteral(".zavui-renumber.json");
    static inline const QString AsideName = QStringLiteral(".zavui-deleting");

    // base: the folder holding the numbered folders; section: the settings section of the names;
    // kind: "Profile" or "Preset", the first word of the log lines.
    TNumberedFolders(const QString &base, const QString &section, const QString &kind);

    QString Base() const { return m_base; }
    QString Folder(int n) const;
    QString Section() const { return m_section; }
    // The section's Total, bounded to 0..Keys::NameList::MaxEntries; 0 without a settings store.
    int Total() const;

    // Why the folders and names cannot change now (no settings store, settings kept in memory only,
    // an unfinished Delete that cannot be finished, or one that another copy may be running while
    // this copy does not hold the data folder), or an empty text. Finishes a pending Delete first,
    // only while this copy holds the data folder.
    QString WhyUnchangeable() const;

    // The number for a new entry: Total, or, when folders from Total up already hold something (the
    // settings file was deleted, a kill cut an Add short), the first number after them. Those
    // folders are listed ahead of the new entry, under the names added to `unlisted`; they are
    // written with AppendNames. -1 with the reason in `why` when no number is free.
    int FreeNumber(QStringList &unlisted, QString &why) const;
    // Name<first + i> = names[i] and Total = first + names.size(), in one write of the settings file.
    void AppendNames(int first, const QStringList &names) const;
    // Says in the log window that folders first .. were in no list and are now listed under `names`.
    void SayListed(int first, const QStringList &names) const;
    // Lists the folders from Total up that hold something (an Add killed after putting its folder in
    // place, before writing its name) under the names an Add would give them, with its warning.
    // Raises when the names cannot be written.
    void ListUnlisted() const;
    // Name<n> = name. Raises when the settings store is missing or cannot be written.
    void Rename(int n, const QString &name) const;
    // Deletes folder n, moves the folders n+1 .. total-1 down by one (a missing folder is skipped)
    // and writes namesAfter as the whole section. False when nothing was changed; the reason is in the
    // log window then (the folder could not be deleted, a folder is in the way, the settings are not
    // kept).
    bool Delete(int n, int total, const QStringList &namesAfter) const;

    // Makes folder n: `write` fills a new folder that becomes folder n once it returned (an empty
    // folder n is replaced). Raises EInOutError when it cannot be made or moved; what was built is
    // removed then.
    void AddFolder(int n, const std::function<void(const QString &folder)> &write) const;

    // Finishes or takes back a Delete cut short. False when one is pending and cannot be finished
    // (said in the log window).
    bool Recover() const;
    // The start: Recover for each of the stores, then ListUnlisted where it recovered, so what a
    // killed Add put in place is listed at once. A store that raises is said in the log window and
    // the next one goes on. Only while this copy holds the data folder (another copy may be in the
    // middle of a Delete or an Add).
    static void RecoverAll(const QList<TNumberedFolders> &stores);

    // Where this store writes whole files: its folder (the journal, the folders an Add builds) and
    // its numbered folders (`files`, the files each holds), also when reached through a link (shared
    // with another install, maybe): a write there is removed only when no live writer holds it.
    // Nothing when the folder is not there.
    QList<TWritePlace> WritePlaces(const QStringList &files) const;

    // Tests: called before each step of a Delete, Rename or Add with the step's name (a kill there leaves
    // what is on disk at that moment).
    using TKillSeam = std::function<void(const QString &step)>;
    static void SetKillSeam(TKillSeam seam);

private:
    bool RunJournal(const QString &path, bool live) const;
    void Seam(const QString &step) const;

    QString m_base; // ends in "/"
    QString m_section;
    QString m_kind;
};
