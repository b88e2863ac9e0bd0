/*
 * Tests the pedal shaping code. The first tests cover the built-in 21-point curves, the pedal axis
 * names and settings sections, the rewriting of old preset keys, how a curve becomes an upload
 * frame with its CRC, dead-zone conversion, and pedal live reports decoded by product id. The
 * PresetStore fixture points the app directory and a settings file at a temporary folder. Its
 * tests then add, delete, rename and load user presets and check the settings keys, the selector
 * items and the preset folders they leave behind.
 */
#include "Devices/DeviceTestSupport.h"
#include "Devices/uDevTypes.h"
#include "Devices/uHandbrake.h"
#include "Devices/uPedal.h"
#include "Devices/uPresets.h"
#include "Devices/uShaping.h"
#include "Foundation/uBrimConfigFile.h"
#include "Foundation/uBrimJson.h"
#include "Foundation/uConsts.h"
#include "Platform/uVirtualFirmware.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <map>
#include <memory>

namespace {

// Turns each double point into the integer word the device gets, using CurveWord. For example,
// Linear point 1 is 3276.75 and compares as 3276.
std::vector<int> Truncated(const TCurvePoints &points)
{
    std::vector<int> out;
    for (double y : points)
        out.push_back(CurveWord(y));
    return out;
}

} // namespace

TEST(ShapingCurves, BuiltInShapesGiveTheTunedPoints)
{
    // Linear climbs in 21 steps of 65535 / 20 = 3276.75, truncated: 0, 3276, 6553, 9830 and so on
    // up to 65535.
    const std::map<int, std::vector<int>> expected = {
        {ShapingPreset::Linear, {0,     3276,  6553,  9830,  13107, 16383, 19660, 22937, 26214, 29490, 32767,
                                 36044, 39321, 42597, 45874, 49151, 52428, 55704, 58981, 62258, 65535}},
    };
    for (const auto &[index, points] : expected)
        EXPECT_EQ(Truncated(BuiltInCurve(index)), points) << index;

    // Selected points of the others, as the devices were tuned with them.
    const struct
    {
        int index;
        int point;
        int value;
    } spot[] = {{ShapingPreset::Sine1, 0, 0},
                {ShapingPreset::Sine1, 1, 973},
                {ShapingPreset::Sine1, 13, 65410},
                {ShapingPreset::Sine1, 14, 65131},
                {ShapingPreset::Sine1, 20, 32767},
                {ShapingPreset::Exponential1, 0, 0},
                {ShapingPreset::Exponential1, 1, 553},
                {ShapingPreset::Exponential1, 10, 11924},
                {ShapingPreset::Exponential1, 19, 55912},
                {ShapingPreset::Exponential1, 20, 65535},
                {ShapingPreset::Exponential2, 0, 0},
                {ShapingPreset::Exponential2, 1, 5570},
                {ShapingPreset::Exponential2, 16, 65230},
                {ShapingPreset::Exponential2, 17, 65535},
                {ShapingPreset::Exponential2, 18, 64887},
                {ShapingPreset::Exponential2, 20, 60084},
                {ShapingPreset::Sine2, 0, 0},
                {ShapingPreset::Sine2, 1, 10251},
                {ShapingPreset::Sine2, 10, 65535},
                {ShapingPreset::Sine2, 20, 0}};
    // The size is asserted before indexing, so a short curve fails the test instead of being read
    // out of range.
    for (const auto &s : spot) {
        const auto points = Truncated(BuiltInCurve(s.index));
        ASSERT_EQ(points.size(), 21u) << s.index;
        EXPECT_EQ(points[static_cast<std::size_t>(s.point)], s.value) << s.index << " point " << s.point;
    }
    // Both None and the out-of-range index 6 give an empty curve.
    EXPECT_TRUE(BuiltInCurve(ShapingPreset::None).empty());
    EXPECT_TRUE(BuiltInCurve(6).empty());
    // The curve itself keeps the fraction; only CurveWord truncates it.
    EXPECT_DOUBLE_EQ(BuiltInCurve(ShapingPreset::Linear)[1], 3276.75);
}

