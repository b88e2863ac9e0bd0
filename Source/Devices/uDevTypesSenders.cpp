#include "Devices/uDevTypes.h"

#include "Devices/uDevTypesInternal.h"
#include "Devices/uPacketSender.h"
#include "Foundation/uConfig.h"
#include "Foundation/uLog.h"

#include <QScopeGuard>

#include <algorithm>
#include <array>

using DevTypesInternal::Book;

namespace {

// The first eight bytes of a frame (zero past its end): what a failed write needs to know of it.
std::array<std::uint8_t, 8> FrameHeader(std::span<const std::uint8_t> frame)
{
    std::array<std::uint8_t, 8> header{};
    std::copy_n(frame.begin(), std::min(frame.size(), header.size()), header.begin());
    return header;
}

// Delphi's "%4x": at least four upper-case hex digits, padded with blanks.
QString Hex4Blank(std::uint32_t v)
{
    return QStringLiteral("%1").arg(QString::number(v, 16).toUpper(), 4, QLatin1Char(' '));
}

constexpr std::uint8_t kAckAction = 0x90;
constexpr std::uint8_t kFrameHeader = 0x14;

bool IsRequestFrame(std::span<const std::uint8_t> frame)
{
    return frame.size() >= 8 && frame[0] == kFrameHeader && frame[3] != kAckAction && frame[5] != 0;
}

} // namespace

// ---- the command protocol ----------------------------------------------------------------------

bool TvDevice::Send(std::span<const std::uint8_t> cmdBytes, const QString &rqType, bool Silent,
                    TWritten written)
{
    return SendFrame(cmdBytes, rqType, Silent, std::move(written), TAskKind::Request);
}

bool TvDevice::SendFrame(std::span<const std::uint8_t> cmdBytes, const QString &rqType, bool Silent,
                         TWritten written, TAskKind kind, bool *skipped)
{
    const auto dev = HidDev();
    if (!dev) {
        if (!Silent)
            ShowStatus(LogLevel::Error, QStringLiteral("Failed to send data to device"));
        return false;
    }
    const std::size_t len = cmdBytes.size();
    const std::uint16_t pid = dev->Attributes().ProductID;

    if (!Silent && CaptureRawSendPkts()) {
        WritePacketTrace(QStringLiteral("[%1][OUT][%2]").arg(Hex4Blank(pid), rqType) +
                         FormatPacketDump(0, cmdBytes.data(),
                                          static_cast<std::uint16_t>(std::min<std::size_t>(len, 0xFFFF)), 1,
                                          static_cast<int>(len) - 1, true));
    }

    if (len > kMaxFrameSize) {
        LogMsg(LogLevel::Error, QStringLiteral("Packet size larger than 64 bytes. Actual size: %1").arg(len),
               true);
        return false;
    }
    // A legacy base with a shorter output report would get a report longer than it declares.
    const std::size_t outputLength = dev->Caps().OutputReportByteLength;
    if (len > outputLength) {
        LogMsg(LogLevel::Error,
               QStringLiteral("Packet size larger than %1 bytes. Actual size: %2").arg(outputLength).arg(len),
               true);
        return false;
    }
    if (!dev->HasReadWriteAccess()) {
        if (!Silent)
            ShowStatus(LogLevel::Error,
                       QStringLiteral("[%1] %2 is not accessible").arg(rqType, dev->ProductName()));
        return false;
    }

    // An ask is entered before its frame goes to the writer: a reply that comes back at once finds
    // it. The wire's send order is kept from the entry to the post, so asks of several objects stand
    // in the order they are written; no lock a claim or a writer's end needs is held meanwhile.
    std::shared_ptr<std::mutex> order;
    std::unique_lock<std::mutex> ordered;
    std::uint64_t ask = 0;
    TAskMark mark;
    if (IsRequestFrame(cmdBytes)) {
        order = Book().SendOrder(dev);
        ordered = std::unique_lock(*order);
        const TEntered entered = EnterAsk(dev, cmdBytes, rqType, Silent, kind);
        // Held back while another object's ask of the id is out; the reply timer sends it.
        if (entered.Ask.Skip && skipped)
            *skipped = true;
        if (entered.Ask.Held || entered.Ask.Skip)
            return entered.Ask.Held;
        ask = entered.Ask.Seq;
        mark = entered.Mark;
    }
    // The writer thread reports back through the gate: this object may be gone by then.
    const std::array<std::uint8_t, 8> header = FrameHeader(cmdBytes);
    auto done = [gate = m_writeGate, header, rqType, Silent, pid, ask, mark,
                 written = std::move(written)](TJvHidWriteResult result) {
        const auto tell = qScopeGuard([&] {
            if (written)
                written(result == TJvHidWriteResult::Written);
        });
        if (result != TJvHidWriteResult::Written && ask != 0)
            Book().DropAsk(ask);
        std::lock_guard lock(gate->mutex);
        if (result == TJvHidWriteResult::Written) {
            if (Silent) {
                if (gate->self)
                    gate->self->m_silentWriteFailed = false;
            } else if (!DiagRunning.load()) {
                ShowStatus(LogLevel::Info, QStringLiteral("[%1] -> 0x%2").arg(rqType, HexId(pid)));
            }
            return;
        }
        if (gate->self)
            gate->self->WriteFailed(header, rqType, Silent, result, mark);
    };
    const bool posted = dev->PostWrite(cmdBytes.data(), static_cast<std::uint32_t>(len), std::move(done));
    if (ordered.owns_lock())
        ordered.unlock();
    if (!posted) {
        if (ask != 0)
            Book().DropAsk(ask);
        WriteFailed(header, rqType, Silent, TJvHidWriteResult::Failed, mark);
        return false;
    }
    return true;
}

