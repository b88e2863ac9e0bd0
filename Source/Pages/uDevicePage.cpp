/*
 * Base page widget that owns a device object, binds a selector combo to it and routes the device's
 * reports to handlers that derived pages fill in. Reports arrive on the device's handler thread
 * through Deliver, which counts the call in the shared TLink and forwards it to OnDeviceData.
 * There, live reports are decoded in place and replies are copied, rate-checked and passed to
 * HandleReply. Work meant for the GUI goes through PostToPage or PostRecord, which drop it once
 * the page is detached or the read epoch has moved. Records marked read for the held device open
 * the controls gated on them, and DetachDevice, also run by the destructor, clears the device's
 * callbacks and waits for handlers still running.
 */
#include "Pages/uDevicePage.h"

#include "Devices/uDeviceManager.h"
#include "Devices/uPacketSender.h"
#include "Foundation/uConfig.h"
#include "Foundation/uEventBus.h"
#include "Foundation/uLog.h"
#include "Foundation/uMainThread.h"
#include "Foundation/uWakeTimer.h"

#include <QComboBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QScopeGuard>
#include <QShowEvent>
#include <QSignalBlocker>
#include <QTabWidget>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace {

// The test is replaced under the mutex and read as a shared_ptr copy, so the handler thread can go
// on using a test while SetRateLimitTest swaps in another.
std::mutex RateLimitMutex;
std::shared_ptr<const TDevicePage::TRateLimitTest> RateLimitTest;

// A handler still running when the page goes is waited for this long; its waits end on the
// device object's stop token, which the detach requests.
constexpr int DetachWaitMs = 5000;

// True only when a test is installed, holds a callable, and answers true for this report.
// OnDeviceData then drops the reply before HandleReply.
bool RateLimited(const TJvHidDevicePtr &HidDev, std::uint8_t ReportID, const std::uint8_t *Data,
                 std::uint16_t Size)
{
    std::shared_ptr<const TDevicePage::TRateLimitTest> test;
    {
        std::lock_guard lock(RateLimitMutex);
        test = RateLimitTest;
    }
    return test && *test && (*test)(HidDev, ReportID, Data, Size);
}

} // namespace

// What the device's handler thread and queued GUI calls hold of the page: the page pointer is
// used only while `alive` (set false on the GUI thread before the page goes) and, on the handler
// thread, only inside a counted call.
struct TDevicePage::TLink
{
    // Cleared once, by the exchange in DetachDevice; Deliver, PostToPage and the held-changed
    // callback check it before touching `page`.
    std::atomic<bool> alive{true};
    // Number of Deliver calls currently inside the page on the handler thread.
    std::atomic<int> inFlight{0};
    TDevicePage *page = nullptr;
    std::mutex mutex; // for the detach's wait on inFlight
    std::condition_variable idle;

    void Leave()
    {
        // Only the decrement that brings the count to zero notifies. Taking the mutex before
        // notify_all pairs with the detach's wait under that mutex, so a wake cannot fall between
        // its predicate check and its sleep.
        if (inFlight.fetch_sub(1) == 1) {
            std::lock_guard lock(mutex);
            idle.notify_all();
        }
    }
};

void TDevicePage::SetRateLimitTest(TRateLimitTest test)
{
    // An empty function is stored as nullptr, so RateLimited sees no test at all.
    auto shared = test ? std::make_shared<const TRateLimitTest>(std::move(test)) : nullptr;
    std::lock_guard lock(RateLimitMutex);
    RateLimitTest = std::move(shared);
}

// The link is shared with the device's callbacks, so a callback that outlives the page still reads
// a valid `alive` flag instead of a freed page.
TDevicePage::TDevicePage(QWidget *parent) : QWidget(parent), m_link(std::make_shared<TLink>())
{
    m_link->page = this;
    m_liveTimer = new TWakeTimer(this);
    m_liveTimer->setObjectName(QStringLiteral("LiveTimer"));
    m_liveTimer->setInterval(LiveRepaintMs);
    // Shut until the page shows with its device attached.
    m_liveTimer->SetOpen(false);
    m_liveTimer->SetOnWake([this] { KickLive(); });
    connect(m_liveTimer, &QTimer::timeout, this, [this] { LiveTick(); });
}

