/*
 * Moves telemetry from UDP datagrams and shared memory out to the wheel devices.
 * TUdpTelemetryServer reads each datagram and routes it by signature match into one of the mapped
 * shared-memory views in UdpBlocks. TTelemetryEngine runs a pacing thread that queues TimerTick
 * onto the engine's own thread once per IntervalMs. Each tick may fill the test block, then runs
 * the script callback and the send callback. Reports become bytes through fixed offset tables,
 * little-endian. UdpBlocks and TestTmReport stay null until CreateSharedDataBlock maps their
 * blocks, and routing and test filling skip null views.
 */
#include "Plugins/uTelemetry.h"

#include "Devices/uDevTypes.h"
#include "Devices/uDeviceConsts.h"
#include "Devices/uPacketConsts.h"
#include "Devices/uPacketSender.h"
#include "Foundation/uConfig.h"
#include "Foundation/uLog.h"
#include "Foundation/uWorkerThreads.h"
#include "Platform/PreciseSleep.h"
#include "Platform/SharedMemory.h"
#include "Platform/ThreadName.h"
#include "Platform/uForkDrop.h"

#include <QHostAddress>
#include <QRandomGenerator>
#include <QUdpSocket>
#include <QtEndian>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>

// The structured report SendToActiveDevice sends when raw sending is off or the device has no HID
// handle.
TmHidReport TmReport;
// Raw bytes for raw sending: truncated or zero-padded to RawReportSize at send time.
std::vector<std::uint8_t> TmRawData;
// 1 selects raw sending, just as the EnableSendingRawTelemetryData setting does.
int TmSendMode = 0;
// One mapped view per routing slot; a slot with a null view receives nothing.
std::array<std::uint8_t *, UdpBlockCount> UdpBlocks{};
// The non-generic block's view, overwritten with random values each tick while EnableTestSharedMem
// is set.
std::uint8_t *TestTmReport = nullptr;
QPointer<TTelemetryEngine> TelemetryEngine;

namespace {

// ---- report layout ----

struct TByteField
{
    // Where the field lives in the struct and the byte offset it takes in the serialized report.
    std::uint8_t TmHidReport::*member;
    std::size_t offset;
};
struct TRealField
{
    float TmHidReport::*member;
    std::size_t offset;
};

constexpr TByteField kByteFields[] = {
    {&TmHidReport::ReportID, 0},      {&TmHidReport::GameID, 1},       {&TmHidReport::Gear, 16},
    {&TmHidReport::PitLimiterOn, 48}, {&TmHidReport::IsInPitLane, 49},
};
// Each float takes four bytes, so FinalFFB fills 4..7 and BrakeBias fills 44..47; bytes 2..3 and
// 17..19 belong to no field.
constexpr TRealField kRealFields[] = {
    {&TmHidReport::FinalFFB, 4},   {&TmHidReport::Fuel, 8}, {&TmHidReport::MaxFuel, 12},
    {&TmHidReport::Clutch, 20},    {&TmHidReport::RPM, 24}, {&TmHidReport::MaxRPM, 28},
    {&TmHidReport::SpeedKmh, 32},  {&TmHidReport::TC, 36},  {&TmHidReport::abs, 40},
    {&TmHidReport::BrakeBias, 44},
};

// ---- signatures ----

// One parsed signature: per position the byte it demands, or none for "any byte".
struct TSignature
{
    std::vector<std::optional<std::uint8_t>> Tokens;
    bool Valid = true; // false: a "$" token is no hexadecimal byte; the pattern never matches
    // An empty pattern matches nothing, just as an invalid one does.
    bool Empty = true;
};

// The text and parsed form of each slot's pattern, kept in step only by SetUdpPattern.
std::array<QString, UdpBlockCount> g_patterns;
std::array<TSignature, UdpBlockCount> g_signatures;

TSignature ParseSignature(const QString &pattern)
{
    TSignature sig;
    sig.Empty = pattern.isEmpty();
    if (sig.Empty)
        return sig;
    // Every single blank splits, so doubled, leading and trailing blanks give empty tokens.
    for (const QString &token : pattern.split(QLatin1Char(' '), Qt::KeepEmptyParts)) {
        // Only "$" plus at most two characters can be a byte: "$1F" gives 0x1F, while "?", "AB"
        // and "$1FF" are all wildcards.
        if (token == QLatin1String("?") || token.size() > 3 || !token.startsWith(QLatin1Char('$'))) {
            sig.Tokens.emplace_back(std::nullopt);
            continue;
        }
        bool ok = false;
        const uint value = token.mid(1).toUInt(&ok, 16);
        // toUInt would take a sign or blanks; a byte token is hexadecimal digits only.
        const bool digitsOnly = token.size() > 1 && std::all_of(token.begin() + 1, token.end(), [](QChar c) {
                                    return std::isxdigit(static_cast<unsigned char>(c.toLatin1())) != 0;
                                });
        if (!ok || !digitsOnly) {
            sig.Valid = false;
            sig.Tokens.emplace_back(std::nullopt);
            continue;
        }
        // At most two hexadecimal digits, so the value always fits a byte.
        sig.Tokens.emplace_back(static_cast<std::uint8_t>(value));
    }
    return sig;
}

bool Matches(const TSignature &sig, const std::uint8_t *data, std::size_t length)
{
    if (sig.Empty || !sig.Valid)
        return false;
    // Only the overlapping prefix is compared: "$01 ? $FF" matches the datagram 01 02, and an
    // empty datagram matches any valid pattern.
    const std::size_t n = std::min(sig.Tokens.size(), length);
    for (std::size_t k = 0; k < n; ++k)
        if (sig.Tokens[k] && *sig.Tokens[k] != data[k])
            return false;
    return true;
}

// ---- shared memory ----

// Views stay mapped for the life of the process.
std::vector<std::unique_ptr<TSharedMemoryBlock>> &Blocks()
{
    // Owning the blocks here keeps the raw pointers in UdpBlocks and TestTmReport valid.
    static std::vector<std::unique_ptr<TSharedMemoryBlock>> blocks;
    return blocks;
}

} // namespace

