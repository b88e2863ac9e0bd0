#include "Foundation/uAtomicFile.h"
#include "Platform/uFileTransaction.h"
#include "Platform/uInstanceLock.h"
#include "Services/auAutoUpgrader.h"
#include "Updater/uUpdater.h"
#include "support/FileBytes.h"
#include "support/OtherUser.h"
#include "support/ProcessUntil.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QScopeGuard>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <stdexcept>

#include <signal.h>
#include <sys/resource.h>

namespace {

const QString Md5 = QStringLiteral("0123456789abcdef0123456789abcdef");

// An environment variable set for a scope, as another home or login would have it.
class ScopedEnv
{
public:
    ScopedEnv(const char *name, const QString &value)
        : m_name(name), m_had(qEnvironmentVariableIsSet(name)), m_old(qgetenv(name))
    {
        qputenv(name, QFile::encodeName(value));
    }
    ~ScopedEnv()
    {
        if (m_had)
            qputenv(m_name, m_old);
        else
            qunsetenv(m_name);
    }
    ScopedEnv(const ScopedEnv &) = delete;
    ScopedEnv &operator=(const ScopedEnv &) = delete;

private:
    const char *m_name;
    bool m_had;
    QByteArray m_old;
};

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
    EXPECT_EQ(ReadFileBytes(m_program + QStringLiteral(".zavupdate-old")), "old program");
    EXPECT_TRUE(QFileInfo(m_program).isExecutable());
    // Nothing half-written is left beside it, and the downloads are gone.
    EXPECT_EQ(QDir(m_app).entryList(QDir::Files, QDir::Name),
              (QStringList{"ZAVConfig", "ZAVConfig.zavupdate-old"}));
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
        EXPECT_EQ(QDir(m_app).entryList(QDir::Files, QDir::Name), QStringList{"ZAVConfig"});
        EXPECT_FALSE(QFile::exists(m_dir.path() + QStringLiteral("/x")));
    }
}

namespace {

// Every name below folder (links not followed) with its content, "/" for a folder.
std::map<QString, QByteArray> TreeOf(const QString &folder)
{
    std::map<QString, QByteArray> tree;
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QFileInfo info(path);
        if (it.fileName() == QLatin1String(".zavui.lock"))
            continue;
        tree[QDir(folder).relativeFilePath(path)] = info.isSymLink() ? "-> " + info.symLinkTarget().toUtf8()
                                                    : info.isDir()   ? "/"
                                                                     : ReadFileBytes(path);
    }
    return tree;
}

} // namespace

