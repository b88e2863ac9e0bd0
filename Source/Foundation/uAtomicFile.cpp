#include "Foundation/uAtomicFile.h"

#include "Foundation/uFolderSync.h"
#include "Foundation/uLog.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QLatin1StringView kMarker(".zav-unfinished-");
constexpr qsizetype kRandomChars = 6;
// Beside a folder being built: ".3.zav-unfinished-k3Jd9Q.building".
const QLatin1StringView kBuilding(".building");

QString randomChars()
{
    static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    QString s;
    for (qsizetype i = 0; i < kRandomChars; ++i)
        s += QLatin1Char(kAlphabet[QRandomGenerator::global()->bounded(int(sizeof kAlphabet - 1))]);
    return s;
}

QString systemError(int err)
{
    return QString::fromLocal8Bit(std::strerror(err));
}

std::function<void(const QString &)> s_writeSeam;

enum class TLock { Taken, Busy, Refused };

// A lock of the open file description: another open of the same file, in this process or another,
// is refused it; the system drops it when the last descriptor closes or the process ends.
TLock lockOpenFile(int fd)
{
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
            return TLock::Taken;
        if (errno == EINTR)
            continue;
        return errno == EWOULDBLOCK ? TLock::Busy : TLock::Refused;
    }
}

// Whether name still leads to the open file fd (not to nothing, or to a file made since).
bool nameLeadsTo(const QByteArray &name, int fd)
{
    struct stat opened = {};
    struct stat named = {};
    return ::fstat(fd, &opened) == 0 && ::lstat(name.constData(), &named) == 0 &&
           opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

// The writer's lock on the file or folder it just made under name. False when the start's cleanup of
// some copy took it first (it holds it, or removed it already): the writer leaves it to that cleanup
// and takes a new name. A file system that refuses locks has the write go on unlocked; no cleanup
// can lock it there either, so none removes it.
bool claimNew(const QByteArray &name, int fd)
{
    switch (lockOpenFile(fd)) {
    case TLock::Taken:
        return nameLeadsTo(name, fd);
    case TLock::Busy:
        return false;
    case TLock::Refused:
        break;
    }
    return true;
}

// The target's name in an unfinished write's name, or an empty text.
QString unfinishedTarget(const QString &fileName)
{
    const qsizetype length = fileName.size() - 1 - kMarker.size() - kRandomChars;
    if (length <= 0)
        return {};
    const QString target = fileName.mid(1, length);
    return IsUnfinishedWrite(fileName, target) ? target : QString();
}

} // namespace

bool IsUnfinishedWriteOfAnyFile(const QString &fileName)
{
    return !unfinishedTarget(fileName).isEmpty();
}

QString UnfinishedFolderOfMarker(const QString &fileName)
{
    if (!fileName.endsWith(kBuilding))
        return {};
    const QString folder = fileName.chopped(kBuilding.size());
    return IsUnfinishedWriteOfAnyFile(folder) ? folder : QString();
}

bool IsUnfinishedNumberedFolder(const QString &fileName)
{
    const QString target = unfinishedTarget(fileName);
    return !target.isEmpty() &&
           std::all_of(target.begin(), target.end(), [](QChar c) { return c >= u'0' && c <= u'9'; });
}

QString AtomicWriteTarget(const QString &path)
{
    const QFileInfo asked(path);
    if (!asked.isSymLink())
        return path;
    const QString resolved = asked.canonicalFilePath();
    return resolved.isEmpty() ? asked.symLinkTarget() : resolved;
}

TUnfinishedLock::TUnfinishedLock(int markerFd, QByteArray markerName)
    : m_markerFd(markerFd), m_markerName(std::move(markerName))
{}

TUnfinishedLock::~TUnfinishedLock()
{
    release();
}

TUnfinishedLock::TUnfinishedLock(TUnfinishedLock &&other) noexcept
    : m_fd(std::exchange(other.m_fd, -1)), m_markerFd(std::exchange(other.m_markerFd, -1)),
      m_markerName(std::move(other.m_markerName))
{}

TUnfinishedLock &TUnfinishedLock::operator=(TUnfinishedLock &&other) noexcept
{
    if (this != &other) {
        release();
        m_fd = std::exchange(other.m_fd, -1);
        m_markerFd = std::exchange(other.m_markerFd, -1);
        m_markerName = std::move(other.m_markerName);
    }
    return *this;
}

void TUnfinishedLock::holdFolder(int fd)
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = fd;
}

