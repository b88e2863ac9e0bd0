#include "Pages/fButtonBox.h"

#include "Pages/uLedButtons.h"

#include <QtEndian>

std::optional<TButtonBoxConfig> TButtonBoxConfig::Decode(std::span<const std::uint8_t> bytes)
{
    if (bytes.size() < Size)
        return std::nullopt;
    TButtonBoxConfig rec;
    rec.EnableLED = bytes[0] != 0;
    rec.FadeColor = qFromLittleEndian<std::uint32_t>(bytes.data() + 1);
    rec.LedBrightness = bytes[5];
    rec.LedSpeed = bytes[6];
    rec.LEDEffects = qFromLittleEndian<std::uint32_t>(bytes.data() + 7);
    return rec;
}

std::array<std::uint8_t, TButtonBoxConfig::Size> TButtonBoxConfig::Encode() const
{
    std::array<std::uint8_t, Size> out{};
    out[0] = EnableLED ? 1 : 0;
    qToLittleEndian<std::uint32_t>(FadeColor, out.data() + 1);
    out[5] = LedBrightness;
    out[6] = LedSpeed;
    qToLittleEndian<std::uint32_t>(LEDEffects, out.data() + 7);
    return out;
}

std::optional<TButtonList> TButtonList::Decode(std::span<const std::uint8_t> bytes)
{
    if (bytes.size() < Size)
        return std::nullopt;
    TButtonList list;
    list.Buttons = qFromLittleEndian<std::uint32_t>(bytes.data());
    list.EncButtons = qFromLittleEndian<std::uint32_t>(bytes.data() + 4);
    return list;
}

bool TButtonList::IsPressed(int button) const
{
    if (button < 0 || button >= 64)
        return false;
    return button < 32 ? IsBitSet(Buttons, static_cast<std::uint8_t>(button))
                       : IsBitSet(EncButtons, static_cast<std::uint8_t>(button - 32));
}
