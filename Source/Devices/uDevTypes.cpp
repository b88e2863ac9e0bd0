#include "Devices/uDevTypes.h"

#include "Devices/uDeviceManager.h"
#include "Devices/uPacketSender.h"
#include "Foundation/uConfig.h"
#include "Foundation/uLog.h"
#include "Foundation/uMainThread.h"
#include "Foundation/uUtils.h"

#include <QScopeGuard>
#include <QTimer>

#include <algorithm>
#include <array>
#include <set>

std::atomic<bool> DiagRunning{false};

TWheelBaseDevice *WheelBaseDevice = nullptr;
TvDevice *ShifterDevice = nullptr;
TvDevice *PedalDevice = nullptr;
TvDevice *HandbrakeDevice = nullptr;
TvDevice *AdapterDevice = nullptr;
TvDevice *MotionDevice = nullptr;
TvWheelDevice *WheelDevice = nullptr;
TvDevice *ButtonBoxDevice = nullptr;
TvDevice *DataDevice = nullptr;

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

bool SameDevice(const TJvHidDevicePtr &a, const TJvHidDevicePtr &b)
{
    if (!a || !b)
        return false;
    return a == b || a->PnPInfo().DeviceID == b->PnPInfo().DeviceID;
}

// Every device object, for the stop at exit.
std::mutex gDevicesMutex;
std::set<TvDevice *> gDevices;

constexpr std::uint8_t kAckAction = 0x90;
constexpr std::uint8_t kReadAction = 0x00;
constexpr std::uint8_t kFrameHeader = 0x14;
constexpr std::uint8_t kReplyReportId = 0x41;

TRequestBook &Book()
{
    return TRequestBook::Instance();
}

bool IsRequestFrame(std::span<const std::uint8_t> frame)
{
    return frame.size() >= 8 && frame[0] == kFrameHeader && frame[3] != kAckAction && frame[5] != 0;
}

} // namespace

// ---- TvDevice --------------------------------------------------------------------------------

TvDevice::TvDevice(TDeviceType typ, TDeviceSelector *sel, int SamplingRate, bool subscribe)
    : FDeviceType(typ), m_selector(sel)
{
    Sampler.Init(SamplingRate);
    m_delay = [](int ms, std::stop_token stop) { return DelayMs(ms, stop); };

    m_writeGate->self = this;
    Book().SetTag(this, static_cast<int>(typ));
    // A request whose pending mark is taken back is over in the book too.
    RequestQ.SetOnUnmarked([this](std::uint8_t reqID) { Book().End(this, reqID); });
    {
        std::lock_guard lock(gDevicesMutex);
        gDevices.insert(this);
    }

    FastTimer = std::make_unique<QTimer>();
    FastTimer->setObjectName(QStringLiteral("FastTimer"));
    FastTimer->setSingleShot(true);
    FastTimer->setInterval(SelectorLockMs);
    QObject::connect(FastTimer.get(), &QTimer::timeout, [this] {
        if (m_selector)
            m_selector->SetEnabled(true);
    });
    m_replyTimer = std::make_unique<QTimer>();
    m_replyTimer->setObjectName(QStringLiteral("ReplyTimer"));
    m_replyTimer->setInterval(ReplyCheckMs);
    QObject::connect(m_replyTimer.get(), &QTimer::timeout, [this] {
        try {
            CheckReplyTimeouts();
        } catch (const std::exception &e) {
            LogException(QStringLiteral("CheckReplyTimeouts"), e);
        }
    });

    if (!subscribe)
        return;
    auto &bus = EventBus::instance();
    m_subscriptions.push_back(bus.subscribe<TDeviceEvent>(
        ArrivalContext(typ), ThreadMode::Main, [this](const TDeviceEvent &ev) { OnDeviceArrival(ev); }));
    m_subscriptions.push_back(bus.subscribe<TDeviceEvent>(
        RemovalContext(typ), ThreadMode::Main, [this](const TDeviceEvent &ev) { OnDeviceRemoval(ev); }));
    // Posting: an input report is handled in the posting handler thread, while its data is valid.
    m_subscriptions.push_back(bus.subscribe<TDeviceMessage>(
        DataContext(typ), ThreadMode::Posting, [this](const TDeviceMessage &m) { OnMessage(m); }));
}