// ---- report --------------------------------------------------------------------------------

TTmReportBytes TmReportBytes(const TmHidReport &report)
{
    // Zero-initialized, so bytes no field covers go out as zero.
    TTmReportBytes bytes{};
    for (const TByteField &f : kByteFields)
        bytes[f.offset] = report.*(f.member);
    for (const TRealField &f : kRealFields)
        qToLittleEndian(report.*(f.member), bytes.data() + f.offset);
    return bytes;
}

TmHidReport TmReportFromBytes(const std::uint8_t *bytes)
{
    TmHidReport report;
    for (const TByteField &f : kByteFields)
        report.*(f.member) = bytes[f.offset];
    for (const TRealField &f : kRealFields)
        report.*(f.member) = qFromLittleEndian<float>(bytes + f.offset);
    return report;
}

void FillTestReport(std::uint8_t *block)
{
    if (!block)
        return;
    TmHidReport r;
    auto *rng = QRandomGenerator::global();
    for (const TByteField &f : kByteFields)
        r.*(f.member) = static_cast<std::uint8_t>(rng->bounded(255));
    for (const TRealField &f : kRealFields)
        r.*(f.member) = static_cast<float>(rng->bounded(2147483647));
    const TTmReportBytes bytes = TmReportBytes(r);
    // The block must be at least as large as the serialized report.
    std::memcpy(block, bytes.data(), bytes.size());
}

// ---- signatures ------------------------------------------------------------------------------

const std::array<QString, UdpBlockCount> &UdpPatterns()
{
    return g_patterns;
}

void SetUdpPattern(int id, const QString &pattern)
{
    // Out-of-range ids are ignored without a log line.
    if (id < 0 || id >= UdpBlockCount)
        return;
    g_patterns[static_cast<std::size_t>(id)] = pattern;
    g_signatures[static_cast<std::size_t>(id)] = ParseSignature(pattern);
    // An invalid pattern is still stored and shown; it simply never matches.
    if (!g_signatures[static_cast<std::size_t>(id)].Valid)
        LogMsg(LogLevel::Warn,
               QStringLiteral("Pattern %1 of shared memory block %2 has a \"$\" token that is no hexadecimal "
                              "byte; it will match no packet")
                   .arg(pattern)
                   .arg(id),
               true);
}

void ClearUdpPatterns()
{
    // With every pattern empty, no slot matches and every datagram routes to slot 0.
    for (int i = 0; i < UdpBlockCount; ++i)
        SetUdpPattern(i, QString());
}

