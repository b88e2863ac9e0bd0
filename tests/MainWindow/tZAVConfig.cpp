// The whole program as a user runs it, as a child process: the developer build on emulated devices
// (ZAVConfigVirtual, the program's own main window on the virtual backend), headless or on a private
// X server. The program keeps its settings and logs beside its executable, so each run links the
// executable into a folder of its own first.

#include "Platform/uInstanceLock.h"
#include "support/AnswerToAStart.h"
#include "support/FileSizeLimit.h"
#include "support/ProcessUntil.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QProcess>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QUdpSocket>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <optional>
#include <string>
#include <thread>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

// Generous: a sanitizer build on a loaded two-core machine starts slowly; a working program needs
// a fraction of it.
constexpr int StartLimitMs = 120000;
constexpr int EndLimitMs = 60000;

QByteArray ReadFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A folder of its own holding the program (a hard link; a copy across file systems).
class ProgramFolder
{
public:
    // Beside the test program by default; `parent` for a run by another user, who may not reach
    // the build tree.
    explicit ProgramFolder(const QString &program,
                           const QString &parent = QCoreApplication::applicationDirPath())
        : m_dir(parent + QStringLiteral("/run-XXXXXX"))
    {
        m_program = m_dir.filePath(QFileInfo(program).fileName());
        if (::link(QFile::encodeName(program).constData(), QFile::encodeName(m_program).constData()) != 0)
            QFile::copy(program, m_program);
    }
    bool IsValid() const { return m_dir.isValid() && QFileInfo(m_program).isExecutable(); }
    QString Program() const { return m_program; }
    QString Path(const QString &name) const { return m_dir.filePath(name); }
    QString SettingsPath() const
    {
        return Path(QFileInfo(m_program).completeBaseName() + QStringLiteral(".ini"));
    }
    QByteArray Settings() const { return ReadFile(SettingsPath()); }
    QByteArray Log() const { return ReadFile(Path(QStringLiteral("logs/application.log"))); }
    void WriteSettings(const QByteArray &ini) const
    {
        QFile file(SettingsPath());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(ini);
    }

private:
    QTemporaryDir m_dir;
    QString m_program;
};

// No update check, no plug-ins: the runs stay local and short.
const QByteArray QuietSettings = "[General]\r\nCheck4Updates=0\r\n[Plugins]\r\nEnabled=0\r\n";

QProcessEnvironment ProgramEnvironment(const QString &display)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    if (display.isEmpty()) {
        env.remove(QStringLiteral("DISPLAY"));
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    } else {
        env.insert(QStringLiteral("DISPLAY"), display);
        env.remove(QStringLiteral("QT_QPA_PLATFORM")); // the program picks xcb itself
    }
    return env;
}

// For a child whose files cannot grow (a full disk): a sanitizer report it would write to a file
// of its own would be lost, so it goes to stderr, where the test reads it.
QProcessEnvironment ReportingToStandardError(QProcessEnvironment env)
{
    const QString asan = QStringLiteral("ASAN_OPTIONS");
    if (env.contains(asan))
        env.insert(asan, env.value(asan) + QStringLiteral(":log_path=stderr"));
    return env;
}

// Waits for pred while the child runs; false when the time ran out or the child ended first.
bool WaitWhileRunning(QProcess &child, const std::function<bool()> &pred, int limitMs = StartLimitMs)
{
    return ProcessUntil([&] { return pred() || child.state() == QProcess::NotRunning; }, limitMs) &&
           child.state() != QProcess::NotRunning;
}

// Waits for the end; a child still running after the limit is killed, so the test ends either way.
bool WaitForEnd(QProcess &child)
{
    if (ProcessUntil([&] { return child.state() == QProcess::NotRunning; }, EndLimitMs))
        return true;
    child.kill();
    child.waitForFinished(EndLimitMs);
    return false;
}

std::string Output(QProcess &child)
{
    return (child.readAllStandardOutput() + child.readAllStandardError()).toStdString();
}

// A sanitizer build reports here; any report fails the run.
bool SanitizerReported(const QByteArray &output)
{
    return output.contains("Sanitizer") || output.contains("runtime error:");
}

#ifdef ZAV_VIRTUAL_PROGRAM_PATH
const QString VirtualProgram = QStringLiteral(ZAV_VIRTUAL_PROGRAM_PATH);
#else
const QString VirtualProgram;
#endif

// A test of the developer build, in a folder of its own; skipped where the build has none.
template <class Base = ::testing::Test> class WithVirtualProgram : public Base
{
protected:
    void SetUp() override
    {
        if (VirtualProgram.isEmpty())
            GTEST_SKIP() << "built without the developer tools";
        ASSERT_TRUE(folder.IsValid());
    }

    ProgramFolder folder{VirtualProgram};
};

// Starts the program on the Base page; true once it runs.
bool StartOnTheBasePage(QProcess &child, const ProgramFolder &folder, const QProcessEnvironment &env)
{
    child.setProcessEnvironment(env);
    child.start(folder.Program(), {QStringLiteral("--page"), QStringLiteral("TabBase")});
    return child.waitForStarted(StartLimitMs);
}

// How a child ended: whether it did within the limit (see WaitForEnd), and all it wrote.
struct Ending
{
    bool ended;
    QByteArray output;
};