TEST(ShapingCurves, AxisNamesIdsAndSections)
{
    // Axes 1 to 4 map to rx, ry, rz and z. Axes 0, 5 and -1 give empty strings for all three
    // lookups.
    const struct
    {
        int axis;
        const char *name, *id, *section;
    } rows[] = {{0, "", "", ""},
                {1, "rx", "pedal-rx", "PPresetsRX"},
                {2, "ry", "pedal-ry", "PPresetsRY"},
                {3, "rz", "pedal-rz", "PPresetsRZ"},
                {4, "z", "pedal-z", "PPresetsZ"},
                {5, "", "", ""},
                {-1, "", "", ""}};
    for (const auto &r : rows) {
        EXPECT_EQ(PedalAxisName(r.axis), QLatin1String(r.name)) << r.axis;
        EXPECT_EQ(PedalPresetId(r.axis), QLatin1String(r.id)) << r.axis;
        EXPECT_EQ(PedalPresetSection(r.axis), QLatin1String(r.section)) << r.axis;
    }
}

TEST(ShapingCurves, MigrateReplacesTheFirstOccurrenceOnly)
{
    // Only the CalRpt keys are renamed, and the two Init keys with 32767 are put in before
    // TravelRanges. The later top-level "RXMin" stays as it is.
    QString text = QStringLiteral(R"({"CalRpt": {"RXMin": 1,"RXMax": 2},"TravelRanges": [],"RXMin": 3})");
    MigratePresetKeys(text);
    EXPECT_EQ(text, QStringLiteral(R"({"CalRpt": {"AxisMin": 1,"AxisMax": 2}, "InitAxisMin": 32767,)"
                                   R"("InitAxisMax": 32767,"TravelRanges": [],"RXMin": 3})"));
}

TEST(ShapingCurves, UploadClampsThenTruncatesAndCarriesTheCrc)
{
    // The three bad points check the clamping and truncation: -5 becomes 0, 70000 becomes 65535,
    // and 100.9 becomes 100 because it is truncated, not rounded.
    TCurvePoints points = BuiltInCurve(ShapingPreset::Linear);
    points[0] = -5;
    points[1] = 70000;
    points[2] = 100.9;
    const TShapingConfig rec = CurveToConfig(points);
    EXPECT_EQ(rec.TravelRanges[0], 0);
    EXPECT_EQ(rec.TravelRanges[1], 65535);
    EXPECT_EQ(rec.TravelRanges[2], 100);
    EXPECT_EQ(rec.RBuf_Count, 0);

    // Both pairs build a frame with a good CRC, but only object 8 parses as valid against
    // PedalFirmware.
    const struct
    {
        std::uint8_t profile, obj;
    } cases[] = {{2, 8}, {4, 7}};
    for (const auto &c : cases) {
        // The 64-byte frame is an 8-byte head, 52 payload bytes from offset 8, and the CRC at 60.
        // Head byte 1 (0x40) equals the frame size, and byte 7 (0x34) equals the 52 bytes under
        // the CRC.
        const auto frame = BuildShapingUpload(rec, c.profile, c.obj).Bytes();
        ASSERT_EQ(frame.size(), 64u);
        const std::vector<std::uint8_t> head(frame.begin(), frame.begin() + 8);
        EXPECT_EQ(head, (std::vector<std::uint8_t>{0x14, 0x40, c.profile, 0x01, 0x00, 0x00, c.obj, 0x34}));
        EXPECT_EQ(frame[14], 0xFF); // point 1 = 65535, after the 4 calibration bytes and point 0
        EXPECT_EQ(frame[15], 0xFF);
        // The CRC covers the 52 bytes from offset 8 and is stored little-endian in the last four
        // bytes.
        const std::uint32_t crc = FirmwareCrc(frame.data() + 8, 52);
        EXPECT_EQ(GetU32LE(frame.data() + 60), crc);
        const TFirmwareFrame parsed = ParseFirmwareFrame(frame.data(), frame.size(), PedalFirmware());
        EXPECT_EQ(parsed.Valid, c.obj == 8) << parsed.Error.toStdString();
    }
}

