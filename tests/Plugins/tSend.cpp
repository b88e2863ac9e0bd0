// One tick's send: which device gets what, byte for byte, at the emulated firmware.
#include "TelemetryTestSupport.h"

#include "Devices/DeviceTestSupport.h"
#include "Foundation/uBrimJson.h"
#include "Foundation/uConfig.h"
#include "Platform/uVirtualFirmwareDevice.h"

#include <vector>

#include <ostream>

namespace {

// RPM 7000.4 and Gear 3 as "WTmData".
std::vector<std::uint8_t> GoldenFrame()
{
    // The frame is 64 zero-filled bytes: an 8-byte header copied as is, then the report bytes.
    // Report offset k therefore lands at 8 + k, so Gear goes to report offset 16, as the layout
    // test below checks, and the RPM bytes to report offset 24.
    std::vector<std::uint8_t> f(64, 0);
    const std::uint8_t header[] = {0x14, 0x40, 0x00, 0x09, 0x04, 0x00, 0x00, 0x34};
    std::copy(std::begin(header), std::end(header), f.begin());
    f[8 + 16] = 0x03;
    const std::uint8_t rpm[] = {0x33, 0xC3, 0xDA, 0x45};
    std::copy(std::begin(rpm), std::end(rpm), f.begin() + 8 + 24);
    return f;
}

// Builds n descending bytes starting at 0xEB; n = 3 gives EB EA E9. Distinct values make a cut,
// shifted or padded copy show up in a byte-for-byte compare.
std::vector<std::uint8_t> RawBytes(int n)
{
    std::vector<std::uint8_t> raw;
    for (int i = 0; i < n; ++i)
        raw.push_back(static_cast<std::uint8_t>(0xEB - i));
    return raw;
}

// Written after each case, so a case that sends nothing is known to have sent nothing.
const std::vector<std::uint8_t> kSentinel = {0x14, 0x0C, 0x00, 0x00, 0x00, 0xF1,
                                             0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF};

// Values are ordered so that device index i matches Target i + 1, and None matches no index; the
// check in the test loop relies on this.
enum class Target { None, Base, Adapter, Wheel };
// Raw64 means the first 64 bytes of RawBytes whatever rawLength was; RawPadded means all rawLength
// bytes followed by zeros up to 64.
enum class Expect { Nothing, Frame, Raw64, RawPadded };

// One table row: tag is the page passed to SendToActiveDevice, rawSetting and sendMode go into the
// raw-telemetry config flag and TmSendMode, rawLength sizes TmRawData, and open decides whether
// the three devices get their HID handles.
struct SendCase
{
    const char *name;
    int tag;
    bool rawSetting;
    int sendMode;
    int rawLength;
    bool open;
    Target target;
    Expect expect;
};

// Lets gtest print a case by its name instead of dumping its bytes.
void PrintTo(const SendCase &c, std::ostream *os)
{
    *os << c.name;
}

// Rows show that the page decides before the raw mode: the pedal page sends nothing even with raw
// mode on. A 70-byte raw buffer goes out as its first 64 bytes, and a 5-byte one is zero-padded to
// 64. A device without a handle receives nothing in either mode.
const SendCase kCases[] = {
    {"BasePageGetsTheFrame", PageTags::Base, false, 0, 0, true, Target::Base, Expect::Frame},
    {"AdapterPageGetsTheFrame", PageTags::Adapter, false, 0, 64, true, Target::Adapter, Expect::Frame},
    {"WheelPageGetsTheFrame", PageTags::Wheel, false, 0, 0, true, Target::Wheel, Expect::Frame},
    {"ShifterPageSendsNothing", PageTags::Shifter, false, 0, 0, true, Target::None, Expect::Nothing},
    {"PedalPageSendsNothing", PageTags::Pedal, true, 1, 64, true, Target::None, Expect::Nothing},
    {"HandbrakePageSendsNothing", PageTags::Handbrake, false, 0, 0, true, Target::None, Expect::Nothing},
    {"MotionPageSendsNothing", PageTags::Motion, false, 0, 0, true, Target::None, Expect::Nothing},
    {"DebugPageSendsNothing", PageTags::Debug, false, 0, 0, true, Target::None, Expect::Nothing},
    {"HardwarePageSendsNothing", PageTags::Hardware, false, 0, 0, true, Target::None, Expect::Nothing},
    {"ButtonBoxPageSendsNothing", PageTags::ButtonBox, false, 0, 0, true, Target::None, Expect::Nothing},
    {"ScriptSendModeOneSendsRawUnchanged", PageTags::Base, false, 1, 64, true, Target::Base, Expect::Raw64},
    {"RawSettingSendsRaw", PageTags::Wheel, true, 0, 70, true, Target::Wheel, Expect::Raw64},
    {"ShortRawIsZeroPadded", PageTags::Base, true, 0, 5, true, Target::Base, Expect::RawPadded},
    {"RawToAClosedDeviceSendsNothing", PageTags::Base, false, 1, 64, false, Target::None, Expect::Nothing},
    {"FrameToAClosedDeviceSendsNothing", PageTags::Adapter, false, 0, 0, false, Target::None,
     Expect::Nothing},
};

// Holds three device objects published through the WheelBaseDevice, AdapterDevice and WheelDevice
// globals. Each is paired by index with an emulated firmware and the HID handle checked out for
// it.
class SendToActive : public TelemetryTest, public ::testing::WithParamInterface<SendCase>
{
protected:
    HidWorld world;
    DeviceLogCapture log;
    std::vector<TFirmwareDevice> firmware;
    std::vector<TJvHidDevicePtr> handles;
    std::unique_ptr<TWheelBaseDevice> base;
    std::unique_ptr<TvDevice> adapter;
    std::unique_ptr<TvWheelDevice> wheel;

