// What writes cut short leave, wherever the program writes whole files: the start removes exactly
// the program's own leftovers that no live writer holds, and never a file of the user's, however
// much it looks like one.
#include "MainWindow/uWritePlaces.h"

#include "Devices/uNumberedFolders.h"
#include "Foundation/uBrimConfigFile.h"
#include "Foundation/uConsts.h"
#include "Foundation/uUtils.h"
#include "support/FileBytes.h"
#include "support/UnfinishedWriter.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

class WritePlaces : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid() && m_elsewhere.isValid());
        m_oldAppDir = AppDir();
        SetAppDir(m_dir.path());
    }
    void TearDown() override
    {
        SetConfigFile(nullptr);
        SetAppDir(m_oldAppDir);
    }
    QString path(const QString &rel) const { return m_dir.path() + QLatin1Char('/') + rel; }

    QTemporaryDir m_dir, m_elsewhere;
    QString m_oldAppDir;
};

} // namespace

// Only the program's own name for an unfinished write of a file it writes there goes; with it the
// folders an Add was still building, and what a write left beside the file a linked settings file
// leads to. No writer of them lives, so they go whether this copy holds the data folder or not.
TEST_F(WritePlaces, OnlyTheProgramsUnfinishedWritesAreRemoved)
{
    const QString ini = QFileInfo(SettingsFilePath()).fileName();
    const QString unfinished = QStringLiteral(".zav-unfinished-");
    const QString journal = TNumberedFolders::JournalName;
    const struct
    {
        QString path;
        bool removed;
    } files[] = {
        // The user's own copies and folders.
        {ini + QStringLiteral(".backup"), false},
        {ini + QStringLiteral(".Before"), false},
        {ini + QStringLiteral(".nodBbc"), false},
        {QStringLiteral("profiles/base/0/wheelbase.json.backup"), false},
        {QStringLiteral("profiles/base/0/usereffects.json.Before"), false},
        {QStringLiteral("profiles/base/0/notes.txt"), false},
        {QStringLiteral("profiles/base/5/notes.txt"), false},
        {QStringLiteral("profiles/base/mine/.x") + unfinished + QStringLiteral("abcdef"), false},
        {QStringLiteral("logs/history.log.backup"), false},
        {QStringLiteral("presets/pedal-rx/0/pedal-rx.json.backup"), false},
        {QStringLiteral("help/ZAVConfig.html.backup"), false},
        {QStringLiteral("plugins/game/notes.py.backup"), false},
        // Near misses of the program's names.
        {QStringLiteral(".") + ini + unfinished + QStringLiteral("abc12"), false},
        {QStringLiteral(".") + ini + unfinished + QStringLiteral("abc-12"), false},
        {ini + unfinished + QStringLiteral("abc123"), false},
        {QStringLiteral(".notes.ini") + unfinished + QStringLiteral("abc123"), false},
        {QStringLiteral("profiles/base/x/.wheelbase.json") + unfinished + QStringLiteral("AbCdEf"), false},
        {QStringLiteral("presets/pedal-rx/1/.pedal-ry.json") + unfinished + QStringLiteral("XyZabc"), false},
        {QStringLiteral("profiles/base/.notes.json") + unfinished + QStringLiteral("AbCdEf"), false},
        {QStringLiteral("profiles/base/.x2") + unfinished + QStringLiteral("AbCdEf/wheelbase.json"), false},
        {QStringLiteral("plugins/game/.notes.py") + unfinished + QStringLiteral("abc-12"), false},
        // The program's own.
        {QStringLiteral(".") + ini + unfinished + QStringLiteral("nodBbc"), true},
        {QStringLiteral("profiles/base/0/.wheelbase.json") + unfinished + QStringLiteral("AbC9Ef"), true},
        {QStringLiteral("profiles/dd/3/.usereffects.json") + unfinished + QStringLiteral("qwerty"), true},
        {QStringLiteral("presets/pedal-rx/1/.pedal-rx.json") + unfinished + QStringLiteral("XyZ0bc"), true},
        {QStringLiteral("logs/.history.log") + unfinished + QStringLiteral("hHhHhH"), true},
        {QStringLiteral("help/.ZAVConfig.html") + unfinished + QStringLiteral("zzzzzz"), true},
        // A Delete's journal cut short, and the folders an Add was still building.
        {QStringLiteral("profiles/base/.") + journal + unfinished + QStringLiteral("Jj1Jj1"), true},
        {QStringLiteral("presets/handbrake/.") + journal + unfinished + QStringLiteral("Jj2Jj2"), true},
        {QStringLiteral("profiles/dd/.4") + unfinished + QStringLiteral("Ff1Ff1/wheelbase.json"), true},
        {QStringLiteral("presets/pedal-z/.0") + unfinished + QStringLiteral("Ff2Ff2/.pedal-z.json") +
             unfinished + QStringLiteral("Ff3Ff3"),
         true},
        // The plug-in store's and the script editor's writes.
        {QStringLiteral("plugins/game/sub/.race.zap") + unfinished + QStringLiteral("Pp1Pp1"), true},
        {QStringLiteral("plugins/.notes.py") + unfinished + QStringLiteral("Pp2Pp2"), true},
    };
    for (const auto &f : files) {
        const QString file = path(f.path);
        ASSERT_TRUE(QDir().mkpath(QFileInfo(file).path()));
        QFile out(file);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.write("{}");
    }
    // The settings file is a link to a file elsewhere; what a write left beside that file goes,
    // the user's files beside it stay.
    const QString target = m_elsewhere.filePath(QStringLiteral("shared.ini"));
    const QString besideTarget = m_elsewhere.filePath(QStringLiteral(".shared.ini") + unfinished + "Ll1Ll1");
    const QString usersBesideTarget =
        m_elsewhere.filePath(QStringLiteral(".other.ini") + unfinished + "Ll1Ll1");
    for (const QString &file : {target, besideTarget, usersBesideTarget}) {
        QFile out(file);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.write("[General]\r\n");
    }
    ASSERT_TRUE(QFile::link(target, SettingsFilePath()));
    const auto exists = [&] {
        QStringList present;
        for (const auto &f : files)
            if (QFileInfo::exists(path(f.path)))
                present << f.path;
        return present;
    };
    ASSERT_EQ(exists().size(), qsizetype(std::size(files)));

    SetDataFolderHeld(false, QStringLiteral("the lock cannot be taken"));
    RemoveUnfinishedWrites(ProgramWritePlaces());
    for (const auto &f : files)
        EXPECT_EQ(QFileInfo::exists(path(f.path)), !f.removed) << f.path.toStdString();
    // The half-built folders went whole.
    EXPECT_FALSE(QFileInfo::exists(path(QStringLiteral("profiles/dd/.4") + unfinished + "Ff1Ff1")));
    EXPECT_FALSE(QFileInfo::exists(path(QStringLiteral("presets/pedal-z/.0") + unfinished + "Ff2Ff2")));
    EXPECT_FALSE(QFileInfo::exists(besideTarget));
    EXPECT_TRUE(QFileInfo::exists(usersBesideTarget));
    EXPECT_TRUE(QFileInfo::exists(target));
}

