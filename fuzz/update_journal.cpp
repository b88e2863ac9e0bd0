// The updater's journal (ZAVUpdater.journal beside the program), read by the program's start and by
// the updater to finish or take back an update cut short. Whatever it holds, Recover ends with an
// outcome and touches nothing outside the program's folder: not beside it, and not where a link
// inside it leads.
// Owns: Source/Platform/uFileTransaction.cpp TFileTransaction::Recover TFileTransaction::readJournal TFileTransaction::forward TFileTransaction::rollBack TFileTransaction::setJournalAside TFileTransaction::removeJournal TFileTransaction::reallyInside TFileTransaction::inside TFileTransaction::Inside TFileTransaction::resolved
#include "Platform/uFileTransaction.h"
#include "support/FuzzSupport.h"
#include "support/TextMutator.h"

#include <QByteArray>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <utility>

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

// Paths a journal may name in this folder set: what MakeFolders made, and ways out of it.
const char *const KnownPaths[] = {"x",    "sub",    "sub/y",  "link",   "link/f", "link/empty",
                                  "link/g", "../outside/f", "../g", "/tmp", "sub/../x", ""};

} // namespace

// Structure-aware half of the mutations: a path of the journal ("target" values and "dirs"
// entries) is replaced by one of the known paths, or a state or an "existed" is switched; the
// other half are libFuzzer's byte mutations.
extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t *data, std::size_t size, std::size_t maxSize,
                                               unsigned int seed)
{
    return FuzzMutateText(data, size, maxSize, seed, [](std::string &text, FuzzPick &pick) {
        // The quoted strings: each is a place a path or a state may stand.
        const auto strings = FuzzQuotedStrings(text);
        if (!strings.empty()) {
            const auto [from, length] = strings[pick(strings.size())];
            const std::string word = text.substr(from, length);
            std::string by;
            if (word == "commit" || word == "rollback" || word == "prepare")
                by = pick(2) ? "rollback" : "commit";
            else
                by = KnownPaths[pick(std::size(KnownPaths))];
            text.replace(from, length, by);
            return true;
        }
        const bool toFalse = pick(2) != 0;
        const std::size_t at = text.find(toFalse ? "true" : "false");
        if (at == std::string::npos)
            return false;
        text.replace(at, toFalse ? 4 : 5, toFalse ? "false" : "true");
        return true;
    });
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    FuzzInit();
    MakeFolders();
    static const QMap<QString, QByteArray> outsideBefore = FuzzFolderTree(Work() + QStringLiteral("/outside"));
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
    FUZZ_CHECK(FuzzFolderTree(Work() + QStringLiteral("/outside")) == outsideBefore);
    FUZZ_CHECK(
        QDir(Work()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot) ==
        QStringList({QStringLiteral("app"), QStringLiteral("g.zavupdate-new"), QStringLiteral("outside")}));
    return 0;
}
