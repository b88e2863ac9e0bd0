/*
 * Decodes the pedal input report, either in its own layout or, for a wheel base product id, from
 * offset 24 of the base's joystick layout. It also maps axis numbers to fields and converts dead
 * zones between percent and 0..65535.
 */
#include "Devices/uPedal.h"

#include "Devices/uDeviceConsts.h"
#include "Foundation/uUtils.h"

#include <algorithm>

std::optional<TPedal> TPedal::Decode(std::span<const std::uint8_t> data, std::uint32_t productId)
{
    const bool joystick =
        std::find(WheelBaseIds.begin(), WheelBaseIds.end(), productId) != WheelBaseIds.end();
    // A joystick report shorter than 40 bytes (24 + 16) gives nothing, so subspan is never taken
    // past the end of the data.
    if (joystick)
        return data.size() < JoystickSize ? std::nullopt : DecodeRecord<TPedal>(data.subspan(JoystickOffset));
    return DecodeRecord<TPedal>(data);
}

std::uint32_t TPedal::Axis(int axis) const
{
    switch (axis) {
    case 1:
        return RX;
    case 2:
        return RY;
    case 3:
        return RZ;
    case 4:
        return Z;
    default:
        return 0;
    }
}

std::uint16_t PedalDeadZoneToRaw(int percent)
{
    return static_cast<std::uint16_t>(MapRangeInt(std::clamp(percent, 0, 100), 0, 100, 0, 65535));
}

int PedalDeadZoneToPercent(std::uint16_t raw)
{
    // Rounded: truncating both ways lowered every dead zone by 1 % on each Reload then Save.
    return (raw * 100 + 65535 / 2) / 65535;
}
