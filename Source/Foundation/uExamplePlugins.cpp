/*
 * Seeds the data folder's plug-ins folder from the install's example plug-ins at start.
 * OfferExamplePlugins first deletes leftovers of earlier interrupted copies found in the
 * application folder, then calls CopyExamplePlugins. That call builds the folder under an
 * unfinished name held by a lock, writes each file atomically and renames the folder into place
 * only once every file is written. A failure inside the copy removes the half-built folder and
 * rethrows as std::runtime_error. A folder that appears at the target meanwhile is kept, and the
 * copy is thrown away.
 */
#include "Foundation/uExamplePlugins.h"

#include "Foundation/uAtomicFile.h"
#include "Foundation/uConsts.h"
#include "Foundation/uFolderSync.h"
#include "Foundation/uLog.h"
#include "Foundation/uUtils.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace {

// The final folder's name, passed to IsUnfinishedWrite to pick out leftovers of plug-in copies.
const QLatin1StringView kPluginsFolder("plugins");

// Every failure of a copy goes through here, so the catch block in CopyExamplePlugins sees one
// exception type and cleans up before rethrowing.
[[noreturn]] void fail(const QString &what)
{
    throw std::runtime_error(what.toStdString());
}

} // namespace

QString InstalledExamplePluginsDir(const QString &programDir)
{
    // Example: programDir /opt/x/bin gives /opt/x/share/ZAV/ZAVConfig/plugins, with cleanPath
    // folding the .. away.
    return QDir::cleanPath(programDir + QStringLiteral("/../share/ZAV/ZAVConfig/plugins"));
}

QStringList CopyExamplePlugins(const QString &examplesDir, const QString &pluginsDir)
{
    const QString target = QDir::cleanPath(pluginsDir);
    // A dangling symlink makes exists() false, so isSymLink() is checked too; any entry already
    // under that name is left alone and nothing is copied.
    if (QFileInfo::exists(target) || QFileInfo(target).isSymLink())
        return {};
    // Only file entries, sorted by name, so the returned names and the log line come out in a
    // stable order; subfolders of the examples are not copied.
    const QFileInfoList examples = QDir(examplesDir).entryInfoList(QDir::Files, QDir::Name);
    if (examples.isEmpty())
        return {};

    QString why;
    // Held until the folder is in place or removed: no start's cleanup takes it meanwhile.
    TUnfinishedLock buildingLock;
    // An empty result means the unfinished folder could not be made, and why then holds the
    // reason.
    const QString building = MakeUnfinishedFolder(target, buildingLock, &why);
    if (building.isEmpty())
        fail(QStringLiteral("Cannot make the plug-ins folder %1: %2").arg(target, why));
    QStringList copied;
    try {
        // Plug-ins are loaded only from folders no one else may write.
        if (!QFile::setPermissions(building, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                 QFileDevice::ExeOwner | QFileDevice::ReadGroup |
                                                 QFileDevice::ExeGroup | QFileDevice::ReadOther |
                                                 QFileDevice::ExeOther))
            fail(QStringLiteral("Cannot set the permissions of %1").arg(building));
        for (const QFileInfo &example : examples) {
            QFile source(example.absoluteFilePath());
            if (!source.open(QIODevice::ReadOnly))
                fail(QStringLiteral("Cannot read the example plug-in %1: %2")
                         .arg(source.fileName(), source.errorString()));
            const QByteArray bytes = source.readAll();
            if (source.error() != QFileDevice::NoError)
                fail(QStringLiteral("Cannot read the example plug-in %1: %2")
                         .arg(source.fileName(), source.errorString()));
            const QString copy = building + u'/' + example.fileName();
            const QString failure = WriteFileAtomically(copy, bytes,
                                                        QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                            QFileDevice::ReadGroup | QFileDevice::ReadOther);
            if (!failure.isEmpty())
                fail(QStringLiteral("Cannot write %1: %2").arg(copy, failure));
            copied << example.fileName();
        }
        // rename() replaces at most an empty directory; a non-empty one made after the exists()
        // check yields EEXIST or ENOTEMPTY and is never overwritten.
        if (std::rename(QFile::encodeName(building).constData(), QFile::encodeName(target).constData()) !=
            0) {
            const int err = errno;
            // Made meanwhile (another copy on this folder, the user): it stays as it is.
            if (err != EEXIST && err != ENOTEMPTY)
                fail(QStringLiteral("Cannot rename %1 to %2: %3")
                         .arg(building, target, QString::fromLocal8Bit(std::strerror(err))));
            // This copy lost the race: its files are dropped and the empty list tells the caller
            // nothing was copied.
            QDir(building).removeRecursively();
            return {};
        }
        // In place; a power cut before the sync could still take the folder back.
        if (const QString why = SyncFolderOf(target); !why.isEmpty())
            LogMsg(LogLevel::Warn, QStringLiteral("Could not sync the folder of %1: %2").arg(target, why),
                   false);
    } catch (...) {
        // Any failure once the folder exists, fail() included, removes the partial copy before the
        // exception reaches the caller; buildingLock is released only afterwards, when it goes out
        // of scope.
        QDir(building).removeRecursively();
        throw;
    }
    return copied;
}

void OfferExamplePlugins(const QString &programDir)
{
    const QString plugins = QDir::cleanPath(PluginsDir());
    // A copy cut short by a kill or a power cut, or the marker of one killed once it was in place; one
    // still being built by a live copy holds its lock and stays.
    QSet<QString> leftovers;
    // Hidden lets dot-named entries in, and NoSymLinks keeps the sweep from following links out of
    // the application folder.
    const QFileInfoList entries = QDir(AppDir()).entryInfoList(QDir::Dirs | QDir::Files | QDir::Hidden |
                                                               QDir::NoDotAndDotDot | QDir::NoSymLinks);
    for (const QFileInfo &entry : entries) {
        // A folder is tested by its own name and a marker file by the folder name
        // UnfinishedFolderOfMarker gives back, so the set merges a folder and its marker into one
        // removal.
        const QString name = entry.isDir() ? entry.fileName() : UnfinishedFolderOfMarker(entry.fileName());
        if (IsUnfinishedWrite(name, kPluginsFolder))
            leftovers.insert(entry.path() + u'/' + name);
    }
    for (const QString &leftover : std::as_const(leftovers)) {
        QString why;
        // A leftover that cannot be removed is only logged, and the start goes on to the copy.
        if (RemoveAbandonedWrite(leftover, &why) == TLeftover::Kept)
            LogMsg(LogLevel::Warn, QStringLiteral("Cannot remove %1: %2").arg(leftover, why), false);
    }
    const QString examples = InstalledExamplePluginsDir(programDir);
    // Exceptions from the copy are not caught here and reach the caller.
    const QStringList copied = CopyExamplePlugins(examples, plugins);
    if (!copied.isEmpty())
        LogMsg(LogLevel::Info,
               QStringLiteral("Copied the example plug-ins %1 from %2 to %3")
                   .arg(copied.join(QStringLiteral(", ")), examples, PluginsDir()),
               true);
}
