#include "Platform/uPowerEvents.h"

#include <QDir>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <iterator>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

int openDescriptorCount()
{
    return int(QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::Files | QDir::System).size());
}

// A handler held between taking the pipe's write end and writing to it, until released.
std::atomic<bool> s_entered{false};
std::atomic<bool> s_release{false};

void HoldHandler()
{
    s_entered = true;
    // Async-signal-safe: atomics and the clock; the limit only keeps a fault from hanging the test.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!s_release && std::chrono::steady_clock::now() < limit) {
    }
}

bool WaitFor(const std::atomic<bool> &flag)
{
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!flag && std::chrono::steady_clock::now() < limit)
        std::this_thread::yield();
    return flag;
}

// In the child of a death test: 0 when the handler's late write went where it belongs.
int EndWhileAHandlerWritesOnAnotherThread()
{
    auto *watcher = new TTerminationSignals;
    TTerminationSignals::SetHandlerPause(HoldHandler);
    std::thread handler([] { ::raise(SIGTERM); }); // delivered to, and handled on, this thread
    if (!WaitFor(s_entered))
        return 3;
    delete watcher;
    // The lowest free numbers: the watcher's own, had it closed them under the running handler.
    int fresh[2];
    if (::pipe2(fresh, O_NONBLOCK) != 0)
        return 4;
    s_release = true;
    handler.join();
    char byte = 0;
    return ::read(fresh[0], &byte, 1) == 1 ? 2 : 0;
}

// In the child: ends the program's way, then gets `sig`; exit code 0 when it survived that.
void SignalAfterTheEndBegan(int sig, bool bySignal)
{
    {
        TTerminationSignals watcher;
        if (bySignal)
            ::raise(SIGTERM);
        else
            TTerminationSignals::ExitBegan();
    }
    ::raise(sig);
    ::_exit(0);
}

// Forks a child that waits for signals, sends it `sig` once it runs and waits (30 s at most) for it
// to end. 0 when it ended by that signal; a child that outlives the wait is killed.
int ForkedChildEndsOn(int sig)
{
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0)
        return 10;
    const pid_t child = ::fork();
    if (child < 0)
        return 11;
    if (child == 0) {
        const char byte = 1;
        [[maybe_unused]] ssize_t n = ::write(ready[1], &byte, 1);
        for (;;)
            ::pause();
    }
    ::close(ready[1]);
    // The child is past its fork once it wrote: a signal sent earlier could meet its inherited handler.
    pollfd wait = {ready[0], POLLIN, 0};
    char byte = 0;
    const bool started = ::poll(&wait, 1, 30000) == 1 && ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    if (started)
        ::kill(child, sig);
    int status = 0;
    pid_t ended = 0;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (started && (ended = ::waitpid(child, &status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() < limit)
        std::this_thread::yield();
    if (ended != child) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        return started ? 12 : 13;
    }
    return WIFSIGNALED(status) && WTERMSIG(status) == sig ? 0 : 14;
}

// In the child of a death test: the program ends its way, then forks.
int ForkedAfterTheEndBeganEndsOn(int sig)
{
    TTerminationSignals watcher;
    TTerminationSignals::ExitBegan();
    return ForkedChildEndsOn(sig);
}

// In the child of a death test: something of the program ignores `sig` before its first watcher
// (Qt ignores SIGPIPE once it opens a socket or starts a process), then it forks.
int IgnoredBeforeTheWatcherEndsOn(int sig)
{
    ::signal(sig, SIG_IGN);
    TTerminationSignals watcher;
    return ForkedChildEndsOn(sig);
}

// 1 when a child forked now ignores `sig`, 0 when it takes its default action.
int ForkedChildIgnores(int sig)
{
    const pid_t child = ::fork();
    if (child == 0) {
        struct sigaction action = {};
        ::sigaction(sig, nullptr, &action);
        ::_exit(action.sa_handler == SIG_IGN ? 1 : 0);
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status))
        return 2;
    return WEXITSTATUS(status);
}

// A death test's child is this program started anew, with the signal actions of this process. An
// earlier test may have left SIGPIPE ignored here (Qt does so once it opens a socket), which a
// program started from a desktop or a shell does not have: while this lives, a start gets the default
// action for all four, or `ignored` ignored (a start under nohup).
class StartActions
{
public:
    explicit StartActions(int ignored = 0)
    {
        for (std::size_t i = 0; i < std::size(kSignals); ++i) {
            struct sigaction action = {};
            action.sa_handler = kSignals[i] == ignored ? SIG_IGN : SIG_DFL;
            sigemptyset(&action.sa_mask);
            ::sigaction(kSignals[i], &action, &m_saved[i]);
        }
    }
    ~StartActions()
    {
        for (std::size_t i = 0; i < std::size(kSignals); ++i)
            ::sigaction(kSignals[i], &m_saved[i], nullptr);
    }
    StartActions(const StartActions &) = delete;
    StartActions &operator=(const StartActions &) = delete;

private:
    static constexpr int kSignals[] = {SIGTERM, SIGHUP, SIGINT, SIGPIPE};
    struct sigaction m_saved[std::size(kSignals)];
};

} // namespace