TvDevice::~TvDevice()
{
    {
        std::lock_guard lock(m_writeGate->mutex);
        m_writeGate->self = nullptr;
    }
    m_alive.reset();
    {
        std::lock_guard lock(gDevicesMutex);
        gDevices.erase(this);
    }
    // A handler of this object still running ends its waits now, so the unsubscriptions below,
    // which wait for running calls, are short.
    RequestStop(true);
    for (auto &s : m_subscriptions)
        s.unsubscribe();
    // Only now: a handler that ran until the unsubscription may have asked on its way out.
    RequestQ.SetOnUnmarked({});
    Book().Leave(this);
}

void TvDevice::RequestStop(bool final)
{
    std::lock_guard lock(m_book);
    m_stop.request_stop();
    if (final)
        m_stopFinal = true;
    else if (!m_stopFinal)
        m_stop = std::stop_source();
}

std::stop_token TvDevice::StopToken() const
{
    std::lock_guard lock(m_book);
    return m_stop.get_token();
}

void TvDevice::RequestStopAll()
{
    std::lock_guard lock(gDevicesMutex);
    for (TvDevice *dev : gDevices)
        dev->RequestStop(true);
}

void TvDevice::QueueOnGuiThread(std::function<void()> fn)
{
    // Checked on the GUI thread, where the object is destroyed too, so the check cannot race the
    // destructor.
    QueueOnMainThread([alive = std::weak_ptr<const void>(m_alive), fn = std::move(fn)] {
        if (!alive.expired())
            fn();
    });
}

void TvDevice::SetProductIds(std::initializer_list<std::span<const std::uint32_t>> ids)
{
    std::vector<std::uint32_t> all;
    {
        std::lock_guard lock(m_book);
        for (const auto &list : ids)
            FProductIds.insert(FProductIds.end(), list.begin(), list.end());
        all = FProductIds;
    }
    if (FDeviceType != TDeviceType::typWheelBase && DeviceManager)
        DeviceManager->CacheProductIds(DeviceTypeName(FDeviceType), all);
}

bool TvDevice::Match(std::uint32_t id) const
{
    std::lock_guard lock(m_book);
    return std::find(FProductIds.begin(), FProductIds.end(), id) != FProductIds.end();
}

std::vector<std::uint32_t> TvDevice::ProductIds() const
{
    std::lock_guard lock(m_book);
    return FProductIds;
}

TJvHidDevicePtr TvDevice::HidDev() const
{
    std::lock_guard lock(m_book);
    return m_hidDev;
}

void TvDevice::SetHidDev(const TJvHidDevicePtr &dev)
{
    bool changed = false;
    {
        std::lock_guard lock(m_book);
        if (!SameDevice(dev, m_hidDev)) {
            CmdQueue.ClearLocked();
            // The requests were the old device's: the replies to them are dropped from now on.
            EndedLocked(Book().EndAll(this));
        }
        changed = static_cast<bool>(m_hidDev) != static_cast<bool>(dev);
        m_hidDev = dev;
    }
    if (changed)
        NotifyHeldChanged();
}

void TvDevice::SetOnHeldChanged(THeldChanged handler)
{
    std::lock_guard lock(m_book);
    m_onHeldChanged = handler ? std::make_shared<const THeldChanged>(std::move(handler)) : nullptr;
}

void TvDevice::NotifyHeldChanged()
{
    if (!IsMainThread()) {
        QueueOnGuiThread([this] { NotifyHeldChanged(); });
        return;
    }
    std::shared_ptr<const THeldChanged> handler;
    {
        std::lock_guard lock(m_book);
        handler = m_onHeldChanged;
    }
    // The state as it is now: a queued call may come after the next change.
    if (handler)
        (*handler)(static_cast<bool>(HidDev()));
}

QString TvDevice::VPPair() const
{
    const auto dev = HidDev();
    if (!dev)
        return QStringLiteral("0000/0000");
    return HexId(dev->Attributes().VendorID) + QLatin1Char('/') + HexId(dev->Attributes().ProductID);
}

