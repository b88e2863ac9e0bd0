/*
 * Holds the table of every command the program sends, one row per device and identifier, and turns
 * rows or raw header codes into 12-byte frames. A lookup scans the table for the first row whose
 * device and identifier both match. FindCommand hands back a copy of that row, while CommandSpec
 * hands back a reference into the static table and throws on a miss. BuildFromSpec fills the
 * header through the same row rules as BuildWriteFromSpec, using an empty payload. The identifier
 * helpers build the names that captures and status lines show for rows, tracked requests and
 * acknowledgements.
 */
#include "Devices/uPacketConsts.h"

#include "Devices/uDeviceConsts.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace {

using D = TCmdDevice;
using P = TProfileRule;
using C = TChecksumRule;
// The Behind value of a row that waits for no earlier reply. Rows such as the pedals' "RPedalAxes"
// carry 0xF1 there instead, so that read is sent only after the reply to request id 0xF1 has come.
constexpr std::uint8_t kNo = TReqId::NotChained;

// clang-format off
constexpr TCommandSpec kCatalogue[] = {
    // ---- reads (Action 0x00, 12 bytes, checksum 0xFFFFFFFF) ----
    // identifier       device        Obj  profile        PID  action  type  id    size behind oldObj checksum
    {"RFWVer",         D::WheelBase, 0,  P::Fixed,      11, 0x00,   0x00, 0xE0, 0, kNo, 0, C::None, false, true},
    {"RJoystick",      D::WheelBase, 0,  P::Fixed,      11, 0x00,   0x01, 0xE1, 0, kNo, 1, C::None},
    {"RMotorConf",     D::WheelBase, 0,  P::Fixed,      11, 0x00,   0x02, 0xE2, 0, kNo, 2, C::None},
    {"RBaseConf",      D::WheelBase, 0,  P::Slot,       0,  0x00,   0x03, 0xE3, 0, kNo, 0, C::None},
    {"RUserEffects",   D::WheelBase, 0,  P::Slot,       0,  0x00,   0x05, 0xE4, 0, kNo, 3, C::None},
    {"RTelemetry",     D::WheelBase, 0,  P::Slot,       0,  0x00,   0x04, 0xE5, 0, kNo, 4, C::None},
    {"RGeneralConf",   D::WheelBase, 0,  P::IndexPlus6, 0,  0x00,   0x06, 0xE6, 0, kNo, 3, C::None},
    {"RPIDConf",       D::WheelBase, 0,  P::Fixed,      11, 0x00,   0xFB, 0xE7, 0, kNo, 0, C::None},
    {"RServoConf",     D::WheelBase, 0,  P::Fixed,      11, 0x00,   0xFC, 0xE8, 0, kNo, 0, C::None},
    {"RFOCConf",       D::WheelBase, 0,  P::Fixed,      11, 0x00,   0xFD, 0xE9, 0, kNo, 0, C::None},
    {"RFWVer",         D::Pedals,    8,  P::Fixed,      0,  0x00,   0x00, 0xF1, 0, kNo, 0, C::None},
    {"RPedalAxes",     D::Pedals,    8,  P::Fixed,      0,  0x00,   0xC0, 0xF7, 0, 0xF1, 0, C::None},
    {"RPedalDz",       D::Pedals,    8,  P::Fixed,      0,  0x00,   0xC1, 0xF8, 0, 0xF7, 0, C::None},
    {"RPShaping",      D::Pedals,    8,  P::Axis,       0,  0x00,   0x01, 0xF2, 0, kNo, 0, C::None, true},
    {"RFWVer",         D::Handbrake, 7,  P::Fixed,      0,  0x00,   0x00, 0xF1, 0, kNo, 0, C::None},
    {"RHBShaping",     D::Handbrake, 7,  P::Fixed,      0,  0x00,   0x01, 0xF2, 0, 0xF1, 0, C::None},
    {"RFWVer",         D::Shifter,   6,  P::Fixed,      0,  0x00,   0x00, 0xF1, 0, kNo, 0, C::None},
    {"RShifterConf",   D::Shifter,   6,  P::Fixed,      0,  0x00,   0x01, 0xF2, 0, 0xF1, 0, C::None},
    {"RShifterPos",    D::Shifter,   6,  P::Fixed,      0,  0x00,   0x02, 0xF3, 0, 0xF2, 0, C::None},
    {"RShifterPosA",   D::Shifter,   6,  P::Fixed,      0,  0x00,   0x02, 0xF3, 0, kNo, 0, C::None},
    {"RFWVer",         D::Wheel,     11, P::Fixed,      0,  0x00,   0x00, 0xF1, 0, kNo, 0, C::None},
    {"RWheelConf",     D::Wheel,     11, P::Fixed,      0,  0x00,   0x01, 0xF2, 0, 0xF1, 0, C::None},
    {"RWheelPos",      D::Wheel,     11, P::Fixed,      0,  0x00,   0x02, 0xB3, 0, 0xF2, 0, C::None},
    {"RFWVer",         D::ButtonBox, 11, P::Fixed,      0,  0x00,   0x00, 0xF1, 0, kNo, 0, C::None},
    {"RBBConf",        D::ButtonBox, 11, P::Fixed,      0,  0x00,   0x01, 0xF2, 0, 0xF1, 0, C::None},
    {"RFWVer",         D::Motion,    10, P::Fixed,      0,  0x00,   0x00, 0xF1, 0, kNo, 0, C::None},
    {"RMotionConf",    D::Motion,    10, P::Fixed,      0,  0x00,   0x01, 0xF2, 0, 0xF1, 0, C::None},
    {"RTensionConf",   D::Motion,    10, P::Fixed,      0,  0x00,   0x02, 0xC0, 0, 0xF2, 0, C::None},
    {"RFWVer",         D::Adapter,   9,  P::Fixed,      0,  0x00,   0x00, 0x91, 0, kNo, 0, C::None},
    {"RAdapterConf",   D::Adapter,   9,  P::Fixed,      0,  0x00,   0x01, 0x92, 0, 0x91, 0, C::None},

    // ---- writes (Action 0x01, RequestID 0, CRC of the payload) ----
    {"DDriveConf",     D::WheelBase, 0,  P::Slot,       0,  0x01,   0x03, 0, 50, kNo, 0, C::Crc},
    {"WBaseConf",      D::WheelBase, 0,  P::Slot,       0,  0x01,   0x03, 0, 50, kNo, 0, C::Crc},
    {"WUserEffect",    D::WheelBase, 0,  P::Slot,       0,  0x01,   0x05, 0, 28, kNo, 3, C::Crc},
    {"WJoystickConf",  D::WheelBase, 0,  P::IndexPlus6, 0,  0x01,   0x01, 0, 48, kNo, 1, C::Crc},
    {"WMotorConf",     D::WheelBase, 0,  P::IndexPlus6, 0,  0x01,   0x02, 0, 33, kNo, 2, C::Crc},
    {"WGeneralConf",   D::WheelBase, 0,  P::IndexPlus6, 0,  0x01,   0x06, 0, 6,  kNo, 5, C::Crc},
    {"WPIDConf",       D::WheelBase, 0,  P::Fixed,      0,  0x01,   0xFB, 0, 48, kNo, 0, C::Crc},
    {"WServoConf",     D::WheelBase, 0,  P::Fixed,      0,  0x01,   0xFC, 0, 50, kNo, 0, C::Crc},
    {"WFOCConf",       D::WheelBase, 0,  P::Fixed,      0,  0x01,   0xFD, 0, 34, kNo, 0, C::Crc},
    {"WPedalAxes",     D::Pedals,    8,  P::Fixed,      0,  0x01,   0xC0, 0, 4,  kNo, 0, C::Crc},
    {"WPedalDz",       D::Pedals,    8,  P::Fixed,      0,  0x01,   0xC1, 0, 18, kNo, 0, C::Crc},
    {"WPedalMinMax",   D::Pedals,    8,  P::Axis,       0,  0x01,   0xC2, 0, 4,  kNo, 0, C::Crc},
    {"WPedalShaping",  D::Pedals,    8,  P::Fixed,      0,  0x01,   0xF9, 0, 52, kNo, 0, C::Crc},
    {"Pedal",          D::Pedals,    8,  P::Axis,       0,  0x01,   0x00, 0, 52, kNo, 0, C::Crc},
    {"WHandbrakeShaping", D::Handbrake, 7, P::Fixed,    0,  0x01,   0xF9, 0, 52, kNo, 0, C::Crc},
    {"Handbrake",      D::Handbrake, 7,  P::Fixed,      4,  0x01,   0x00, 0, 52, kNo, 0, C::Crc},
    {"WShifterConf",   D::Shifter,   6,  P::Fixed,      0,  0x01,   0x00, 0, 34, kNo, 0, C::Crc},
    {"WheelConf",      D::Wheel,     11, P::Fixed,      0,  0x01,   0xFA, 0, 48, kNo, 0, C::Crc},
    {"ButtonBoxConf",  D::ButtonBox, 11, P::Fixed,      0,  0x01,   0x00, 0, 11, kNo, 0, C::Crc},
    {"WMotionConf",    D::Motion,    10, P::Fixed,      0,  0x01,   0x01, 0, 40, kNo, 0, C::Crc},
    {"WTensionConf",   D::Motion,    10, P::Fixed,      0,  0x01,   0x02, 0, 8,  kNo, 0, C::Crc},
    {"WAdapterConf",   D::Adapter,   9,  P::Fixed,      0,  0x01,   0x00, 0, 48, kNo, 0, C::Crc},
    {"WTmData",        D::ActivePage, 0, P::Fixed,      0,  0x09,   0x04, 0, 52, kNo, 0, C::Zero},

    // ---- payload-less commands (12 bytes, checksum 0) ----
    {"ACenterize",     D::WheelBase, 0,  P::IndexPlus6, 0,  0x05,   0x00, 0, 0, kNo, 0, C::Zero},
    {"ARestart",       D::WheelBase, 0,  P::IndexPlus6, 0,  0xFF,   0x00, 0, 0, kNo, 0, C::Zero},
    {"ACalibrate",     D::WheelBase, 0,  P::IndexPlus6, 0,  0x06,   0x00, 0, 0, kNo, 0, C::Zero},
    {"ACalibrate",     D::Wheel,     11, P::ByPage,     0,  0x06,   0x00, 0, 0, kNo, 0, C::Zero},
    {"ACalibrate",     D::Shifter,   6,  P::Fixed,      0,  0x06,   0x00, 0, 0, kNo, 0, C::Zero},
    {"ACalibrate",     D::Motion,    10, P::Fixed,      0,  0x06,   0x00, 0, 0, kNo, 0, C::Zero},
    {"ACalibrate",     D::Pedals,    8,  P::Axis,       0,  0x06,   0x2E, 0xFC, 0, kNo, 0, C::Zero},
    {"ACalibrate",     D::Handbrake, 7,  P::Fixed,      0,  0x06,   0x1E, 0, 0, kNo, 0, C::Zero},
    {"ACalibrateFin",  D::Wheel,     11, P::ByPage,     0,  0x07,   0x00, 0, 0, kNo, 0, C::Zero},
    {"ACalibrateFin",  D::Shifter,   6,  P::Fixed,      0,  0x07,   0x00, 0, 0, kNo, 0, C::Zero},
    {"ACalibrateFin",  D::Pedals,    8,  P::Axis,       0,  0x07,   0x00, 0xFC, 0, kNo, 0, C::Zero},
    {"ACalibrateFin",  D::Handbrake, 7,  P::Fixed,      0,  0x07,   0x00, 0, 0, kNo, 0, C::Zero},
    {"AFactoryReset",  D::Shifter,   6,  P::Fixed,      0,  0x04,   0x00, 0, 0, kNo, 0, C::Zero},
    {"AReload",        D::Shifter,   6,  P::Fixed,      0,  0x08,   0x00, 0, 0, kNo, 0, C::Zero},
    {"APark",          D::Motion,    0,  P::Fixed,      0,  0xA0,   0x00, 0, 0, kNo, 0, C::Zero},
    {"ARun",           D::Motion,    0,  P::Fixed,      0,  0xA1,   0x00, 0, 0, kNo, 0, C::Zero},
    {"AStop",          D::Motion,    0,  P::Fixed,      0,  0xA2,   0x00, 0, 0, kNo, 0, C::Zero},
    // Obj is the device code of the page on show.
    {"AEnterBldr",     D::ActivePage, 0, P::Fixed,      0,  0xEB,   0x00, 0, 0, kNo, 0, C::Zero},
    // RequestID 253 for a profile or preferences store, 254 for the hardware store.
    {"Save-",          D::WheelBase, 0,  P::Slot,       0,  0x03,   0x07, 253, 0, kNo, 0, C::Zero},
    {"Load-",          D::WheelBase, 0,  P::Slot,       0,  0x02,   0x00, 254, 0, kNo, 0, C::Zero},
    {"SaveWheel",      D::Wheel,     11, P::Fixed,      0,  0x03,   0x00, 253, 0, kNo, 0, C::Zero},
    {"SaveButtonBox",  D::ButtonBox, 11, P::Fixed,      0,  0x03,   0x00, 253, 0, kNo, 0, C::Zero},
    {"SaveMotionConf", D::Motion,    10, P::Fixed,      0,  0x03,   0x00, 253, 0, kNo, 0, C::Zero},
};
// clang-format on

} // namespace

