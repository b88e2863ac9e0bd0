#include "Devices/uNumberedFolders.h"

#include "Devices/uRenumberJournal.h"

#include "Foundation/uBrimConfigFile.h"
#include "Foundation/uConsts.h"
#include "Foundation/uFolderSync.h"
#include "Foundation/uLog.h"
#include "Foundation/uSettingKeys.h"
#include "Foundation/uUtils.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <filesystem>
#include <set>
#include <system_error>
#include <utility>

namespace {

TNumberedFolders::TKillSeam s_seam;

// A journal is a few hundred bytes; anything much larger is not one of ours.
constexpr qint64 MaxJournalBytes = 1024 * 1024;

std::filesystem::path FsPath(const QString &path)
{
    return std::filesystem::path(path.toStdString());
}

// Anything at path, also a dangling link.
bool Present(const QString &path)
{
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::symlink_status(FsPath(path), ec));
}

bool IsRealFolder(const QString &path)
{
    std::error_code ec;
    return std::filesystem::is_directory(std::filesystem::symlink_status(FsPath(path), ec));
}

// Something a new entry must not be written into: any entry but an empty folder.
bool HoldsSomething(const QString &path)
{
    if (!Present(path))
        return false;
    if (!IsRealFolder(path))
        return true;
    return !QDir(path).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
}

// Moves from to to, never over something at to (rename() would replace an empty folder silently).
// The folder holding them is synced after: the journal's next step, written after this move, must
// never survive a power cut that loses the move.
QString MoveFolder(const QString &from, const QString &to)
{
    if (Present(to))
        return QStringLiteral("%1 is in the way").arg(to);
    std::error_code ec;
    std::filesystem::rename(FsPath(from), FsPath(to), ec);
    if (ec)
        return QString::fromStdString(ec.message());
    // Moved all the same: the steps after it go on, and the log says the order may not hold.
    const QString into = QFileInfo(to).absolutePath(), outOf = QFileInfo(from).absolutePath();
    for (const QString &folder : into == outOf ? QStringList{into} : QStringList{into, outOf}) {
        if (const QString why = SyncFolder(folder); !why.isEmpty())
            LogMsg(LogLevel::Warn,
                   QStringLiteral("Could not sync the folder %1 after moving %2 to %3: %4")
                       .arg(folder, from, to, why),
                   false);
    }
    return {};
}

// DeleteFolder removes nothing outside the program's folder: a folder reached through a link
// (presets/ shared between installs) is kept.
QString WhyNotDeleted(const QString &folder)
{
    const QString real = QFileInfo(folder).canonicalFilePath();
    const QString root = QFileInfo(AppDir()).canonicalFilePath();
    if (!real.isEmpty() && !root.isEmpty() && !real.startsWith(root + QLatin1Char('/')))
        return QStringLiteral(
                   "it lies outside the program's folder (a link leads to %1), and nothing there is "
                   "deleted")
            .arg(QFileInfo(real).path());
    return QStringLiteral("its content could not be removed");
}

} // namespace

TNumberedFolders::TNumberedFolders(const QString &base, const QString &section, const QString &kind)
    : m_base(base.endsWith(QLatin1Char('/')) ? base : base + QLatin1Char('/')), m_section(section),
      m_kind(kind)
{}

QString TNumberedFolders::Folder(int n) const
{
    return m_base + QString::number(n);
}

int TNumberedFolders::Total() const
{
    const TBrimConfig *config = ConfigFile();
    return config ? ReadNameListTotal(*config, m_section) : 0;
}

void TNumberedFolders::SetKillSeam(TKillSeam seam)
{
    s_seam = std::move(seam);
}

void TNumberedFolders::Seam(const QString &step) const
{
    if (s_seam)
        s_seam(step);
}

QString TNumberedFolders::WhyUnchangeable() const
{
    const TBrimConfig *config = ConfigFile();
    if (!config)
        return QStringLiteral("there is no settings store");
    if (config->MemoryOnly())
        return QStringLiteral("the settings file could not be read, so no name would be kept in this run");
    // Without the data folder's lock another copy may be in the middle of that delete: running its
    // journal here could finish or take back that copy's work.
    if (!DataFolderHeld() && Present(m_base + JournalName))
        return QStringLiteral("another copy of the program may be changing %1 (a delete there is unfinished, "
                              "and this copy does not hold the data folder)")
            .arg(m_base);
    if (!Recover())
        return QStringLiteral("an unfinished delete in %1 could not be finished").arg(m_base);
    return {};
}

