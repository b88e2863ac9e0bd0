#pragma once

#include <cstdint>

// The line-error counters a serial driver keeps (break, framing, overrun, parity, receive buffer
// overrun). Qt's serial port no longer reports these errors, so the terminal polls them.
struct TSerialLineCounters
{
    std::uint32_t brk = 0;
    std::uint32_t frame = 0;
    std::uint32_t overrun = 0;
    std::uint32_t parity = 0;
    std::uint32_t bufOverrun = 0;
};

// Reads the counters of an open serial device. False when the driver keeps none (ptys and some
// USB adapters) or the descriptor is not a serial device.
bool ReadSerialLineCounters(int fd, TSerialLineCounters &out);
