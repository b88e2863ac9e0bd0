// The journal of a numbered-folder Delete run on real folders, as the next start runs what a kill
// left (TNumberedFolders::Recover, which runs the journal). The journal lies in a folder the user
// may edit, so whatever it says: no profile folder is lost (only the folder set aside for deleting
// may go) or ends outside the data folder, nothing outside the data folder changes, and after a run
// that finished every listed entry names a folder that is there (or a number that had none before).
//
// Each input gets a data folder of its own (a fresh temporary folder): user profiles 0 to 5, each
// a folder with a file naming it, listed in the settings file. The input's first byte picks what
// else lies there: bit 0, the folder set aside for deleting (holding a profile being deleted); bit
// 1, profile 2 is a link to a folder outside the data folder; bit 2, the folder set aside is a
// link to profile 0; bits 3 to 5, a value m from 1 to 6, folder m - 1 is missing (the one a Delete
// set aside, the one a move left empty, or an entry without folder). The rest is the journal.
// Owns: Source/Devices/uNumberedFolders.cpp TNumberedFolders::Recover TNumberedFolders::RunJournal
#include "Devices/uNumberedFolders.h"
#include "Foundation/uBrimConfigFile.h"
#include "Foundation/uConsts.h"
#include "Foundation/uSettingKeys.h"
#include "support/FuzzSupport.h"
#include "support/TextMutator.h"

#include <QByteArray>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QMultiMap>
#include <QScopeGuard>
#include <QString>
#include <QTemporaryDir>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr int Profiles = 6;

void Write(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size())
        FuzzFail("cannot write " + path.toStdString());
}

// Anything at path, also a link that leads nowhere.
bool Present(const QString &path)
{
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::symlink_status(path.toStdString(), ec));
}

// The profiles in the numbered folders of base (through links too): what each one's "id" file
// says, by the folder number it sits in.
QMultiMap<QByteArray, int> ProfilesIn(const QString &base)
{
    QMultiMap<QByteArray, int> profiles;
    for (const QString &name : QDir(base).entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden)) {
        bool number = false;
        const int n = name.toInt(&number);
        QFile id(base + name + QStringLiteral("/id"));
        if (number && id.open(QIODevice::ReadOnly))
            profiles.insert(id.readAll(), n);
    }
    return profiles;
}

void MakeProfile(const QString &folder, const QByteArray &id)
{
    if (!QDir().mkpath(folder))
        FuzzFail("cannot make " + folder.toStdString());
    Write(folder + QStringLiteral("/id"), id);
    Write(folder + QStringLiteral("/wheelbase.json"), "{}");
}

} // namespace

