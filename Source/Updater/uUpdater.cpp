#include "Updater/uUpdater.h"

#include "Platform/uFileTransaction.h"
#include "Platform/uInstanceLock.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QStringDecoder>

#include <algorithm>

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

// A queue line as the log shows it: a control character would end or forge the log's line.
QString shownLine(const QString &line)
{
    QString shown;
    for (const QChar c : line)
        shown +=
            c.unicode() < 32 ? QStringLiteral("\\x%1").arg(c.unicode(), 2, 16, QLatin1Char('0')) : QString(c);
    return shown;
}

// Why the file system would not see a queue line as the path the checks see, or an empty text. The
// program writes each line as a clean absolute path; a NUL ends the name the system reads, and a
// character that does not survive the file name encoding names another file than the line.
QString whyNotAPath(const QString &line)
{
    for (const QChar c : line)
        if (c.unicode() < 32)
            return QStringLiteral("a character below 32");
    if (QFile::decodeName(QFile::encodeName(line)) != line)
        return QStringLiteral("a character no file name holds");
    if (!QFileInfo(line).isAbsolute() || QDir::cleanPath(line) != line)
        return QStringLiteral(
            "not a clean absolute path: \".\" or \"..\" parts, a doubled or trailing \"/\"");
    return {};
}

// Where the file system puts path: the real path of the nearest folder on its way that is there,
// followed by the names after it. Empty when a link on the way leads nowhere.
QString realPath(const QString &path)
{
    QString dir = QFileInfo(path).absolutePath();
    QString rest = u'/' + QFileInfo(path).fileName();
    for (;;) {
        const QFileInfo info(dir);
        if (info.exists())
            break;
        if (info.isSymLink() || info.isRoot())
            return {};
        rest.prepend(u'/' + info.fileName());
        dir = info.absolutePath();
    }
    const QString real = QFileInfo(dir).canonicalFilePath();
    return real.isEmpty() ? QString() : QDir::cleanPath(real + rest);
}

} // namespace

TUpdater::TUpdater(Options options) : m_options(std::move(options)) {}

