#include "Devices/uPacketSender.h"

#include "Foundation/uBrimConfigFile.h"
#include "Foundation/uConfig.h"
#include "Foundation/uLog.h"

#include <atomic>
#include <mutex>

namespace {

std::mutex gWriterMutex;
TPacketTraceWriter gWriter;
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
    std::lock_guard lock(gWriterMutex);
    gWriter = std::move(writer);
}

void WritePacketTrace(const QString &line)
{
    TPacketTraceWriter writer;
    {
        std::lock_guard lock(gWriterMutex);
        writer = gWriter;
    }
    if (writer)
        writer(line);
    else
        DebugLog(line);
}
