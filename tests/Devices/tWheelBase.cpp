// The wheel base's records, commands and maps, byte for byte through the emulated wheel base.
#include "DeviceTestSupport.h"

#include "Devices/uWheelBase.h"
#include "Platform/uVirtualFirmwareDevice.h"

#include <QLocale>

#include <cmath>
#include <limits>

namespace {

// Formats bytes as two-digit upper-case hex joined by single spaces, so {0x0A, 0xFF} gives "0A FF"
// and an empty vector gives an empty string; the golden strings below are written in this form.
QString Hex(const std::vector<std::uint8_t> &bytes)
{
    QStringList parts;
    for (auto b : bytes)
        parts << QStringLiteral("%1").arg(b, 2, 16, QLatin1Char('0')).toUpper();
    return parts.join(QLatin1Char(' '));
}

// Encodes into a buffer of exactly the record's wire payload size, so the hex shows every byte
// PutRecord writes and nothing past it.
template <WireRecord T> QString HexOf(const T &rec)
{
    std::vector<std::uint8_t> bytes(PayloadSizeOf<T>);
    PutRecord(rec, bytes.data());
    return Hex(bytes);
}

// The frame as sent: the first Psize bytes of the report.
QString FrameHex(const TFirmwareFrame &f)
{
    // Clamping Psize to the stored byte count keeps an oversized Psize from reading past the end
    // of the report.
    return Hex({f.Bytes.begin(), f.Bytes.begin() + std::min<std::size_t>(f.Psize, f.Bytes.size())});
}

// Every field gets a distinct non-zero value, so a field written at the wrong offset changes the
// golden hex.
TWheelBaseConfig SampleBase()
{
    TWheelBaseConfig r;
    r.QFactor = 0.7071f;
    r.PeakGain = 0.5f; // the sender always writes 1.0
    r.SteeringAngle = 900;
    r.StopForce = 1500;
    r.MinForce = 100;
    r.DamperFilterFc = 200;
    r.InertiaFilterFc = 201;
    r.FrictionFilterFc = 202;
    r.TotalForceGain = 3000;
    // The eleven gains get 9000, 9100 and so on in list order, ending at 9000 + 10 × 100 = 10000.
    std::uint16_t g = 9000;
    for (auto *f :
         {&r.ConstantGain, &r.RampGain, &r.SquareGain, &r.SineGain, &r.TriangleGain, &r.SawtoothUpGain,
          &r.SawtoothDownGain, &r.SpringGain, &r.DamperGain, &r.InertiaGain, &r.FrictionGain}) {
        *f = g;
        g = static_cast<std::uint16_t>(g + 100);
    }
    r.EnableTelemetryFFB = true; // the sender always writes false
    // The high and low bytes differ, so a swapped byte order would show in the hex.
    r.MaxForce = 0x1234;
    r.ReverseForce = true;
    return r;
}

// Distinct values per field, as in SampleBase, so a misplaced field shows in the golden frame.
TUserEffectConfig SampleEffects()
{
    TUserEffectConfig u;
    u.DamperForce = 10000;
    u.DamperGain = 3000;
    u.FrictionForce = 9000;
    u.FrictionGain = 5000;
    u.InertiaForce = 8000;
    u.InertiaGain = 7000;
    u.SpringForce = 6000;
    u.SpringGain = 100;
    u.EffectOffset = 1;
    u.EffectGain = 2;
    u.EffectSaturation = 3;
    u.EffectCoefficent = 4;
    u.EnableDamper = true;
    u.EnableFriction = true;
    return u;
}

// The test re-encodes this motor record and checks that it decodes back to an equal one.
TMotorConfig SampleMotor()
{
    TMotorConfig m;
    m.PWMMode = 2;
    m.PWMFrequency = 8400;
    m.AbsEncoder = true;
    m.ReverseEncoder = true;
    m.PPR = 1000;
    m.PIDMode = 1;
    m.Kp = 30;
    m.Ki = 10;
    m.Kd = 1;
    m.SamplingDuration = 1;
    m.FFBFrequency = 3500;
    m.Controller = 1;
    m.PWMPeriod = 624;
    return m;
}

// A wheel base behind the virtual backend, opened, with its device object.
struct WheelBaseWorld : HidWorld
{
    TFirmwareDevice base;
    TJvHidDevicePtr hid;
    std::unique_ptr<TWheelBaseDevice> dev;