TWakeTimer *TDevicePage::LiveTimer() const
{
    return m_liveTimer;
}

// Paints at most once per LiveRepaintMs. If a tick is already scheduled, the wake is left to it.
// If the last paint is younger than the interval, the timer is started so the tick paints later.
// Otherwise it paints at once and sets the timer idle.
void TDevicePage::KickLive()
{
    if (m_liveTimer->isActive())
        return;
    if (m_livePainted.isValid() && !m_livePainted.hasExpired(LiveRepaintMs)) {
        m_liveTimer->start();
        return;
    }
    PaintLive();
    m_liveTimer->Idle();
}

void TDevicePage::LiveTick()
{
    // A tick repaints only when TakeMark reports true; otherwise the timer is set idle instead of
    // painting.
    if (m_liveTimer->TakeMark())
        PaintLive();
    else
        m_liveTimer->Idle();
}

void TDevicePage::PaintLive()
{
    // The mark is taken and the paint clock restarted before painting, so KickLive measures from
    // this paint. RepaintLive runs under Guard, so an exception is logged instead of leaving the
    // timer slot.
    m_liveTimer->TakeMark();
    m_livePainted.start();
    Guard(QStringLiteral("RepaintLive"), [this] { RepaintLive(); });
}

TDevicePage::~TDevicePage()
{
    // Detaching first keeps handlers and queued calls away from the page. The global pointer is
    // cleared only when it still points at this page's device.
    DetachDevice();
    if (m_global && *m_global == m_device.get())
        *m_global = nullptr;
    m_device.reset();
}

// SelectDevice, AutoPickIndex and IsWheelBaseEntry dereference m_device and m_selectorModel
// without checks, so they rely on this having run.
void TDevicePage::InitFamily(TFamilySetup setup)
{
    m_selector = setup.Selector;
    m_vidPid = setup.VidPid;
    m_obj = setup.Obj;
    m_chain = std::move(setup.Chain);
    m_keepVidPidWhileCalibrating = setup.KeepVidPidWhileCalibrating;
    m_global = setup.Global;
    m_pageName = objectName();

    m_selectorModel = std::make_unique<TDeviceSelector>();
    m_selectorModel->SetItems({setup.Placeholder});
    m_selectorModel->SetItemIndex(0);
    // A MakeDevice in the setup builds the device; without one, a TvDevice of setup.Type is made.
    m_device = setup.MakeDevice ? setup.MakeDevice(m_selectorModel.get())
                                : std::make_unique<TvDevice>(setup.Type, m_selectorModel.get(),
                                                             Config.GraphSamplingRate.load());
    if (m_global)
        *m_global = m_device.get();

    // One call with every list joined: the registry's type cache keeps the first list it is offered.
    std::vector<std::uint32_t> productIds;
    // Example: lists {1, 2} and {3} become a single call with {1, 2, 3}.
    for (const auto &list : setup.ProductIds)
        productIds.insert(productIds.end(), list.begin(), list.end());
    if (!productIds.empty())
        m_device->SetProductIds({productIds});

    m_device->SetTab([this] {
        // Brings the tab that holds this page to the front.
        for (QWidget *w = parentWidget(); w; w = w->parentWidget()) {
            if (auto *tabs = qobject_cast<QTabWidget *>(w)) {
                for (int i = 0; i < tabs->count(); ++i) {
                    QWidget *tab = tabs->widget(i);
                    if (tab == this || tab->isAncestorOf(this)) {
                        tabs->setCurrentIndex(i);
                        return;
                    }
                }
            }
        }
    });
    m_device->SetTabShowing(isVisible());
    m_liveTimer->SetOpen(isVisible());
    m_device->SetOnSelect([this](bool autoPick) { SelectDevice(autoPick); });
    // The callback holds the link, not the page, and reaches the page only while `alive` is true.
    m_device->SetOnHeldChanged([link = m_link](bool held) {
        if (link->alive.load())
            Guard(QStringLiteral("DevicePresence"), [&link, held] { link->page->HeldChanged(held); });
    });
    // Reports go through the static Deliver with the link, so no page pointer is held by the
    // device directly.
    m_device->SetOnDeviceData(
        [link = m_link](const TJvHidDevicePtr &HidDev, std::uint8_t ReportID, const std::uint8_t *Data,
                        std::uint16_t Size) { Deliver(link, HidDev, ReportID, Data, Size); });

    if (m_vidPid)
        m_vidPid->setText(m_device->VPPair());
    BindSelector();
}

