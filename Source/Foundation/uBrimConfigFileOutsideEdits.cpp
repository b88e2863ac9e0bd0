#include "Foundation/uBrimConfigFile.h"

#include "Foundation/uLog.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QFileSystemWatcher>

#include <filesystem>
#include <mutex>
#include <system_error>
#include <utility>

// ---- the watch ------------------------------------------------------------------------------------

void TBrimConfig::SetAutoReload(bool on)
{
    m_autoReload.store(on);
    if (!on)
        return;
    ArmWatcher();
    // Nothing seen yet: the first check reloads once.
    m_pollTimer.start();
}

void TBrimConfig::ArmWatcher()
{
    QString file;
    {
        std::shared_lock lock(m_imageMutex);
        file = m_fullFileName.isEmpty() ? ResolvePath() : m_fullFileName;
    }
    if (file.isEmpty())
        return;
    if (!m_watcher) {
        m_watcher = new QFileSystemWatcher(this);
        // A burst of changes (an editor writing in pieces) is looked at once, a check period later.
        const auto changed = [this] {
            if (!m_pollTimer.isActive())
                m_pollTimer.start();
        };
        connect(m_watcher, &QFileSystemWatcher::fileChanged, this, changed);
        connect(m_watcher, &QFileSystemWatcher::directoryChanged, this, changed);
    }
    const QStringList files = m_watcher->files();
    if (!files.isEmpty() && files.first() != file)
        m_watcher->removePaths(files);
    const QString folder = QFileInfo(file).absolutePath();
    const QStringList folders = m_watcher->directories();
    if (!folders.isEmpty() && folders.first() != folder)
        m_watcher->removePaths(folders);
    if (m_watcher->directories().isEmpty() && QFileInfo(folder).isDir())
        m_watcher->addPath(folder);
    if (m_watcher->files().isEmpty() && QFileInfo(file).isFile())
        m_watcher->addPath(file);
}

void TBrimConfig::PollTick()
{
    const bool again = ReloadIfNeeded();
    if (m_autoReload.load())
        ArmWatcher();
    if (!again)
        m_pollTimer.stop();
}

// ---- a file changed on disk before a write --------------------------------------------------------

QString TBrimConfig::ReadChangedFileLocked()
{
    const QString path = FullFileName();
    FileStamp onDisk;
    if (!StampOf(path, onDisk) || onDisk == m_knownFile)
        return {}; // ours, or gone: the write makes it anew
    // Kept by a write that did not go through, and not changed since: kept once.
    if (!m_unreadKept.isEmpty() && onDisk == m_unreadFile && QFileInfo(m_unreadKept).isFile())
        return m_unreadKept;
    try {
        BrimIni::Image image = LoadImage(path, false);
        m_pending.ApplyTo(image);
        {
            std::unique_lock lock(m_imageMutex);
            m_image = std::move(image);
        }
        m_knownFile = onDisk;
        m_fileAge = onDisk;
        m_reloadFailing = false;
        m_reread = true;
        ForgetUnreadFileLocked();
        return {};
    } catch (const EConfigFileError &) {
        // An outside edit that cannot be read is the user's, not what memory holds: it is kept
        // before the file is written anew, once. Not taken as known: only the write that replaces
        // it makes the file the store's own.
        QString kept = KeepUnreadFileLocked(path);
        m_unreadFile = onDisk;
        m_unreadKept = kept;
        return kept;
    }
}

void TBrimConfig::ForgetUnreadFileLocked() const
{
    m_unreadFile = FileStamp{};
    m_unreadKept.clear();
}