    // The same version goes to the emulated firmware and to the device object, because the senders
    // choose their selectors from the device's version (see the old-firmware test).
    explicit WheelBaseWorld(std::array<std::uint8_t, 4> version = {1, 0, 2, 7})
    {
        base = PlugFirmwareDevice(*backend, WheelBaseFirmware(0xA3D6));
        base.Firmware->SetVersion(version);
        // Makes the controller enumerate again, so the base that was just plugged in can be
        // checked out.
        ctl->DeviceChange();
        EXPECT_TRUE(ctl->CheckOutByID(hid, 0x6699, 0xA3D6));
        dev = std::make_unique<TWheelBaseDevice>(TDeviceType::typWheelBase, nullptr, 40, false);
        dev->SetHidDev(hid);
        TVersionReport v{version[0], version[1], version[2], version[3]};
        dev->SetVersion(v);
    }
    // The device object is dropped before the HID handle is checked in, so nothing uses the handle
    // after it goes back to the controller.
    ~WheelBaseWorld()
    {
        dev.reset();
        if (hid)
            ctl->CheckIn(hid);
    }

    // The frames the base received, waiting for `count`.
    std::vector<TFirmwareFrame> Frames(std::size_t count)
    {
        // Waits until at least count frames have arrived or the timeout passes; the frames are
        // returned either way, so callers assert the size themselves.
        EXPECT_TRUE(
            base.Firmware->WaitForFrames([count](const auto &f) { return f.size() >= count; }, 20000));
        return base.Firmware->Frames();
    }
};

} // namespace

TEST(WheelBaseRecords, LayoutsPutEveryFieldAtItsOffset)
{
    TWheelBaseConfig r = SampleBase();
    // Set to what the sender writes, so this hex reappears unchanged as the payload of the first
    // golden frame in the next test.
    r.PeakGain = 1.0f;
    r.EnableTelemetryFFB = false;
    EXPECT_EQ(HexOf(r),
              "81 04 35 3F 00 00 80 3F 84 03 DC 05 64 00 00 00 C8 00 C9 00 CA 00 B8 0B 28 23 8C 23 F0 23 "
              "54 24 B8 24 1C 25 80 25 E4 25 48 26 AC 26 10 27 00 34 12 01");

    const TMotorConfig m = SampleMotor();
    EXPECT_EQ(HexOf(m),
              "02 D0 20 01 00 01 E8 03 00 00 01 00 00 00 F0 41 00 00 20 41 00 00 80 3F 00 00 80 3F AC 0D "
              "01 70 02");

    // Every record decodes to what it encodes.
    std::vector<std::uint8_t> bytes(50);
    // The same 50-byte buffer is reused for each record; each round trip compares the decoded
    // record with the record that was encoded.
    PutRecord(r, bytes.data());
    EXPECT_EQ(GetRecord<TWheelBaseConfig>(bytes.data()), r);
    PutRecord(m, bytes.data());
    EXPECT_EQ(GetRecord<TMotorConfig>(bytes.data()), m);
    TDirectDriveConfig d;
    d.EnableMaxTorque = true;
    d.SteeringLockAngle = 0x0102;
    d.MaxForce = 0xA0B0;
    PutRecord(d, bytes.data());
    // EnableMaxTorque is one byte at offset 5, and multi-byte fields are little-endian: 0x0102
    // puts its low byte 0x02 at offset 6, and 0xA0B0 puts 0xB0 at 47 and 0xA0 at 48.
    EXPECT_EQ(bytes[5], 1);
    EXPECT_EQ(bytes[6], 0x02);
    EXPECT_EQ(bytes[47], 0xB0);
    EXPECT_EQ(bytes[48], 0xA0);
}

