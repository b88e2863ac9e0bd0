#pragma once

#include "Devices/uPacketConsts.h"
#include "Foundation/uRecordFields.h"

#include <QPoint>
#include <QString>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

// The shifter's records and the geometry of its calibration grid. Nothing here touches a widget:
// the page (Pages/fShifterNew) puts these numbers on screen.

// The shifter's configuration, the payload of "WShifterConf" and of reply kinds 1 and 22.
//   0 Mode u8 | 1 X1 | 3 X2 | 5 X3 | 7 Y1 | 9 Y2 (u16, 0..4095) | 11 EnableLED | 12 LEDEffects u32
//   16 AnalogMode | 17 ASxmin | 19 ASxmax | 21 ASymin | 23 ASymax | 25 InversionMode | 26 FilterFactor
//   27 FadeColor i32 (0x00BBGGRR) | 31 ModeChanged | 32 LEDBrightness | 33 LEDSpeed
struct TShifterConfig
{
    static constexpr std::size_t Size = 34;

    std::uint8_t Mode = 0; // 0 H-pattern, 1 sequential, 2 sequential with one vertical line
    std::uint16_t X1 = 0;
    std::uint16_t X2 = 0;
    std::uint16_t X3 = 0;
    std::uint16_t Y1 = 0;
    std::uint16_t Y2 = 0;
    bool EnableLED = false;
    std::uint32_t LEDEffects = 0;
    bool AnalogMode = false;
    std::uint16_t ASxmin = 0;
    std::uint16_t ASxmax = 0;
    std::uint16_t ASymin = 0;
    std::uint16_t ASymax = 0;
    std::uint8_t InversionMode = 0;
    std::uint8_t FilterFactor = 0;
    std::int32_t FadeColor = 0;
    bool ModeChanged = false;
    std::uint8_t LEDBrightness = 0;
    std::uint8_t LEDSpeed = 0;

    // Empty when fewer than Size bytes are given.
    static std::optional<TShifterConfig> Decode(std::span<const std::uint8_t> bytes);
    std::array<std::uint8_t, Size> Encode() const;

    bool operator==(const TShifterConfig &) const = default;
};
BRIM_RECORD(TShifterConfig, BRIM_F(Mode), BRIM_F(X1), BRIM_F(X2), BRIM_F(X3), BRIM_F(Y1), BRIM_F(Y2),
            BRIM_F(EnableLED), BRIM_F(LEDEffects), BRIM_F(AnalogMode), BRIM_F(ASxmin), BRIM_F(ASxmax),
            BRIM_F(ASymin), BRIM_F(ASymax), BRIM_F(InversionMode), BRIM_F(FilterFactor), BRIM_F(FadeColor),
            BRIM_F(ModeChanged), BRIM_F(LEDBrightness), BRIM_F(LEDSpeed))
static_assert(PayloadSizeOf<TShifterConfig> == TShifterConfig::Size);

// Input report 1: the gear bits. Bits 0..7 gears 1..8, 8 and 9 gears 9 and 10, 10 gear 11, 11 gear 12.
struct TShifterReport
{
    static constexpr std::size_t Size = 2;

    std::uint16_t Buttons = 0;

    static std::optional<TShifterReport> Decode(std::span<const std::uint8_t> bytes);

    bool operator==(const TShifterReport &) const = default;
};
BRIM_RECORD(TShifterReport, BRIM_F(Buttons))
static_assert(PayloadSizeOf<TShifterReport> == TShifterReport::Size);

// Reply kinds 2 and 21: the lever's position and the ranges the sensor has seen (0..4095).
struct TShifterPosReport
{
    static constexpr std::size_t Size = 12;

    std::uint16_t X = 0;
    std::uint16_t Y = 0;
    std::uint16_t ASxmin = 0;
    std::uint16_t ASxmax = 0;
    std::uint16_t ASymin = 0;
    std::uint16_t ASymax = 0;

    static std::optional<TShifterPosReport> Decode(std::span<const std::uint8_t> bytes);

    bool operator==(const TShifterPosReport &) const = default;
};
BRIM_RECORD(TShifterPosReport, BRIM_F(X), BRIM_F(Y), BRIM_F(ASxmin), BRIM_F(ASxmax), BRIM_F(ASymin),
            BRIM_F(ASymax))
static_assert(PayloadSizeOf<TShifterPosReport> == TShifterPosReport::Size);

namespace ShifterMode {
inline constexpr int HPattern = 0;
inline constexpr int Sequential = 1;
inline constexpr int SequentialX1 = 2;
} // namespace ShifterMode

