/*
 * Tracks a device's outstanding read requests against the process-wide request book. It enters
 * asks, claims and takes replies, sends acknowledgements, withdraws requests along with what is
 * queued behind them, and handles reply timeouts. RequestQ, Requests and CmdQueue are touched only
 * under m_book, using the Locked variants and direct member access. Generations from the book let
 * a reply or acknowledgement for an earlier ask of a reused id be seen as superseded. Delays,
 * sends, logging and timer starts happen outside m_book; AckTaken also holds the book's per-device
 * send-order mutex around its write. CheckReplyTimeouts gathers due work under the lock, then
 * resends, releases and reports after releasing it.
 */
#include "Devices/uDevTypes.h"

#include "Devices/uDevTypesInternal.h"
#include "Foundation/uLog.h"
#include "Foundation/uMainThread.h"

#include <QTimer>

#include <algorithm>

using DevTypesInternal::Book;

// ---- requests and their replies -------------------------------------------------------------------

void TvDevice::EndedLocked(const std::vector<std::uint8_t> &reqIDs)
{
    // Only ids still marked "1" are withdrawn; an ended id already at "0" or absent is left alone.
    for (const std::uint8_t id : reqIDs)
        if (RequestQ.ValueLocked(QString::number(id)) == QLatin1String("1"))
            WithdrawLocked(id);
}

void TvDevice::WithdrawLocked(std::uint8_t reqID)
{
    // Clearing a "1" fires the list's on-unmarked handler.
    RequestQ.SetValueLocked(QString::number(reqID), QString());
    Book().End(this, reqID);
    Requests.m_ids.erase(reqID);
    std::vector<std::uint8_t> behind;
    auto &queue = CmdQueue.FQueue;
    for (auto it = queue.begin(); it != queue.end();) {
        // Drops every queued command chained to reqID; a command chained to itself stays.
        if (it->PriorReqID == reqID && it->ReqID != reqID) {
            behind.push_back(it->ReqID);
            // Drops one index record per erased command, matching the single record its push
            // added.
            const auto item = CmdQueue.FQueueItems.find(it->PriorReqID);
            if (item != CmdQueue.FQueueItems.end())
                CmdQueue.FQueueItems.erase(item);
            it = queue.erase(it);
        } else {
            ++it;
        }
    }
    // Recursion happens after the scan so erasing does not disturb it. With a chain A→B→C,
    // withdrawing A withdraws B, and B withdraws C.
    for (const std::uint8_t id : behind)
        WithdrawLocked(id);
}

bool TvDevice::CurrentLocked(std::uint8_t reqID, std::uint64_t generation) const
{
    // Generation 0 means no reply of this thread was claimed. A read of the same id still waiting
    // in the queue then means the id's latest request has not gone out yet.
    if (generation == 0 && std::any_of(CmdQueue.FQueue.begin(), CmdQueue.FQueue.end(),
                                       [reqID](const TQueuedCommand &c) { return c.ReqID == reqID; }))
        return false;
    // The book keys owners by non-const pointer.
    return Book().Acknowledges(const_cast<TvDevice *>(this), reqID, generation);
}

TvDevice::TAckOutcome TvDevice::AckTaken(std::uint8_t reqID, std::uint8_t obj, std::uint64_t generation)
{
    const QString name = QString::number(reqID);
    std::uint64_t marked = 0;
    {
        std::lock_guard lock(m_book);
        if (!CurrentLocked(reqID, generation))
            return TAckOutcome::Superseded;
        if (RequestQ.ValueLocked(name) != QLatin1String("1"))
            return TAckOutcome::NotPending;
        // The mark count is kept so that, after the send, a read of the id marked again meanwhile
        // can be told apart.
        marked = RequestQ.MarkedAtLocked(name);
    }
    // Delay returns false when the device is stopping.
    if (!Delay(AckDelayMs))
        return TAckOutcome::Stopped; // the device is going away
    // The device takes an acknowledgement for the latest reply of its id: it goes on the wire in
    // the send order of the reads, before a read of the id asked after this check, or not at all.
    std::shared_ptr<std::mutex> order;
    std::unique_lock<std::mutex> ordered;
    // Without a device no order lock is taken.
    if (const TJvHidDevicePtr dev = HidDev()) {
        order = Book().SendOrder(dev);
        ordered = std::unique_lock(*order);
    }
    // Asked again under the same id while this waited: the acknowledgement is not the new one's.
    {
        std::lock_guard lock(m_book);
        // The delay and the wait for the order lock may have let a new ask of the id in.
        if (!CurrentLocked(reqID, generation))
            return TAckOutcome::Superseded;
    }
    Send(BuildAck(reqID, obj), AckIdentifier(reqID), false);
    // Freed right after the write; the checks below need only m_book.
    if (ordered.owns_lock())
        ordered.unlock();
    bool counts = false;
    {
        std::lock_guard lock(m_book);
        // A read of the id marked again since, its ask not yet entered, keeps its mark.
        counts = CurrentLocked(reqID, generation) && RequestQ.ValueLocked(name) == QLatin1String("1") &&
                 RequestQ.MarkedAtLocked(name) == marked;
        // "0" keeps the name listed, unlike "", and counts as no longer pending.
        if (counts)
            RequestQ.SetValueLocked(name, QStringLiteral("0"));
    }
    // AckPart is true only once all three load parts are acknowledged.
    if (counts && LoadingFlags.AckPart(reqID))
        ProfileLoadCompleted();
    return TAckOutcome::Acked;
}