TEST(WheelBaseRecords, ProfileSendersWriteGoldenFrames)
{
    WheelBaseWorld w;
    ASSERT_TRUE(SendWheelBaseConfig(*w.dev, 6, SampleBase())); // a user profile: slot 10
    TDirectDriveConfig dd;
    dd.QFactor = 0.7f; // never sent by a direct-drive base
    dd.EnableMaxTorque = true;
    dd.SteeringLockAngle = 720;
    // Every shared field is copied from SampleBase, so the direct-drive frame can be checked
    // against the first frame field by field.
    const TWheelBaseConfig b = SampleBase();
    dd.SteeringAngle = b.SteeringAngle;
    dd.StopForce = b.StopForce;
    dd.MinForce = b.MinForce;
    dd.DamperFilterFc = b.DamperFilterFc;
    dd.InertiaFilterFc = b.InertiaFilterFc;
    dd.FrictionFilterFc = b.FrictionFilterFc;
    dd.TotalForceGain = b.TotalForceGain;
    dd.ConstantGain = b.ConstantGain;
    dd.RampGain = b.RampGain;
    dd.SquareGain = b.SquareGain;
    dd.SineGain = b.SineGain;
    dd.TriangleGain = b.TriangleGain;
    dd.SawtoothUpGain = b.SawtoothUpGain;
    dd.SawtoothDownGain = b.SawtoothDownGain;
    dd.SpringGain = b.SpringGain;
    dd.DamperGain = b.DamperGain;
    dd.InertiaGain = b.InertiaGain;
    dd.FrictionGain = b.FrictionGain;
    dd.MaxForce = b.MaxForce;
    dd.ReverseForce = true;
    ASSERT_TRUE(SendDirectDriveConfig(*w.dev, 0, dd));
    ASSERT_TRUE(SendUserEffects(*w.dev, 1, SampleEffects()));
    TJoystickConfig js{-100000, 100000, 0, 65535, 1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_TRUE(SendJoystickConfig(*w.dev, 6, js)); // index + 6, unclamped: 12
    const TMotorConfig m = SampleMotor();
    ASSERT_TRUE(SendMotorConfig(*w.dev, 0, m));

    // Five sends give five frames in send order; the emulated firmware checks each one for
    // validity before its bytes are compared.
    const auto frames = w.Frames(5);
    ASSERT_EQ(frames.size(), 5u);
    for (const auto &f : frames)
        EXPECT_TRUE(f.Valid) << f.Error.toStdString();
    const QStringList expected = {
        "14 3E 0A 01 03 00 00 32 81 04 35 3F 00 00 80 3F 84 03 DC 05 64 00 00 00 C8 00 C9 00 CA 00 B8 0B 28 "
        "23 8C "
        "23 F0 23 54 24 B8 24 1C 25 80 25 E4 25 48 26 AC 26 10 27 00 34 12 01 DA FB AB C9",
        "14 3E 06 01 03 00 00 32 00 00 00 00 00 01 D0 02 84 03 DC 05 64 00 00 00 C8 00 C9 00 CA 00 B8 0B 28 "
        "23 8C "
        "23 F0 23 54 24 B8 24 1C 25 80 25 E4 25 48 26 AC 26 10 27 00 34 12 01 7F C3 09 87",
        "14 28 07 01 05 00 00 1C 10 27 B8 0B 28 23 88 13 40 1F 58 1B 70 17 64 00 01 00 02 00 03 00 04 00 01 "
        "00 01 "
        "00 F7 44 7D 2A",
        "14 3C 0C 01 01 00 00 30 60 79 FE FF A0 86 01 00 00 00 00 00 FF FF 00 00 01 00 00 00 02 00 00 00 03 "
        "00 00 "
        "00 04 00 00 00 05 00 00 00 06 00 00 00 07 00 00 00 08 00 00 00 F2 F3 4D DC",
        "14 2D 06 01 02 00 00 21 02 D0 20 01 00 01 E8 03 00 00 01 00 00 00 F0 41 00 00 20 41 00 00 80 3F 00 "
        "00 80 "
        "3F AC 0D 01 70 02 1C 01 8F 09",
    };
    // Only the first Psize bytes of each frame are compared, so anything after them in the report
    // is not part of the golden string.
    for (std::size_t i = 0; i < frames.size(); ++i)
        EXPECT_EQ(FrameHex(frames[i]), expected[static_cast<qsizetype>(i)]) << "frame " << i;
}

TEST(WheelBaseRecords, CommandTableAgainstTheFirmware)
{
    struct Row
    {
        const char *what;
        std::array<std::uint8_t, 4> version;
        std::function<void(TWheelBaseDevice &)> send;
        std::vector<QString> frames; // the 12-byte frames, in order
    };
    const std::vector<Row> rows = {
        {"RFWVer twice, probe first",
         {1, 0, 2, 7},
         [](auto &d) { RequestFirmwareVersion(d); },
         {"14 0C 0B 00 00 E0 FF 00 FF FF FF FF", "14 0C 0B 00 00 E0 00 00 FF FF FF FF"}},
        {"profile reads, new firmware",
         {1, 0, 2, 7},
         [](auto &d) { RequestBaseConfig(d, 8); },
         {"14 0C 08 00 03 E3 00 00 FF FF FF FF", "14 0C 08 00 05 E4 00 00 FF FF FF FF",
          "14 0C 08 00 04 E5 00 00 FF FF FF FF"}},
        {"profile reads, old firmware",
         {1, 0, 1, 12},
         [](auto &d) { RequestBaseConfig(d, 10); },
         {"14 0C 0A 00 03 E3 00 00 FF FF FF FF", "14 0C 0A 00 05 E4 03 00 FF FF FF FF",
          "14 0C 0A 00 04 E5 04 00 FF FF FF FF"}},
        {"hardware reads, old firmware",
         {0, 0, 0, 0},
         [](auto &d) {
             RequestJoystickConfig(d);
             RequestMotorConfig(d);
         },
         {"14 0C 0B 00 01 E1 01 00 FF FF FF FF", "14 0C 0B 00 02 E2 02 00 FF FF FF FF"}},
        {"Save-6 and Load-10",
         {1, 0, 2, 7},
         [](auto &d) {
             SendSaveCommand(d, 6, 253);
             SendLoadCommand(d, 10);
         },
         {"14 0C 06 03 07 FD 00 00 00 00 00 00", "14 0C 0A 02 00 FE 00 00 00 00 00 00"}},
        {"hardware store",
         {1, 0, 2, 7},
         [](auto &d) { SendSaveCommand(d, 11, 254); },
         {"14 0C 0B 03 07 FE 00 00 00 00 00 00"}},
        {"actions at index + 6",
         {1, 0, 2, 7},
         [](auto &d) {
             SendCenterize(d, 0);
             SendCalibrateCommand(d, 1);
             // Index 6 appears as 12 in the third frame, the same index + 6 rule the joystick
             // write follows.
             SendRestart(d, 6);
         },
         {"14 0C 06 05 00 00 00 00 00 00 00 00", "14 0C 07 06 00 00 00 00 00 00 00 00",
          "14 0C 0C FF 00 00 00 00 00 00 00 00"}},
        {"boot loader",
         {1, 0, 2, 7},
         [](auto &d) { SendEnterBootloader(d, 0); },
         {"14 0C 00 EB 00 00 00 00 00 00 00 00"}},
    };
    for (const Row &row : rows) {
        // Each row gets a fresh world with its own firmware version, so frames from one row cannot
        // reach the next.
        WheelBaseWorld w(row.version);
        w.base.Firmware->DropNextReplies(100); // only the frames matter here
        row.send(*w.dev);
        // Waits for exactly as many frames as the row lists; one frame too many or too few fails
        // the size assertion.
        const auto frames = w.Frames(row.frames.size());
        ASSERT_EQ(frames.size(), row.frames.size()) << row.what;
        for (std::size_t i = 0; i < frames.size(); ++i) {
            EXPECT_TRUE(frames[i].Valid) << row.what << ": " << frames[i].Error.toStdString();
            EXPECT_EQ(FrameHex(frames[i]), row.frames[i]) << row.what << " frame " << i;
        }
    }
}

TEST(WheelBaseRecords, OldFirmwareSelectorsOfTheWrites)
{
    WheelBaseWorld w({1, 0, 1, 3});
    SendUserEffects(*w.dev, 0, SampleEffects());
    SendJoystickConfig(*w.dev, 0, {});
    SendMotorConfig(*w.dev, 0, {});
    const auto frames = w.Frames(3);
    ASSERT_EQ(frames.size(), 3u);
    // The writes for effects, joystick and motor carry Obj 3, 1 and 2, and the firmware still
    // marks every frame valid.
    EXPECT_EQ(frames[0].Obj, 3);
    EXPECT_EQ(frames[1].Obj, 1);
    EXPECT_EQ(frames[2].Obj, 2);
    for (const auto &f : frames)
        EXPECT_TRUE(f.Valid) << f.Error.toStdString();
}

TEST(WheelBaseRecords, NegativeIndexSendsNothing)
{
    WheelBaseWorld w;
    // Each sender refuses a negative index before touching the device, which is why no frame at
    // all reaches the base.
    EXPECT_FALSE(SendWheelBaseConfig(*w.dev, -1, SampleBase()));
    EXPECT_FALSE(SendUserEffects(*w.dev, -1, {}));
    EXPECT_FALSE(SendJoystickConfig(*w.dev, -1, {}));
    EXPECT_FALSE(SendCenterize(*w.dev, -1));
    EXPECT_FALSE(SendRestart(*w.dev, -1));
    EXPECT_TRUE(w.base.Firmware->Frames().empty());
    // ProfileSlot gives nothing for -1, 9 for 3, and 10 for both 4 and 6; HardwareProfileId(6)
    // gives 12.
    EXPECT_FALSE(ProfileSlot(-1).has_value());
    EXPECT_EQ(*ProfileSlot(3), 9);
    EXPECT_EQ(*ProfileSlot(4), 10);
    EXPECT_EQ(*ProfileSlot(6), 10);
    EXPECT_EQ(*HardwareProfileId(6), 12);
}

TEST(WheelBaseRecords, StoreMarksPendingBeforeTheWriteAndRollsBackOnFailure)
{
    WheelBaseWorld w;
    w.base.Firmware->DropNextReplies(100);
    EXPECT_TRUE(SendSaveCommand(*w.dev, 6, 253));
    // The save leaves request 253 marked "1" in RequestQ, and the load marks 254.
    EXPECT_EQ(w.dev->RequestQ.Value("253"), "1");
    EXPECT_TRUE(SendLoadCommand(*w.dev, 8));
    EXPECT_EQ(w.dev->RequestQ.Value("254"), "1");

    // No device: nothing written, "Failed to send data to device", and no mark left behind.
    DeviceLogCapture log;
    // No HID device is ever set on this object, so every send fails.
    TWheelBaseDevice none(TDeviceType::typWheelBase, nullptr, 40, false);
    // A preset "0" shows that the failure rolls the key back to its earlier value instead of
    // erasing it, while 254, never set, stays absent.
    none.RequestQ.SetValue("253", "0");
    EXPECT_FALSE(SendSaveCommand(none, 6, 253));
    EXPECT_FALSE(SendLoadCommand(none, 6));
    EXPECT_EQ(none.RequestQ.Value("253"), "0");
    EXPECT_FALSE(none.RequestQ.Contains("254"));
    // The failure status arrives through the log asynchronously, so events are pumped until a
    // status appears.
    ASSERT_TRUE(ProcessUntil([&] { return !log.Status().isEmpty(); }));
    EXPECT_TRUE(log.Status().contains("Failed to send data to device"));
}

TEST(WheelBaseRecords, IsOldFirmwareTable)
{
    struct Row
    {
        TVersionReport v;
        bool old;
    };
    const Row rows[] = {{{0, 0, 0, 0}, true},  {{0, 9, 9, 9}, true},   {{1, 0, 1, 0}, true},
                        {{1, 0, 1, 12}, true}, {{1, 0, 1, 13}, false}, {{1, 0, 0, 5}, false},
                        {{2, 0, 1, 3}, false}, {{1, 1, 1, 5}, false}};
    for (const Row &r : rows)
        EXPECT_EQ(IsOldFirmware(r.v), r.old) << r.v.ToString().toStdString();
}

TEST(WheelBaseRecords, ValueMapsIncludingBadInput)
{
    // Out-of-range indices on either side fall back to 16800 for PWM frequency and 2500 for FFB
    // frequency; an unknown PWM frequency maps to index 0.
    EXPECT_EQ(IndexToPWMFreq(-1), 16800);
    EXPECT_EQ(IndexToPWMFreq(6), 16800);
    EXPECT_EQ(PWMFreqToIndex(1234), 0);
    EXPECT_EQ(IndexToFFBFreq(-1), 2500);
    EXPECT_EQ(IndexToFFBFreq(7), 2500);
    EXPECT_EQ(FFBFreqToIndex(1234), 2500);
    EXPECT_EQ(FFBFreqToIndex(3500), 5);
    EXPECT_EQ(IndexToPWMPeriod(-1), 0);
    EXPECT_EQ(PWMPeriodToIndex(123), 2500);
    EXPECT_EQ(IndexToPWMMode(4), 0);
    EXPECT_EQ(IndexToPWMMode(3), 3);
    // Each map pair has to invert within its label list, for every index.
    for (int i = 0; i < PWMFreqLabels().size(); ++i)
        EXPECT_EQ(PWMFreqToIndex(IndexToPWMFreq(i)), i);
    for (int i = 0; i < FFBFreqLabels().size(); ++i)
        EXPECT_EQ(FFBFreqToIndex(IndexToFFBFreq(i)), i);
    for (int i = 0; i < PWMPeriodLabels().size(); ++i)
        EXPECT_EQ(PWMPeriodToIndex(IndexToPWMPeriod(i)), i);
    // The result is optional: controller 1 is found at index 0, while 0 and 6 give no index.
    EXPECT_EQ(FindControllerIndex(1), 0);
    EXPECT_FALSE(FindControllerIndex(0));
    EXPECT_FALSE(FindControllerIndex(6));
    EXPECT_EQ(PWMModeText(1), "Signal +/-");
    EXPECT_EQ(PWMModeText(7), "7");
    EXPECT_EQ(UnknownValueText(1234), "Unknown (1234)");
    // Multiplies by 100 and caps the result: 30 gives 3000, and 1000 would give 100000 but gives
    // 10000.
    EXPECT_EQ(PercentToGain(30), 3000);
    EXPECT_EQ(PercentToGain(100), 10000);
    EXPECT_EQ(PercentToGain(1000), 10000);
    // Clamps to 0..65535 at both ends.
    EXPECT_EQ(ClampToWord(-5), 0);
    EXPECT_EQ(ClampToWord(70000), 65535);
}

TEST(WheelBaseReports, LiveStateNeedsFortyBytes)
{
    std::vector<std::uint8_t> data(40, 0);
    // The fields are 32-bit little-endian at offsets 16, 20, 24 and 36; X is read as signed, so
    // -12345 comes back negative, while Z keeps all 32 bits as unsigned.
    PutU32LE(data.data() + 16, static_cast<std::uint32_t>(-12345));
    PutU32LE(data.data() + 20, 7);
    PutU32LE(data.data() + 24, 0xFFFFFFFFu);
    PutU32LE(data.data() + 36, 9);
    TWheelBaseLive live;
    ASSERT_TRUE(DecodeWheelBaseLive(data, live));
    EXPECT_EQ(live.X, -12345);
    EXPECT_EQ(live.Y, 7);
    EXPECT_EQ(live.Z, 0xFFFFFFFFu);
    EXPECT_EQ(live.RZ, 9u);
    TWheelBaseLive untouched;
    // RZ ends at byte 40, so 39 bytes is one byte short; decoding fails and leaves the target as
    // it was.
    EXPECT_FALSE(DecodeWheelBaseLive(std::span(data).first(39), untouched));
    EXPECT_EQ(untouched.X, 0);
}

TEST(WheelBaseReports, WheelAngleTable)
{
    struct Row
    {
        std::int64_t pos;
        int maxAngle;
        bool dd;
        std::int64_t angle;
    };
    // Without direct drive, ±100000 maps to ∓ half the max angle and larger positions clamp, so
    // 50000 at 1080 gives -(0.5 × 540) = -270. With direct drive the full scale is 0x800000:
    // 100000 / 0x800000 × 450 ≈ 5.4 gives -5, and -0x1000000 at 180 clamps to 90.
    const Row rows[] = {
        {100000, 900, false, -450},  {-100000, 900, false, 450}, {0, 900, false, 0},
        {200000, 900, false, -450},  {-200000, 900, false, 450}, {50000, 1080, false, -270},
        {0x800000, 900, true, -450}, {100000, 900, true, -5},    {-0x1000000, 180, true, 90},
    };
    for (const Row &r : rows)
        EXPECT_EQ(WheelAngle(r.pos, r.maxAngle, r.dd), r.angle) << r.pos << " " << r.maxAngle;
}

TEST(WheelBaseReports, ReplySplitHonoursTheOffsetAndShortReports)
{
    const std::vector<std::uint8_t> data = {0x00, 0x03, 0xE3, 1, 2};
    // The offset picks where Kind starts: at 0 Kind is byte 0; at 1, Kind is 0x03, RequestID is
    // 0xE3 and the last two bytes are the payload.
    const auto at0 = SplitWheelBaseReply(data, 0);
    ASSERT_TRUE(at0);
    EXPECT_EQ(at0->Kind, 0x00);
    EXPECT_EQ(at0->RequestID, 0x03);
    const auto at1 = SplitWheelBaseReply(data, 1);
    ASSERT_TRUE(at1);
    EXPECT_EQ(at1->Kind, 0x03);
    EXPECT_EQ(at1->RequestID, 0xE3);
    EXPECT_EQ(at1->Payload.size(), 2u);
    // A two-byte payload is too short for a version record.
    EXPECT_FALSE(ReplyRecord<TVersionReport>(*at1));
    // Two bytes read from offset 1 leave no room for both Kind and RequestID.
    EXPECT_FALSE(SplitWheelBaseReply(std::span(data).first(2), 1));
}

TEST(WheelBaseReports, ParseVersionReportCaptureChoice)
{
    DeviceLogCapture log;
    SetCaptureSwitches(true, false, false);
    struct Row
    {
        std::vector<std::uint8_t> data;
        const char *text;
        const char *capture;
    };
    const Row rows[] = {
        {{0, 0xE0, 1, 2, 3, 4}, "1.2.3.4", "[A3D6][IN][FWVER]Header:[41 00 E0]Payload:[01 02 03 04]"},
        {{0, 0xE0, 11, 0, 0, 0}, "11.0.0.0", "[IN][INVALID]Header:[41 00 E0]Payload:[0B 00 00 00]"},
        {{0, 0xE0, 1, 0, 0, 21}, "1.0.0.21", "[IN][INVALID]Header:[41 00 E0]Payload:[01 00 00 15]"},
    };
    for (const Row &r : rows) {
        log.Clear();
        QString text = "before";
        ParseVersionReport(0xA3D6, 0x41, text, static_cast<std::uint16_t>(r.data.size()), r.data.data());
        EXPECT_EQ(text, r.text);
        EXPECT_EQ(log.Trace().value(0), r.capture);
    }
    QString text = "kept";
    // A length of 4 is shorter than the six-byte reports in the rows, and the text stays as it
    // was.
    ParseVersionReport(0xA3D6, 0x41, text, 4, rows[0].data.data());
    EXPECT_EQ(text, "kept");
    // Sets the capture switches to a fixed state again, so later tests do not start with this
    // table's choice.
    SetCaptureSwitches(false, false, true);
}
