#pragma once

#include <QString>

// The single-instance lock guards the data folder (the settings, logs, profiles and presets in it),
// so it lies in that folder: every copy that would use the folder finds it, whoever runs it and
// whatever its environment. The socket that asks the running copy to come to the front lies in
// the user's runtime folder, named by the data folder's full path. The updater waits on the same
// lock for the program to end.
QString InstanceLockPath(const QString &dataFolder);
QString InstanceServerName(const QString &dataFolder);
// Beside the socket, a second lock that whoever listens on it holds (TInstanceLock::TPlace::Private):
// it decides which of two starts at the same moment listens, also where the data folder's lock
// cannot be taken.
QString InstanceGuardPath(const QString &dataFolder);

// A short key of a folder, from its full path: every process that names the same folder gets the same
// key, so places kept per folder elsewhere (the socket, an update's staging and queue) never meet
// another folder's.
QString FolderKey(const QString &folder);
// Where the program in programDir leaves its update queue for the updater: a folder of its own in
// the user's runtime folder; empty when the user has none.
QString UpdateQueueFolder(const QString &programDir);

// A lock on the lock file that the system holds for the open file and drops when the process ends,
// however it ends. Only a live holder counts: whatever a file left behind holds (nothing, garbage,
// another host's or a reused process id) never keeps anybody out. The holder writes its process id
// into the file, for the messages of the copies it keeps out, but only into a file of its own (a
// regular file with a single name, owned by the running user): a hard link to a user's file is
// locked and never written. The file is opened for writing (NFS locks nothing else); one this user may
// only read (another user's, or left by a start under sudo) is locked through a descriptor open for
// reading, which a local file system allows and NFS refuses (Refused, saying so), and one of the user's
// own gets its write permission back. A process this one forks holds none of the lock (uForkDrop).
class TInstanceLock
{
public:
    enum class TPlace {
        DataFolder, // a folder others may share: any user's file is locked, and the file stays
        Private,    // the user's own runtime folder: only a file of the user's own is locked (anything
                    // else is Refused), and the holder removes it when it lets go
    };
    explicit TInstanceLock(QString path, TPlace place = TPlace::DataFolder);
    ~TInstanceLock();
    TInstanceLock(const TInstanceLock &) = delete;
    TInstanceLock &operator=(const TInstanceLock &) = delete;

    enum class TResult {
        Locked,     // this process holds the lock
        Taken,      // a live process holds it
        Refused,    // the file cannot be made or opened, or the folder refuses the lock (a full disk,
                    // some network shares, NFS for a file this user may only read): nobody can tell
        Unwritable, // the folder cannot be written
    };
    // Tries for up to waitMs (0: once).
    TResult TryLock(int waitMs = 0);
    void Unlock();
    bool IsLocked() const { return m_locked; }

    // After Taken: the holder's process id as it wrote it, 0 when unknown: when the file holds
    // anything but what the holder wrote (a file that is not the program's own, one the holder has
    // not written yet, whatever a former holder left). After Refused or Unwritable: why, in the
    // system's words.
    qint64 HolderPid() const { return m_holderPid; }
    QString ErrorString() const { return m_error; }

private:
    TResult tryOnce();

    QString m_path;
    TPlace m_place;
    int m_fd = -1;
    bool m_locked = false;
    qint64 m_holderPid = 0;
    QString m_error;
};
