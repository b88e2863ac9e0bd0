#pragma once

#include <QFileDevice>
#include <QList>
#include <QString>

#include <functional>

// Replaces a set of files in one folder tree all or nothing, also across a kill: a journal beside
// the files says how far the work went, and Recover (at the next start) finishes what was committed
// or takes back what was not. Every file it makes carries one of its own suffixes and is named in
// the journal before it exists, so cleaning up never touches a file it did not make:
//   <target>.zavupdate-new  the new content, written whole and synced before any target changes
//   <target>.zavupdate-bak  a copy of the replaced file while the work runs
//   <target>.zavupdate-old  that copy, kept once the work is done (replacing the one kept before)
// A user's "<target>.old" or any other file is never read, moved or removed.
class TFileTransaction
{
public:
    struct File
    {
        QString source; // the new content
        QString target; // absolute, inside the root
        QFileDevice::Permissions mode;
        bool keepMode = false; // an existing target keeps its own permissions
    };

    struct Options
    {
        QString root;        // every target and every folder made lies inside it
        QString journalPath; // beside the files, so any start of the program finds it
        std::function<void(const QString &)> log;
        // Test seam: stop after this many steps (0 never), as a kill would, leaving everything as it
        // is; onStop runs first (the updater program ends the process there).
        int stopAfterStep = 0;
        std::function<void()> onStop;
    };

    enum class Outcome {
        Nothing,    // Recover: there was no journal
        Done,       // every target holds its new content
        RolledBack, // every target holds what it held before
        SetAside,   // Recover: the journal named nothing this work can finish; it was moved aside
                    // (as <journal>.zavupdate-old) and nothing else was touched
        Failed,     // a file could not be moved; the journal stays for the next try
        Stopped,    // the test seam stopped the work
    };

    static constexpr const char *NewSuffix = ".zavupdate-new";
    static constexpr const char *BackupSuffix = ".zavupdate-bak";
    static constexpr const char *KeptSuffix = ".zavupdate-old";

    explicit TFileTransaction(Options options);

    // Finishes or takes back the work a journal names.
    Outcome Recover();
    // Prepares every file beside its target, commits, then cleans up. A failure before the commit
    // leaves every target as it was; a failure during it puts back what was already replaced.
    Outcome Replace(const QList<File> &files);
    // Removes files that the caller's work made, as steps of this work.
    Outcome RemoveFiles(const QStringList &paths);
    // Steps taken so far (what the seam counts).
    int Steps() const { return m_steps; }

    // The self-update's journal, beside the program.
    static QString UpdateJournalPath(const QString &programDir);
    // An absolute path below the absolute folder root (not root itself), after ".." are resolved.
    static bool Inside(const QString &path, const QString &root);

private:
    enum class State { Prepare, Commit, RollBack };
    struct Entry
    {
        QString target;
        bool existed = false;
    };
    struct Journal
    {
        State state = State::Prepare;
        QStringList dirs; // folders made, parents first
        QList<Entry> entries;
    };

    void step();
    void log(const QString &text) const;
    enum class Read { Valid, Unreadable, Invalid };

    bool inside(const QString &path) const;
    // Inside the root where the path really leads: a folder on its way may be a link out of it.
    bool reallyInside(const QString &path) const;
    // A path as the journal stores it (relative to the root), and back.
    QString relative(const QString &path) const;
    QString resolved(const QString &stored) const;
    bool writeJournal(const Journal &journal);
    Read readJournal(Journal *journal);
    bool setJournalAside();
    bool prepare(const File &file, bool existed);
    bool forward(const Journal &journal);
    bool rollBack(const Journal &journal);
    bool removeJournal();
    // A new file written whole and synced under its final name (no name of chance beside it).
    bool writeWhole(const QString &path, const QByteArray &data, QFileDevice::Permissions mode);
    bool renameOver(const QString &from, const QString &to);
    bool removeFile(const QString &path);

    Options m_options;
    int m_steps = 0;
};