void TDevicePage::ShowSelectorModel(QComboBox *combo, TDeviceSelector *model)
{
    auto showItems = [combo, model] {
        // Signals are blocked so that refilling the combo or setting its index does not echo back
        // into the model.
        const QSignalBlocker block(combo);
        combo->clear();
        combo->addItems(model->Items());
        combo->setCurrentIndex(model->ItemIndex());
    };
    showItems();
    combo->setEnabled(model->Enabled());
    connect(model, &TDeviceSelector::ItemsChanged, combo, showItems);
    connect(model, &TDeviceSelector::ItemIndexChanged, combo, [combo](int index) {
        const QSignalBlocker block(combo);
        combo->setCurrentIndex(index);
    });
    connect(model, &TDeviceSelector::EnabledChanged, combo, &QWidget::setEnabled);
    // Only a user's choice selects: `activated` is not raised when code sets the index.
    connect(combo, &QComboBox::activated, model, &TDeviceSelector::UserSelect);
}

void TDevicePage::BindSelector()
{
    if (!m_selector)
        return;
    ShowSelectorModel(m_selector, m_selectorModel.get());
    connect(m_selectorModel.get(), &TDeviceSelector::Activated, this,
            [this, where = m_selector->objectName() + QStringLiteral("Select")](int) {
                Guard(where, [this] { SelectDevice(false); });
            });
}

void TDevicePage::DetachDevice()
{
    // The exchange makes detach run once: a second call, such as the destructor's after an
    // explicit detach, returns at once. It also returns when InitFamily never made a device.
    if (!m_link->alive.exchange(false) || !m_device)
        return;
    m_liveTimer->SetOpen(false);
    m_device->SetOnDeviceData({});
    m_device->SetOnSelect({});
    m_device->SetOnHeldChanged({});
    m_device->SetTabShowing(false);
    // A running handler's waits end now; nothing is processed while it finishes, since this may
    // run inside a destructor or an enumeration.
    m_device->RequestStop(true);
    // The predicate is checked under the mutex that Leave takes before notifying. If the count is
    // still above zero after DetachWaitMs, a warning is logged and detach returns.
    std::unique_lock lock(m_link->mutex);
    if (!m_link->idle.wait_for(lock, std::chrono::milliseconds(DetachWaitMs),
                               [this] { return m_link->inFlight.load() == 0; }))
        LogMsg(LogLevel::Warn, m_pageName + QStringLiteral(": a report handler is still running"), false);
}

void TDevicePage::HeldChanged(bool held)
{
    // Example: device A is held, so m_heldLast becomes A. A goes, so m_letGo becomes A. A comes
    // back, m_letGo.lock() equals A, and takenBack is true. If B comes back instead, takenBack
    // stays false and m_letGo is cleared.
    const TJvHidDevicePtr device = HeldDevice();
    bool takenBack = false;
    if (held && device) {
        takenBack = m_letGo.lock() == device;
        m_letGo.reset();
        m_heldLast = device;
    } else if (!held) {
        m_letGo = m_heldLast;
    }
    if (!held) {
        // Forgetting records bumps the epoch, so records already posted for the device that went
        // are dropped when they arrive.
        ForgetRecords();
        if (m_vidPid)
            m_vidPid->setText(QStringLiteral("0000/0000"));
        ShowNoDevice();
    } else if (m_vidPid && !(m_keepVidPidWhileCalibrating && m_device->Calibrating.load())) {
        m_vidPid->setText(m_device->VPPair());
    }
    EnableDeviceActions(held);
    emit DevicePresenceChanged(held);
    // The records are read again only after the presence signal, so listeners see the device held
    // first.
    if (takenBack) {
        ReadRecordsAgain();
        emit DeviceTakenBack();
    }
}