Ending EndOf(QProcess &child)
{
    const bool ended = WaitForEnd(child);
    return {ended, child.readAllStandardOutput() + child.readAllStandardError()};
}

// A private X server that takes a free display itself (-displayfd) and names it once it accepts
// clients.
::testing::AssertionResult StartedXServer(QProcess &server, const QString &xvfb, QString &display)
{
    server.start(xvfb, {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-nolisten"),
                        QStringLiteral("tcp"), QStringLiteral("-screen"), QStringLiteral("0"),
                        QStringLiteral("1600x900x24")});
    if (!server.waitForStarted(StartLimitMs))
        return ::testing::AssertionFailure() << "Xvfb did not start";
    QByteArray displayNumber;
    if (!WaitWhileRunning(server, [&] {
            displayNumber += server.readAllStandardOutput();
            return displayNumber.endsWith('\n');
        }))
        return ::testing::AssertionFailure() << "Xvfb named no display\n"
                                             << server.readAllStandardError().toStdString();
    display = QStringLiteral(":") + QString::fromLatin1(displayNumber.trimmed());
    return ::testing::AssertionSuccess();
}

} // namespace

// Starts the program quietly on the Base page and waits until it has started up.
static ::testing::AssertionResult StartedOnTheBasePage(ProgramFolder &folder, QProcess &child,
                                                       const QProcessEnvironment &env)
{
    folder.WriteSettings(QuietSettings);
    if (!StartOnTheBasePage(child, folder, env))
        return ::testing::AssertionFailure() << "the program did not start";
    if (!WaitWhileRunning(child, [&] { return folder.Log().contains("Starting up ZAV UI"); }))
        return ::testing::AssertionFailure() << "no start-up in the log\n" << Output(child);
    return ::testing::AssertionSuccess();
}

// A full disk when the session ends: the settings write at exit fails, and the program still ends at
// once and in order, leaving the settings file as it was (before, it ran on half shut down, deaf to
// every later signal and close).
class FullDiskAtExitTest : public WithVirtualProgram<::testing::TestWithParam<int>>
{
};

TEST_P(FullDiskAtExitTest, TheSignalStillEndsTheProgram)
{
    QProcess child;
    ASSERT_TRUE(StartedOnTheBasePage(folder, child, ReportingToStandardError(ProgramEnvironment(QString()))));

    const QByteArray settings = folder.Settings();
    ASSERT_FALSE(settings.isEmpty());
    // From now on no file of the program can grow: a disk that just filled up.
    ASSERT_TRUE(LimitFileSizeOf(child.processId(), 0));
    ASSERT_EQ(::kill(pid_t(child.processId()), GetParam()), 0);
    const auto [ended, output] = EndOf(child);
    ASSERT_TRUE(ended) << "still running after the signal\n" << output.toStdString();
    EXPECT_EQ(child.exitStatus(), QProcess::NormalExit) << output.toStdString();
    EXPECT_EQ(child.exitCode(), 0) << output.toStdString();
    EXPECT_FALSE(SanitizerReported(output)) << output.toStdString();
    EXPECT_EQ(folder.Settings(), settings);
}

INSTANTIATE_TEST_SUITE_P(Signals, FullDiskAtExitTest, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto &info) { return info.param == SIGTERM ? "SIGTERM" : "SIGINT"; });

// A second SIGTERM while the program ends in order (a session manager or a service manager that
// repeats itself, an impatient user): it is ignored and the end stays orderly. The parameter is the
// gap after the first signal in ms; -1 repeats the signal until the program has ended.
class RepeatedSignalTest : public WithVirtualProgram<::testing::TestWithParam<int>>
{
};

TEST_P(RepeatedSignalTest, TheEndStaysOrderly)
{
    QProcess child;
    ASSERT_TRUE(StartedOnTheBasePage(folder, child, ProgramEnvironment(QString())));

    const auto pid = pid_t(child.processId());
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    const int gap = GetParam();
    bool ended = false;
    if (gap >= 0) {
        // The gap is the case under test, not a wait for a result.
        std::this_thread::sleep_for(std::chrono::milliseconds(gap));
        ASSERT_EQ(::kill(pid, SIGTERM), 0); // not yet reaped: the pid is still the child's
        ended = WaitForEnd(child);
    } else {
        // The state is read before each signal, so no signal goes to a reaped (reused) pid.
        ended = ProcessUntil(
            [&] {
                if (child.state() == QProcess::NotRunning)
                    return true;
                ::kill(pid, SIGTERM);
                return false;
            },
            EndLimitMs);
        if (!ended)
            WaitForEnd(child);
    }
    const QByteArray output = child.readAllStandardOutput() + child.readAllStandardError();
    ASSERT_TRUE(ended) << "still running after the signals\n" << output.toStdString();
    EXPECT_EQ(child.exitStatus(), QProcess::NormalExit) << output.toStdString();
    EXPECT_EQ(child.exitCode(), 0) << output.toStdString();
    EXPECT_FALSE(SanitizerReported(output)) << output.toStdString();
}

INSTANTIATE_TEST_SUITE_P(Gaps, RepeatedSignalTest, ::testing::Values(0, 5, 20, 50, 100, -1),
                         [](const auto &info) {
                             return info.param < 0 ? std::string("UntilTheEnd")
                                                   : std::to_string(info.param) + "ms";
                         });

