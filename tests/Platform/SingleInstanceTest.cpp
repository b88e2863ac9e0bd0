#include "Platform/uInstanceLock.h"
#include "Platform/uSingleInstance.h"

#include "support/AnswerToAStart.h"
#include "support/NfsLockRule.h"
#include "support/OtherUser.h"
#include "support/ProcessUntil.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QProcess>
#include <QProcessEnvironment>
#include <QScopeGuard>
#include <QSysInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

QString probePath()
{
    return QCoreApplication::applicationDirPath() + QStringLiteral("/single_instance_probe");
}

// The runtime folder of probes that are given none, the same for all: one of the test's own, removed
// at its end, so that a killed probe leaves its socket and lock there rather than in the user's.
QString SharedRuntimeFolder()
{
    static const QTemporaryDir folder;
    return folder.path();
}

// A probe on `dataFolder`, with its own runtime folder when one is given.
void StartProbe(QProcess &probe, const QString &dataFolder, const QString &runtimeFolder = QString(),
                const QStringList &options = {})
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"),
               runtimeFolder.isEmpty() ? SharedRuntimeFolder() : runtimeFolder);
    probe.setProcessEnvironment(env);
    probe.start(probePath(), QStringList{dataFolder} + options);
}

// The probe's next line, without its end; empty when none came within the limit.
QByteArray NextLine(QProcess &probe)
{
    ProcessUntil([&] { return probe.canReadLine() || probe.state() == QProcess::NotRunning; },
                 ProcessLimitMs);
    return probe.canReadLine() ? probe.readLine().trimmed() : QByteArray();
}

} // namespace

// Two real processes: the second start hands "activate" to the first and ends at once.
TEST(SingleInstance, SecondStartActivatesTheFirstAndEnds)
{
    QTemporaryDir dir;

    QProcess first;
    StartProbe(first, dir.path());
    ASSERT_TRUE(first.waitForReadyRead(ProcessLimitMs));
    ASSERT_EQ(first.readLine().trimmed(), "first");

    QProcess second;
    StartProbe(second, dir.path());
    ASSERT_TRUE(second.waitForFinished(ProcessLimitMs));
    EXPECT_EQ(second.exitCode(), 0);
    EXPECT_EQ(second.readAllStandardOutput().trimmed(), "second");

    ASSERT_TRUE(first.waitForFinished(ProcessLimitMs));
    EXPECT_EQ(first.readAllStandardOutput().trimmed(), "activated");
    EXPECT_EQ(first.exitCode(), 0);

    // Another data folder is another program: it runs beside the first.
    ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("other")));
    QProcess other;
    StartProbe(other, dir.filePath(QStringLiteral("other")));
    ASSERT_TRUE(other.waitForReadyRead(ProcessLimitMs));
    EXPECT_EQ(other.readLine().trimmed(), "first");
    other.kill();
    other.waitForFinished();
}

// Copies that do not share a runtime folder (another login, another user, another environment)
// still find the one lock in the data folder: the second ends and the first runs on alone. It
// cannot reach the first one's socket, and says so.
TEST(SingleInstance, CopiesWithDifferentRuntimeFoldersShareTheDataFoldersLock)
{
    QTemporaryDir data, runtimeA, runtimeB;
    ASSERT_TRUE(data.isValid() && runtimeA.isValid() && runtimeB.isValid());

    QProcess first;
    StartProbe(first, data.path(), runtimeA.path());
    ASSERT_TRUE(first.waitForReadyRead(ProcessLimitMs));
    ASSERT_EQ(first.readLine().trimmed(), "first");

    QProcess second;
    StartProbe(second, data.path(), runtimeB.path());
    ASSERT_TRUE(second.waitForFinished(ProcessLimitMs));
    EXPECT_EQ(second.exitCode(), 0);
    EXPECT_EQ(second.readAllStandardOutput().trimmed(), "second\nunreached");

    EXPECT_EQ(first.state(), QProcess::Running);
    first.kill();
    first.waitForFinished();
}

// A lock left by a killed instance does not keep the program from starting.
TEST(SingleInstance, StaleLockOfAKilledInstanceIsTakenOver)
{
    QTemporaryDir dir;
    QProcess first;
    StartProbe(first, dir.path());
    ASSERT_TRUE(first.waitForReadyRead(ProcessLimitMs));
    first.kill();
    first.waitForFinished();

    QProcess again;
    StartProbe(again, dir.path());
    ASSERT_TRUE(again.waitForReadyRead(ProcessLimitMs));
    EXPECT_EQ(again.readLine().trimmed(), "first");
    again.kill();
    again.waitForFinished();
}