// The checks must look at the file the system reads, not at the line's text: a line the file system
// would read as another path (cut at a NUL, a "..", a link on the way, a character the file name
// encoding does not keep) is refused before anything changes, and so is one file named twice under
// two spellings (which would lose the old program).
TEST_F(UpdaterTest, RefusesAQueueLineTheFileSystemWouldReadOtherwise)
{
    const QString outside = m_dir.path() + QStringLiteral("/outside");
    ASSERT_TRUE(QDir().mkpath(m_app + QStringLiteral("/help")) && QDir().mkpath(outside));
    ASSERT_TRUE(WriteFileBytes(m_app + QStringLiteral("/help/x.html"), "old help"));
    ASSERT_TRUE(WriteFileBytes(outside + QStringLiteral("/f"), "the user's"));
    ASSERT_TRUE(QFile::link(QStringLiteral("../outside"), m_app + QStringLiteral("/link")));
    ASSERT_TRUE(QFile::link(QStringLiteral("."), m_app + QStringLiteral("/self")));
    ASSERT_TRUE(QFile::link(QStringLiteral("../nowhere"), m_app + QStringLiteral("/gone")));
    ASSERT_TRUE(QFile::link(QStringLiteral("help/x.html"), m_app + QStringLiteral("/tolink")));
    const QString help = m_app + QStringLiteral("/help/x.html");
    const QString nul(QChar(0));

    struct Case
    {
        const char *what;
        QStringList queue;
        int line; // the line the log names; 0: a refused target
    };
    const Case cases[] = {
        {"NUL: the program under a second spelling", {m_program + nul}, 1},
        {"NUL: through the link out", {m_app + QStringLiteral("/link") + nul + QStringLiteral("/../x")}, 1},
        {"NUL in the second line", {help, m_app + QStringLiteral("/y") + nul + QStringLiteral("z")}, 2},
        {"line feed", {help + QStringLiteral("\n")}, 1},
        {"carriage return", {QStringLiteral("\r") + help}, 1},
        {"tab", {m_app + QStringLiteral("/help\t/x.html")}, 1},
        {"unit separator", {m_app + QStringLiteral("/\x1f")}, 1},
        {"trailing slash", {help + QStringLiteral("/")}, 1},
        {"doubled slash", {m_app + QStringLiteral("//help/x.html")}, 1},
        {"dot", {m_app + QStringLiteral("/./help/x.html")}, 1},
        {"dot dot: the program again", {m_app + QStringLiteral("/help/../ZAVConfig")}, 1},
        {"dot dot through the link out", {m_app + QStringLiteral("/link/../app/help/x.html")}, 1},
        {"relative", {QStringLiteral("help/x.html")}, 1},
        // The file name encoding makes both U+FFFD: one file under two spellings.
        {"lone surrogates",
         {m_app + QStringLiteral("/x") + QChar(0xD800), m_app + QStringLiteral("/x") + QChar(0xDC00)},
         1},
        {"the program through a link back in", {m_app + QStringLiteral("/self/ZAVConfig")}, 0},
        {"one file under two spellings", {help, m_app + QStringLiteral("/self/help/x.html")}, 0},
        {"a file outside through the link", {m_app + QStringLiteral("/link/f")}, 0},
        {"a new file outside through the link", {m_app + QStringLiteral("/link/new")}, 0},
        {"a new folder outside through the link", {m_app + QStringLiteral("/link/new/x")}, 0},
        {"a link that leads nowhere on the way", {m_app + QStringLiteral("/gone/x")}, 0},
        {"a link", {m_app + QStringLiteral("/tolink")}, 0},
        {"a folder", {m_app + QStringLiteral("/help")}, 0},
        {"a target on the way of another",
         {m_app + QStringLiteral("/new"), m_app + QStringLiteral("/new/x")},
         0},
        {"the lock file", {m_app + QStringLiteral("/.zavui.lock")}, 0},
        {"the journal", {m_app + QStringLiteral("/ZAVUpdater.journal")}, 0},
        {"the queue file", {m_queue}, 0},
        // A folder made on the way under one of the update's own names would stand where the
        // update writes that file: the kept copy of the old program could not be written.
        {"the program's kept copy as a folder on the way", {m_program + QStringLiteral(".zavupdate-old/x")}, 0},
        {"the program's kept copy on the way through the link back in",
         {m_app + QStringLiteral("/self/ZAVConfig.zavupdate-old/x")},
         0},
        {"a new copy as a folder on the way", {m_app + QStringLiteral("/help/x.html.zavupdate-new/y")}, 0},
        {"a backup as a folder on the way", {help + QStringLiteral(".zavupdate-bak/y")}, 0},
        {"an own name further up the way", {m_app + QStringLiteral("/a.zavupdate-old/b/c")}, 0},
        {"the journal as a folder on the way", {m_app + QStringLiteral("/ZAVUpdater.journal/x")}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        for (int i = 0; i <= c.queue.size(); ++i)
            stage(i, "new " + QByteArray::number(i));
        ASSERT_TRUE(WriteFileBytes(m_queue, UpdateInfo::QueueFileContents(c.queue)));
        const std::map<QString, QByteArray> before = TreeOf(m_dir.path());
        m_log.clear();
        EXPECT_EQ(run(UpdateInfo::StagedFileName(Md5, int(c.queue.size()))), TUpdater::RefusedTarget)
            << m_log.join(u'\n').toStdString();
        EXPECT_TRUE(TreeOf(m_dir.path()) == before);
        EXPECT_EQ(ReadFileBytes(m_program), "old program");
        const QString said = c.line > 0 ? QStringLiteral("Refused line %1 of ").arg(c.line)
                                        : QStringLiteral("Refused target ");
        EXPECT_EQ(m_log.filter(said).size(), 1) << m_log.join(u'\n').toStdString();
        // The log shows a control character as its code, never as itself.
        for (const QString &line : std::as_const(m_log))
            for (const QChar ch : line)
                EXPECT_GE(ch.unicode(), 32) << line.toStdString();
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

// A lock file the user may read but not write (left in the user's program folder by a start under
// sudo) keeps no update out: the updater, run as that user, takes the lock through a descriptor open for
// reading, replaces the program and starts it again. While a copy of the program holds that file the
// same way (a second process of that user), the update waits for it.
TEST_F(UpdaterTest, ALockFileTheUserMayOnlyReadKeepsNoUpdateOut)
{
    const std::optional<TOtherUser> user = OtherUser();
    if (!user)
        GTEST_SKIP() << "only root can run the updater as another user";
    ASSERT_TRUE(GiveTo(m_dir.path(), 0, 0, 0711));
    const QString updater = m_dir.path() + QStringLiteral("/ZAVUpdater");
    const QString probe = m_dir.path() + QStringLiteral("/single_instance_probe");
    ASSERT_TRUE(QFile::copy(QStringLiteral(ZAV_UPDATER_PATH), updater));
    ASSERT_TRUE(QFile::copy(QCoreApplication::applicationDirPath() + QStringLiteral("/single_instance_probe"),
                            probe));
    const QString out = m_dir.path() + QStringLiteral("/out");
    const QString runtime = m_dir.path() + QStringLiteral("/runtime");
    ASSERT_TRUE(QDir().mkpath(out) && QDir().mkpath(runtime));
    const QString marker = out + QStringLiteral("/restarted");
    ASSERT_TRUE(WriteFileBytes(m_program, "#!/bin/sh\necho old\n"));
    stage(0, QStringLiteral("#!/bin/sh\ntouch '%1'\n").arg(marker).toUtf8());
    const QString staged = m_staging + u'/' + UpdateInfo::StagedFileName(Md5, 0);
    for (const QString &path : {m_app, m_staging, out, runtime})
        ASSERT_TRUE(GiveTo(path, user->uid, user->gid, 0700));
    ASSERT_TRUE(GiveTo(m_program, user->uid, user->gid, 0755));
    ASSERT_TRUE(GiveTo(staged, user->uid, user->gid, 0644));
    const QString lockPath = InstanceLockPath(m_app);
    ASSERT_TRUE(WriteFileBytes(lockPath, ""));
    ASSERT_TRUE(GiveTo(lockPath, 0, 0, 0644));
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
    env.insert(QStringLiteral("HOME"), runtime);

    {
        QProcess running;
        running.setProcessEnvironment(env);
        RunAsOtherUser(running, *user);
        running.start(probe, {m_app});
        ASSERT_TRUE(
            ProcessUntil([&] { return running.canReadLine() || running.state() == QProcess::NotRunning; }));
        ASSERT_EQ(running.readLine().trimmed(), "first") << running.readAllStandardError().toStdString();
        EXPECT_EQ(run(Md5 + QStringLiteral(".zav"), 50), TUpdater::ProgramStillRunning);
        EXPECT_TRUE(m_log.join(u'\n').contains(QStringLiteral("did not end")))
            << m_log.join(u'\n').toStdString();
        EXPECT_EQ(ReadFileBytes(m_program), "#!/bin/sh\necho old\n");
        running.kill();
        running.waitForFinished();
    }

    QProcess update;
    update.setProcessEnvironment(env);
    update.setWorkingDirectory(m_staging);
    RunAsOtherUser(update, *user);
    update.start(updater, {m_program, Md5 + QStringLiteral(".zav")});
    ASSERT_TRUE(update.waitForFinished(60000));
    EXPECT_EQ(update.exitCode(), 0) << update.readAllStandardError().toStdString();
    EXPECT_EQ(ReadFileBytes(m_program), QStringLiteral("#!/bin/sh\ntouch '%1'\n").arg(marker).toUtf8());
    EXPECT_TRUE(ProcessUntil([&] { return QFile::exists(marker); }));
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
    EXPECT_EQ(ReadFileBytes(m_program + QStringLiteral(".zavupdate-old")), "#!/bin/sh\necho old\n");
    EXPECT_TRUE(QFileInfo(m_program).isExecutable());
    EXPECT_TRUE(ProcessUntil([&] { return QFile::exists(marker); }));
}

namespace {

// An update of the help file, a new data file in a new folder and the program, over an install
// that holds a user's own ".old" files and the copy an earlier update kept.
class InterruptedUpdateTest : public ::testing::Test
{
protected:
    using Files = std::map<QString, QByteArray>;

    void SetUp() override { reset(); }

    void reset()
    {
        m_dir = std::make_unique<QTemporaryDir>();
        ASSERT_TRUE(m_dir->isValid());
        m_root = m_dir->path();
        m_app = m_root + QStringLiteral("/app");
        m_program = m_app + QStringLiteral("/ZAVConfig");
        m_staging = m_root + QStringLiteral("/staging");
        // The runtime folder the program and the updater program find the queue in.
        m_runtime.reset();
        m_runtime = std::make_unique<ScopedEnv>("XDG_RUNTIME_DIR", m_root);
        m_queue = UpdateQueueFolder(m_app) + QStringLiteral("/UpgraderQueue.txt");
        ASSERT_TRUE(QDir().mkpath(m_app + QStringLiteral("/help")) && QDir().mkpath(m_staging) &&
                    QDir().mkpath(QFileInfo(m_queue).path()));
        for (const auto &[name, data] : OldFiles())
            ASSERT_TRUE(WriteFileBytes(m_app + u'/' + name, data));
        stageUpdate("new");
        m_log.clear();
    }

    static Files OldFiles()
    {
        return {{"ZAVConfig", "old program"},
                {"ZAVConfig.old", "the user's own file"},
                {"ZAVConfig.zavupdate-old", "older program"},
                {"help/x.html", "old help"},
                {"help/x.html.old", "the user's own help"}};
    }
    static Files NewFiles()
    {
        return {{"ZAVConfig", "new program"},
                {"ZAVConfig.old", "the user's own file"},
                {"ZAVConfig.zavupdate-old", "old program"},
                {"help/x.html", "new help"},
                {"help/x.html.old", "the user's own help"},
                {"help/x.html.zavupdate-old", "old help"},
                {"sub/data.bin", "new data"}};
    }

    // As the program stages an update: no download of an earlier one stays.
    void stageUpdate(const QByteArray &version, const QByteArray &program = {})
    {
        for (const QString &name : QDir(m_staging).entryList({QStringLiteral("*.zav")}, QDir::Files))
            QFile::remove(m_staging + u'/' + name);
        ASSERT_TRUE(WriteFileBytes(m_staging + u'/' + UpdateInfo::StagedFileName(Md5, 0), version + " help"));
        ASSERT_TRUE(WriteFileBytes(m_staging + u'/' + UpdateInfo::StagedFileName(Md5, 1), version + " data"));
        ASSERT_TRUE(WriteFileBytes(m_staging + u'/' + UpdateInfo::StagedFileName(Md5, 2),
                                   program.isEmpty() ? version + " program" : program));
        ASSERT_TRUE(WriteFileBytes(m_queue,
                                   UpdateInfo::QueueFileContents({m_app + QStringLiteral("/help/x.html"),
                                                                  m_app + QStringLiteral("/sub/data.bin")})));
    }

    TUpdater::Result run(int stopAfterStep)
    {
        TUpdater::Options o;
        o.arguments = {QStringLiteral("ZAVUpdater"), m_program, UpdateInfo::StagedFileName(Md5, 2)};
        o.workingDir = m_staging;
        o.queueFile = m_queue;
        o.lockWaitMs = 0;
        o.restart = false;
        o.stopAfterStep = stopAfterStep;
        o.log = [this](const QString &line) { m_log << line; };
        return TUpdater(o).Run();
    }

    // The program's next start: its updater component is made.
    void startProgram()
    {
        TauAutoUpgrader::Options o;
        o.programPath = m_program;
        o.updaterPath = m_root + QStringLiteral("/no-updater");
        o.stagingDir = m_staging;
        TauAutoUpgrader upgrader(std::move(o));
    }

    // Every file under the program's folder but the single-instance lock, which a kill leaves.
    Files appFiles() const
    {
        Files files;
        QDirIterator it(m_app, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            if (it.fileName() != QLatin1String(".zavui.lock"))
                files[QDir(m_app).relativeFilePath(path)] = ReadFileBytes(path);
        }
        return files;
    }

    static std::string Dump(const Files &files)
    {
        std::string text;
        for (const auto &[name, data] : files)
            text += name.toStdString() + " = " + data.left(20).toStdString() + "\n";
        return text;
    }

    // The old version whole or the new one whole, and nothing of the update's own beside it.
    void expectWholeAndClean(const Files &newFiles = NewFiles())
    {
        const Files files = appFiles();
        const bool isOld = files == OldFiles();
        EXPECT_TRUE(isOld || files == newFiles) << Dump(files) << m_log.join(u'\n').toStdString();
        EXPECT_EQ(QFileInfo(m_app + QStringLiteral("/sub")).isDir(), !isOld);
        EXPECT_EQ(QDir(m_staging).entryList({QStringLiteral("*.zav")}, QDir::Files), QStringList());
        EXPECT_FALSE(QFile::exists(m_queue));
    }

    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<ScopedEnv> m_runtime;
    QString m_root, m_app, m_program, m_staging, m_queue;
    QStringList m_log;
};

} // namespace

TEST_F(InterruptedUpdateTest, AUsersOldFilesAreNeverTouched)
{
    EXPECT_EQ(run(0), TUpdater::Done) << m_log.join(u'\n').toStdString();
    EXPECT_TRUE(appFiles() == NewFiles()) << Dump(appFiles());
}

TEST_F(InterruptedUpdateTest, EveryStepCutShortIsFinishedOrRolledBackAtTheNextStart)
{
    int stops = 0, rolledBack = 0, finished = 0;
    for (int step = 1; step < 200; ++step) {
        SCOPED_TRACE(step);
        reset();
        const TUpdater::Result result = run(step);
        if (result == TUpdater::Done)
            break;
        ASSERT_EQ(result, TUpdater::Stopped) << m_log.join(u'\n').toStdString();
        ++stops;
        startProgram();
        expectWholeAndClean();
        (appFiles() == OldFiles() ? rolledBack : finished)++;
    }
    EXPECT_GT(stops, 20);
    // Cut short before its commit the update is rolled back, after it finished.
    EXPECT_GT(rolledBack, 0);
    EXPECT_GT(finished, 0);
}

TEST_F(InterruptedUpdateTest, EveryStepCutShortIsFinishedOrRolledBackByTheUpdatersNextRun)
{
    int stops = 0;
    for (int step = 1; step < 200; ++step) {
        SCOPED_TRACE(step);
        reset();
        const TUpdater::Result result = run(step);
        if (result == TUpdater::Done)
            break;
        ASSERT_EQ(result, TUpdater::Stopped) << m_log.join(u'\n').toStdString();
        ++stops;
        // The program was not started in between; it stages a newer update.
        stageUpdate("newer");
        ASSERT_EQ(run(0), TUpdater::Done) << m_log.join(u'\n').toStdString();
        // The copies kept are of the version the newer update replaced: the old one whole, or the
        // new one whole when the stopped update was finished.
        const bool finished = appFiles()["ZAVConfig.zavupdate-old"] == "new program";
        Files expected{{"ZAVConfig", "newer program"},
                       {"ZAVConfig.old", "the user's own file"},
                       {"help/x.html", "newer help"},
                       {"help/x.html.old", "the user's own help"},
                       {"sub/data.bin", "newer data"},
                       {"ZAVConfig.zavupdate-old", finished ? "new program" : "old program"},
                       {"help/x.html.zavupdate-old", finished ? "new help" : "old help"}};
        if (finished)
            expected["sub/data.bin.zavupdate-old"] = "new data";
        EXPECT_TRUE(appFiles() == expected) << Dump(appFiles());
        EXPECT_EQ(QDir(m_staging).entryList({QStringLiteral("*.zav")}, QDir::Files), QStringList());
        EXPECT_FALSE(QFile::exists(m_queue));
    }
    EXPECT_GT(stops, 20);
}

// The updater program killed while it writes the program (a write past the file-size limit ends
// it, as SIGXFSZ does): the next start puts the old version back whole.
TEST_F(InterruptedUpdateTest, TheUpdaterProgramKilledMidWriteLeavesTheOldVersionWhole)
{
    const QByteArray bigProgram(256 * 1024, 'p');
    stageUpdate("new", bigProgram);
    QProcess updater;
    updater.setProgram(QStringLiteral(ZAV_UPDATER_PATH));
    updater.setArguments({m_program, UpdateInfo::StagedFileName(Md5, 2)});
    updater.setWorkingDirectory(m_staging);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_root); // the queue file's folder
    updater.setProcessEnvironment(env);
    updater.setChildProcessModifier([] {
        ::signal(SIGXFSZ, SIG_DFL);
        rlimit limit{};
        ::getrlimit(RLIMIT_FSIZE, &limit);
        limit.rlim_cur = 64 * 1024;
        ::setrlimit(RLIMIT_FSIZE, &limit);
    });
    updater.start();
    ASSERT_TRUE(updater.waitForFinished(60000));
    ASSERT_EQ(updater.exitStatus(), QProcess::CrashExit) << updater.readAllStandardError().toStdString();
    startProgram();
    EXPECT_TRUE(appFiles() == OldFiles()) << Dump(appFiles());
    EXPECT_FALSE(QFileInfo(m_app + QStringLiteral("/sub")).exists());
    EXPECT_EQ(QDir(m_staging).entryList({QStringLiteral("*.zav")}, QDir::Files), QStringList());
    EXPECT_FALSE(QFile::exists(m_queue));
}

// A journal is followed only within its own folder: one that names files elsewhere, or that is
// not a journal at all, moves nothing. It must not keep later updates out either: it is set aside
// whole under the updater's own name, and the log says so.
TEST(UpdateJournal, OnlyFilesInsideItsFolderAreEverMoved)
{
    QTemporaryDir dir;
    const QString app = dir.path() + QStringLiteral("/app");
    const QString outside = dir.path() + QStringLiteral("/elsewhere");
    ASSERT_TRUE(QDir().mkpath(app));
    ASSERT_TRUE(WriteFileBytes(outside, "the user's"));
    ASSERT_TRUE(WriteFileBytes(outside + QStringLiteral(".zavupdate-new"), "planted"));
    const QString emptyOutside = dir.path() + QStringLiteral("/empty");
    ASSERT_TRUE(QDir().mkpath(emptyOutside));
    // A folder inside that is a link leading out: the path inside is not where the files are.
    ASSERT_TRUE(QFile::link(dir.path(), app + QStringLiteral("/link")));
    const QString journal = TFileTransaction::UpdateJournalPath(app);
    const QString aside = journal + QStringLiteral(".zavupdate-old");
    const QByteArray journals[] = {
        QStringLiteral("{\"state\":\"commit\",\"root\":\"%1\",\"dirs\":[],"
                       "\"files\":[{\"target\":\"%2\",\"existed\":true}]}")
            .arg(app, outside)
            .toUtf8(),
        QStringLiteral("{\"state\":\"commit\",\"root\":\"%1\",\"dirs\":[],"
                       "\"files\":[{\"target\":\"%2\",\"existed\":true}]}")
            .arg(dir.path(), outside)
            .toUtf8(),
        "{\"state\":\"commit\",\"dirs\":[],\"files\":[{\"target\":\"../elsewhere\",\"existed\":true}]}",
        "{\"state\":\"rollback\",\"dirs\":[\"..\"],\"files\":[{\"target\":\"x\",\"existed\":false}]}",
        "{\"state\":\"commit\",\"dirs\":[],\"files\":[{\"target\":\"link/elsewhere\",\"existed\":true}]}",
        "{\"state\":\"rollback\",\"dirs\":[\"link/empty\"],\"files\":[{\"target\":\"x\",\"existed\":false}]}",
        "{\"state\":\"rollback\",\"dirs\":[],\"files\":[{\"target\":\"link/elsewhere\",\"existed\":false}]}",
        "not a journal",
    };
    for (const QByteArray &text : journals) {
        SCOPED_TRACE(text.toStdString());
        ASSERT_TRUE(WriteFileBytes(journal, text));
        QStringList log;
        TFileTransaction::Options options;
        options.root = app;
        options.journalPath = journal;
        options.log = [&](const QString &line) { log << line; };
        TFileTransaction t(std::move(options));
        EXPECT_EQ(t.Recover(), TFileTransaction::Outcome::SetAside);
        EXPECT_EQ(ReadFileBytes(outside), "the user's");
        EXPECT_EQ(ReadFileBytes(outside + QStringLiteral(".zavupdate-new")), "planted");
        EXPECT_TRUE(QFileInfo(emptyOutside).isDir());
        EXPECT_FALSE(QFileInfo::exists(journal));
        EXPECT_EQ(ReadFileBytes(aside), text);
        EXPECT_EQ(log.filter(aside).size(), 1) << log.join(u'\n').toStdString();
        // The next run finds no journal.
        EXPECT_EQ(t.Recover(), TFileTransaction::Outcome::Nothing);
    }
}

// A journal that names whole paths inside the folder (as this version wrote them before) is still
// finished.
TEST(UpdateJournal, AJournalWithWholePathsInsideItsFolderIsFinished)
{
    QTemporaryDir dir;
    const QString app = dir.path() + QStringLiteral("/app");
    ASSERT_TRUE(QDir().mkpath(app));
    ASSERT_TRUE(WriteFileBytes(app + QStringLiteral("/x"), "old"));
    ASSERT_TRUE(WriteFileBytes(app + QStringLiteral("/x.zavupdate-new"), "new"));
    const QString journal = TFileTransaction::UpdateJournalPath(app);
    ASSERT_TRUE(WriteFileBytes(journal, QStringLiteral("{\"state\":\"commit\",\"root\":\"%1\",\"dirs\":[],"
                                                       "\"files\":[{\"target\":\"%1/x\",\"existed\":true}]}")
                                            .arg(app)
                                            .toUtf8()));
    TFileTransaction::Options options;
    options.root = app;
    options.journalPath = journal;
    TFileTransaction t(std::move(options));
    EXPECT_EQ(t.Recover(), TFileTransaction::Outcome::Done);
    EXPECT_EQ(ReadFileBytes(app + QStringLiteral("/x")), "new");
    EXPECT_FALSE(QFileInfo::exists(journal));
}

// An update cut short, then the user moves the install folder (or reaches it by another
// path). The journal left there must not keep every later update out.
TEST_F(InterruptedUpdateTest, AMovedInstallIsNotKeptFromUpdates)
{
    for (int step = 1; step < 200; ++step) {
        SCOPED_TRACE(step);
        reset();
        const TUpdater::Result result = run(step);
        if (result == TUpdater::Done)
            break;
        ASSERT_EQ(result, TUpdater::Stopped);
        const QString moved = m_root + QStringLiteral("/moved");
        ASSERT_TRUE(QDir().rename(m_app, moved));
        m_app = moved;
        m_program = m_app + QStringLiteral("/ZAVConfig");
        stageUpdate("newer");
        EXPECT_EQ(run(0), TUpdater::Done) << m_log.join(u'\n').toStdString();
        // The journal was followed in its new place, not set aside: nothing of the update's own stays.
        for (const auto &[name, data] : appFiles())
            EXPECT_FALSE(name.endsWith(".zavupdate-new") || name.endsWith(".zavupdate-bak") ||
                         name.startsWith("ZAVUpdater.journal"))
                << name.toStdString();
        if (HasFailure())
            break;
    }
}

namespace {

// Installs of one user, sharing the home's cache and runtime folders.
class UpdateStaging : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(home.isValid());
        ASSERT_TRUE(QDir().mkpath(home.filePath(QStringLiteral("run"))));
        ASSERT_TRUE(QFile::setPermissions(home.filePath(QStringLiteral("run")), QFileDevice::ReadOwner |
                                                                                    QFileDevice::WriteOwner |
                                                                                    QFileDevice::ExeOwner));
    }

    QString install(const QString &name)
    {
        const QString program = home.filePath(name + QStringLiteral("/ZAVConfig"));
        EXPECT_TRUE(QDir().mkpath(QFileInfo(program).path()) && WriteFileBytes(program, name.toUtf8()));
        EXPECT_TRUE(WriteFileBytes(QFileInfo(program).path() + QStringLiteral("/help.html"), "old help"));
        return program;
    }

    // The program's start: its updater component is made.
    std::unique_ptr<TauAutoUpgrader> start(const QString &program)
    {
        TauAutoUpgrader::Options o;
        o.programPath = program;
        o.updaterPath = home.filePath(QStringLiteral("no-updater"));
        return std::make_unique<TauAutoUpgrader>(std::move(o));
    }

    QTemporaryDir home;
    const ScopedEnv cache{"XDG_CACHE_HOME", home.filePath(QStringLiteral("cache"))};
    const ScopedEnv runtime{"XDG_RUNTIME_DIR", home.filePath(QStringLiteral("run"))};
};

// The names in folder that the program gives a write until it is whole.
QStringList UnfinishedWrites(const QString &folder)
{
    return QDir(folder).entryList({QStringLiteral("*.zav-unfinished-*")}, QDir::Files | QDir::Hidden);
}

} // namespace