namespace ShifterReply {
// Reply kinds and their aliases.
inline bool IsVersion(std::uint8_t kind)
{
    return kind == 0 || kind == 25;
}
inline bool IsConfig(std::uint8_t kind)
{
    return kind == 1 || kind == 22;
}
inline bool IsPosition(std::uint8_t kind)
{
    return kind == 2 || kind == 21;
}
inline constexpr std::uint8_t PositionId = 0xF3; // 243: "RShifterPos", "RShifterPosA"
} // namespace ShifterReply

namespace ShifterGeometry {

inline constexpr int RawMax = 4095;
inline constexpr int DefaultGridSize = 255;
inline constexpr int CursorSize = 16;
// The lever's cursor stays this far from the right and bottom edges.
inline constexpr int CursorMargin = 15;
inline constexpr int LineBand = 20;    // a gate line's grab band
inline constexpr int LineGap = 10;     // between neighbouring lines and from the near edge
inline constexpr int LineFarEdge = 20; // the last line from the far edge
inline constexpr int FinishRange = 200;

enum class TGate { X1, X2, X3, Y1, Y2 };

// Band positions in grid pixels: left of the vertical lines, top of the horizontal ones.
struct TGates
{
    int X1 = 0;
    int X2 = 0;
    int X3 = 0;
    int Y1 = 0;
    int Y2 = 0;

    int &operator[](TGate g);
    int operator[](TGate g) const;
    bool operator==(const TGates &) const = default;
};

// Which vertical lines a shifter type has: X1 unless sequential; X2, X3 only on the H-pattern.
bool GateVisible(int shifterType, TGate g);

// Device value 0..4095 <-> grid pixel 0..gridSize, both truncating.
int RawToGrid(int raw, int gridSize);
std::uint16_t GridToRaw(int pixel, int gridSize);
// A sensor value as a cursor position: clamped so the 16-pixel cursor stays inside the grid.
int PosToGrid(std::uint16_t value, int gridSize);

// Where a dragged line may go: neighbours 10 apart, 10 from the near edge, 20 from the far one.
int ClampGate(TGate g, int proposed, const TGates &gates, int gridWidth, int gridHeight);

// The lever rests in neutral: no gear bit other than gear 11 and 12.
bool IsNeutral(std::uint16_t buttons);

// The gate lines placed from the lever's neutral position `pos` (cursor of cursorW x cursorH);
// nothing when pos lies outside the middle band g div 4 .. 2 * (g div 4).
std::optional<TGates> AutoGatePlacement(int gridSize, QPoint pos, int cursorW, int cursorH);

// Top-left corners of the gear labels 1..8 from the lines (types 1 and 2 centre labels 1 and 2
// horizontally and leave 3..8 where they are).
std::array<std::optional<QPoint>, 8> GearLabelPositions(int shifterType, const TGates &gates, int gridWidth,
                                                        int gridHeight, int labelWidth);

// The gear lamps a live report lights: labels 1..8, 11 and 12, and the captions of labels 1 and 2
// ("1"/"2", or "9"/"10" on a sequential shifter with settings version other than 1).
struct TGearLamps
{
    std::array<bool, 8> Gear{};
    bool Gear11 = false;
    bool Gear12 = false;
    QString Caption1;
    QString Caption2;
};
TGearLamps GearLamps(int shifterType, int settingsVersion, std::uint16_t buttons);

// "Finish" may end a calibration once the seen ranges are wide enough (X only for the H-pattern).
bool FinishEnabled(int shifterType, const TShifterPosReport &pos);

} // namespace ShifterGeometry

// Firmware older than 2.x on a shifter of its own (not behind a wheel base) is refused.
bool IsIncompatibleShifterFirmware(const TVersionReport &version, std::uint32_t productId);

// One measurement of the diagnosis: six slots marked by reports from the device's threads while
// the GUI waits. The count only goes down from 6 to 0, so a late or extra report never marks a
// slot out of range.
class TDiagCounter
{
public:
    static constexpr int Slots = 6;

    // GUI thread: six cleared slots, count 6, waiting.
    void Start();
    // Any thread: marks the next slot while waiting; the last one ends the wait.
    void Mark();
    void Stop() { m_waiting = false; }
    bool Waiting() const { return m_waiting.load(); }
    int Count() const { return m_count.load(); }
    int Marked() const;
    // PASS: more than four slots marked.
    static constexpr int PassAbove = 4;
    bool Passed() const { return Marked() > PassAbove; }

private:
    std::atomic<bool> m_waiting{false};
    std::atomic<int> m_count{0};
    std::array<std::atomic<bool>, Slots> m_slots{};
};

// The rotating tips of the shifter page, in order.
inline constexpr int ShifterTipCount = 5;
QString ShifterTip(int index); // 0..4
