#include "Platform/uForkDrop.h"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The program's own descriptors: the locks and the socket, the X and D-Bus connections, log files,
// devices, ports and sockets. Fixed, so the child's handler needs no allocation.
constexpr int kSlots = 1024;

struct TSlot
{
    int fd = -1;
    dev_t dev = 0;
    ino_t ino = 0;
};

// A plain pthread mutex: the fork handlers take it before the fork and release it in parent and child
// (the child's copy is left locked by the forking thread, the only one the child has; a plain mutex
// does not check who releases it, which under another thread id there would fail). Nothing is
// opened, closed or registered while it is held but the one descriptor of the call.
pthread_mutex_t s_mutex = PTHREAD_MUTEX_INITIALIZER;
std::array<TSlot, kSlots> s_dropped;
int s_devNull = -1;
volatile sig_atomic_t s_forked = 0;

void beforeFork()
{
    pthread_mutex_lock(&s_mutex);
}

void inParent()
{
    pthread_mutex_unlock(&s_mutex);
}

// Only async-signal-safe calls (fstat, dup3, close): the fork may have come from any thread, and
// whatever lock another thread held is held for ever in the child.
void inChild()
{
    s_forked = 1;
    for (TSlot &slot : s_dropped) {
        const int fd = slot.fd;
        if (fd < 0 || fd == s_devNull)
            continue;
        struct stat st;
        if (::fstat(fd, &st) == 0 && st.st_dev == slot.dev && st.st_ino == slot.ino) {
            if (s_devNull < 0 || ::dup3(s_devNull, fd, O_CLOEXEC) < 0)
                ::close(fd);
        }
        slot.fd = -1;
    }
    pthread_mutex_unlock(&s_mutex);
}

class THeldOff
{
public:
    THeldOff()
    {
        static std::once_flag registered;
        std::call_once(registered, [] {
            if (const int err = pthread_atfork(beforeFork, inParent, inChild); err != 0)
                throw std::runtime_error("the fork handlers cannot be registered");
        });
        pthread_mutex_lock(&s_mutex);
        if (s_devNull < 0)
            s_devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    }
    ~THeldOff() { pthread_mutex_unlock(&s_mutex); }
    THeldOff(const THeldOff &) = delete;
    THeldOff &operator=(const THeldOff &) = delete;
};

bool sameFile(const TSlot &slot)
{
    struct stat st;
    return ::fstat(slot.fd, &st) == 0 && st.st_dev == slot.dev && st.st_ino == slot.ino;
}

// Under the mutex. A slot whose number no longer names its file is free again.
void record(int fd)
{
    struct stat st;
    if (fd < 0 || fd == s_devNull || ::fstat(fd, &st) != 0)
        return;
    TSlot *vacant = nullptr;
    for (TSlot &slot : s_dropped) {
        if (slot.fd == fd) {
            slot.dev = st.st_dev;
            slot.ino = st.st_ino;
            return;
        }
        if (!vacant && (slot.fd < 0 || !sameFile(slot)))
            vacant = &slot;
    }
    if (!vacant)
        throw std::runtime_error("too many descriptors to drop at a fork");
    *vacant = {fd, st.st_dev, st.st_ino};
}

void forget(int fd)
{
    for (TSlot &slot : s_dropped) {
        if (slot.fd == fd)
            slot.fd = -1;
    }
}

// Event, epoll, timer, signal and inotify descriptors and the like: nothing outside the process
// waits on them, and they all share one inode, so a registration could not tell them apart.
bool anonymous(int fd)
{
    char link[64];
    char target[32];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = ::readlink(link, target, sizeof target - 1);
    if (n < 0)
        return false;
    target[n] = '\0';
    return std::strncmp(target, "anon_inode:", 11) == 0;
}

} // namespace

int OpenDroppedAtFork(const std::function<int()> &open)
{
    const THeldOff held;
    const int fd = open();
    if (fd < 0)
        return fd;
    try {
        record(fd);
    } catch (...) {
        ::close(fd);
        throw;
    }
    return fd;
}

void CloseDroppedAtFork(int fd, const std::function<void()> &close)
{
    if (fd < 0)
        return;
    const THeldOff held;
    forget(fd);
    if (close)
        close();
    else
        ::close(fd);
}

void DropAtFork(int fd)
{
    if (fd < 0)
        return;
    const THeldOff held;
    record(fd);
}

void ForgetAtFork(int fd)
{
    if (fd < 0)
        return;
    const THeldOff held;
    forget(fd);
}

void DropAllOpenAtFork()
{
    const THeldOff held;
    DIR *dir = ::opendir("/proc/self/fd");
    if (!dir)
        throw std::runtime_error(std::string("cannot list the open descriptors: ") + std::strerror(errno));
    const int own = ::dirfd(dir);
    try {
        while (const dirent *entry = ::readdir(dir)) {
            char *end = nullptr;
            const long fd = std::strtol(entry->d_name, &end, 10);
            if (end == entry->d_name || *end != '\0' || fd <= STDERR_FILENO || fd == own)
                continue;
            if (!anonymous(int(fd)))
                record(int(fd));
        }
    } catch (...) {
        ::closedir(dir);
        throw;
    }
    ::closedir(dir);
}

bool IsDroppedAtFork(int fd)
{
    const THeldOff held;
    for (const TSlot &slot : s_dropped) {
        if (slot.fd == fd && fd >= 0)
            return sameFile(slot);
    }
    return false;
}

bool InForkedChild()
{
    return s_forked != 0;
}
