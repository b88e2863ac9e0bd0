#include "Devices/uShaping.h"

std::atomic<std::uint16_t> PedalRBufCount{0};
std::atomic<std::uint16_t> PedalInitAxisMin{0};
std::atomic<std::uint16_t> PedalInitAxisMax{0};
std::atomic<std::uint16_t> HandbrakeRBufCount{0};
std::atomic<std::uint16_t> HandbrakeInitAxisMin{0};
std::atomic<std::uint16_t> HandbrakeInitAxisMax{0};
