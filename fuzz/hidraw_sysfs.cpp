// What sysfs tells about a hidraw node and the USB device above it: the hid device's uevent file,
// the USB strings and bcdDevice, the idVendor and idProduct attributes, and the report descriptor.
// The input holds those files one after another, each ended by a 0 byte; the rest is the descriptor.
// Owns: Source/Platform/HidrawSysfs.cpp
// Owns: Source/Platform/UsbScan.cpp ParseUsbIdAttribute

#include "Platform/HidReportDescriptor.h"
#include "Platform/HidrawSysfs.h"
#include "Platform/UsbScan.h"
#include "support/FuzzSupport.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <array>
#include <cstdint>
#include <optional>
#include <utility>

namespace {

// The ids' rules, written out here rather than taken from the parsers: a hexadecimal digit is one of
// these 22 characters, and its value is its place in the first 16 or, for the upper-case letters,
// in the last 6 after 10.
const char HexDigits[] = "0123456789abcdefABCDEF";

int DigitValue(char c)
{
    for (int i = 0; i < 22; ++i)
        if (HexDigits[i] == c)
            return i < 16 ? i : i - 6;
    return -1;
}

// The value of a run of hexadecimal digits and nothing else, when it fits 16 bits.
std::optional<std::uint16_t> HexValue(const QByteArray &text)
{
    if (text.isEmpty())
        return std::nullopt;
    std::uint32_t value = 0;
    for (const char c : text) {
        const int digit = DigitValue(c);
        if (digit < 0)
            return std::nullopt;
        value = value * 16 + std::uint32_t(digit);
        if (value > 0xFFFF)
            return std::nullopt;
    }
    return std::uint16_t(value);
}

// What sysfs's idVendor and idProduct hold: four digits and a line end. Blanks around them are no
// part of the id (Qt's blanks in Latin-1: tab to carriage return, space, NEL and NBSP).
std::optional<std::uint16_t> UsbIdByRule(const QByteArray &file)
{
    const auto blank = [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return (u >= 9 && u <= 13) || u == ' ' || u == 0x85 || u == 0xA0;
    };
    qsizetype from = 0, to = file.size();
    while (from < to && blank(file[from]))
        ++from;
    while (to > from && blank(file[to - 1]))
        --to;
    if (to - from != 4)
        return std::nullopt;
    return HexValue(file.mid(from, 4));
}

// HID_ID=bus:vendor:product, the kernel's "%04X:%08X:%08X"; the ids are hexadecimal digits only
// (no sign, no "0x", no blank inside) and fit 16 bits.
std::optional<std::pair<std::uint16_t, std::uint16_t>> HidIdByRule(const QByteArray &uevent)
{
    std::optional<std::pair<std::uint16_t, std::uint16_t>> found;
    for (const QByteArray &line : uevent.split('\n')) {
        if (!line.startsWith("HID_ID="))
            continue;
        // Blanks around the value go, as Qt counts them in the line's UTF-8 text.
        const QList<QByteArray> fields = QString::fromUtf8(line.mid(7)).trimmed().toLatin1().split(':');
        if (fields.size() != 3)
            return std::nullopt;
        const auto vid = HexValue(fields[1]);
        const auto pid = HexValue(fields[2]);
        if (!vid || !pid)
            return std::nullopt;
        return std::pair(*vid, *pid);
    }
    return found;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    FuzzInit();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArray input = FuzzBytes(data, size);
    std::array<QByteArray, 7> files;
    qsizetype pos = 0;
    for (QByteArray &file : files) {
        const qsizetype end = input.indexOf('\0', pos);
        if (end < 0)
            break;
        file = input.mid(pos, end - pos);
        pos = end + 1;
    }
    const QByteArray descriptor = input.mid(pos);

    // The id attributes: four hexadecimal digits, either case, and nothing else.
    for (const QByteArray &file : {files[5], files[6]})
        FUZZ_CHECK(ParseUsbIdAttribute(QString::fromLatin1(file)) == UsbIdByRule(file));

    HidrawSysfsRecord record;
    record.devNode = QStringLiteral("/dev/hidraw7");
    record.hidSysName = QStringLiteral("0003:6699:8000.0007");
    record.hidUevent = files[0];
    record.usbManufacturer = QString::fromUtf8(files[1]);
    record.usbProduct = QString::fromUtf8(files[2]);
    record.usbSerial = QString::fromUtf8(files[3]);
    record.usbBcdDevice = QString::fromLatin1(files[4]);
    record.reportDescriptor = descriptor;

    // A value is one line's rest, without blanks at either end.
    for (const char *key : {"HID_ID", "HID_NAME", "HID_UNIQ"}) {
        const QString value = UeventValue(record.hidUevent, key);
        FUZZ_CHECK(value == value.trimmed() && !value.contains(QLatin1Char('\n')));
    }

    // Refused only with the controller's error, and exactly when the ids break their rule; what is
    // taken is what the files say.
    const auto ids = HidIdByRule(record.hidUevent);
    const bool refused = FuzzRefusesOnlyWith<EControllerError>([&] {
        const HidDeviceInfo info = BuildHidrawDeviceInfo(record);
        FUZZ_CHECK(ids.has_value());
        FUZZ_CHECK(info.Attributes.VendorID == ids->first);
        FUZZ_CHECK(info.Attributes.ProductID == ids->second);
        const HidReportLengths lengths = ParseReportDescriptor(
            {reinterpret_cast<const std::uint8_t *>(descriptor.constData()), std::size_t(descriptor.size())});
        FUZZ_CHECK(info.Caps.OutputReportByteLength == lengths.output);
        FUZZ_CHECK(info.NumberedReports == lengths.numberedReports);
        FUZZ_CHECK(info.PnPInfo.FriendlyName == UeventValue(record.hidUevent, "HID_NAME"));
    });
    FUZZ_CHECK(refused == !ids.has_value());
    return 0;
}
