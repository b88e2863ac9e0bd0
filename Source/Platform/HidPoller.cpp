/*
 * Lets one thread wait on many HID descriptors and be woken from another. Descriptors go into an
 * epoll set under a 64-bit key, and wait returns the keys that are readable. wake writes to an
 * eventfd that sits in the same set under a reserved key; wait drains it and never returns that
 * key.
 */
#include "Platform/HidPoller.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <limits>
#include <system_error>

namespace {
// The wake descriptor's key: no device key reaches it.
constexpr std::uint64_t WakeKey = std::numeric_limits<std::uint64_t>::max();
} // namespace

HidPoller::HidPoller()
{
    m_epollFd = ::epoll_create1(EPOLL_CLOEXEC);
    if (m_epollFd < 0)
        throw std::system_error(errno, std::generic_category(), "epoll_create1");
    m_wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_wakeFd < 0) {
        // errno is saved first because close may overwrite it.
        const int error = errno;
        ::close(m_epollFd);
        throw std::system_error(error, std::generic_category(), "eventfd");
    }
    if (!add(m_wakeFd, WakeKey)) {
        const int error = errno;
        ::close(m_wakeFd);
        ::close(m_epollFd);
        throw std::system_error(error, std::generic_category(), "epoll_ctl");
    }
}

HidPoller::~HidPoller()
{
    ::close(m_wakeFd);
    ::close(m_epollFd);
}

bool HidPoller::add(int fd, std::uint64_t key)
{
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = key;
    return ::epoll_ctl(m_epollFd, EPOLL_CTL_ADD, fd, &ev) == 0;
}

void HidPoller::remove(int fd)
{
    ::epoll_ctl(m_epollFd, EPOLL_CTL_DEL, fd, nullptr);
}

void HidPoller::wait(std::vector<std::uint64_t> &ready, int timeoutMs)
{
    ready.clear();
    std::array<epoll_event, 32> events;
    // n is -1 on an error or an interruption: the loop then runs zero times and ready stays empty.
    const int n = ::epoll_wait(m_epollFd, events.data(), int(events.size()), timeoutMs);
    for (int i = 0; i < n; ++i) {
        // epoll_event is packed on x86-64: its 64-bit key sits misaligned, so it is copied out
        // before anything binds a reference to it (push_back does).
        const std::uint64_t key = events[i].data.u64;
        if (key == WakeKey) {
            std::uint64_t count;
            // Reading resets the eventfd counter to zero, so level-triggered epoll stops reporting
            // it; several wakes before a wait end up as one.
            [[maybe_unused]] const auto r = ::read(m_wakeFd, &count, sizeof count);
            continue;
        }
        ready.push_back(key);
    }
}

void HidPoller::wake()
{
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto r = ::write(m_wakeFd, &one, sizeof one);
}