// Gives a folder tree to `uid` (an unprivileged user the test runs the program as).
static void GiveTo(const QString &root, uid_t uid, gid_t gid)
{
    const auto give = [&](const QString &path) {
        ASSERT_EQ(::chown(QFile::encodeName(path).constData(), uid, gid), 0) << path.toStdString();
    };
    give(root);
    QDirIterator it(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        give(it.next());
}

// The first folder on the way to `path` that other users may not enter; empty when they reach it.
QString ClosedToOthers(const QString &path)
{
    for (QDir dir(path);;) {
        if (!QFileInfo(dir.absolutePath()).permission(QFileDevice::ExeOther))
            return dir.absolutePath();
        if (!dir.cdUp())
            return QString();
    }
}

// Root may write into a folder whatever its mode: a test of folders that cannot be written runs
// the program as an ordinary user, for whom a folder of mode 0555 is read-only. Its ids; 0 and 0
// when the test does not run as root.
static ::testing::AssertionResult OrdinaryUser(uid_t &uid, gid_t &gid)
{
    uid = 0;
    gid = 0;
    if (::geteuid() != 0)
        return ::testing::AssertionSuccess();
    const passwd *nobody = ::getpwnam("nobody");
    if (!nobody)
        return ::testing::AssertionFailure() << "no user nobody";
    uid = nobody->pw_uid;
    gid = nobody->pw_gid;
    return ::testing::AssertionSuccess();
}

static const auto ReadOnlyFolder = QFileDevice::ReadOwner | QFileDevice::ExeOwner | QFileDevice::ReadGroup |
                                   QFileDevice::ExeGroup | QFileDevice::ReadOther | QFileDevice::ExeOther;
static const auto WritableFolder = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner;

// Starts the program on the Base page as uid and gid (0: as the test runs), its per-user folders
// all `home` and its runtime folder `runtime`.
static void StartAs(QProcess &child, const ProgramFolder &folder, const QString &home, const QString &runtime,
                    uid_t uid, gid_t gid)
{
    QProcessEnvironment env = ProgramEnvironment(QString());
    for (const char *name : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"})
        env.insert(QString::fromLatin1(name), home);
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
    child.setProcessEnvironment(env);
    child.setChildProcessModifier([uid, gid] {
        if (uid != 0 && (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0))
            ::_exit(99);
    });
    child.start(folder.Program(), {QStringLiteral("--page"), QStringLiteral("TabBase")});
}

// The program run as an ordinary user when the tests run as root, who may write anywhere. Its
// folder and home lie under the temporary folder, which that user must reach wherever the checkout
// lies.
class VirtualProgramAsUser : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (VirtualProgram.isEmpty())
            GTEST_SKIP() << "built without the developer tools";
        ASSERT_TRUE(OrdinaryUser(uid, gid));
        ASSERT_TRUE(place.isValid());
        if (uid != 0) {
            if (const QString closed = ClosedToOthers(QFileInfo(place.path()).absolutePath());
                !closed.isEmpty())
                GTEST_SKIP() << "other users may not enter " << closed.toStdString();
            ASSERT_TRUE(QFile::setPermissions(place.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                                QFileDevice::ExeOwner |
                                                                QFileDevice::ExeOther));
        }
        folder.emplace(VirtualProgram, place.path());
        ASSERT_TRUE(folder->IsValid());
        programDir = QFileInfo(folder->Program()).absolutePath();
        home.emplace(place.filePath(QStringLiteral("home-XXXXXX")));
        ASSERT_TRUE(home->isValid());
    }

    uid_t uid = 0;
    gid_t gid = 0;
    QTemporaryDir place;
    std::optional<ProgramFolder> folder;
    QString programDir;
    std::optional<QTemporaryDir> home;
};

// A program folder that cannot be written: everything is kept in the per-user data folder, the
// start says once which folder is used and why, and the log header names that folder.
TEST_F(VirtualProgramAsUser, AReadOnlyProgramFolderIsSaidAndTheLogHeaderNamesTheFolderUsed)
{
    const QString data = home->path() + QStringLiteral("/ZAV/ZAVConfigVirtual/");
    ASSERT_TRUE(QDir().mkpath(data));
    ASSERT_TRUE(QDir().mkpath(home->filePath(QStringLiteral("run"))));
    {
        QFile settings(data + QStringLiteral("ZAVConfigVirtual.ini"));
        ASSERT_TRUE(settings.open(QIODevice::WriteOnly));
        settings.write(QuietSettings);
    }
    if (uid != 0)
        GiveTo(home->path(), uid, gid);
    ASSERT_TRUE(QFile::setPermissions(programDir, ReadOnlyFolder));
    const auto restore = qScopeGuard([&] { QFile::setPermissions(programDir, WritableFolder); });

    QProcess child;
    StartAs(child, *folder, home->path(), home->filePath(QStringLiteral("run")), uid, gid);
    ASSERT_TRUE(child.waitForStarted(StartLimitMs));
    const QString logPath = data + QStringLiteral("logs/application.log");
    ASSERT_TRUE(WaitWhileRunning(child, [&] { return ReadFile(logPath).contains("Starting up ZAV UI"); }))
        << Output(child);
    ASSERT_EQ(::kill(pid_t(child.processId()), SIGTERM), 0);
    ASSERT_TRUE(WaitForEnd(child)) << Output(child);
    EXPECT_EQ(child.exitCode(), 0) << Output(child);

    const QByteArray log = ReadFile(logPath);
    EXPECT_TRUE(log.contains("Path        : " + QFile::encodeName(data) + "\r\n")) << log.toStdString();
    const QByteArray note = "Data folder: " + QFile::encodeName(data) + " (the program's folder " +
                            QFile::encodeName(programDir) + "/ cannot be written;";
    EXPECT_EQ(log.count(note), 1) << log.toStdString();
    EXPECT_FALSE(QFileInfo::exists(folder->SettingsPath()));
    EXPECT_FALSE(QFileInfo::exists(folder->Path(QStringLiteral("logs"))));
}

