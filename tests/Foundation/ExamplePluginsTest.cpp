#include "Foundation/uAtomicFile.h"
#include "Foundation/uConsts.h"
#include "Foundation/uExamplePlugins.h"
#include "Foundation/uExceptionNotifier.h"

#include "support/FileSizeLimit.h"
#include "support/LogCapture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <stdexcept>

#include <sys/stat.h>

namespace {

QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

void writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
    file.write(bytes);
}

QStringList entries(const QString &dir)
{
    return QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
}

mode_t modeOf(const QString &path)
{
    struct stat st
    {
    };
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_mode & 07777 : 0;
}

} // namespace

// An installed program (<prefix>/bin) with its examples under <prefix>/share, and a user's data
// folder apart from it.
class ExamplePlugins : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_install.isValid());
        ASSERT_TRUE(m_data.isValid());
        m_oldAppDir = AppDir();
        m_oldHeld = DataFolderHeld();
        QDir().mkpath(programDir());
        writeFile(examplesDir() + QStringLiteral("/Game.zap"), m_zap);
        writeFile(examplesDir() + QStringLiteral("/Game.zae"), m_zae);
        SetAppDir(m_data.path(), programDir());
    }
    void TearDown() override
    {
        SetAppDir(m_oldAppDir);
        SetDataFolderHeld(m_oldHeld);
    }
    QString programDir() const { return m_install.path() + QStringLiteral("/usr/bin"); }
    QString examplesDir() const
    {
        return m_install.path() + QStringLiteral("/usr/share/ZAV/ZAVConfig/plugins");
    }
    QString plugins() const { return m_data.path() + QStringLiteral("/plugins"); }

    QTemporaryDir m_install;
    QTemporaryDir m_data;
    QString m_oldAppDir;
    bool m_oldHeld = false;
    const QByteArray m_zap = "def PluginInfo():\n    return {}\n";
    const QByteArray m_zae = "print('running')\n";
};

TEST_F(ExamplePlugins, TheInstalledExamplesLieUnderShareBesideTheProgramsFolder)
{
    EXPECT_EQ(InstalledExamplePluginsDir(QStringLiteral("/usr/bin")),
              QStringLiteral("/usr/share/ZAV/ZAVConfig/plugins"));
    EXPECT_EQ(InstalledExamplePluginsDir(programDir()), examplesDir());
}

TEST_F(ExamplePlugins, AFirstStartCopiesTheInstalledExamplesIntoTheDataFolder)
{
    const mode_t oldMask = ::umask(002); // a group-writable default must not make them untrusted
    LogCapture log;
    OfferExamplePlugins(programDir());
    ::umask(oldMask);

    EXPECT_EQ(entries(plugins()), (QStringList{QStringLiteral("Game.zae"), QStringLiteral("Game.zap")}));
    EXPECT_EQ(readAll(plugins() + QStringLiteral("/Game.zap")), m_zap);
    EXPECT_EQ(readAll(plugins() + QStringLiteral("/Game.zae")), m_zae);
    EXPECT_EQ(modeOf(plugins()), mode_t(0755));
    EXPECT_EQ(modeOf(plugins() + QStringLiteral("/Game.zap")), mode_t(0644));
    EXPECT_EQ(entries(m_data.path()), QStringList{QStringLiteral("plugins")}); // nothing half made beside
    EXPECT_EQ(log.windowCount(QStringLiteral("Copied the example plug-ins Game.zae, Game.zap from %1 to %2/")
                                  .arg(examplesDir(), plugins())),
              1)
        << log.windowTexts().join(u'\n').toStdString();
}