// A lock file left behind never keeps a start out, whatever it holds: only a live holder counts.
// Cut short by a power cut (empty, garbled), written on another host (a home folder on a network
// share), or naming a process id that now belongs to another running copy on another folder.
TEST(SingleInstance, ALockFileLeftBehindNeverKeepsAStartOut)
{
    QTemporaryDir data, other;
    ASSERT_TRUE(data.isValid() && other.isValid());
    QProcess elsewhere;
    StartProbe(elsewhere, other.path());
    ASSERT_TRUE(elsewhere.waitForReadyRead(ProcessLimitMs));
    ASSERT_EQ(elsewhere.readLine().trimmed(), "first");
    const QByteArray host = QSysInfo::machineHostName().toUtf8();
    const QByteArray app = QFileInfo(probePath()).fileName().toUtf8();
    const struct
    {
        const char *name;
        QByteArray content;
    } locks[] = {
        {"empty", ""},
        {"garbled", QByteArray("\0\0\0\xFF\xFEgarbage", 12)},
        {"another host", "4242\n" + app + "\nanother-host.example.org\n"},
        {"a live process of the same name",
         QByteArray::number(elsewhere.processId()) + '\n' + app + '\n' + host + '\n'},
    };
    const QString lockPath = InstanceLockPath(data.path());
    for (const auto &l : locks) {
        SCOPED_TRACE(l.name);
        QFile file(lockPath);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(l.content);
        file.close();

        QProcess start;
        StartProbe(start, data.path());
        ASSERT_TRUE(start.waitForReadyRead(ProcessLimitMs)) << start.readAllStandardError().toStdString();
        EXPECT_EQ(start.readLine().trimmed(), "first");
        start.kill();
        start.waitForFinished();
    }
    EXPECT_EQ(elsewhere.state(), QProcess::Running);
    elsewhere.kill();
    elsewhere.waitForFinished();
}

// The lock lies in the data folder it guards; the socket where only this user can write, so
// another user's instance cannot receive this user's requests.
TEST(SingleInstance, LockInTheDataFolderSocketInTheUsersOwn)
{
    QTemporaryDir data;
    const TSingleInstance instance(data.path());
    EXPECT_EQ(QFileInfo(instance.lockFilePath()).absolutePath(), QFileInfo(data.path()).canonicalFilePath());
    const QFileInfo folder(QFileInfo(instance.serverName()).absolutePath());
    EXPECT_EQ(folder.ownerId(), ::getuid());
    EXPECT_FALSE(folder.permissions() & (QFile::WriteGroup | QFile::WriteOther));
}

// The lock file's name is a link (to a user's file, or to where none is yet): the lock is not taken
// through it, so nothing of the user's is cut or made, and the start goes on without the guard,
// saying why.
TEST(SingleInstance, ALinkInPlaceOfTheLockFileIsNeverWrittenThrough)
{
    for (const bool dangling : {false, true}) {
        SCOPED_TRACE(dangling ? "dangling" : "to a user's file");
        QTemporaryDir data, user;
        ASSERT_TRUE(data.isValid() && user.isValid());
        const QString usersFile = user.filePath(QStringLiteral("notes.txt"));
        const QByteArray notes = "the user's notes\n";
        if (!dangling) {
            QFile file(usersFile);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(notes);
        }
        TSingleInstance instance(data.path());
        ASSERT_TRUE(QFile::link(usersFile, instance.lockFilePath()));
        EXPECT_EQ(instance.Acquire(), TSingleInstance::TClaim::Unguarded);
        EXPECT_TRUE(instance.Problem().contains(instance.lockFilePath())) << instance.Problem().toStdString();
        if (dangling) {
            EXPECT_FALSE(QFileInfo::exists(usersFile));
        } else {
            QFile file(usersFile);
            ASSERT_TRUE(file.open(QIODevice::ReadOnly));
            EXPECT_EQ(file.readAll(), notes);
        }
        EXPECT_TRUE(QFileInfo(instance.lockFilePath()).isSymLink());
    }
}

// The lock file is a second name (a hard link) of a user's file: the lock is held through it, so a
// second copy is still kept out, but nothing is written into it; a lock file of the program's own
// gets the holder's process id.
TEST(SingleInstance, AHardLinkedLockFileIsLockedButNeverWritten)
{
    QTemporaryDir data, user;
    ASSERT_TRUE(data.isValid() && user.isValid());
    const QString usersFile = user.filePath(QStringLiteral("notes.txt"));
    const QByteArray notes = "the user's notes\nsecond line\n";
    {
        QFile file(usersFile);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(notes);
    }
    const QString lockPath = InstanceLockPath(data.path());
    ASSERT_EQ(::link(QFile::encodeName(usersFile).constData(), QFile::encodeName(lockPath).constData()), 0);

    TInstanceLock first(lockPath);
    ASSERT_EQ(first.TryLock(), TInstanceLock::TResult::Locked);
    TInstanceLock second(lockPath);
    EXPECT_EQ(second.TryLock(), TInstanceLock::TResult::Taken);
    EXPECT_EQ(second.HolderPid(), 0);
    QFile file(usersFile);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), notes);
    first.Unlock();

    // The program's own file.
    ASSERT_TRUE(QFile::remove(lockPath));
    TInstanceLock own(lockPath);
    ASSERT_EQ(own.TryLock(), TInstanceLock::TResult::Locked);
    TInstanceLock kept(lockPath);
    EXPECT_EQ(kept.TryLock(), TInstanceLock::TResult::Taken);
    EXPECT_EQ(kept.HolderPid(), qint64(::getpid()));
}