using VirtualProgramTest = WithVirtualProgram<>;

// A second copy on the same data folder whose runtime folder is not the first one's (another login,
// sudo -u, another environment) ends at once: it neither runs beside the first nor writes into its
// settings and log. It cannot reach the first one to bring it to the front, and says so.
TEST_F(VirtualProgramTest, ASecondCopyOnTheSameFolderEndsWhateverItsRuntimeFolder)
{
    QTemporaryDir runtimeA, runtimeB;
    ASSERT_TRUE(runtimeA.isValid() && runtimeB.isValid());
    QProcessEnvironment envA = ProgramEnvironment(QString());
    envA.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtimeA.path());
    QProcessEnvironment envB = envA;
    envB.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtimeB.path());

    QProcess first;
    ASSERT_TRUE(StartedOnTheBasePage(folder, first, envA));
    QProcess second;
    ASSERT_TRUE(StartOnTheBasePage(second, folder, envB));
    const auto [secondEnded, output] = EndOf(second);
    EXPECT_TRUE(secondEnded) << "the second copy runs beside the first\n" << output.toStdString();
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit) << output.toStdString();
    EXPECT_EQ(second.exitCode(), 0) << output.toStdString();
    EXPECT_TRUE(output.contains("already runs on the data folder")) << output.toStdString();
    EXPECT_EQ(folder.Log().count("Starting up ZAV UI"), 1);

    EXPECT_EQ(first.state(), QProcess::Running);
    ASSERT_EQ(::kill(pid_t(first.processId()), SIGTERM), 0);
    ASSERT_TRUE(WaitForEnd(first)) << Output(first);
    EXPECT_EQ(first.exitCode(), 0) << Output(first);
}

// A runtime folder so deep that the socket's path does not fit a socket address: the program says so
// in its log, and a second copy of the same runtime folder reaches it and ends at once, with no word of
// a copy it cannot reach.
TEST_F(VirtualProgramTest, ARuntimeFolderTooDeepForASocketAddressIsSaidAndASecondCopyReachesTheFirst)
{
    QTemporaryDir base;
    ASSERT_TRUE(base.isValid());
    const QString runtime = base.path() + u'/' + QString(60, u'r') + u'/' + QString(60, u'u');
    ASSERT_TRUE(QDir().mkpath(runtime));
    ASSERT_TRUE(QFile::setPermissions(runtime, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                   QFileDevice::ExeOwner));
    QProcessEnvironment env = ProgramEnvironment(QString());
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);

    QProcess first;
    ASSERT_TRUE(StartedOnTheBasePage(folder, first, env));
    EXPECT_TRUE(folder.Log().contains("it is reached through its folder")) << folder.Log().toStdString();
    QProcess second;
    ASSERT_TRUE(StartOnTheBasePage(second, folder, env));
    const auto [secondEnded, output] = EndOf(second);
    EXPECT_TRUE(secondEnded) << output.toStdString();
    EXPECT_EQ(second.exitCode(), 0) << output.toStdString();
    EXPECT_FALSE(output.contains("cannot be brought to the front")) << output.toStdString();
    EXPECT_EQ(folder.Log().count("Starting up ZAV UI"), 1);

    ASSERT_EQ(::kill(pid_t(first.processId()), SIGTERM), 0);
    ASSERT_TRUE(WaitForEnd(first)) << Output(first);
}

// A start kept out by a copy it cannot reach and whose process id it cannot learn (the lock file holds
// no number its holder wrote) says that a copy runs, with no number.
TEST_F(VirtualProgramTest, AStartKeptOutByACopyOfUnknownProcessNamesNoNumber)
{
    folder.WriteSettings(QuietSettings);
    QTemporaryDir runtime;
    ASSERT_TRUE(runtime.isValid());
    // The holder writes nothing into the lock file.
    const QByteArray lockPath =
        QFile::encodeName(InstanceLockPath(QFileInfo(folder.Program()).absolutePath()));
    const int holder = ::open(lockPath.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(holder, 0);
    const auto release = qScopeGuard([holder] { ::close(holder); });
    ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);

    QProcessEnvironment env = ProgramEnvironment(QString());
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.path());
    QProcess start;
    start.setProcessEnvironment(env);
    start.start(folder.Program(), {});
    ASSERT_TRUE(start.waitForStarted(StartLimitMs));
    const auto [ended, output] = EndOf(start);
    ASSERT_TRUE(ended) << output.toStdString();
    EXPECT_EQ(start.exitCode(), 0) << output.toStdString();
    EXPECT_TRUE(output.contains("already runs on the data folder")) << output.toStdString();
    EXPECT_FALSE(output.contains("(process")) << output.toStdString();
}