int TNumberedFolders::FreeNumber(QStringList &unlisted, QString &why) const
{
    int k = Total();
    for (; k < Keys::NameList::MaxEntries && HoldsSomething(Folder(k)); ++k) {
        if (!IsRealFolder(Folder(k))) {
            why = QStringLiteral("%1 is in the way (it is no folder)").arg(Folder(k));
            return -1;
        }
        unlisted << Keys::NameList::DefaultUserName(k);
    }
    if (k >= Keys::NameList::MaxEntries) {
        why = QStringLiteral("%1 already holds %2 numbered folders").arg(m_base).arg(k);
        return -1;
    }
    return k;
}

void TNumberedFolders::AppendNames(int first, const QStringList &names) const
{
    TBrimConfig *config = ConfigFile();
    if (!config)
        throw EConfigFileError("no settings store");
    TBrimConfig::Batch batch(*config);
    for (int i = 0; i < names.size(); ++i)
        config->WriteString(m_section, Keys::NameList::NameKey(first + i), names[i]);
    config->WriteInteger(m_section, QStringLiteral("Total"), first + static_cast<int>(names.size()));
    batch.Commit();
}

void TNumberedFolders::SayListed(int first, const QStringList &names) const
{
    for (int i = 0; i < names.size(); ++i)
        LogMsg(LogLevel::Warn,
               QStringLiteral("%1 folder %2 was in no list; it is listed as \"%3\".")
                   .arg(m_kind, Folder(first + i), names[i]),
               true);
}

void TNumberedFolders::ListUnlisted() const
{
    const TBrimConfig *config = ConfigFile();
    if (!config || config->MemoryOnly())
        return; // no name would be kept; a later run lists them
    QStringList unlisted;
    QString why;
    // A file in the way stops the count there; the Add that meets it says so.
    FreeNumber(unlisted, why);
    if (unlisted.isEmpty())
        return;
    const int first = Total();
    SayListed(first, unlisted);
    AppendNames(first, unlisted);
}

void TNumberedFolders::Rename(int n, const QString &name) const
{
    TBrimConfig *config = ConfigFile();
    if (!config)
        throw EConfigFileError("no settings store");
    // One write of the whole settings file: a kill leaves the old name or the new one.
    Seam(QStringLiteral("name"));
    config->WriteString(m_section, Keys::NameList::NameKey(n), name);
    Seam(QStringLiteral("renamed"));
}

bool TNumberedFolders::Delete(int n, int total, const QStringList &namesAfter) const
{
    const QString folder = Folder(n);
    const auto refuse = [&](const QString &why) {
        LogMsg(LogLevel::Error, QStringLiteral("%1 %2 could not be deleted: %3.").arg(m_kind, folder, why),
               true);
        return false;
    };
    if (n < 0)
        return false;
    if (const QString why = WhyUnchangeable(); !why.isEmpty())
        return refuse(why);
    if (Present(folder) && !IsRealFolder(folder))
        return refuse(QStringLiteral("it is no folder"));
    if (Present(m_base + AsideName))
        return refuse(QStringLiteral("%1 is in the way").arg(m_base + AsideName));

    // The moves, planned before anything changes: a folder in the way stops the Delete here.
    TRenumberJournal journal;
    journal.section = m_section;
    journal.deleted = n;
    journal.names = namesAfter;
    total = std::min(std::max(total, n + 1), Keys::NameList::MaxEntries);
    std::set<int> present;
    for (int c = 0; c < total; ++c)
        if (c != n && Present(Folder(c)))
            present.insert(c);
    for (int c = n + 1; c < total; ++c) {
        if (!present.count(c))
            continue; // a missing folder leaves a gap
        if (present.count(c - 1))
            return refuse(QStringLiteral("%1 is in the way").arg(Folder(c - 1)));
        journal.moves << std::pair{c, c - 1};
        present.erase(c);
        present.insert(c - 1);
    }

    Seam(QStringLiteral("journal"));
    const QString path = m_base + JournalName;
    if (!QDir().mkpath(m_base))
        return refuse(QStringLiteral("%1 cannot be made").arg(m_base));
    if (const QString why = WriteFileAtomically(path, journal.ToJson()); !why.isEmpty())
        return refuse(QStringLiteral("the journal %1 cannot be written: %2").arg(path, why));
    return RunJournal(path, true);
}

