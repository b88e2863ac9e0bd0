// The HID report descriptor a device hands over (sysfs report_descriptor), and the report lengths
// the transport takes from it: the output length decides how many bytes each write carries.
//
// The lengths are checked against a reckoning of their own below, written from the HID item
// format and not from the parser: items are cut first, then each main item's bits are added to
// its report, and a report of n bits takes ceil(n / 8) bytes plus the report id byte.
// Owns: Source/Platform/HidReportDescriptor.cpp

#include "Platform/HidReportDescriptor.h"
#include "Platform/HidrawSysfs.h"
#include "support/FuzzSupport.h"

#include <QByteArray>

#include <algorithm>
#include <cstdint>
#include <map>
#include <span>
#include <tuple>
#include <vector>

namespace {

struct Item
{
    std::uint8_t type; // 0 main, 1 global, 2 local
    std::uint8_t tag;
    std::uint32_t data;
};

// Short items: bSize (0, 1, 2 or 4 bytes of data, little-endian), bType, bTag in one prefix byte.
// Long items (prefix 0xFE: data size, long tag, data) carry nothing a length depends on. An item
// that runs past the end is not an item, and nothing after it is read.
std::vector<Item> CutItems(std::span<const std::uint8_t> bytes)
{
    std::vector<Item> items;
    std::size_t at = 0;
    while (at < bytes.size()) {
        const std::uint8_t prefix = bytes[at];
        if (prefix == 0xFE) {
            if (bytes.size() - at < 2)
                break;
            at += std::size_t(3) + bytes[at + 1];
            continue;
        }
        static constexpr std::size_t dataBytes[4] = {0, 1, 2, 4};
        const std::size_t n = dataBytes[prefix & 3];
        if (bytes.size() - at - 1 < n)
            break;
        std::uint32_t data = 0;
        for (std::size_t i = n; i > 0; --i)
            data = (data << 8) | bytes[at + i];
        items.push_back({std::uint8_t((prefix >> 2) & 3), std::uint8_t(prefix >> 4), data});
        at += 1 + n;
    }
    return items;
}

HidReportLengths Reckon(std::span<const std::uint8_t> bytes)
{
    struct Globals
    {
        std::uint64_t size = 0, count = 0, id = 0;
    };
    Globals now;
    std::vector<Globals> pushed;
    // (kind, report id) -> bits, capped where no report can be longer anyway.
    std::map<std::tuple<int, std::uint64_t>, std::uint64_t> bits;
    const std::uint64_t cap = std::uint64_t(1) << 40;
    HidReportLengths out;
    for (const Item &item : CutItems(bytes)) {
        if (item.type == 1) {
            if (item.tag == 7)
                now.size = item.data;
            else if (item.tag == 9)
                now.count = item.data;
            else if (item.tag == 8) {
                now.id = item.data;
                out.numberedReports = true;
            } else if (item.tag == 10)
                pushed.push_back(now);
            else if (item.tag == 11 && !pushed.empty()) {
                now = pushed.back();
                pushed.pop_back();
            }
        } else if (item.type == 0 && (item.tag == 8 || item.tag == 9 || item.tag == 11)) {
            const int kind = item.tag == 8 ? 0 : item.tag == 9 ? 1 : 2;
            std::uint64_t &sum = bits[{kind, now.id}];
            sum = std::min(cap, sum + std::min(cap, now.size * now.count));
        }
    }
    std::uint16_t *length[3] = {&out.input, &out.output, &out.feature};
    for (const auto &[key, n] : bits) {
        // Whole bytes: a report of 9 bits needs 2.
        std::uint64_t whole = 0;
        while (whole * 8 < n && whole < 0xFFFE)
            whole += std::max<std::uint64_t>(1, (n - whole * 8) / 8);
        const auto withId = std::uint16_t(std::min<std::uint64_t>(whole, 0xFFFE) + 1);
        std::uint16_t &l = *length[std::get<0>(key)];
        l = std::max(l, withId);
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    FuzzInit();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const HidReportLengths lengths = ParseReportDescriptor({data, size});
    const HidReportLengths reckoned = Reckon({data, size});
    FUZZ_CHECK(lengths.input == reckoned.input);
    FUZZ_CHECK(lengths.output == reckoned.output);
    FUZZ_CHECK(lengths.feature == reckoned.feature);
    FUZZ_CHECK(lengths.numberedReports == reckoned.numberedReports);

    // The same descriptor through the device description the backend builds from sysfs.
    HidrawSysfsRecord record;
    record.devNode = QStringLiteral("/dev/hidraw0");
    record.hidSysName = QStringLiteral("0003:6699:8000.0001");
    record.hidUevent = "HID_ID=0003:00006699:00008000\nHID_NAME=ZAV Pedal\n";
    record.reportDescriptor = FuzzBytes(data, size);
    FuzzNeverThrows([&] {
        const HidDeviceInfo info = BuildHidrawDeviceInfo(record);
        FUZZ_CHECK(info.Caps.OutputReportByteLength == lengths.output);
        FUZZ_CHECK(info.Caps.InputReportByteLength == lengths.input);
        FUZZ_CHECK(info.Caps.FeatureReportByteLength == lengths.feature);
    });
    return 0;
}