TRequestBook::TTake TvDevice::TakeInHand(std::uint8_t reqID)
{
    const TReplyInHand *reply = TReplyInHand::Find(this, reqID);
    // Generation 0 when this thread holds no claimed reply for the id.
    return Book().Take(this, reqID, reply ? reply->Generation() : 0);
}

void TvDevice::SetReplyClock(std::function<std::int64_t()> clock)
{
    Book().SetClock(this, std::move(clock));
}

void TvDevice::SetReplyTimeoutMs(int ms)
{
    Book().SetTimeoutMs(this, ms);
}

TvDevice::TEntered TvDevice::EnterAsk(const TJvHidDevicePtr &dev, std::span<const std::uint8_t> frame,
                                      const QString &rqType, bool Silent, TAskKind kind)
{
    TRequestBook::TQuestion q;
    // The frame layout: profile at byte 2, action at 3, kind at 4, request id at 5. SendFrame
    // enters only frames of at least 8 bytes.
    q.Profile = frame[2];
    q.Action = frame[3];
    q.Kind = frame[4];
    q.ReqID = frame[5];
    TRequestBook::TFrame resend;
    resend.Bytes.assign(frame.begin(), frame.end());
    resend.RqType = rqType;
    resend.Silent = Silent;
    TEntered entered;
    TRequestBook::TAskResult &result = entered.Ask;
    TAskMark &mark = entered.Mark;
    {
        std::lock_guard lock(m_book);
        const QString name = QString::number(q.ReqID);
        mark.Probe = kind == TAskKind::Probe;
        if (mark.Probe) {
            // A failed insert means the id was already listed, so a later undo must keep it.
            mark.Listed = !Requests.m_ids.insert(q.ReqID).second;
            mark.Prior = RequestQ.ValueLocked(name);
            // The probe marks the id pending so the book sees it as marked.
            RequestQ.SetValueLocked(name, QStringLiteral("1"));
        }
        const bool marked = RequestQ.ValueLocked(name) == QLatin1String("1");
        result = Book().Ask(this, dev, q, kind, marked, resend);
        mark.Entered = true;
        mark.Generation = result.Generation;
        // Taken after the probe's own mark, so WriteFailed can tell a later mark from this one.
        mark.MarkedAt = RequestQ.MarkedAtLocked(name);
        // Another object's request of the id is out on the device: its reply could not be told
        // from the probe's. The probe is not sent, and what it marked is as it was.
        if (mark.Probe && result.Skip) {
            // A prior "1" is left as it is. An empty prior erases the name and fires the handler.
            if (mark.Prior != QLatin1String("1"))
                RequestQ.SetValueLocked(name, mark.Prior);
            if (!mark.Listed)
                Requests.m_ids.erase(q.ReqID);
        }
    }
    if (result.Generation != 0)
        AskEntered(q.ReqID, result.Generation);
    // The exchange lets only the first caller start the timer. Off the GUI thread the start is
    // posted there; the lambda checks again because CheckReplyTimeouts may have cleared the flag
    // meanwhile.
    if (result.WantTimer && !m_replyTimerWanted.exchange(true)) {
        if (IsMainThread())
            m_replyTimer->start();
        else
            QueueOnGuiThread([this] {
                if (m_replyTimerWanted.load() && !m_replyTimer->isActive())
                    m_replyTimer->start();
            });
    }
    return entered;
}

TvDevice::TReplyClaim TvDevice::ClaimReply(const TJvHidDevicePtr &dev, std::uint8_t reqID)
{
    const TRequestBook::TClaim claim = Book().Claim(dev, reqID);
    TReplyClaim out;
    out.Owner = static_cast<TvDevice *>(claim.Owner);
    // The tag becomes a device type only when an owner was found.
    out.OwnerType = claim.Owner ? static_cast<TDeviceType>(claim.Tag) : TDeviceType::typUnknown;
    out.Stale = claim.Stale;
    out.Generation = claim.Generation;
    return out;
}

bool TvDevice::TakeReply(std::uint8_t reqID)
{
    // True when the book was still waiting for that reply.
    return TakeInHand(reqID).Awaited;
}

