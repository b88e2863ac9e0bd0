/*
 * Emulates an H-pattern and a sequential shifter on the virtual HID backend. PlugShifter plugs the
 * firmware device, writes the factory set-up as record (1, 0) only into an empty flash, and draws
 * the first frame. Each AnimateShifter step reads that record back, moves the lever along its
 * mode's path, stores the position as record (2, 0) and sends the gear bits that the gate lines
 * give as a two-byte live report. ShifterConfigRecord and ShifterRestingPosition build the same
 * records for other callers.
 */
#include "VirtualShifter.h"

#include "Devices/uShifter.h"

#include <algorithm>
#include <vector>

namespace {

// One stroke between two neighbouring path points takes this many animation steps.
constexpr int StepsPerStroke = 8;
constexpr int Neutral = 2048;
// Top lies above Y1 and Bottom below Y2 in both set-ups, so the lever holds a gear at each end of
// a stroke.
constexpr int Top = 350;
constexpr int Bottom = 3750;

struct Point
{
    int x;
    int y;
};

// The lever's way through an H-pattern: up and down in each of the four columns, across in neutral.
std::vector<Point> HPatternPath()
{
    std::vector<Point> path;
    // Each column centre falls between different X1 to X3 gate lines of the H-pattern set-up, so
    // the four columns give column indexes 0 to 3 in GearBits.
    for (int x : {550, 1575, 2525, 3550})
        for (int y : {Neutral, Top, Neutral, Bottom})
            path.push_back({x, y});
    return path;
}

std::vector<Point> SequentialPath()
{
    return {{Neutral, Neutral}, {Neutral, Top}, {Neutral, Neutral}, {Neutral, Bottom}};
}

Point LeverAt(const std::vector<Point> &path, int step)
{
    // Moves in a straight line from one path point to the next and wraps at the end. Step 12 on
    // the H path is stroke 1 with t 4: halfway from (550, 350) to (550, 2048), so y is 1199.
    const int stroke = (step / StepsPerStroke) % static_cast<int>(path.size());
    const Point &a = path[static_cast<std::size_t>(stroke)];
    const Point &b = path[static_cast<std::size_t>((stroke + 1) % static_cast<int>(path.size()))];
    const int t = step % StepsPerStroke;
    return {a.x + (b.x - a.x) * t / StepsPerStroke, a.y + (b.y - a.y) * t / StepsPerStroke};
}

// The gear the device reports for a lever position, by the gate lines it holds.
std::uint16_t GearBits(const TShifterConfig &config, Point lever, int step)
{
    std::uint16_t bits = 0;
    // Between Y1 and Y2 no gear bit is set. Lever (550, 1199) is above Y1 1300 and left of X1, so
    // column 0 and bit 0, the first gear; the bottom of column 3 is bit 7.
    const bool top = lever.y < config.Y1;
    const bool bottom = lever.y > config.Y2;
    if (top || bottom) {
        if (config.Mode == ShifterMode::HPattern) {
            const int column =
                int(lever.x >= config.X1) + int(lever.x >= config.X2) + int(lever.x >= config.X3);
            bits = static_cast<std::uint16_t>(1u << (2 * column + (top ? 0 : 1)));
        } else {
            bits = static_cast<std::uint16_t>(1u << (top ? 8 : 9));
        }
    }
    // The knob's button (gear 11) is pressed now and then.
    if (step % 40 < 4)
        bits |= 1u << 10;
    return bits;
}

TShifterConfig Config(std::uint8_t mode)
{
    TShifterConfig c;
    c.Mode = mode;
    if (mode == ShifterMode::HPattern) {
        c.X1 = 1100;
        c.X2 = 2050;
        c.X3 = 3000;
        c.Y1 = 1300;
        c.Y2 = 2800;
    } else {
        c.Y1 = 1500;
        c.Y2 = 2600;
    }
    c.EnableLED = true;
    c.LEDEffects = 1u << 21; // "Static Color"
    c.AnalogMode = true;
    c.FilterFactor = 32;
    c.FadeColor = 0x0000C0FF; // amber, as 0x00BBGGRR
    c.LEDBrightness = 180;
    c.LEDSpeed = 64;
    return c;
}

// The ends a calibration found.
void SetRanges(TShifterPosReport &pos, std::uint8_t mode)
{
    // A sequential lever has no sideways travel, so its x range is pinned at neutral.
    pos.ASxmin = mode == ShifterMode::HPattern ? 300 : Neutral;
    pos.ASxmax = mode == ShifterMode::HPattern ? 3800 : Neutral;
    pos.ASymin = 250;
    pos.ASymax = 3850;
}

std::vector<std::uint8_t> PositionRecord(const TShifterPosReport &pos)
{
    std::vector<std::uint8_t> bytes(TShifterPosReport::Size);
    PutRecord(pos, bytes.data());
    return bytes;
}

TFirmwareDevice PlugShifter(VirtualHidBackend &backend, const std::shared_ptr<TFirmwareFlash> &flash,
                            std::uint16_t productId, std::uint8_t mode)
{
    // Only an empty flash gets the factory set-up, so a set-up the page saved before an unplug is
    // still there after a replug.
    const bool fresh = flash->Empty();
    TFirmwareDevice shifter = PlugFirmwareDevice(backend, ShifterFirmware(productId), true, flash);
    shifter.Firmware->SetVersion({2, 0, 1, 3});
    if (fresh)
        shifter.Firmware->SetStoredRecord(1, 0, ShifterConfigRecord(mode));
    // Step 0 fills the position record and live report, so both exist as soon as the device is
    // plugged in.
    AnimateShifter(shifter, 0);
    return shifter;
}

} // namespace

