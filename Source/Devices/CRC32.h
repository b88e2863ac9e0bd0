#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

// The command checksum: reflected CRC-32 (polynomial 0xEDB88320, standard table) without the
// usual pre- and post-inversion. The caller starts the value at 0 and stores the result as is,
// so this is not zlib's crc32 (that one equals ~CrcUpdate(~0u) over the same bytes).
void CrcUpdate(const void *data, std::size_t count, std::uint32_t &crc);

// One-shot form: the checksum of bytes started at 0.
std::uint32_t CommandCrc(std::span<const std::uint8_t> bytes);

// The table entry i (entry 1 is 0x77073096); exposed for tests.
std::uint32_t CrcTableEntry(std::uint8_t i);