bool TNumberedFolders::Recover() const
{
    const QString path = m_base + JournalName;
    if (!Present(path))
        return true;
    const TBrimConfig *config = ConfigFile();
    if (!config || config->MemoryOnly())
        return false; // the names could not be written; the journal waits for a run that keeps them
    return RunJournal(path, false);
}

bool TNumberedFolders::RunJournal(const QString &path, bool live) const
{
    const auto fail = [&](const QString &why) {
        LogMsg(
            LogLevel::Error,
            QStringLiteral("The unfinished delete in %1 could not be finished: %2. %3s there are not changed "
                           "until it is.")
                .arg(m_base, why, m_kind),
            true);
        return false;
    };
    QByteArray bytes;
    if (const QString why = ReadFileCapped(path, MaxJournalBytes, bytes); !why.isEmpty())
        return fail(why);
    TRenumberJournal journal;
    if (const QString why = journal.FromJson(bytes, m_section); !why.isEmpty())
        return fail(QStringLiteral("%1 cannot be read (%2)").arg(path, why));
    const auto writeJournal = [&] {
        const QString why = WriteFileAtomically(path, journal.ToJson());
        if (!why.isEmpty())
            throw EInOutError(QStringLiteral("Could not write %1: %2").arg(path, why).toStdString());
    };
    const QString folder = Folder(journal.deleted);
    const QString aside = m_base + AsideName;

    if (!journal.moving) {
        // Takes the Delete back: the folder stays where it was, the names as they are.
        const auto takeBack = [&](const QString &why) {
            if (Present(aside)) {
                if (const QString moved = MoveFolder(aside, folder); !moved.isEmpty())
                    return fail(
                        QStringLiteral("%1 could not be put back to %2: %3").arg(aside, folder, moved));
            }
            QFile::remove(path);
            if (live) {
                LogMsg(LogLevel::Error,
                       QStringLiteral("%1 %2 could not be deleted: %3. Nothing was renumbered.")
                           .arg(m_kind, folder, why),
                       true);
                return false; // the Delete did not happen
            }
            LogMsg(LogLevel::Info, QStringLiteral("An unfinished delete of %1 was taken back.").arg(folder),
                   true);
            return true; // every name is on its own folder again
        };
        // A Delete sets aside only a folder of its own. A link there (a journal may say so) is
        // neither deleted, which would take with it the folder it leads to, another profile's, nor
        // put in place as a numbered folder, which would show that folder twice.
        if (Present(aside) && !IsRealFolder(aside))
            return fail(
                QStringLiteral("%1 is no folder of its own, and nothing a link leads to is deleted or "
                               "moved")
                    .arg(aside));
        if (!Present(aside) && Present(folder)) {
            if (!live)
                return takeBack(QString()); // killed before the folder was touched
            Seam(QStringLiteral("set aside"));
            if (const QString why = MoveFolder(folder, aside); !why.isEmpty())
                return takeBack(why);
        }
        if (Present(aside)) {
            // A Delete moves its folder aside, so both are never there at once: which of them is
            // the entry's cannot be told, and neither is deleted.
            if (Present(folder))
                return fail(QStringLiteral("both %1 and %2 are there").arg(folder, aside));
            Seam(QStringLiteral("delete"));
            if (!DeleteFolder(aside) || Present(aside))
                return takeBack(WhyNotDeleted(aside));
        }
        LogMsg(LogLevel::Info, QStringLiteral("%1 %2 deleted.").arg(m_kind, folder), false);
        LogMsg(LogLevel::Info, QStringLiteral("Adjusting other %1s...").arg(m_kind.toLower()), false);
        Seam(QStringLiteral("deleted"));
        journal.moving = true;
        journal.moved = 0;
        writeJournal();
    }

    // The deleted entry's folder is gone now, or the first move has filled its number again. A
    // folder there otherwise would stay in the list under the next entry's name.
    if (Present(folder) && (journal.moves.isEmpty() || journal.moves.first().second != journal.deleted))
        return fail(QStringLiteral("%1 is there, and no move of the delete fills it").arg(folder));

    // Each move is followed by the count of moves done: a move's source holds the next folder
    // again once that one has moved too, so the folders alone cannot tell how far a run came.
    for (int i = journal.moved; i < journal.moves.size(); ++i) {
        const auto [from, to] = journal.moves[i];
        const QString fromPath = Folder(from), toPath = Folder(to);
        const bool hasFrom = Present(fromPath), hasTo = Present(toPath);
        if (hasFrom && !hasTo) {
            Seam(QStringLiteral("move %1").arg(from));
            if (const QString why = MoveFolder(fromPath, toPath); !why.isEmpty())
                return fail(QStringLiteral("%1 not moved to %2: %3").arg(fromPath, toPath, why));
            LogMsg(LogLevel::Info, QStringLiteral("%1 %2 renamed to %3").arg(m_kind, fromPath, toPath),
                   false);
        } else if (hasFrom && hasTo) {
            return fail(QStringLiteral("%1 is in the way of %2").arg(toPath, fromPath));
        } // else moved before the kill, or gone since
        Seam(QStringLiteral("moved %1").arg(from));
        journal.moved = i + 1;
        writeJournal();
    }

    Seam(QStringLiteral("names"));
    TBrimConfig *config = ConfigFile();
    if (!config)
        throw EConfigFileError("no settings store");
    try {
        TBrimConfig::Batch batch(*config);
        config->EraseSection(m_section);
        for (int k = 0; k < journal.names.size(); ++k)
            config->WriteString(m_section, Keys::NameList::NameKey(k), journal.names[k]);
        config->WriteInteger(m_section, QStringLiteral("Total"), static_cast<int>(journal.names.size()));
        batch.Commit();
    } catch (const EConfigFileError &e) {
        // The folders have moved and the names in memory with them, so the lists of this run show
        // them right; the journal stays, and the next start writes the names.
        LogMsg(LogLevel::Error,
               QStringLiteral("The %1 names could not be written: %2. They are written at the next start.")
                   .arg(m_kind.toLower(), QString::fromUtf8(e.what())),
               true);
        return true;
    }
    Seam(QStringLiteral("named"));
    if (!QFile::remove(path) && Present(path))
        LogMsg(LogLevel::Warn, QStringLiteral("Could not remove %1").arg(path), false);
    if (!live)
        LogMsg(LogLevel::Info, QStringLiteral("An unfinished delete of %1 was finished.").arg(folder), true);
    return true;
}

