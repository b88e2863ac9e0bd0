/*
 * TvDevice is the base of each device page. Under the m_book mutex it keeps the held HID device,
 * the product ids, the handlers, the version data and a stop source. It subscribes to the event
 * bus, taking arrivals and removals on the main thread and messages on the posting thread. An
 * arrival whose product id matches is checked out of the controller and registered with
 * DeviceManager and the selector; a removal of the held device clears it and ends its requests.
 * OnMessage passes an input report to the page handler only when it comes from the held device
 * and, for replies, when no other object owns the request.
 */
#include "Devices/uDevTypes.h"

#include "Devices/uDevTypesInternal.h"
#include "Devices/uDeviceManager.h"
#include "Foundation/uLog.h"
#include "Foundation/uMainThread.h"
#include "Foundation/uUtils.h"

#include <QScopeGuard>
#include <QTimer>

#include <algorithm>
#include <set>

using DevTypesInternal::Book;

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

// Null never matches; otherwise the same object or two objects with the same PnP DeviceID.
bool SameDevice(const TJvHidDevicePtr &a, const TJvHidDevicePtr &b)
{
    if (!a || !b)
        return false;
    return a == b || a->PnPInfo().DeviceID == b->PnPInfo().DeviceID;
}

// Every device object, for the stop at exit.
std::mutex gDevicesMutex;
// Filled by each constructor and emptied by each destructor; RequestStopAll walks it under
// gDevicesMutex.
std::set<TvDevice *> gDevices;

// Input reports with this id are treated as replies to requests and go through the claim in
// OnMessage.
constexpr std::uint8_t kReplyReportId = 0x41;

} // namespace

// ---- TvDevice --------------------------------------------------------------------------------

TvDevice::TvDevice(TDeviceType typ, TDeviceSelector *sel, int SamplingRate, bool subscribe)
    : FDeviceType(typ), m_selector(sel)
{
    Sampler.Init(SamplingRate);
    m_delay = [](int ms, std::stop_token stop) { return DelayMs(ms, stop); };

    // The destructor clears this under the gate's mutex before anything else is torn down.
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
    // Single-shot: DisableSelector starts it and the timeout enables the selector again after
    // SelectorLockMs.
    FastTimer->setInterval(SelectorLockMs);
    QObject::connect(FastTimer.get(), &QTimer::timeout, [this] {
        if (m_selector)
            m_selector->SetEnabled(true);
    });
    m_replyTimer = std::make_unique<QTimer>();
    m_replyTimer->setObjectName(QStringLiteral("ReplyTimer"));
    m_replyTimer->setInterval(ReplyCheckMs);
    QObject::connect(m_replyTimer.get(), &QTimer::timeout, [this] {
        // Only std::exception from CheckReplyTimeouts is caught and logged here.
        try {
            CheckReplyTimeouts();
        } catch (const std::exception &e) {
            LogException(QStringLiteral("CheckReplyTimeouts"), e);
        }
    });

    // An object built without subscribing gets no arrivals, removals or messages; CreateDataDevice
    // builds one so.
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
        // Cleared under the gate's mutex, so anyone using self under that lock sees either this
        // object or null.
        std::lock_guard lock(m_writeGate->mutex);
        m_writeGate->self = nullptr;
    }
    // Expires the weak pointers held by calls queued through QueueOnGuiThread, so they do nothing
    // from now on.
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
    // Tokens handed out before stay stopped. A non-final stop then installs a fresh source so
    // later waits can run; once a final stop has happened the stopped source is kept.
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
    // A final stop for every live device object.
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
        // Appended with no check for duplicates.
        for (const auto &list : ids)
            FProductIds.insert(FProductIds.end(), list.begin(), list.end());
        all = FProductIds;
    }
    // The cache is skipped for the wheel-base type and when there is no DeviceManager; the call
    // runs outside the lock on a copy.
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
        // Also true when either pointer is null, so setting a device onto none, or none onto none,
        // clears the command queue and ends the book's requests too.
        if (!SameDevice(dev, m_hidDev)) {
            CmdQueue.ClearLocked();
            // The requests were the old device's: the replies to them are dropped from now on.
            EndedLocked(Book().EndAll(this));
        }
        // Only a change between held and not held notifies; replacing one device by another does
        // not.
        changed = static_cast<bool>(m_hidDev) != static_cast<bool>(dev);
        m_hidDev = dev;
    }
    if (changed)
        NotifyHeldChanged();
}

void TvDevice::SetOnHeldChanged(THeldChanged handler)
{
    std::lock_guard lock(m_book);
    // Stored behind a shared_ptr so NotifyHeldChanged copies it under the lock and calls it
    // outside.
    m_onHeldChanged = handler ? std::make_shared<const THeldChanged>(std::move(handler)) : nullptr;
}

void TvDevice::NotifyHeldChanged()
{
    // Off the main thread the call is queued and is dropped if the object is destroyed first.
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
    // The selector stays disabled until the single-shot timer fires; each call restarts it.
    FastTimer->start();
}

