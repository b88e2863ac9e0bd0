#pragma once

#include <QObject>

#include <cstdint>
#include <functional>
#include <mutex>
#include <unordered_map>

class QTimer;

// One counting window of a key.
struct TLimit
{
    std::int32_t Remaining = 0;      // reports still allowed in the window
    std::uint64_t FirstReceived = 0; // ms tick: when the window began
    std::uint64_t LastReceived = 0;  // ms tick: the last counted report
};

// Per-key report windows. The report that opens a window does not count down, so a window lets
// Limit + 1 reports through; it ends at the first purge tick (every 20 ms) at or after Rate ms
// from its first report. Check runs on every handler thread at once, the purge on the main
// thread; one mutex guards the table.
class TRateLimiter : public QObject
{
public:
    using Clock = std::function<std::uint64_t()>; // milliseconds, monotonic

    explicit TRateLimiter(QObject *owner = nullptr, Clock clock = {});
    ~TRateLimiter() override;

    // Run or halt the 20 ms purge timer (main thread). Stop halts the purging, not the counting.
    // While started the timer ticks only when there are windows to purge: an idle program does
    // not wake 50 times a second for nothing.
    void Start();
    void Stop();
    bool Started() const;

    // The key is the 32-bit sum of the two (carry dropped), so pairs with equal sums share a window.
    static std::uint64_t GenID(std::uint32_t PID, std::uint32_t PacketID);
    // True = drop. Disabled: false, nothing counted.
    bool Check(std::uint32_t PID, std::uint32_t PacketID);
    void Add(std::uint32_t PID, std::uint32_t PacketID);

    // One purge tick: drops every window that has run Rate ms (all of them when Rate is negative).
    void PurgeExpired();
    // The purge timer ticks right now (it waits while there is nothing to purge).
    bool TimerActive() const;
    void PurgeExpired(std::uint64_t now);

    int Limit() const;
    void SetLimit(int limit);
    int Rate() const;
    void SetRate(int rateMs);
    bool Enabled() const;
    void SetEnabled(bool enabled);

    std::size_t Count() const;
    bool Lookup(std::uint64_t key, TLimit &out) const;

    static constexpr int kPurgeIntervalMs = 20;

private:
    void AddLocked(std::uint64_t key, std::uint64_t now);

    Clock m_clock;
    mutable std::mutex m_mutex;
    std::unordered_map<std::uint64_t, TLimit> FQueueItems;
    int FLimit = 100;
    int FRateDuration = 1000;
    bool FEnabled = false;
    bool m_started = false;      // Start() was called (guarded by m_mutex)
    bool m_timerRunning = false; // the timer runs or its start is queued (guarded by m_mutex)
    QTimer *FTimer = nullptr;
};
