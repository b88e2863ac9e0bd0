#include "Platform/uInstanceLock.h"

#include "Platform/uForkDrop.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QThread>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

QString canonicalFolder(const QString &dataFolder)
{
    const QFileInfo info(dataFolder);
    const QString canonical = info.canonicalFilePath();
    return QDir::cleanPath(canonical.isEmpty() ? info.absoluteFilePath() : canonical);
}

// A regular file with one name, owned by the user who runs the program.
bool ownLockFile(int fd)
{
    struct stat st = {};
    return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == ::geteuid();
}

// 0 for a file whose last name was removed; -1 when unknown.
long linkCount(int fd)
{
    struct stat st = {};
    return ::fstat(fd, &st) == 0 ? long(st.st_nlink) : -1;
}

// Whether the system lists pid as holding a flock on the file st describes. Not listed: a holder on
// another host or in another process namespace, or no /proc.
bool holdsLock(qint64 pid, const struct stat &st)
{
    QFile locks(QStringLiteral("/proc/locks"));
    if (!locks.open(QIODevice::ReadOnly))
        return false;
    // "1: FLOCK  ADVISORY  WRITE 1234 fe:00:10953282 0 EOF"; a waiter's line has "->" after the number.
    const QByteArray file = QString::asprintf("%02x:%02x:%llu", major(st.st_dev), minor(st.st_dev),
                                              static_cast<unsigned long long>(st.st_ino))
                                .toLatin1();
    const QByteArray holder = QByteArray::number(pid);
    for (QByteArray line = locks.readLine(); !line.isEmpty(); line = locks.readLine()) {
        const QList<QByteArray> field = line.simplified().split(' ');
        if (field.size() >= 6 && field[1] == "FLOCK" && field[4] == holder && field[5] == file)
            return true;
    }
    return false;
}

// The process id in a lock file, only as the holder wrote it: a file of the program's own (a
// regular file with one name) holding "<pid>\n" and nothing else, where that process holds the lock.
// A user's file, one the holder did not write (not its user's, or not yet) and a former holder's
// number give 0.
qint64 writtenHolderPid(int fd)
{
    struct stat st = {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1)
        return 0;
    char text[24] = {};
    const ssize_t n = ::pread(fd, text, sizeof text, 0);
    if (n < 2 || n >= ssize_t(sizeof text))
        return 0;
    const QByteArray content(text, int(n));
    bool ok = false;
    const qint64 pid = content.chopped(1).toLongLong(&ok);
    if (!ok || pid <= 0 || QByteArray::number(pid) + '\n' != content)
        return 0;
    // The system lists a lock under the process that took it, also once that process has ended and
    // a child it forked keeps the lock: a number of a process that is gone is not named.
    const bool alive = ::kill(pid_t(pid), 0) == 0 || errno == EPERM;
    return alive && holdsLock(pid, st) ? pid : 0;
}

// Whoever may write the data folder (another user of a shared one) must be able to open its lock file
// for writing, as a lock needs on NFS; that grants nothing new, as they could replace the file anyway.
// So the file gets the folder's write permissions for group and others besides 0644. A private one is
// the user's alone (0600). False when the mode could not be set.
bool giveLockFileItsMode(int fd, const QByteArray &path, bool priv)
{
    const QByteArray folder = QFile::encodeName(QFileInfo(QFile::decodeName(path)).absolutePath());
    struct stat dir = {}, file = {};
    if (::fstat(fd, &file) != 0 || (!priv && ::stat(folder.constData(), &dir) != 0))
        return false;
    const mode_t wanted = priv ? S_IRUSR | S_IWUSR
                               : S_IRUSR | S_IWUSR | S_IRGRP | S_IROTH | (dir.st_mode & (S_IWGRP | S_IWOTH));
    // Should it fail, the other users' starts say that the lock cannot be taken.
    return (file.st_mode & 07777) == wanted || ::fchmod(fd, wanted) == 0;
}

// Whether path still names the file open as fd (a holder of a private lock removes its file).
bool namesFile(const QByteArray &path, int fd)
{
    struct stat named = {}, open = {};
    return ::lstat(path.constData(), &named) == 0 && ::fstat(fd, &open) == 0 && named.st_dev == open.st_dev &&
           named.st_ino == open.st_ino;
}

} // namespace

QString InstanceLockPath(const QString &dataFolder)
{
    return canonicalFolder(dataFolder) + QStringLiteral("/.zavui.lock");
}

QString FolderKey(const QString &folder)
{
    return QString::fromLatin1(
        QCryptographicHash::hash(canonicalFolder(folder).toUtf8(), QCryptographicHash::Sha1)
            .toHex()
            .left(16));
}

namespace {

QString runtimeFolder()
{
    // The user's own runtime folder (not the shared temporary one): another user's instance must not
    // be reachable from here.
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    return folder.isEmpty() ? QDir::tempPath() : folder;
}

} // namespace

QString InstanceServerName(const QString &dataFolder)
{
    return runtimeFolder() + QStringLiteral("/zavui-") + FolderKey(dataFolder) + QStringLiteral(".socket");
}

QString InstanceGuardPath(const QString &dataFolder)
{
    return runtimeFolder() + QStringLiteral("/zavui-") + FolderKey(dataFolder) + QStringLiteral(".lock");
}