TEST(PedalRecords, DeadZoneMappingAndRoundTrip)
{
    // Percent to raw truncates: 1% gives 655 (from 655.35) and 50% gives 32767 (from 32767.5).
    // Values outside 0..100 are clamped, so -3 gives 0 and 101 gives 65535.
    const std::pair<int, int> toRaw[] = {{0, 0}, {1, 655}, {50, 32767}, {100, 65535}, {-3, 0}, {101, 65535}};
    for (const auto &[percent, raw] : toRaw)
        EXPECT_EQ(PedalDeadZoneToRaw(percent), raw) << percent;
    // Raw 655 gives 1 even though 655 * 100 / 65535 is just under 1, so plain truncation here
    // would break the round trip checked below.
    const std::pair<int, int> toPercent[] = {{0, 0}, {655, 1}, {32767, 50}, {65535, 100}};
    for (const auto &[raw, percent] : toPercent)
        EXPECT_EQ(PedalDeadZoneToPercent(static_cast<std::uint16_t>(raw)), percent) << raw;
    // Reload then Save gives the device back what it had.
    for (int p = 0; p <= 100; ++p)
        EXPECT_EQ(PedalDeadZoneToPercent(PedalDeadZoneToRaw(p)), p) << p;
}

TEST(PedalRecords, LiveLayoutFollowsTheProductId)
{
    // The buffer holds four little-endian 32-bit values at bytes 0..15 (100 to 103) and another
    // four at bytes 24..39 (70000 to 70003).
    std::vector<std::uint8_t> data(40, 0);
    for (std::size_t i = 0; i < 4; ++i) {
        PutU32LE(data.data() + 4 * i, static_cast<std::uint32_t>(100 + i));
        PutU32LE(data.data() + 24 + 4 * i, static_cast<std::uint32_t>(70000 + i));
    }
    // Product 0x8000 reads the first block and needs only 16 bytes, so 15 fail. Product 0xA3D5
    // reads the block at 24 and needs all 40, so 39 fail.
    const auto own = TPedal::Decode(data, 0x8000);
    ASSERT_TRUE(own);
    EXPECT_EQ(*own, (TPedal{100, 101, 102, 103}));
    // Axis 1 gives the second field and axis 4 the first. Axis 0 gives 0.
    EXPECT_EQ(own->Axis(1), 101u);
    EXPECT_EQ(own->Axis(4), 100u);
    EXPECT_EQ(own->Axis(0), 0u);
    const auto base = TPedal::Decode(data, 0xA3D5);
    ASSERT_TRUE(base);
    EXPECT_EQ(*base, (TPedal{70000, 70001, 70002, 70003}));
    EXPECT_FALSE(TPedal::Decode(std::span(data).first(39), 0xA3D5));
    EXPECT_FALSE(TPedal::Decode(std::span(data).first(15), 0x8000));
    // THandbrake needs at least 4 bytes and takes RX from the first 32-bit value.
    EXPECT_FALSE(THandbrake::Decode(std::span(data).first(3)));
    EXPECT_EQ(THandbrake::Decode(data)->RX, 100u);
}

// The preset store on a temporary AppDir and settings file.
class PresetStore : public ::testing::Test
{
protected:
    QTemporaryDir dir;
    std::unique_ptr<TBrimConfig> config;
    TDeviceSelector sel;
    // Each Ask call logs "title|prompt|value", where value is what the dialog offered before any
    // answer was written in.
    std::vector<QString> asked;
    QString answer;
    // When false, the asker reports a cancel and leaves the offered value unchanged.
    bool confirm = true;
    const QString id = QStringLiteral("pedal-ry");
    const QString section = QStringLiteral("PPresetsRY");

    // The app directory is set first, so preset folders land under the temporary folder. The
    // settings file is installed before LoadPresetNames reads the section.
    void SetUp() override
    {
        SetAppDir(dir.path());
        config = std::make_unique<TBrimConfig>();
        config->SetPath(dir.filePath(QStringLiteral("ZAVConfig.ini")));
        SetConfigFile(config.get());
        LoadPresetNames(sel, section);
    }
    // The fixture owns config, so the global pointer is cleared before that object goes away.
    void TearDown() override { SetConfigFile(nullptr); }

    TAskName Ask()
    {
        return [this](const QString &title, const QString &prompt, QString &value) {
            asked.push_back(title + QLatin1Char('|') + prompt + QLatin1Char('|') + value);
            if (confirm)
                value = answer;
            return confirm;
        };
    }