// A start keeps every file of the user's beside the files it writes whole (hand-made backups named
// like the target plus a word), and removes only what its own writes cut short left.
TEST_F(VirtualProgramTest, TheUsersFilesBesideTheProgramsSurviveAStart)
{
    const QString ini = QFileInfo(folder.SettingsPath()).fileName();
    const QStringList users = {
        ini + QStringLiteral(".backup"),
        ini + QStringLiteral(".Before"),
        QStringLiteral("profiles/base/0/wheelbase.json.backup"),
        QStringLiteral("profiles/base/0/usereffects.json.Before"),
        QStringLiteral("logs/history.log.backup"),
        QStringLiteral("presets/pedal-rx/0/pedal-rx.json.backup"),
    };
    const QString unfinished = QStringLiteral(".") + ini + QStringLiteral(".zav-unfinished-nodBbc");
    for (const QString &name : users + QStringList{unfinished}) {
        ASSERT_TRUE(QDir().mkpath(QFileInfo(folder.Path(name)).path()));
        QFile file(folder.Path(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("the user's");
    }
    QProcess child;
    ASSERT_TRUE(StartedOnTheBasePage(folder, child, ProgramEnvironment(QString())));
    ASSERT_EQ(::kill(pid_t(child.processId()), SIGTERM), 0);
    ASSERT_TRUE(WaitForEnd(child)) << Output(child);
    for (const QString &name : users)
        EXPECT_EQ(ReadFile(folder.Path(name)), "the user's") << name.toStdString();
    EXPECT_FALSE(QFileInfo::exists(folder.Path(unfinished)));
}

// A lock file left empty (a power cut before it reached the disk) does not keep the program from
// starting.
TEST_F(VirtualProgramTest, AnEmptyLockFileDoesNotStopAStart)
{
    {
        QFile lock(folder.Path(QStringLiteral(".zavui.lock")));
        ASSERT_TRUE(lock.open(QIODevice::WriteOnly));
    }
    QProcess child;
    ASSERT_TRUE(StartedOnTheBasePage(folder, child, ProgramEnvironment(QString())));
    ASSERT_EQ(::kill(pid_t(child.processId()), SIGTERM), 0);
    ASSERT_TRUE(WaitForEnd(child)) << Output(child);
    EXPECT_EQ(child.exitCode(), 0) << Output(child);
}

// Neither the program's folder nor the per-user data folder can be written: the start says so,
// naming both, and ends with an error code (it used to run on keeping nothing, with an
// "EConfigFileError" on standard output only and exit code 0).
TEST_F(VirtualProgramAsUser, AStartThatCanKeepNothingSaysSoAndEndsWithAnError)
{
    QTemporaryDir runtime(place.filePath(QStringLiteral("run-XXXXXX")));
    ASSERT_TRUE(runtime.isValid());
    if (uid != 0)
        GiveTo(runtime.path(), uid, gid);
    for (const QString &dir : {programDir, home->path()})
        ASSERT_TRUE(QFile::setPermissions(dir, ReadOnlyFolder));
    const auto restore = qScopeGuard([&] {
        for (const QString &dir : {programDir, home->path()})
            QFile::setPermissions(dir, WritableFolder);
    });

    QProcess child;
    StartAs(child, *folder, home->path(), runtime.path(), uid, gid);
    ASSERT_TRUE(child.waitForStarted(StartLimitMs));
    const bool ended = WaitForEnd(child);
    const QByteArray out = child.readAllStandardOutput();
    const QByteArray err = child.readAllStandardError();
    const std::string output = (out + err).toStdString();
    ASSERT_TRUE(ended) << "still running, keeping nothing\n" << output;
    EXPECT_EQ(child.exitStatus(), QProcess::NormalExit) << output;
    EXPECT_EQ(child.exitCode(), 1) << output;
    EXPECT_TRUE(err.contains(QFile::encodeName(programDir) + "/")) << output;
    EXPECT_TRUE(err.contains(QFile::encodeName(home->path()) + "/ZAV/ZAVConfigVirtual/")) << output;
    EXPECT_FALSE(out.contains("EConfigFileError")) << output;
    EXPECT_FALSE(QFileInfo::exists(folder->SettingsPath()));
}

// The developer build's own settings write on a disk that is full from the start: it goes on
// (before, it ended in std::terminate) and runs to its screenshot, which cannot be saved either.
TEST_F(VirtualProgramTest, AFullDiskFromTheStartIsNoReasonToAbort)
{
    QProcess child;
    child.setProcessEnvironment(ReportingToStandardError(ProgramEnvironment(QString())));
    child.setChildProcessModifier([] {
        // In the child, before the program starts: every file stays empty.
        ::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{};
        ::getrlimit(RLIMIT_FSIZE, &limit);
        limit.rlim_cur = 0;
        ::setrlimit(RLIMIT_FSIZE, &limit);
    });
    const QString shot = folder.Path(QStringLiteral("page.png"));
    child.start(folder.Program(), {QStringLiteral("--page"), QStringLiteral("TabButtonBox"),
                                   QStringLiteral("--screenshot"), shot});
    ASSERT_TRUE(child.waitForStarted(StartLimitMs));
    const bool ended = ProcessUntil([&] { return child.state() == QProcess::NotRunning; }, StartLimitMs);
    if (!ended) {
        child.kill();
        child.waitForFinished(EndLimitMs);
    }
    const QByteArray output = child.readAllStandardOutput() + child.readAllStandardError();
    ASSERT_TRUE(ended) << output.toStdString();
    EXPECT_EQ(child.exitStatus(), QProcess::NormalExit) << output.toStdString();
    EXPECT_TRUE(output.contains("could not save " + QFile::encodeName(shot))) << output.toStdString();
    EXPECT_FALSE(SanitizerReported(output)) << output.toStdString();
}

using WholeProgramTest = WithVirtualProgram<>;

// The X display goes away (a log-out, a crashed server) while every emulated device streams at
// 1000 reports a second: Qt ends the process with exit(1) from inside the event loop. The program
// ends in order instead of crashing: the exit steps run, every thread stops before static
// destruction could begin, the settings are written and the shared-memory block is gone.
TEST_F(WholeProgramTest, LosingTheDisplayWhileDevicesStreamEndsTheProgramInOrder)
{
    const QString xvfb = QStandardPaths::findExecutable(QStringLiteral("Xvfb"));
    if (xvfb.isEmpty())
        GTEST_SKIP() << "Xvfb is not installed";
    QProcess server;
    QString display;
    ASSERT_TRUE(StartedXServer(server, xvfb, display));

    folder.WriteSettings(QuietSettings + "[Experimental]\r\nEnableTestSharedMem=1\r\n");
    const QString block = QStringLiteral("/dev/shm/$ZAV0");
    QProcess child;
    child.setProcessEnvironment(ProgramEnvironment(display));
    child.start(folder.Program(), {QStringLiteral("--page"), QStringLiteral("TabPedal"),
                                   QStringLiteral("--rate"), QStringLiteral("1000")});
    ASSERT_TRUE(child.waitForStarted(StartLimitMs));
    // Up, with the devices' reports flowing through the poller.
    ASSERT_TRUE(WaitWhileRunning(child, [&] {
        const QByteArray log = folder.Log();
        return log.contains("Starting up ZAV UI") && log.count("HIDData thread Id") >= 3;
    })) << Output(child);
    EXPECT_TRUE(QFile::exists(block));

    server.kill();
    server.waitForFinished(EndLimitMs);
    const auto [ended, output] = EndOf(child);
    ASSERT_TRUE(ended) << "still running without its display\n" << output.toStdString();
    ASSERT_EQ(child.exitStatus(), QProcess::NormalExit) << output.toStdString();
    EXPECT_EQ(child.exitCode(), 1) << output.toStdString(); // the code Qt ends with
    EXPECT_FALSE(SanitizerReported(output)) << output.toStdString();
    const QByteArray log = folder.Log();
    EXPECT_TRUE(log.contains("The connection to the display was lost: ending in order")) << log.toStdString();
    EXPECT_FALSE(log.contains("did not stop within")) << log.toStdString();
    EXPECT_TRUE(folder.Settings().contains("ActiveProfile=")) << folder.Settings().toStdString();
    EXPECT_FALSE(QFile::exists(block));
}

namespace {

// A generic plug-in that starts children of the kinds named, once per folder, writes "<kind> <pid>"
// for each into children.txt, and keeps a file of its own (plugin-own.txt) open. Kinds: "mp" a
// multiprocessing child that sleeps (not a daemon, so finalizing waits for it), "stubborn" one that
// ignores SIGTERM and makes the file "told" when it gets it, "talker" one that prints and logs,
// "fork" os.fork from the main thread, "threadfork" os.fork from a thread of the plug-in's,
// "grandchild" a forked child that forks again, "exec" a subprocess (fork and exec).
const char *const KidsRunScript =
    R"(import os, sys, time, signal, threading, multiprocessing, subprocess, utils
def note(kind, pid):
    with open(os.path.join(FOLDER, 'children.txt'), 'a') as f:
        f.write('%s %d\n' % (kind, pid))
def sleeper():
    time.sleep(300)
def stubborn():
    signal.signal(signal.SIGTERM, lambda *a: open(os.path.join(FOLDER, 'told'), 'w').close())
    while True:
        time.sleep(1)
def talker():
    print('printed by the child')
    utils.Log('logged by the child')
    sys.stdout.flush()
    time.sleep(300)
def forked(body):
    pid = os.fork()
    if pid == 0:
        try:
            body()
        finally:
            os._exit(0)
    return pid
def grandparent():
    note('grandchild', forked(sleeper))
    sleeper()
if not os.path.exists(os.path.join(FOLDER, 'started')):
    open(os.path.join(FOLDER, 'started'), 'w').close()
    own = open(os.path.join(FOLDER, 'plugin-own.txt'), 'w')
    ctx = multiprocessing.get_context('fork')
    kids = []
    for kind in KINDS:
        if kind in ('mp', 'stubborn', 'talker'):
            p = ctx.Process(target={'mp': sleeper, 'stubborn': stubborn, 'talker': talker}[kind])
            p.start()
            kids.append(p)
            note(kind, p.pid)
        elif kind == 'fork':
            note(kind, forked(sleeper))
        elif kind == 'threadfork':
            t = threading.Thread(target=lambda: note(kind, forked(sleeper)))
            t.start()
            t.join()
        elif kind == 'grandchild':
            note('middle', forked(grandparent))
        elif kind == 'exec':
            kids.append(subprocess.Popen(['sleep', '300'], close_fds=False))
            note(kind, kids[-1].pid)
)";

void WritePluginFile(const QString &path, const QByteArray &text)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(text);
    file.close();
    // Plug-ins run only from files no one else may write.
    ASSERT_TRUE(file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner));
}

