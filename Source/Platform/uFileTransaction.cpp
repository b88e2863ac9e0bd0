/*
 * Replaces a set of files under one root folder through a JSON journal, so that work cut off by a
 * kill can be finished or taken back later. Replace journals every target and each folder it must
 * create. It then writes each new file beside its target under NewSuffix with a copy of the old
 * one under BackupSuffix, marks the journal commit and renames the new files over their targets.
 * Recover reads a leftover journal: it finishes one at commit, takes back any other, and sets
 * aside one naming paths outside the root. Every durable change calls step(), where a test can
 * stop the work.
 */
#include "Platform/uFileTransaction.h"

#include "Foundation/uFolderSync.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <filesystem>
#include <system_error>

#ifdef Q_OS_UNIX
#include <unistd.h>
#endif

namespace {

// Thrown by the test seam; caught where the work started, past every cleanup, as a kill would.
struct TransactionStopped
{
};

// Indexed by the state's integer value; readJournal maps the same three names back.
const char *stateName(int state)
{
    static const char *const names[] = {"prepare", "commit", "rollback"};
    return names[state];
}

// Flushes Qt's buffer, then on Unix forces the data to disk with fsync; elsewhere only the flush
// happens.
bool syncToDisk(QFile &file)
{
    if (!file.flush())
        return false;
#ifdef Q_OS_UNIX
    return ::fsync(file.handle()) == 0;
#else
    return true;
#endif
}

std::filesystem::path nativePath(const QString &path)
{
    return std::filesystem::path(path.toStdU16String());
}

} // namespace

TFileTransaction::TFileTransaction(Options options) : m_options(std::move(options))
{
    m_options.root = QDir::cleanPath(m_options.root);
}

QString TFileTransaction::UpdateJournalPath(const QString &programDir)
{
    return QDir::cleanPath(programDir) + QStringLiteral("/ZAVUpdater.journal");
}

// Counts durable changes. When the count reaches a positive stopAfterStep, onStop runs and the
// exception unwinds past every rollback to the public method, as a kill would. A stopAfterStep of
// 0 never stops.
void TFileTransaction::step()
{
    ++m_steps;
    if (m_options.stopAfterStep > 0 && m_steps == m_options.stopAfterStep) {
        if (m_options.onStop)
            m_options.onStop();
        throw TransactionStopped{};
    }
}

void TFileTransaction::log(const QString &text) const
{
    if (m_options.log)
        m_options.log(text);
}

// Purely textual: both must be absolute and the cleaned path must lie strictly below the cleaned
// root. With root /opt/app, /opt/app/bin/x is inside, while /opt/app itself, /opt/appx/y and
// /opt/app/../etc (cleaned to /opt/etc) are not.
bool TFileTransaction::Inside(const QString &path, const QString &root)
{
    const QString clean = QDir::cleanPath(path);
    const QString top = QDir::cleanPath(root);
    return QFileInfo(path).isAbsolute() && QFileInfo(root).isAbsolute() && clean.startsWith(top + u'/') &&
           clean.size() > top.size() + 1;
}

bool TFileTransaction::inside(const QString &path) const
{
    return Inside(path, m_options.root);
}

// Adds link resolution to inside(): the canonical path of the nearest existing folder on the way
// must be the canonical root or below it. A canonical path is empty when it cannot be resolved,
// which answers false.
bool TFileTransaction::reallyInside(const QString &path) const
{
    if (!inside(path))
        return false;
    // The nearest folder on the way that is there: a folder the work made may be gone again.
    QString dir = QFileInfo(path).absolutePath();
    while (!QFileInfo::exists(dir) && inside(dir))
        dir = QFileInfo(dir).absolutePath();
    const QString realRoot = QFileInfo(m_options.root).canonicalFilePath();
    const QString realDir = QFileInfo(dir).canonicalFilePath();
    return !realRoot.isEmpty() && !realDir.isEmpty() &&
           (realDir == realRoot || realDir.startsWith(realRoot + u'/'));
}

QString TFileTransaction::relative(const QString &path) const
{
    return QDir(m_options.root).relativeFilePath(path);
}

QString TFileTransaction::resolved(const QString &stored) const
{
    // Older journals of this version named whole paths; those are followed only where they still lie.
    if (QFileInfo(stored).isAbsolute() || stored.isEmpty())
        return QDir::cleanPath(stored);
    // With root /opt/app, a stored bin/x becomes /opt/app/bin/x.
    return QDir::cleanPath(m_options.root + u'/' + stored);
}

