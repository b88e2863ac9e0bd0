/*
 * Pins the wire format of device command frames, the CRC they carry, the catalogue of command
 * specs, the packet dump texts and the packet capture switches, all against golden values. Frames
 * are built through the catalogue (CommandSpec, BuildFromSpec, BuildWriteFromSpec) or through the
 * direct builders, and compared byte by byte. Together the tests show an 8-byte header whose byte
 * 1 is the whole frame length and byte 7 the payload length, followed by the payload and four
 * checksum bytes. The capture switches and the trace writer are global state, so the tests that
 * change them set them back before returning.
 */
#include "Devices/CRC32.h"
#include "Devices/uPacketConsts.h"
#include "Devices/uPacketSender.h"
#include "Foundation/uBrimConfigFile.h"
#include "Foundation/uConfig.h"

#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// Copies a fixed array into a vector, so EXPECT_EQ can compare frames of any length against the
// Bytes literals.
template <std::size_t N> Bytes ToVec(const std::array<std::uint8_t, N> &a)
{
    return Bytes(a.begin(), a.end());
}

// Takes the first vector by value and appends to that copy, so calls nest as Concat(Concat(a, b),
// c) and leave the caller's vectors untouched.
Bytes Concat(Bytes a, const Bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// CRC of a string with the running value started at 0, the start the check values below assume;
// CrcUpdate folds the bytes into crc in place.
std::uint32_t CrcOf(const std::string &s)
{
    std::uint32_t crc = 0;
    CrcUpdate(s.data(), s.size(), crc);
    return crc;
}

} // namespace

// Fixed check values pin both the algorithm and its table. The last part shows that an update of
// zero bytes leaves the running value as it was.
TEST(Crc32, CheckValues)
{
    EXPECT_EQ(CrcOf("abc"), 0xCA6598D0u);
    EXPECT_EQ(CrcOf("123456789"), 0x2DFD2D88u);
    EXPECT_EQ(CrcTableEntry(1), 0x77073096u);

    std::uint32_t unchanged = 0x12345678u;
    CrcUpdate("x", 0, unchanged);
    EXPECT_EQ(unchanged, 0x12345678u);
}

// Every cut from 0 to 9 inclusive is tried, including an empty first or last piece. So CrcUpdate
// must keep all of its state in the running value and apply no final step per call; a per-call
// final step would make the result depend on the cut.
TEST(Crc32, SplitUpdateEqualsOneShot)
{
    const std::string text = "123456789";
    for (std::size_t cut = 0; cut <= text.size(); ++cut) {
        std::uint32_t crc = 0;
        CrcUpdate(text.data(), cut, crc);
        CrcUpdate(text.data() + cut, text.size() - cut, crc);
        EXPECT_EQ(crc, 0x2DFD2D88u) << "cut at " << cut;
    }
}

