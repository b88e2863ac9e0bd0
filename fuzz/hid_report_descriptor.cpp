// The HID report descriptor a device hands over (sysfs report_descriptor), and the report lengths
// the transport takes from it: the output length decides how many bytes each write carries.

#include "Platform/HidReportDescriptor.h"
#include "Platform/HidrawSysfs.h"
#include "support/FuzzSupport.h"

#include <QByteArray>

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    FuzzInit();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const HidReportLengths lengths = ParseReportDescriptor({data, size});
    // Nothing declared, nothing to send or read.
    if (size == 0)
        FUZZ_CHECK(lengths.input == 0 && lengths.output == 0 && lengths.feature == 0);
    // Same input, same answer: the walk keeps no state between descriptors.
    const HidReportLengths again = ParseReportDescriptor({data, size});
    FUZZ_CHECK(again.input == lengths.input && again.output == lengths.output &&
               again.feature == lengths.feature && again.numberedReports == lengths.numberedReports);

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