void TvDevice::WriteFailed(std::span<const std::uint8_t> frame, const QString &rqType, bool Silent,
                           TJvHidWriteResult result, const TAskMark &mark)
{
    if (result == TJvHidWriteResult::Failed) {
        // Silent sends (telemetry at 1 kHz) report the first failure of a run only.
        const QString text = QStringLiteral("[%1] write failed").arg(rqType);
        if (!Silent)
            ShowStatus(LogLevel::Error, text);
        else if (!m_silentWriteFailed.exchange(true))
            LogMsg(LogLevel::Error, text, false);
    }
    // A request that never went out gets no reply: it is no longer awaited, nor is what was
    // queued behind it. An acknowledgement marks nothing pending.
    if (frame.size() < 6 || frame[3] == kAckAction || frame[5] == 0)
        return;
    std::lock_guard lock(m_book);
    const QString name = QString::number(frame[5]);
    // The id marked again since its ask was entered: the mark is another ask's, which goes out
    // (or fails) itself.
    if (mark.Entered && RequestQ.MarkedAtLocked(name) != mark.MarkedAt)
        return;
    if (mark.Probe) {
        // A probe asks nothing of a request: what it found goes back as it was.
        if (mark.Prior != QLatin1String("1") && RequestQ.ValueLocked(name) == QLatin1String("1"))
            RequestQ.SetValueLocked(name, mark.Prior);
        if (!mark.Listed)
            Requests.m_ids.erase(frame[5]);
        return;
    }
    // A frame of a request asked again since says nothing of the new one, which went out itself.
    if (mark.Generation != 0 && !CurrentLocked(frame[5], mark.Generation))
        return;
    if (RequestQ.ValueLocked(name) == QLatin1String("1"))
        WithdrawLocked(frame[5]);
}

void TvDevice::Recv(std::uint8_t profile, std::uint8_t reqTyp, std::uint8_t reqObj, std::uint8_t reqID,
                    const QString &identifier, bool Silent, bool IsQueued, std::uint8_t PriorRQ)
{
    if (!HidDev())
        return;
    const auto frame = BuildReadRequest(profile, reqTyp, reqObj, reqID);
    bool sendNow = !IsQueued;
    bool duplicate = false;
    {
        std::lock_guard lock(m_book);
        Requests.m_ids.insert(reqID);
        if (IsQueued) {
            if (CmdQueue.FQueueItems.count(PriorRQ) != 0) {
                duplicate = true;
            } else {
                TQueuedCommand cmd;
                cmd.Data = frame;
                cmd.Size = static_cast<std::uint8_t>(frame.FrameSize);
                cmd.Identifier = identifier;
                cmd.PriorReqID = PriorRQ;
                cmd.ReqID = reqID;
                CmdQueue.PushLocked(cmd); // raises when full
            }
        }
        // Also when queued or dropped as a duplicate.
        RequestQ.SetValueLocked(QString::number(reqID), QStringLiteral("1"));
    }
    if (duplicate) {
        const auto dev = HidDev();
        WritePacketTrace(QStringLiteral("[%1]RequestID %2 already in queue.")
                             .arg(HexId(dev ? dev->Attributes().ProductID : 0), HexId(PriorRQ)));
    }
    if (sendNow)
        Send(frame, RequestIdentifier(identifier, reqID), Silent);
}

