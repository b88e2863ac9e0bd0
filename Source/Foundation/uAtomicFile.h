#pragma once

#include <QByteArray>
#include <QFileDevice>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

// Whole-file writes that a kill, a power cut or a full disk never leave half done: the bytes go to a
// new file beside the target, which is synced and then renamed over the target. Until the rename the
// new file carries a name of the program's own (".ZAVConfig.ini.zav-unfinished-k3Jd9Q"), which no
// user would give a file, so what a write cut short leaves can be told from the user's files.
//
// The writer holds a lock on its new file (or on the numbered folder it builds, and on the marker beside
// it) from the moment the name exists until the rename: a lock of the open file (flock), which the system drops when the
// process ends, however it ends. A leftover is removed only under that lock (RemoveAbandonedWrite),
// so a write of a live process is never taken from under it, whoever's it is and wherever it lies (a
// folder a link leads to may be shared with another install, which no lock of this data folder
// guards).

// The name of an unfinished write of targetName: "." + targetName + ".zav-unfinished-" + six letters
// or digits.
bool IsUnfinishedWrite(const QString &fileName, const QString &targetName);
// The name of an unfinished write of any file (".notes.py.zav-unfinished-k3Jd9Q").
bool IsUnfinishedWriteOfAnyFile(const QString &fileName);
// The name of a numbered folder still being built (".3.zav-unfinished-k3Jd9Q").
bool IsUnfinishedNumberedFolder(const QString &fileName);
// The name of the folder whose marker fileName is (".3.zav-unfinished-k3Jd9Q" for
// ".3.zav-unfinished-k3Jd9Q.building"), or an empty text.
QString UnfinishedFolderOfMarker(const QString &fileName);

// The file a write of path replaces: the file a symbolic link leads to, else path itself.
QString AtomicWriteTarget(const QString &path);

// The lock a writer holds on the folder it builds under an unfinished name, and on the marker beside
// it; dropped, and the marker removed, when this is destroyed, which must come after the folder was
// renamed into place or removed.
class TUnfinishedLock
{
public:
    TUnfinishedLock() = default;
    explicit TUnfinishedLock(int fd) : m_fd(fd) {}
    TUnfinishedLock(int markerFd, QByteArray markerName);
    ~TUnfinishedLock();
    TUnfinishedLock(TUnfinishedLock &&other) noexcept;
    TUnfinishedLock &operator=(TUnfinishedLock &&other) noexcept;
    TUnfinishedLock(const TUnfinishedLock &) = delete;
    TUnfinishedLock &operator=(const TUnfinishedLock &) = delete;

    void holdFolder(int fd);

private:
    void release();

    int m_fd = -1;
    int m_markerFd = -1;
    QByteArray m_markerName;
};

// A new empty folder beside path under the name of an unfinished write of it, for a folder that
// must appear at path only once it holds all its files (renamed into place then). `lock` holds it
// meanwhile, and a marker file beside it (its name followed by ".building"), made before the folder
// and removed after it: a folder cannot be opened for writing, which a lock on NFS needs, the marker
// can. Answers its path, or an empty text with why in `why`.
QString MakeUnfinishedFolder(const QString &path, TUnfinishedLock &lock, QString *why);

// What RemoveAbandonedWrite did.
enum class TLeftover {
    Removed, // nobody held it: a writer that died (a kill, a power cut) left it
    Live,    // a live writer holds it, or it was put in place or removed meanwhile
    Kept,    // it cannot be told whether a writer holds it (the file system refuses locks, the file
             // cannot be opened), or it could not be removed; why is in `why`
};
// Removes the unfinished write or the numbered folder still being built at path (a name of the
// program's own, which the caller has checked) when no live writer holds it: it takes the
// writer's lock itself (for a folder, its marker's when it has one) and removes only under it, the
// marker last. A symbolic link is never followed.
TLeftover RemoveAbandonedWrite(const QString &path, QString *why = nullptr);

// Replaces the file with bytes. A symbolic link stays and its target is written; an existing file
// keeps its permissions unless `mode` is given. Answers why it failed (the system's text, such as
// "File too large"), or an empty text; after a failure the target is as it was.
QString WriteFileAtomically(const QString &path, const QByteArray &bytes,
                            std::optional<QFileDevice::Permissions> mode = std::nullopt);

// A folder the program writes whole files into, so the start can find what a write cut short left
// there: the names of the files it writes there ("*" for any name, as where the user names them),
// whether it also builds new numbered folders there (MakeUnfinishedFolder), and whether its
// subfolders are such places too.
struct TWritePlace
{
    QString folder;
    QStringList files;
    bool newFolders = false;
    bool tree = false;
};

// Tests: called with the target once its new file is complete, just before the rename that puts it
// in place (a kill there leaves the unfinished write).
void SetAtomicWriteSeam(std::function<void(const QString &target)> seam);