void TDevicePage::SetDeviceActions(std::vector<QWidget *> actions)
{
    // Stored as QPointer, so widgets deleted later are skipped.
    m_deviceActions.assign(actions.begin(), actions.end());
    EnableDeviceActions(DeviceHeld());
}

void TDevicePage::EnableDeviceActions(bool held)
{
    for (const QPointer<QWidget> &w : m_deviceActions)
        if (w)
            w->setEnabled(held);
    for (const TRecordGate &gate : m_gates) {
        // A gate's controls open only while a device is held and every record it lists has been
        // read from that device.
        const bool open = held && RecordsRead(gate.records);
        for (const QPointer<QWidget> &w : gate.controls)
            if (w)
                w->setEnabled(open);
    }
}

void TDevicePage::GateOnRecords(std::vector<int> records, std::vector<QWidget *> controls)
{
    // Nulls are removed so the loop below and the stored gate need no checks.
    std::erase(controls, nullptr);
    m_gates.push_back({std::move(records), {controls.begin(), controls.end()}});
    const bool open = DeviceHeld() && RecordsRead(m_gates.back().records);
    for (QWidget *w : controls)
        w->setEnabled(open);
}

void TDevicePage::PostRecord(int record, const TJvHidDevicePtr &HidDev, std::function<void()> show,
                             std::function<bool()> stillWanted)
{
    // The epoch is captured when posted. On the GUI thread the record is dropped if ForgetRecords
    // ran since, if the held device is no longer HidDev, or if stillWanted declines. Otherwise it
    // is shown and marked read, which may open gates.
    PostToPage([this, record, HidDev, epoch = m_readEpoch.load(), show = std::move(show),
                stillWanted = std::move(stillWanted)] {
        if (epoch != m_readEpoch.load() || (HidDev && HeldDevice() != HidDev))
            return;
        if (stillWanted && !stillWanted())
            return;
        show();
        MarkRecordRead(record);
    });
}

void TDevicePage::MarkRecordRead(int record)
{
    const TJvHidDevicePtr held = HeldDevice();
    if (!held)
        return;
    // Records belong to one held device: marking a record for a different device first empties the
    // set.
    if (m_recordsFrom != held.get()) {
        m_recordsRead.clear();
        m_recordsFrom = held.get();
    }
    // insert().second is true only for a new record, so gates are re-evaluated once per record.
    if (m_recordsRead.insert(record).second)
        EnableDeviceActions(true);
}

bool TDevicePage::RecordRead(int record) const
{
    const TJvHidDevicePtr held = HeldDevice();
    return held && m_recordsFrom == held.get() && m_recordsRead.count(record) > 0;
}

bool TDevicePage::RecordsRead(const std::vector<int> &records) const
{
    // all_of is true on an empty list, so a gate that lists no records opens whenever a device is
    // held.
    return std::all_of(records.begin(), records.end(), [this](int r) { return RecordRead(r); });
}

void TDevicePage::ForgetRecords()
{
    // The epoch bump invalidates records still queued by PostRecord.
    ++m_readEpoch;
    m_recordsRead.clear();
    m_recordsFrom = nullptr;
    EnableDeviceActions(DeviceHeld());
}

void TDevicePage::ForgetRecord(int record)
{
    // Gates are re-evaluated only when the record was actually marked.
    if (m_recordsRead.erase(record) > 0)
        EnableDeviceActions(DeviceHeld());
}

bool TDevicePage::MayEnable(const QWidget *control)
{
    // Starts at the parent and uses the nearest TDevicePage above the control. A control under no
    // page, or in no gate, may be enabled.
    for (const QWidget *w = control ? control->parentWidget() : nullptr; w; w = w->parentWidget())
        if (const auto *page = qobject_cast<const TDevicePage *>(w))
            return page->GateOpen(control);
    return true;
}

bool TDevicePage::GateOpen(const QWidget *control) const
{
    for (const TRecordGate &gate : m_gates)
        for (const QPointer<QWidget> &w : gate.controls)
            if (w == control)
                return DeviceHeld() && RecordsRead(gate.records);
    return true;
}