// A second start a few milliseconds after the first finds the lock taken before the first listens:
// it waits for the first to listen, asks it to come to the front and ends; no message box.
TEST(SingleInstance, ASecondStartWaitsForTheFirstToListen)
{
    QTemporaryDir data;
    ASSERT_TRUE(data.isValid());
    // The first copy, between taking the lock and listening.
    TInstanceLock firstLock(InstanceLockPath(data.path()));
    ASSERT_EQ(firstLock.TryLock(), TInstanceLock::TResult::Locked);

    TSingleInstance second(data.path());
    std::atomic<bool> trying{false};
    QObject::connect(&second, &TSingleInstance::waitingForRunningInstance, [&] { trying = true; });
    auto claim = std::async(std::launch::async, [&] { return second.Acquire(); });
    const auto done = [&] { return claim.wait_for(std::chrono::seconds(0)) == std::future_status::ready; };
    ASSERT_TRUE(ProcessUntil([&] { return trying || done(); }));
    ASSERT_TRUE(trying) << "the second start gave up before the first listened";

    // Only now does the first copy listen.
    QLocalServer first;
    QLocalServer::removeServer(InstanceServerName(data.path()));
    ASSERT_TRUE(first.listen(InstanceServerName(data.path())));
    QByteArray request;
    ASSERT_TRUE(ProcessUntil([&] {
        if (QLocalSocket *s = first.nextPendingConnection()) {
            s->waitForReadyRead(1000);
            request = s->readLine();
            s->write("activating\n");
            s->waitForBytesWritten(1000);
            s->disconnectFromServer();
        }
        return !request.isEmpty();
    }));
    EXPECT_EQ(request, "activate\n");
    ASSERT_TRUE(ProcessUntil(done));
    EXPECT_EQ(claim.get(), TSingleInstance::TClaim::Running);
    EXPECT_TRUE(second.Notified());
}

// A first copy that ends between taking the lock and listening leaves the waiting start the lock.
TEST(SingleInstance, AStartWaitingForAFirstThatEndsTakesItsPlace)
{
    QTemporaryDir data;
    ASSERT_TRUE(data.isValid());
    auto firstLock = std::make_unique<TInstanceLock>(InstanceLockPath(data.path()));
    ASSERT_EQ(firstLock->TryLock(), TInstanceLock::TResult::Locked);

    TSingleInstance second(data.path());
    std::atomic<bool> trying{false};
    QObject::connect(&second, &TSingleInstance::waitingForRunningInstance, [&] { trying = true; });
    // The first copy ends once the second waits for it.
    auto first = std::async(std::launch::async, [&] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!trying && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        firstLock.reset();
    });
    EXPECT_EQ(second.Acquire(), TSingleInstance::TClaim::Acquired);
    EXPECT_TRUE(trying);
    first.wait();
}

// Where the lock cannot be taken (here its name is a link), the copy that runs without it listens,
// and a later start on the same folder learns from it that it runs: it asks it to come to the front
// and ends. Another folder's copy is not found.
TEST(SingleInstance, ACopyWithoutTheLockIsFoundThroughItsSocket)
{
    QTemporaryDir data, other;
    ASSERT_TRUE(data.isValid() && other.isValid());
    for (const QString &folder : {data.path(), other.path()})
        ASSERT_TRUE(QFile::link(folder + QStringLiteral("/nowhere"), InstanceLockPath(folder)));

    QProcess first;
    StartProbe(first, data.path());
    ASSERT_TRUE(first.waitForReadyRead(ProcessLimitMs));
    ASSERT_EQ(first.readLine().trimmed(), "unguarded");

    QProcess elsewhere;
    StartProbe(elsewhere, other.path());
    ASSERT_TRUE(elsewhere.waitForReadyRead(ProcessLimitMs));
    EXPECT_EQ(elsewhere.readLine().trimmed(), "unguarded");

    QProcess second;
    StartProbe(second, data.path());
    ASSERT_TRUE(second.waitForFinished(ProcessLimitMs));
    EXPECT_EQ(second.exitCode(), 0);
    EXPECT_EQ(second.readAllStandardOutput().trimmed(), "second");

    ASSERT_TRUE(first.waitForFinished(ProcessLimitMs));
    EXPECT_EQ(first.readAllStandardOutput().trimmed(), "activated");
    EXPECT_EQ(elsewhere.state(), QProcess::Running);
    elsewhere.kill();
    elsewhere.waitForFinished();
}