// A short write, a failed permission change or a failed sync answers false and leaves the partial
// file behind. The step right after opening lets a test stop with an empty file in place.
bool TFileTransaction::writeWhole(const QString &path, const QByteArray &data, QFileDevice::Permissions mode)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        log(QStringLiteral("Unable to write %1: %2").arg(path, file.errorString()));
        return false;
    }
    step();
    const char *at = data.constData();
    qint64 left = data.size();
    while (left > 0) {
        const qint64 n = file.write(at, left);
        if (n <= 0)
            break;
        at += n;
        left -= n;
    }
    if (left > 0 || !file.setPermissions(mode) || !syncToDisk(file)) {
        log(QStringLiteral("Unable to write %1: %2").arg(path, file.errorString()));
        return false;
    }
    file.close();
    step();
    return true;
}

// std::filesystem::rename replaces an existing destination.
bool TFileTransaction::renameOver(const QString &from, const QString &to)
{
    std::error_code error;
    std::filesystem::rename(nativePath(from), nativePath(to), error);
    if (error) {
        log(QStringLiteral("Unable to move %1 to %2: %3")
                .arg(from, to, QString::fromLocal8Bit(error.message().c_str())));
        return false;
    }
    // The journal's next state must never outlive a power cut that loses this rename.
    if (const QString why = SyncFolderOf(to); !why.isEmpty())
        log(QStringLiteral("Unable to sync the folder of %1: %2").arg(to, why));
    // A failed folder sync is only logged; the rename still counts as done.
    step();
    return true;
}

bool TFileTransaction::removeFile(const QString &path)
{
    // A path that is already gone counts as success with no step; isSymLink catches a link whose
    // target is missing, which exists() reports as absent.
    if (!QFileInfo(path).exists() && !QFileInfo(path).isSymLink())
        return true;
    QFile file(path);
    if (!file.remove()) {
        log(QStringLiteral("Unable to remove %1: %2").arg(path, file.errorString()));
        return false;
    }
    step();
    return true;
}

bool TFileTransaction::writeJournal(const Journal &journal)
{
    // Paths relative to the root: a journal still holds when the folder is moved or reached by another
    // path.
    QJsonArray entries;
    for (const Entry &e : journal.entries)
        entries.append(QJsonObject{{QStringLiteral("target"), relative(e.target)},
                                   {QStringLiteral("existed"), e.existed}});
    QJsonArray dirs;
    for (const QString &dir : journal.dirs)
        dirs.append(relative(dir));
    const QJsonObject object{{QStringLiteral("state"), QLatin1String(stateName(int(journal.state)))},
                             {QStringLiteral("dirs"), dirs},
                             {QStringLiteral("files"), entries}};
    // Whole and synced under a name of its own, then moved over the journal in one rename: a kill
    // leaves the earlier journal or the new one.
    const QString fresh = m_options.journalPath + QStringLiteral("-new");
    return writeWhole(fresh, QJsonDocument(object).toJson(),
                      QFileDevice::ReadOwner | QFileDevice::WriteOwner) &&
           renameOver(fresh, m_options.journalPath);
}

TFileTransaction::Read TFileTransaction::readJournal(Journal *journal)
{
    QFile file(m_options.journalPath);
    if (!file.open(QIODevice::ReadOnly)) {
        log(QStringLiteral("Unable to read %1: %2").arg(file.fileName(), file.errorString()));
        return Read::Unreadable;
    }
    // JSON that does not parse gives an empty object and so Invalid; Unreadable comes only from a
    // failed open.
    const QJsonObject object = QJsonDocument::fromJson(file.readAll()).object();
    const QString state = object.value(QStringLiteral("state")).toString();
    bool valid = true;
    if (state == QLatin1String("prepare"))
        journal->state = State::Prepare;
    else if (state == QLatin1String("commit"))
        journal->state = State::Commit;
    else if (state == QLatin1String("rollback"))
        journal->state = State::RollBack;
    else
        valid = false;
    for (const QJsonValue &dir : object.value(QStringLiteral("dirs")).toArray()) {
        journal->dirs << resolved(dir.toString());
        valid = valid && reallyInside(journal->dirs.last());
    }
    for (const QJsonValue &value : object.value(QStringLiteral("files")).toArray()) {
        const QJsonObject e = value.toObject();
        journal->entries.append(Entry{resolved(e.value(QStringLiteral("target")).toString()),
                                      e.value(QStringLiteral("existed")).toBool()});
        valid = valid && reallyInside(journal->entries.last().target);
    }
    // Also Invalid when any named folder or file is not really inside the root, or when no files
    // are listed.
    return valid && !journal->entries.isEmpty() ? Read::Valid : Read::Invalid;
}

