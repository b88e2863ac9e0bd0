#include "Updater/uUpdater.h"

#include "Foundation/uAtomicFile.h"
#include "Platform/uInstanceLock.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QStringDecoder>

namespace {

constexpr QFileDevice::Permissions kProgramMode =
    QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner | QFileDevice::ReadGroup |
    QFileDevice::ExeGroup | QFileDevice::ReadOther | QFileDevice::ExeOther;
constexpr QFileDevice::Permissions kDataMode =
    QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup | QFileDevice::ReadOther;

QString stagedName(const QString &md5, int index)
{
    return index == 0 ? md5 + QStringLiteral(".zav")
                      : md5 + u'.' + QString::number(index) + QStringLiteral(".zav");
}

bool inside(const QString &path, const QString &root)
{
    return path.startsWith(root + u'/') && path.size() > root.size() + 1;
}

bool writeFile(const QString &target, const QByteArray &data, QFileDevice::Permissions mode, QString *error)
{
    // A new file beside the target, synced and renamed over it: a reader sees the old file or the
    // new one, never half of one.
    *error = WriteFileAtomically(target, data, mode);
    return error->isEmpty();
}

} // namespace

TUpdater::TUpdater(Options options) : m_options(std::move(options))
{
    if (m_options.queueFile.isEmpty())
        m_options.queueFile = DefaultQueueFile(m_options.workingDir);
}

QString TUpdater::DefaultQueueFile(const QString &workingDir)
{
    const QString runtime = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    return (runtime.isEmpty() ? workingDir : runtime) + QStringLiteral("/UpgraderQueue.txt");
}

void TUpdater::log(const QString &text) const
{
    if (m_options.log)
        m_options.log(text);
}

TUpdater::Result TUpdater::Run()
{
    const QStringList &args = m_options.arguments;
    static const QRegularExpression namePattern(
        QStringLiteral("^([0-9a-f]{32})(?:\\.([1-9][0-9]{0,3}))?\\.zav$"));
    const QRegularExpressionMatch name = namePattern.match(args.value(2));
    if (args.size() != 3 || !QFileInfo(args[1]).isAbsolute() || !name.hasMatch()) {
        log(QStringLiteral("Usage: ZAVUpdater <program> <md5>[.<n>].zav (got: %1)")
                .arg(args.mid(1).join(u' ')));
        return BadArguments;
    }
    const QString program = QDir::cleanPath(args[1]);
    const QString programDir = QFileInfo(program).absolutePath();
    const QString md5 = name.captured(1);
    const int count = name.captured(2).isEmpty() ? 1 : name.captured(2).toInt() + 1;

    // The program holds its single-instance lock until it has ended. It lies in the program's data
    // folder, which is the program's own folder whenever that can be written, as replacing the
    // program needs.
    TInstanceLock lock(InstanceLockPath(programDir));
    if (lock.TryLock(m_options.lockWaitMs) != TInstanceLock::TResult::Locked) {
        log(QStringLiteral("%1 did not end; nothing was replaced").arg(program));
        return ProgramStillRunning;
    }

    QList<Item> items;
    const QDir staging(m_options.workingDir);
    for (int i = 0; i < count; ++i) {
        const QFileInfo staged(staging.filePath(stagedName(md5, i)));
        if (!staged.isFile() || staged.isSymLink()) {
            log(QStringLiteral("Missing downloaded file %1; nothing was replaced").arg(staged.filePath()));
            return MissingFile;
        }
        items.append(Item{staged.filePath(), QString(), false, false});
    }

    QStringList targets;
    QFile queue(m_options.queueFile);
    if (queue.exists()) {
        if (!queue.open(QIODevice::ReadOnly)) {
            log(QStringLiteral("Unable to read %1: %2").arg(queue.fileName(), queue.errorString()));
            return MissingFile;
        }
        QStringDecoder decoder(QStringConverter::Utf16LE);
        const QString text = decoder.decode(queue.readAll());
        targets = text.split(QStringLiteral("\r\n"));
        if (!targets.isEmpty() && targets.last().isEmpty())
            targets.removeLast();
    }
    if (targets.size() != count && targets.size() != count - 1) {
        log(QStringLiteral("%1 lists %2 places for %3 files; nothing was replaced")
                .arg(m_options.queueFile)
                .arg(targets.size())
                .arg(count));
        return RefusedTarget;
    }
    const QString realRoot = QFileInfo(programDir).canonicalFilePath();
    for (int i = 0; i < count; ++i) {
        Item &item = items[i];
        item.target = i < targets.size() ? QDir::cleanPath(targets[i]) : program;
        item.isProgram = item.target == program;
        const QFileInfo existing(item.target);
        if (!inside(item.target, programDir) || existing.isDir() ||
            (existing.exists() && !inside(existing.canonicalFilePath(), realRoot))) {
            log(QStringLiteral("Refused target outside %1: %2; nothing was replaced")
                    .arg(programDir, item.target));
            return RefusedTarget;
        }
    }

    // Everything checked: now folders are made and files replaced, one after the other; a failure
    // puts back what was already replaced.
    QList<Item> installed;
    for (Item &item : items) {
        if (!install(item)) {
            rollBack(installed);
            return InstallFailed;
        }
        installed.append(item);
    }
    for (const Item &item : std::as_const(items))
        QFile::remove(item.staged);
    QFile::remove(m_options.queueFile);
    log(QStringLiteral("Updated %1 file(s) of %2").arg(count).arg(program));
    lock.Unlock();

    if (!m_options.restart)
        return Done;
    if (!QProcess::startDetached(program, {}, programDir)) {
        log(QStringLiteral("Unable to start %1 again").arg(program));
        return RestartFailed;
    }
    return Done;
}

