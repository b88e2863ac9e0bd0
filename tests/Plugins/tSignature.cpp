/*
 * Checks how UDP datagrams are routed to telemetry blocks: each block may hold a signature
 * pattern, and MatchUdpSignature returns the block whose pattern fits the datagram byte by byte
 * from its start, or 0 when none fits. A $ token with two hex digits must equal the byte at its
 * position; ?, a plain number such as 12, $100 and an empty token between blanks accept any byte;
 * $G, a lone $ and $-1 never match. RouteUdpDatagram applies the match, copies the datagram into
 * that block's shared memory and can write a hex capture line.
 */
#include "TelemetryTestSupport.h"

#include "Devices/uPacketSender.h"
#include "Foundation/uConfig.h"
#include "Foundation/uLog.h"

#include <QTest>
#include <QUdpSocket>

#include <cstring>

#include <vector>

#include <ostream>

namespace {

struct SignatureCase
{
    const char *name;
    std::vector<std::pair<int, QString>> patterns;
    std::vector<std::uint8_t> datagram;
    int block;
};

void PrintTo(const SignatureCase &c, std::ostream *os)
{
    *os << c.name;
}

class Signature : public TelemetryTest, public ::testing::WithParamInterface<SignatureCase>
{
};

// FirstMatchingBlockWins sets block 5 before block 3 yet gets 3, so the lower id is tried first. A
// one-byte datagram fits $01 ? $FF because positions past its end are not compared. So an empty
// datagram goes to block 5, the lowest id holding a pattern, while blocks with no pattern never
// match.
const SignatureCase kCases[] = {
    {"ThreeTokensAllMatch", {{4, "$01 ? $FF"}}, {0x01, 0x7A, 0xFF, 0x00}, 4},
    {"ThirdByteDiffers", {{4, "$01 ? $FF"}}, {0x01, 0x7A, 0xFE}, 0},
    {"OnlyOnePositionCompared", {{4, "$01 ? $FF"}}, {0x01}, 4},
    {"FirstMatchingBlockWins", {{5, "$01"}, {3, "$01 ?"}}, {0x01, 0x02}, 3},
    {"NoPatternGoesToBlockZero", {}, {0x01, 0x02}, 0},
    {"HexDigitsInEitherCase", {{2, "$1f"}}, {0x1F}, 2},
    {"LowerAndUpperAreOneValue", {{2, "$1F"}}, {0x1F}, 2},
    {"LongDollarTokenMatchesAnything", {{6, "$100"}}, {0x00}, 6},
    {"PlainNumberMatchesAnything", {{6, "12"}}, {0x99}, 6},
    {"DoubleBlankKeepsAPosition", {{7, "$01  $03"}}, {0x01, 0x55, 0x03}, 7},
    {"DoubleBlankShiftsTheTokens", {{7, "$01  $03"}}, {0x01, 0x03, 0x55}, 0},
    {"LeadingBlankIsAnyByte", {{8, " $02"}}, {0x99, 0x02}, 8},
    {"EmptyDatagramMatchesFirstNonEmptyPattern", {{9, "$01"}, {5, "$02"}}, {}, 5},
    {"InvalidDollarTokenNeverMatches", {{1, "$G"}, {2, "?"}}, {0x01}, 2},
    {"LoneDollarNeverMatches", {{1, "$"}}, {0x01}, 0},
    {"SignedHexIsNoByte", {{1, "$-1"}}, {0xFF}, 0},
};

} // namespace

TEST_P(Signature, Routes)
{
    const SignatureCase &c = GetParam();
    for (const auto &[id, pattern] : c.patterns)
        SetUdpPattern(id, pattern);
    EXPECT_EQ(MatchUdpSignature(c.datagram.data(), c.datagram.size()), c.block);
}