// The form that owns the watcher is made and destroyed many times in tests: nothing may stay open.
TEST(TerminationSignals, DestroyingTheWatcherClosesItsPipe)
{
    const int before = openDescriptorCount();
    for (int i = 0; i < 5; ++i)
        TTerminationSignals watcher;
    EXPECT_EQ(openDescriptorCount(), before);
}

// A signal handled on another thread while the watcher goes: the watcher does not close the pipe
// under the handler's write, so the process neither dies of SIGPIPE nor finds a stray byte in a
// descriptor that took the pipe's number.
TEST(TerminationSignals, AHandlerStillWritingOnAnotherThreadKeepsThePipeOpen)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(::_exit(EndWhileAHandlerWritesOnAnotherThread()), ::testing::ExitedWithCode(0), "");
}

// Once the end began, by a first signal or by the program, no signal ends the process by its
// default action, also after the watcher is gone.
class SignalAfterTheEnd : public ::testing::TestWithParam<std::tuple<int, bool>>
{
};

TEST_P(SignalAfterTheEnd, IsIgnored)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto [sig, bySignal] = GetParam();
    EXPECT_EXIT(SignalAfterTheEndBegan(sig, bySignal), ::testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalAfterTheEnd,
                         ::testing::Combine(::testing::Values(SIGTERM, SIGINT, SIGHUP, SIGPIPE),
                                            ::testing::Bool()),
                         [](const auto &info) {
                             const int sig = std::get<0>(info.param);
                             const char *name = sig == SIGTERM  ? "SIGTERM"
                                                : sig == SIGINT ? "SIGINT"
                                                : sig == SIGHUP ? "SIGHUP"
                                                                : "SIGPIPE";
                             return std::string(name) +
                                    (std::get<1>(info.param) ? "_AfterASignal" : "_AfterTheProgramsExit");
                         });

// A process the program forks (a plug-in's multiprocessing child) ends by these signals as any
// process does: it keeps neither the program's handler, whose pipe nobody reads there, nor the
// program's ignoring them once its end began.
class ForkedChild : public ::testing::TestWithParam<int>
{
};

TEST_P(ForkedChild, EndsOnTheSignal)
{
    TTerminationSignals watcher;
    EXPECT_EQ(ForkedChildEndsOn(GetParam()), 0);
}

TEST_P(ForkedChild, EndsOnTheSignalOnceTheProgramsEndBegan)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const int sig = GetParam();
    const StartActions started;
    EXPECT_EXIT(::_exit(ForkedAfterTheEndBeganEndsOn(sig)), ::testing::ExitedWithCode(0), "");
}

// What the program did to a signal before its first watcher is the program's, not what it was
// started with: the child still ends by it.
TEST_P(ForkedChild, EndsOnTheSignalThatTheProgramIgnoredBeforeItsWatcher)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const int sig = GetParam();
    const StartActions started;
    EXPECT_EXIT(::_exit(IgnoredBeforeTheWatcherEndsOn(sig)), ::testing::ExitedWithCode(0), "");
}

// A program started with a signal ignored (nohup) passes that on to its children as any process
// does; the watcher, its end and the fork take nothing of it away.
TEST_P(ForkedChild, KeepsASignalThatTheProgramWasStartedIgnoring)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const int sig = GetParam();
    const StartActions started(sig);
    EXPECT_EXIT(
        {
            TTerminationSignals watcher;
            const int whileWatched = ForkedChildIgnores(sig);
            TTerminationSignals::ExitBegan();
            ::_exit(whileWatched == 1 && ForkedChildIgnores(sig) == 1 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(Signals, ForkedChild, ::testing::Values(SIGTERM, SIGINT, SIGHUP, SIGPIPE),
                         [](const auto &info) {
                             const int sig = info.param;
                             return std::string(sig == SIGTERM  ? "SIGTERM"
                                                : sig == SIGINT ? "SIGINT"
                                                : sig == SIGHUP ? "SIGHUP"
                                                                : "SIGPIPE");
                         });