    // Adds user presets whose point 0 is 1000 * (their number + 1).
    void AddThree()
    {
        // Adds presets P0, P1 and P2, with point 0 set to 1000, 2000 and 3000.
        for (int i = 0; i < 3; ++i) {
            TCurvePoints curve = BuiltInCurve(ShapingPreset::Linear);
            curve[0] = 1000.0 * (i + 1);
            answer = QStringLiteral("P%1").arg(i);
            // An ASSERT failure here returns only from this helper; the test body that called it
            // keeps running.
            ASSERT_TRUE(AddPreset(curve, sel, section, id, Ask()));
        }
    }

    // Name and Total return "-" and -1 when the key is absent, so a missing key can be told apart
    // from a written one.
    QString Name(int n) const { return config->ReadString(section, QStringLiteral("Name%1").arg(n), "-"); }
    int Total() const { return config->ReadInteger(section, "Total", -1); }
};

TEST_F(PresetStore, AddWritesNameTotalAndFile)
{
    AddThree();
    // With no presets yet, the first prompt offers "User 1".
    EXPECT_EQ(asked.front(), QStringLiteral("Add Preset|Enter preset name|User 1"));
    EXPECT_EQ(Total(), 3);
    EXPECT_EQ(Name(2), QStringLiteral("P2"));
    // 9 items are "Select Preset", the five built-in shapes and three user presets.
    EXPECT_EQ(sel.Count(), 9);
    EXPECT_EQ(sel.ItemIndex(), -1); // the selection does not change
    // Files go to presets/<id>/<n>/<id>.json with n counted from zero, so P2 is folder 2.
    EXPECT_TRUE(QFile::exists(dir.filePath(QStringLiteral("presets/pedal-ry/2/pedal-ry.json"))));
    const auto loaded = LoadPresetCurve(id, 2);
    ASSERT_TRUE(loaded);
    EXPECT_EQ((*loaded)[0], 3000);
    EXPECT_EQ((*loaded)[20], 65535);

    // Names go into the settings file as one line; a cancel adds nothing.
    answer = QStringLiteral("a\r\n[b]");
    ASSERT_TRUE(AddPreset(BuiltInCurve(1), sel, section, id, Ask()));
    EXPECT_EQ(Name(3), QStringLiteral("a  [b]"));
    confirm = false;
    EXPECT_FALSE(AddPreset(BuiltInCurve(1), sel, section, id, Ask()));
    EXPECT_EQ(Total(), 4);
}

TEST_F(PresetStore, AddAndSaveRefuseOtherThan21Points)
{
    DeviceLogCapture log;
    // Three sizes times two calls give the six log lines. No prompt is shown, no Total is written
    // and no presets folder is made.
    for (std::size_t n : {0u, 20u, 22u}) {
        TCurvePoints curve(n, 5.0);
        EXPECT_FALSE(AddPreset(curve, sel, section, id, Ask()));
        EXPECT_FALSE(SaveChartPreset(curve, 0, id));
    }
    EXPECT_TRUE(asked.empty());
    EXPECT_EQ(Total(), -1);
    EXPECT_FALSE(QDir(dir.filePath(QStringLiteral("presets"))).exists());
    EXPECT_EQ(log.Window().filter(QStringLiteral("Invalid number of chart points")).size(), 6);
}

TEST_F(PresetStore, DeleteShiftsNamesAndFolders)
{
    AddThree();
    // User presets start at item 6, so item 7 is P1. Deleting it moves P2 down into Name1 and
    // folder 1 (its point 0 is 3000), removes folder 2, and sets the selection to 0.
    sel.SetItemIndex(7);
    ASSERT_TRUE(DeletePreset(sel, section, id));
    EXPECT_EQ(Total(), 2);
    EXPECT_EQ(Name(0), QStringLiteral("P0"));
    EXPECT_EQ(Name(1), QStringLiteral("P2"));
    EXPECT_EQ(Name(2), QStringLiteral("-"));
    EXPECT_EQ(sel.ItemIndex(), 0);
    EXPECT_EQ(sel.Count(), 8);
    EXPECT_FALSE(QDir(dir.filePath(QStringLiteral("presets/pedal-ry/2"))).exists());
    EXPECT_EQ((*LoadPresetCurve(id, 1))[0], 3000);

    // The last one: Total 0 and no name keys.
    for (int i = 0; i < 2; ++i) {
        // Item 6 is the first user preset. Deleting it twice empties the store.
        sel.SetItemIndex(6);
        ASSERT_TRUE(DeletePreset(sel, section, id));
    }
    EXPECT_EQ(Total(), 0);
    EXPECT_EQ(config->ReadSection(section), QStringList{QStringLiteral("Total")});
    EXPECT_EQ(sel.Count(), 6);
}

