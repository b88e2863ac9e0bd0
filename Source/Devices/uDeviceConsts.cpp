/*
 * Turns device types into their enumeration and display names by using the enum value as a row
 * index into one table, and turns names back into types by search. The static_assert keeps the
 * table the same length as AllDeviceTypes.
 */
#include "Devices/uDeviceConsts.h"

namespace {

struct TypeNames
{
    const char *name;
    const char *display;
};

constexpr TypeNames kTypeNames[] = {
    {"typWheelBase", "Wheelbase"}, {"typShifter", "Shifter"},         {"typPedal", "Pedal"},
    {"typHandbrake", "Handbrake"}, {"typAdapter", "Adapter"},         {"typMotion", "Motion"},
    {"typWheel", "Wheel"},         {"typDirectDrive", "DirectDrive"}, {"typButtonBox", "ButtonBox"},
    {"typUnknown", "Unknown"},
};
static_assert(std::size(kTypeNames) == AllDeviceTypes.size());

} // namespace

QString DeviceTypeName(TDeviceType type)
{
    const auto i = std::size_t(type);
    // A value past the end of the table falls back to the unknown type's name.
    return QString::fromLatin1(i < std::size(kTypeNames) ? kTypeNames[i].name : "typUnknown");
}

QString DeviceTypeDisplayName(TDeviceType type)
{
    const auto i = std::size_t(type);
    return QString::fromLatin1(i < std::size(kTypeNames) ? kTypeNames[i].display : "Unknown");
}

QString HexId(std::uint32_t id, int digits)
{
    // The width is a minimum: HexId(0xF1, 2) gives "F1" and HexId(0x12345) gives "12345".
    return QStringLiteral("%1").arg(id, digits, 16, QLatin1Char('0')).toUpper();
}

TDeviceType DeviceTypeFromName(const QString &name)
{
    for (TDeviceType type : AllDeviceTypes)
        if (name == QLatin1String(kTypeNames[std::size_t(type)].name))
            return type;
    return TDeviceType::typUnknown;
}