// Payloadless frames are 12 bytes: byte 1 is 0x0C (the length), byte 7 is 0 (no payload), and
// bytes 8 to 11 are the checksum field. The slot or axis argument lands in byte 2 (6, 11, 7, 2, 10
// and 3 below), and BuildFromSpec's fourth argument lands in byte 6. The reads and the ack end in
// four 0xFF bytes; the other frames, which the catalogue gives TChecksumRule::Zero, end in four
// zero bytes.
TEST(CommandFrame, GoldenPayloadlessFrames)
{
    struct Case
    {
        const char *name;
        TCommand<TEmpty> frame;
        Bytes expected;
    };
    const auto &rBase = CommandSpec(TCmdDevice::WheelBase, "RBaseConf");
    // The first two cases must agree: building from the catalogue row gives the same bytes as
    // calling BuildReadRequest with the row's RequestType and RequestID.
    const Case cases[] = {
        {"read 227 slot 6",
         BuildReadRequest(6, rBase.RequestType, 0, rBase.RequestID),
         {0x14, 0x0C, 0x06, 0x00, 0x03, 0xE3, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF}},
        {"catalogue read 227 slot 6",
         BuildFromSpec(rBase, 6),
         {0x14, 0x0C, 0x06, 0x00, 0x03, 0xE3, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF}},
        {"wheel-base version probe",
         BuildReadRequest(11, 0, TObj::VersionProbe, 0xE0),
         {0x14, 0x0C, 0x0B, 0x00, 0x00, 0xE0, 0xFF, 0x00, 0xFF, 0xFF, 0xFF, 0xFF}},
        {"old firmware user effects",
         BuildFromSpec(CommandSpec(TCmdDevice::WheelBase, "RUserEffects"), 7, true),
         {0x14, 0x0C, 0x07, 0x00, 0x05, 0xE4, 0x03, 0x00, 0xFF, 0xFF, 0xFF, 0xFF}},
        {"ack F2 pedals",
         BuildAck(0xF2, TObj::Pedals),
         {0x14, 0x0C, 0x00, 0x90, 0x90, 0xF2, 0x08, 0x00, 0xFF, 0xFF, 0xFF, 0xFF}},
        {"pedal calibrate axis 2",
         BuildFromSpec(CommandSpec(TCmdDevice::Pedals, "ACalibrate"), 2),
         {0x14, 0x0C, 0x02, 0x06, 0x2E, 0xFC, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00}},
        {"handbrake calibrate finish",
         BuildFromSpec(CommandSpec(TCmdDevice::Handbrake, "ACalibrateFin")),
         {0x14, 0x0C, 0x00, 0x07, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00, 0x00, 0x00}},
        {"save slot 6",
         BuildFromSpec(CommandSpec(TCmdDevice::WheelBase, "Save-"), 6),
         {0x14, 0x0C, 0x06, 0x03, 0x07, 0xFD, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
        {"load slot 10",
         BuildFromSpec(CommandSpec(TCmdDevice::WheelBase, "Load-"), 10),
         {0x14, 0x0C, 0x0A, 0x02, 0x00, 0xFE, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
        {"motion park carries Obj 0",
         BuildFromSpec(CommandSpec(TCmdDevice::Motion, "APark")),
         {0x14, 0x0C, 0x00, 0xA0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
        {"boot loader to the shifter",
         BuildFromSpec(CommandSpec(TCmdDevice::ActivePage, "AEnterBldr"), 0, false, 6),
         {0x14, 0x0C, 0x00, 0xEB, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00}},
        {"pedal shaping axis 3",
         BuildFromSpec(CommandSpec(TCmdDevice::Pedals, "RPShaping"), 3),
         {0x14, 0x0C, 0x03, 0x00, 0x01, 0xF5, 0x08, 0x00, 0xFF, 0xFF, 0xFF, 0xFF}},
    };
    // The case name goes into the failure message, because several expected arrays look alike.
    for (const auto &c : cases)
        EXPECT_EQ(ToVec(c.frame.Bytes()), c.expected) << c.name;
}

// std::iota fills the payload with 1, 2, ... 50, so a checksum taken over a shifted, shortened or
// reversed range would differ.
TEST(CommandFrame, WriteCarriesCrcOfPayloadLeastSignificantFirst)
{
    TRawPayload<50> record;
    std::iota(record.Bytes.begin(), record.Bytes.end(), std::uint8_t(1));
    const auto frame = BuildWriteFromSpec(CommandSpec(TCmdDevice::WheelBase, "DDriveConf"), record, 6);
    const auto bytes = frame.Bytes();

    // 62 = 8 header bytes + 50 payload bytes + 4 checksum bytes; the header repeats 62 in byte 1
    // and 50 in byte 7.
    ASSERT_EQ(bytes.size(), 62u);
    EXPECT_EQ(ToVec(std::array<std::uint8_t, 8>{bytes[0], bytes[1], bytes[2], bytes[3], bytes[4], bytes[5],
                                                bytes[6], bytes[7]}),
              (Bytes{0x14, 62, 0x06, 0x01, 0x03, 0x00, 0x00, 50}));
    // The checksum covers only the payload, bytes 8 to 57. It is stored least significant byte
    // first in bytes 58 to 61, and frame.Checksum must hold the same value.
    const std::uint32_t crc = CommandCrc(std::span<const std::uint8_t>(bytes.data() + 8, 50));
    EXPECT_EQ(bytes[58], crc & 0xFF);
    EXPECT_EQ(bytes[59], (crc >> 8) & 0xFF);
    EXPECT_EQ(bytes[60], (crc >> 16) & 0xFF);
    EXPECT_EQ(bytes[61], crc >> 24);
    EXPECT_EQ(frame.Checksum, crc);

    // FromBytes must give back both the payload and the stored checksum, so building and parsing
    // round-trip.
    const auto back = TCommand<TRawPayload<50>>::FromBytes(bytes);
    EXPECT_EQ(back.Data, record);
    EXPECT_EQ(back.Checksum, crc);
}

// Telemetry frames are 64 bytes (0x40): 8 header bytes with 0x34 = 52 as payload length, the 52
// payload bytes, then four zero bytes where a write would carry its CRC, even though the payload
// is not zero.
TEST(CommandFrame, TelemetryFrameHasNoChecksum)
{
    TRawPayload<52> report;
    report.Bytes.fill(0xAB);
    const auto bytes = ToVec(BuildTelemetry(report).Bytes());
    const Bytes expected =
        Concat(Concat({0x14, 0x40, 0x00, 0x09, 0x04, 0x00, 0x00, 0x34}, Bytes(52, 0xAB)), Bytes(4, 0x00));
    EXPECT_EQ(bytes, expected);

    // The WTmData catalogue row must produce the same frame as BuildTelemetry, so neither path
    // adds a checksum.
    const auto &spec = CommandSpec(TCmdDevice::ActivePage, "WTmData");
    EXPECT_EQ(ToVec(BuildWriteFromSpec(spec, report).Bytes()), expected);
}

// Checks every catalogue row against the rules the builders rely on. No frame may exceed
// kMaxFrameSize. Reads carry no payload, no checksum and an identifier starting with R.
// Payloadless non-reads carry a zero checksum field.
TEST(CommandCatalogue, RowsAreConsistent)
{
    for (const auto &spec : CommandCatalogue()) {
        const std::string id(spec.Identifier);
        EXPECT_LE(spec.FrameSize(), kMaxFrameSize) << id;
        if (spec.Action == TAction::Read) {
            EXPECT_EQ(spec.Size, 0) << id;
            EXPECT_EQ(spec.Checksum, TChecksumRule::None) << id;
            EXPECT_EQ(id.front(), 'R') << id;
        }
        if (spec.Size == 0 && spec.Action != TAction::Read) {
            EXPECT_EQ(spec.Checksum, TChecksumRule::Zero) << id;
        }
        // Behind names the RequestID of another row; a row pointing at a RequestID that no read of
        // its own device has is reported here.
        if (spec.Behind != TReqId::NotChained) {
            // A chained read waits for a read of the same device.
            bool found = false;
            for (const auto &other : CommandCatalogue())
                found |= other.Device == spec.Device && other.Action == TAction::Read &&
                         other.RequestID == spec.Behind;
            EXPECT_TRUE(found) << id;
        }
    }
    // RFWVer is the row checked here for SentTwiceWithProbe.
    EXPECT_TRUE(CommandSpec(TCmdDevice::WheelBase, "RFWVer").SentTwiceWithProbe);
    // Lookups go by device and identifier together: RBaseConf exists for the wheel base, yet
    // FindCommand gives an empty optional for the pedals. CommandSpec throws std::invalid_argument
    // on an unknown pair instead.
    EXPECT_FALSE(FindCommand(TCmdDevice::Pedals, "RBaseConf").has_value());
    EXPECT_THROW(CommandSpec(TCmdDevice::Pedals, "nope"), std::invalid_argument);
}

// Request identifiers append "-0x" and the request byte as two uppercase hex digits (0x0A stays
// 0A), and acks use "Ack][0x". SpecIdentifier appends the slot for Save- and Load- but ignores it
// for AReload.
TEST(CommandCatalogue, Identifiers)
{
    EXPECT_EQ(RequestIdentifier(QStringLiteral("RFWVer"), 0xF1), QStringLiteral("RFWVer-0xF1"));
    EXPECT_EQ(RequestIdentifier(QStringLiteral("RBBConf"), 0x0A), QStringLiteral("RBBConf-0x0A"));
    EXPECT_EQ(AckIdentifier(0xE3), QStringLiteral("Ack][0xE3"));
    EXPECT_EQ(SpecIdentifier(CommandSpec(TCmdDevice::WheelBase, "Save-"), 6), QStringLiteral("Save-6"));
    EXPECT_EQ(SpecIdentifier(CommandSpec(TCmdDevice::WheelBase, "Load-"), 10), QStringLiteral("Load-10"));
    EXPECT_EQ(SpecIdentifier(CommandSpec(TCmdDevice::Shifter, "AReload"), 10), QStringLiteral("AReload"));
    // A version report prints its four fields in order, joined by dots.
    EXPECT_EQ((TVersionReport{1, 0, 1, 12}).ToString(), QStringLiteral("1.0.1.12"));
}

// In framed mode (last argument true), the 12-byte probe prints as three groups: first byte,
// middle seven, last four; a 3-byte frame is too short for a checksum group. In split mode the
// first argument is printed ahead of the header, the next 2 bytes complete the header, 4 bytes
// form the payload, and whatever remains is labelled Junk, with no Junk label when nothing
// remains.
TEST(PacketDump, Texts)
{
    const Bytes probe{0x14, 0x0C, 0x0B, 0x00, 0x00, 0xE0, 0xFF, 0x00, 0xFF, 0xFF, 0xFF, 0xFF};
    Bytes reply{0x00, 0xF1, 0x01, 0x02, 0x03, 0x04, 0xAB, 0xCD};
    // The 0xab byte must come out as AB, so the dump is expected in uppercase hex.
    const Bytes shortFrame{0x14, 0x0C, 0xab};
    Bytes dd(62, 0);
    dd[0] = 0x14;
    dd[7] = 50;

    struct Case
    {
        const char *name;
        QString actual;
        QString expected;
    };
    // The empty case passes a null pointer with length 0 and must still give the brackets "[]".
    const Case cases[] = {
        {"framed 12 bytes: three groups", FormatPacketDump(0, probe.data(), 12, 1, 11, true),
         QStringLiteral("[14][0C 0B 00 00 E0 FF 00][FF FF FF FF]")},
        {"split with junk", FormatPacketDump(0x41, reply.data(), 8, 2, 4, false),
         QStringLiteral("Header:[41 00 F1]Payload:[01 02 03 04]Junk:[AB CD]")},
        {"split without junk", FormatPacketDump(0x41, reply.data(), 6, 2, 4, false),
         QStringLiteral("Header:[41 00 F1]Payload:[01 02 03 04]")},
        {"framed short frame has no checksum group", FormatPacketDump(0, shortFrame.data(), 3, 1, 2, true),
         QStringLiteral("[14][0C AB]")},
        {"empty", FormatPacketDump(0, nullptr, 0, 1, 0, true), QStringLiteral("[]")},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.actual, c.expected) << c.name;

    // A 62-byte frame gives four groups, one more than the 12-byte probe. It still closes with its
    // last four bytes as a group and puts no space before a closing bracket.
    const QString ddDump = FormatPacketDump(0, dd.data(), 62, 1, 61, true);
    EXPECT_EQ(ddDump.count(QLatin1Char('[')), 4) << qPrintable(ddDump);
    EXPECT_TRUE(ddDump.endsWith(QStringLiteral("][00 00 00 00]"))) << qPrintable(ddDump);
    EXPECT_FALSE(ddDump.contains(QStringLiteral(" ]")));
}

namespace {

// Routes every packet trace line into lines for the test to inspect. TearDown installs an empty
// writer because the lambda captures this and would otherwise outlive the fixture.
struct CaptureFixture : ::testing::Test
{
    QStringList lines;
    void SetUp() override
    {
        SetPacketTraceWriter([this](const QString &line) { lines << line; });
    }
    void TearDown() override { SetPacketTraceWriter({}); }
};

} // namespace

using PacketLoggerTest = CaptureFixture;

// The first switch gates logging and the third gates the JSON line. All off gives nothing; on with
// JSON gives the dump and a JSON line with the same prefix; on without JSON gives only the dump.
// The 7-byte reply with header length 2 leaves one byte as Junk.
TEST_F(PacketLoggerTest, VersionReplyDumpAndJson)
{
    const Bytes reply{0x00, 0xF1, 0x01, 0x02, 0x03, 0x04, 0x00};
    SetCaptureSwitches(false, false, true);
    TPacketLogger<TVersionReport>::Log({1, 2, 3, 4}, QStringLiteral("[8000][IN][FWVER]"), 0x41, reply.data(),
                                       7, 2);
    EXPECT_TRUE(lines.isEmpty());

    SetCaptureSwitches(true, false, true);
    TPacketLogger<TVersionReport>::Log({1, 2, 3, 4}, QStringLiteral("[8000][IN][FWVER]"), 0x41, reply.data(),
                                       7, 2);
    ASSERT_EQ(lines.size(), 2);
    EXPECT_EQ(lines[0], QStringLiteral("[8000][IN][FWVER]Header:[41 00 F1]Payload:[01 02 03 04]Junk:[00]"));
    EXPECT_EQ(lines[1], QStringLiteral("[8000][IN][FWVER]") + Trec4Json<TVersionReport>::Rec2J({1, 2, 3, 4}));
    EXPECT_TRUE(lines[1].contains(QStringLiteral("\"release\": 4")));

    lines.clear();
    SetCaptureSwitches(true, false, false);
    TPacketLogger<TVersionReport>::Log({1, 2, 3, 4}, QStringLiteral("x"), 0x41, reply.data(), 7, 2);
    EXPECT_EQ(lines.size(), 1);
    // The switches are global and outlive the test, so they are set back to false, false, true,
    // the values the first call used.
    SetCaptureSwitches(false, false, true);
}

// Loading reads the three keys from the Packets section. The receive switch also shows through
// Config.CapturePkts, which SetCaptureSwitches clears again at the end.
TEST(CaptureSwitches, LoadedFromTheStore)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    TBrimConfig store;
    store.SetPath(dir.filePath(QStringLiteral("capture.ini")));
    store.WriteBool(QStringLiteral("Packets"), QStringLiteral("CaptureRecvPkts"), true);
    store.WriteBool(QStringLiteral("Packets"), QStringLiteral("CaptureRawSendPkts"), true);
    store.WriteBool(QStringLiteral("Packets"), QStringLiteral("JSON"), false);
    LoadCaptureSwitches(store);
    EXPECT_TRUE(CaptureRecvPkts());
    EXPECT_TRUE(Config.CapturePkts.load());
    EXPECT_TRUE(CaptureRawSendPkts());
    EXPECT_FALSE(CapturePktsJson());
    SetCaptureSwitches(false, false, true);
    EXPECT_FALSE(Config.CapturePkts.load());
}

#include "Devices/uPedal.h"
#include "Devices/uShaping.h"

// hex prints the first n bytes as uppercase two-digit hex separated by spaces. The axes frames are
// 16 bytes: 8 header bytes, one byte per flag (01 or 00), and 4 checksum bytes; turning off two
// flags changes the last four bytes.
TEST(PedalFrames, AxesAndShapingWritesAreGolden)
{
    const auto hex = [](const auto &bytes, std::size_t n) {
        QStringList parts;
        for (std::size_t i = 0; i < n; ++i)
            parts << QStringLiteral("%1").arg(bytes[i], 2, 16, QLatin1Char('0')).toUpper();
        return parts.join(' ');
    };
    const TCommandSpec &axes = CommandSpec(TCmdDevice::Pedals, "WPedalAxes");
    EXPECT_EQ(hex(BuildWriteFromSpec(axes, TAxesState{true, true, true, true}).Bytes(), 16),
              "14 10 00 01 C0 00 08 04 01 01 01 01 85 0C 62 D7");
    EXPECT_EQ(hex(BuildWriteFromSpec(axes, TAxesState{true, false, true, false}).Bytes(), 16),
              "14 10 00 01 C0 00 08 04 01 00 01 00 24 56 A7 A1");
    TShapingConfig s;
    s.RBuf_Count = 90;
    s.InitAxisMin = 0x7FFF;
    s.InitAxisMax = 0xFFFF;
    // Shaping frames are 64 bytes with payload length 0x34. Bytes 54 to 59 show RBuf_Count 90 as
    // 5A 00, then InitAxisMin 0x7FFF and InitAxisMax 0xFFFF, each low byte first.
    const auto pedal = BuildWriteFromSpec(CommandSpec(TCmdDevice::Pedals, "WPedalShaping"), s).Bytes();
    EXPECT_EQ(hex(pedal, 8), "14 40 00 01 F9 00 08 34");
    EXPECT_EQ(hex(std::vector<std::uint8_t>(pedal.begin() + 54, pedal.begin() + 60), 6), "5A 00 FF 7F FF FF");
    const auto hb = BuildWriteFromSpec(CommandSpec(TCmdDevice::Handbrake, "WHandbrakeShaping"), s).Bytes();
    // The handbrake frame's header differs from the pedal one only in byte 6.
    EXPECT_EQ(hex(hb, 8), "14 40 00 01 F9 00 07 34");
    EXPECT_EQ(pedal.size(), 64u);
}
