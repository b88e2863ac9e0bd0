/*
 * Opens a folder read-only, calls fsync on it and closes it, retrying the open while a signal
 * interrupts it; a failure comes back as the system's error text, and success as an empty string.
 */
#include "Foundation/uFolderSync.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

QString SyncFolder(const QString &folder)
{
    const QByteArray name = QFile::encodeName(folder);
    int fd = -1;
    do
        fd = ::open(name.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return QString::fromLocal8Bit(std::strerror(errno));
    const int result = ::fsync(fd);
    // errno is read here, before close runs and can change it.
    const int err = result == 0 ? 0 : errno;
    ::close(fd);
    if (result == 0 || err == EINVAL)
        return {};
    return QString::fromLocal8Bit(std::strerror(err));
}

QString SyncFolderOf(const QString &path)
{
    return SyncFolder(QFileInfo(path).absolutePath());
}