TEST_F(PresetStore, DeleteAndRenameLeaveTheBuiltInItemsAlone)
{
    AddThree();
    // -1 is no selection, 0 is "Select Preset", and 3 and 5 are built-in shapes. Delete and rename
    // refuse all of them without asking.
    for (int s : {-1, 0, 3, 5}) {
        sel.SetItemIndex(s);
        EXPECT_FALSE(DeletePreset(sel, section, id)) << s;
        answer = QStringLiteral("X");
        EXPECT_FALSE(RenamePreset(sel, section, Ask())) << s;
    }
    EXPECT_TRUE(asked.size() == 3); // only the three adds asked
    EXPECT_EQ(Total(), 3);
    EXPECT_EQ(sel.Count(), 9);
    EXPECT_EQ(Name(0), QStringLiteral("P0"));
    EXPECT_TRUE(QDir(dir.filePath(QStringLiteral("presets/pedal-ry/0"))).exists());
}

TEST_F(PresetStore, RenameWritesOnlyARealChange)
{
    AddThree();
    // Renaming to the current name still asks, offering "P1", but returns false and writes
    // nothing.
    sel.SetItemIndex(7);
    answer = QStringLiteral("P1");
    EXPECT_FALSE(RenamePreset(sel, section, Ask()));
    EXPECT_EQ(asked.back(), QStringLiteral("Rename Preset|Enter new preset name|P1"));
    answer = QStringLiteral("Brake soft");
    EXPECT_TRUE(RenamePreset(sel, section, Ask()));
    EXPECT_EQ(Name(1), QStringLiteral("Brake soft"));
    EXPECT_EQ(sel.Text(), QStringLiteral("Brake soft"));
    EXPECT_EQ(sel.ItemIndex(), 7);
}

TEST_F(PresetStore, LoadPresetNamesUsesDefaultsAndDoesNotDuplicate)
{
    // Total 2 with no Name keys gives the defaults "User 1" and "User 2". Loading twice must not
    // append them twice.
    config->WriteInteger(section, QStringLiteral("Total"), 2);
    LoadPresetNames(sel, section);
    LoadPresetNames(sel, section);
    EXPECT_EQ(sel.Items(), (QStringList{"Select Preset", "Linear", "Sine 1", "Exponential 1", "Exponential 2",
                                        "Sine 2", "User 1", "User 2"}));
    // A wild Total is bounded.
    config->WriteInteger(section, QStringLiteral("Total"), 2000000000);
    // A huge Total adds only MaxUserPresets user items.
    LoadPresetNames(sel, section);
    EXPECT_EQ(sel.Count(), 6 + MaxUserPresets);
}