bool TUpdater::install(Item &item)
{
    const QFileInfo target(item.target);
    if (!QDir().mkpath(target.absolutePath())) {
        log(QStringLiteral("Unable to create %1").arg(target.absolutePath()));
        return false;
    }
    // The folder may have existed as a link leading elsewhere.
    const QString realDir = QFileInfo(target.absolutePath()).canonicalFilePath();
    const QString realRoot = QFileInfo(QFileInfo(m_options.arguments[1]).absolutePath()).canonicalFilePath();
    if (realDir != realRoot && !inside(realDir, realRoot)) {
        log(QStringLiteral("Refused target outside %1: %2").arg(realRoot, item.target));
        return false;
    }
    QFile staged(item.staged);
    if (!staged.open(QIODevice::ReadOnly)) {
        log(QStringLiteral("Unable to read %1: %2").arg(item.staged, staged.errorString()));
        return false;
    }
    const QByteArray data = staged.readAll();
    item.existed = target.exists();
    QFileDevice::Permissions mode = item.isProgram ? kProgramMode : kDataMode;
    if (item.existed) {
        if (!item.isProgram)
            mode = QFile::permissions(item.target);
        const QString old = item.target + QStringLiteral(".old");
        QFile::remove(old);
        if (!QFile::copy(item.target, old)) {
            log(QStringLiteral("Unable to keep %1 as %2").arg(item.target, old));
            return false;
        }
    }
    QString error;
    if (!writeFile(item.target, data, mode, &error)) {
        log(QStringLiteral("Unable to replace %1: %2").arg(item.target, error));
        return false;
    }
    return true;
}

void TUpdater::rollBack(const QList<Item> &installed)
{
    for (const Item &item : installed) {
        if (!item.existed) {
            QFile::remove(item.target);
            continue;
        }
        QFile old(item.target + QStringLiteral(".old"));
        QString error;
        if (!old.open(QIODevice::ReadOnly) ||
            !writeFile(item.target, old.readAll(), QFile::permissions(old.fileName()), &error))
            log(QStringLiteral("Unable to put back %1 from %2").arg(item.target, old.fileName()));
    }
    log(QStringLiteral("The update was rolled back"));
}