TEST_F(ExamplePlugins, AnExistingPluginsFolderIsNeverChanged)
{
    // The user deleted one example and added a plug-in of their own; an empty folder stays empty too.
    struct Case
    {
        const char *name;
        QStringList files;
    };
    const Case cases[] = {
        {"edited", {QStringLiteral("Game.zap"), QStringLiteral("Mine.zap")}},
        {"emptied", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QDir(plugins()).removeRecursively();
        ASSERT_TRUE(QDir().mkpath(plugins()));
        for (const QString &file : c.files)
            writeFile(plugins() + u'/' + file, "mine\n");
        LogCapture log;
        OfferExamplePlugins(programDir());
        EXPECT_EQ(entries(plugins()), c.files);
        for (const QString &file : c.files)
            EXPECT_EQ(readAll(plugins() + u'/' + file), QByteArray("mine\n"));
        EXPECT_FALSE(log.windowHas(QStringLiteral("Copied the example plug-ins")));
    }
}

// cmake --install to a prefix the user can write: the program's folder is the data folder, and its
// first start copies the examples there as it does into a data folder apart from the program.
TEST_F(ExamplePlugins, AnInstallTheUserCanWriteGetsTheExamplesBesideTheProgram)
{
    SetAppDir(programDir());
    LogCapture log;
    OfferExamplePlugins(programDir());
    const QString beside = programDir() + QStringLiteral("/plugins");
    EXPECT_EQ(entries(beside), (QStringList{QStringLiteral("Game.zae"), QStringLiteral("Game.zap")}));
    EXPECT_EQ(readAll(beside + QStringLiteral("/Game.zap")), m_zap);
    EXPECT_EQ(log.windowCount(QStringLiteral("Copied the example plug-ins Game.zae, Game.zap from %1 to %2/")
                                  .arg(examplesDir(), beside)),
              1)
        << log.windowTexts().join(u'\n').toStdString();
    EXPECT_FALSE(QFileInfo::exists(plugins()));
}

TEST_F(ExamplePlugins, NothingIsCopiedWithoutInstalledExamples)
{
    // A build: its examples are already beside the program, and there is no share/ beside it.
    const QString build = m_data.path() + QStringLiteral("/elsewhere/bin");
    SetAppDir(build);
    OfferExamplePlugins(build);
    EXPECT_FALSE(QFileInfo::exists(build + QStringLiteral("/plugins")));

    SetAppDir(m_data.path(), programDir());
    OfferExamplePlugins(m_data.path() + QStringLiteral("/elsewhere/bin")); // no share/ beside it
    EXPECT_FALSE(QFileInfo::exists(plugins()));
}

TEST_F(ExamplePlugins, AFailedCopyLeavesNoPluginsFolderAndIsTriedAgainAtTheNextStart)
{
    IgnoreFileSizeLimitSignal();
    writeFile(examplesDir() + QStringLiteral("/Large.zae"), QByteArray(4096, 'x'));
    {
        ScopedFileSizeLimit limit(1024);
        ASSERT_TRUE(limit.ok());
        EXPECT_THROW(OfferExamplePlugins(programDir()), std::runtime_error);
    }
    EXPECT_TRUE(entries(m_data.path()).isEmpty()) << entries(m_data.path()).join(u' ').toStdString();

    OfferExamplePlugins(programDir());
    EXPECT_EQ(entries(plugins()).size(), 3);
}

TEST_F(ExamplePlugins, WhatAKilledCopyLeftIsRemovedAndAFolderStillBeingBuiltStays)
{
    // A copy still building holds its folder's lock; the start beside it neither removes nor uses it.
    QString why;
    TUnfinishedLock live;
    const QString building = MakeUnfinishedFolder(plugins(), live, &why);
    ASSERT_FALSE(building.isEmpty()) << why.toStdString();
    writeFile(building + QStringLiteral("/Game.zap"), m_zap);
    OfferExamplePlugins(programDir());
    EXPECT_TRUE(QFileInfo(building + QStringLiteral("/Game.zap")).isFile());
    EXPECT_EQ(entries(plugins()).size(), 2);

    // What a killed copy left (no one holds its lock) goes, with or without the data folder's lock.
    ASSERT_TRUE(QDir(plugins()).removeRecursively());
    live = TUnfinishedLock();
    OfferExamplePlugins(programDir());
    EXPECT_EQ(entries(m_data.path()), QStringList{QStringLiteral("plugins")});
    EXPECT_EQ(entries(plugins()).size(), 2);
}
