#pragma once

#include "Devices/uPacketConsts.h"
#include "Foundation/uRecordFields.h"

#include <cstdint>
#include <optional>
#include <span>

// The stand-alone handbrake's live state (input report 1).
struct THandbrake
{
    std::uint32_t RX = 0;

    static std::optional<THandbrake> Decode(std::span<const std::uint8_t> data);
    bool operator==(const THandbrake &) const = default;
};
BRIM_RECORD(THandbrake, BRIM_F(RX))
static_assert(PayloadSizeOf<THandbrake> == 4);

// The handbrake's reply kinds (data[0] of report 0x41).
namespace THandbrakeKind {
inline constexpr std::uint8_t Version = 0;
inline constexpr std::uint8_t VersionAlt = 25;
inline constexpr std::uint8_t Shaping = 1;
inline constexpr std::uint8_t ShapingAlt = 22;
inline constexpr std::uint8_t Calibration = 30;
} // namespace THandbrakeKind

// The handbrake's curve upload goes to profile 4.
inline constexpr std::uint8_t HandbrakeShapingProfile = 4;
