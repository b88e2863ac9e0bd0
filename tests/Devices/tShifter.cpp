// The shifter's records, frames and grid geometry, without a page.
#include "Devices/uShifter.h"
#include "Platform/uVirtualFirmware.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

using namespace ShifterGeometry;

namespace {

// Copies every byte of a command with no payload. The expected lists below are 12 bytes long, so a
// longer frame fails the comparison.
std::vector<std::uint8_t> Head12(const TCommand<TEmpty> &cmd)
{
    const auto b = cmd.Bytes();
    return {b.begin(), b.end()};
}

// Narrows each int to a byte, so byte tables can be written as plain ints.
std::vector<std::uint8_t> V(std::initializer_list<int> list)
{
    std::vector<std::uint8_t> out;
    for (int b : list)
        out.push_back(static_cast<std::uint8_t>(b));
    return out;
}

} // namespace

TEST(ShifterRecords, ConfigFieldsSitAtTheirOffsets)
{
    // The values are picked so that every byte is distinct. Multi-byte fields are little-endian:
    // X1 = 0x0102 puts 0x02 at byte 1 and 0x01 at byte 2. Fields run from Mode at byte 0 to
    // LEDSpeed at byte 33, which makes a 34-byte record.
    TShifterConfig rec;
    rec.Mode = 2;
    rec.X1 = 0x0102;
    rec.X2 = 0x0304;
    rec.X3 = 0x0506;
    rec.Y1 = 0x0708;
    rec.Y2 = 0x090A;
    rec.EnableLED = true;
    rec.LEDEffects = 0xA0B0C0D0;
    rec.AnalogMode = true;
    rec.ASxmin = 0x1112;
    rec.ASxmax = 0x1314;
    rec.ASymin = 0x1516;
    rec.ASymax = 0x1718;
    rec.InversionMode = 3;
    rec.FilterFactor = 32;
    rec.FadeColor = 0x00112233;
    rec.ModeChanged = true;
    rec.LEDBrightness = 200;
    rec.LEDSpeed = 96;
    const auto b = rec.Encode();
    const std::pair<std::size_t, int> bytes[] = {{0, 2},     {1, 0x02},  {2, 0x01},  {3, 0x04},  {5, 0x06},
                                                 {7, 0x08},  {9, 0x0A},  {10, 0x09}, {11, 1},    {12, 0xD0},
                                                 {15, 0xA0}, {16, 1},    {17, 0x12}, {19, 0x14}, {21, 0x16},
                                                 {23, 0x18}, {24, 0x17}, {25, 3},    {26, 32},   {27, 0x33},
                                                 {29, 0x11}, {30, 0x00}, {31, 1},    {32, 200},  {33, 96}};
    for (const auto &[at, value] : bytes)
        EXPECT_EQ(b[at], value) << "byte " << at;
    EXPECT_EQ(TShifterConfig::Decode(b), rec);
    // One byte short of the 34-byte record fails to decode.
    EXPECT_FALSE(TShifterConfig::Decode(std::span(b).first(33)));
}

TEST(ShifterRecords, LiveAndPositionReportsDecode)
{
    // Buttons is a little-endian 16-bit value, so bytes 04 0C give 0x0C04. A single byte fails.
    EXPECT_EQ(TShifterReport::Decode(V({0x04, 0x0C}))->Buttons, 0x0C04);
    EXPECT_FALSE(TShifterReport::Decode(V({0x04})));
    // The position report is six little-endian 16-bit values in the order X, Y, ASxmin, ASxmax,
    // ASymin, ASymax. FF 0F gives 4095. Eleven bytes fail.
    const auto pos = TShifterPosReport::Decode(V({0xFF, 0x0F, 0x00, 0x08, 1, 0, 2, 0, 3, 0, 4, 0}));
    ASSERT_TRUE(pos);
    EXPECT_EQ(pos->X, 4095);
    EXPECT_EQ(pos->Y, 2048);
    EXPECT_EQ(pos->ASxmin, 1);
    EXPECT_EQ(pos->ASxmax, 2);
    EXPECT_EQ(pos->ASymin, 3);
    EXPECT_EQ(pos->ASymax, 4);
    EXPECT_FALSE(TShifterPosReport::Decode(V({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11})));
}

