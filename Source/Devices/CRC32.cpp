/*
 * Builds the reflected CRC-32 lookup table at compile time and folds bytes through it one at a
 * time. The running value is carried in and out through a reference, so a message can be
 * checksummed in chunks; CommandCrc is the single call that starts at 0.
 */
#include "Devices/CRC32.h"

#include <array>

namespace {

constexpr std::array<std::uint32_t, 256> MakeTable()
{
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i;
        for (int bit = 0; bit < 8; ++bit)
            c = (c & 1u) ? (0xEDB88320u ^ (c >> 1)) : (c >> 1);
        table[i] = c;
    }
    return table;
}

constexpr auto kTable = MakeTable();
static_assert(kTable[1] == 0x77073096u);
static_assert(kTable[255] == 0x2D02EF8Du);

} // namespace

void CrcUpdate(const void *data, std::size_t count, std::uint32_t &crc)
{
    const auto *bytes = static_cast<const std::uint8_t *>(data);
    std::uint32_t value = crc;
    for (std::size_t i = 0; i < count; ++i)
        value = kTable[(value ^ bytes[i]) & 0xFFu] ^ (value >> 8);
    crc = value;
}

std::uint32_t CommandCrc(std::span<const std::uint8_t> bytes)
{
    std::uint32_t crc = 0;
    CrcUpdate(bytes.data(), bytes.size(), crc);
    return crc;
}

std::uint32_t CrcTableEntry(std::uint8_t i)
{
    return kTable[i];
}