// Pairs of starts at the same moment on one folder, with its lock and with the lock refused (its name
// a link to nowhere): each time one copy runs, and the other brings it to the front and ends. The
// pairs run side by side, each on a folder of its own; every probe waits at its start line until
// both of its pair are let go together.
TEST(SingleInstance, TwoStartsAtTheSameMomentRunOneCopy)
{
    constexpr int kPairs = 50;
    for (const bool refused : {false, true}) {
        SCOPED_TRACE(refused ? "the lock refused" : "with the lock");
        QTemporaryDir root, runtime;
        ASSERT_TRUE(root.isValid() && runtime.isValid());
        std::vector<std::array<std::unique_ptr<QProcess>, 2>> pairs(kPairs);
        for (int i = 0; i < kPairs; ++i) {
            const QString folder = root.filePath(QString::number(i));
            ASSERT_TRUE(QDir().mkdir(folder));
            if (refused) {
                ASSERT_TRUE(QFile::link(folder + QStringLiteral("/nowhere"), InstanceLockPath(folder)));
            }
            for (auto &probe : pairs[size_t(i)]) {
                probe = std::make_unique<QProcess>();
                StartProbe(*probe, folder, runtime.path(), {QStringLiteral("--on-go")});
            }
        }
        const auto every = [&](const auto &pred) {
            return std::all_of(pairs.begin(), pairs.end(), [&](const auto &pair) {
                return std::all_of(pair.begin(), pair.end(), [&](const auto &probe) { return pred(*probe); });
            });
        };
        ASSERT_TRUE(ProcessUntil(
            [&] {
                return every(
                    [](QProcess &p) { return p.canReadLine() || p.state() == QProcess::NotRunning; });
            },
            ProcessLimitMs));
        for (auto &pair : pairs)
            for (auto &probe : pair)
                ASSERT_EQ(probe->readLine(), "ready\n") << probe->readAllStandardError().toStdString();
        for (auto &pair : pairs) {
            for (auto &probe : pair)
                probe->write("go\n");
            for (auto &probe : pair)
                probe->waitForBytesWritten(ProcessLimitMs);
        }
        // The copy that runs ends once the other has asked it to come to the front; two copies that
        // both run end only when their own time runs out.
        ProcessUntil([&] { return every([](QProcess &p) { return p.state() == QProcess::NotRunning; }); },
                     ProcessLimitMs);
        // One copy ran and was brought to the front, the other ended.
        std::vector<std::string> oneCopy = {refused ? "unguarded\nactivated" : "first\nactivated", "second"};
        std::sort(oneCopy.begin(), oneCopy.end());
        for (int i = 0; i < kPairs; ++i) {
            std::vector<std::string> said;
            for (auto &probe : pairs[size_t(i)]) {
                said.push_back(probe->readAllStandardOutput().trimmed().toStdString());
                probe->kill();
                probe->waitForFinished();
            }
            std::sort(said.begin(), said.end());
            EXPECT_EQ(said, oneCopy) << "pair " << i;
        }
    }
}

// A copy kept out learns the holder's process id only from what the holder wrote: "<pid>\n" in a file
// of the program's own, where that process holds the lock. Whatever number a file the holder did not
// write begins with (a user's file under a second name, another user's file with a former holder's
// number, a file the holder has locked but not written yet) is not reported: 0, unknown.
TEST(SingleInstance, TheHoldersPidComesOnlyFromWhatTheHolderWrote)
{
    const QByteArray self = QByteArray::number(qint64(::getpid())) + '\n';
    const QByteArray former = QByteArray::number(qint64(::getppid())) + '\n'; // a live process
    enum class TFile { New, HardLinkedUsersFile, AnotherUsersFile, Own };
    enum class THolder { Program, LockedNotWritten };
    const struct
    {
        const char *name;
        TFile file;
        QByteArray content;
        THolder holder;
        qint64 reported;
    } cases[] = {
        {"the program's own", TFile::New, {}, THolder::Program, ::getpid()},
        {"a user's file holding the holder's number", TFile::HardLinkedUsersFile, self, THolder::Program, 0},
        {"another user's file holding a former holder's number", TFile::AnotherUsersFile, former,
         THolder::Program, 0},
        {"a former holder's number not yet written over", TFile::Own, former, THolder::LockedNotWritten, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.file == TFile::AnotherUsersFile && ::geteuid() != 0)
            continue; // only root can give a file away
        QTemporaryDir data, user;
        ASSERT_TRUE(data.isValid() && user.isValid());
        const QString lockPath = InstanceLockPath(data.path());
        const QString written =
            c.file == TFile::HardLinkedUsersFile ? user.filePath(QStringLiteral("notes.txt")) : lockPath;
        if (c.file != TFile::New) {
            QFile file(written);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            ASSERT_EQ(file.write(c.content), c.content.size());
        }
        if (c.file == TFile::HardLinkedUsersFile) {
            ASSERT_EQ(::link(QFile::encodeName(written).constData(), QFile::encodeName(lockPath).constData()),
                      0);
        }
        if (c.file == TFile::AnotherUsersFile) {
            ASSERT_EQ(::chown(QFile::encodeName(lockPath).constData(), 65534, 65534), 0);
        }

        TInstanceLock holder(lockPath);
        int rawHolder = -1;
        if (c.holder == THolder::Program) {
            ASSERT_EQ(holder.TryLock(), TInstanceLock::TResult::Locked);
        } else {
            rawHolder = ::open(QFile::encodeName(lockPath).constData(), O_RDWR | O_CLOEXEC);
            ASSERT_GE(rawHolder, 0);
            ASSERT_EQ(::flock(rawHolder, LOCK_EX | LOCK_NB), 0);
        }
        TInstanceLock kept(lockPath);
        EXPECT_EQ(kept.TryLock(), TInstanceLock::TResult::Taken);
        EXPECT_EQ(kept.HolderPid(), c.reported);
        if (rawHolder >= 0)
            ::close(rawHolder);
    }
}

