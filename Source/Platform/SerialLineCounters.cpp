/*
 * Reads the serial driver's interrupt counters with the TIOCGICOUNT ioctl, retried on EINTR, and
 * copies the five line-error counts into the caller's struct.
 */
#include "Platform/SerialLineCounters.h"

#include <linux/serial.h>
#include <sys/ioctl.h>

#include <cerrno>

bool ReadSerialLineCounters(int fd, TSerialLineCounters &out)
{
    if (fd < 0)
        return false;
    serial_icounter_struct icount{};
    int rc;
    do {
        rc = ::ioctl(fd, TIOCGICOUNT, &icount);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0)
        return false;
    // The fields of out are written only on success; when false is returned, out keeps whatever it
    // held before.
    out.brk = static_cast<std::uint32_t>(icount.brk);
    out.frame = static_cast<std::uint32_t>(icount.frame);
    out.overrun = static_cast<std::uint32_t>(icount.overrun);
    out.parity = static_cast<std::uint32_t>(icount.parity);
    out.bufOverrun = static_cast<std::uint32_t>(icount.buf_overrun);
    return true;
}