// Puts the plug-in into the program's folder for `kinds` (Python list items, e.g. "'mp', 'fork'").
void WriteKidsPlugin(const ProgramFolder &folder, const QByteArray &kinds)
{
    const QString plugins = folder.Path(QStringLiteral("plugins"));
    ASSERT_TRUE(QDir().mkpath(plugins));
    ASSERT_TRUE(QFile::setPermissions(plugins, WritableFolder));
    WritePluginFile(plugins + QStringLiteral("/kids.zap"),
                    "class Info:\n    Name = 'Kids'\n    PluginType = 'generic'\n    Author = 'test'\n"
                    "    Description = 'starts children'\n    Version = '1.0'\n"
                    "def PluginInfo():\n    return Info()\n");
    WritePluginFile(plugins + QStringLiteral("/kids.zae"),
                    "FOLDER = r'" + QFile::encodeName(folder.Path(QString())) + "'\nKINDS = [" + kinds +
                        "]\n" + KidsRunScript);
}

// The children the plug-in noted: kind and pid, in order.
QList<QPair<QByteArray, pid_t>> NotedChildren(const ProgramFolder &folder)
{
    QList<QPair<QByteArray, pid_t>> children;
    for (const QByteArray &line : ReadFile(folder.Path(QStringLiteral("children.txt"))).split('\n')) {
        const QList<QByteArray> field = line.split(' ');
        if (field.size() == 2)
            children.append({field[0], pid_t(field[1].toInt())});
    }
    return children;
}