std::vector<std::uint8_t> ShifterConfigRecord(std::uint8_t mode)
{
    const auto bytes = Config(mode).Encode();
    return {bytes.begin(), bytes.end()};
}

std::vector<std::uint8_t> ShifterRestingPosition()
{
    TShifterPosReport pos;
    pos.X = Neutral;
    pos.Y = Neutral;
    // Always uses the H-pattern ranges, whatever mode the receiving device is in.
    SetRanges(pos, ShifterMode::HPattern);
    return PositionRecord(pos);
}

TFirmwareDevice PlugHPatternShifter(VirtualHidBackend &backend, const std::shared_ptr<TFirmwareFlash> &flash)
{
    return PlugShifter(backend, flash, 0xA3D7, ShifterMode::HPattern);
}

TFirmwareDevice PlugSequentialShifter(VirtualHidBackend &backend,
                                      const std::shared_ptr<TFirmwareFlash> &flash)
{
    return PlugShifter(backend, flash, 0xA3D8, ShifterMode::Sequential);
}

void AnimateShifter(TFirmwareDevice &shifter, int step)
{
    // The gate lines as the page last wrote them.
    const auto config = TShifterConfig::Decode(shifter.Firmware->Record(1, 0)).value_or(TShifterConfig{});
    // A record that fails to decode falls back to a default TShifterConfig, and its mode then
    // picks the path and the gear bits.
    const Point lever =
        LeverAt(config.Mode == ShifterMode::HPattern ? HPatternPath() : SequentialPath(), step);
    TShifterPosReport pos;
    pos.X = static_cast<std::uint16_t>(lever.x);
    pos.Y = static_cast<std::uint16_t>(lever.y);
    SetRanges(pos, config.Mode);
    shifter.Firmware->SetRecord(2, 0, PositionRecord(pos));
    const std::uint16_t bits = GearBits(config, lever, step);
    // The 16 gear bits are sent low byte first.
    shifter.Firmware->SetLiveData({static_cast<std::uint8_t>(bits), static_cast<std::uint8_t>(bits >> 8)});
}