std::span<const TCommandSpec> CommandCatalogue()
{
    // The span views the static array, so it stays valid for the whole run and never needs
    // freeing.
    return kCatalogue;
}

namespace {

const TCommandSpec *LookUp(TCmdDevice device, std::string_view identifier)
{
    // Linear scan in table order. The comparison is exact and case-sensitive, and several devices
    // share identifiers such as "RFWVer" and "ACalibrate", so the device must match as well.
    const auto it = std::find_if(std::begin(kCatalogue), std::end(kCatalogue), [&](const TCommandSpec &spec) {
        return spec.Device == device && spec.Identifier == identifier;
    });
    // find_if yields the end iterator on a miss. Mapping it to nullptr lets FindCommand and
    // CommandSpec share one test.
    return it == std::end(kCatalogue) ? nullptr : it;
}

} // namespace

std::optional<TCommandSpec> FindCommand(TCmdDevice device, std::string_view identifier)
{
    const TCommandSpec *spec = LookUp(device, identifier);
    // Returns the row by value, so the caller keeps no pointer into the table.
    return spec ? std::optional<TCommandSpec>(*spec) : std::nullopt;
}

const TCommandSpec &CommandSpec(TCmdDevice device, std::string_view identifier)
{
    if (const TCommandSpec *spec = LookUp(device, identifier))
        return *spec;
    // The message names only the identifier. Asking the adapter for "ACalibrate" reports "unknown
    // command ACalibrate" even though other devices have that row.
    throw std::invalid_argument("unknown command " + std::string(identifier));
}

