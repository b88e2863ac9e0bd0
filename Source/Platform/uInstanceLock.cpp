#include "Platform/uInstanceLock.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

namespace {

QString instanceBase(const QString &programPath)
{
    const QString canonical = QFileInfo(programPath).canonicalFilePath().isEmpty()
                                  ? QFileInfo(programPath).absoluteFilePath()
                                  : QFileInfo(programPath).canonicalFilePath();
    const QString key = QString::fromLatin1(
        QCryptographicHash::hash(canonical.toUtf8(), QCryptographicHash::Sha1).toHex().left(16));
    // The user's own runtime folder (not the shared temporary one): another user's instance must
    // neither keep this user's program from starting nor be reachable from it.
    QString folder = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (folder.isEmpty())
        folder = QDir::tempPath();
    return folder + QStringLiteral("/zavui-") + key;
}

} // namespace

QString InstanceLockPath(const QString &programPath)
{
    return instanceBase(programPath) + QStringLiteral(".lock");
}

QString InstanceServerName(const QString &programPath)
{
    return instanceBase(programPath) + QStringLiteral(".socket");
}