// The script the editor has open lies outside the data folder: what a save of it left goes, and
// nothing else of that folder.
TEST_F(WritePlaces, BesideTheOpenScript)
{
    const QString script = m_elsewhere.filePath(QStringLiteral("race.py"));
    const QString left = m_elsewhere.filePath(QStringLiteral(".race.py.zav-unfinished-Ss1Ss1"));
    const QString users = m_elsewhere.filePath(QStringLiteral(".lap.py.zav-unfinished-Ss1Ss1"));
    for (const QString &file : {script, left, users}) {
        QFile out(file);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.write("print(1)\n");
    }
    auto config = std::make_unique<TBrimConfig>();
    config->SetPath(SettingsFilePath());
    SetConfigFile(config.get());
    config->Write(Keys::Plugins::LastScript, script);
    SetDataFolderHeld(true);
    const auto release = qScopeGuard([] { SetDataFolderHeld(false); });
    EXPECT_EQ(RemoveUnfinishedWrites(ProgramWritePlaces()), QStringList{left});
    EXPECT_TRUE(QFileInfo::exists(script));
    EXPECT_TRUE(QFileInfo::exists(users));
}

namespace {

// The program's names for unfinished writes and half-built folders in folder; a half-built folder's
// marker beside it counts with the folder.
QStringList Unfinished(const QString &folder)
{
    QStringList paths;
    for (const QString &name : QDir(folder).entryList({QStringLiteral("*.zav-unfinished-*")},
                                                      QDir::Files | QDir::Dirs | QDir::Hidden)) {
        const QString building = UnfinishedFolderOfMarker(name);
        const QString path = folder + QLatin1Char('/') + (building.isEmpty() ? name : building);
        if (!paths.contains(path))
            paths << path;
    }
    return paths;
}

// The paths with their folders' links resolved, sorted.
QStringList Resolved(const QStringList &paths)
{
    QStringList real;
    for (const QString &path : paths)
        real << QFileInfo(QFileInfo(path).path()).canonicalFilePath() + QLatin1Char('/') +
                    QFileInfo(path).fileName();
    real.sort();
    return real;
}

} // namespace