int MatchUdpSignature(const std::uint8_t *data, std::size_t length)
{
    // The lowest matching slot wins.
    for (int i = 0; i < UdpBlockCount; ++i)
        if (Matches(g_signatures[static_cast<std::size_t>(i)], data, length))
            return i;
    // Slot 0 is also the fallback, so a result of 0 does not tell a match from no match.
    return 0;
}

int RouteUdpDatagram(const QByteArray &datagram)
{
    const auto *data = reinterpret_cast<const std::uint8_t *>(datagram.constData());
    const auto length = static_cast<std::size_t>(datagram.size());
    const int block = MatchUdpSignature(data, length);
    if (std::uint8_t *view = UdpBlocks[static_cast<std::size_t>(block)])
        std::memcpy(view, data, std::min(length, TTmBytes::Size));
    if (Config.CaptureUDPPkts.load()) {
        // Every byte, also those past the block's end, each followed by a blank.
        QString line = QStringLiteral("[UDP][%1] ").arg(block);
        line.reserve(line.size() + static_cast<qsizetype>(length) * 3);
        // toHex puts blanks only between bytes, so a trailing blank is added: bytes 0A FF in slot
        // 2 trace as "[UDP][2] 0A FF ".
        line += QString::fromLatin1(datagram.toHex(' ').toUpper());
        if (length > 0)
            line += QLatin1Char(' ');
        WritePacketTrace(line);
    }
    return block;
}

// ---- shared memory ---------------------------------------------------------------------------

bool CreateSharedDataBlock(const QString &aName, int id, int Asize, bool IsGeneric)
{
    // The mapping name is the prefix with the decimal id appended.
    const QString name = aName + QString::number(id);
    try {
        auto block = TSharedMemoryBlock::Open(name, static_cast<std::size_t>(Asize));
        if (IsGeneric) {
            // A generic block whose id is out of range is still opened and kept, but nothing
            // routes into it.
            if (id >= 0 && id < UdpBlockCount)
                UdpBlocks[static_cast<std::size_t>(id)] = block->Data();
        } else {
            // A later non-generic block replaces the test target whatever its id.
            TestTmReport = block->Data();
        }
        Blocks().push_back(std::move(block));
        return true;
    } catch (const std::exception &e) {
        // The caller shows its own line; the reason goes to the file.
        LogMsg(LogLevel::Error, QString::fromLocal8Bit(e.what()), false);
        return false;
    }
}

// ---- sending ----------------------------------------------------------------------------------

TvDevice *TelemetryTarget(int pageTag)
{
    switch (pageTag) {
    case PageTags::Base:
        return WheelBaseDevice;
    case PageTags::Adapter:
        return AdapterDevice;
    case PageTags::Wheel:
        return WheelDevice;
    default:
        return nullptr;
    }
}

void SendTmReport(TvDevice *device, const TmHidReport &report)
{
    if (!device)
        return;
    TRawPayload<TmHidReportSize> payload;
    payload.Bytes = TmReportBytes(report);
    device->Send(BuildTelemetry(payload), QStringLiteral("WTmData"), true);
}

void SendToActiveDevice(int activePageTag)
{
    TvDevice *device = TelemetryTarget(activePageTag);
    if (!device)
        return;
    // Raw needs a HID handle; without one the structured report is sent even in raw mode.
    const bool raw = Config.EnableSendingRawTelemetryData.load() || TmSendMode == 1;
    if (raw && device->HidDev()) {
        // A shorter RAW value is zero-padded rather than read past its end.
        std::array<std::uint8_t, RawReportSize> bytes{};
        std::copy_n(TmRawData.begin(), std::min<std::size_t>(TmRawData.size(), bytes.size()), bytes.begin());
        device->Send(std::span<const std::uint8_t>(bytes), QStringLiteral("WTmData"), true);
        return;
    }
    SendTmReport(device, TmReport);
}

// ---- the pump -------------------------------------------------------------------------------

TTelemetryEngine::TTelemetryEngine(QObject *owner) : QObject(owner)
{
    setObjectName(QStringLiteral("TelemetryEngine"));
}

TTelemetryEngine::~TTelemetryEngine()
{
    // Clearing the flag first ends the inner pacing loop; request_stop then wakes the stop-aware
    // wait.
    m_enabled = false;
    if (m_thread.joinable()) {
        m_thread.request_stop();
        m_changed.notify_all();
        m_thread.join();
    }
}