void TUnfinishedLock::release()
{
    if (m_fd >= 0)
        ::close(std::exchange(m_fd, -1));
    // Removed while still locked, and only while its name is still this marker (a cleanup that took
    // it removes it itself).
    if (m_markerFd >= 0) {
        if (nameLeadsTo(m_markerName, m_markerFd))
            ::unlink(m_markerName.constData());
        ::close(std::exchange(m_markerFd, -1));
    }
}

QString MakeUnfinishedFolder(const QString &path, TUnfinishedLock &lock, QString *why)
{
    const QFileInfo info(path);
    const QString folder = info.absolutePath() + QStringLiteral("/.") + info.fileName() + kMarker;
    // A folder can be locked only through a descriptor open for reading, which NFS refuses. So a marker
    // file beside it, open for writing, is locked first and removed last: whenever the folder is there
    // its marker tells whether its builder lives, and nothing of it ever lands in the finished folder.
    // The folder itself is locked too, for the cleanup of an older build. O_EXCL and mkdir fail on any
    // name already there: nothing of anybody's is reused.
    int err = 0;
    for (int attempt = 0; attempt < 16; ++attempt) {
        const QString candidate = folder + randomChars();
        const QByteArray markerName = QFile::encodeName(candidate + kBuilding);
        const int markerFd =
            ::open(markerName.constData(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (markerFd < 0) {
            err = errno;
            if (err != EEXIST)
                break;
            continue;
        }
        // A cleanup took the marker before the lock: it is that cleanup's to remove.
        if (!claimNew(markerName, markerFd)) {
            ::close(markerFd);
            err = EEXIST;
            continue;
        }
        TUnfinishedLock held(markerFd, markerName);
        const QByteArray name = QFile::encodeName(candidate);
        if (::mkdir(name.constData(), 0777) != 0) {
            err = errno;
            if (err != EEXIST)
                break;
            continue;
        }
        // Gone already (an older build's cleanup took it before the lock): a new name.
        const int fd = ::open(name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            err = errno;
            continue;
        }
        held.holdFolder(fd);
        if (!claimNew(name, fd)) {
            err = EEXIST;
            continue;
        }
        lock = std::move(held);
        return candidate;
    }
    if (why)
        *why = systemError(err);
    return {};
}

TLeftover RemoveAbandonedWrite(const QString &path, QString *why)
{
    const auto kept = [&](const QString &reason) {
        if (why)
            *why = reason;
        return TLeftover::Kept;
    };
    const QByteArray name = QFile::encodeName(path);
    // Opened for writing: NFS takes a flock as a lock of the whole file, which a descriptor open only
    // for reading is refused (EBADF). A folder, or a file this user may not write, is opened for
    // reading, which locks as well on a local file system (and is refused, so kept, on NFS). O_NONBLOCK
    // so that nothing named like ours (a pipe) stalls the start.
    const auto openToLock = [](const QByteArray &file) {
        const int fd = ::open(file.constData(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0 && (errno == EISDIR || errno == EACCES))
            return ::open(file.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        return fd;
    };
    const auto lock = [&](int fd) -> std::optional<TLeftover> {
        switch (lockOpenFile(fd)) {
        case TLock::Taken:
            return std::nullopt;
        case TLock::Busy:
            return TLeftover::Live;
        case TLock::Refused:
            return kept(QStringLiteral("it cannot be told whether it is still being written (%1)")
                            .arg(systemError(errno)));
        }
        return std::nullopt;
    };

    // A folder built beside its marker: the marker's lock tells, and the folder goes before it.
    const QByteArray markerName = name + QByteArray(kBuilding.data(), kBuilding.size());
    if (const int markerFd = openToLock(markerName); markerFd >= 0) {
        const TUnfinishedLock heldMarker(markerFd);
        if (const std::optional<TLeftover> said = lock(markerFd))
            return *said;
        // Its builder put the folder in place and removed the marker meanwhile.
        if (!nameLeadsTo(markerName, markerFd))
            return TLeftover::Live;
        // Links inside are removed, never followed.
        std::error_code ec;
        std::filesystem::remove_all(std::filesystem::path(name.toStdString()), ec);
        if (ec)
            return kept(QString::fromStdString(ec.message()));
        if (::unlink(markerName.constData()) != 0 && errno != ENOENT)
            return kept(systemError(errno));
        return TLeftover::Removed;
    } else if (errno != ENOENT) {
        return kept(systemError(errno));
    }

    const int fd = openToLock(name);
    if (fd < 0)
        return errno == ENOENT ? TLeftover::Live : kept(systemError(errno));
    const TUnfinishedLock held(fd);
    if (const std::optional<TLeftover> said = lock(fd))
        return *said;
    // Put in place meanwhile, and the name is gone or new.
    if (!nameLeadsTo(name, fd))
        return TLeftover::Live;
    struct stat st = {};
    if (::fstat(fd, &st) != 0)
        return kept(systemError(errno));
    if (S_ISDIR(st.st_mode)) {
        // Links inside are removed, never followed.
        std::error_code ec;
        std::filesystem::remove_all(std::filesystem::path(name.toStdString()), ec);
        if (ec)
            return kept(QString::fromStdString(ec.message()));
    } else if (::unlink(name.constData()) != 0) {
        return kept(systemError(errno));
    }
    return TLeftover::Removed;
}

void SetAtomicWriteSeam(std::function<void(const QString &target)> seam)
{
    s_writeSeam = std::move(seam);
}

bool IsUnfinishedWrite(const QString &fileName, const QString &targetName)
{
    const qsizetype head = 1 + targetName.size() + kMarker.size();
    if (targetName.isEmpty() || fileName.size() != head + kRandomChars || !fileName.startsWith(u'.') ||
        QStringView(fileName).sliced(1, targetName.size()) != targetName ||
        QStringView(fileName).sliced(1 + targetName.size(), kMarker.size()) != kMarker)
        return false;
    for (const QChar c : QStringView(fileName).sliced(head)) {
        const char16_t u = c.unicode();
        if (!(u >= u'a' && u <= u'z') && !(u >= u'A' && u <= u'Z') && !(u >= u'0' && u <= u'9'))
            return false;
    }
    return true;
}

QString WriteFileAtomically(const QString &path, const QByteArray &bytes,
                            std::optional<QFileDevice::Permissions> mode)
{
    // A link stays a link: the file it points to is the one replaced.
    const QString target = AtomicWriteTarget(path);
    const QFileInfo info(target);
    const QString folder = info.absolutePath();

    // Exclusive: the name is new, so no other file is ever written through it. Locked until it is
    // renamed into place, so no start's cleanup takes it meanwhile.
    QFile file;
    for (int attempt = 0;; ++attempt) {
        file.setFileName(folder + QStringLiteral("/.") + info.fileName() + kMarker + randomChars());
        if (file.open(QIODevice::WriteOnly | QIODevice::NewOnly | QIODevice::Unbuffered)) {
            if (claimNew(QFile::encodeName(file.fileName()), file.handle()))
                break;
            // A cleanup took it before the lock: it is that cleanup's to remove.
            file.close();
            if (attempt >= 16)
                return QStringLiteral("no new file could be made beside it");
            continue;
        }
        if (!file.exists() || attempt >= 16)
            return file.errorString();
    }
    // Removed while still locked, so no cleanup meets it half gone.
    const auto fail = [&](const QString &reason) {
        ::unlink(QFile::encodeName(file.fileName()).constData());
        file.close();
        return reason;
    };
    if (mode) {
        if (!file.setPermissions(*mode))
            return fail(file.errorString());
    } else if (info.exists() && !file.setPermissions(info.permissions())) {
        return fail(file.errorString());
    }

    // Unbuffered, and written in a loop: a short write carries no reason; the write after it fails
    // with the system's error text (a full disk, the file-size limit).
    const char *data = bytes.constData();
    qint64 left = bytes.size();
    while (left > 0) {
        const qint64 n = file.write(data, left);
        if (n <= 0)
            return fail(file.errorString());
        data += n;
        left -= n;
    }
    // On disk before the rename, so a power cut leaves the old file or the whole new one.
    if (::fsync(file.handle()) != 0)
        return fail(systemError(errno));
    // Still open, so still locked: the lock ends once the file is in place.
    if (s_writeSeam)
        s_writeSeam(target);
    if (std::rename(QFile::encodeName(file.fileName()).constData(), QFile::encodeName(target).constData()) !=
        0)
        return fail(systemError(errno));
    file.close();
    // The new content is in place whatever the sync answers; a failure only means a power cut may
    // still bring the old file back, which the caller cannot mend.
    if (const QString why = SyncFolder(folder); !why.isEmpty())
        LogMsg(LogLevel::Warn,
               QStringLiteral("Could not sync the folder %1 after writing %2: %3")
                   .arg(folder, info.fileName(), why),
               false);
    return {};
}