void TvDevice::SetTab(std::function<void()> showPage)
{
    {
        std::lock_guard lock(m_book);
        m_showPage = std::move(showPage);
    }
    m_tabSet = true;
}

void TvDevice::SetOnSelect(TSelectDevice handler)
{
    std::lock_guard lock(m_book);
    m_onSelect = handler ? std::make_shared<const TSelectDevice>(std::move(handler)) : nullptr;
}

void TvDevice::SetOnDeviceData(TDeviceDataEvent handler)
{
    std::lock_guard lock(m_book);
    m_onDeviceData = handler ? std::make_shared<const TDeviceDataEvent>(std::move(handler)) : nullptr;
}

void TvDevice::SelectDevice(bool auto_)
{
    std::shared_ptr<const TSelectDevice> handler;
    {
        std::lock_guard lock(m_book);
        handler = m_onSelect;
    }
    if (handler)
        (*handler)(auto_);
}

void TvDevice::DisableSelector()
{
    if (!IsMainThread()) {
        QueueOnGuiThread([this] { DisableSelector(); });
        return;
    }
    if (m_selector)
        m_selector->SetEnabled(false);
    FastTimer->start();
}

void TvDevice::RemoveDevByName(const QString &devName)
{
    if (!m_selector)
        return;
    const int index = m_selector->IndexOf(devName);
    if (index < 0)
        return;
    if (index == m_selector->ItemIndex())
        m_selector->SetItemIndex(0);
    if (index > 0)
        m_selector->Delete(index);
}

QString TvDevice::VersionString() const
{
    std::lock_guard lock(m_book);
    return FVersionString;
}

void TvDevice::SetVersionString(const QString &text)
{
    std::lock_guard lock(m_book);
    FVersionString = text;
}

TVersionReport TvDevice::Version() const
{
    std::lock_guard lock(m_book);
    return m_version;
}

void TvDevice::SetVersion(const TVersionReport &version)
{
    std::lock_guard lock(m_book);
    m_version = version;
}

void TvDevice::SetDelay(TDelayFn delay)
{
    std::lock_guard lock(m_book);
    m_delay =
        delay ? std::move(delay) : TDelayFn([](int ms, std::stop_token stop) { return DelayMs(ms, stop); });
}

bool TvDevice::Delay(int ms)
{
    TDelayFn delay;
    std::stop_token own;
    {
        std::lock_guard lock(m_book);
        delay = m_delay;
        own = m_stop.get_token();
    }
    // On a handler thread the HID token stops when the device is checked in; elsewhere it never
    // does. This object's own token stops on detach, removal and exit.
    const std::stop_token hid = CurrentHidStopToken();
    if (own.stop_requested() || hid.stop_requested())
        return false;
    if (!hid.stop_possible())
        return delay(ms, own);
    std::stop_source either;
    const std::stop_callback onHid(hid, [&either] { either.request_stop(); });
    const std::stop_callback onOwn(own, [&either] { either.request_stop(); });
    return delay(ms, either.get_token());
}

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

void TvDevice::EndedLocked(const std::vector<std::uint8_t> &reqIDs)
{
    for (const std::uint8_t id : reqIDs)
        if (RequestQ.ValueLocked(QString::number(id)) == QLatin1String("1"))
            WithdrawLocked(id);
}