void TTelemetryEngine::Start()
{
    {
        std::lock_guard lock(m_mutex);
        m_enabled = true;
        // The thread is created once; later calls only re-enable it and wake it.
        if (!m_thread.joinable())
            m_thread = std::jthread([this, mark = TWorkerThreadMark()](std::stop_token stop) { Pace(stop); });
    }
    m_changed.notify_all();
}

void TTelemetryEngine::Stop()
{
    std::lock_guard lock(m_mutex);
    // No notification is needed: the pacing loop sees the cleared flag after its current sleep and
    // goes back to waiting.
    m_enabled = false;
}

void TTelemetryEngine::Pace(std::stop_token stop)
{
    using Clock = std::chrono::steady_clock;
    constexpr auto period = std::chrono::milliseconds(IntervalMs);
    SetCurrentThreadName(QStringLiteral("telemetry pump"));
    UseFineTimerSlack();
    while (!stop.stop_requested()) {
        {
            std::unique_lock lock(m_mutex);
            // Returns false when a stop is requested before the flag is set, which ends the
            // thread.
            if (!m_changed.wait(lock, stop, [this] { return m_enabled.load(); }))
                return;
        }
        Clock::time_point next = Clock::now();
        while (!stop.stop_requested() && m_enabled.load()) {
            next += period;
            const auto now = Clock::now();
            // More than a period late (a long tick, a suspended machine): start afresh, no burst.
            if (now > next + period)
                next = now;
            while (Clock::now() < next && !stop.stop_requested())
                SleepUntil(next);
            // m_pending allows only one queued tick at a time; a period that ends while one is
            // still waiting is skipped.
            if (!m_enabled.load() || m_pending.exchange(true))
                continue;
            QMetaObject::invokeMethod(
                this,
                [this] {
                    // Checked again because Stop may land between queueing and running.
                    if (m_enabled.load())
                        TimerTick();
                    // Cleared even when the tick was skipped, so the next period can queue again.
                    m_pending = false;
                },
                Qt::QueuedConnection);
        }
    }
}

void TTelemetryEngine::TimerTick()
{
    try {
        if (Config.EnableTestSharedMem.load() && TestTmReport)
            FillTestReport(TestTmReport);
        // A failing script stops the pump, but this tick still sends.
        if (m_runScript)
            m_runScript();
        if (m_send)
            m_send();
        // Counted only when the whole tick finished without throwing.
        m_ticks.fetch_add(1, std::memory_order_relaxed);
    } catch (const std::exception &e) {
        LogException(QStringLiteral("TelemetryTick"), e);
    }
}

// ---- the UDP server ---------------------------------------------------------------------------

TUdpTelemetryServer::TUdpTelemetryServer(QObject *owner) : QObject(owner), m_socket(new QUdpSocket(this))
{
    setObjectName(QStringLiteral("IdUDPServer1"));
    connect(m_socket, &QUdpSocket::readyRead, this, [this] {
        try {
            ReadPending();
        } catch (const std::exception &e) {
            LogException(QStringLiteral("IdUDPServer1UDPRead"), e);
        }
    });
}

void TUdpTelemetryServer::Activate(quint16 port, const QString &address)
{
    // An empty address binds every IPv4 interface.
    const QHostAddress host = address.isEmpty() ? QHostAddress(QHostAddress::AnyIPv4) : QHostAddress(address);
    // A failed bind is thrown with Qt's reason, so the caller must catch it.
    if (!m_socket->bind(host, port))
        throw std::runtime_error(
            QStringLiteral("Could not bind socket. %1").arg(m_socket->errorString()).toStdString());
    // The port is the program's: a process a plug-in forks must not keep it taken.
    DropAtFork(int(m_socket->socketDescriptor()));
}

quint16 TUdpTelemetryServer::LocalPort() const
{
    return m_socket->localPort();
}

void TUdpTelemetryServer::ReadPending()
{
    while (m_socket->hasPendingDatagrams()) {
        const qint64 size = m_socket->pendingDatagramSize();
        // A negative size, which signals an error, is clamped to an empty buffer.
        m_buffer.resize(std::max<qint64>(size, 0));
        const qint64 got = m_socket->readDatagram(m_buffer.data(), m_buffer.size());
        // On a read error the loop stops, and any remaining datagrams wait for the next readyRead.
        if (got < 0)
            break;
        // Trimmed to the bytes actually received before routing.
        m_buffer.resize(got);
        ++m_datagrams;
        RouteUdpDatagram(m_buffer);
    }
}
