// A game's UDP telemetry datagram and its way into the shared blocks: the signature match that picks
// the block, the copy into it and the capture line. The input's first byte says how many block
// signatures are set (low two bits), whether capture is on (0x80) and whether the odd blocks are
// missing (0x40); each signature is then an id byte, a length byte and that many bytes of text; the
// rest is the datagram.
// Owns: Source/Plugins/uTelemetry.cpp MatchUdpSignature RouteUdpDatagram

#include "Devices/uPacketSender.h"
#include "Foundation/uConfig.h"
#include "Plugins/uTelemetry.h"
#include "support/FuzzSupport.h"

#include <QByteArray>
#include <QString>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

namespace {

// Each block its own allocation of exactly the block's size, so a copy past its end is caught.
std::array<std::vector<std::uint8_t>, UdpBlockCount> g_blocks;
std::vector<QString> g_lines;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    FuzzInit();
    for (auto &block : g_blocks)
        block.assign(TTmBytes::Size, 0);
    SetPacketTraceWriter([](const QString &line) { g_lines.push_back(line); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size == 0)
        return 0;
    const std::uint8_t flags = data[0];
    std::size_t pos = 1;
    ClearUdpPatterns();
    for (int k = 0; k < (flags & 3) && pos + 2 <= size; ++k) {
        const int id = data[pos] % UdpBlockCount;
        const std::size_t length = std::min<std::size_t>(data[pos + 1], size - pos - 2);
        SetUdpPattern(id,
                      QString::fromLatin1(reinterpret_cast<const char *>(data + pos + 2), qsizetype(length)));
        pos += 2 + length;
    }
    const QByteArray datagram = FuzzBytes(data + pos, size - pos);
    const auto *bytes = reinterpret_cast<const std::uint8_t *>(datagram.constData());
    const std::size_t length = std::size_t(datagram.size());

    for (int i = 0; i < UdpBlockCount; ++i)
        UdpBlocks[std::size_t(i)] = (flags & 0x40) && (i % 2) ? nullptr : g_blocks[std::size_t(i)].data();
    const auto before = g_blocks;
    Config.CaptureUDPPkts = (flags & 0x80) != 0;
    g_lines.clear();

    int block = -1;
    FuzzNeverThrows([&] { block = RouteUdpDatagram(datagram); });

    // The block is one of the ten, the one the signatures pick; a signature that picks it is set.
    FUZZ_CHECK(block >= 0 && block < UdpBlockCount);
    FUZZ_CHECK(block == MatchUdpSignature(bytes, length));
    FUZZ_CHECK(block == 0 || !UdpPatterns()[std::size_t(block)].isEmpty());
    // Only that block changed, and only its first bytes: the datagram, cut at the block's end.
    const std::size_t copied = std::min(length, TTmBytes::Size);
    for (int i = 0; i < UdpBlockCount; ++i) {
        const auto &now = g_blocks[std::size_t(i)];
        const auto &old = before[std::size_t(i)];
        if (i == block && UdpBlocks[std::size_t(i)]) {
            FUZZ_CHECK(std::equal(bytes, bytes + copied, now.begin()));
            FUZZ_CHECK(std::equal(now.begin() + std::ptrdiff_t(copied), now.end(),
                                  old.begin() + std::ptrdiff_t(copied)));
        } else {
            FUZZ_CHECK(now == old);
        }
    }
    // Capture: one line with every byte, also those past the block's end.
    if (flags & 0x80) {
        FUZZ_CHECK(g_lines.size() == 1);
        QString expected =
            QStringLiteral("[UDP][%1] ").arg(block) + QString::fromLatin1(datagram.toHex(' ').toUpper());
        if (length > 0)
            expected += QLatin1Char(' ');
        FUZZ_CHECK(g_lines.front() == expected);
    } else {
        FUZZ_CHECK(g_lines.empty());
    }
    return 0;
}