void TvDevice::WithdrawLocked(std::uint8_t reqID)
{
    RequestQ.SetValueLocked(QString::number(reqID), QString());
    Book().End(this, reqID);
    Requests.m_ids.erase(reqID);
    std::vector<std::uint8_t> behind;
    auto &queue = CmdQueue.FQueue;
    for (auto it = queue.begin(); it != queue.end();) {
        if (it->PriorReqID == reqID && it->ReqID != reqID) {
            behind.push_back(it->ReqID);
            const auto item = CmdQueue.FQueueItems.find(it->PriorReqID);
            if (item != CmdQueue.FQueueItems.end())
                CmdQueue.FQueueItems.erase(item);
            it = queue.erase(it);
        } else {
            ++it;
        }
    }
    for (const std::uint8_t id : behind)
        WithdrawLocked(id);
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

bool TvDevice::CurrentLocked(std::uint8_t reqID, std::uint64_t generation) const
{
    if (generation == 0 && std::any_of(CmdQueue.FQueue.begin(), CmdQueue.FQueue.end(),
                                       [reqID](const TQueuedCommand &c) { return c.ReqID == reqID; }))
        return false;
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
        marked = RequestQ.MarkedAtLocked(name);
    }
    if (!Delay(AckDelayMs))
        return TAckOutcome::Stopped; // the device is going away
    // The device takes an acknowledgement for the latest reply of its id: it goes on the wire in
    // the send order of the reads, before a read of the id asked after this check, or not at all.
    std::shared_ptr<std::mutex> order;
    std::unique_lock<std::mutex> ordered;
    if (const TJvHidDevicePtr dev = HidDev()) {
        order = Book().SendOrder(dev);
        ordered = std::unique_lock(*order);
    }
    // Asked again under the same id while this waited: the acknowledgement is not the new one's.
    {
        std::lock_guard lock(m_book);
        if (!CurrentLocked(reqID, generation))
            return TAckOutcome::Superseded;
    }
    Send(BuildAck(reqID, obj), AckIdentifier(reqID), false);
    if (ordered.owns_lock())
        ordered.unlock();
    bool counts = false;
    {
        std::lock_guard lock(m_book);
        // A read of the id marked again since, its ask not yet entered, keeps its mark.
        counts = CurrentLocked(reqID, generation) && RequestQ.ValueLocked(name) == QLatin1String("1") &&
                 RequestQ.MarkedAtLocked(name) == marked;
        if (counts)
            RequestQ.SetValueLocked(name, QStringLiteral("0"));
    }
    if (counts && LoadingFlags.AckPart(reqID))
        ProfileLoadCompleted();
    return TAckOutcome::Acked;
}

TRequestBook::TTake TvDevice::TakeInHand(std::uint8_t reqID)
{
    const TReplyInHand *reply = TReplyInHand::Find(this, reqID);
    return Book().Take(this, reqID, reply ? reply->Generation() : 0);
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

// ---- requests and their replies -------------------------------------------------------------------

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
            mark.Listed = !Requests.m_ids.insert(q.ReqID).second;
            mark.Prior = RequestQ.ValueLocked(name);
            RequestQ.SetValueLocked(name, QStringLiteral("1"));
        }
        const bool marked = RequestQ.ValueLocked(name) == QLatin1String("1");
        result = Book().Ask(this, dev, q, kind, marked, resend);
        mark.Entered = true;
        mark.Generation = result.Generation;
        mark.MarkedAt = RequestQ.MarkedAtLocked(name);
        // Another object's request of the id is out on the device: its reply could not be told
        // from the probe's. The probe is not sent, and what it marked is as it was.
        if (mark.Probe && result.Skip) {
            if (mark.Prior != QLatin1String("1"))
                RequestQ.SetValueLocked(name, mark.Prior);
            if (!mark.Listed)
                Requests.m_ids.erase(q.ReqID);
        }
    }
    if (result.Generation != 0)
        AskEntered(q.ReqID, result.Generation);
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
    out.OwnerType = claim.Owner ? static_cast<TDeviceType>(claim.Tag) : TDeviceType::typUnknown;
    out.Stale = claim.Stale;
    out.Generation = claim.Generation;
    return out;
}

bool TvDevice::TakeReply(std::uint8_t reqID)
{
    return TakeInHand(reqID).Awaited;
}

void TvDevice::Withdraw(std::initializer_list<std::uint8_t> reqIDs)
{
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
    const bool sent = SendFrame(bytes, rqType, Silent, {}, TAskKind::Probe, &skipped);
    if (!skipped)
        return sent ? TProbeSent::Sent : TProbeSent::NotSent;
    DebugLog(QStringLiteral("%1 not sent: another request under the id is out").arg(rqType));
    return TProbeSent::Busy;
}