// Two installs of one user share the home's cache and runtime folders. One of them has downloaded
// its update and is handing it over to its updater when the other starts: the start removes only
// its own install's leftovers, and the first one's updater still finds every file and its queue.
TEST_F(UpdateStaging, AStartLeavesAnotherInstallsStagedUpdateAlone)
{
    const QString programA = install(QStringLiteral("a")), programB = install(QStringLiteral("b"));
    const auto stage = [](const TauAutoUpgrader &upgrader, const QString &target) {
        const QString staging = upgrader.options().stagingDir;
        const QString queue = upgrader.QueueFilePath();
        EXPECT_TRUE(QDir().mkpath(staging) && QDir().mkpath(QFileInfo(queue).path()));
        EXPECT_TRUE(WriteFileBytes(staging + u'/' + UpdateInfo::StagedFileName(Md5, 0), "new help"));
        EXPECT_TRUE(WriteFileBytes(staging + u'/' + UpdateInfo::StagedFileName(Md5, 1), "new program"));
        EXPECT_TRUE(WriteFileBytes(queue, UpdateInfo::QueueFileContents({target})));
    };

    const auto a = start(programA);
    stage(*a, QFileInfo(programA).path() + QStringLiteral("/help.html"));
    // What B's own earlier update left.
    const QString stagingB = start(programB)->options().stagingDir;
    const QString queueB = start(programB)->QueueFilePath();
    stage(*start(programB), QFileInfo(programB).path() + QStringLiteral("/help.html"));

    const auto b = start(programB);
    EXPECT_EQ(QDir(stagingB).entryList({QStringLiteral("*.zav")}, QDir::Files), QStringList());
    EXPECT_FALSE(QFile::exists(queueB));
    EXPECT_EQ(QDir(a->options().stagingDir).entryList({QStringLiteral("*.zav")}, QDir::Files).size(), 2);
    ASSERT_TRUE(QFile::exists(a->QueueFilePath()));

    // A's updater, as A starts it: in A's staging folder, finding the queue A wrote.
    TUpdater::Options o;
    o.arguments = {QStringLiteral("ZAVUpdater"), programA, UpdateInfo::StagedFileName(Md5, 1)};
    o.workingDir = a->options().stagingDir;
    o.lockWaitMs = 0;
    o.restart = false;
    QStringList log;
    o.log = [&](const QString &line) { log << line; };
    EXPECT_EQ(TUpdater(o).Run(), TUpdater::Done) << log.join(u'\n').toStdString();
    EXPECT_EQ(ReadFileBytes(programA), "new program");
    EXPECT_EQ(ReadFileBytes(QFileInfo(programA).path() + QStringLiteral("/help.html")), "new help");
    EXPECT_FALSE(QFile::exists(a->QueueFilePath()));
}