// The parameters come in the order reqObj then reqID, while the frame puts RequestID in byte 5 and
// Obj in byte 6. Psize 12 and Size 0 come from the TCommand defaults.
TCommand<TEmpty> BuildReadRequest(std::uint8_t profile, std::uint8_t reqTyp, std::uint8_t reqObj,
                                  std::uint8_t reqID)
{
    TCommand<TEmpty> c;
    c.ProfileID = profile;
    c.Action = TAction::Read;
    c.RequestType = reqTyp;
    c.RequestID = reqID;
    c.Obj = reqObj;
    // A read carries no payload to check, so the checksum slot holds 0xFFFFFFFF rather than a CRC.
    c.Checksum = kChecksumNone;
    return c;
}

// ProfileID keeps its default 0. Both byte 3 and byte 4 get the acknowledgement code 0x90.
TCommand<TEmpty> BuildAck(std::uint8_t reqID, std::uint8_t obj)
{
    TCommand<TEmpty> c;
    c.Action = TAction::Ack;
    c.RequestType = TAction::Ack;
    c.RequestID = reqID;
    c.Obj = obj;
    c.Checksum = kChecksumNone;
    return c;
}

TCommand<TEmpty> BuildAction(std::uint8_t profile, std::uint8_t action, std::uint8_t reqType,
                             std::uint8_t reqID, std::uint8_t obj)
{
    TCommand<TEmpty> c;
    c.ProfileID = profile;
    c.Action = action;
    c.RequestType = reqType;
    c.RequestID = reqID;
    c.Obj = obj;
    // Actions, store and load commands carry a checksum of 0, unlike reads and acknowledgements,
    // which carry 0xFFFFFFFF.
    c.Checksum = 0;
    return c;
}

