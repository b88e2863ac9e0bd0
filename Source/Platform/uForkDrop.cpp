#include "Platform/uForkDrop.h"

#include <array>
#include <cerrno>
#include <mutex>
#include <stdexcept>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

namespace {

// A handful: the data folder's lock, the lock beside the socket and the socket itself.
constexpr int kSlots = 16;

// A plain pthread mutex: the fork handlers take it before the fork and release it in parent and child
// (the child's copy is left locked by the forking thread, the only one the child has).
pthread_mutex_t s_mutex = PTHREAD_MUTEX_INITIALIZER;
std::array<int, kSlots> s_dropped = [] {
    std::array<int, kSlots> slots{};
    slots.fill(-1);
    return slots;
}();
int s_devNull = -1;

void beforeFork()
{
    pthread_mutex_lock(&s_mutex);
}

void inParent()
{
    pthread_mutex_unlock(&s_mutex);
}

// Only calls that are safe in a child forked from a threaded process.
void inChild()
{
    for (int &fd : s_dropped) {
        if (fd < 0)
            continue;
        if (s_devNull < 0 || ::dup3(s_devNull, fd, O_CLOEXEC) < 0)
            ::close(fd);
        fd = -1;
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
    }
    ~THeldOff() { pthread_mutex_unlock(&s_mutex); }
    THeldOff(const THeldOff &) = delete;
    THeldOff &operator=(const THeldOff &) = delete;
};

} // namespace

int OpenDroppedAtFork(const std::function<int()> &open)
{
    const THeldOff held;
    if (s_devNull < 0)
        s_devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    const int fd = open();
    if (fd < 0)
        return fd;
    for (int &slot : s_dropped) {
        if (slot < 0) {
            slot = fd;
            return fd;
        }
    }
    ::close(fd);
    throw std::runtime_error("too many descriptors to drop at a fork");
}

void CloseDroppedAtFork(int fd, const std::function<void()> &close)
{
    if (fd < 0)
        return;
    const THeldOff held;
    for (int &slot : s_dropped) {
        if (slot == fd)
            slot = -1;
    }
    if (close)
        close();
    else
        ::close(fd);
}
