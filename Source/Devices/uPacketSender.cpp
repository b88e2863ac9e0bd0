#include "Devices/uPacketSender.h"

#include "Foundation/uBrimConfigFile.h"
#include "Foundation/uConfig.h"
#include "Foundation/uLog.h"

#include <QScopeGuard>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// The installed writer and the calls of it in progress, so that replacing it can wait for them.
struct TraceWriterSlot
{
    TPacketTraceWriter writer;
    std::vector<std::thread::id> running; // one entry per call in progress
};

constexpr int WriterSlowNoteMs = 5000;
std::mutex gWriterMutex;
std::condition_variable gWriterIdle;
std::shared_ptr<TraceWriterSlot> gWriter;
std::atomic<bool> gCaptureRawSend{false};
std::atomic<bool> gCaptureJson{true};

void AppendByte(QString &out, unsigned value)
{
    static const char digits[] = "0123456789ABCDEF";
    out += QLatin1Char(digits[(value >> 4) & 0xF]);
    out += QLatin1Char(digits[value & 0xF]);
    out += QLatin1Char(' ');
}

} // namespace

QString FormatPacketDump(int header, const std::uint8_t *data, std::uint16_t count, int payloadBegin,
                         int payloadSize, bool framed)
{
    QString out;
    out.reserve(count * 3 + 32);
    if (framed) {
        // The checksum group needs the frame's Size byte; a frame shorter than its header has none.
        const int checksumAt = count >= 8 ? data[7] + 8 : -1;
        out += QLatin1Char('[');
        for (int i = 0; i < count; ++i) {
            if (i == payloadBegin || i == 8 || i == checksumAt)
                out += QStringLiteral("][");
            AppendByte(out, data[i]);
        }
    } else {
        out += QStringLiteral("Header:[");
        AppendByte(out, static_cast<unsigned>(header));
        for (int i = 0; i < count; ++i) {
            if (i == payloadBegin)
                out += QStringLiteral("]Payload:[");
            if (i == payloadBegin + payloadSize)
                out += QStringLiteral("]Junk:[");
            AppendByte(out, data[i]);
        }
    }
    out += QLatin1Char(']');
    out.replace(QStringLiteral(" ]"), QStringLiteral("]"));
    return out;
}

bool CaptureRecvPkts()
{
    return Config.CapturePkts.load(std::memory_order_relaxed);
}

bool CaptureRawSendPkts()
{
    return gCaptureRawSend.load(std::memory_order_relaxed);
}

bool CapturePktsJson()
{
    return gCaptureJson.load(std::memory_order_relaxed);
}

void SetCaptureSwitches(bool captureRecvPkts, bool captureRawSendPkts, bool json)
{
    Config.CapturePkts = captureRecvPkts;
    gCaptureRawSend = captureRawSendPkts;
    gCaptureJson = json;
}

void LoadCaptureSwitches(const TBrimConfig &store)
{
    SetCaptureSwitches(store.Read(Keys::Packets::CaptureRecvPkts),
                       store.Read(Keys::Packets::CaptureRawSendPkts), store.Read(Keys::Packets::JSON));
}

void SetPacketTraceWriter(TPacketTraceWriter writer)
{
    std::shared_ptr<TraceWriterSlot> next;
    if (writer) {
        next = std::make_shared<TraceWriterSlot>();
        next->writer = std::move(writer);
    }
    std::unique_lock lock(gWriterMutex);
    const auto old = std::exchange(gWriter, std::move(next));
    if (!old)
        return;
    // Whatever the old writer refers to may go as soon as this returns: wait for its calls in
    // other threads, however long they run (a limit would let the caller free what a running call
    // still writes into). A call in this thread is the writer replacing itself: it holds its slot,
    // so the writer lives until that call has returned.
    const auto self = std::this_thread::get_id();
    const auto idle = [&] {
        return std::all_of(old->running.begin(), old->running.end(),
                           [&](std::thread::id id) { return id == self; });
    };
    if (gWriterIdle.wait_for(lock, std::chrono::milliseconds(WriterSlowNoteMs), idle))
        return;
    // Said once, so a writer that waits for this thread (which hangs here) can be found.
    lock.unlock();
    DebugLog(QStringLiteral("Packet trace: waiting for the replaced writer, still running after %1 ms")
                 .arg(WriterSlowNoteMs));
    lock.lock();
    gWriterIdle.wait(lock, idle);
}

void WritePacketTrace(const QString &line)
{
    std::shared_ptr<TraceWriterSlot> slot;
    {
        std::lock_guard lock(gWriterMutex);
        slot = gWriter;
        if (slot)
            slot->running.push_back(std::this_thread::get_id());
    }
    if (!slot) {
        DebugLog(line);
        return;
    }
    const auto done = qScopeGuard([&] {
        std::lock_guard lock(gWriterMutex);
        const auto it = std::find(slot->running.begin(), slot->running.end(), std::this_thread::get_id());
        if (it != slot->running.end())
            slot->running.erase(it);
        gWriterIdle.notify_all();
    });
    slot->writer(line);
}