// Gone, or ended and not yet collected by whoever inherited it.
bool Ended(pid_t pid)
{
    const QByteArray stat = ReadFile(QStringLiteral("/proc/%1/stat").arg(pid));
    if (stat.isEmpty())
        return true;
    const qsizetype close = stat.lastIndexOf(')');
    return close > 0 && close + 2 < stat.size() && (stat[close + 2] == 'Z' || stat[close + 2] == 'X');
}

// Where the descriptors of a process lead.
QStringList DescriptorTargets(pid_t pid, QList<int> *numbers = nullptr)
{
    QStringList targets;
    const QString fds = QStringLiteral("/proc/%1/fd").arg(pid);
    for (const QString &name : QDir(fds).entryList(QDir::Files | QDir::System)) {
        targets << QFile::symLinkTarget(fds + QLatin1Char('/') + name);
        if (numbers)
            numbers->append(name.toInt());
    }
    return targets;
}

QByteArray PluginSettings(quint16 udpPort, bool debug)
{
    return "[General]\r\nCheck4Updates=0\r\n[Plugins]\r\nEnabled=1\r\nUDPPort=" +
           QByteArray::number(udpPort) + "\r\n" + (debug ? "[Special]\r\nDebug=1\r\n" : "");
}

// A UDP port nobody uses at the moment.
quint16 FreeUdpPort()
{
    QUdpSocket probe;
    return probe.bind(QHostAddress::AnyIPv4, 0) ? probe.localPort() : 0;
}

bool UdpPortFree(quint16 port)
{
    QUdpSocket probe;
    return probe.bind(QHostAddress::AnyIPv4, port);
}

struct EndCase
{
    const char *name;
    int signal;
    bool debug;
};

class PluginChildrenAtTheEnd : public WithVirtualProgram<::testing::TestWithParam<EndCase>>
{
};

} // namespace

// A plug-in's children, one of which ignores SIGTERM, do not hold the program's end: they are told to
// end, the stubborn one is made to, and the program ends. While it ends, a start is told so and takes
// its place once it is gone, showing its window. What the children print and log goes to the
// program's standard error, never into its log files.
TEST_P(PluginChildrenAtTheEnd, TheEndIsBoundedAndANewStartWaitsForIt)
{
    folder.WriteSettings(PluginSettings(0, GetParam().debug));
    WriteKidsPlugin(folder, "'mp', 'stubborn', 'fork', 'talker'");
    QProcess first;
    ASSERT_TRUE(StartOnTheBasePage(first, folder, ProgramEnvironment(QString())));
    QByteArray firstOutput;
    ASSERT_TRUE(WaitWhileRunning(first, [&] {
        firstOutput += first.readAllStandardOutput() + first.readAllStandardError();
        return NotedChildren(folder).size() == 4 && folder.Log().contains("Starting up ZAV UI") &&
               firstOutput.contains("logged by the child");
    })) << firstOutput.toStdString();
    EXPECT_TRUE(firstOutput.contains("printed by the child")) << firstOutput.toStdString();
    EXPECT_FALSE(folder.Log().contains("by the child"));

    ASSERT_EQ(::kill(pid_t(first.processId()), GetParam().signal), 0);
    // The stubborn child was told: the program is within its grace, and says it is ending.
    ASSERT_TRUE(WaitWhileRunning(first, [&] { return QFile::exists(folder.Path(QStringLiteral("told"))); }))
        << Output(first);
    ASSERT_EQ(AnswerToAStart(InstanceServerName(QFileInfo(folder.Program()).absolutePath()), EndLimitMs),
              "ending\n");
    QProcess second;
    ASSERT_TRUE(StartOnTheBasePage(second, folder, ProgramEnvironment(QString())));

    const bool ended = WaitForEnd(first);
    firstOutput += first.readAllStandardOutput() + first.readAllStandardError();
    ASSERT_TRUE(ended) << "still running\n" << firstOutput.toStdString();
    EXPECT_EQ(first.exitStatus(), QProcess::NormalExit) << firstOutput.toStdString();
    EXPECT_EQ(first.exitCode(), 0) << firstOutput.toStdString();
    for (const auto &[kind, pid] : NotedChildren(folder))
        EXPECT_TRUE(Ended(pid)) << kind.toStdString() << " " << pid;
    EXPECT_TRUE(folder.Log().contains("child process(es) told to end")) << folder.Log().toStdString();

    // The new start took the folder once the first was gone, and runs.
    EXPECT_TRUE(WaitWhileRunning(second, [&] { return folder.Log().count("Starting up ZAV UI") == 2; }))
        << Output(second);
    ASSERT_EQ(::kill(pid_t(second.processId()), SIGTERM), 0);
    EXPECT_TRUE(WaitForEnd(second)) << Output(second);
}

