// What sysfs tells about a hidraw node and the USB device above it: the hid device's uevent file,
// the USB strings and bcdDevice, the idVendor and idProduct attributes, and the report descriptor.
// The input holds those files one after another, each ended by a 0 byte; the rest is the descriptor.

#include "Platform/HidReportDescriptor.h"
#include "Platform/HidrawSysfs.h"
#include "Platform/UsbScan.h"
#include "support/FuzzSupport.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <array>

namespace {

bool IsFourHexDigits(const QString &text)
{
    if (text.size() != 4)
        return false;
    for (const QChar c : text)
        if (!std::isxdigit(static_cast<unsigned char>(c.toLatin1())) || c.unicode() > 0x7F)
            return false;
    return true;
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
    for (const QByteArray &file : {files[5], files[6]}) {
        const QString text = QString::fromLatin1(file);
        const auto id = ParseUsbIdAttribute(text);
        const QString trimmed = text.trimmed();
        FUZZ_CHECK(id.has_value() == IsFourHexDigits(trimmed));
        if (id)
            FUZZ_CHECK(QStringLiteral("%1").arg(*id, 4, 16, QLatin1Char('0')) == trimmed.toLower());
    }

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

    // Refused only with the controller's error; what is taken is what the files say.
    FuzzRefusesOnlyWith<EControllerError>([&] {
        const HidDeviceInfo info = BuildHidrawDeviceInfo(record);
        const QStringList id = UeventValue(record.hidUevent, "HID_ID").split(QLatin1Char(':'));
        FUZZ_CHECK(id.size() == 3);
        FUZZ_CHECK(info.Attributes.VendorID == id[1].toUInt(nullptr, 16));
        FUZZ_CHECK(info.Attributes.ProductID == id[2].toUInt(nullptr, 16));
        const HidReportLengths lengths = ParseReportDescriptor(
            {reinterpret_cast<const std::uint8_t *>(descriptor.constData()), std::size_t(descriptor.size())});
        FUZZ_CHECK(info.Caps.OutputReportByteLength == lengths.output);
        FUZZ_CHECK(info.NumberedReports == lengths.numberedReports);
        FUZZ_CHECK(info.PnPInfo.FriendlyName == UeventValue(record.hidUevent, "HID_NAME"));
    });
    return 0;
}
