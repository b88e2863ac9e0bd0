#pragma once

#include <cstdint>
#include <vector>

// Waits on many HID descriptors at once (epoll), so one thread serves every opened device.
// Level-triggered: a descriptor stays ready until what waits on it has been read.
class HidPoller
{
public:
    // Throws std::system_error when the kernel refuses the epoll or eventfd descriptor.
    HidPoller();
    ~HidPoller();
    HidPoller(const HidPoller &) = delete;
    HidPoller &operator=(const HidPoller &) = delete;

    // Any thread. `key` comes back from wait() while fd is readable. False when the kernel refused.
    bool add(int fd, std::uint64_t key);
    void remove(int fd);

    // Waits up to timeoutMs (-1: without limit) until a descriptor is readable or wake() was
    // called; `ready` gets the keys of the readable ones (empty after a wake or a time-out).
    void wait(std::vector<std::uint64_t> &ready, int timeoutMs);
    // Any thread: ends the wait in progress, or the next one.
    void wake();

private:
    int m_epollFd = -1;
    int m_wakeFd = -1;
};
