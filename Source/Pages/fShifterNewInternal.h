#pragma once

// What the Shifter page's files share; included only by them.

#include "Devices/uPacketConsts.h"

#include <QString>

#include <cstdint>
#include <string_view>

namespace ShifterPageShared {

inline constexpr std::uint8_t ShifterObj = TObj::Shifter;
inline const QString LoadPosOnce = QStringLiteral("LoadPosOnce");

inline const TCommandSpec &Spec(std::string_view identifier)
{
    return CommandSpec(TCmdDevice::Shifter, identifier);
}

} // namespace ShifterPageShared
