/*
 * Checks the HID transport layer in three stages. Report descriptors are parsed into per-kind
 * report lengths. Recorded sysfs data is turned into a HidDeviceInfo. The virtual backend is
 * exercised through plug, open, read, write, injected errors and unplug. Only the enumeration test
 * touches the real machine; the rest work on in-memory fixtures.
 */
#include "Platform/HidReportDescriptor.h"
#include "Platform/HidrawBackend.h"
#include "Platform/HidrawSysfs.h"
#include "Platform/VirtualHidBackend.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <vector>

namespace {

// ---------------------------------------------------------------------------------------------
// Report descriptor fixtures

struct DescriptorCase
{
    const char *name;
    std::vector<std::uint8_t> bytes;
    HidReportLengths expected;
};

// Lets gtest print a failing case by its name instead of dumping the whole byte vector.
void PrintTo(const DescriptorCase &c, std::ostream *os)
{
    *os << c.name;
}

// In every non-empty case the expected length is one byte more than the report data, the id byte.
// For example, 63 items of 8 bits give 64, the gamepad's 16 one-bit buttons plus two 8-bit axes
// give 4 + 1 = 5, and the pushed feature of 4 x 16 bits gives 8 + 1 = 9. After the pop, size 8 is
// restored, so the output of 31 gives 32.
const DescriptorCase kDescriptors[] = {
    {"NumberedLiveReplyAndCommand",
     {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01,                   // vendor page, application
      0x85, 0x01, 0x75, 0x08, 0x95, 0x3F, 0x09, 0x01, 0x81, 0x02, // id 1: 63 bytes in
      0x85, 0x41, 0x95, 0x3F, 0x09, 0x01, 0x81, 0x02,             // id 0x41: 63 bytes in
      0x85, 0x14, 0x95, 0x3F, 0x09, 0x01, 0x91, 0x02,             // id 0x14: 63 bytes out
      0xC0},
     {64, 64, 0, true}},
    {"UnnumberedGamepad",
     {0x05, 0x01, 0x09, 0x05, 0xA1, 0x01, 0x05, 0x09, 0x19, 0x01, 0x29, 0x10, 0x15, 0x00, 0x25,
      0x01, 0x75, 0x01, 0x95, 0x10, 0x81, 0x02,                                                 // 16 buttons
      0x05, 0x01, 0x09, 0x30, 0x09, 0x31, 0x26, 0xFF, 0x00, 0x75, 0x08, 0x95, 0x02, 0x81, 0x02, // 2 axes
      0xC0},
     {5, 0, 0, false}},
    {"LegacyShortOutputWithPushPop",
     {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x85, 0x01, 0x75, 0x08, 0x95, 0x3F, 0x09, 0x01, 0x81, 0x02,
      0xA4,                                           // push: size 8, count 63
      0x75, 0x10, 0x95, 0x04, 0x09, 0x01, 0xB1, 0x02, // feature 4 x 16 bits
      0xB4,                                           // pop
      0x95, 0x1F, 0x09, 0x01, 0x91, 0x02,             // output 31 x 8 bits
      0xC0},
     {64, 32, 9, true}},
    {"PartialBitsRoundUpAndLongItemsAreSkipped",
     {0xFE, 0x02, 0x10, 0xAA, 0xBB, // long item
      0x75, 0x03, 0x95, 0x03, 0x81, 0x02, 0x75, 0x01, 0x95, 0x01, 0x81, 0x01},
     {3, 0, 0, false}},
    {"TruncatedItemIsIgnored", {0x75, 0x08, 0x95, 0x07, 0x81, 0x02, 0x95}, {8, 0, 0, false}},
    {"Empty", {}, {0, 0, 0, false}},
    // Four items of 2^31 x 2^31 bits add up to exactly 2^64: a wrapping sum would give 1 byte.
    {"HugeItemsSaturate",
     {0x77, 0x00, 0x00, 0x00, 0x80, 0x97, 0x00, 0x00, 0x00, 0x80, // size and count 2^31
      0x81, 0x02, 0x81, 0x02, 0x81, 0x02, 0x81, 0x02,             // four inputs
      0x75, 0x08, 0x95, 0x01, 0x81, 0x02},                        // one more byte
     {0xFFFF, 0, 0, false}},
};

// Empty fixture; each instance gets one DescriptorCase through GetParam.
class ReportDescriptor : public ::testing::TestWithParam<DescriptorCase>
{
};

TEST_P(ReportDescriptor, GivesLengthsWithTheIdByte)
{
    const auto &c = GetParam();
    // All four fields are compared so that a wrong numbered flag shows up even when the lengths
    // match.
    const HidReportLengths got = ParseReportDescriptor(c.bytes);
    EXPECT_EQ(got.input, c.expected.input);
    EXPECT_EQ(got.output, c.expected.output);
    EXPECT_EQ(got.feature, c.expected.feature);
    EXPECT_EQ(got.numberedReports, c.expected.numberedReports);
}

// The generator uses the case name as the test name, so each name must stay a valid gtest
// identifier, letters and digits only.
INSTANTIATE_TEST_SUITE_P(Hid, ReportDescriptor, ::testing::ValuesIn(kDescriptors),
                         [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Recorded sysfs

const QByteArray kUsbUevent = "DRIVER=hid-generic\n"
                              "HID_ID=0003:00006699:0000A3DE\n"
                              "HID_NAME=ZAV Handbrake HB1\n"
                              "HID_PHYS=usb-0000:00:14.0-2/input0\n"
                              "HID_UNIQ=\n"
                              "MODALIAS=hid:b0003g0001v00006699p0000A3DE\n";

// A USB-backed hidraw record using the first descriptor fixture, so its expected caps are 64 in
// and 64 out with numbered reports.
HidrawSysfsRecord UsbRecord()
{
    HidrawSysfsRecord rec;
    rec.devNode = "/dev/hidraw4";
    rec.hidSysName = "0003:6699:A3DE.000B";
    rec.hidUevent = kUsbUevent;
    const auto &d = kDescriptors[0].bytes;
    rec.reportDescriptor = QByteArray(reinterpret_cast<const char *>(d.data()), qsizetype(d.size()));
    rec.usbManufacturer = "ZAV";
    rec.usbProduct = "Handbrake HB1";
    rec.usbSerial = "205E35A1";
    rec.usbBcdDevice = "0201";
    rec.hasReadWriteAccess = true;
    return rec;
}

TEST(HidrawSysfs, UsbDeviceTakesIdsStringsAndLengths)
{
    // The device ID comes from hidSysName, vendor and product from the hex fields of HID_ID, and
    // the friendly name from HID_NAME. The version "0201" from bcdDevice becomes 0x0201, and the
    // three names come from the USB strings.
    const HidDeviceInfo info = BuildHidrawDeviceInfo(UsbRecord());
    EXPECT_EQ(info.PnPInfo.DeviceID, "0003:6699:A3DE.000B");
    EXPECT_EQ(info.PnPInfo.DevicePath, "/dev/hidraw4");
    EXPECT_EQ(info.PnPInfo.FriendlyName, "ZAV Handbrake HB1");
    EXPECT_EQ(info.Attributes.VendorID, 0x6699);
    EXPECT_EQ(info.Attributes.ProductID, 0xA3DE);
    EXPECT_EQ(info.Attributes.VersionNumber, 0x0201);
    EXPECT_EQ(info.ProductName, "Handbrake HB1");
    EXPECT_EQ(info.VendorName, "ZAV");
    EXPECT_EQ(info.SerialNumber, "205E35A1");
    EXPECT_EQ(info.Caps.InputReportByteLength, 64);
    EXPECT_EQ(info.Caps.OutputReportByteLength, 64);
    EXPECT_TRUE(info.NumberedReports);
    EXPECT_TRUE(info.HasReadWriteAccess);
}

TEST(HidrawSysfs, WithoutUsbParentTheHidNameAndUniqServe)
{
    // Without USB strings or a descriptor, the product name falls back to HID_NAME and the serial
    // to HID_UNIQ. The report lengths stay 0, and read-write access stays at the record's default
    // of false.
    HidrawSysfsRecord rec;
    rec.devNode = "/dev/hidraw0";
    rec.hidSysName = "0005:046D:B33D.0001";
    rec.hidUevent = "HID_ID=0005:0000046D:0000B33D\nHID_NAME=Keys K380\nHID_UNIQ=aa:bb:cc:dd:ee:ff\n";
    const HidDeviceInfo info = BuildHidrawDeviceInfo(rec);
    EXPECT_EQ(info.ProductName, "Keys K380");
    EXPECT_EQ(info.SerialNumber, "aa:bb:cc:dd:ee:ff");
    EXPECT_EQ(info.Attributes.ProductID, 0xB33D);
    EXPECT_EQ(info.Caps.InputReportByteLength, 0);
    EXPECT_FALSE(info.HasReadWriteAccess);
}

TEST(HidrawSysfs, UnusableRecordsAreControllerErrors)
{
    struct Case
    {
        const char *hidId;
        const char *devNode;
        const char *message;
    };
    // Each case starts from UsbRecord and replaces only the uevent and node, so any throw comes
    // from those fields. 0001FFFF does not fit a 16-bit ID, a missing HID_ID is unidentifiable,
    // and an empty node fails as "cannot be opened".
    const Case cases[] = {{"HID_ID=0003:6699", "/dev/hidraw1", "Device cannot be identified"},
                          {"HID_ID=0003:0001FFFF:00008000", "/dev/hidraw1", "Device cannot be identified"},
                          {"HID_NAME=x", "/dev/hidraw1", "Device cannot be identified"},
                          // Hexadecimal digits only: no sign, "0x", blank inside or empty field.
                          {"HID_ID=0003:+6699:00008000", "/dev/hidraw1", "Device cannot be identified"},
                          {"HID_ID=0003:00006699:-8000", "/dev/hidraw1", "Device cannot be identified"},
                          {"HID_ID=0003:0x6699:00008000", "/dev/hidraw1", "Device cannot be identified"},
                          {"HID_ID=0003:00006699:0x8000", "/dev/hidraw1", "Device cannot be identified"},
                          {"HID_ID=0003: 6699:00008000", "/dev/hidraw1", "Device cannot be identified"},
                          {"HID_ID=0003:00006699:", "/dev/hidraw1", "Device cannot be identified"},
                          {"HID_ID=0003:00006699:00008000", "", "Device cannot be opened"}};
    for (const auto &c : cases) {
        HidrawSysfsRecord rec = UsbRecord();
        rec.hidUevent = c.hidId;
        rec.devNode = c.devNode;
        try {
            BuildHidrawDeviceInfo(rec);
            // Reached only when BuildHidrawDeviceInfo returned instead of throwing.
            ADD_FAILURE() << c.hidId;
        } catch (const EControllerError &e) {
            EXPECT_STREQ(e.what(), c.message) << c.hidId;
        }
    }
}

TEST(HidrawBackend, EnumeratesThisMachineWithoutError)
{
    // Runs on whatever hidraw nodes this host has, possibly none. It checks only that enumeration
    // gives non-empty IDs and that identify fails, if at all, with EControllerError.
    HidrawBackend backend;
    const auto present = backend.enumerate();
    for (const auto &pnp : present) {
        EXPECT_FALSE(pnp.DeviceID.isEmpty());
        try {
            backend.identify(pnp);
        } catch (const EControllerError &) {
            // a node that vanished or that sysfs does not describe: the controller logs and skips it
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Virtual backend

TEST(VirtualHid, PlugGivesNewIdentitiesAndReusesFreeNodes)
{
    VirtualHidBackend backend;
    std::atomic<int> changes{0};
    // Counts change notifications: three plugs and one unplug give the 4 expected below.
    backend.setChangeHandler([&] { ++changes; });
    auto a = backend.plug({});
    auto b = backend.plug({});
    EXPECT_EQ(a->info().PnPInfo.DevicePath, "/dev/hidraw0");
    EXPECT_EQ(b->info().PnPInfo.DevicePath, "/dev/hidraw1");
    // IDs take the form bus:vendor:product.sequence, with the sequence starting at 0001.
    EXPECT_EQ(a->info().PnPInfo.DeviceID, "0003:6699:8000.0001");
    backend.unplug(a);
    auto c = backend.plug({});
    EXPECT_EQ(c->info().PnPInfo.DevicePath, "/dev/hidraw0");
    // The freed hidraw0 node is reused, but the sequence moves on, so the identity differs.
    EXPECT_NE(c->info().PnPInfo.DeviceID, a->info().PnPInfo.DeviceID);
    EXPECT_EQ(changes, 4);
    // Enumeration lists only devices still plugged, b before c.
    ASSERT_EQ(backend.enumerate().size(), 2u);
    EXPECT_EQ(backend.enumerate()[0].DeviceID, b->info().PnPInfo.DeviceID);
}

TEST(VirtualHid, ReadsWritesAndFailures)
{
    VirtualHidBackend backend;
    auto dev = backend.plug({});
    // Input can be injected only into an open device.
    EXPECT_FALSE(dev->injectInput("\x01"));
    auto conn = backend.open(dev->info());
    ASSERT_TRUE(dev->isOpen());

    std::uint8_t buf[65] = {};
    int error = 0;
    // An empty queue makes read return 0 once the wait ends, not -1.
    EXPECT_EQ(conn->read(buf, 10, error), 0);
    for (std::size_t i = 0; i < VirtualHidDevice::KernelQueueDepth; ++i)
        EXPECT_TRUE(dev->injectInput(QByteArray("\x41\x07", 2)));
    // With the queue filled to KernelQueueDepth, one more report is rejected.
    EXPECT_FALSE(dev->injectInput("\x41"));
    // Read returns the oldest queued report and its length.
    EXPECT_EQ(conn->read(buf, 10, error), 2);
    EXPECT_EQ(buf[0], 0x41);
    EXPECT_EQ(buf[1], 0x07);

    const std::uint8_t frame[] = {0x14, 1, 2};
    EXPECT_EQ(conn->write(frame, error), 3);
    EXPECT_EQ(dev->outputReports().at(0), QByteArray("\x14\x01\x02", 3));

    // failRead and failWrite make the next call return -1 with that errno until they are reset to
    // 0.
    dev->failRead = EIO;
    EXPECT_EQ(conn->read(buf, 10, error), -1);
    EXPECT_EQ(error, EIO);
    dev->failRead = 0;
    dev->failWrite = EPIPE;
    EXPECT_EQ(conn->write(frame, error), -1);
    EXPECT_EQ(error, EPIPE);
    dev->failWrite = 0;

    backend.unplug(dev);
    // After unplug the open connection reports ENODEV. The device counts as open until the
    // connection is released.
    EXPECT_EQ(conn->read(buf, 10, error), -1);
    EXPECT_EQ(error, ENODEV);
    conn.reset();
    EXPECT_FALSE(dev->isOpen());
}

TEST(VirtualHid, OpenFailuresCarryTheirErrno)
{
    VirtualHidBackend backend;
    VirtualHidDeviceSpec noAccess;
    noAccess.hasReadWriteAccess = false;
    auto locked = backend.plug(noAccess);
    auto busy = backend.plug({});
    busy->failOpen = EBUSY;
    struct Case
    {
        std::shared_ptr<VirtualHidDevice> dev;
        int error;
    };
    // A device without read-write access fails open with EACCES; failOpen makes open fail with
    // that errno instead.
    for (const auto &c : {Case{locked, EACCES}, Case{busy, EBUSY}}) {
        try {
            backend.open(c.dev->info());
            ADD_FAILURE();
        } catch (const EControllerError &e) {
            EXPECT_EQ(e.error(), c.error);
        }
    }
}

// The seam for emulated firmware: it sees each output report and answers through the device.
class EchoFirmware : public VirtualFirmware
{
public:
    int opens = 0;
    void onOpen(VirtualHidDevice &) override { ++opens; }
    // Echoes each output report back as input with its first byte changed to 0x41.
    void onOutputReport(const QByteArray &report, VirtualHidDevice &dev) override
    {
        QByteArray reply = report;
        reply[0] = 0x41;
        dev.injectInput(reply);
    }
};

TEST(VirtualHid, FirmwareAnswersOutputReports)
{
    VirtualHidBackend backend;
    auto dev = backend.plug({});
    auto fw = std::make_shared<EchoFirmware>();
    dev->setFirmware(fw);
    auto conn = backend.open(dev->info());
    // onOpen runs once when the backend opens the device.
    EXPECT_EQ(fw->opens, 1);
    const std::uint8_t frame[] = {0x14, 0x55};
    int error = 0;
    // Writing {0x14, 0x55} queues {0x41, 0x55} through the firmware, so the read returns 2 bytes
    // at once.
    ASSERT_EQ(conn->write(frame, error), 2);
    std::uint8_t buf[8] = {};
    ASSERT_EQ(conn->read(buf, 1000, error), 2);
    EXPECT_EQ(buf[0], 0x41);
    EXPECT_EQ(buf[1], 0x55);
}

} // namespace
