/*
 * Turns the shifter's wire records into typed structs and back, and holds the calibration grid's
 * arithmetic that the shifter page draws from. Sensor values (0..4095) are mapped to grid pixels.
 * The five gate lines are kept in order by ClampGate, or placed all at once from the neutral
 * position, and then decide where the gear labels go. Live button reports become lamps and
 * captions. TDiagCounter is shared between the GUI thread, which calls Start and polls, and device
 * threads that call Mark.
 */
#include "Devices/uShifter.h"

#include "Devices/uDeviceConsts.h"
#include "Foundation/uUtils.h"

#include <algorithm>

std::optional<TShifterConfig> TShifterConfig::Decode(std::span<const std::uint8_t> bytes)
{
    return DecodeRecord<TShifterConfig>(bytes);
}

std::array<std::uint8_t, TShifterConfig::Size> TShifterConfig::Encode() const
{
    return EncodeRecord(*this);
}

std::optional<TShifterReport> TShifterReport::Decode(std::span<const std::uint8_t> bytes)
{
    return DecodeRecord<TShifterReport>(bytes);
}

std::optional<TShifterPosReport> TShifterPosReport::Decode(std::span<const std::uint8_t> bytes)
{
    return DecodeRecord<TShifterPosReport>(bytes);
}

namespace ShifterGeometry {

// Y2 is handled after the switch, so any value outside the listed enumerators also yields Y2.
int &TGates::operator[](TGate g)
{
    switch (g) {
    case TGate::X1:
        return X1;
    case TGate::X2:
        return X2;
    case TGate::X3:
        return X3;
    case TGate::Y1:
        return Y1;
    case TGate::Y2:
        break;
    }
    return Y2;
}

int TGates::operator[](TGate g) const
{
    // Reuses the non-const overload only to read, so the const_cast never leads to a write.
    return const_cast<TGates &>(*this)[g];
}

bool GateVisible(int shifterType, TGate g)
{
    switch (g) {
    case TGate::X1:
        // Sequential hides X1, while H-pattern and SequentialX1 show it.
        return shifterType != ShifterMode::Sequential;
    case TGate::X2:
    case TGate::X3:
        return shifterType == ShifterMode::HPattern;
    case TGate::Y1:
    case TGate::Y2:
        break;
    }
    return true;
}

int RawToGrid(int raw, int gridSize)
{
    return static_cast<int>(MapRangeInt(raw, 0, RawMax, 0, gridSize));
}

std::uint16_t GridToRaw(int pixel, int gridSize)
{
    return static_cast<std::uint16_t>(MapRangeInt(pixel, 0, gridSize, 0, RawMax));
}

int PosToGrid(std::uint16_t value, int gridSize)
{
    // With gridSize 255, a full-scale reading of 4095 maps to 255 and is clamped to 240, so the
    // 16-pixel cursor ends inside the grid.
    return ClampInt(RawToGrid(value, gridSize), 0, gridSize - CursorMargin);
}

int ClampGate(TGate g, int proposed, const TGates &gates, int gridWidth, int gridHeight)
{
    // Each line is bounded by its current neighbours. With X1 75 and X2 142, X1 may move only
    // within 10..132.
    switch (g) {
    case TGate::X1:
        return ClampInt(proposed, LineGap, gates.X2 - LineGap);
    case TGate::X2:
        return ClampInt(proposed, gates.X1 + LineGap, gates.X3 - LineGap);
    case TGate::X3:
        return ClampInt(proposed, gates.X2 + LineGap, gridWidth - LineFarEdge);
    case TGate::Y1:
        return ClampInt(proposed, LineGap, gates.Y2 - LineGap);
    case TGate::Y2:
        break;
    }
    return ClampInt(proposed, gates.Y1 + LineGap, gridHeight - LineFarEdge);
}

bool IsNeutral(std::uint16_t buttons)
{
    // These are 0, bit 10 alone, bit 11 alone, and both bits together.
    return buttons == 0 || buttons == 1024 || buttons == 2048 || buttons == 3072;
}

std::optional<TGates> AutoGatePlacement(int g, QPoint pos, int w, int h)
{
    const int x = pos.x();
    const int y = pos.y();
    // With g 255 the band is 63..126.
    if (x < g / 4 || x > 2 * (g / 4))
        return std::nullopt;
    TGates gates;
    // Worked with g 255, pos (100,100) and a 16x16 cursor: X1 75, X2 142, X3 209, Y1 49, Y2 139.
    gates.X1 = ClampInt(x - g / 10, 10, g / 2);
    gates.X2 = ClampInt(g / 5 + gates.X1 + w, gates.X1, g - 10);
    gates.X3 = ClampInt(g / 5 + gates.X2 + w, gates.X2, g - 10);
    gates.Y1 = ClampInt(y - g / 5, 10, g / 2);
    gates.Y2 = ClampInt(g / 11 + y + h, gates.Y1, g - 10);
    return gates;
}

std::array<std::optional<QPoint>, 8> GearLabelPositions(int shifterType, const TGates &gates, int gridWidth,
                                                        int gridHeight, int labelWidth)
{
    std::array<std::optional<QPoint>, 8> out;
    // Labels are vertically centred in the band above Y1 and the band below Y2, less 15. With Y1
    // 49, Y2 139 and height 255 that gives 9 and 182.
    const int oddTop = gates.Y1 / 2 - 15;
    const int evenTop = (gridHeight - gates.Y2) / 2 + gates.Y2 - 15;
    if (shifterType == ShifterMode::HPattern) {
        const int columns[4] = {gates.X1 / 2, (gates.X2 - gates.X1) / 2 + gates.X1,
                                (gates.X3 - gates.X2) / 2 + gates.X2, (gridWidth - gates.X3) / 2 + gates.X3};
        for (std::size_t i = 0; i < out.size(); ++i)
            out[i] = QPoint(columns[i / 2], i % 2 == 0 ? oddTop : evenTop);
    } else {
        // Only labels 1 and 2 get a position here, and the other six stay empty.
        const int centred = (gridWidth - labelWidth) / 2;
        out[0] = QPoint(centred, oddTop);
        out[1] = QPoint(centred, evenTop);
    }
    return out;
}

TGearLamps GearLamps(int shifterType, int settingsVersion, std::uint16_t buttons)
{
    const auto bit = [buttons](int n) { return (buttons >> n & 1) != 0; };
    TGearLamps lamps;
    // Labels 1 and 2 then light from bits 8 and 9 instead of 0 and 1.
    const bool nineTen = shifterType != ShifterMode::HPattern && settingsVersion != 1;
    lamps.Caption1 = nineTen ? QStringLiteral("9") : QStringLiteral("1");
    lamps.Caption2 = nineTen ? QStringLiteral("10") : QStringLiteral("2");
    lamps.Gear[0] = bit(nineTen ? 8 : 0);
    lamps.Gear[1] = bit(nineTen ? 9 : 1);
    for (int n = 2; n < 8; ++n)
        lamps.Gear[static_cast<std::size_t>(n)] = bit(n);
    lamps.Gear11 = bit(10);
    lamps.Gear12 = bit(11);
    return lamps;
}

bool FinishEnabled(int shifterType, const TShifterPosReport &pos)
{
    // Subtracting as int lets a range with min above max come out negative instead of wrapping to
    // a large unsigned value.
    const int xRange = int(pos.ASxmax) - int(pos.ASxmin);
    const int yRange = int(pos.ASymax) - int(pos.ASymin);
    return (xRange >= FinishRange || shifterType != ShifterMode::HPattern) && yRange >= FinishRange;
}

} // namespace ShifterGeometry