bool TFileTransaction::setJournalAside()
{
    // Only what a journal of this folder names is ever moved. One that names anything else moves
    // nothing, and must not keep every later update out: it is kept for a look under the updater's
    // own name, which replaces the one kept before.
    const QString aside = m_options.journalPath + QLatin1String(KeptSuffix);
    if (!renameOver(m_options.journalPath, aside))
        return false;
    log(QStringLiteral("%1 names nothing this program can finish; nothing was moved, and it is kept as %2")
            .arg(m_options.journalPath, aside));
    return true;
}

bool TFileTransaction::removeJournal()
{
    // The half-written -new goes before the journal itself; files already missing count as
    // removed.
    return removeFile(m_options.journalPath + QStringLiteral("-new")) && removeFile(m_options.journalPath);
}

TFileTransaction::Outcome TFileTransaction::RemoveFiles(const QStringList &paths)
{
    try {
        bool ok = true;
        for (const QString &path : paths)
            ok = removeFile(path) && ok;
        return ok ? Outcome::Done : Outcome::Failed;
    } catch (const TransactionStopped &) {
        return Outcome::Stopped;
    }
}

bool TFileTransaction::prepare(const File &file, bool existed)
{
    // A folder on the way may have been a link leading out of the root.
    const QString realRoot = QFileInfo(m_options.root).canonicalFilePath();
    const QString realDir = QFileInfo(QFileInfo(file.target).absolutePath()).canonicalFilePath();
    if (realDir.isEmpty() || (realDir != realRoot && !realDir.startsWith(realRoot + u'/'))) {
        log(QStringLiteral("Refused target outside %1: %2").arg(m_options.root, file.target));
        return false;
    }
    QFile source(file.source);
    if (!source.open(QIODevice::ReadOnly)) {
        log(QStringLiteral("Unable to read %1: %2").arg(file.source, source.errorString()));
        return false;
    }
    const QByteArray data = source.readAll();
    // keepMode carries an existing file's permissions over; a new target takes file.mode.
    const QFileDevice::Permissions mode =
        existed && file.keepMode ? QFile::permissions(file.target) : file.mode;
    if (!writeWhole(file.target + QLatin1String(NewSuffix), data, mode))
        return false;
    if (!existed)
        return true;
    QFile current(file.target);
    if (!current.open(QIODevice::ReadOnly)) {
        log(QStringLiteral("Unable to read %1: %2").arg(file.target, current.errorString()));
        return false;
    }
    // The old file is copied, not moved, so the target stays whole until the commit renames over
    // it.
    return writeWhole(file.target + QLatin1String(BackupSuffix), current.readAll(),
                      QFile::permissions(file.target));
}

bool TFileTransaction::forward(const Journal &journal)
{
    // After a kill mid-commit, the new copies still waiting belong to the targets not yet renamed;
    // the ones already done are skipped.
    for (const Entry &e : journal.entries) {
        const QString fresh = e.target + QLatin1String(NewSuffix);
        if (QFileInfo::exists(fresh) && !renameOver(fresh, e.target))
            return false;
    }
    bool ok = true;
    for (const Entry &e : journal.entries) {
        const QString backup = e.target + QLatin1String(BackupSuffix);
        // Keeping the replaced file is a courtesy; not keeping it does not undo the update.
        if (QFileInfo::exists(backup) && !renameOver(backup, e.target + QLatin1String(KeptSuffix)))
            ok = removeFile(backup) && ok;
    }
    // The journal goes only when every backup was kept or removed.
    return ok && removeJournal();
}

