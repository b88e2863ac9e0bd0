#pragma once

#include <cstdint>
#include <span>

// The report lengths a HID report descriptor declares, as the transport counts them: the longest
// report of each kind in bytes plus the report id byte (also when the descriptor has no report
// ids). 0 when the descriptor has no report of that kind.
struct HidReportLengths
{
    std::uint16_t input = 0;
    std::uint16_t output = 0;
    std::uint16_t feature = 0;
    bool numberedReports = false; // the descriptor declares report ids
};

// Walks the short and long items: Report ID, Report Size and Report Count with Push and Pop, and
// the Input, Output and Feature main items. A truncated descriptor is read up to its last whole
// item.
HidReportLengths ParseReportDescriptor(std::span<const std::uint8_t> descriptor);