void TvDevice::Withdraw(std::initializer_list<std::uint8_t> reqIDs)
{
    // One lock covers the whole list, so the withdrawals happen together.
    std::lock_guard lock(m_book);
    for (const std::uint8_t id : reqIDs)
        if (RequestQ.ValueLocked(QString::number(id)) == QLatin1String("1"))
            WithdrawLocked(id);
}

TvDevice::TProbeSent TvDevice::Probe(std::uint8_t profile, std::uint8_t reqTyp, std::uint8_t reqObj,
                                     std::uint8_t reqID, const QString &identifier, bool Silent)
{
    if (!HidDev())
        return TProbeSent::NotSent;
    const auto frame = BuildReadRequest(profile, reqTyp, reqObj, reqID);
    const auto bytes = frame.Bytes();
    const QString rqType = RequestIdentifier(identifier, reqID);
    bool skipped = false;
    // SendFrame sets skipped when another object's ask of the id is out on the device.
    const bool sent = SendFrame(bytes, rqType, Silent, {}, TAskKind::Probe, &skipped);
    if (!skipped)
        return sent ? TProbeSent::Sent : TProbeSent::NotSent;
    // The caller tries again, maybe at every tick of its timer: it says what it holds back, once.
    return TProbeSent::Busy;
}

std::vector<std::uint8_t> TvDevice::AwaitedReplies() const
{
    // The book keys owners by non-const pointer.
    return Book().Awaited(const_cast<TvDevice *>(this));
}

void TvDevice::CheckReplyTimeouts()
{
    TRequestBook::TDue due;
    std::vector<TRequestGivenUp> givenUp;
    TJvHidDevicePtr dev;
    {
        std::lock_guard lock(m_book);
        dev = m_hidDev;
        // Told to stop (page detached, device removed, program ending): nothing is asked again.
        due = Book().Due(this, dev, dev && !m_stop.stop_requested());
        EndedLocked(due.Ended);
        // Given up: the request is over, and so is what was queued behind it.
        for (const auto &g : due.GivenUp) {
            TRequestGivenUp up;
            up.Device = this;
            up.DeviceType = FDeviceType;
            up.RequestID = g.ReqID;
            up.Identifier = g.RqType;
            up.Tries = g.Tries;
            givenUp.push_back(up);
            // The record is copied first; withdrawing also drops what was queued behind the
            // request.
            WithdrawLocked(g.ReqID);
        }
        // Only the flag is cleared under the lock. The timer is stopped only when this runs on the
        // GUI thread.
        if (due.Idle)
            m_replyTimerWanted = false;
    }
    if (due.Idle && IsMainThread())
        m_replyTimer->stop();

    const QString deviceName =
        dev ? QStringLiteral("%1 [%2]").arg(dev->ProductName(), HexId(dev->Attributes().ProductID))
            : QString();
    const int timeoutMs = Book().TimeoutMs(this);
    // Reask and ReaskTries run in step by index. With ReplyRetries at 3, a second try logs "2 of
    // 4".
    for (std::size_t i = 0; i < due.Reask.size(); ++i) {
        const TRequestBook::TFrame &r = due.Reask[i];
        DebugLog(QStringLiteral("%1: no reply to %2 within %3 ms, asking again (%4 of %5)")
                     .arg(deviceName, r.RqType)
                     .arg(timeoutMs)
                     .arg(due.ReaskTries[i])
                     .arg(ReplyRetries + 1));
        SendFrame(r.Bytes, r.RqType, r.Silent, {}, TAskKind::Reask);
    }
    // Release frames go out with their own ask kind.
    for (const TRequestBook::TFrame &r : due.Release)
        SendFrame(r.Bytes, r.RqType, r.Silent, {}, TAskKind::Release);
    // givenUp was built in the same order as due.GivenUp, so index i matches in both.
    for (std::size_t i = 0; i < givenUp.size(); ++i) {
        TRequestGivenUp &up = givenUp[i];
        up.DeviceName = deviceName;
        // Replies that came and were not taken: the device did answer, though not this request.
        const auto replies = [](int n) {
            // One reply gives "1 reply"; three give "3 replies".
            return n == 1 ? QStringLiteral("1 reply") : QStringLiteral("%1 replies").arg(n);
        };
        QStringList why;
        if (due.GivenUp[i].Older > 0)
            why << replies(due.GivenUp[i].Older) + QStringLiteral(" came for an older request");
        if (due.GivenUp[i].Untaken > 0)
            why << replies(due.GivenUp[i].Untaken) + QStringLiteral(" came and none was taken");
        LogMsg(LogLevel::Error,
               QStringLiteral("No reply from %1 to %2 (asked %3 times)")
                       .arg(deviceName, up.Identifier)
                       .arg(up.Tries) +
                   (why.isEmpty() ? QString() : QStringLiteral(": ") + why.join(QStringLiteral("; "))),
               true);
        // Posted after the log line, with the device name filled in above.
        EventBus::instance().post(up, RequestGivenUpContext);
    }
}