void TDevicePage::SelectDevice(bool autoPick)
{
    TDeviceSelector &sel = *m_selectorModel;
    TvDevice &dev = *m_device;
    ClearLetGo();
    sel.SetItemIndex(SelectionTarget(autoPick));
    const int index = sel.ItemIndex();
    // Only a change from the device's prior index switches the HID device and resets records,
    // queues and version. A refresh follows whenever a HID device is set, even for an unchanged
    // index.
    if (dev.PriorIndex() != index) {
        TJvHidDevicePtr hid;
        // With no DeviceManager, or a name it does not know, the device gets nullptr.
        const bool found = DeviceManager && DeviceManager->Get(sel.Text(), hid);
        dev.SetHidDev(found ? hid : nullptr);
        m_heldLast = found ? hid : nullptr;
        ForgetRecords();
        // A request left from the previous choice would sit at the head of the queue and stall
        // the new chain, and its pending marks would make a reply of the new device look awaited.
        dev.CmdQueue.Clear();
        dev.Requests.Clear();
        dev.RequestQ.Clear();
        // The previous device's version is not this one's: unknown until its reply.
        dev.SetVersionString(QString());
        if (found) {
            dev.Stats.Reset();
            // A wheel base picked by the program stands in; what the user picks is theirs.
            if (autoPick && IsWheelBaseEntry(sel.Text()))
                m_standIn = true;
            else
                SetLastDevice(sel.Text());
        }
        if (m_vidPid && !(m_keepVidPidWhileCalibrating && dev.Calibrating.load()))
            m_vidPid->setText(dev.VPPair());
        dev.SetPriorIndex(index);
        dev.DisableSelector();
    }
    if (dev.HidDev())
        RefreshDevice(false);
}

int TDevicePage::AutoPickIndex() const
{
    const TDeviceSelector &sel = *m_selectorModel;
    // Index 0 is the placeholder. Order: the last device, when listed past 0; then the first entry
    // that is not a wheel base; then 1. Example: [placeholder, base, pedals] with no last device
    // gives 2, and [placeholder, base] gives 1.
    if (sel.Count() <= 1)
        return sel.ItemIndex();
    if (!m_lastDevice.isEmpty()) {
        const int last = sel.IndexOf(m_lastDevice);
        if (last > 0)
            return last;
    }
    // A wheel base is listed for the pedals or the shifter on its ports; a device of the page's own
    // kind, when one is connected, is the better guess.
    const QStringList items = sel.Items();
    for (int i = 1; i < items.size(); ++i)
        if (!IsWheelBaseEntry(items.at(i)))
            return i;
    return 1;
}

int TDevicePage::SelectionTarget(bool autoPick) const
{
    const TDeviceSelector &sel = *m_selectorModel;
    if (autoPick && sel.Count() > 1 && (sel.ItemIndex() <= 0 || m_standIn))
        return AutoPickIndex();
    return sel.ItemIndex();
}

bool TDevicePage::IsWheelBaseEntry(const QString &name) const
{
    // On a wheel-base page no entry counts as a wheel base, and without DeviceManager nothing can
    // be looked up.
    if (m_device->DeviceType() == TDeviceType::typWheelBase || !DeviceManager)
        return false;
    TJvHidDevicePtr hid;
    if (!DeviceManager->Get(name, hid) || !hid)
        return false;
    const auto pid = hid->Attributes().ProductID;
    return std::find(WheelBaseIds.begin(), WheelBaseIds.end(), pid) != WheelBaseIds.end();
}

void TDevicePage::RefreshDevice(bool Silent)
{
    // m_heldLast is updated even while the page is hidden; the read chain is requested only while
    // it shows.
    if (const TJvHidDevicePtr held = HeldDevice())
        m_heldLast = held;
    if (!Showing())
        return;
    m_device->RecvChain(m_chain, m_obj, Silent);
}

