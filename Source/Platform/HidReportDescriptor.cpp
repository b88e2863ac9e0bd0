/*
 * Walks a HID report descriptor one item at a time. For each report kind and report id it adds up
 * the bits that every Input, Output or Feature main item declares, which is Report Size times
 * Report Count from the current global state. Push and Pop save and restore that state on a stack.
 * At the end the longest report of each kind is rounded up to whole bytes, and one byte is added
 * for the report id.
 */
#include "Platform/HidReportDescriptor.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

namespace {

enum Kind { Input = 0, Output = 1, Feature = 2 };

// A hostile descriptor can declare more bits than 64 bits hold: sums stop at the top instead of
// wrapping to a small, plausible length.
std::uint64_t SaturatingAdd(std::uint64_t a, std::uint64_t b)
{
    // Example: a = UINT64_MAX - 3 and b = 5 gives UINT64_MAX rather than 1.
    return b > UINT64_MAX - a ? UINT64_MAX : a + b;
}

struct GlobalState
{
    std::uint32_t reportSizeBits = 0;
    std::uint32_t reportCount = 0;
    std::uint32_t reportId = 0;
};

} // namespace

HidReportLengths ParseReportDescriptor(std::span<const std::uint8_t> descriptor)
{
    // Bits per (kind, report id).
    std::map<std::pair<int, std::uint32_t>, std::uint64_t> bits;
    GlobalState state;
    std::vector<GlobalState> stack;
    HidReportLengths result;

    std::size_t pos = 0;
    while (pos < descriptor.size()) {
        const std::uint8_t prefix = descriptor[pos];
        if (prefix == 0xFE) { // long item: size, tag, data; carries nothing we need
            if (pos + 1 >= descriptor.size())
                break;
            // A long item is the prefix, a size byte, a tag byte and then the data bytes; a jump
            // past the end ends the loop.
            pos += 3 + descriptor[pos + 1];
            continue;
        }
        // Size code 3 means four data bytes, not three.
        const std::size_t size = (prefix & 0x03) == 3 ? 4 : (prefix & 0x03);
        // An item cut off by the end stops the walk, and the items before it still count.
        if (pos + 1 + size > descriptor.size())
            break;
        std::uint32_t value = 0;
        for (std::size_t i = 0; i < size; ++i)
            value |= std::uint32_t(descriptor[pos + 1 + i]) << (8 * i);
        const int type = (prefix >> 2) & 0x03;
        const int tag = prefix >> 4;
        pos += 1 + size;

        if (type == 1) { // global
            switch (tag) {
            case 0x7:
                state.reportSizeBits = value;
                break;
            case 0x8:
                state.reportId = value;
                // Any Report ID item marks the descriptor as numbered, even one with the value 0.
                result.numberedReports = true;
                break;
            case 0x9:
                state.reportCount = value;
                break;
            case 0xA:
                stack.push_back(state);
                break;
            case 0xB:
                // A Pop with nothing pushed leaves the state as it is.
                if (!stack.empty()) {
                    state = stack.back();
                    stack.pop_back();
                }
                break;
            default:
                break;
            }
        } else if (type == 0) { // main
            int kind = -1;
            if (tag == 0x8)
                kind = Input;
            else if (tag == 0x9)
                kind = Output;
            else if (tag == 0xB)
                kind = Feature;
            if (kind >= 0) {
                // A new (kind, id) pair starts at 0.
                std::uint64_t &sum = bits[{kind, state.reportId}];
                sum = SaturatingAdd(sum, std::uint64_t(state.reportSizeBits) * state.reportCount);
            }
        }
    }

    std::uint64_t longest[3] = {0, 0, 0};
    bool present[3] = {false, false, false};
    for (const auto &[key, count] : bits) {
        present[key.first] = true;
        // Rounds up: 12 bits need 2 bytes.
        longest[key.first] = std::max(longest[key.first], count / 8 + (count % 8 != 0));
    }
    auto length = [&](int kind) -> std::uint16_t {
        if (!present[kind])
            return 0;
        // Clamped so that the + 1 still fits 16 bits; a 64-byte report gives 65.
        return std::uint16_t(std::min<std::uint64_t>(longest[kind], 0xFFFE) + 1);
    };
    result.input = length(Input);
    result.output = length(Output);
    result.feature = length(Feature);
    return result;
}