QString UpdateQueueFolder(const QString &programDir)
{
    const QString runtime = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    return runtime.isEmpty() ? QString() : runtime + QStringLiteral("/zavui-update-") + FolderKey(programDir);
}

TInstanceLock::TInstanceLock(QString path, TPlace place) : m_path(std::move(path)), m_place(place) {}

TInstanceLock::~TInstanceLock()
{
    Unlock();
}

void TInstanceLock::Unlock()
{
    // The data folder's file stays: removing it would let a copy that opened it a moment ago lock a
    // file nobody else finds any more. A private one is removed while still locked: whoever opened it
    // meanwhile finds, once it locks it, that its name has gone, and opens it again.
    if (m_fd >= 0 && m_locked && m_place == TPlace::Private) {
        const QByteArray name = QFile::encodeName(m_path);
        if (namesFile(name, m_fd))
            ::unlink(name.constData());
    }
    CloseDroppedAtFork(m_fd);
    m_fd = -1;
    m_locked = false;
}

TInstanceLock::TResult TInstanceLock::TryLock(int waitMs)
{
    constexpr int kStepMs = 20;
    QDeadlineTimer deadline(std::max(waitMs, 0));
    for (;;) {
        const TResult result = tryOnce();
        if (result != TResult::Taken || deadline.hasExpired())
            return result;
        QThread::msleep(static_cast<unsigned long>(std::min<qint64>(kStepMs, deadline.remainingTime())));
    }
}

TInstanceLock::TResult TInstanceLock::tryOnce()
{
    if (m_locked)
        return TResult::Locked;
    m_holderPid = 0;
    m_error.clear();
    const QByteArray name = QFile::encodeName(m_path);
    const bool priv = m_place == TPlace::Private;
    // A private file that its holder removed between our open and our lock is opened again; a few
    // rounds, as holders come and go.
    constexpr int kRounds = 8;
    for (int round = 1;; ++round) {
        const bool existed = QFileInfo::exists(m_path);
        // Never through a link: the file is cut to the pid once locked, and a link may lead to a
        // user's file (ELOOP). Such a lock cannot be taken, as in a folder that refuses locks. Open
        // for writing: NFS takes a flock as a lock of the whole file, which a descriptor open only
        // for reading is refused (EBADF). Not blocking on whatever else was put under the name.
        int fd = OpenDroppedAtFork([&] {
            return ::open(name.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK,
                          priv ? 0600 : 0644);
        });
        int err = fd < 0 ? errno : 0;
        // A file this user may read but not write (left by a start under sudo, another user's in a
        // shared folder, the user's own made read-only): a local file system locks a descriptor open
        // only for reading just as well. One of the user's own gets its mode back and is opened
        // again, as a lock on NFS needs it open for writing.
        bool readOnly = false;
        if (fd < 0 && err == EACCES) {
            fd = OpenDroppedAtFork(
                [&] { return ::open(name.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK); });
            readOnly = fd >= 0;
            if (readOnly && round < kRounds && ownLockFile(fd) && giveLockFileItsMode(fd, name, priv)) {
                CloseDroppedAtFork(fd);
                continue;
            }
        }
        if (fd < 0) {
            m_error = QString::fromLocal8Bit(std::strerror(err));
            return !existed && (err == EACCES || err == EPERM || err == EROFS) ? TResult::Unwritable
                                                                               : TResult::Refused;
        }
        // In the user's own folder anything but a file of the user's own was put there by hand (a
        // hard link to a file elsewhere, another user's file where the folder is the shared one).
        // A file without a name left is one its holder removed as it let go: it is opened again.
        if (priv && !ownLockFile(fd)) {
            const bool removed = linkCount(fd) == 0;
            CloseDroppedAtFork(fd);
            if (removed && round < kRounds)
                continue;
            if (removed)
                return TResult::Taken;
            m_error = QStringLiteral("not a file of the user's own");
            return TResult::Refused;
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            err = errno;
            if (err == EWOULDBLOCK) {
                m_holderPid = writtenHolderPid(fd);
                CloseDroppedAtFork(fd);
                return TResult::Taken;
            }
            CloseDroppedAtFork(fd);
            m_error = readOnly ? QStringLiteral("this user may not write it (%1), and this file system locks "
                                                "only a file open for writing (%2)")
                                     .arg(QString::fromLocal8Bit(std::strerror(EACCES)),
                                          QString::fromLocal8Bit(std::strerror(err)))
                               : QString::fromLocal8Bit(std::strerror(err));
            return TResult::Refused;
        }
        if (priv && !namesFile(name, fd)) {
            CloseDroppedAtFork(fd);
            if (round < kRounds)
                continue;
            return TResult::Taken;
        }
        m_fd = fd;
        m_locked = true;
        break;
    }
    // Whose it is, for the message of a copy kept out; written only into a file of the program's
    // own: a second name of a user's file (a hard link) or another user's file is locked and left as
    // it is. A file that cannot take it is no reason to go without the lock.
    if (ownLockFile(m_fd)) {
        if (!priv)
            giveLockFileItsMode(m_fd, name, priv);
        const QByteArray pid = QByteArray::number(qint64(::getpid())) + '\n';
        if (::ftruncate(m_fd, 0) == 0 && ::pwrite(m_fd, pid.constData(), size_t(pid.size()), 0) == pid.size())
            ::fdatasync(m_fd);
    }
    return TResult::Locked;
}
