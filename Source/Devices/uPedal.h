#pragma once

#include "Devices/uPacketConsts.h"
#include "Foundation/uRecordFields.h"

#include <cstdint>

// Which pedal axes are enabled: the payload of "WPedalAxes" and of reply kind 0xC0 (4 bytes).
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

namespace TPedalKind {
inline constexpr std::uint8_t Axes = 0xC0;
} // namespace TPedalKind
namespace TPedalReq {
inline constexpr std::uint8_t Axes = 0xF7; // 247
} // namespace TPedalReq