void TNumberedFolders::AddFolder(int n, const std::function<void(const QString &folder)> &write) const
{
    const QString folder = Folder(n);
    if (!QDir().mkpath(m_base))
        throw EInOutError(QStringLiteral("Could not create the folder %1").arg(m_base).toStdString());
    Seam(QStringLiteral("build"));
    QString why;
    // Held until the folder is in place or removed: no start's cleanup takes it meanwhile.
    TUnfinishedLock buildingLock;
    const QString building = MakeUnfinishedFolder(folder, buildingLock, &why);
    if (building.isEmpty())
        throw EInOutError(
            QStringLiteral("Could not create a folder in %1: %2").arg(m_base, why).toStdString());
    try {
        if (write)
            write(building);
        Seam(QStringLiteral("in place"));
        // An empty folder n (left by hand) gives way; anything else stays and stops the Add.
        if (IsRealFolder(folder))
            QDir().rmdir(folder);
        if (const QString moved = MoveFolder(building, folder); !moved.isEmpty())
            throw EInOutError(
                QStringLiteral("Could not move %1 to %2: %3").arg(building, folder, moved).toStdString());
    } catch (...) {
        QDir(building).removeRecursively();
        throw;
    }
}

QList<TWritePlace> TNumberedFolders::WritePlaces(const QStringList &files) const
{
    QList<TWritePlace> places;
    if (!QFileInfo(m_base).isDir())
        return places;
    places << TWritePlace{m_base, {JournalName}, true};
    for (const QFileInfo &sub : QDir(m_base).entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool number = false;
        sub.fileName().toInt(&number);
        if (number)
            places << TWritePlace{sub.filePath(), files};
    }
    return places;
}

void TNumberedFolders::RecoverAll(const QList<TNumberedFolders> &stores)
{
    for (const TNumberedFolders &store : stores) {
        bool recovered = false;
        try {
            recovered = store.Recover();
        } catch (const std::exception &e) {
            LogMsg(LogLevel::Error,
                   QStringLiteral("The unfinished delete in %1 could not be finished: %2")
                       .arg(store.m_base, QString::fromUtf8(e.what())),
                   true);
        }
        // Until a Delete is finished its folders are not where the names say.
        if (!recovered)
            continue;
        try {
            store.ListUnlisted();
        } catch (const std::exception &e) {
            LogMsg(LogLevel::Error,
                   QStringLiteral("The %1 folders in %2 that no list names could not be listed: %3")
                       .arg(store.m_kind.toLower(), store.m_base, QString::fromUtf8(e.what())),
                   true);
        }
    }
}