QString TBrimConfig::KeepUnreadFileLocked(const QString &path)
{
    const QString stem = path + QStringLiteral(".unread-") +
                         QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    for (int n = 1; n < 100; ++n) {
        const QString kept = n == 1 ? stem : stem + u'-' + QString::number(n);
        if (QFileInfo::exists(kept) || QFileInfo(kept).isSymLink())
            continue;
        // A second name for the same bytes: no room needed, and the write that follows replaces only
        // the settings file's name. A copy where the file system has no such names. Of the file a
        // link leads to: a second name for the link would show the new settings once written.
        const QString real = QFileInfo(path).canonicalFilePath();
        if (real.isEmpty())
            return {}; // gone, or a link that leads nowhere: nothing to keep
        std::error_code error;
        std::filesystem::create_hard_link(QFile::encodeName(real).toStdString(),
                                          QFile::encodeName(kept).toStdString(), error);
        if (!error || QFile::copy(real, kept))
            return kept;
        throw EConfigFileError(
            QStringLiteral("Settings file %1 not written: it was changed outside the program "
                           "and could not be read, and it cannot be kept as %2")
                .arg(path, kept)
                .toStdString());
    }
    throw EConfigFileError(
        QStringLiteral("Settings file %1 not written: no free name to keep the changed file under")
            .arg(path)
            .toStdString());
}

// ---- reload ---------------------------------------------------------------------------------------

void TBrimConfig::ReloadedByWrite()
{
    // Not inside the write: its caller goes on with what it took from the store before, and would
    // overwrite what a reload handler shows. Once for any number of writes before it runs.
    if (!m_reloadDue.exchange(true))
        QMetaObject::invokeMethod(
            this,
            [this] {
                m_reloadDue = false;
                emit OnReload(this);
            },
            Qt::QueuedConnection);
}

std::size_t TBrimConfig::PendingChangeCount() const
{
    std::lock_guard write(m_writeMutex);
    return m_pending.Size();
}

bool TBrimConfig::ReloadNeeded() const
{
    if (!m_autoReload.load() || IsUpdating() || m_memoryOnly.load())
        return false;
    EnsureStorage();
    std::lock_guard write(m_writeMutex);
    FileStamp stamp;
    return StampOf(FullFileName(), stamp) && !(stamp == m_fileAge);
}

void TBrimConfig::Reload()
{
    {
        std::lock_guard write(m_writeMutex);
        EnsureStorage();
        const QString path = FullFileName();
        // The state before reading: a change while we read shows as a new state at the next poll.
        FileStamp stamp;
        if (!StampOf(path, stamp))
            throw EConfigFileError(QStringLiteral("Settings file not found: %1").arg(path).toStdString());
        BrimIni::Image image = LoadImage(path, false);
        {
            std::unique_lock lock(m_imageMutex);
            m_image = std::move(image);
        }
        // The file's values replace what memory held, also what a failed write left there.
        m_pending.Clear();
        m_fileAge = stamp;
        m_knownFile = stamp;
        m_reloadFailing = false;
        ForgetUnreadFileLocked();
    }
    emit OnReload(this);
}

bool TBrimConfig::ReloadIfNeeded()
{
    try {
        {
            // A write in progress on another thread: try again at the next tick.
            std::unique_lock write(m_writeMutex, std::try_to_lock);
            if (!write.owns_lock() || IsUpdating())
                return true;
            if (!ReloadNeeded())
                return false;
        }
        Reload();
        return false;
    } catch (const std::exception &e) {
        std::unique_lock write(m_writeMutex);
        if (!std::exchange(m_reloadFailing, true)) {
            write.unlock();
            LogException(QStringLiteral("TBrimConfig.ReloadIfNeeded"), e);
            LogMsg(
                LogLevel::Warn,
                QStringLiteral("%1. The settings in use stay; before they are next written, the changed file "
                               "is kept beside it.")
                    .arg(QString::fromUtf8(e.what())),
                true);
        }
    } catch (...) {
        std::lock_guard write(m_writeMutex);
        if (!std::exchange(m_reloadFailing, true))
            LogMsg(LogLevel::Error, QStringLiteral("TBrimConfig.ReloadIfNeeded: unknown exception"), false);
    }
    return true;
}