    void SetUp() override
    {
        TelemetryTest::SetUp();
        base = std::make_unique<TWheelBaseDevice>(TDeviceType::typWheelBase, nullptr, 40, false);
        adapter = std::make_unique<TvDevice>(TDeviceType::typAdapter, nullptr, 40, false);
        wheel = std::make_unique<TvWheelDevice>(TDeviceType::typWheel, nullptr, 40, false);
        WheelBaseDevice = base.get();
        AdapterDevice = adapter.get();
        WheelDevice = wheel.get();
        // Profiles are plugged in base, adapter, wheel order, so firmware[i] and handles[i] line
        // up with Device(i). DeviceChange runs after each plug so the controller has enumerated
        // the new device before it is checked out by vendor and product id.
        for (const TFirmwareProfile &p : {WheelBaseFirmware(), AdapterFirmware(), SteeringWheelFirmware()}) {
            firmware.push_back(PlugFirmwareDevice(*world.backend, p));
            world.ctl->DeviceChange();
            TJvHidDevicePtr dev;
            EXPECT_TRUE(world.ctl->CheckOutByID(dev, p.VendorId, p.ProductId));
            handles.push_back(dev);
        }
    }
    void TearDown() override
    {
        // The globals are cleared before the fixture's unique_ptr members destroy the devices they
        // point at. The raw-telemetry flag is reset because Config outlives the case.
        WheelBaseDevice = nullptr;
        AdapterDevice = nullptr;
        WheelDevice = nullptr;
        Config.EnableSendingRawTelemetryData = false;
        TelemetryTest::TearDown();
    }
    TvDevice *Device(std::size_t i) const
    {
        // Index 0 is the base, 1 the adapter, and any other index the wheel.
        return i == 0 ? static_cast<TvDevice *>(base.get()) : i == 1 ? adapter.get() : wheel.get();
    }
    // Everything the device received up to the sentinel.
    std::vector<std::vector<std::uint8_t>> Received(std::size_t i)
    {
        // The handle is attached again because a case may have detached it; otherwise a
        // closed-device case could never deliver the sentinel.
        Device(i)->SetHidDev(handles[i]);
        Device(i)->Send(std::span<const std::uint8_t>(kSentinel), QStringLiteral("Sentinel"), true);
        std::vector<TFirmwareFrame> frames;
        // Only the sentinel's length is compared, so a last frame longer than 12 bytes still
        // counts. Every frame before it is what the case itself sent.
        EXPECT_TRUE(firmware[i].Firmware->WaitForFrames(
            [&](const std::vector<TFirmwareFrame> &f) {
                frames = f;
                return !f.empty() && std::equal(kSentinel.begin(), kSentinel.end(), f.back().Bytes.begin());
            },
            20000));
        std::vector<std::vector<std::uint8_t>> out;
        for (std::size_t k = 0; k + 1 < frames.size(); ++k)
            out.push_back(frames[k].Bytes);
        return out;
    }
};

} // namespace