std::vector<std::uint8_t> TvDevice::AwaitedReplies() const
{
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
            WithdrawLocked(g.ReqID);
        }
        if (due.Idle)
            m_replyTimerWanted = false;
    }
    if (due.Idle && IsMainThread())
        m_replyTimer->stop();

    const QString deviceName =
        dev ? QStringLiteral("%1 [%2]").arg(dev->ProductName(), HexId(dev->Attributes().ProductID))
            : QString();
    const int timeoutMs = Book().TimeoutMs(this);
    for (std::size_t i = 0; i < due.Reask.size(); ++i) {
        const TRequestBook::TFrame &r = due.Reask[i];
        DebugLog(QStringLiteral("%1: no reply to %2 within %3 ms, asking again (%4 of %5)")
                     .arg(deviceName, r.RqType)
                     .arg(timeoutMs)
                     .arg(due.ReaskTries[i])
                     .arg(ReplyRetries + 1));
        SendFrame(r.Bytes, r.RqType, r.Silent, {}, TAskKind::Reask);
    }
    for (const TRequestBook::TFrame &r : due.Release)
        SendFrame(r.Bytes, r.RqType, r.Silent, {}, TAskKind::Release);
    for (std::size_t i = 0; i < givenUp.size(); ++i) {
        TRequestGivenUp &up = givenUp[i];
        up.DeviceName = deviceName;
        // Replies that came and were not taken: the device did answer, though not this request.
        const auto replies = [](int n) {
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
        EventBus::instance().post(up, RequestGivenUpContext);
    }
}

// ---- bus handlers --------------------------------------------------------------------------------

void TvDevice::OnDeviceArrival(const TDeviceEvent &ev)
{
    const auto &arriving = ev.HidDev();
    if (!arriving)
        return;
    const auto vid = arriving->Attributes().VendorID;
    const auto pid = arriving->Attributes().ProductID;
    DebugLog(QStringLiteral("OnDeviceArrival: %1 - %2").arg(DeviceTypeName(FDeviceType), HexId(pid)));
    if (!Match(pid))
        return;

    try {
        const QString displayName = DeviceTypeDisplayName(FDeviceType);
        TJvHidDeviceController *ctl = arriving->Controller() ? arriving->Controller() : HIDCtl;
        TJvHidDevicePtr dev;
        if (ctl && ctl->CheckOutByID(dev, vid, pid)) {
            if (!dev->ProductName().isEmpty()) {
                LogMsg(LogLevel::Info, QStringLiteral("[%1]%2 connected.").arg(HexId(pid), displayName),
                       true);
                if (DeviceManager) {
                    DeviceManager->Notify(QStringLiteral("%1 connected").arg(displayName), 5000, false);
                    if (m_selector) {
                        QStringList items = m_selector->Items();
                        DeviceManager->Add(dev, items, FDeviceType);
                        m_selector->SetItems(items);
                    } else {
                        DeviceManager->AddDevice(dev, FDeviceType);
                    }
                }
            } else {
                LogMsg(LogLevel::Error,
                       QStringLiteral("There are problems reading device info. Re-plug your device [0x%1]")
                           .arg(HexId(pid)),
                       true);
                // Nothing can use it unregistered: give it back rather than keep its reader running.
                ctl->CheckIn(dev);
            }
        }
    } catch (const std::exception &e) {
        LogMsg(LogLevel::Error, QString::fromUtf8(e.what()), true);
    }

    if (TabSet() && TabShowing())
        SelectDevice(true);
    EventBus::instance().post(IDevice(TvDeviceArrivalEvent(FDeviceType)), ArrivalContextName);
}