TEST(ShifterFrames, CommandsAsTheDeviceReadsThem)
{
    const auto spec = [](const char *id) { return CommandSpec(TCmdDevice::Shifter, id); };
    // Read commands end with four 0xFF bytes and actions with zeros. RShifterPosA builds the same
    // frame as RShifterPos.
    const std::pair<const char *, std::vector<std::uint8_t>> frames[] = {
        {"RFWVer", V({0x14, 0x0C, 0x00, 0x00, 0x00, 0xF1, 0x06, 0x00, 0xFF, 0xFF, 0xFF, 0xFF})},
        {"RShifterConf", V({0x14, 0x0C, 0x00, 0x00, 0x01, 0xF2, 0x06, 0x00, 0xFF, 0xFF, 0xFF, 0xFF})},
        {"RShifterPos", V({0x14, 0x0C, 0x00, 0x00, 0x02, 0xF3, 0x06, 0x00, 0xFF, 0xFF, 0xFF, 0xFF})},
        {"RShifterPosA", V({0x14, 0x0C, 0x00, 0x00, 0x02, 0xF3, 0x06, 0x00, 0xFF, 0xFF, 0xFF, 0xFF})},
        {"AReload", V({0x14, 0x0C, 0x00, 0x08, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00})},
        {"AFactoryReset", V({0x14, 0x0C, 0x00, 0x04, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00})},
        {"ACalibrate", V({0x14, 0x0C, 0x00, 0x06, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00})},
        {"ACalibrateFin", V({0x14, 0x0C, 0x00, 0x07, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00})},
    };
    for (const auto &[id, bytes] : frames)
        EXPECT_EQ(Head12(BuildFromSpec(spec(id))), bytes) << id;
    EXPECT_EQ(Head12(BuildAck(0xF3, TObj::Shifter)),
              V({0x14, 0x0C, 0x00, 0x90, 0x90, 0xF3, 0x06, 0x00, 0xFF, 0xFF, 0xFF, 0xFF}));

    TShifterConfig rec;
    rec.X1 = 1000;
    rec.Y2 = 3000;
    rec.FilterFactor = 32;
    // The write frame is an 8-byte head, the 34-byte Encode payload from offset 8, and a CRC over
    // that payload at 42, for 46 bytes in all. 0x2E equals 46 and 0x22 equals 34.
    const auto write = BuildWriteFromSpec(spec("WShifterConf"), rec).Bytes();
    ASSERT_EQ(write.size(), 46u);
    EXPECT_EQ(std::vector<std::uint8_t>(write.begin(), write.begin() + 8),
              V({0x14, 0x2E, 0x00, 0x01, 0x00, 0x00, 0x06, 0x22}));
    const auto payload = rec.Encode();
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(), write.begin() + 8));
    const std::uint32_t crc = FirmwareCrc(payload.data(), payload.size());
    EXPECT_EQ(GetU32LE(write.data() + 42), crc);
}

TEST(ShifterGrid, RawAndGridPixels)
{
    // The numbers fit raw * 255 / 4095 truncated and held at 240. 2048 gives 127 (127.5), 3840
    // gives 239, and 3900 and 4095 both stop at 240.
    const std::pair<int, int> cursor[] = {{4095, 240}, {2048, 127}, {0, 0}, {3900, 240}, {3840, 239}};
    for (const auto &[raw, px] : cursor)
        EXPECT_EQ(PosToGrid(static_cast<std::uint16_t>(raw), 255), px) << raw;
    // 1000 * 255 / 4095 = 62.27 gives 62. Back, 62 * 4095 / 255 = 995.6 gives 995, and 255 maps to
    // the full 4095.
    EXPECT_EQ(RawToGrid(1000, 255), 62);
    EXPECT_EQ(GridToRaw(62, 255), 995);
    EXPECT_EQ(GridToRaw(255, 255), 4095);
}

