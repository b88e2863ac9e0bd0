#pragma once

#include "Devices/uPacketConsts.h"
#include "Foundation/uRecordFields.h"

#include <array>
#include <atomic>
#include <cstdint>

// The pedal and handbrake shaping records.

// The axis range the device measured (4 bytes).
struct TCalibrationReport
{
    std::uint16_t AxisMin = 0;
    std::uint16_t AxisMax = 0;
    bool operator==(const TCalibrationReport &) const = default;
};
BRIM_RECORD(TCalibrationReport, BRIM_F(AxisMin), BRIM_F(AxisMax))
static_assert(PayloadSizeOf<TCalibrationReport> == 4);

// The 21 curve points; point i sits at i/20 of the axis travel.
using TTravelRange = std::array<std::uint16_t, 21>;

// The payload of every curve and shaping write and of the shaping replies (52 bytes).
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

// The buffering and initialisation values of the last pedal or handbrake curve reply or preferences
// write: set by the shaping replies (handler threads) and the preferences dialog, read by its guard.
extern std::atomic<std::uint16_t> PedalRBufCount;
extern std::atomic<std::uint16_t> PedalInitAxisMin;
extern std::atomic<std::uint16_t> PedalInitAxisMax;
extern std::atomic<std::uint16_t> HandbrakeRBufCount;
extern std::atomic<std::uint16_t> HandbrakeInitAxisMin;
extern std::atomic<std::uint16_t> HandbrakeInitAxisMax;