std::uint8_t SpecProfile(const TCommandSpec &spec, std::uint8_t profile)
{
    // Only Fixed rows ignore the caller's value. Slot, IndexPlus6, Axis and ByPage all take
    // `profile` as given, so the caller must already have done the arithmetic. For example,
    // "Handbrake" always sends 4, while "WBaseConf" with profile 7 sends 7.
    return spec.Profile == TProfileRule::Fixed ? spec.ProfileID : profile;
}

// Priority order: an explicit `obj` wins, then the old-firmware selector when it is non-zero, then
// the row's Obj. For example, "RMotorConf" sends Obj 2 to old firmware and 0 otherwise. Because 0
// means "no selector", a row cannot select record 0 for old firmware this way.
std::uint8_t SpecObj(const TCommandSpec &spec, bool oldFirmware, std::optional<std::uint8_t> obj)
{
    if (obj)
        return *obj;
    if (oldFirmware && spec.OldFirmwareObj != 0)
        return spec.OldFirmwareObj;
    return spec.Obj;
}

TCommand<TEmpty> BuildFromSpec(const TCommandSpec &spec, std::uint8_t profile, bool oldFirmware,
                               std::optional<std::uint8_t> obj)
{
    // A row with a payload size would be sent as a 12-byte frame whose Size byte disagrees with
    // the row, so it is refused here. Such rows must go through BuildWriteFromSpec with their
    // record.
    if (spec.Size != 0)
        throw std::invalid_argument("command " + std::string(spec.Identifier) + " carries a payload");
    TCommand<TEmpty> c = BuildWriteFromSpec(spec, TEmpty{}, profile, oldFirmware, obj);
    // For "RPShaping", `profile` is the axis. Axis 3 turns RequestID 0xF2 into 0xF5, and the Axis
    // rule puts 3 into byte 2 as well. The cast wraps modulo 256.
    if (spec.RequestIdPlusAxis)
        c.RequestID = static_cast<std::uint8_t>(spec.RequestID + profile);
    return c;
}

QString SpecIdentifier(const TCommandSpec &spec, std::uint8_t profile)
{
    // The string_view is not null-terminated, so its size is passed explicitly.
    auto id = QString::fromLatin1(spec.Identifier.data(), static_cast<qsizetype>(spec.Identifier.size()));
    // Only these two rows vary by slot. Slot 6 gives "Save-6", and every other identifier is
    // returned unchanged.
    if (id == QLatin1String("Save-") || id == QLatin1String("Load-"))
        id += QString::number(profile);
    return id;
}

QString RequestIdentifier(const QString &identifier, std::uint8_t reqID)
{
    // Appends "-0x" and HexId's two-digit text of reqID, giving names such as "RFWVer-0xF1".
    return identifier + QStringLiteral("-0x") + HexId(reqID, 2);
}

QString AckIdentifier(std::uint8_t reqID)
{
    // The opening bracket is left off here; the display adds it, as in "[Ack][0xE3]".
    return QStringLiteral("Ack][0x") + HexId(reqID, 2);
}

QString TVersionReport::ToString() const
{
    return QStringLiteral("%1.%2.%3.%4").arg(version).arg(major).arg(minor).arg(release);
}
