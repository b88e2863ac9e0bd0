#include "Platform/uInstanceLock.h"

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
#include <sys/file.h>
#include <sys/stat.h>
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

} // namespace

QString InstanceLockPath(const QString &dataFolder)
{
    return canonicalFolder(dataFolder) + QStringLiteral("/.zavui.lock");
}

QString FolderKey(const QString &folder)
{
    return QString::fromLatin1(
        QCryptographicHash::hash(canonicalFolder(folder).toUtf8(), QCryptographicHash::Sha1).toHex().left(16));
}

QString InstanceServerName(const QString &dataFolder)
{
    // The user's own runtime folder (not the shared temporary one): another user's instance must not
    // be reachable from here.
    QString folder = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (folder.isEmpty())
        folder = QDir::tempPath();
    return folder + QStringLiteral("/zavui-") + FolderKey(dataFolder) + QStringLiteral(".socket");
}

QString UpdateQueueFolder(const QString &programDir)
{
    const QString runtime = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    return runtime.isEmpty() ? QString() : runtime + QStringLiteral("/zavui-update-") + FolderKey(programDir);
}

TInstanceLock::TInstanceLock(QString path) : m_path(std::move(path)) {}

TInstanceLock::~TInstanceLock()
{
    Unlock();
}

void TInstanceLock::Unlock()
{
    // The file stays: removing it would let a copy that opened it a moment ago lock a file nobody
    // else finds any more.
    if (m_fd >= 0)
        ::close(m_fd);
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
    const bool existed = QFileInfo::exists(m_path);
    // Never through a link: the file is cut to the pid once locked, and a link may lead to a user's
    // file (ELOOP). Such a lock cannot be taken, as in a folder that refuses locks.
    int fd = ::open(name.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    // Another user's lock file may be read only: a lock needs no write access.
    if (fd < 0 && errno == EACCES && existed)
        fd = ::open(name.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        const int err = errno;
        m_error = QString::fromLocal8Bit(std::strerror(err));
        return !existed && (err == EACCES || err == EPERM || err == EROFS) ? TResult::Unwritable
                                                                           : TResult::Refused;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        if (err == EWOULDBLOCK) {
            char text[32] = {};
            const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
            ::close(fd);
            if (n > 0)
                m_holderPid =
                    std::max<qint64>(0, QByteArray(text, int(n)).split('\n').value(0).trimmed().toLongLong());
            return TResult::Taken;
        }
        ::close(fd);
        m_error = QString::fromLocal8Bit(std::strerror(err));
        return TResult::Refused;
    }
    m_fd = fd;
    m_locked = true;
    // Whose it is, for the message of a copy kept out; written only into a file of the program's
    // own: a second name of a user's file (a hard link) or another user's file is locked and left as
    // it is. A file that cannot take it is no reason to go without the lock.
    if (ownLockFile(fd)) {
        const QByteArray pid = QByteArray::number(qint64(::getpid())) + '\n';
        if (::ftruncate(fd, 0) == 0 && ::pwrite(fd, pid.constData(), size_t(pid.size()), 0) == pid.size())
            ::fdatasync(fd);
    }
    return TResult::Locked;
}