namespace {

// The test process's runtime folder, for as long as it lives.
class ScopedRuntimeFolder
{
public:
    explicit ScopedRuntimeFolder(const QString &folder)
        : m_had(qEnvironmentVariableIsSet("XDG_RUNTIME_DIR")), m_old(qgetenv("XDG_RUNTIME_DIR"))
    {
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(folder));
    }
    ~ScopedRuntimeFolder()
    {
        if (m_had)
            qputenv("XDG_RUNTIME_DIR", m_old);
        else
            qunsetenv("XDG_RUNTIME_DIR");
    }

private:
    bool m_had;
    QByteArray m_old;
};

} // namespace

// The lock beside the socket is taken only on a file of the user's own in the runtime folder: a link
// or a second name of a user's file put in its place is never written through. Where the data folder's
// lock is refused too, the copy then goes on with the socket alone, and a later start still finds it
// there. A copy that ends leaves neither its socket nor that lock's file behind.
TEST(SingleInstance, TheLockBesideTheSocketIsOnlyAFileOfTheUsersOwn)
{
    enum class TGuard { Own, SymLink, HardLink };
    for (const TGuard guard : {TGuard::Own, TGuard::SymLink, TGuard::HardLink}) {
        SCOPED_TRACE(int(guard));
        QTemporaryDir data, runtime, user;
        ASSERT_TRUE(data.isValid() && runtime.isValid() && user.isValid());
        const ScopedRuntimeFolder runtimeFolder(runtime.path());
        ASSERT_TRUE(QFile::link(data.filePath(QStringLiteral("nowhere")), InstanceLockPath(data.path())));
        const QString guardPath = InstanceGuardPath(data.path());
        ASSERT_EQ(QFileInfo(guardPath).absolutePath(), runtime.path());
        const QString usersFile = user.filePath(QStringLiteral("notes.txt"));
        const QByteArray notes = "the user's notes\n";
        {
            QFile file(usersFile);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(notes);
        }
        if (guard == TGuard::SymLink) {
            ASSERT_TRUE(QFile::link(usersFile, guardPath));
        }
        if (guard == TGuard::HardLink) {
            ASSERT_EQ(
                ::link(QFile::encodeName(usersFile).constData(), QFile::encodeName(guardPath).constData()),
                0);
        }

        auto first = std::make_unique<TSingleInstance>(data.path());
        ASSERT_EQ(first->Acquire(), TSingleInstance::TClaim::Unguarded);
        bool activated = false;
        QObject::connect(first.get(), &TSingleInstance::activateRequested, [&] { activated = true; });
        EXPECT_TRUE(QFileInfo::exists(guardPath));

        TSingleInstance second(data.path());
        auto claim = std::async(std::launch::async, [&] { return second.Acquire(); });
        ASSERT_TRUE(ProcessUntil([&] { return activated; }));
        EXPECT_EQ(claim.get(), TSingleInstance::TClaim::Running);
        EXPECT_TRUE(second.Notified());

        EXPECT_EQ(QFileInfo(guardPath).isSymLink(), guard == TGuard::SymLink);
        QFile file(usersFile);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        EXPECT_EQ(file.readAll(), notes);
        first.reset();
        EXPECT_FALSE(QFileInfo::exists(InstanceServerName(data.path())));
        EXPECT_EQ(QFileInfo::exists(guardPath) || QFileInfo(guardPath).isSymLink(), guard != TGuard::Own);
    }
}

// A copy whose plug-in forked (Python's multiprocessing, os.fork) and that was then killed: the child
// lives on, and the next start runs all the same. The child holds neither the data folder's lock, nor
// the lock beside the socket, nor the socket; with the data folder's lock and where it is refused.
TEST(SingleInstance, AChildOfAKilledCopyKeepsNoStartOut)
{
    for (const bool refused : {false, true}) {
        SCOPED_TRACE(refused ? "the lock refused" : "with the lock");
        QTemporaryDir data;
        ASSERT_TRUE(data.isValid());
        if (refused) {
            ASSERT_TRUE(QFile::link(data.filePath(QStringLiteral("nowhere")), InstanceLockPath(data.path())));
        }
        const QByteArray running = refused ? "unguarded" : "first";
        QProcess first;
        StartProbe(first, data.path(), QString(), {QStringLiteral("--fork-child")});
        ASSERT_EQ(NextLine(first), running) << first.readAllStandardError().toStdString();
        const QByteArray forked = NextLine(first);
        ASSERT_TRUE(forked.startsWith("child ")) << forked.toStdString();
        const pid_t child = pid_t(forked.mid(6).toInt());
        ASSERT_GT(child, 0);
        const auto endChild = qScopeGuard([child] { ::kill(child, SIGKILL); });
        first.kill();
        ASSERT_TRUE(first.waitForFinished(ProcessLimitMs));
        ASSERT_EQ(::kill(child, 0), 0) << "the child ended with its parent";

        QProcess again;
        StartProbe(again, data.path());
        EXPECT_EQ(NextLine(again), running) << again.readAllStandardError().toStdString();
        again.kill();
        again.waitForFinished();
    }
}