TEST(ShifterGrid, AutomaticPlacementFromNeutral)
{
    struct Case
    {
        int x, y;
        std::optional<TGates> gates;
    };
    // For grid 255, x is accepted from 63 through 126. The X lines then sit at x - 25, x + 42 and
    // x + 109; for example x = 100 gives 75, 142 and 209.
    const Case cases[] = {
        {100, 120, TGates{75, 142, 209, 69, 159}},
        {50, 120, std::nullopt}, // left of the middle band
        {62, 120, std::nullopt}, // one short of g div 4
        {63, 120, TGates{38, 105, 172, 69, 159}},
        {126, 120, TGates{101, 168, 235, 69, 159}},
        {127, 120, std::nullopt}, // one past 2 * (g div 4)
        {100, 10, TGates{75, 142, 209, 10, 49}},
        {100, 240, TGates{75, 142, 209, 127, 245}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(AutoGatePlacement(255, QPoint(c.x, c.y), 16, 16), c.gates) << c.x << "/" << c.y;
}

TEST(ShifterGrid, NeutralIsNoGearButElevenAndTwelve)
{
    // Only bits 0x400 and 0x800 may be set, and 3072 is both. 1025 adds bit 0, and 4096 is bit 12.
    const std::pair<int, bool> cases[] = {{0, true},     {1024, true}, {2048, true}, {3072, true},
                                          {1025, false}, {1, false},   {256, false}, {4096, false}};
    for (const auto &[buttons, neutral] : cases)
        EXPECT_EQ(IsNeutral(static_cast<std::uint16_t>(buttons)), neutral) << buttons;
}

TEST(ShifterGrid, DraggedLinesStayApartAndInside)
{
    const TGates g{60, 110, 170, 80, 160};
    struct Case
    {
        TGate gate;
        int proposed;
        int expected;
    };
    // A dragged line stays between 10 and 235 and at least 10 from its neighbours. With X1 60 and
    // X3 170, X2 is held to 70..160. Values already inside pass unchanged, such as X2 130.
    const Case cases[] = {
        {TGate::X1, -50, 10}, {TGate::X1, 200, 100}, {TGate::X2, 0, 70},    {TGate::X2, 250, 160},
        {TGate::X3, 50, 120}, {TGate::X3, 300, 235}, {TGate::Y1, 0, 10},    {TGate::Y1, 200, 150},
        {TGate::Y2, 20, 90},  {TGate::Y2, 400, 235}, {TGate::X2, 130, 130}, {TGate::Y2, 200, 200},
    };
    for (const Case &c : cases)
        EXPECT_EQ(ClampGate(c.gate, c.proposed, g, 255, 255), c.expected)
            << int(c.gate) << " to " << c.proposed;
}

TEST(ShifterGrid, GearLampsByTypeAndSettingsVersion)
{
    struct Case
    {
        int type, version, buttons;
        std::array<bool, 8> gears;
        bool g11, g12;
        const char *caption1;
    };
    // On settings version 2, types 1 and 2 light gears from the high byte and use captions 9 and
    // 10, and type 0 ignores bits 8 and 9. On version 1, type 1 still reads the low byte with
    // captions 1 and 2. 0x0C84 lights gears 3 and 8 and both 11 and 12.
    const Case cases[] = {
        {0, 2, 0x0001, {true, false, false, false, false, false, false, false}, false, false, "1"},
        {0, 2, 0x0300, {false, false, false, false, false, false, false, false}, false, false, "1"},
        {1, 2, 0x0100, {true, false, false, false, false, false, false, false}, false, false, "9"},
        {2, 2, 0x0201, {false, true, false, false, false, false, false, false}, false, false, "9"},
        {1, 1, 0x0002, {false, true, false, false, false, false, false, false}, false, false, "1"},
        {0, 2, 0x0C84, {false, false, true, false, false, false, false, true}, true, true, "1"},
    };
    for (const Case &c : cases) {
        const TGearLamps lamps = GearLamps(c.type, c.version, static_cast<std::uint16_t>(c.buttons));
        EXPECT_EQ(lamps.Gear, c.gears) << c.type << "/" << c.version << "/" << c.buttons;
        EXPECT_EQ(lamps.Gear11, c.g11);
        EXPECT_EQ(lamps.Gear12, c.g12);
        EXPECT_EQ(lamps.Caption1, QString::fromLatin1(c.caption1));
        EXPECT_EQ(lamps.Caption2,
                  c.caption1 == QLatin1String("9") ? QStringLiteral("10") : QStringLiteral("2"));
    }
}

TEST(ShifterGrid, GearLabelsBetweenTheLines)
{
    const TGates g{59, 112, 175, 82, 164};
    // x is the midpoint between lines: (59 + 112) / 2 = 85. y is a band midpoint less half the
    // 30-pixel label: 82 / 2 - 15 = 26 and (164 + 255) / 2 - 15 = 194.
    const auto h = GearLabelPositions(0, g, 255, 255, 30);
    const QPoint expected[] = {{29, 26},  {29, 194},  {85, 26},  {85, 194},
                               {143, 26}, {143, 194}, {215, 26}, {215, 194}};
    for (std::size_t i = 0; i < 8; ++i)
        EXPECT_EQ(h[i], expected[i]) << i;
    // Type 1 places only two labels, both on X2. The third one is empty.
    const auto s = GearLabelPositions(1, g, 255, 255, 30);
    EXPECT_EQ(s[0], QPoint(112, 26));
    EXPECT_EQ(s[1], QPoint(112, 194));
    EXPECT_FALSE(s[2]);
}

TEST(ShifterGrid, FinishNeedsWideEnoughRanges)
{
    struct Case
    {
        int type;
        TShifterPosReport pos;
        bool enabled;
    };
    // Each asked range must span at least 200: 100..300 passes and 100..299 fails. Types 1 and 2
    // check only Y.
    const Case cases[] = {
        {0, {0, 0, 100, 300, 100, 300}, true},
        {0, {0, 0, 300, 100, 100, 300}, false}, // -200
        {0, {0, 0, 100, 299, 100, 300}, false},
        {1, {0, 0, 0, 0, 100, 300}, true}, // X is not asked of a sequential shifter
        {2, {0, 0, 0, 0, 100, 299}, false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(FinishEnabled(c.type, c.pos), c.enabled) << c.type;
}

TEST(ShifterFirmware, TooOldOnlyOnAShifterOfItsOwn)
{
    struct Case
    {
        TVersionReport version;
        std::uint32_t pid;
        bool refused;
    };
    // Refusal depends on both version and product id. 1.1 is refused at 0x7000 but not at 0xA3D5
    // or 0x9876. 1.2 and 2.0 pass at 0x7000, and 0.0 is refused at 0xA3D8.
    const Case cases[] = {
        {{1, 1, 0, 0}, 0x7000, true},  {{1, 1, 0, 0}, 0xA3D5, false}, {{2, 0, 0, 0}, 0x7000, false},
        {{1, 2, 0, 0}, 0x7000, false}, {{0, 0, 0, 0}, 0xA3D8, true},  {{1, 1, 0, 0}, 0x9876, false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(IsIncompatibleShifterFirmware(c.version, c.pid), c.refused)
            << c.version.ToString().toStdString();
}

TEST(ShifterDiagnosis, CounterMarksSixSlotsAndNoMore)
{
    // Start opens six slots and Count gives how many are left. Passed turns true at the fifth mark
    // and Waiting turns false at the sixth. Marks before Start or after the sixth change nothing.
    TDiagCounter counter;
    counter.Mark(); // not waiting: nothing
    EXPECT_EQ(counter.Marked(), 0);
    counter.Start();
    for (int i = 0; i < 4; ++i)
        counter.Mark();
    EXPECT_EQ(counter.Count(), 2);
    EXPECT_FALSE(counter.Passed());
    counter.Mark();
    EXPECT_TRUE(counter.Passed());
    counter.Mark();
    EXPECT_FALSE(counter.Waiting());
    for (int i = 0; i < 10; ++i)
        counter.Mark(); // late reports
    EXPECT_EQ(counter.Count(), 0);
    EXPECT_EQ(counter.Marked(), 6);
    counter.Start(); // a second run starts from cleared slots
    EXPECT_EQ(counter.Marked(), 0);
    EXPECT_EQ(counter.Count(), 6);
}

TEST(ShifterDiagnosis, ReportersOnSeveralThreadsNeverPassTheEnd)
{
    // Four threads each mark 100 times against six slots, repeated over 50 rounds, so a slot
    // counted twice would show up.
    for (int round = 0; round < 50; ++round) {
        TDiagCounter counter;
        counter.Start();
        std::vector<std::jthread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&counter] {
                for (int i = 0; i < 100; ++i)
                    counter.Mark();
            });
        // Destroying the jthreads joins them, so every mark has finished before the checks.
        threads.clear();
        EXPECT_EQ(counter.Count(), 0);
        EXPECT_EQ(counter.Marked(), 6);
        EXPECT_FALSE(counter.Waiting());
    }
}

TEST(ShifterTips, FiveTipsVerbatim)
{
    EXPECT_EQ(ShifterTip(0), QStringLiteral("LED Static Color uses Fade Color."));
    // The double space is part of the expected text.
    EXPECT_EQ(ShifterTip(1), QStringLiteral("Those grid lines are draggable. Make use of  the feature."));
    EXPECT_EQ(ShifterTip(4), QStringLiteral("After you disable LED, re-plug your device."));
}
