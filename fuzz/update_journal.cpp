// The updater's journal (ZAVUpdater.journal beside the program), read by the program's start and by
// the updater to finish or take back an update cut short. Whatever it holds, Recover ends with an
// outcome and touches nothing outside the program's folder: not beside it, and not where a link
// inside it leads.
// Owns: Source/Platform/uFileTransaction.cpp TFileTransaction::Recover TFileTransaction::readJournal TFileTransaction::forward TFileTransaction::rollBack TFileTransaction::setJournalAside TFileTransaction::removeJournal TFileTransaction::reallyInside TFileTransaction::inside TFileTransaction::Inside TFileTransaction::resolved
#include "Platform/uFileTransaction.h"
#include "support/FuzzSupport.h"

#include <QByteArray>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QString>

#include <cstddef>
#include <cstdint>

namespace {

QString Work()
{
    return QString::fromStdString(FuzzWorkDir()) + QStringLiteral("journal");
}

void Write(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size())
        FuzzFail("cannot write " + path.toStdString());
}

// Every name below folder (links not followed) with its content, "/" for a folder.
QMap<QString, QByteArray> Tree(const QString &folder)
{
    QMap<QString, QByteArray> tree;
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QFileInfo info(path);
        QByteArray content = "/";
        if (info.isSymLink()) {
            content = "-> " + info.symLinkTarget().toUtf8();
        } else if (!info.isDir()) {
            QFile file(path);
            content = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("?");
        }
        tree.insert(path, content);
    }
    return tree;
}

// The program's folder with an update's leftovers, a link out of it, and the user's files beside
// it that a journal might name.
void MakeFolders()
{
    const QString work = Work();
    QDir(work).removeRecursively();
    const QString app = work + QStringLiteral("/app");
    const QString outside = work + QStringLiteral("/outside");
    if (!QDir().mkpath(app + QStringLiteral("/sub")) || !QDir().mkpath(outside + QStringLiteral("/empty")))
        FuzzFail("cannot make the folders");
    Write(app + QStringLiteral("/x"), "old");
    Write(app + QStringLiteral("/x.zavupdate-new"), "new");
    Write(app + QStringLiteral("/sub/y.zavupdate-bak"), "kept");
    Write(outside + QStringLiteral("/f"), "the user's");
    Write(outside + QStringLiteral("/f.zavupdate-new"), "planted");
    Write(outside + QStringLiteral("/f.zavupdate-bak"), "planted");
    Write(work + QStringLiteral("/g.zavupdate-new"), "planted");
    if (!QFile::link(QStringLiteral("../outside"), app + QStringLiteral("/link")))
        FuzzFail("cannot make the link");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    FuzzInit();
    MakeFolders();
    static const QMap<QString, QByteArray> outsideBefore = Tree(Work() + QStringLiteral("/outside"));
    const QString app = Work() + QStringLiteral("/app");
    const QString journal = TFileTransaction::UpdateJournalPath(app);
    Write(journal, FuzzBytes(data, size));

    TFileTransaction::Options options;
    options.root = app;
    options.journalPath = journal;
    options.log = [](const QString &) {};
    TFileTransaction transaction(std::move(options));
    TFileTransaction::Outcome outcome = TFileTransaction::Outcome::Failed;
    FuzzNeverThrows([&] { outcome = transaction.Recover(); });

    FUZZ_CHECK(outcome != TFileTransaction::Outcome::Nothing &&
               outcome != TFileTransaction::Outcome::Stopped);
    if (outcome != TFileTransaction::Outcome::Failed)
        FUZZ_CHECK(!QFileInfo::exists(journal));
    FUZZ_CHECK(Tree(Work() + QStringLiteral("/outside")) == outsideBefore);
    FUZZ_CHECK(
        QDir(Work()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot) ==
        QStringList({QStringLiteral("app"), QStringLiteral("g.zavupdate-new"), QStringLiteral("outside")}));
    return 0;
}