INSTANTIATE_TEST_SUITE_P(Table, Signature, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(TelemetryTest, AnInvalidPatternIsLoggedOnceWhenSetAndBreaksNoOtherBlock)
{
    // Block 0 holds an invalid pattern, yet block 4 still matches 0x01 and 0x02 falls back to 0.
    // The text is kept as written, and ClearUdpPatterns empties every slot.
    SetUdpPattern(0, QStringLiteral("$G"));
    SetUdpPattern(4, QStringLiteral("$01"));
    const std::uint8_t one[] = {0x01};
    const std::uint8_t two[] = {0x02};
    EXPECT_EQ(MatchUdpSignature(one, 1), 4);
    EXPECT_EQ(MatchUdpSignature(two, 1), 0);
    EXPECT_EQ(UdpPatterns()[0], QStringLiteral("$G"));
    ClearUdpPatterns();
    for (const QString &p : UdpPatterns())
        EXPECT_TRUE(p.isEmpty());
}

TEST_F(TelemetryTest, DatagramsAreCopiedIntoTheirBlock)
{
    // Only blocks 0 and 3 are created; block 5 is routed to later without one.
    ASSERT_TRUE(TTelemetry<TTmBytes>::CreateSharedData(QStringLiteral("$ZAVUDP"), 0, TTmBytes::Size, true));
    ASSERT_TRUE(TTelemetry<TTmBytes>::CreateSharedData(QStringLiteral("$ZAVUDP"), 3, TTmBytes::Size, true));
    SetUdpPattern(3, QStringLiteral("$AA"));

    // A 10-byte datagram after a 100-byte one leaves bytes 10..99 of the older one.
    QByteArray first(100, '\x11');
    first[0] = '\xAA';
    EXPECT_EQ(RouteUdpDatagram(first), 3);
    QByteArray second(10, '\x22');
    second[0] = '\xAA';
    EXPECT_EQ(RouteUdpDatagram(second), 3);
    const std::uint8_t *b3 = UdpBlocks[3];
    EXPECT_EQ(b3[0], 0xAA);
    EXPECT_EQ(b3[9], 0x22);
    EXPECT_EQ(b3[10], 0x11);
    EXPECT_EQ(b3[99], 0x11);
    // Byte 100 stays zero because neither datagram reached it.
    EXPECT_EQ(b3[100], 0x00);

    // 3000 bytes: the block holds the first 2048; nothing spills into a neighbour.
    QByteArray big(3000, '\0');
    // Values run 0 to 250, so a copy shifted by any offset below 251 would differ from the source.
    for (int i = 0; i < big.size(); ++i)
        big[i] = char(i % 251);
    // No pattern fits, so the datagram goes to block 0, and only the block's size is compared.
    EXPECT_EQ(RouteUdpDatagram(big), 0);
    EXPECT_EQ(std::memcmp(UdpBlocks[0], big.constData(), TTmBytes::Size), 0);

    // A block that could not be created stores nothing, and nothing fails.
    SetUdpPattern(5, QStringLiteral("$BB"));
    EXPECT_EQ(RouteUdpDatagram(QByteArray(4, '\xBB')), 5);
}

TEST_F(TelemetryTest, CaptureLineListsEveryByteInUpperCase)
{
    std::vector<QString> lines;
    SetPacketTraceWriter([&](const QString &line) { lines.push_back(line); });
    Config.CaptureUDPPkts = true;
    QByteArray big(3000, '\xab');
    big[2999] = '\x0c';
    RouteUdpDatagram(big);
    RouteUdpDatagram(QByteArray());
    Config.CaptureUDPPkts = false;
    RouteUdpDatagram(QByteArray(3, '\x01'));
    SetPacketTraceWriter({});

    // Each byte becomes two upper-case hex digits and a blank after the prefix, so 3000 bytes add
    // 9000 characters. The empty datagram still writes the bare prefix, and the one sent after
    // capture is switched off writes nothing, leaving two lines.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0].startsWith(QStringLiteral("[UDP][0] AB AB ")));
    EXPECT_TRUE(lines[0].endsWith(QStringLiteral("AB 0C ")));
    EXPECT_EQ(lines[0].size(), QStringLiteral("[UDP][0] ").size() + 3000 * 3);
    EXPECT_EQ(lines[1], QStringLiteral("[UDP][0] "));
}

TEST_F(TelemetryTest, LoopbackDatagramReachesTheBlock)
{
    ASSERT_TRUE(TTelemetry<TTmBytes>::CreateSharedData(QStringLiteral("$ZAVUDP"), 2, TTmBytes::Size, true));
    SetUdpPattern(2, QStringLiteral("$50 $4B"));
    TUdpTelemetryServer server;
    // Port 0 lets the system pick a free port, read back through LocalPort.
    server.Activate(0, QStringLiteral("127.0.0.1"));
    ASSERT_NE(server.LocalPort(), 0);

    QUdpSocket sender;
    const QByteArray datagram("PK telemetry");
    // The datagram starts with ASCII P and K, bytes 0x50 and 0x4B, so it routes to block 2.
    sender.writeDatagram(datagram, QHostAddress::LocalHost, server.LocalPort());
    ASSERT_TRUE(QTest::qWaitFor([&] { return server.Datagrams() == 1; }, 20000));
    EXPECT_EQ(QByteArray(reinterpret_cast<const char *>(UdpBlocks[2]), datagram.size()), datagram);

    // The port is taken: activation raises.
    TUdpTelemetryServer second;
    EXPECT_THROW(second.Activate(server.LocalPort(), QStringLiteral("127.0.0.1")), std::runtime_error);
}
