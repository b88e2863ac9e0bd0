/*
 * Polls the descriptor once without waiting, retrying on EINTR, and reports whether a hang-up,
 * error or invalid-descriptor flag came back.
 */
#include "Platform/SerialHangUp.h"

#include <poll.h>

#include <cerrno>

bool SerialDeviceHungUp(int fd)
{
    if (fd < 0)
        return false;
    pollfd p{fd, POLLIN, 0};
    int rc;
    do {
        rc = ::poll(&p, 1, 0);
    } while (rc < 0 && errno == EINTR);
    return rc > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}
