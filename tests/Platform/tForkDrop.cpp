// What a process forked from the program keeps of it (a second process: the child reports through
// its exit code), and how the program ends the children it has at its end.
#include "Platform/HidrawBackend.h"
#include "Platform/uChildProcesses.h"
#include "Platform/uForkDrop.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <functional>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

struct FileId
{
    dev_t dev = 0;
    ino_t ino = 0;
};

FileId IdOf(int fd)
{
    struct stat st = {};
    if (::fstat(fd, &st) != 0)
        return {};
    return {st.st_dev, st.st_ino};
}

bool IsDevNull(int fd)
{
    struct stat st = {}, null = {};
    return ::fstat(fd, &st) == 0 && ::stat("/dev/null", &null) == 0 && S_ISCHR(st.st_mode) &&
           st.st_rdev == null.st_rdev;
}

bool Is(int fd, FileId id)
{
    const FileId now = IdOf(fd);
    return now.dev == id.dev && now.ino == id.ino;
}

// Forks the way Python's os.fork does (fork(), so the handlers run), from the calling thread or from
// a thread of its own; the child answers with check() as its exit code (0: as it should be).
int ForkAndCheck(bool fromThread, const std::function<int()> &check)
{
    pid_t child = -1;
    const auto doFork = [&] {
        child = ::fork();
        if (child == 0)
            ::_exit(check());
    };
    if (fromThread)
        std::thread(doFork).join();
    else
        doFork();
    if (child < 0)
        return -1;
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status))
        return -2;
    return WEXITSTATUS(status);
}

int OpenFile(const QTemporaryDir &dir, const char *name)
{
    return ::open(QFile::encodeName(dir.filePath(QString::fromLatin1(name))).constData(),
                  O_RDWR | O_CREAT | O_CLOEXEC, 0600);
}

int UdpSocket()
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

class ForkDrop : public ::testing::TestWithParam<bool>
{
protected:
    QTemporaryDir dir;
};

} // namespace

// Each way the program registers what it opened, and what a plug-in opened itself, in a child forked
// from the main thread and from another thread.
TEST_P(ForkDrop, TheChildKeepsNothingOfTheProgramsButThePluginsOwn)
{
    ASSERT_TRUE(dir.isValid());
    const bool fromThread = GetParam();
    // Registered as it opens (a log file, a lock).
    const int opened = OpenDroppedAtFork([&] { return OpenFile(dir, "log"); });
    // Registered once open (a port Qt opened).
    const int udp = UdpSocket();
    ASSERT_GE(udp, 0);
    DropAtFork(udp);
    // Open before any plug-in ran (the X connection): taken in with everything then open.
    int before[2];
    ASSERT_EQ(::pipe2(before, O_CLOEXEC), 0);
    DropAllOpenAtFork();
    // Through the device path: a device handle of the hidraw backend.
    HidDeviceInfo info;
    info.PnPInfo.DevicePath = dir.filePath(QStringLiteral("hidraw"));
    ::close(OpenFile(dir, "hidraw"));
    HidrawBackend backend;
    const std::shared_ptr<HidConnection> device = backend.open(info);
    // The plug-in's own, opened afterwards.
    const int own = OpenFile(dir, "plugin");
    int ownPipe[2];
    ASSERT_EQ(::pipe2(ownPipe, O_CLOEXEC), 0);
    ASSERT_GE(opened, 0);
    ASSERT_GE(own, 0);
    const FileId ownId = IdOf(own), ownPipeId = IdOf(ownPipe[0]);

    std::vector<int> program = {opened, udp, before[0], before[1]};
    for (int fd = 3; fd < 1024; ++fd) {
        char link[64], target[4096] = {};
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        if (::readlink(link, target, sizeof target - 1) > 0 &&
            QFile::decodeName(target) == info.PnPInfo.DevicePath)
            program.push_back(fd);
    }
    ASSERT_EQ(program.size(), 5u);
    EXPECT_TRUE(IsDroppedAtFork(program.back())) << "the device's descriptor is not registered";

    const int result = ForkAndCheck(fromThread, [&] {
        for (std::size_t i = 0; i < program.size(); ++i) {
            if (!IsDevNull(program[i]))
                return 10 + int(i);
        }
        if (!Is(own, ownId) || !Is(ownPipe[0], ownPipeId))
            return 20;
        // The child's own fork finds nothing more to do and keeps what the plug-in has.
        pid_t grandchild = ::fork();
        if (grandchild == 0)
            ::_exit(IsDevNull(opened) && Is(own, ownId) ? 0 : 1);
        int status = 0;
        if (::waitpid(grandchild, &status, 0) != grandchild || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
            return 30;
        return 0;
    });
    EXPECT_EQ(result, 0);
    // The parent keeps everything.
    EXPECT_FALSE(IsDevNull(opened));
    EXPECT_FALSE(IsDevNull(udp));
    EXPECT_TRUE(IsDroppedAtFork(udp));

    CloseDroppedAtFork(opened);
    EXPECT_FALSE(IsDroppedAtFork(opened));
    ForgetAtFork(udp);
    ::close(udp);
    CloseDroppedAtFork(before[0]);
    CloseDroppedAtFork(before[1]);
    ::close(own);
    ::close(ownPipe[0]);
    ::close(ownPipe[1]);
}

INSTANTIATE_TEST_SUITE_P(From, ForkDrop, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "AThread" : "TheMainThread"; });

