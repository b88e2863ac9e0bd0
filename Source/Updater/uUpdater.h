#pragma once

#include <QString>
#include <QStringList>

#include <functional>

// The updater's work, started by the program as
//   ZAVUpdater <program> <last staged file name>
// in the staging folder that holds "<md5>.zav", "<md5>.1.zav", ... up to the named one. It waits
// for the program to end (its single-instance lock), finishes or takes back an earlier run that was
// cut short, checks every staged file and target, then replaces the targets all or nothing
// (TFileTransaction: the replaced files are kept as "<target>.zavupdate-old", a user's file of
// any other name is never touched) and starts the program again. The queue file lists the targets of the
// first files in order; a last file without a line replaces the program itself.
class TUpdater
{
public:
    struct Options
    {
        QStringList arguments; // argv, argv[0] included
        QString workingDir;    // the staging folder
        QString queueFile;     // empty: DefaultQueueFile
        int lockWaitMs = 60000;
        bool restart = true;
        // Test seam: stop after this many steps, as a kill would (0 never); onStop runs first.
        int stopAfterStep = 0;
        std::function<void()> onStop;
        std::function<void(const QString &)> log;
    };

    enum Result {
        Done = 0,
        BadArguments = 2,
        ProgramStillRunning = 3,
        MissingFile = 4,
        RefusedTarget = 5,
        InstallFailed = 6,
        RestartFailed = 7,
        Stopped = 8,
    };

    explicit TUpdater(Options options);
    Result Run();

    // The queue file's default place, as the program in programDir writes it: "UpgraderQueue.txt" in
    // that program folder's own queue folder (UpdateQueueFolder), else in the staging folder.
    static QString DefaultQueueFile(const QString &programDir, const QString &workingDir);

private:
    struct Item
    {
        QString staged;
        QString target;
        bool isProgram = false;
    };

    void log(const QString &text) const;

    Options m_options;
};