void TvDevice::RecvChain(std::span<const TChainRequest> chain, std::uint8_t reqObj, bool Silent)
{
    if (chain.empty() || !HidDev())
        return;
    std::vector<std::uint8_t> duplicates;
    {
        std::lock_guard lock(m_book);
        if (CmdQueue.FQueue.size() + chain.size() - 1 > std::size_t(TCmdQueue::Depth))
            throw ECmdQueueError("Command queue is full (" + std::to_string(TCmdQueue::Depth) + " requests)");
        for (std::size_t i = 0; i < chain.size(); ++i) {
            const TChainRequest &req = chain[i];
            Requests.m_ids.insert(req.RequestID);
            if (i > 0) {
                const std::uint8_t prior = chain[i - 1].RequestID;
                if (CmdQueue.FQueueItems.count(prior) != 0) {
                    duplicates.push_back(prior);
                } else {
                    const auto frame =
                        BuildReadRequest(req.ProfileID, req.RequestType, reqObj, req.RequestID);
                    TQueuedCommand cmd;
                    cmd.Data = frame;
                    cmd.Size = static_cast<std::uint8_t>(frame.FrameSize);
                    cmd.Identifier = req.Identifier;
                    cmd.PriorReqID = prior;
                    cmd.ReqID = req.RequestID;
                    CmdQueue.PushLocked(cmd);
                }
            }
            RequestQ.SetValueLocked(QString::number(req.RequestID), QStringLiteral("1"));
        }
    }
    if (!duplicates.empty()) {
        const auto dev = HidDev();
        for (const std::uint8_t prior : duplicates)
            WritePacketTrace(QStringLiteral("[%1]RequestID %2 already in queue.")
                                 .arg(HexId(dev ? dev->Attributes().ProductID : 0), HexId(prior)));
    }
    const TChainRequest &head = chain.front();
    Send(BuildReadRequest(head.ProfileID, head.RequestType, reqObj, head.RequestID),
         RequestIdentifier(head.Identifier, head.RequestID), Silent);
}

void TvDevice::Ack(std::uint8_t reqID, std::uint8_t obj)
{
    AckTaken(reqID, obj, TakeInHand(reqID).Generation);
}

void TvDevice::SendQueue(std::uint8_t reqID, std::uint8_t obj)
{
    const std::uint64_t generation = TakeInHand(reqID).Generation;
    try {
        if (CmdQueue.Count() == 0) {
            if (Delay(EmptyQueueDelayMs))
                AckTaken(reqID, obj, generation);
            return;
        }
        if (!Delay(Config.QueueDelay.load()))
            return;
        std::optional<TQueuedCommand> next;
        bool emptied = false;
        std::uint64_t clears = 0;
        {
            std::lock_guard lock(m_book);
            // Asked again meanwhile: what waits for reqID waits for the new reply.
            if (!CurrentLocked(reqID, generation))
                return;
            if (CmdQueue.FQueue.empty()) {
                emptied = true; // cleared meanwhile (new selection, removal)
            } else {
                TQueuedCommand head = CmdQueue.PopLocked();
                clears = CmdQueue.m_clears;
                if (head.PriorReqID == reqID)
                    next = head;
                else
                    CmdQueue.PushLocked(head); // back to the tail; reqID stays unacknowledged
            }
        }
        if (emptied) {
            AckTaken(reqID, obj, generation);
            return;
        }
        if (!next)
            return;
        switch (AckTaken(reqID, obj, generation)) {
        case TAckOutcome::Acked:
        case TAckOutcome::NotPending: // a reply nobody waited for: what waits behind it goes on
            break;
        case TAckOutcome::Stopped:
            return; // nothing more goes out to a device going away
        case TAckOutcome::Superseded: {
            // Asked again: it waits for the reply to the request asked since. Not when the request
            // ended or the queue was emptied meanwhile (another device chosen, a removal): it belongs
            // to what was there before.
            std::lock_guard lock(m_book);
            if (CmdQueue.m_clears == clears && Book().Generation(this, reqID) != 0) {
                CmdQueue.FQueue.push_front(*next);
                CmdQueue.FQueueItems.insert(next->PriorReqID);
            }
            return;
        }
        }
        const auto bytes = next->Data.Bytes();
        Send(std::span<const std::uint8_t>(bytes.data(), std::min<std::size_t>(next->Size, bytes.size())),
             RequestIdentifier(next->Identifier, next->ReqID), false);
    } catch (const std::exception &e) {
        LogMsg(LogLevel::Error, QStringLiteral("SendQueue-") + QString::fromUtf8(e.what()), true);
    }
}
