#pragma once

#include "Devices/uPacketConsts.h"
#include "Foundation/uRecordFields.h"

#include <cstdint>
#include <optional>
#include <span>

// The pedal set's records: live state, axis enables, dead zones and the manual range.

// Input report 1: RX the throttle, RY the brake, RZ the clutch, Z the handbrake axis.
struct TPedal
{
    std::uint32_t Z = 0;
    std::uint32_t RX = 0;
    std::uint32_t RY = 0;
    std::uint32_t RZ = 0;

    static constexpr std::size_t Size = 16;
    // Pedals behind a wheel base report in the base's joystick layout: Z..RZ at 24..39.
    static constexpr std::size_t JoystickOffset = 24;
    static constexpr std::size_t JoystickSize = JoystickOffset + Size;

    // The layout by the product id of the reporting device; empty when the report is too short.
    static std::optional<TPedal> Decode(std::span<const std::uint8_t> data, std::uint32_t productId);
    // The value of axis 1 (RX), 2 (RY), 3 (RZ) or 4 (Z); 0 for any other.
    std::uint32_t Axis(int axis) const;
    bool operator==(const TPedal &) const = default;
};
BRIM_RECORD(TPedal, BRIM_F(Z), BRIM_F(RX), BRIM_F(RY), BRIM_F(RZ))
static_assert(PayloadSizeOf<TPedal> == TPedal::Size);

// Which pedal axes are enabled ("WPedalAxes", reply kind 0xC0).
struct TAxesState
{
    bool RX = false;
    bool RY = false;
    bool RZ = false;
    bool Z = false;
    bool operator==(const TAxesState &) const = default;
};
BRIM_RECORD(TAxesState, BRIM_F(RX), BRIM_F(RY), BRIM_F(RZ), BRIM_F(Z))
static_assert(PayloadSizeOf<TAxesState> == 4);

// Dead zones on 0..65535 ("WPedalDz", reply kind 0xC1); RYLimit is the brake limit.
struct TDeadZone
{
    std::uint16_t RXMin = 0;
    std::uint16_t RXMax = 0;
    std::uint16_t RYMin = 0;
    std::uint16_t RYMax = 0;
    std::uint16_t RYLimit = 0;
    std::uint16_t RZMin = 0;
    std::uint16_t RZMax = 0;
    std::uint16_t ZMin = 0;
    std::uint16_t ZMax = 0;
    bool operator==(const TDeadZone &) const = default;
};
BRIM_RECORD(TDeadZone, BRIM_F(RXMin), BRIM_F(RXMax), BRIM_F(RYMin), BRIM_F(RYMax), BRIM_F(RYLimit),
            BRIM_F(RZMin), BRIM_F(RZMax), BRIM_F(ZMin), BRIM_F(ZMax))
static_assert(PayloadSizeOf<TDeadZone> == 18);

// "WPedalMinMax" for one axis.
struct TPedalCalibrationValue
{
    std::uint16_t Min = 0;
    std::uint16_t Max = 0;
    bool operator==(const TPedalCalibrationValue &) const = default;
};
BRIM_RECORD(TPedalCalibrationValue, BRIM_F(Min), BRIM_F(Max))
static_assert(PayloadSizeOf<TPedalCalibrationValue> == 4);

// Dead zones: percent to value truncates (1 % is 655, 50 % is 32767); value to percent rounds to
// the nearest percent, so Reload then Save gives the device back what it had.
std::uint16_t PedalDeadZoneToRaw(int percent);
int PedalDeadZoneToPercent(std::uint16_t raw);

// The pedal's reply kinds (data[0] of report 0x41).
namespace TPedalKind {
inline constexpr std::uint8_t Version = 0;
inline constexpr std::uint8_t VersionAlt = 25;
inline constexpr std::uint8_t Shaping = 1;
inline constexpr std::uint8_t ShapingAlt = 38;
inline constexpr std::uint8_t Calibration = 46;
inline constexpr std::uint8_t Axes = 0xC0;
inline constexpr std::uint8_t DeadZone = 0xC1;
} // namespace TPedalKind

// Request ids of the pedal page: the curve of axis a is asked for with 242 + a.
namespace TPedalReqId {
inline constexpr std::uint8_t ShapingBase = 242;
inline constexpr std::uint8_t Axes = 247;
inline constexpr std::uint8_t DeadZone = 248;
} // namespace TPedalReqId
