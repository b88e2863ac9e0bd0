// What writes cut short leave, wherever the program writes whole files: the start removes exactly
// the program's own leftovers, and never a file of the user's, however much it looks like one.
#include "MainWindow/uWritePlaces.h"

#include "Devices/uNumberedFolders.h"
#include "Foundation/uBrimConfigFile.h"
#include "Foundation/uConsts.h"
#include "Foundation/uUtils.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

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

// Only the program's own name for an unfinished write of a file it writes there goes, and only
// while this copy holds the data folder; with it the folders an Add was still building, and what a
// write left beside the file a linked settings file leads to.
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
    const QStringList all = exists();
    ASSERT_EQ(all.size(), qsizetype(std::size(files)));

    // Another copy may be writing: nothing goes.
    SetDataFolderHeld(false, QStringLiteral("the lock cannot be taken"));
    EXPECT_TRUE(RemoveUnfinishedWrites(ProgramWritePlaces()).isEmpty());
    EXPECT_EQ(exists(), all);
    EXPECT_TRUE(QFileInfo::exists(besideTarget));

    SetDataFolderHeld(true);
    const auto release = qScopeGuard([] { SetDataFolderHeld(false); });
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