// Structure-aware half of the mutations: the first byte gets another layout, or leaves out the
// folder the journal deletes (as a Delete cut short leaves it) with something set aside or not; a number of
// the journal, half the time the deleted entry's, becomes one of the folder numbers around the six
// profiles; the phase is switched. The other half are libFuzzer's byte mutations.
extern "C" std::size_t LLVMFuzzerMutate(std::uint8_t *data, std::size_t size, std::size_t maxSize);
extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t *data, std::size_t size, std::size_t maxSize,
                                               unsigned int seed)
{
    if (seed % 2 == 0 || size < 2)
        return LLVMFuzzerMutate(data, size, maxSize);
    const unsigned pick = seed / 2;
    std::string text(reinterpret_cast<const char *>(data), size);
    const auto layout = [&](int aside, int missing) {
        text[0] = static_cast<char>((text[0] & 2) | aside | (missing << 3));
    };
    static constexpr int Asides[] = {0, 1, 4}; // nothing set aside, a folder, a link to profile 0
    switch (pick % 4) {
    case 0: {
        layout(Asides[(pick / 4) % 3], static_cast<int>((pick / 12) % 7));
        if ((pick / 84) % 2)
            text[0] = static_cast<char>(text[0] ^ 2);
        break;
    }
    case 1: {
        const std::size_t colon = text.find(':', text.find("\"delete\""));
        const int deleted = colon == std::string::npos ? -1 : std::atoi(text.c_str() + colon + 1);
        if (deleted < 0 || deleted >= Profiles)
            return LLVMFuzzerMutate(data, size, maxSize);
        layout(Asides[(pick / 4) % 3], deleted + 1);
        break;
    }
    case 2: {
        std::vector<std::pair<std::size_t, std::size_t>> numbers;
        for (std::size_t at = 1; at < text.size();) {
            const std::size_t end = text.find_first_not_of("0123456789", at);
            const std::size_t stop = end == std::string::npos ? text.size() : end;
            if (stop > at && std::isdigit(static_cast<unsigned char>(text[at])))
                numbers.emplace_back(at, stop - at);
            at = stop == at ? at + 1 : stop;
        }
        if (numbers.empty())
            return LLVMFuzzerMutate(data, size, maxSize);
        static constexpr int Values[] = {0, 1, 2, 3, 4, 5, 6, 7, 13};
        FuzzPick choose(pick / 4);
        // Half the time the deleted entry's number, which decides what the run sets aside and
        // deletes (one past the list among the values); else any number of the journal.
        std::size_t which = choose(numbers.size());
        if (const std::size_t key = text.find("\"delete\""); key != std::string::npos && choose(2) == 0)
            for (std::size_t n = 0; n < numbers.size(); ++n)
                if (numbers[n].first > key) {
                    which = n;
                    break;
                }
        const auto [from, length] = numbers[which];
        text.replace(from, length, std::to_string(Values[choose(std::size(Values))]));
        break;
    }
    default: {
        const bool toMove = (pick / 4) % 2;
        const std::size_t at = text.find(toMove ? "\"delete\"" : "\"move\"", text.find("\"phase\""));
        if (at == std::string::npos)
            return LLVMFuzzerMutate(data, size, maxSize);
        text.replace(at, toMove ? 8 : 6, toMove ? "\"move\"" : "\"delete\"");
    }
    }
    if (text.size() > maxSize)
        return LLVMFuzzerMutate(data, size, maxSize);
    std::memcpy(data, text.data(), text.size());
    return text.size();
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    FuzzInit();
    if (size < 1 || size > 64 * 1024)
        return -1;
    const int layout = data[0];
    const int missing = ((layout >> 3) & 7) - 1; // -1 and 6: none

    QTemporaryDir root(QDir::tempPath() + QStringLiteral("/zav-fuzz-renumber.XXXXXX"));
    if (!root.isValid())
        FuzzFail("no temporary folder");
    const QString top = QDir(root.path()).absolutePath();
    const QString dataFolder = top + QStringLiteral("/data/");
    const QString outside = top + QStringLiteral("/outside");
    const QString base = dataFolder + QStringLiteral("profiles/base/");
    const QString section = QString::fromLatin1(Keys::NameList::UserProfiles);
    MakeProfile(outside + QStringLiteral("/linked"), "linked, outside");
    Write(outside + QStringLiteral("/f"), "the user's");
    for (int n = 0; n < Profiles; ++n) {
        if (n == missing)
            continue;
        if (n == 2 && (layout & 2)) {
            if (!QFile::link(QStringLiteral("../../../outside/linked"), base + QStringLiteral("2")))
                FuzzFail("cannot make the link");
            continue;
        }
        MakeProfile(base + QString::number(n), "profile " + QByteArray::number(n));
    }
    const QString aside = base + TNumberedFolders::AsideName;
    if (layout & 1)
        MakeProfile(aside, "being deleted");
    else if ((layout & 4) && !QFile::link(QStringLiteral("0"), aside))
        FuzzFail("cannot make the link");
    const QString journal = base + TNumberedFolders::JournalName;
    Write(journal, FuzzBytes(data + 1, size - 1));

    SetAppDir(dataFolder);
    const auto restoreAppDir = qScopeGuard([] { SetAppDir(QString::fromStdString(FuzzWorkDir())); });
    auto config = std::make_unique<TBrimConfig>();
    config->SetPath(dataFolder + QStringLiteral("ZAVConfig.ini"));
    {
        TBrimConfig::Batch batch(*config);
        for (int n = 0; n < Profiles; ++n)
            config->WriteString(section, Keys::NameList::NameKey(n), QStringLiteral("User %1").arg(n + 1));
        config->WriteInteger(section, QStringLiteral("Total"), Profiles);
        batch.Commit();
    }
    SetConfigFile(config.get());
    const auto noStore = qScopeGuard([] { SetConfigFile(nullptr); });

    const QMap<QString, QByteArray> outsideBefore = FuzzFolderTree(outside);
    const QMultiMap<QByteArray, int> profilesBefore = ProfilesIn(base);

    const TNumberedFolders store(base, section, QStringLiteral("Profile"));
    bool finished = false;
    FuzzNeverThrows([&] { finished = store.Recover(); });

    FUZZ_CHECK(FuzzFolderTree(outside) == outsideBefore);
    FUZZ_CHECK(QDir(top).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot) ==
               QStringList({QStringLiteral("data"), QStringLiteral("outside")}));
    // Every profile is still in a numbered folder of the store; only the one set aside may be gone.
    const QMultiMap<QByteArray, int> profilesAfter = ProfilesIn(base);
    for (const QByteArray &id : profilesBefore.uniqueKeys())
        FUZZ_CHECK(profilesAfter.count(id) == profilesBefore.count(id));
    for (const QByteArray &id : profilesAfter.uniqueKeys())
        FUZZ_CHECK(profilesBefore.contains(id) || id == "being deleted");
    if (!finished || Present(journal))
        return 0;
    // A journal names the entries, not the folders: where a folder was missing before, a name may
    // stand without one (a gap, which moves down with the names), but never where the run took a
    // folder away. Numbers from Profiles up had none.
    const int total = ReadNameListTotal(*config, section);
    int gaps = 0;
    for (int n = 0; n < std::min(total, Profiles); ++n)
        gaps += Present(base + QString::number(n)) ? 0 : 1;
    FUZZ_CHECK(gaps <= (missing >= 0 && missing < Profiles ? 1 : 0));
    return 0;
}
