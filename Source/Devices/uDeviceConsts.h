#pragma once

#include <QString>

#include <array>
#include <cstdint>
#include <span>

// Which USB devices are the maker's own, and the device types of the program.

enum class TDeviceType : std::uint8_t {
    typWheelBase,
    typShifter,
    typPedal,
    typHandbrake,
    typAdapter,
    typMotion,
    typWheel,
    typDirectDrive,
    typButtonBox,
    typUnknown,
};

inline constexpr std::array<TDeviceType, 10> AllDeviceTypes = {
    TDeviceType::typWheelBase, TDeviceType::typShifter, TDeviceType::typPedal, TDeviceType::typHandbrake,
    TDeviceType::typAdapter,   TDeviceType::typMotion,  TDeviceType::typWheel, TDeviceType::typDirectDrive,
    TDeviceType::typButtonBox, TDeviceType::typUnknown,
};

// The enumeration name ("typPedal"): bus contexts and product-id cache keys are made of it.
QString DeviceTypeName(TDeviceType type);
// The display name ("Pedal").
QString DeviceTypeDisplayName(TDeviceType type);
// The type whose enumeration name this is; typUnknown for any other text.
TDeviceType DeviceTypeFromName(const QString &name);

inline constexpr std::array<std::uint32_t, 2> VendorIds = {0x6699, 0x0483};

inline constexpr std::array<std::uint32_t, 4> WheelBaseIds = {0x6000, 0x9876, 0xA3D5, 0xA3D6};
inline constexpr std::array<std::uint32_t, 1> DirectDriveIds = {0xA3D5};
inline constexpr std::array<std::uint32_t, 5> ShifterIds = {0x7000, 0x7001, 0x7002, 0xA3D7, 0xA3D8};
inline constexpr std::array<std::uint32_t, 1> HandbrakeIds = {0xA3DE};
inline constexpr std::array<std::uint32_t, 2> PedalIds = {0x8000, 0xA3DF};
inline constexpr std::array<std::uint32_t, 2> AdapterIds = {0x9000, 0xA3DB};
inline constexpr std::array<std::uint32_t, 1> MotionIds = {0xA3DD};
inline constexpr std::array<std::uint32_t, 1> WheelIds = {0xA3D9};
inline constexpr std::array<std::uint32_t, 1> ButtonBoxIds = {0xA3DC};

// The product-id lists each device object claims, in order (a shifter or a pedal set can be
// reached through the wheel base's own USB device, so those claim the wheel-base ids too).
struct TDeviceClaim
{
    TDeviceType type;
    std::span<const std::uint32_t> lists[2];
};

inline constexpr std::array<TDeviceClaim, 8> DeviceClaims = {{
    {TDeviceType::typWheelBase, {WheelBaseIds, DirectDriveIds}},
    {TDeviceType::typShifter, {ShifterIds, WheelBaseIds}},
    {TDeviceType::typPedal, {PedalIds, WheelBaseIds}},
    {TDeviceType::typHandbrake, {HandbrakeIds, {}}},
    {TDeviceType::typAdapter, {AdapterIds, {}}},
    {TDeviceType::typMotion, {MotionIds, {}}},
    {TDeviceType::typWheel, {WheelIds, {}}},
    {TDeviceType::typButtonBox, {ButtonBoxIds, {}}},
}};

// Page tags: which device a page of the main window belongs to (the Base and Direct Drive pages
// share the wheel base's tag; the Scripting page has none).
namespace PageTags {
inline constexpr int Scripting = 0;
inline constexpr int Base = 1;
inline constexpr int Hardware = 2;
inline constexpr int Shifter = 3;
inline constexpr int Pedal = 4;
inline constexpr int Handbrake = 5;
inline constexpr int Adapter = 6;
inline constexpr int Motion = 7;
inline constexpr int Debug = 8;
inline constexpr int Wheel = 9;
inline constexpr int ButtonBox = 10;
} // namespace PageTags

// An id in upper-case hex, zero-padded to `digits` ("8000", "F1"): how ids appear in names and logs.
QString HexId(std::uint32_t id, int digits = 4);

// The STM32 DFU boot loader's USB ids.
inline constexpr std::uint16_t DfuVendorId = 0x0483;
inline constexpr std::uint16_t DfuProductId = 0xDF11;
