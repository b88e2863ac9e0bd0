/*
 * Turns a HidrawSysfsRecord gathered from udev and sysfs into the HidDeviceInfo the transport
 * uses. Vendor and product come from HID_ID in the uevent. Report lengths and numbering come from
 * parsing the raw report descriptor. Names and the serial come from the USB attributes, with
 * uevent values as fallbacks. A record without a device node, or with an unreadable HID_ID or an
 * empty sysname, throws EControllerError.
 */
#include "Platform/HidrawSysfs.h"

#include "Platform/HidReportDescriptor.h"

#include <QList>

#include <cctype>
#include <cerrno>

QString UeventValue(const QByteArray &uevent, const char *key)
{
    // The '=' keeps a longer key that starts the same way from matching; the first matching line
    // wins, and a missing key gives an empty string.
    const QByteArray prefix = QByteArray(key) + '=';
    for (const QByteArray &line : uevent.split('\n')) {
        if (line.startsWith(prefix))
            return QString::fromUtf8(line.mid(prefix.size())).trimmed();
    }
    return {};
}

namespace {

// One id of HID_ID: hexadecimal digits only. toUInt would also take a sign, a "0x" or blanks inside
// the field, which the kernel never writes.
uint HidIdField(const QString &field, bool *ok)
{
    *ok = !field.isEmpty();
    // Non-ASCII characters are ruled out before toLatin1, so they can never pass as hex digits.
    for (const QChar c : field)
        *ok = *ok && c.unicode() < 0x80 && std::isxdigit(static_cast<unsigned char>(c.toLatin1()));
    return *ok ? field.toUInt(ok, 16) : 0;
}

} // namespace

HidDeviceInfo BuildHidrawDeviceInfo(const HidrawSysfsRecord &record)
{
    if (record.devNode.isEmpty())
        throw EControllerError(QStringLiteral("Device cannot be opened"), ENOENT);

    // HID_ID=bus:vendor:product, each in hexadecimal ("0003:00006699:00008000").
    const QStringList id = UeventValue(record.hidUevent, "HID_ID").split(QLatin1Char(':'));
    bool okVid = false, okPid = false;
    // For the example, the second field gives 0x6699 and the third 0x8000; any other field count
    // leaves both invalid.
    const uint vid = id.size() == 3 ? HidIdField(id[1], &okVid) : 0;
    const uint pid = id.size() == 3 ? HidIdField(id[2], &okPid) : 0;
    // An id over 16 bits is rejected rather than truncated.
    if (!okVid || !okPid || vid > 0xFFFF || pid > 0xFFFF || record.hidSysName.isEmpty())
        throw EControllerError(QStringLiteral("Device cannot be identified"), EINVAL);

    HidDeviceInfo info;
    info.PnPInfo.DeviceID = record.hidSysName;
    info.PnPInfo.DevicePath = record.devNode;
    info.PnPInfo.FriendlyName = UeventValue(record.hidUevent, "HID_NAME");
    info.Attributes.VendorID = std::uint16_t(vid);
    info.Attributes.ProductID = std::uint16_t(pid);
    // bcdDevice is hexadecimal; an empty or bad value gives 0.
    info.Attributes.VersionNumber = std::uint16_t(record.usbBcdDevice.toUInt(nullptr, 16));

    const HidReportLengths lengths =
        ParseReportDescriptor({reinterpret_cast<const std::uint8_t *>(record.reportDescriptor.constData()),
                               std::size_t(record.reportDescriptor.size())});
    info.Caps.InputReportByteLength = lengths.input;
    info.Caps.OutputReportByteLength = lengths.output;
    info.Caps.FeatureReportByteLength = lengths.feature;
    info.NumberedReports = lengths.numberedReports;

    // The USB strings are what the device itself reports; HID_NAME joins vendor and product.
    info.ProductName = !record.usbProduct.isEmpty() ? record.usbProduct : info.PnPInfo.FriendlyName;
    info.VendorName = record.usbManufacturer;
    // HID_UNIQ stands in when USB gives no serial; with neither, the serial is empty.
    info.SerialNumber =
        !record.usbSerial.isEmpty() ? record.usbSerial : UeventValue(record.hidUevent, "HID_UNIQ");
    info.HasReadWriteAccess = record.hasReadWriteAccess;
    return info;
}