TEST_P(SendToActive, SendsWhatTheCaseSays)
{
    const SendCase &c = GetParam();
    TmReport.RPM = 7000.4f;
    TmReport.Gear = 3;
    TmRawData = RawBytes(c.rawLength);
    TmSendMode = c.sendMode;
    Config.EnableSendingRawTelemetryData = c.rawSetting;
    // With open false every device loses its handle, so SendToActiveDevice has nowhere to write.
    for (std::size_t i = 0; i < 3; ++i)
        Device(i)->SetHidDev(c.open ? handles[i] : nullptr);

    SendToActiveDevice(c.tag);

    std::vector<std::uint8_t> expected;
    switch (c.expect) {
    case Expect::Frame:
        expected = GoldenFrame();
        break;
    case Expect::Raw64:
        expected = RawBytes(64);
        break;
    case Expect::RawPadded:
        expected = RawBytes(c.rawLength);
        expected.resize(64, 0);
        break;
    case Expect::Nothing:
        break;
    }
    for (std::size_t i = 0; i < 3; ++i) {
        const auto got = Received(i);
        // A device is the target when its index plus one equals the Target value. The target must
        // have received exactly one frame equal to expected, and every other device none.
        if (static_cast<int>(c.target) == static_cast<int>(i) + 1) {
            ASSERT_EQ(got.size(), 1u) << "device " << i;
            EXPECT_EQ(got[0], expected);
        } else {
            EXPECT_TRUE(got.empty()) << "device " << i;
        }
    }
    // Silent: no status line, no capture line.
    EXPECT_TRUE(log.Status().isEmpty());
    EXPECT_TRUE(log.Trace().isEmpty());
}

INSTANTIATE_TEST_SUITE_P(Table, SendToActive, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(SendToActive, TheFrameIsAValidTelemetryCommandForEveryTargetAndIsCounted)
{
    // Each of the three tags is sent three times, so every device should end with exactly three
    // frames, all valid with Obj 0, and the firmware's telemetry counter at 3.
    TmReport.RPM = 7000.4f;
    TmReport.Gear = 3;
    for (std::size_t i = 0; i < 3; ++i)
        Device(i)->SetHidDev(handles[i]);
    for (int tag : {PageTags::Base, PageTags::Adapter, PageTags::Wheel})
        for (int n = 0; n < 3; ++n)
            SendToActiveDevice(tag);
    for (std::size_t i = 0; i < 3; ++i) {
        ASSERT_TRUE(firmware[i].Firmware->WaitForFrames(
            [](const std::vector<TFirmwareFrame> &f) { return f.size() == 3; }, 20000));
        for (const TFirmwareFrame &f : firmware[i].Firmware->Frames()) {
            EXPECT_TRUE(f.Valid) << f.Error.toStdString();
            EXPECT_EQ(f.Obj, 0);
        }
        EXPECT_EQ(firmware[i].Firmware->TelemetryFramesReceived(), 3u);
    }
}

TEST(TmHidReportLayout, FieldsAtTheirOffsetsAndPaddingZero)
{
    // Fields at 0 and 1, two zero padding bytes, FinalFFB at 4 and Gear at 16 followed by three
    // zero bytes. Then BrakeBias at 44, the two flags at 48 and 49, and two trailing zero bytes.
    // The check ends with a round trip back to an equal report.
    TmHidReport r;
    r.ReportID = 0x11;
    r.GameID = 0x22;
    r.FinalFFB = 1.0f;
    r.Gear = 0x33;
    r.BrakeBias = -2.0f;
    r.PitLimiterOn = 0x44;
    r.IsInPitLane = 0x55;
    const TTmReportBytes b = TmReportBytes(r);
    EXPECT_EQ(b[0], 0x11);
    EXPECT_EQ(b[1], 0x22);
    EXPECT_EQ(b[2], 0);
    EXPECT_EQ(b[3], 0);
    const std::uint8_t one[] = {0x00, 0x00, 0x80, 0x3F};
    EXPECT_TRUE(std::equal(std::begin(one), std::end(one), b.begin() + 4));
    EXPECT_EQ(b[16], 0x33);
    EXPECT_EQ(b[17] | b[18] | b[19], 0);
    const std::uint8_t minusTwo[] = {0x00, 0x00, 0x00, 0xC0};
    EXPECT_TRUE(std::equal(std::begin(minusTwo), std::end(minusTwo), b.begin() + 44));
    EXPECT_EQ(b[48], 0x44);
    EXPECT_EQ(b[49], 0x55);
    EXPECT_EQ(b[50] | b[51], 0);
    EXPECT_EQ(TmReportFromBytes(b.data()), r);
}

TEST(TmHidReportLayout, TestWindowJsonHasOneKeyPerField)
{
    const QString json = Trec4Json<TmHidReport>::Rec2J(TmHidReport{});
    for (const char *key : {"ReportID", "GameID", "FinalFFB", "Fuel", "MaxFuel", "Gear", "Clutch", "RPM",
                            "MaxRPM", "SpeedKmh", "TC", "abs", "BrakeBias", "PitLimiterOn", "IsInPitLane"})
        EXPECT_EQ(json.count(QStringLiteral("\"%1\":").arg(QLatin1String(key))), 1) << key;
    // Fifteen colons in all shows there is no key beyond the fifteen listed, given that the
    // default field values print without a colon.
    EXPECT_EQ(json.count(QLatin1Char(':')), 15);
}
