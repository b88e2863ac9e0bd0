#pragma once

#include "Foundation/uRecordFields.h"

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

class QUdpSocket;
class TvDevice;

// ---- the telemetry report ------------------------------------------------------------------

// What a game script publishes; also the payload of "WTmData". The wire image is 52 bytes at the
// fields' natural offsets with zero padding (TmReportBytes); the struct itself is never sent.
struct TmHidReport
{
    std::uint8_t ReportID = 0;
    std::uint8_t GameID = 0;
    float FinalFFB = 0;
    float Fuel = 0;
    float MaxFuel = 0;
    std::uint8_t Gear = 0;
    float Clutch = 0;
    float RPM = 0;
    float MaxRPM = 0;
    float SpeedKmh = 0;
    float TC = 0;
    float abs = 0;
    float BrakeBias = 0;
    std::uint8_t PitLimiterOn = 0;
    std::uint8_t IsInPitLane = 0;

    bool operator==(const TmHidReport &) const = default;
};
BRIM_RECORD(TmHidReport, BRIM_F(ReportID), BRIM_F(GameID), BRIM_F(FinalFFB), BRIM_F(Fuel), BRIM_F(MaxFuel),
            BRIM_F(Gear), BRIM_F(Clutch), BRIM_F(RPM), BRIM_F(MaxRPM), BRIM_F(SpeedKmh), BRIM_F(TC),
            BRIM_F(abs), BRIM_F(BrakeBias), BRIM_F(PitLimiterOn), BRIM_F(IsInPitLane))

inline constexpr std::size_t TmHidReportSize = 52;
using TTmReportBytes = std::array<std::uint8_t, TmHidReportSize>;

// u8 at 0, 1, 16, 48, 49; f32 little-endian at 4..44; padding zero.
TTmReportBytes TmReportBytes(const TmHidReport &report);
TmHidReport TmReportFromBytes(const std::uint8_t *bytes); // 52 bytes

// One UDP block.
struct TTmBytes
{
    static constexpr std::size_t Size = 2048;
    std::array<std::uint8_t, Size> Data{};
};

inline constexpr int UdpBlockCount = 10;
inline constexpr int TestBlockSize = 1024;
inline constexpr int RawReportSize = 64;

// ---- telemetry state (main thread) -----------------------------------------------------------

extern TmHidReport TmReport;                // decoded from the script's Report.Value
extern std::vector<std::uint8_t> TmRawData; // the script's "RAW"
extern int TmSendMode;                      // the script's "SendMode"; 1 selects the raw send
// The mapped UDP blocks by number, null until created; and the test block, null unless created.
extern std::array<std::uint8_t *, UdpBlockCount> UdpBlocks;
extern std::uint8_t *TestTmReport;

// The signature of each UDP block, empty when not set.
const std::array<QString, UdpBlockCount> &UdpPatterns();
// Stores a signature (id 0..9). A "$" token that is no hexadecimal byte ("$", "$G") makes the
// pattern never match; that is logged once here instead of failing every datagram later.
void SetUdpPattern(int id, const QString &pattern);
void ClearUdpPatterns();

// The block a datagram goes to: the first block whose signature matches, else 0.
int MatchUdpSignature(const std::uint8_t *data, std::size_t length);

// Copies one datagram into its block (at most 2048 bytes; later bytes of the block keep what they
// held) and writes the capture line when Plugins/CaptureUDPPkts is on. Answers the block number.
int RouteUdpDatagram(const QByteArray &datagram);

// Fills the TmHidReport in a test block with random values (u8 0..254, f32 from 0..2147483646).
void FillTestReport(std::uint8_t *block);

// ---- shared memory ---------------------------------------------------------------------------

// Creates (or adopts) the named block aName + id of Asize bytes and keeps its view: with IsGeneric
// in UdpBlocks[id] (only for id 0..9), else in TestTmReport. Answers whether the block exists.
bool CreateSharedDataBlock(const QString &aName, int id, int Asize, bool IsGeneric);

template <class T> class TTelemetry
{
public:
    static bool CreateSharedData(const QString &aName, int id, int Asize, bool IsGeneric)
    {
        return CreateSharedDataBlock(aName, id, Asize, IsGeneric);
    }
};

// ---- sending ----------------------------------------------------------------------------------

// The device of a page tag: 1 the wheel base, 6 the adapter, 9 the steering wheel; else none.
TvDevice *TelemetryTarget(int pageTag);
// "WTmData" through the device's send, silent.
void SendTmReport(TvDevice *device, const TmHidReport &report);
// One tick's send to the device of the active page: the raw 64 bytes (zero-padded when RAW is
// shorter) in raw mode when the device is open, else the report frame.
void SendToActiveDevice(int activePageTag);

// ---- the pump -------------------------------------------------------------------------------

// A 1 ms pump. A pacing thread sleeps to absolute deadlines and hands each tick to the main thread
// (at most one pending), so the script and the send run there and ticks never overlap; a slow tick
// stretches the interval instead of queueing a burst. Start and Stop are idempotent; a tick in
// progress finishes.
class TTelemetryEngine : public QObject
{
    Q_OBJECT
public:
    static constexpr int IntervalMs = 1;

    explicit TTelemetryEngine(QObject *owner = nullptr);
    ~TTelemetryEngine() override;

    void Start();
    void Stop();
    bool Running() const { return m_enabled.load(); }

    // Step 2 of a tick (the plug-in manager's Exec) and step 3 (the send).
    void SetScriptRunner(std::function<void()> run) { m_runScript = std::move(run); }
    void SetSender(std::function<void()> send) { m_send = std::move(send); }

    // One tick, on the main thread.
    void TimerTick();
    std::uint64_t Ticks() const { return m_ticks.load(); }

private:
    void Pace(std::stop_token stop);

    std::function<void()> m_runScript;
    std::function<void()> m_send;
    std::atomic<bool> m_enabled{false};
    std::atomic<bool> m_pending{false};
    std::atomic<std::uint64_t> m_ticks{0};
    std::mutex m_mutex;
    std::condition_variable_any m_changed;
    std::jthread m_thread; // started with the first Start, kept while stopped
};

extern QPointer<TTelemetryEngine> TelemetryEngine;

// ---- the UDP server ---------------------------------------------------------------------------

// Receives game datagrams on the main thread and routes each into its block.
class TUdpTelemetryServer : public QObject
{
    Q_OBJECT
public:
    explicit TUdpTelemetryServer(QObject *owner = nullptr);
    // Binds all local IPv4 addresses (or `address`); raises std::runtime_error when the port is taken.
    void Activate(quint16 port, const QString &address = {});
    quint16 LocalPort() const;
    std::uint64_t Datagrams() const { return m_datagrams; }

private:
    void ReadPending();

    QUdpSocket *m_socket;
    QByteArray m_buffer;
    std::uint64_t m_datagrams = 0;
};