// A holder that ended while a child it forked keeps its lock (a holder that does not drop it at a
// fork): the start is kept out, but does not name the ended holder's process id, which the system
// still lists for the lock.
TEST(SingleInstance, AnEndedHoldersPidIsNotNamed)
{
    QTemporaryDir data;
    ASSERT_TRUE(data.isValid());
    QProcess holder;
    StartProbe(holder, data.path(), QString(), {QStringLiteral("--holder-forks")});
    const QByteArray forked = NextLine(holder);
    ASSERT_TRUE(forked.startsWith("child ")) << forked.toStdString();
    const pid_t child = pid_t(forked.mid(6).toInt());
    ASSERT_GT(child, 0);
    const auto endChild = qScopeGuard([child] { ::kill(child, SIGKILL); });
    const qint64 ended = holder.processId();
    holder.kill();
    ASSERT_TRUE(holder.waitForFinished(ProcessLimitMs));

    TInstanceLock start(InstanceLockPath(data.path()));
    EXPECT_EQ(start.TryLock(), TInstanceLock::TResult::Taken);
    EXPECT_EQ(start.HolderPid(), 0) << "the ended holder was " << ended;
}

// A socket that takes connections and never answers (the listening socket of a copy that is gone,
// kept by another process) tells a start nothing: with the data folder free the start runs; with a
// live holder of the folder's lock the start ends but does not count the copy as told.
TEST(SingleInstance, ASocketThatNeverAnswersIsNoRunningCopy)
{
    const struct
    {
        const char *name;
        bool lockHeld;
        TSingleInstance::TClaim claim;
    } cases[] = {
        {"the folder free", false, TSingleInstance::TClaim::Acquired},
        {"the folder's lock held", true, TSingleInstance::TClaim::Running},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir data, runtime;
        ASSERT_TRUE(data.isValid() && runtime.isValid());
        const ScopedRuntimeFolder runtimeFolder(runtime.path());
        const QByteArray name = QFile::encodeName(InstanceServerName(data.path()));
        sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        ASSERT_LT(size_t(name.size()), sizeof address.sun_path);
        std::memcpy(address.sun_path, name.constData(), size_t(name.size()));
        const int mute = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(mute, 0);
        const auto closeMute = qScopeGuard([mute] { ::close(mute); });
        ASSERT_EQ(::bind(mute, reinterpret_cast<const sockaddr *>(&address), sizeof address), 0);
        ASSERT_EQ(::listen(mute, 8), 0);
        TInstanceLock holder(InstanceLockPath(data.path()));
        if (c.lockHeld) {
            ASSERT_EQ(holder.TryLock(), TInstanceLock::TResult::Locked);
        }

        TSingleInstance start(data.path());
        EXPECT_EQ(start.Acquire(), c.claim);
        EXPECT_FALSE(start.Notified());
    }
}

// A start that opens the lock beside the socket just as its holder lets go of it (and removes it)
// opens it again: it takes the lock or finds it taken, never refused.
TEST(SingleInstance, TheLockBesideTheSocketIsNeverRefusedWhileItsHolderLetsGo)
{
    QTemporaryDir runtime;
    ASSERT_TRUE(runtime.isValid());
    const QString guard = runtime.filePath(QStringLiteral("zavui-guard.lock"));
    std::atomic<bool> done{false};
    std::thread holder([&] {
        while (!done) {
            TInstanceLock lock(guard, TInstanceLock::TPlace::Private);
            lock.TryLock();
        }
    });
    // The moment is narrow (about one start in a thousand meets it): many starts.
    constexpr int kStarts = 10000;
    int refused = 0;
    QString why;
    for (int i = 0; i < kStarts; ++i) {
        TInstanceLock start(guard, TInstanceLock::TPlace::Private);
        if (start.TryLock() == TInstanceLock::TResult::Refused) {
            ++refused;
            why = start.ErrorString();
        }
    }
    done = true;
    holder.join();
    EXPECT_EQ(refused, 0) << "of " << kStarts << " starts: " << why.toStdString();
}