// A number the program closed without saying so, then given to a file of the plug-in's: the child
// keeps the plug-in's file.
TEST(ForkDropStale, ANumberReusedByThePluginIsLeftAlone)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const int programs = OpenFile(dir, "programs");
    ASSERT_GE(programs, 0);
    DropAtFork(programs);
    ::close(programs); // as Qt closes a port on an error
    const int own = OpenFile(dir, "plugin");
    ASSERT_EQ(own, programs); // the lowest free number
    const FileId ownId = IdOf(own);
    EXPECT_FALSE(IsDroppedAtFork(own));
    EXPECT_EQ(ForkAndCheck(false, [&] { return Is(own, ownId) ? 0 : 1; }), 0);
    ::close(own);
}

namespace {

// A child of this process that ends on SIGTERM, or ignores it; it reports through a pipe that it runs.
pid_t StartChild(bool ignoreTerm)
{
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0)
        return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::signal(SIGTERM, ignoreTerm ? SIG_IGN : SIG_DFL);
        const char byte = 1;
        [[maybe_unused]] ssize_t n = ::write(ready[1], &byte, 1);
        for (;;)
            ::pause();
    }
    ::close(ready[1]);
    char byte = 0;
    const bool started = ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    return started ? pid : -1;
}

int EndSignalOf(pid_t pid)
{
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid)
        return -1;
    return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
}

} // namespace

// The end of the program: a child that ends on SIGTERM ends so; one that ignores it is killed after
// the grace; a grandchild is not ours and is never signalled; nobody is reaped.
TEST(ChildProcesses, TheChildrenAreToldThenMadeToEndAndOnlyThey)
{
    const pid_t polite = StartChild(false);
    const pid_t stubborn = StartChild(true);
    ASSERT_GT(polite, 0);
    ASSERT_GT(stubborn, 0);
    // A grandchild, through a child that starts it and waits; the grandchild ends once the test
    // closes its end of `release`.
    int report[2], release[2];
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(release, O_CLOEXEC), 0);
    const pid_t middle = ::fork();
    if (middle == 0) {
        ::signal(SIGTERM, SIG_IGN);
        const pid_t grandchild = ::fork();
        if (grandchild == 0) {
            ::close(release[1]);
            char byte = 0;
            [[maybe_unused]] ssize_t n = ::read(release[0], &byte, 1);
            ::_exit(0);
        }
        [[maybe_unused]] ssize_t n = ::write(report[1], &grandchild, sizeof grandchild);
        for (;;)
            ::pause();
    }
    ::close(report[1]);
    ::close(release[0]);
    pid_t grandchild = -1;
    ASSERT_EQ(::read(report[0], &grandchild, sizeof grandchild), ssize_t(sizeof grandchild));
    ::close(report[0]);
    ASSERT_GT(grandchild, 0);

    std::vector<pid_t> children = ChildProcesses();
    std::sort(children.begin(), children.end());
    for (pid_t pid : {polite, stubborn, middle})
        EXPECT_TRUE(std::binary_search(children.begin(), children.end(), pid)) << pid;
    EXPECT_FALSE(std::binary_search(children.begin(), children.end(), grandchild));

    const TChildrenEnded ended = EndChildProcesses(500, 10000);
    EXPECT_EQ(ended.told, 3);
    EXPECT_EQ(ended.killed, 2); // the stubborn one and the middle one
    EXPECT_EQ(ended.left, 0);
    // Still to be collected by whoever started them.
    EXPECT_EQ(EndSignalOf(polite), SIGTERM);
    EXPECT_EQ(EndSignalOf(stubborn), SIGKILL);
    EXPECT_EQ(EndSignalOf(middle), SIGKILL);
    EXPECT_EQ(::kill(grandchild, 0), 0) << "the grandchild was signalled";
    ::close(release[1]);
    EXPECT_TRUE(ChildProcesses().empty());
    // Nobody left: nothing to do, at once.
    EXPECT_EQ(EndChildProcesses(60000, 60000).told, 0);
}