// A download or the queue cut short while it was written (a kill, a power cut) leaves its
// unfinished write in the install's own staging and queue folders: the next start removes it with
// the downloads.
TEST_F(UpdateStaging, AStartRemovesWhatADownloadOrQueueWriteCutShortLeft)
{
    const QString program = install(QStringLiteral("a"));
    const auto first = start(program);
    const QString staging = first->options().stagingDir;
    const QString queue = first->QueueFilePath();
    ASSERT_TRUE(QDir().mkpath(staging) && QDir().mkpath(QFileInfo(queue).path()));
    {
        SetAtomicWriteSeam([](const QString &) { throw std::runtime_error("killed before the rename"); });
        const auto noSeam = qScopeGuard([] { SetAtomicWriteSeam({}); });
        ASSERT_ANY_THROW(WriteFileAtomically(staging + u'/' + UpdateInfo::StagedFileName(Md5, 0), "half"))
            << "set-up: the seam ends the download's write before its rename";
        ASSERT_ANY_THROW(WriteFileAtomically(queue, UpdateInfo::QueueFileContents({program})))
            << "set-up: the seam ends the queue's write before its rename";
    }
    ASSERT_EQ(UnfinishedWrites(staging).size(), 1);
    ASSERT_EQ(UnfinishedWrites(QFileInfo(queue).path()).size(), 1);

    start(program);
    EXPECT_TRUE(UnfinishedWrites(staging).isEmpty()) << UnfinishedWrites(staging).join(u' ').toStdString();
    EXPECT_TRUE(UnfinishedWrites(QFileInfo(queue).path()).isEmpty())
        << UnfinishedWrites(QFileInfo(queue).path()).join(u' ').toStdString();
}
