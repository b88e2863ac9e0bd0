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
// link to profile 0. The rest is the journal.
// Owns: Source/Devices/uNumberedFolders.cpp TNumberedFolders::Recover TNumberedFolders::RunJournal
#include "Devices/uNumberedFolders.h"
#include "Foundation/uBrimConfigFile.h"
#include "Foundation/uConsts.h"
#include "Foundation/uSettingKeys.h"
#include "support/FuzzSupport.h"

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

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>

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

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    FuzzInit();
    if (size < 1 || size > 64 * 1024)
        return -1;
    const int layout = data[0];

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
    // stand without one (a gap), but never where the run took a folder away.
    const int total = ReadNameListTotal(*config, section);
    for (int n = 0; n < total; ++n)
        FUZZ_CHECK(Present(base + QString::number(n)) || n >= Profiles); // 0 .. Profiles - 1 were there
    return 0;
}