QGroupBox *TDevicePage::CreateDeviceGroup(QWidget *parent, const QString &groupName,
                                          const QString &selectorName, const QString &vidPidName,
                                          QComboBox *&selector, QLabel *&vidPid)
{
    auto *group = new QGroupBox(QStringLiteral("Device"), parent);
    group->setObjectName(groupName);
    selector = new QComboBox(group);
    selector->setObjectName(selectorName);
    selector->setMinimumContentsLength(24);
    selector->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    vidPid = new QLabel(QStringLiteral("0000/0000"), group);
    vidPid->setObjectName(vidPidName);
    // Device-supplied names are shown as plain text.
    vidPid->setTextFormat(Qt::PlainText);
    vidPid->setFrameShape(QFrame::StyledPanel);
    vidPid->setAlignment(Qt::AlignCenter);
    vidPid->setMinimumWidth(90);
    auto *row = new QHBoxLayout(group);
    row->addWidget(selector, 1);
    row->addWidget(vidPid);
    return group;
}

TChainRequest TDevicePage::ChainStep(TCmdDevice device, const char *identifier)
{
    const TCommandSpec &spec = CommandSpec(device, identifier);
    // The identifier is used both to look up the command and as the step's name.
    return {QString::fromLatin1(identifier), spec.RequestType, spec.RequestID, spec.ProfileID};
}

bool TDevicePage::SendStore(const QString &identifier)
{
    // Pending before it goes out, so that its reply is matched to it.
    m_device->RequestQ.SetValue(QString::number(TReqId::Store), QStringLiteral("1"));
    return m_device->Send(BuildAction(0, TAction::Store, 0, TReqId::Store, m_obj), identifier, false);
}

void TDevicePage::Deliver(const std::shared_ptr<TLink> &link, const TJvHidDevicePtr &HidDev,
                          std::uint8_t ReportID, const std::uint8_t *Data, std::uint16_t Size)
{
    // Counted before `alive` is read: DetachDevice clears `alive` first and then waits for the count,
    // so a call either sees the page going and leaves, or is waited for.
    link->inFlight.fetch_add(1);
    // The guard decrements on every path, including the early return below.
    const auto leave = qScopeGuard([&link] { link->Leave(); });
    if (!link->alive.load())
        return;
    // Exceptions from the page's handlers are logged here, so they do not propagate into the
    // handler thread.
    try {
        link->page->OnDeviceData(HidDev, ReportID, Data, Size);
    } catch (const std::exception &e) {
        LogException(QStringLiteral("HandleDeviceReport"), e);
    }
}

void TDevicePage::DeliverReport(const TJvHidDevicePtr &HidDev, std::uint8_t ReportID,
                                const std::uint8_t *Data, std::uint16_t Size)
{
    Deliver(m_link, HidDev, ReportID, Data, Size);
}

void TDevicePage::OnDeviceData(const TJvHidDevicePtr &HidDev, std::uint8_t ReportID, const std::uint8_t *Data,
                               std::uint16_t Size)
{
    if (!Data)
        return;
    // Live state is decoded in place on the poller thread; nothing is copied or allocated.
    if (ReportID == LiveReportId) {
        HandleLiveReport(HidDev, std::span<const std::uint8_t>(Data, Size));
        return;
    }
    // The transport reuses its buffer for the next report: a reply is handled on a copy.
    const std::vector<std::uint8_t> copy(Data, Data + Size);
    // Other report ids and empty replies are dropped. The reply's first byte goes to HandleReply
    // as its own argument.
    if (ReportID != ReplyReportId || copy.empty())
        return;
    if (RateLimited(HidDev, ReportID, copy.data(), Size))
        return;
    HandleReply(HidDev, copy[0], copy);
}

// Empty here, so a page that does not handle live reports or replies drops them.
void TDevicePage::HandleLiveReport(const TJvHidDevicePtr &, std::span<const std::uint8_t>) {}

void TDevicePage::HandleReply(const TJvHidDevicePtr &, std::uint8_t, std::span<const std::uint8_t>) {}