TEST_F(PresetStore, FailedLoadsKeepTheChartAndSelectNothingSaveCouldOverwrite)
{
    DeviceLogCapture log;
    // With Total 7, items 6 to 12 stand for presets 0 to 6.
    config->WriteInteger(section, QStringLiteral("Total"), 7);
    LoadPresetNames(sel, section);
    // Creates the folder and writes raw bytes, so files can be broken on purpose.
    const auto write = [&](int n, const QByteArray &text) {
        QDir().mkpath(PresetFolder(id, n));
        QFile f(PresetFile(id, n));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(text);
    };
    // This file holds only 20 points, one short.
    QByteArray twenty = "{\"CalRpt\": {\"AxisMin\": 0,\"AxisMax\": 0},\"TravelRanges\": [";
    for (int i = 0; i < 20; ++i)
        twenty += QByteArray::number(i) + (i < 19 ? "," : "");
    twenty += "],\"RBuf_Count\": 0,\"InitAxisMin\": 0,\"InitAxisMax\": 0}";
    write(1, twenty);
    QByteArray big = twenty;
    // Putting 70000 in front gives 21 points, with one above 65535.
    big.replace("[0,", "[70000,0,");
    write(2, big);
    write(3, "{not json");
    // A good preset padded past the 64 KiB cap is not read at all.
    QByteArray good = "{\"CalRpt\": {\"AxisMin\": 0,\"AxisMax\": 0},\"TravelRanges\": [";
    for (int i = 0; i < 21; ++i)
        good += QByteArray::number(i) + (i < 20 ? "," : "");
    good += "],\"RBuf_Count\": 0}";
    write(4, good + QByteArray(MaxRecordFileBytes + 1 - good.size(), ' '));
    // A good preset with an extra member holding a surrogate: encoded in UTF-8, and alone in UTF-16.
    write(5, "{\"x\": \"\xED\xA0\x80\"," + good.mid(1));
    // UTF-16 with the FF FE byte-order mark: each code unit is written low byte first, so the lone
    // 0xD800 stays unpaired.
    QByteArray lone("\xFF\xFE", 2);
    for (const QChar c : QStringLiteral("{\"x\": \"") + QChar(0xD800) + QStringLiteral("\",") +
                             QString::fromLatin1(good.mid(1)))
        lone.append(char(c.unicode() & 0xFF)).append(char(c.unicode() >> 8));
    write(6, lone);
    const struct
    {
        int item;
        const char *message;
    } cases[] = {{6, "Preset not found or corrupted"},  {7, "Invalid or corrupted preset."},
                 {8, "Invalid or corrupted preset."},   {9, "Invalid or corrupted preset."},
                 {10, "Preset not found or corrupted"}, {11, "Invalid or corrupted preset."},
                 {12, "Invalid or corrupted preset."}};
    for (const auto &c : cases) {
        log.Clear();
        sel.SetItemIndex(c.item);
        EXPECT_FALSE(FillShapingChart(sel, id)) << c.item;
        EXPECT_EQ(sel.ItemIndex(), 0) << c.item;
        EXPECT_FALSE(log.Window().filter(QString::fromLatin1(c.message)).isEmpty()) << c.item;
    }
    // At the cap it still loads.
    write(4, good + QByteArray(MaxRecordFileBytes - good.size(), ' '));
    sel.SetItemIndex(10);
    EXPECT_TRUE(FillShapingChart(sel, id));
    EXPECT_EQ(sel.ItemIndex(), 10);
}

TEST_F(PresetStore, OldAndOwnFilesLoad)
{
    // An old file with RXMin/RXMax keys still loads after migration. Point 20 is 20 * 100 = 2000.
    QByteArray old = "{\"CalRpt\": {\"RXMin\": 10,\"RXMax\": 20},\"TravelRanges\": [";
    for (int i = 0; i < 21; ++i)
        old += QByteArray::number(i * 100) + (i < 20 ? "," : "");
    old += "],\"RBuf_Count\": 5}";
    QDir().mkpath(PresetFolder(id, 0));
    QFile f(PresetFile(id, 0));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(old);
    f.close();
    const auto loaded = LoadPresetCurve(id, 0);
    ASSERT_TRUE(loaded);
    EXPECT_EQ((*loaded)[20], 2000);

    // What this program writes carries the two keys twice after the fix-up and still loads.
    ASSERT_TRUE(SaveChartPreset(BuiltInCurve(ShapingPreset::Sine2), 1, id));
    const auto own = LoadPresetCurve(id, 1);
    ASSERT_TRUE(own);
    // Sine2 peaks at point 10, as in the spot table.
    EXPECT_EQ((*own)[10], 65535);

    config->WriteInteger(section, QStringLiteral("Total"), 2);
    LoadPresetNames(sel, section);
    sel.SetItemIndex(7);
    const auto filled = FillShapingChart(sel, id);
    ASSERT_TRUE(filled);
    EXPECT_EQ(sel.ItemIndex(), 7);
    sel.SetItemIndex(0);
    // "Select Preset" gives an empty curve, not a failure.
    EXPECT_TRUE(FillShapingChart(sel, id)->empty());
}
