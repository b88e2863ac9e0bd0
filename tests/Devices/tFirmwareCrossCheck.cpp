// The program's frame builder against the emulated firmware's own parser: every catalogue command,
// built as the program builds it, must pass the firmware's length, device-code and checksum checks.
#include "Devices/uPacketConsts.h"
#include "Platform/uVirtualFirmware.h"

#include <gtest/gtest.h>

#include <utility>

namespace {

// Picks the emulated firmware whose parser checks a command for the given device; active-page
// commands are checked against the pedal firmware.
TFirmwareProfile ProfileFor(TCmdDevice device)
{
    switch (device) {
    case TCmdDevice::WheelBase:
        return WheelBaseFirmware();
    case TCmdDevice::Pedals:
    case TCmdDevice::ActivePage:
        return PedalFirmware();
    case TCmdDevice::Handbrake:
        return HandbrakeFirmware();
    case TCmdDevice::Shifter:
        return ShifterFirmware();
    case TCmdDevice::Wheel:
        return SteeringWheelFirmware();
    case TCmdDevice::ButtonBox:
        return ButtonBoxFirmware();
    case TCmdDevice::Motion:
        return MotionFirmware();
    case TCmdDevice::Adapter:
        return AdapterFirmware();
    }
    // Reached only for a value outside the listed devices, giving a default profile.
    return {};
}

// Builds the frame for a command with an N-byte payload through the program's own builders, so the
// firmware parser sees exactly what would be sent.
template <std::size_t N> std::vector<std::uint8_t> WriteFrame(const TCommandSpec &spec, bool oldFirmware)
{
    TRawPayload<N> payload;
    // The pattern 3, 10, 17 and so on gives each payload position its own value, so the checksum
    // covers varied bytes.
    for (std::size_t i = 0; i < N; ++i)
        payload.Bytes[i] = std::uint8_t(i * 7 + 3);
    // Active-page writes other than telemetry carry an object byte of 8; every other command goes
    // without one.
    const std::optional<std::uint8_t> obj =
        spec.Device == TCmdDevice::ActivePage && spec.Action != TAction::Telemetry
            ? std::optional<std::uint8_t>(8)
            : std::nullopt;
    // Telemetry goes through its own builder only when N is the full payload size; the if
    // constexpr keeps BuildTelemetry from being compiled for other sizes, which fall through to
    // BuildWriteFromSpec.
    if constexpr (N == kMaxPayloadSize) {
        if (spec.Action == TAction::Telemetry) {
            const auto bytes = BuildTelemetry(payload).Bytes();
            return {bytes.begin(), bytes.end()};
        }
    }
    const auto bytes = BuildWriteFromSpec(spec, payload, 1, oldFirmware, obj).Bytes();
    return {bytes.begin(), bytes.end()};
}

// Turns the run-time spec.Size into a template argument: the fold makes one comparison per size,
// and only the equal one builds. For example, Size 4 calls WriteFrame<4>. A size outside Sizes
// leaves the frame empty, which the size assertion then catches.
template <std::size_t... Sizes>
std::vector<std::uint8_t> FrameOf(const TCommandSpec &spec, bool oldFirmware, std::index_sequence<Sizes...>)
{
    std::vector<std::uint8_t> frame;
    ((spec.Size == Sizes ? (void)(frame = WriteFrame<Sizes>(spec, oldFirmware)) : void()), ...);
    return frame;
}

} // namespace

TEST(FirmwareCrossCheck, EveryCatalogueCommandPassesTheFirmwareChecks)
{
    int checked = 0;
    for (const auto &spec : CommandCatalogue()) {
        for (bool oldFirmware : {false, true}) {
            // The old-firmware layout is checked for wheel-base commands only.
            if (oldFirmware && spec.Device != TCmdDevice::WheelBase)
                continue;
            std::vector<std::uint8_t> frame;
            // Commands without payload go through BuildFromSpec, with the same object byte of 8
            // for the active page.
            if (spec.Size == 0) {
                const auto obj =
                    spec.Device == TCmdDevice::ActivePage ? std::optional<std::uint8_t>(8) : std::nullopt;
                const auto b = BuildFromSpec(spec, 1, oldFirmware, obj).Bytes();
                frame.assign(b.begin(), b.end());
            } else {
                // The sequence covers payload sizes 0 to 52.
                frame = FrameOf(spec, oldFirmware, std::make_index_sequence<53>());
            }
            ASSERT_EQ(frame.size(), spec.FrameSize()) << std::string(spec.Identifier);
            // The exact size is asserted first; only then is the frame padded with zeros to the 64
            // bytes the parser reads.
            frame.resize(64, 0);
            const auto parsed = ParseFirmwareFrame(frame.data(), frame.size(), ProfileFor(spec.Device));
            EXPECT_TRUE(parsed.Valid)
                << std::string(spec.Identifier) << (oldFirmware ? " (old firmware)" : "") << ": "
                << parsed.Error.toStdString();
            EXPECT_EQ(parsed.Payload.size(), spec.Size);
            ++checked;
        }
    }
    // A floor on the frames checked, so a shrunken catalogue does not pass unnoticed.
    EXPECT_GT(checked, 60);
}

TEST(FirmwareCrossCheck, ReadAndAckBuildersMatchTheFirmware)
{
    // The wheel-base parser must give back the profile 6 and request 0xE3 passed to the builder.
    const auto read = BuildReadRequest(6, 0x03, 0, 0xE3).Bytes();
    std::vector<std::uint8_t> frame(read.begin(), read.end());
    frame.resize(64, 0);
    const auto r = ParseFirmwareFrame(frame.data(), frame.size(), WheelBaseFirmware());
    ASSERT_TRUE(r.Valid) << r.Error.toStdString();
    EXPECT_EQ(r.ProfileID, 6);
    EXPECT_EQ(r.RequestID, 0xE3);

    // An ack built for request 0xF2 must parse on the pedal firmware as an Ack naming that
    // request.
    const auto ack = BuildAck(0xF2, 8).Bytes();
    frame.assign(ack.begin(), ack.end());
    frame.resize(64, 0);
    const auto a = ParseFirmwareFrame(frame.data(), frame.size(), PedalFirmware());
    ASSERT_TRUE(a.Valid) << a.Error.toStdString();
    EXPECT_EQ(a.Action, FirmwareAction::Ack);
    EXPECT_EQ(a.RequestID, 0xF2);
}
