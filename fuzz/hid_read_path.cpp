// The HID read path below the intake, entered where the poller hands over a read: which way each
// report goes (live state to the data handler at once, every other report through the handler
// thread's queue, in order) and how the handler sees it (the bytes read, then zeros up to the input
// report length and at least a full 64-byte report; Size = max(read, input report length) - 1).
// Checked against that rule reckoned here, for every read: none is lost, none is handed over twice,
// no byte of an earlier, longer report shows through the padding.
//
// Input: bytes 0 and 1, the device's input report length (little-endian, below 1100). Then the reads,
// each a two-byte header (little-endian: bits 0 to 14 the length the device sent, cut to the read
// buffer as hidraw does; bit 15, the handler thread takes what is queued before this read) and the
// bytes (fewer when the input ends).
// Owns: Source/Devices/JvHidControllerClass.h THidReadPath::THidReadPath THidReadPath::ReadSpace THidReadPath::HandOver THidReadPath::Deliver THidReadPath::Pad
// Owns: Source/Devices/JvHidControllerClassThreads.cpp THidReportQueue::push THidReportQueue::pop THidReportQueue::size
#include "Devices/JvHidControllerClass.h"
#include "support/FuzzSupport.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <stop_token>
#include <vector>

namespace {

struct Expected
{
    std::vector<std::uint8_t> bytes; // as read, report id first
};

std::size_t InputLen = 0;

// What the handler must see for a report read as `read`.
void CheckDelivered(const Expected &read, std::uint8_t id, const std::uint8_t *data, std::uint16_t size)
{
    const std::size_t n = read.bytes.size();
    FUZZ_CHECK(id == read.bytes[0]);
    const std::size_t whole = std::max(n, InputLen);
    FUZZ_CHECK(size == std::min<std::size_t>(whole - 1, 0xFFFF));
    // A handler may read every byte of Size and of a full 64-byte report.
    const std::size_t readable = std::max<std::size_t>(size, 64);
    for (std::size_t i = 0; i < readable; ++i)
        FUZZ_CHECK(data[i] == (i + 1 < n ? read.bytes[i + 1] : 0));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    // Fewer reads than the queue holds: a reply is refused only past THidReportQueue::MaxReports.
    if (size < 2 || size > 8192)
        return -1;
    InputLen = std::size_t(data[0] | (data[1] << 8)) % 1100;
    THidReadPath poller(InputLen);
    THidReadPath handler(InputLen);
    THidReportQueue queue;
    std::deque<Expected> queued; // the replies read and not yet handled, in order
    std::size_t handled = 0, reads = 0;

    const auto takeQueued = [&] {
        std::vector<std::uint8_t> report;
        while (queue.size() > 0) {
            FUZZ_CHECK(queue.pop(report, std::stop_token()));
            FUZZ_CHECK(!queued.empty());
            const Expected read = queued.front();
            queued.pop_front();
            bool called = false;
            handler.Deliver(report, [&](std::uint8_t id, const std::uint8_t *bytes, std::uint16_t n) {
                FUZZ_CHECK(!called);
                called = true;
                CheckDelivered(read, id, bytes, n);
            });
            FUZZ_CHECK(called);
            ++handled;
        }
        FUZZ_CHECK(queued.empty());
    };

    std::size_t at = 2;
    while (at + 2 <= size) {
        const unsigned header = data[at] | (data[at + 1] << 8);
        at += 2;
        if (header & 0x8000)
            takeQueued();
        const std::span<std::uint8_t> space = poller.ReadSpace();
        const std::size_t sent = std::min<std::size_t>(header & 0x7FFF, size - at);
        const std::size_t got = std::min(sent, space.size());
        std::copy(data + at, data + at + got, space.begin());
        at += sent;
        if (got == 0)
            continue; // hidraw reads nothing then
        ++reads;
        Expected read{std::vector<std::uint8_t>(data + at - sent, data + at - sent + got)};
        bool called = false;
        poller.HandOver(got, queue, [&](std::uint8_t id, const std::uint8_t *bytes, std::uint16_t n) {
            FUZZ_CHECK(!called);
            called = true;
            CheckDelivered(read, id, bytes, n);
        });
        // Live state at once, on the poller; anything else through the queue, never at once.
        FUZZ_CHECK(called == (read.bytes[0] == THidReportQueue::LiveStateReportId));
        if (called)
            ++handled;
        else
            queued.push_back(std::move(read));
        FUZZ_CHECK(queue.size() == queued.size());
    }
    takeQueued();
    FUZZ_CHECK(handled == reads);
    FUZZ_CHECK(queue.droppedReplies() == 0 && queue.thinned() == 0);
    return 0;
}