bool TFileTransaction::rollBack(const Journal &journal)
{
    bool ok = true;
    // Last to first. Suppose the second of three commit renames failed. The first target gets its
    // backup renamed back, or is removed when it did not exist before. The second and third still
    // have new copies, which are removed with their backups.
    for (qsizetype i = journal.entries.size() - 1; i >= 0; --i) {
        const Entry &e = journal.entries[i];
        const QString fresh = e.target + QLatin1String(NewSuffix);
        const QString backup = e.target + QLatin1String(BackupSuffix);
        if (journal.state == State::Prepare || QFileInfo::exists(fresh)) {
            // This target was never replaced; its copies may be half-written.
            ok = removeFile(fresh) && ok;
            ok = removeFile(backup) && ok;
        } else if (e.existed) {
            // Every copy was whole before the commit began.
            if (QFileInfo::exists(backup))
                ok = renameOver(backup, e.target) && ok;
        } else {
            ok = removeFile(e.target) && ok;
        }
    }
    // journal.dirs lists parents before children, so walking backwards empties a child before its
    // parent is tried.
    for (qsizetype i = journal.dirs.size() - 1; i >= 0; --i) {
        // Only a folder this work made, and only when empty.
        if (QFileInfo(journal.dirs[i]).isDir() && QDir().rmdir(journal.dirs[i]))
            step();
    }
    return ok && removeJournal();
}

TFileTransaction::Outcome TFileTransaction::Recover()
{
    try {
        // A journal cut short while being written; the journal before it still tells.
        if (!removeFile(m_options.journalPath + QStringLiteral("-new")))
            return Outcome::Failed;
        if (!QFileInfo::exists(m_options.journalPath))
            return Outcome::Nothing;
        Journal journal;
        switch (readJournal(&journal)) {
        case Read::Valid:
            break;
        case Read::Unreadable:
            return Outcome::Failed;
        case Read::Invalid:
            return setJournalAside() ? Outcome::SetAside : Outcome::Failed;
        }
        // Only a journal at commit is finished; prepare and rollback are both taken back.
        if (journal.state == State::Commit)
            return forward(journal) ? Outcome::Done : Outcome::Failed;
        return rollBack(journal) ? Outcome::RolledBack : Outcome::Failed;
    } catch (const TransactionStopped &) {
        return Outcome::Stopped;
    }
}

TFileTransaction::Outcome TFileTransaction::Replace(const QList<File> &files)
{
    Journal journal;
    try {
        for (const File &file : files) {
            // Collects the folders missing above the target, top first: target /r/a/b/f with only
            // /r present gives /r/a then /r/a/b, and a later target in /r/a/b adds nothing.
            QStringList missing;
            for (QString dir = QFileInfo(file.target).absolutePath(); inside(dir) && !QFileInfo::exists(dir);
                 dir = QFileInfo(dir).absolutePath())
                missing.prepend(dir);
            for (const QString &dir : std::as_const(missing))
                if (!journal.dirs.contains(dir))
                    journal.dirs << dir;
            journal.entries.append(Entry{file.target, QFileInfo::exists(file.target)});
        }
        // Named in the journal before anything of them exists.
        if (!writeJournal(journal)) {
            // Nothing but the journal exists yet, so removing it is all the undoing needed.
            removeJournal();
            return Outcome::RolledBack;
        }
        const auto takeBack = [&] { return rollBack(journal) ? Outcome::RolledBack : Outcome::Failed; };
        for (const QString &dir : std::as_const(journal.dirs)) {
            // mkdir makes one level; that works because parents come first.
            if (!QDir().mkdir(dir)) {
                log(QStringLiteral("Unable to create %1").arg(dir));
                return takeBack();
            }
            step();
        }
        // files and journal.entries share indexes.
        for (qsizetype i = 0; i < files.size(); ++i)
            if (!prepare(files[i], journal.entries[i].existed))
                return takeBack();
        // From here on the new files are whole: a kill is finished, not taken back.
        journal.state = State::Commit;
        if (!writeJournal(journal)) {
            // The journal on disk still says prepare, so the state is set back to match and
            // rollBack deletes the new and backup copies instead of restoring.
            journal.state = State::Prepare;
            return takeBack();
        }
        for (const Entry &e : std::as_const(journal.entries)) {
            if (!renameOver(e.target + QLatin1String(NewSuffix), e.target)) {
                // Some targets may already be replaced; rewriting the journal as rollback makes a
                // later Recover undo them. If that write fails, the journal on disk still says
                // commit, and Recover would finish forward.
                journal.state = State::RollBack;
                if (!writeJournal(journal))
                    return Outcome::Failed;
                return takeBack();
            }
        }
        // All renames worked, so forward only keeps the backups and removes the journal.
        return forward(journal) ? Outcome::Done : Outcome::Failed;
    } catch (const TransactionStopped &) {
        return Outcome::Stopped;
    }
}