// On a network home (NFS) a lock needs a descriptor open for writing. Another user's copy on a shared
// data folder may write the folder, so it may open the lock file for writing: it is kept out, not run
// unguarded beside the first. The second copy runs as another user with NFS's lock rule.
TEST(SingleInstance, OnANetworkHomeAnotherUsersCopyOnASharedFolderIsKeptOut)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root can start a copy as another user";
    const passwd *nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    const uid_t uid = nobody->pw_uid;
    const gid_t gid = nobody->pw_gid;
    QTemporaryDir place;
    ASSERT_TRUE(place.isValid());
    ASSERT_TRUE(QFile::setPermissions(place.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                        QFileDevice::ExeOwner | QFileDevice::ExeOther));
    // The probe and the preloaded library where the other user reaches them.
    const QString probe = place.filePath(QStringLiteral("single_instance_probe"));
    const QString library = place.filePath(QStringLiteral("libnfs_flock.so"));
    ASSERT_TRUE(QFile::copy(probePath(), probe));
    ASSERT_TRUE(QFile::copy(NfsLockRuleLibrary(), library));
    const QString data = place.filePath(QStringLiteral("shared"));
    const QString runtime = place.filePath(QStringLiteral("run"));
    ASSERT_TRUE(QDir().mkdir(data) && QDir().mkdir(runtime));
    ASSERT_EQ(::chmod(QFile::encodeName(data).constData(), 0777), 0);
    ASSERT_EQ(::chown(QFile::encodeName(runtime).constData(), uid, gid), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(runtime).constData(), 0700), 0);

    // The first user's copy.
    TInstanceLock first(InstanceLockPath(data));
    ASSERT_EQ(first.TryLock(), TInstanceLock::TResult::Locked);

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char *name : {"HOME", "XDG_RUNTIME_DIR"})
        env.insert(QString::fromLatin1(name), runtime);
    QProcess second;
    second.setProcessEnvironment(WithNfsLockRule(env, library));
    second.setChildProcessModifier([uid, gid] {
        if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)
            ::_exit(99);
    });
    second.start(probe, {data});
    ASSERT_TRUE(second.waitForFinished(ProcessLimitMs));
    EXPECT_EQ(second.exitCode(), 0) << second.readAllStandardError().toStdString();
    EXPECT_EQ(second.readAllStandardOutput().trimmed(), "second\nunreached");
}

// A lock file this user may read but not write still guards the folder: one left by a start under sudo
// in the user's own folder, another user's in a shared folder, the user's own made read-only. The copy
// runs as another user and holds the lock (a descriptor open for reading locks as well on a local file
// system); a second copy of that user is brought to it, and a second process of another user is kept
// out. The user's own file gets its write permission back. Under NFS's lock rule, which refuses a lock
// through a descriptor open only for reading, the copy runs unguarded where the file is not its own and
// says why; its own file it still locks. The lock beside the socket, the user's own made read-only, is
// taken as well.
TEST(SingleInstance, ALockFileTheUserMayOnlyReadStillGuardsTheFolder)
{
    const std::optional<TOtherUser> user = OtherUser();
    if (!user)
        GTEST_SKIP() << "only root can start a copy as another user";
    QTemporaryDir place;
    ASSERT_TRUE(place.isValid());
    ASSERT_TRUE(GiveTo(place.path(), 0, 0, 0711));
    const QString probe = place.filePath(QStringLiteral("single_instance_probe"));
    const QString library = place.filePath(QStringLiteral("libnfs_flock.so"));
    ASSERT_TRUE(QFile::copy(probePath(), probe));
    ASSERT_TRUE(QFile::copy(NfsLockRuleLibrary(), library));
    const QString runtime = place.filePath(QStringLiteral("run"));
    ASSERT_TRUE(QDir().mkdir(runtime));
    ASSERT_TRUE(GiveTo(runtime, user->uid, user->gid, 0700));

    const struct
    {
        const char *name;
        uid_t folderOwner;
        mode_t folderMode;
        uid_t fileOwner;
        mode_t fileMode;
    } cases[] = {
        {"root's file in the user's own folder", user->uid, 0755, 0, 0644},
        {"another user's file in a shared folder", 0, 0777, 0, 0644},
        {"the user's own file made read-only", user->uid, 0755, user->uid, 0444},
    };
    int i = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const QString data = place.filePath(QStringLiteral("data%1").arg(i++));
        ASSERT_TRUE(QDir().mkdir(data));
        ASSERT_TRUE(GiveTo(data, c.folderOwner, c.folderOwner == 0 ? 0 : user->gid, c.folderMode));
        const QString lockPath = InstanceLockPath(data);
        {
            QFile file(lockPath);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        }
        ASSERT_TRUE(GiveTo(lockPath, c.fileOwner, c.fileOwner == 0 ? 0 : user->gid, c.fileMode));
        const bool own = c.fileOwner == user->uid;

        const auto start = [&](QProcess &copy, bool nfs) {
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            for (const char *name : {"HOME", "XDG_RUNTIME_DIR"})
                env.insert(QString::fromLatin1(name), runtime);
            copy.setProcessEnvironment(nfs ? WithNfsLockRule(env, library) : env);
            RunAsOtherUser(copy, *user);
            copy.start(probe, {data});
        };
        // The lock beside the socket, the user's own, made read-only too.
        const QString guardPath =
            runtime + QStringLiteral("/zavui-") + FolderKey(data) + QStringLiteral(".lock");
        {
            QFile guard(guardPath);
            ASSERT_TRUE(guard.open(QIODevice::WriteOnly));
        }
        ASSERT_TRUE(GiveTo(guardPath, user->uid, user->gid, 0400));
        QProcess first;
        start(first, false);
        ASSERT_EQ(NextLine(first), "first") << first.readAllStandardError().toStdString();
        TInstanceLock other(lockPath);
        EXPECT_EQ(other.TryLock(), TInstanceLock::TResult::Taken);
        QProcess second;
        start(second, false);
        ASSERT_TRUE(second.waitForFinished(ProcessLimitMs));
        EXPECT_EQ(second.readAllStandardOutput().trimmed(), "second");
        ASSERT_TRUE(first.waitForFinished(ProcessLimitMs));
        EXPECT_EQ(first.readAllStandardOutput().trimmed(), "activated");
        const QString said = QString::fromUtf8(first.readAllStandardError());
        EXPECT_FALSE(said.contains(QStringLiteral("cannot be taken"))) << said.toStdString();
        EXPECT_FALSE(QFileInfo::exists(guardPath));
        const QFileInfo file(lockPath);
        EXPECT_EQ(file.ownerId(), c.fileOwner);
        EXPECT_EQ(bool(file.permissions() & QFileDevice::WriteOwner), own || c.fileMode & 0200);

        ASSERT_TRUE(GiveTo(lockPath, c.fileOwner, c.fileOwner == 0 ? 0 : user->gid, c.fileMode));
        QProcess onNfs;
        start(onNfs, true);
        EXPECT_EQ(NextLine(onNfs), own ? "first" : "unguarded");
        onNfs.kill();
        onNfs.waitForFinished();
        if (!own) {
            const QString why = QString::fromUtf8(onNfs.readAllStandardError());
            EXPECT_TRUE(why.contains(lockPath) &&
                        why.contains(QStringLiteral("this file system locks only a file open for writing")))
                << why.toStdString();
        }
    }
}