void TDevicePage::HandleVersionReply(const TJvHidDevicePtr &HidDev, std::span<const std::uint8_t> data)
{
    if (!HasPayload(data, PayloadSizeOf<TVersionReport>, "version reply"))
        return;
    TvDevice &dev = *m_device;
    // A version reply counts only while FWVersion is pending. After it is stored, the mark is
    // removed and FWVersion is handed to SendQueue.
    if (!dev.Requests.Contains(TReqId::FWVersion))
        return;
    const auto version = GetRecord<TVersionReport>(data.data() + PayloadBegin);
    TPacketLogger<TVersionReport>::Log(version, CaptureTag(HidDev, QStringLiteral("FWVER")), ReplyReportId,
                                       data.data(), static_cast<std::uint16_t>(data.size()),
                                       static_cast<int>(PayloadBegin), false);
    dev.SetVersion(version);
    dev.SetVersionString(version.ToString());
    dev.Requests.Remove(TReqId::FWVersion);
    dev.SendQueue(TReqId::FWVersion, m_obj);
}

void TDevicePage::HandleChainVersionReply(std::span<const std::uint8_t> data, std::uint8_t reqId)
{
    TvDevice &dev = *m_device;
    // Unlike HandleVersionReply, pending requests are not checked, and a short payload still
    // advances the queue through SendQueue with reqId.
    if (HasPayload(data, PayloadSizeOf<TVersionReport>, "version reply")) {
        if (CaptureRecvPkts())
            WritePacketTrace(QStringLiteral("[IN][FWVER]") +
                             FormatPacketDump(ReplyReportId, data.data(),
                                              static_cast<std::uint16_t>(data.size()),
                                              static_cast<int>(PayloadBegin),
                                              static_cast<int>(PayloadSizeOf<TVersionReport>), false));
        const auto version = GetRecord<TVersionReport>(data.data() + PayloadBegin);
        dev.SetVersion(version);
        dev.SetVersionString(version.ToString());
    }
    dev.SendQueue(reqId, m_obj);
}

void TDevicePage::ShowStatusPanel2(const QString &text)
{
    EventBus::instance().postChannel(StatusPanel2Channel, text);
}

QString TDevicePage::CaptureTag(const TJvHidDevicePtr &HidDev, const QString &tag)
{
    const std::uint32_t pid = HidDev ? HidDev->Attributes().ProductID : 0;
    // The PID is right-aligned in four characters. Example: 0x1a2b gives "[1A2B][IN][FWVER]", and
    // no device gives "[   0][IN][FWVER]".
    return QStringLiteral("[%1][IN][%2]")
        .arg(QString::number(pid, 16).toUpper(), 4, QLatin1Char(' '))
        .arg(tag);
}

bool TDevicePage::HasPayload(std::span<const std::uint8_t> data, std::size_t recordSize,
                             const char *what) const
{
    // A reply needs PayloadBegin + recordSize bytes; a shorter one is logged with both sizes and
    // refused.
    if (data.size() >= PayloadBegin + recordSize)
        return true;
    DebugLog(QStringLiteral("%1: %2 of %3 bytes dropped, %4 needed")
                 .arg(m_pageName, QString::fromLatin1(what))
                 .arg(data.size())
                 .arg(PayloadBegin + recordSize));
    return false;
}

void TDevicePage::Guard(const QString &where, const std::function<void()> &fn)
{
    try {
        // Exceptions derived from std::exception are logged under `where`, not propagated.
        fn();
    } catch (const std::exception &e) {
        LogException(where, e);
    }
}

void TDevicePage::PostToPage(std::function<void()> fn)
{
    // The link travels with the call, so fn is skipped when the page was detached before the main
    // thread ran it.
    QueueOnMainThread([link = m_link, fn = std::move(fn)] {
        if (link->alive.load())
            fn();
    });
}

// Only the tab switches count: minimising and restoring the window hide and show its widgets
// spontaneously, and the page must keep taking its device's replies meanwhile.
void TDevicePage::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    if (event->spontaneous())
        return;
    // A page that works through another page's device object repaints all the same.
    if (m_device)
        m_device->SetTabShowing(m_link->alive.load());
    // The live timer opens only while the device is attached; after a detach it stays shut.
    if (m_link->alive.load())
        m_liveTimer->SetOpen(true);
}

void TDevicePage::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    if (event->spontaneous())
        return;
    if (m_device)
        m_device->SetTabShowing(false);
    // Shutting the timer stops live repaints while another tab is in front.
    m_liveTimer->SetOpen(false);
}