void TvDevice::UnplugDev(const TJvHidDevicePtr &removed)
{
    bool wasHeld = false;
    {
        std::lock_guard lock(m_book);
        if (SameDevice(m_hidDev, removed)) {
            m_hidDev.reset();
            CmdQueue.ClearLocked();
            EndedLocked(Book().EndAll(this));
            FVersionString = QStringLiteral("-.-.-.-");
            wasHeld = true;
        }
    }
    // A wait for the removed device's replies ends now; the next device gets a new stop source.
    if (wasHeld)
        RequestStop(false);
    if (wasHeld && m_selector)
        m_selector->SetItemIndex(0);
    // The page shows no device once the selector and the registry have let it go too.
    const auto tellPage = qScopeGuard([this, wasHeld] {
        if (wasHeld)
            NotifyHeldChanged();
    });

    if (removed->ProductName().isEmpty()) {
        LogMsg(LogLevel::Error, QStringLiteral("Unable to remove device."), true);
        return;
    }
    if (DeviceManager) {
        const int index = m_selector ? DeviceManager->RemoveDevice(removed, m_selector->Items())
                                     : (DeviceManager->RemoveDevice(removed), -1);
        if (index >= 0 && index == m_priorIndex.load())
            m_priorIndex = -1;
        if (index > 0 && m_selector)
            m_selector->Delete(index);
        DeviceManager->Notify(QStringLiteral("%1 disconnected.").arg(removed->ProductName()), 5000, false);
    }
}

void TvDevice::OnDeviceRemoval(const TDeviceEvent &ev)
{
    const auto &removed = ev.HidDev();
    if (!removed || !Match(removed->Attributes().ProductID))
        return;
    try {
        UnplugDev(removed);
    } catch (const std::exception &e) {
        LogMsg(LogLevel::Error, QString::fromUtf8(e.what()), true);
    }
    EventBus::instance().post(IDevice(TvDeviceRemovalEvent(FDeviceType)), RemovalContextName);
}

void TvDevice::HandleSelectRequest(const TvMessage &msg)
{
    if (FDeviceType == TDeviceType::typWheelBase && DeviceManager) {
        TJvHidDevicePtr dev;
        DeviceManager->Get(msg.Msg, dev);
        SetHidDev(dev);
    }
    std::function<void()> showPage;
    {
        std::lock_guard lock(m_book);
        showPage = m_showPage;
    }
    if (showPage)
        showPage();
    if (m_selector)
        m_selector->SetItemIndex(m_selector->IndexOf(msg.Msg));
    SelectDevice(false);
}

void TvDevice::OnMessage(const TDeviceMessage &message)
{
    const TvMessage &msg = message.Msg();
    if (msg.MsgId == TvMessage::SelectRequest) {
        if (msg.DeviceType != FDeviceType)
            return;
        if (IsMainThread()) {
            HandleSelectRequest(msg);
        } else {
            TvMessage copy = msg;
            copy.Data = nullptr;
            QueueOnGuiThread([this, copy] { HandleSelectRequest(copy); });
        }
        return;
    }
    if (msg.MsgId != TvMessage::InputReport || !msg.HidDev)
        return;
    TJvHidDevicePtr held;
    std::shared_ptr<const TDeviceDataEvent> handler;
    {
        std::lock_guard lock(m_book);
        held = m_hidDev;
        handler = m_onDeviceData;
    }
    // By identity, not product id: a second device of the same model must not feed this page.
    if (!held || !SameDevice(msg.HidDev, held))
        return;
    // A reply to a request this object awaits reaches the page also when the user switched away
    // meanwhile: the chain behind it goes on, and the page holds what the device sent. A reply to
    // another object's request (both hold a wheel base) is that object's alone.
    bool awaited = false;
    std::uint64_t generation = 0;
    if (msg.ReportID == kReplyReportId) {
        TvDevice *owner = msg.Owner;
        generation = msg.Generation;
        if (!msg.Claimed && msg.Data && msg.Size >= 2) {
            const TReplyClaim claim = ClaimReply(msg.HidDev, msg.Data[1]);
            if (claim.Stale)
                return;
            owner = claim.Owner;
            generation = claim.Generation;
        }
        if (owner && owner != this)
            return;
        awaited = owner == this;
    }
    if (!handler || !TabSet() || (!TabShowing() && !awaited))
        return;
    std::optional<TReplyInHand> inHand;
    if (awaited && msg.Data && msg.Size >= 2)
        inHand.emplace(this, msg.Data[1], generation);
    (*handler)(msg.HidDev, msg.ReportID, msg.Data, msg.Size);
}

TvDevice *CreateDataDevice()
{
    return new TvDevice(TDeviceType::typWheelBase, nullptr, 400, false);
}