bool IsIncompatibleShifterFirmware(const TVersionReport &version, std::uint32_t productId)
{
    // All three must hold: version and major both below 2, and a product id that is not a wheel
    // base.
    return version.version < 2 && version.major < 2 &&
           std::find(WheelBaseIds.begin(), WheelBaseIds.end(), productId) == WheelBaseIds.end();
}

void TDiagCounter::Start()
{
    // Waiting is cleared first so that a Mark checking the flag during the reset returns early. It
    // is set last, once count and slots are ready.
    m_waiting = false;
    for (auto &slot : m_slots)
        slot = false;
    m_count = Slots;
    m_waiting = true;
}

void TDiagCounter::Mark()
{
    if (!m_waiting.load())
        return;
    // Taken one at a time: two threads reporting at once each get a slot of their own, and the
    // count never passes 0.
    int count = m_count.load();
    while (count > 0 && !m_count.compare_exchange_weak(count, count - 1)) {
    }
    if (count <= 0)
        return;
    // Slots fill from the top: the first Mark sets slot 5 and the sixth sets slot 0.
    m_slots[static_cast<std::size_t>(count - 1)] = true;
    if (count == 1)
        m_waiting = false;
}

int TDiagCounter::Marked() const
{
    return static_cast<int>(
        std::count_if(m_slots.begin(), m_slots.end(), [](const std::atomic<bool> &s) { return s.load(); }));
}

QString ShifterTip(int index)
{
    static const char *const tips[ShifterTipCount] = {
        "LED Static Color uses Fade Color.",
        "Those grid lines are draggable. Make use of  the feature.",
        "You can only display one debug stat at a time.",
        "Factory reset will clear all saved data from the ROM.",
        "After you disable LED, re-plug your device.",
    };
    // Out-of-range indices are clamped, so -1 gives the first tip and 7 the last.
    return QString::fromLatin1(tips[std::clamp(index, 0, ShifterTipCount - 1)]);
}