// The places the start looks at outside the data folder may be another install's too: the file a
// linked settings file leads to, a plug-in folder and a preset store reached through links, the
// folder of the open script. A writer in another process at that moment keeps its unfinished file
// or half-built folder there, as in the data folder, and its write ends well; what a killed writer
// left goes.
TEST_F(WritePlaces, AWriteOfALiveWriterStaysWhereverItLies)
{
    const QString shared = m_elsewhere.path();
    for (const char *folder : {"plugins", "pedal-ry", "scripts"})
        ASSERT_TRUE(QDir(shared).mkpath(QString::fromLatin1(folder)));
    ASSERT_TRUE(QDir().mkpath(path(QStringLiteral("presets"))) &&
                QDir().mkpath(path(QStringLiteral("logs"))));
    ASSERT_TRUE(QFile::link(shared + QStringLiteral("/plugins"), path(QStringLiteral("plugins"))));
    ASSERT_TRUE(QFile::link(shared + QStringLiteral("/pedal-ry"), path(QStringLiteral("presets/pedal-ry"))));
    const QString settings = shared + QStringLiteral("/shared.ini");
    const QString script = shared + QStringLiteral("/scripts/race.py");
    ASSERT_TRUE(WriteFileBytes(settings, "[General]\r\n") && WriteFileBytes(script, "print(1)\n"));
    ASSERT_TRUE(QFile::link(settings, SettingsFilePath()));
    auto config = std::make_unique<TBrimConfig>();
    config->SetPath(SettingsFilePath());
    SetConfigFile(config.get());
    config->Write(Keys::Plugins::LastScript, script);

    const struct
    {
        const char *what;
        QString folder; // where the writer's unfinished write lies
        QString file;   // the file written, or the store a numbered folder is added to
        int number;     // the numbered folder added, -1 for a file
    } rows[] = {
        {"beside the settings file's link target", shared, settings, -1},
        {"in a plug-in folder reached through a link", shared + QStringLiteral("/plugins"),
         path(QStringLiteral("plugins/lap.py")), -1},
        {"in a preset store reached through a link", shared + QStringLiteral("/pedal-ry"),
         path(QStringLiteral("presets/pedal-ry")), 2},
        {"beside the open script", shared + QStringLiteral("/scripts"), script, -1},
        {"in the data folder", path(QStringLiteral("logs")), path(QStringLiteral("logs/history.log")), -1},
    };
    const auto start = [](TUnfinishedWriter &writer, const auto &row, int offset) {
        return row.number < 0 ? writer.StartFile(row.file, QString::fromLatin1(row.what))
                              : writer.StartFolder(row.file, row.number + offset);
    };
    // The killed writers first, so that what they left is known.
    QStringList left;
    for (const auto &row : rows) {
        TUnfinishedWriter dead;
        ASSERT_TRUE(start(dead, row, 1)) << row.what;
        dead.Kill();
        ASSERT_EQ(Unfinished(row.folder).size(), 1) << row.what;
        left << Unfinished(row.folder);
    }
    std::vector<std::unique_ptr<TUnfinishedWriter>> live;
    for (const auto &row : rows) {
        live.push_back(std::make_unique<TUnfinishedWriter>());
        ASSERT_TRUE(start(*live.back(), row, 0)) << row.what;
    }

    SetDataFolderHeld(true);
    const auto release = qScopeGuard([] { SetDataFolderHeld(false); });
    const QStringList removed = Resolved(RemoveUnfinishedWrites(ProgramWritePlaces()));
    EXPECT_EQ(removed, Resolved(left)) << removed.join(u' ').toStdString();

    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const auto &row = rows[i];
        EXPECT_EQ(live[i]->Finish(), QStringLiteral("written")) << row.what;
        if (row.number < 0) {
            EXPECT_EQ(ReadFileBytes(row.file), QByteArray(row.what)) << row.what;
        } else {
            EXPECT_TRUE(QFileInfo::exists(row.file + QStringLiteral("/%1/entry.json").arg(row.number)))
                << row.what;
        }
        EXPECT_EQ(Unfinished(row.folder), QStringList()) << row.what;
    }
}
