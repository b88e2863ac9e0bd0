#include "Platform/uChildProcesses.h"

#include <QDeadlineTimer>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// The parent and state of a process from /proc/<pid>/stat; false when it is gone.
bool readStat(pid_t pid, pid_t &parent, char &state)
{
    char path[48];
    std::snprintf(path, sizeof path, "/proc/%d/stat", int(pid));
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char text[512];
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0)
        return false;
    text[n] = '\0';
    // "pid (name) S ppid ...": the name may hold anything, so read after its last ')'.
    const char *end = std::strrchr(text, ')');
    if (!end)
        return false;
    int ppid = 0;
    if (std::sscanf(end + 1, " %c %d", &state, &ppid) != 2)
        return false;
    parent = pid_t(ppid);
    return true;
}

// A child of ours that has not ended (a zombie has).
bool liveChild(pid_t pid)
{
    pid_t parent = 0;
    char state = 0;
    return readStat(pid, parent, state) && parent == ::getpid() && state != 'Z' && state != 'X';
}

int pidfdOpen(pid_t pid)
{
    return int(::syscall(SYS_pidfd_open, pid, 0));
}

int pidfdSignal(int pidfd, int signal)
{
    return int(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

// Waits until every pidfd is readable (its process ended) or the time is up; answers how many are
// still running. Ended ones are closed and set to -1.
int waitForEnd(std::vector<int> &pidfds, int limitMs)
{
    const QDeadlineTimer deadline(limitMs);
    for (;;) {
        std::vector<pollfd> fds;
        for (int fd : pidfds) {
            if (fd >= 0)
                fds.push_back({fd, POLLIN, 0});
        }
        if (fds.empty())
            return 0;
        const int n = ::poll(fds.data(), fds.size(), int(deadline.remainingTime()));
        if (n < 0 && errno != EINTR)
            return int(fds.size());
        for (const pollfd &p : fds) {
            if (p.revents == 0)
                continue;
            for (int &fd : pidfds) {
                if (fd == p.fd) {
                    ::close(fd);
                    fd = -1;
                }
            }
        }
        if (deadline.hasExpired()) {
            int left = 0;
            for (int fd : pidfds)
                left += fd >= 0 ? 1 : 0;
            return left;
        }
    }
}

} // namespace

std::vector<pid_t> ChildProcesses()
{
    std::vector<pid_t> children;
    DIR *dir = ::opendir("/proc");
    if (!dir)
        return children;
    while (const dirent *entry = ::readdir(dir)) {
        char *end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (end != entry->d_name && *end == '\0' && pid > 0 && liveChild(pid_t(pid)))
            children.push_back(pid_t(pid));
    }
    ::closedir(dir);
    return children;
}

TChildrenEnded EndChildProcesses(int graceMs, int killWaitMs)
{
    TChildrenEnded result;
    std::vector<int> pidfds;
    for (pid_t pid : ChildProcesses()) {
        const int pidfd = pidfdOpen(pid);
        if (pidfd < 0)
            continue;
        // The pidfd holds the process it was opened for. Checked after it was opened: a child of
        // ours cannot have been replaced under the same number unless we collected it, and then the
        // pidfd names the ended process, which no signal reaches.
        if (!liveChild(pid)) {
            ::close(pidfd);
            continue;
        }
        if (pidfdSignal(pidfd, SIGTERM) == 0) {
            pidfds.push_back(pidfd);
            ++result.told;
        } else {
            ::close(pidfd);
        }
    }
    if (waitForEnd(pidfds, graceMs) == 0)
        return result;
    for (int pidfd : pidfds) {
        if (pidfd >= 0 && pidfdSignal(pidfd, SIGKILL) == 0)
            ++result.killed;
    }
    result.left = waitForEnd(pidfds, killWaitMs);
    for (int pidfd : pidfds) {
        if (pidfd >= 0)
            ::close(pidfd);
    }
    return result;
}

void WriteToStandardError(const char *text, std::size_t size)
{
    while (size > 0) {
        const ssize_t n = ::write(STDERR_FILENO, text, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        text += n;
        size -= std::size_t(n);
    }
}
