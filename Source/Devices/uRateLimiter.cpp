/*
 * Counts reports per key in time windows and tells a caller whether a report should be dropped.
 * Check and Add take the one mutex, then find or open the key's window and count it down. The
 * purge timer belongs to this object and runs on its thread. It erases windows older than Rate and
 * stops itself once the table is empty. The first new window queues the timer's start again.
 * m_timerRunning, shared by Start, Stop, AddLocked and the purge, keeps that start from being
 * queued twice. The clock can be replaced; by default it is steady_clock in milliseconds.
 */
#include "Devices/uRateLimiter.h"

#include "Foundation/uLog.h"

#include <QMetaObject>
#include <QThread>
#include <QTimer>

#include <chrono>

namespace {

// The default clock: monotonic milliseconds, so window ages never go negative.
std::uint64_t SteadyMs()
{
    using namespace std::chrono;
    return static_cast<std::uint64_t>(
        duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

} // namespace

TRateLimiter::TRateLimiter(QObject *owner, Clock clock)
    : QObject(owner), m_clock(clock ? std::move(clock) : Clock(SteadyMs))
{
    FQueueItems.reserve(1024);
    FTimer = new QTimer(this);
    FTimer->setObjectName(QStringLiteral("TimerRatePurge"));
    FTimer->setInterval(kPurgeIntervalMs);
    // The exception is logged here rather than left to leave the Qt event loop from a timer slot.
    connect(FTimer, &QTimer::timeout, this, [this] {
        try {
            PurgeExpired();
        } catch (const std::exception &e) {
            LogException(QStringLiteral("RateLimiter purge"), e);
        }
    });
}

TRateLimiter::~TRateLimiter() = default;

void TRateLimiter::Start()
{
    std::lock_guard lock(m_mutex);
    m_started = true;
    // With an empty table the timer stays off; AddLocked starts it when the first window opens.
    m_timerRunning = !FQueueItems.empty();
    if (m_timerRunning)
        FTimer->start();
}

void TRateLimiter::Stop()
{
    std::lock_guard lock(m_mutex);
    m_started = false;
    m_timerRunning = false;
    FTimer->stop();
}

bool TRateLimiter::Started() const
{
    std::lock_guard lock(m_mutex);
    return m_started;
}

bool TRateLimiter::TimerActive() const
{
    return FTimer->isActive();
}

std::uint64_t TRateLimiter::GenID(std::uint32_t PID, std::uint32_t PacketID)
{
    // Example: GenID(5, 3) and GenID(3, 5) both give 8, and 0xFFFFFFFF + 2 wraps to 1.
    return static_cast<std::uint32_t>(PID + PacketID);
}

bool TRateLimiter::Check(std::uint32_t PID, std::uint32_t PacketID)
{
    std::lock_guard lock(m_mutex);
    if (!FEnabled)
        return false;
    const auto key = GenID(PID, PacketID);
    const auto now = m_clock();
    auto it = FQueueItems.find(key);
    if (it != FQueueItems.end()) {
        // A negative Rate never counts as an open window.
        const bool open = FRateDuration >= 0 && now - it->second.FirstReceived < std::uint64_t(FRateDuration);
        // Example with Limit 2: the first report opens at Remaining 2, the next two bring it to 0,
        // and the fourth is dropped. A closed window still in the table is counted on by
        // AddLocked, not reopened, until the purge erases it.
        if (open && it->second.Remaining <= 0)
            return true;
    }
    AddLocked(key, now);
    return false;
}

void TRateLimiter::Add(std::uint32_t PID, std::uint32_t PacketID)
{
    std::lock_guard lock(m_mutex);
    AddLocked(GenID(PID, PacketID), m_clock());
}

void TRateLimiter::AddLocked(std::uint64_t key, std::uint64_t now)
{
    auto it = FQueueItems.find(key);
    if (it != FQueueItems.end()) {
        it->second.Remaining -= 1;
        it->second.LastReceived = now;
        return;
    }
    // A new window starts with the current Limit, so a SetLimit only affects windows opened after
    // it.
    FQueueItems.emplace(key, TLimit{FLimit, now, now});
    if (m_started && !m_timerRunning) {
        // Reports are counted on device threads; the timer belongs to the main thread.
        m_timerRunning = true;
        // The caller's thread may not own the timer, so its start is queued to the timer's thread.
        QMetaObject::invokeMethod(FTimer, qOverload<>(&QTimer::start), Qt::QueuedConnection);
    }
}

void TRateLimiter::PurgeExpired()
{
    PurgeExpired(m_clock());
}

void TRateLimiter::PurgeExpired(std::uint64_t now)
{
    std::lock_guard lock(m_mutex);
    for (auto it = FQueueItems.begin(); it != FQueueItems.end();) {
        const bool expired =
            FRateDuration < 0 || now - it->second.FirstReceived >= std::uint64_t(FRateDuration);
        it = expired ? FQueueItems.erase(it) : std::next(it);
    }
    // Nothing left to purge: the timer waits for the next window (stopped on its own thread).
    if (FQueueItems.empty() && m_timerRunning && FTimer->thread() == QThread::currentThread()) {
        m_timerRunning = false;
        FTimer->stop();
    }
}

int TRateLimiter::Limit() const
{
    std::lock_guard lock(m_mutex);
    return FLimit;
}

void TRateLimiter::SetLimit(int limit)
{
    std::lock_guard lock(m_mutex);
    FLimit = limit;
}

int TRateLimiter::Rate() const
{
    std::lock_guard lock(m_mutex);
    return FRateDuration;
}

void TRateLimiter::SetRate(int rateMs)
{
    std::lock_guard lock(m_mutex);
    FRateDuration = rateMs;
}

bool TRateLimiter::Enabled() const
{
    std::lock_guard lock(m_mutex);
    return FEnabled;
}

void TRateLimiter::SetEnabled(bool enabled)
{
    std::lock_guard lock(m_mutex);
    FEnabled = enabled;
}

std::size_t TRateLimiter::Count() const
{
    std::lock_guard lock(m_mutex);
    return FQueueItems.size();
}

bool TRateLimiter::Lookup(std::uint64_t key, TLimit &out) const
{
    std::lock_guard lock(m_mutex);
    auto it = FQueueItems.find(key);
    if (it == FQueueItems.end())
        return false;
    out = it->second;
    return true;
}
