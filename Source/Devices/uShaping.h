#pragma once

#include "Devices/uPacketConsts.h"
#include "Foundation/uRecordFields.h"

#include <QString>

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <vector>

// Response curves of the pedal axes and the handbrake: the shaping record, the five built-in
// curves and the curve upload. Plain data: the charts only display what is computed here.

inline constexpr int ShapingPoints = 21;
inline constexpr int ShapingYMax = 65535;

// Output value (0..65535) of curve point i; point i sits at i/20 of the axis travel.
using TTravelRange = std::array<std::uint16_t, ShapingPoints>;

// The axis range the device measured.
struct TCalibrationReport
{
    std::uint16_t AxisMin = 0;
    std::uint16_t AxisMax = 0;
    bool operator==(const TCalibrationReport &) const = default;
};
BRIM_RECORD(TCalibrationReport, BRIM_F(AxisMin), BRIM_F(AxisMax))
static_assert(PayloadSizeOf<TCalibrationReport> == 4);

// Payload of every curve write and shaping reply, and the content of a preset file.
struct TShapingConfig
{
    TCalibrationReport CalRpt;
    TTravelRange TravelRanges{};
    std::uint16_t RBuf_Count = 0;
    std::uint16_t InitAxisMin = 0;
    std::uint16_t InitAxisMax = 0;
    bool operator==(const TShapingConfig &) const = default;
};
BRIM_RECORD(TShapingConfig, BRIM_F(CalRpt), BRIM_F(TravelRanges), BRIM_F(RBuf_Count), BRIM_F(InitAxisMin),
            BRIM_F(InitAxisMax))
static_assert(PayloadSizeOf<TShapingConfig> == 52);

// The y values of a chart's curve series; x is the index. Empty after "Select Preset".
using TCurvePoints = std::vector<double>;

// Selector items 0..5 of every preset selector; user presets follow from item 6.
namespace ShapingPreset {
inline constexpr int None = 0;
inline constexpr int Linear = 1;
inline constexpr int Sine1 = 2;
inline constexpr int Exponential1 = 3;
inline constexpr int Exponential2 = 4;
inline constexpr int Sine2 = 5;
inline constexpr int FirstUser = 6;
} // namespace ShapingPreset

// "Select Preset", "Linear", "Sine 1", "Exponential 1", "Exponential 2", "Sine 2".
const std::array<QString, ShapingPreset::FirstUser> &BuiltInPresetNames();

// The points of built-in curve `index` (1..5) for n points up to yMax; empty for 0 and any other
// index. The step is kept as a 32-bit float and the maps run in long double, so the truncated
// values are those the devices were tuned with.
TCurvePoints BuiltInCurve(int index, int yMax = ShapingYMax, int n = ShapingPoints);

// "rx", "ry", "rz", "z" for the axis index 1..4 of the pedal page, "" otherwise.
QString PedalAxisName(int axis);
// "pedal-rx" ... for the axes 1..4; "handbrake" for the handbrake chart.
QString PedalPresetId(int axis);
QString PedalPresetSection(int axis); // "PPresetsRX" ...
inline const QString HandbrakePresetId = QStringLiteral("handbrake");
inline const QString HandbrakePresetSection = QStringLiteral("HPresets");

// Old preset files: "RXMin"/"RXMax" become "AxisMin"/"AxisMax", and "InitAxisMin"/"InitAxisMax"
// are put in front of "TravelRanges" (first occurrence of each only).
void MigratePresetKeys(QString &text);

// A chart value as a curve word: clamped to 0..65535 first (a dragged point may lie outside),
// then truncated toward zero.
std::uint16_t CurveWord(double y);
// The record of a curve: the travel ranges from the first 21 points, everything else 0.
TShapingConfig CurveToConfig(const TCurvePoints &points);
TCurvePoints ConfigToCurve(const TShapingConfig &config);

// The curve upload: 0x14 0x40 profile 0x01 0x00 0x00 obj 0x34, the record, its CRC-32.
TCommand<TShapingConfig> BuildShapingUpload(const TShapingConfig &config, std::uint8_t profile,
                                            std::uint8_t obj);

// The buffering and initialisation values of the last pedal or handbrake curve reply (or
// preferences write): set on the GUI thread, read by the preferences dialog.
extern std::atomic<std::uint16_t> PedalRBufCount;
extern std::atomic<std::uint16_t> PedalInitAxisMin;
extern std::atomic<std::uint16_t> PedalInitAxisMax;
extern std::atomic<std::uint16_t> HandbrakeRBufCount;
extern std::atomic<std::uint16_t> HandbrakeInitAxisMin;
extern std::atomic<std::uint16_t> HandbrakeInitAxisMax;