void TvDevice::RemoveDevByName(const QString &devName)
{
    if (!m_selector)
        return;
    const int index = m_selector->IndexOf(devName);
    if (index < 0)
        return;
    // A selected item is replaced by item 0 before being deleted.
    if (index == m_selector->ItemIndex())
        m_selector->SetItemIndex(0);
    // Item 0 is never deleted.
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
    // Already stopped: false without calling the delay function.
    if (own.stop_requested() || hid.stop_requested())
        return false;
    // Not on a HID handler thread: the object's own token is enough.
    if (!hid.stop_possible())
        return delay(ms, own);
    // Either stop ends the wait: both callbacks feed one source, and they are unregistered when
    // this function returns.
    std::stop_source either;
    const std::stop_callback onHid(hid, [&either] { either.request_stop(); });
    const std::stop_callback onOwn(own, [&either] { either.request_stop(); });
    return delay(ms, either.get_token());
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
    // A product id not in the list is ignored and no arrival event is posted.
    if (!Match(pid))
        return;

    try {
        const QString displayName = DeviceTypeDisplayName(FDeviceType);
        // The arriving device's controller, or HIDCtl when it has none.
        TJvHidDeviceController *ctl = arriving->Controller() ? arriving->Controller() : HIDCtl;
        TJvHidDevicePtr dev;
        if (ctl && ctl->CheckOutByID(dev, vid, pid)) {
            // An empty product name is taken as a failed read of the device info.
            if (!dev->ProductName().isEmpty()) {
                LogMsg(LogLevel::Info, QStringLiteral("[%1]%2 connected.").arg(HexId(pid), displayName),
                       true);
                if (DeviceManager) {
                    DeviceManager->Notify(QStringLiteral("%1 connected").arg(displayName), 5000, false);
                    if (m_selector) {
                        // The selector's item list is edited by DeviceManager::Add and written
                        // back.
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

    // Select the device automatically only while its page is showing.
    if (TabSet() && TabShowing())
        SelectDevice(true);
    // Posted for every matching arrival, also when the checkout failed or threw.
    EventBus::instance().post(IDevice(TvDeviceArrivalEvent(FDeviceType)), ArrivalContextName);
}

void TvDevice::UnplugDev(const TJvHidDevicePtr &removed)
{
    bool wasHeld = false;
    {
        std::lock_guard lock(m_book);
        // Only the held device is cleared; a removal of another matching device still updates the
        // registry below.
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

    // With no product name the registry and selector are left as they are.
    if (removed->ProductName().isEmpty()) {
        LogMsg(LogLevel::Error, QStringLiteral("Unable to remove device."), true);
        return;
    }
    if (DeviceManager) {
        // With a selector the index of the removed item is returned; without one the index is -1.
        const int index = m_selector ? DeviceManager->RemoveDevice(removed, m_selector->Items())
                                     : (DeviceManager->RemoveDevice(removed), -1);
        if (index >= 0 && index == m_priorIndex.load())
            m_priorIndex = -1;
        // Item 0 is kept, as in RemoveDevByName.
        if (index > 0 && m_selector)
            m_selector->Delete(index);
        DeviceManager->Notify(QStringLiteral("%1 disconnected.").arg(removed->ProductName()), 5000, false);
    }
}

void TvDevice::OnDeviceRemoval(const TDeviceEvent &ev)
{
    const auto &removed = ev.HidDev();
    // A removal whose product id is not this object's is ignored and posts nothing.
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
    // Only the wheel-base type takes its device from DeviceManager, looked up by the name in
    // msg.Msg.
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
        // A select request for another device type is not this object's.
        if (msg.DeviceType != FDeviceType)
            return;
        if (IsMainThread()) {
            HandleSelectRequest(msg);
        } else {
            // Data is cleared in the copy because the report data is valid only while the posting
            // handler runs.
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
    // A reply's owner and generation come from the message; an unclaimed reply with at least two
    // bytes is claimed here, with its second byte as the request id.
    if (msg.ReportID == kReplyReportId) {
        TvDevice *owner = msg.Owner;
        generation = msg.Generation;
        if (!msg.Claimed && msg.Data && msg.Size >= 2) {
            const TReplyClaim claim = ClaimReply(msg.HidDev, msg.Data[1]);
            // A stale claim is dropped before the page sees it.
            if (claim.Stale)
                return;
            owner = claim.Owner;
            generation = claim.Generation;
        }
        // A reply owned by another object is dropped; one with no owner goes on as unawaited.
        if (owner && owner != this)
            return;
        awaited = owner == this;
    }
    // An unawaited report reaches the page only while its tab is showing.
    if (!handler || !TabSet() || (!TabShowing() && !awaited))
        return;
    std::optional<TReplyInHand> inHand;
    // Made only for an awaited reply, and kept until the handler call below returns.
    if (awaited && msg.Data && msg.Size >= 2)
        inHand.emplace(this, msg.Data[1], generation);
    (*handler)(msg.HidDev, msg.ReportID, msg.Data, msg.Size);
}

TvDevice *CreateDataDevice()
{
    // A wheel-base object with no selector and no bus subscriptions; the caller owns the returned
    // pointer.
    return new TvDevice(TDeviceType::typWheelBase, nullptr, 400, false);
}
