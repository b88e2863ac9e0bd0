#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

// The button box's configuration record, the payload of "ButtonBoxConf" and of reply kind 1:
// the LED block that also opens the steering wheel's record.
//   0 EnableLED u8 (0/1) | 1 FadeColor i32 LE, 0x00BBGGRR | 5 LedBrightness u8 | 6 LedSpeed u8
//   7 LEDEffects u32 LE (bits 31..20)
struct TButtonBoxConfig
{
    static constexpr std::size_t Size = 11;

    bool EnableLED = false;
    std::uint32_t FadeColor = 0;
    std::uint8_t LedBrightness = 0;
    std::uint8_t LedSpeed = 0;
    std::uint32_t LEDEffects = 0;

    // Empty when fewer than Size bytes are given.
    static std::optional<TButtonBoxConfig> Decode(std::span<const std::uint8_t> bytes);
    std::array<std::uint8_t, Size> Encode() const;

    bool operator==(const TButtonBoxConfig &) const = default;
};

// Live state of the button box (input report 1, data bytes 0..7) and the first 8 bytes of the
// steering wheel's live report. Button n is Buttons bit n below 32, EncButtons bit n - 32 from 32 on.
struct TButtonList
{
    static constexpr std::size_t Size = 8;

    std::uint32_t Buttons = 0;
    std::uint32_t EncButtons = 0;

    static std::optional<TButtonList> Decode(std::span<const std::uint8_t> bytes);
    bool IsPressed(int button) const;

    bool operator==(const TButtonList &) const = default;
};