INSTANTIATE_TEST_SUITE_P(Ways, PluginChildrenAtTheEnd,
                         ::testing::Values(EndCase{"SIGTERM", SIGTERM, false},
                                           EndCase{"SIGINT", SIGINT, false}, EndCase{"SIGHUP", SIGHUP, false},
                                           EndCase{"SIGTERMWithDebug", SIGTERM, true}),
                         [](const auto &info) { return std::string(info.param.name); });

using PluginChildren = WithVirtualProgram<>;

// The program killed while a plug-in's children of every kind run: its window goes from the screen
// at once, its UDP port is free, and no child holds its log files, while each forked child keeps
// the file the plug-in opened itself; the one that exec'd keeps only standard input, output and error.
TEST_F(PluginChildren, AKilledProgramsChildrenHoldNothingOfIt)
{
    const QString xvfb = QStandardPaths::findExecutable(QStringLiteral("Xvfb"));
    const QString xwininfo = QStandardPaths::findExecutable(QStringLiteral("xwininfo"));
    if (xvfb.isEmpty() || xwininfo.isEmpty())
        GTEST_SKIP() << "Xvfb and xwininfo are needed";
    QProcess server;
    const auto stopServer = qScopeGuard([&] {
        server.kill();
        server.waitForFinished(EndLimitMs);
    });
    QString display;
    ASSERT_TRUE(StartedXServer(server, xvfb, display));
    const auto windowShown = [&] {
        QProcess info;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DISPLAY"), display);
        info.setProcessEnvironment(env);
        info.start(xwininfo, {QStringLiteral("-root"), QStringLiteral("-tree")});
        info.waitForFinished(EndLimitMs);
        return info.readAllStandardOutput().contains("\"ZAV UI");
    };

    const quint16 port = FreeUdpPort();
    ASSERT_NE(port, 0);
    folder.WriteSettings(PluginSettings(port, false));
    WriteKidsPlugin(folder, "'mp', 'fork', 'threadfork', 'grandchild', 'exec'");
    QProcess program;
    ASSERT_TRUE(StartOnTheBasePage(program, folder, ProgramEnvironment(display)));
    QList<QPair<QByteArray, pid_t>> children;
    const auto killChildren = qScopeGuard([&] {
        for (const auto &child : NotedChildren(folder))
            ::kill(child.second, SIGKILL);
    });
    ASSERT_TRUE(WaitWhileRunning(program, [&] {
        children = NotedChildren(folder);
        return children.size() == 6 && folder.Log().contains("Starting up ZAV UI") && windowShown();
    })) << Output(program);
    EXPECT_FALSE(UdpPortFree(port));

    ASSERT_EQ(::kill(pid_t(program.processId()), SIGKILL), 0);
    program.waitForFinished(EndLimitMs);
    EXPECT_TRUE(ProcessUntil([&] { return !windowShown(); }, EndLimitMs)) << "the window stays on screen";
    EXPECT_TRUE(ProcessUntil([&] { return UdpPortFree(port); }, EndLimitMs)) << "the UDP port stays taken";
    const QString logs = folder.Path(QStringLiteral("logs"));
    const QString own = folder.Path(QStringLiteral("plugin-own.txt"));
    // What the test itself was given to pass on (a harness's descriptors) is not the program's.
    QList<int> inherited;
    DescriptorTargets(::getpid(), &inherited);
    inherited.removeIf([](int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; });
    for (const auto &[kind, pid] : children) {
        QList<int> numbers;
        const QStringList targets = DescriptorTargets(pid, &numbers);
        ASSERT_FALSE(targets.isEmpty()) << kind.toStdString() << " ended";
        for (const QString &target : targets)
            EXPECT_FALSE(target.startsWith(logs)) << kind.toStdString() << " holds " << target.toStdString();
        if (kind == "exec") {
            for (int fd : numbers)
                EXPECT_TRUE(fd <= 2 || inherited.contains(fd))
                    << "the exec'd child keeps " << targets.join(' ').toStdString();
        } else {
            EXPECT_TRUE(targets.contains(own))
                << kind.toStdString() << ": " << targets.join(' ').toStdString();
        }
    }
}