QString TUpdater::DefaultQueueFile(const QString &programDir, const QString &workingDir)
{
    const QString folder = UpdateQueueFolder(programDir);
    return (folder.isEmpty() ? workingDir : folder) + QStringLiteral("/UpgraderQueue.txt");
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
    if (m_options.queueFile.isEmpty())
        m_options.queueFile = DefaultQueueFile(programDir, m_options.workingDir);

    // The program holds its single-instance lock until it has ended. It lies in the program's data
    // folder, which is the program's own folder whenever that can be written, as replacing the
    // program needs.
    TInstanceLock lock(InstanceLockPath(programDir));
    switch (lock.TryLock(m_options.lockWaitMs)) {
    case TInstanceLock::TResult::Locked:
        break;
    case TInstanceLock::TResult::Taken:
        log(QStringLiteral("%1 did not end; nothing was replaced").arg(program));
        return ProgramStillRunning;
    case TInstanceLock::TResult::Refused:
    case TInstanceLock::TResult::Unwritable:
        // Whether the program still runs cannot be told: nothing is replaced under it.
        log(QStringLiteral("The lock %1 cannot be taken (%2), so it cannot be told whether %3 has ended; "
                           "nothing was replaced")
                .arg(InstanceLockPath(programDir), lock.ErrorString(), program));
        return ProgramStillRunning;
    }

    // An earlier run cut short is finished or taken back before anything else changes.
    TFileTransaction transaction({programDir, TFileTransaction::UpdateJournalPath(programDir), m_options.log,
                                  m_options.stopAfterStep, m_options.onStop});
    switch (transaction.Recover()) {
    case TFileTransaction::Outcome::Nothing:
        break;
    case TFileTransaction::Outcome::Done:
        log(QStringLiteral("An interrupted update was finished"));
        break;
    case TFileTransaction::Outcome::RolledBack:
        log(QStringLiteral("An interrupted update was rolled back"));
        break;
    case TFileTransaction::Outcome::SetAside: // said by the transaction; this update goes on
        break;
    case TFileTransaction::Outcome::Stopped:
        return Stopped;
    case TFileTransaction::Outcome::Failed:
        log(QStringLiteral("An interrupted update could not be finished; nothing was replaced"));
        return InstallFailed;
    }

    QList<Item> items;
    const QDir staging(m_options.workingDir);
    for (int i = 0; i < count; ++i) {
        const QFileInfo staged(staging.filePath(stagedName(md5, i)));
        if (!staged.isFile() || staged.isSymLink()) {
            log(QStringLiteral("Missing downloaded file %1; nothing was replaced").arg(staged.filePath()));
            return MissingFile;
        }
        items.append(Item{staged.filePath(), QString(), false});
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
    for (qsizetype i = 0; i < targets.size(); ++i) {
        if (const QString why = whyNotAPath(targets[i]); !why.isEmpty()) {
            log(QStringLiteral("Refused line %1 of %2 (%3): %4; nothing was replaced")
                    .arg(i + 1)
                    .arg(m_options.queueFile, why, shownLine(targets[i])));
            return RefusedTarget;
        }
    }
    if (targets.size() != count && targets.size() != count - 1) {
        log(QStringLiteral("%1 lists %2 places for %3 files; nothing was replaced")
                .arg(m_options.queueFile)
                .arg(targets.size())
                .arg(count));
        return RefusedTarget;
    }
    // Every check is made on the file each target really is (links on the way followed), so two
    // spellings of one file, a link leading out and a folder made outside are all seen.
    const QString realRoot = QFileInfo(programDir).canonicalFilePath();
    QStringList notTargets; // the update's own files, the downloads and the queue
    for (const QString &own : {TFileTransaction::UpdateJournalPath(programDir),
                               TFileTransaction::UpdateJournalPath(programDir) + QStringLiteral("-new"),
                               InstanceLockPath(programDir), m_options.queueFile})
        notTargets << realPath(own);
    for (const Item &item : std::as_const(items))
        notTargets << realPath(item.staged);
    QStringList realTargets;
    for (int i = 0; i < count; ++i) {
        Item &item = items[i];
        item.target = i < targets.size() ? targets[i] : program;
        item.isProgram = item.target == program;
        const QFileInfo existing(item.target);
        const QString real = realPath(item.target);
        // The update's own files (the journal, the copies beside each target) are never targets, nor
        // folders on a target's way: a folder made under such a name takes the place of the file the
        // update writes there (the kept copy of the old program among them).
        const QStringList onTheWay =
            TFileTransaction::Inside(real, realRoot) ? real.mid(realRoot.size() + 1).split(u'/') : QStringList();
        const bool ownFile =
            std::any_of(notTargets.cbegin(), notTargets.cend(),
                        [&](const QString &own) {
                            return !own.isEmpty() && (real == own || real.startsWith(own + u'/'));
                        }) ||
            std::any_of(onTheWay.cbegin(), onTheWay.cend(), [](const QString &name) {
                return name.endsWith(QLatin1String(TFileTransaction::NewSuffix)) ||
                       name.endsWith(QLatin1String(TFileTransaction::BackupSuffix)) ||
                       name.endsWith(QLatin1String(TFileTransaction::KeptSuffix));
            });
        // Named twice, also under two spellings, or one target a folder on the way of another.
        const bool twice = std::any_of(realTargets.cbegin(), realTargets.cend(), [&](const QString &earlier) {
            return earlier == real || earlier.startsWith(real + u'/') || real.startsWith(earlier + u'/');
        });
        realTargets << real;
        if (!TFileTransaction::Inside(item.target, programDir) || realRoot.isEmpty() ||
            !TFileTransaction::Inside(real, realRoot) || existing.isDir() || existing.isSymLink() ||
            ownFile || twice) {
            log(QStringLiteral("Refused target %2 (outside %1, a folder, a link, the update's own file or "
                               "named twice); nothing was replaced")
                    .arg(programDir, item.target));
            return RefusedTarget;
        }
    }

    // Everything checked. The files are replaced all or nothing: the journal beside the program lets
    // this run, or the program's next start, finish or take back an update cut short.
    QList<TFileTransaction::File> files;
    QStringList stagedFiles;
    for (const Item &item : std::as_const(items)) {
        files.append({item.staged, item.target, item.isProgram ? kProgramMode : kDataMode, !item.isProgram});
        stagedFiles << item.staged;
    }
    const TFileTransaction::Outcome outcome = transaction.Replace(files);
    if (outcome == TFileTransaction::Outcome::Stopped)
        return Stopped;
    if (outcome != TFileTransaction::Outcome::Done) {
        log(outcome == TFileTransaction::Outcome::RolledBack
                ? QStringLiteral("The update was rolled back")
                : QStringLiteral("The update could not be finished; the program's next start tries again"));
        return InstallFailed;
    }
    log(QStringLiteral("Updated %1 file(s) of %2").arg(count).arg(program));
    if (transaction.RemoveFiles(stagedFiles << m_options.queueFile) == TFileTransaction::Outcome::Stopped)
        return Stopped;
    lock.Unlock();

    if (!m_options.restart)
        return Done;
    if (!QProcess::startDetached(program, {}, programDir)) {
        log(QStringLiteral("Unable to start %1 again").arg(program));
        return RestartFailed;
    }
    return Done;
}