// A runtime folder so deep that the socket's path does not fit a socket address: the first copy still
// listens, through its folder, and says so; the socket stays in that folder, the user's alone; a second
// copy reaches it and brings it to the front at once.
TEST(SingleInstance, ARuntimeFolderTooDeepForASocketAddressStillBringsTheFirstCopyToTheFront)
{
    QTemporaryDir data, base;
    ASSERT_TRUE(data.isValid() && base.isValid());
    const QString runtime = base.path() + u'/' + QString(60, u'r') + u'/' + QString(60, u'u');
    ASSERT_TRUE(QDir().mkpath(runtime));
    ASSERT_TRUE(QFile::setPermissions(runtime, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                   QFileDevice::ExeOwner));
    const QString socket =
        runtime + QStringLiteral("/zavui-") + FolderKey(data.path()) + QStringLiteral(".socket");
    ASSERT_GE(QFile::encodeName(socket).size(), qsizetype(sizeof(sockaddr_un::sun_path)));

    QProcess first;
    StartProbe(first, data.path(), runtime);
    ASSERT_EQ(NextLine(first), "first") << first.readAllStandardError().toStdString();
    struct stat st = {};
    ASSERT_EQ(::lstat(QFile::encodeName(socket).constData(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(st.st_mode & 077, 0u);

    QProcess second;
    StartProbe(second, data.path(), runtime);
    ASSERT_TRUE(second.waitForFinished(ProcessLimitMs));
    EXPECT_EQ(second.readAllStandardOutput().trimmed(), "second");
    ASSERT_TRUE(first.waitForFinished(ProcessLimitMs));
    EXPECT_EQ(first.readAllStandardOutput().trimmed(), "activated");
    const QString said = QString::fromUtf8(first.readAllStandardError());
    EXPECT_TRUE(said.contains(socket) && said.contains(QStringLiteral("reached through its folder")))
        << said.toStdString();
    EXPECT_FALSE(QFileInfo::exists(socket));
}

// A start while the running copy ends: the copy answers that it is ending (it is not asked for a
// window it is closing), and the start waits for it to be gone and takes its place.
TEST(SingleInstance, AStartDuringTheEndWaitsForTheCopyToGoAndTakesItsPlace)
{
    QTemporaryDir dir;
    QProcess first;
    StartProbe(first, dir.path(), QString(), {QStringLiteral("--ending")});
    ASSERT_EQ(NextLine(first), "first");
    ASSERT_EQ(NextLine(first), "ending");

    ASSERT_EQ(AnswerToAStart(SharedRuntimeFolder() + QStringLiteral("/zavui-") + FolderKey(dir.path()) +
                                 QStringLiteral(".socket"),
                             ProcessLimitMs),
              "ending\n");

    QProcess second;
    StartProbe(second, dir.path(), QString(), {QStringLiteral("--say-waiting")});
    EXPECT_EQ(NextLine(second), "waiting");
    first.write("go\n");
    ASSERT_TRUE(first.waitForFinished(ProcessLimitMs));
    EXPECT_EQ(first.exitCode(), 0);
    EXPECT_EQ(NextLine(second), "first");
    EXPECT_EQ(second.state(), QProcess::Running);
    second.kill();
    second.waitForFinished();
}
