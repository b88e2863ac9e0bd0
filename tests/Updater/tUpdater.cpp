#include "Platform/uInstanceLock.h"
#include "Services/auAutoUpgrader.h"
#include "Updater/uUpdater.h"
#include "support/FileBytes.h"
#include "support/ProcessUntil.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

const QString Md5 = QStringLiteral("0123456789abcdef0123456789abcdef");

class UpdaterTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        m_app = m_dir.path() + QStringLiteral("/app");
        m_program = m_app + QStringLiteral("/ZAVConfig");
        m_staging = m_dir.path() + QStringLiteral("/staging");
        m_queue = m_dir.path() + QStringLiteral("/UpgraderQueue.txt");
        ASSERT_TRUE(QDir().mkpath(m_app) && QDir().mkpath(m_staging));
        ASSERT_TRUE(WriteFileBytes(m_program, "old program"));
    }

    void stage(int index, const QByteArray &data)
    {
        const QString name = UpdateInfo::StagedFileName(Md5, index);
        ASSERT_TRUE(WriteFileBytes(m_staging + u'/' + name, data));
    }

    TUpdater::Result run(const QString &lastFile, int lockWaitMs = 0)
    {
        TUpdater::Options o;
        o.arguments = {QStringLiteral("ZAVUpdater"), m_program, lastFile};
        o.workingDir = m_staging;
        o.queueFile = m_queue;
        o.lockWaitMs = lockWaitMs;
        o.restart = false;
        o.log = [this](const QString &line) { m_log << line; };
        return TUpdater(o).Run();
    }

    QTemporaryDir m_dir;
    QString m_app, m_program, m_staging, m_queue;
    QStringList m_log;
};

} // namespace

TEST_F(UpdaterTest, ReplacesTheProgramAndKeepsTheOldOne)
{
    stage(0, "new program");
    EXPECT_EQ(run(Md5 + QStringLiteral(".zav")), TUpdater::Done) << m_log.join(u'\n').toStdString();
    EXPECT_EQ(ReadFileBytes(m_program), "new program");
    EXPECT_EQ(ReadFileBytes(m_program + QStringLiteral(".old")), "old program");
    EXPECT_TRUE(QFileInfo(m_program).isExecutable());
    // Nothing half-written is left beside it, and the downloads are gone.
    EXPECT_EQ(QDir(m_app).entryList(QDir::Files, QDir::Name), (QStringList{"ZAVConfig", "ZAVConfig.old"}));
    EXPECT_TRUE(QDir(m_staging).entryList(QDir::Files).isEmpty());
}

TEST_F(UpdaterTest, QueueFilePlacesTheFirstFilesAndTheLastIsTheProgram)
{
    stage(0, "data");
    stage(1, "help");
    stage(2, "new program");
    ASSERT_TRUE(
        WriteFileBytes(m_queue, UpdateInfo::QueueFileContents({m_app + QStringLiteral("/sub/data.bin"),
                                                               m_app + QStringLiteral("/help/x.html")})));
    EXPECT_EQ(run(Md5 + QStringLiteral(".2.zav")), TUpdater::Done) << m_log.join(u'\n').toStdString();
    EXPECT_EQ(ReadFileBytes(m_app + QStringLiteral("/sub/data.bin")), "data");
    EXPECT_EQ(ReadFileBytes(m_app + QStringLiteral("/help/x.html")), "help");
    EXPECT_EQ(ReadFileBytes(m_program), "new program");
    EXPECT_FALSE(QFile::exists(m_queue));
}

TEST_F(UpdaterTest, RefusesBeforeChangingAnything)
{
    struct Case
    {
        const char *what;
        QString lastFile;
        QStringList queue; // empty: no queue file
        TUpdater::Result result;
    };
    const Case cases[] = {
        {"missing second file", Md5 + QStringLiteral(".1.zav"), {}, TUpdater::MissingFile},
        {"bad name", QStringLiteral("../x.zav"), {}, TUpdater::BadArguments},
        {"outside", Md5 + QStringLiteral(".zav"), {QStringLiteral("/etc/zav-test")}, TUpdater::RefusedTarget},
        {"climbing out",
         Md5 + QStringLiteral(".zav"),
         {m_app + QStringLiteral("/../x")},
         TUpdater::RefusedTarget},
        {"too many places",
         Md5 + QStringLiteral(".zav"),
         {m_app + QStringLiteral("/a"), m_app + QStringLiteral("/b")},
         TUpdater::RefusedTarget},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        stage(0, "new program");
        QFile::remove(m_queue);
        if (!c.queue.isEmpty()) {
            ASSERT_TRUE(WriteFileBytes(m_queue, UpdateInfo::QueueFileContents(c.queue)));
        }
        EXPECT_EQ(run(c.lastFile), c.result);
        EXPECT_EQ(ReadFileBytes(m_program), "old program");
        EXPECT_FALSE(QFile::exists(m_program + QStringLiteral(".old")));
        EXPECT_FALSE(QFile::exists(m_dir.path() + QStringLiteral("/x")));
    }
}

TEST_F(UpdaterTest, WaitsForTheProgramsLock)
{
    stage(0, "new program");
    TInstanceLock running(InstanceLockPath(QFileInfo(m_program).absolutePath()));
    ASSERT_EQ(running.TryLock(), TInstanceLock::TResult::Locked);
    EXPECT_EQ(run(Md5 + QStringLiteral(".zav"), 50), TUpdater::ProgramStillRunning);
    EXPECT_EQ(ReadFileBytes(m_program), "old program");
    running.Unlock();
    EXPECT_EQ(run(Md5 + QStringLiteral(".zav"), 50), TUpdater::Done);
    EXPECT_EQ(ReadFileBytes(m_program), "new program");
}

// The installed program end to end: started as the program starts it, it replaces a dummy
// program and starts the new one.
TEST_F(UpdaterTest, UpdaterProgramReplacesAndRestarts)
{
    const QString marker = m_dir.path() + QStringLiteral("/restarted");
    ASSERT_TRUE(WriteFileBytes(m_program, "#!/bin/sh\necho old\n"));
    stage(0, QStringLiteral("#!/bin/sh\ntouch '%1'\n").arg(marker).toUtf8());
    QProcess updater;
    updater.setProgram(QStringLiteral(ZAV_UPDATER_PATH));
    updater.setArguments({m_program, Md5 + QStringLiteral(".zav")});
    updater.setWorkingDirectory(m_staging);
    // Its own runtime folder, so no queue file of another run is read.
    const QString runtime = m_dir.path() + QStringLiteral("/runtime");
    ASSERT_TRUE(QDir().mkpath(runtime));
    QFile::setPermissions(runtime, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
    updater.setProcessEnvironment(env);
    updater.start();
    ASSERT_TRUE(updater.waitForFinished(60000));
    EXPECT_EQ(updater.exitCode(), 0) << updater.readAllStandardError().toStdString();
    EXPECT_EQ(ReadFileBytes(m_program + QStringLiteral(".old")), "#!/bin/sh\necho old\n");
    EXPECT_TRUE(QFileInfo(m_program).isExecutable());
    EXPECT_TRUE(ProcessUntil([&] { return QFile::exists(marker); }));
}
