#pragma once

#include "Devices/CRC32.h"
#include "Foundation/uRecordFields.h"

#include <QString>

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

// The host-to-device command frame. Every command is one HID output report whose first byte
// (0x14) is also the report id:
//
//   0 Header 0x14 | 1 Psize (8 + Size + 4) | 2 ProfileID | 3 Action | 4 RequestType
//   5 RequestID   | 6 Obj                  | 7 Size      | 8.. payload | Checksum (4, LSB first)
//
// Everything is encoded byte by byte, little-endian, never by copying a struct, so the layout
// does not depend on the compiler's packing.

inline constexpr std::uint8_t kCommandHeader = 0x14;
inline constexpr std::size_t kHeaderSize = 8;
inline constexpr std::size_t kChecksumSize = 4;
inline constexpr std::size_t kMaxFrameSize = 64;
inline constexpr std::size_t kMaxPayloadSize = kMaxFrameSize - kHeaderSize - kChecksumSize; // 52
inline constexpr std::uint32_t kChecksumNone = 0xFFFFFFFFu; // reads and acknowledgements

// ---- little-endian helpers (for payload records and report decoders) ----
inline void PutU16LE(std::uint8_t *p, std::uint16_t v)
{
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}
inline void PutU32LE(std::uint8_t *p, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline std::uint16_t GetU16LE(const std::uint8_t *p)
{
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
inline std::uint32_t GetU32LE(const std::uint8_t *p)
{
    return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) |
           (std::uint32_t(p[3]) << 24);
}
inline std::int16_t GetI16LE(const std::uint8_t *p)
{
    return static_cast<std::int16_t>(GetU16LE(p));
}
inline std::int32_t GetI32LE(const std::uint8_t *p)
{
    return static_cast<std::int32_t>(GetU32LE(p));
}

// A payload record is a record with a field table (Foundation/uRecordFields.h): its wire image is
// its fields packed little-endian in table order, written and read field by field.
template <typename T>
concept WireRecord = brim::Record<T>;

template <WireRecord T> inline constexpr std::size_t PayloadSizeOf = brim::WireSizeOf<T>();

template <WireRecord T> void PutRecord(const T &rec, std::uint8_t *out)
{
    brim::detail::PutWire(out, rec);
}

template <WireRecord T> T GetRecord(const std::uint8_t *in)
{
    T rec{};
    brim::detail::GetWire(in, rec);
    return rec;
}

// A record from the front of a payload; empty when the payload is too short to hold one.
template <WireRecord T> std::optional<T> DecodeRecord(std::span<const std::uint8_t> bytes)
{
    if (bytes.size() < PayloadSizeOf<T>)
        return std::nullopt;
    return GetRecord<T>(bytes.data());
}

template <WireRecord T> std::array<std::uint8_t, PayloadSizeOf<T>> EncodeRecord(const T &rec)
{
    std::array<std::uint8_t, PayloadSizeOf<T>> out{};
    PutRecord(rec, out.data());
    return out;
}

// The empty payload: TCommand<TEmpty> is the 12-byte frame.
struct TEmpty
{
    bool operator==(const TEmpty &) const = default;
};
[[maybe_unused]] constexpr auto BrimFields(const TEmpty *)
{
    return std::tuple<>();
}

// A payload of N raw bytes, for records that are sent as they are (and for tests).
template <std::size_t N> struct TRawPayload
{
    std::array<std::uint8_t, N> Bytes{};
    bool operator==(const TRawPayload &) const = default;
};
template <std::size_t N> constexpr auto BrimFields(const TRawPayload<N> *)
{
    return std::make_tuple(brim::MakeField("Bytes", &TRawPayload<N>::Bytes));
}

template <WireRecord T> struct TCommand
{
    static constexpr std::size_t PayloadSize = PayloadSizeOf<T>;
    static constexpr std::size_t FrameSize = kHeaderSize + PayloadSize + kChecksumSize;
    static_assert(PayloadSize <= kMaxPayloadSize, "a command frame never exceeds 64 bytes");

    std::uint8_t Header = kCommandHeader;
    std::uint8_t Psize = static_cast<std::uint8_t>(FrameSize);
    std::uint8_t ProfileID = 0;
    std::uint8_t Action = 0;
    std::uint8_t RequestType = 0;
    std::uint8_t RequestID = 0;
    std::uint8_t Obj = 0;
    std::uint8_t Size = static_cast<std::uint8_t>(PayloadSize);
    T Data{};
    std::uint32_t Checksum = 0;

    // CRC-32 of the payload bytes, started at 0, stored as computed.
    void SealCrc()
    {
        std::array<std::uint8_t, PayloadSize> payload{};
        PutRecord(Data, payload.data());
        Checksum = CommandCrc(payload);
    }

    std::array<std::uint8_t, FrameSize> Bytes() const
    {
        std::array<std::uint8_t, FrameSize> b{};
        b[0] = Header;
        b[1] = Psize;
        b[2] = ProfileID;
        b[3] = Action;
        b[4] = RequestType;
        b[5] = RequestID;
        b[6] = Obj;
        b[7] = Size;
        PutRecord(Data, b.data() + kHeaderSize);
        PutU32LE(b.data() + kHeaderSize + PayloadSize, Checksum);
        return b;
    }

    // Decodes a frame of exactly FrameSize bytes (emulated firmware, tests).
    static TCommand FromBytes(std::span<const std::uint8_t, FrameSize> b)
    {
        TCommand c;
        c.Header = b[0];
        c.Psize = b[1];
        c.ProfileID = b[2];
        c.Action = b[3];
        c.RequestType = b[4];
        c.RequestID = b[5];
        c.Obj = b[6];
        c.Size = b[7];
        c.Data = GetRecord<T>(b.data() + kHeaderSize);
        c.Checksum = GetU32LE(b.data() + kHeaderSize + PayloadSize);
        return c;
    }
};

static_assert(TCommand<TEmpty>::FrameSize == 12);
static_assert(TCommand<TRawPayload<50>>::FrameSize == 62);
static_assert(TCommand<TRawPayload<52>>::FrameSize == 64);

// ---- header codes ----

// Byte 3.
namespace TAction {
inline constexpr std::uint8_t Read = 0x00;
inline constexpr std::uint8_t Write = 0x01;
inline constexpr std::uint8_t LoadProfile = 0x02;
inline constexpr std::uint8_t Store = 0x03;
inline constexpr std::uint8_t FactoryReset = 0x04;
inline constexpr std::uint8_t Centerize = 0x05;
inline constexpr std::uint8_t Calibrate = 0x06;
inline constexpr std::uint8_t CalibrateFin = 0x07;
inline constexpr std::uint8_t Reload = 0x08;
inline constexpr std::uint8_t Telemetry = 0x09;
inline constexpr std::uint8_t Ack = 0x90; // RequestType 0x90 too
inline constexpr std::uint8_t Park = 0xA0;
inline constexpr std::uint8_t Run = 0xA1;
inline constexpr std::uint8_t Stop = 0xA2;
inline constexpr std::uint8_t EnterBldr = 0xEB;
inline constexpr std::uint8_t Restart = 0xFF;
} // namespace TAction

// Byte 6: the device code.
namespace TObj {
inline constexpr std::uint8_t WheelBase = 0;
inline constexpr std::uint8_t Shifter = 6;
inline constexpr std::uint8_t Handbrake = 7;
inline constexpr std::uint8_t Pedals = 8;
inline constexpr std::uint8_t Adapter = 9;
inline constexpr std::uint8_t Motion = 10;
inline constexpr std::uint8_t Wheel = 11;
inline constexpr std::uint8_t ButtonBox = 11;
// The wheel base's first firmware-version request.
inline constexpr std::uint8_t VersionProbe = 0xFF;
} // namespace TObj

// Request ids with a fixed meaning.
namespace TReqId {
inline constexpr std::uint8_t Untracked = 0;    // writes and actions
inline constexpr std::uint8_t FWVersion = 0xF1; // every device but the wheel base and the adapter
inline constexpr std::uint8_t Config = 0xF2;    // most devices
inline constexpr std::uint8_t Store = 253;      // store commands whose acknowledgement is awaited
inline constexpr std::uint8_t LoadOrHwStore = 254;
inline constexpr std::uint8_t Always = 255;      // a reply with this id is always handled
inline constexpr std::uint8_t NotChained = 0xFF; // PriorRQ of an unchained Recv
} // namespace TReqId

// ---- the catalogue of commands ----

// Which device a catalogue row is for (Wheel and ButtonBox share Obj 11, so Obj alone is not a key).
enum class TCmdDevice : std::uint8_t {
    WheelBase,
    Pedals,
    Handbrake,
    Shifter,
    Wheel,
    ButtonBox,
    Motion,
    Adapter,
    ActivePage, // the device of the page on show ("WTmData", "AEnterBldr")
};

// How byte 2 (ProfileID) is filled.
enum class TProfileRule : std::uint8_t {
    Fixed,      // the row's ProfileID
    Slot,       // the wheel-base profile slot the caller computed
    IndexPlus6, // the selected profile index + 6
    Axis,       // the pedal page's axis index (1..4)
    ByPage,     // set by the page (steering wheel: button tag + active wheel id)
};

// What the four checksum bytes hold.
enum class TChecksumRule : std::uint8_t {
    None, // 0xFFFFFFFF: reads and acknowledgements
    Zero, // payload-less commands and the telemetry report
    Crc,  // CRC-32 of the payload
};

struct TCommandSpec
{
    std::string_view Identifier; // "Save-" / "Load-" get the slot appended
    TCmdDevice Device;
    std::uint8_t Obj;
    TProfileRule Profile;
    std::uint8_t ProfileID; // for TProfileRule::Fixed
    std::uint8_t Action;
    std::uint8_t RequestType;
    std::uint8_t RequestID;
    std::uint8_t Size;           // payload bytes
    std::uint8_t Behind;         // id a chained read waits for; TReqId::NotChained when none
    std::uint8_t OldFirmwareObj; // record selector in Obj for old wheel-base firmware; 0 = none
    TChecksumRule Checksum;
    bool RequestIdPlusAxis = false;  // "RPShaping": RequestID + axis
    bool SentTwiceWithProbe = false; // wheel-base "RFWVer": first with Obj 0xFF, then Obj 0

    std::uint8_t FrameSize() const { return static_cast<std::uint8_t>(kHeaderSize + Size + kChecksumSize); }
};

// Every command the program sends.
std::span<const TCommandSpec> CommandCatalogue();
// The row of an identifier for a device; nullopt when the device has no such command.
std::optional<TCommandSpec> FindCommand(TCmdDevice device, std::string_view identifier);
// Like FindCommand but throws std::invalid_argument for an unknown pair.
const TCommandSpec &CommandSpec(TCmdDevice device, std::string_view identifier);

// ---- frame builders ----

// A read request: 0x14 0x0C profile 0x00 reqTyp reqID reqObj 0x00 FF FF FF FF.
TCommand<TEmpty> BuildReadRequest(std::uint8_t profile, std::uint8_t reqTyp, std::uint8_t reqObj,
                                  std::uint8_t reqID);
// An acknowledgement: 0x14 0x0C 0x00 0x90 0x90 reqID obj 0x00 FF FF FF FF.
TCommand<TEmpty> BuildAck(std::uint8_t reqID, std::uint8_t obj);
// A 12-byte frame without payload and checksum 0 (actions, store and load commands).
TCommand<TEmpty> BuildAction(std::uint8_t profile, std::uint8_t action, std::uint8_t reqType,
                             std::uint8_t reqID, std::uint8_t obj);
// A write of a record: CRC-32 of the record in the checksum place.
template <WireRecord T>
TCommand<T> BuildWrite(std::uint8_t profile, std::uint8_t reqType, std::uint8_t obj, const T &record,
                       std::uint8_t action = TAction::Write)
{
    TCommand<T> c;
    c.ProfileID = profile;
    c.Action = action;
    c.RequestType = reqType;
    c.RequestID = TReqId::Untracked;
    c.Obj = obj;
    c.Data = record;
    c.SealCrc();
    return c;
}
// The telemetry report "WTmData": 0x14 0x40 0x00 0x09 0x04 0x00 0x00 0x34, the record, checksum 0.
template <WireRecord T> TCommand<T> BuildTelemetry(const T &report)
{
    static_assert(PayloadSizeOf<T> == kMaxPayloadSize, "the telemetry report is 52 bytes");
    TCommand<T> c;
    c.Action = TAction::Telemetry;
    c.RequestType = 0x04;
    c.Obj = 0;
    c.Data = report;
    c.Checksum = 0;
    return c;
}

// Frames from catalogue rows. `profile` fills ProfileID unless the row fixes it (and is the axis
// for the rows whose request id grows with the axis); `oldFirmware` puts the row's record selector
// into Obj; `obj` overrides Obj (the active page's device code for "AEnterBldr").
std::uint8_t SpecProfile(const TCommandSpec &spec, std::uint8_t profile);
std::uint8_t SpecObj(const TCommandSpec &spec, bool oldFirmware, std::optional<std::uint8_t> obj = {});
TCommand<TEmpty> BuildFromSpec(const TCommandSpec &spec, std::uint8_t profile = 0, bool oldFirmware = false,
                               std::optional<std::uint8_t> obj = {});
template <WireRecord T>
TCommand<T> BuildWriteFromSpec(const TCommandSpec &spec, const T &record, std::uint8_t profile = 0,
                               bool oldFirmware = false, std::optional<std::uint8_t> obj = {})
{
    TCommand<T> c;
    c.ProfileID = SpecProfile(spec, profile);
    c.Action = spec.Action;
    c.RequestType = spec.RequestType;
    c.RequestID = spec.RequestID;
    c.Obj = SpecObj(spec, oldFirmware, obj);
    c.Data = record;
    if (spec.Checksum == TChecksumRule::Crc)
        c.SealCrc();
    else
        c.Checksum = spec.Checksum == TChecksumRule::None ? kChecksumNone : 0;
    return c;
}
// The identifier a row is sent under: "Save-" and "Load-" get the slot in decimal ("Save-6").
QString SpecIdentifier(const TCommandSpec &spec, std::uint8_t profile = 0);

// The identifier of a tracked request in captures and status lines: "RFWVer-0xF1".
QString RequestIdentifier(const QString &identifier, std::uint8_t reqID);
// The identifier of an acknowledgement: "Ack][0xE3" (shown as "[Ack][0xE3] -> 0xA3D5").
QString AckIdentifier(std::uint8_t reqID);

// ---- queued read request ----
struct TQueuedCommand
{
    TCommand<TEmpty> Data;                        // the complete 12-byte read frame
    std::uint8_t Size = 12;                       // bytes to send
    QString Identifier;                           // the command's identifier
    std::uint8_t PriorReqID = TReqId::NotChained; // the id whose reply must come first
    std::uint8_t ReqID = 0;                       // this request's own id
};

// ---- firmware version ----
struct TVersionReport
{
    std::uint8_t version = 0;
    std::uint8_t major = 0;
    std::uint8_t minor = 0;
    std::uint8_t release = 0;

    // "%d.%d.%d.%d"
    QString ToString() const;
    bool operator==(const TVersionReport &) const = default;
};
BRIM_RECORD(TVersionReport, BRIM_F(version), BRIM_F(major), BRIM_F(minor), BRIM_F(release))
static_assert(PayloadSizeOf<TVersionReport> == 4);
