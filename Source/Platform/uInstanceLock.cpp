#include "Platform/uInstanceLock.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

namespace {

QString canonicalFolder(const QString &dataFolder)
{
    const QFileInfo info(dataFolder);
    const QString canonical = info.canonicalFilePath();
    return QDir::cleanPath(canonical.isEmpty() ? info.absoluteFilePath() : canonical);
}

} // namespace

QString InstanceLockPath(const QString &dataFolder)
{
    return canonicalFolder(dataFolder) + QStringLiteral("/.zavui.lock");
}

QString InstanceServerName(const QString &dataFolder)
{
    const QString key = QString::fromLatin1(
        QCryptographicHash::hash(canonicalFolder(dataFolder).toUtf8(), QCryptographicHash::Sha1)
            .toHex()
            .left(16));
    // The user's own runtime folder (not the shared temporary one): another user's instance must not
    // be reachable from here.
    QString folder = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (folder.isEmpty())
        folder = QDir::tempPath();
    return folder + QStringLiteral("/zavui-") + key + QStringLiteral(".socket");
}
