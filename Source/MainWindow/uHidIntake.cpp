#include "MainWindow/uHidIntake.h"

#include "Devices/uDevTypes.h"
#include "Devices/uDeviceEventIntf.h"
#include "Devices/uDeviceManager.h"
#include "Devices/uRateLimiter.h"
#include "Devices/uUSB.h"
#include "Devices/uWheelBase.h"
#include "Foundation/uBrimConfigFile.h"
#include "Foundation/uLog.h"
#include "Foundation/uMemCache.h"
#include "Foundation/uSettingKeys.h"

#include <QScopeGuard>

#include <algorithm>
#include <chrono>
#include <exception>

namespace {

constexpr std::uint8_t kReplyReport = 0x41;
constexpr std::uint8_t kLiveReport = 0x01;
constexpr std::uint8_t kDebugTextMark = 0xCC;
constexpr std::uint8_t kIgnoredKind = 0xAA;
constexpr int kWheelBaseOutputLength = 64;
constexpr int kWheelBaseToastMs = 5000;
const QString kDfuCacheKey = QStringLiteral("ScanDFUDevices");

template <class F> void Guarded(const char *where, F &&f)
{
    try {
        f();
    } catch (const std::exception &e) {
        LogException(QString::fromLatin1(where), e);
    }
}

bool LogDebugPackets()
{
    const TBrimConfig *config = ConfigFile();
    return config ? config->Read(Keys::Packets::LogDbgPkts) : Keys::Packets::LogDbgPkts.Default();
}

} // namespace

// ---- helpers of the report road -------------------------------------------------------------

bool IsRateLimited(TRateLimiter *limiter, const TJvHidDevicePtr &HidDev, std::uint8_t ReportID,
                   const std::uint8_t *Data, std::uint16_t Size)
{
    if (!limiter || !HidDev)
        return false;
    const std::uint32_t byte0 = Data && Size > 0 ? Data[0] : 0;
    const std::uint32_t byte1 = Data && Size > 1 ? Data[1] : 0;
    return limiter->Check(HidDev->Attributes().ProductID, std::uint32_t(ReportID) + byte0 + byte1);
}

QString FormatDebugPacket(std::uint16_t productId, std::uint8_t reportId, const std::uint8_t *data,
                          std::uint16_t size)
{
    QString line = HexId(productId, 2) + QStringLiteral(" -> ") + HexId(reportId, 2) + QLatin1Char(' ');
    for (std::uint16_t i = 0; i < size; ++i)
        line += HexId(data[i], 2) + QLatin1Char(' ');
    return line.trimmed();
}

// ---- the intake ---------------------------------------------------------------------------------

THidIntake::THidIntake(THidIntakeHost host, TDeviceManager &deviceManager, QObject *owner)
    : QObject(owner), m_host(std::move(host)), m_deviceManager(deviceManager)
{
    m_cooldownTimer.setObjectName(QStringLiteral("TimerArrivalCooldown"));
    m_cooldownTimer.setInterval(CooldownPollMs);
    connect(&m_cooldownTimer, &QTimer::timeout, this,
            [this] { Guarded("DrainDeferred", [this] { DrainDeferred(); }); });

    auto &bus = EventBus::instance();
    m_arrivalSub = bus.subscribe<IDevice>(ArrivalContextName, ThreadMode::Main,
                                          [this](const IDevice &) { RebuildPanels(); });
    m_removalSub = bus.subscribe<IDevice>(RemovalContextName, ThreadMode::Main, [this](const IDevice &dev) {
        if (m_host.CancelCalibration)
            m_host.CancelCalibration(dev.DeviceType());
        RebuildPanels();
    });
}

void THidIntake::RebuildPanels()
{
    if (m_host.WindowShown && m_host.WindowShown() && m_host.UpdateDevices)
        m_host.UpdateDevices();
}

THidIntake::~THidIntake()
{
    Disconnect();
    m_arrivalSub.unsubscribe();
    m_removalSub.unsubscribe();
}

void THidIntake::Connect(TJvHidDeviceController &controller)
{
    if (m_controller == &controller)
        return;
    Disconnect();
    m_controller = &controller;
    controller.SetOnArrival([this](const TJvHidDevicePtr &dev) { HIDCtlArrival(dev); });
    controller.SetOnDeviceUnplug([this](const TJvHidDevicePtr &dev) { HIDCtlDeviceUnplug(dev); });
    controller.SetOnEnumerate(
        [this](const TJvHidDevicePtr &dev, int idx) { return HIDCtlEnumerate(dev, idx); });
    controller.SetOnDeviceCreateError(
        [this](TJvHidDeviceController &c, const TJvHidPnPInfo &pnp, bool &handled, bool &retry) {
            HIDCtlDeviceCreateError(c, pnp, handled, retry);
        });
    controller.SetOnDeviceData([this](const TJvHidDevicePtr &dev, std::uint8_t id, const std::uint8_t *data,
                                      std::uint16_t size) { HIDCtlDeviceData(dev, id, data, size); });
}

void THidIntake::Disconnect()
{
    if (!m_controller)
        return;
    // Clearing the data handler stops the device threads that use it, so no report reaches this
    // object afterwards.
    m_controller->SetOnDeviceData(nullptr);
    m_controller->SetOnArrival(nullptr);
    m_controller->SetOnDeviceUnplug(nullptr);
    m_controller->SetOnEnumerate(nullptr);
    m_controller->SetOnDeviceCreateError(nullptr);
    m_controller = nullptr;
}

bool THidIntake::Stopping() const
{
    return ShuttingDown.load() || (m_host.Suspended && m_host.Suspended->load());
}

bool THidIntake::WheelBaseRouteOpen() const
{
    if (m_host.WaitingGeneralConfig && m_host.WaitingGeneralConfig->load())
        return true;
    if (m_host.WheelBaseConnecting && m_host.WheelBaseConnecting->load())
        return true;
    return WheelBasePageShows();
}

bool THidIntake::WheelBasePageShows() const
{
    const int tag = m_host.ActivePageTag ? m_host.ActivePageTag() : -1;
    return tag == PageTags::Base || tag == PageTags::Hardware || tag == PageTags::Debug;
}

// ---- arrival (GUI thread) -----------------------------------------------------------------------

void THidIntake::HIDCtlArrival(const TJvHidDevicePtr &HidDev)
{
    if (!HidDev)
        return;
    // Inside the controller's enumeration: an exception must not cut the arrivals after this one.
    try {
        const auto vid = HidDev->Attributes().VendorID;
        const auto pid = HidDev->Attributes().ProductID;
        DebugLog(QStringLiteral("%1 %2").arg(vid).arg(HidDev->ProductName()));
        if (!m_deviceManager.Match(vid))
            return;
        LogMsg(LogLevel::Info, QStringLiteral("[%1]%2 arrived").arg(HexId(pid), HidDev->ProductName()), true);

        if (WheelBaseDevice && WheelBaseDevice->Match(pid)) {
            if (HidDev->ProductName().isEmpty())
                return;
            if (!HidDev->HasReadWriteAccess()) {
                LogMsg(LogLevel::Warn, HidDev->ProductName() + QStringLiteral(" is not accessible"), true);
                HidDev->ReportAccessDenied();
                return;
            }
            const int outputLength = HidDev->Caps().OutputReportByteLength;
            if (outputLength != kWheelBaseOutputLength) {
                LogMsg(LogLevel::Info,
                       QStringLiteral(
                           "Old firmware detected with OutputReportByteLength <>64B. Actual value: ") +
                           QString::number(outputLength),
                       true);
                if (DataDevice && m_controller) {
                    // One legacy base at a time: a second one replaces the first, which is given back.
                    TJvHidDevicePtr previous = DataDevice->HidDev();
                    DataDevice->SetHidDev(nullptr);
                    if (previous)
                        m_controller->CheckIn(previous);
                    TJvHidDevicePtr dev;
                    m_controller->CheckOutByID(dev, vid, pid);
                    DataDevice->SetHidDev(dev);
                }
                return;
            }
            OpenWheelBase(HidDev);
            return;
        }

        // Its device object opens it once the cooldown lets the arrival through; until then an
        // enumeration must not take it.
        m_arriving.push_back(HidDev);
        RunAfterCooldown([this, HidDev] {
            std::erase(m_arriving, HidDev);
            PostArrival(HidDev);
        });
    } catch (const std::exception &e) {
        LogMsg(LogLevel::Error, QString::fromUtf8(e.what()), true);
    }
}

void THidIntake::OpenWheelBase(const TJvHidDevicePtr &HidDev)
{
    if (!m_controller)
        return;
    if (TJvHidDevicePtr held = WheelBaseDevice->HidDev()) {
        WheelBaseDevice->SetHidDev(nullptr);
        m_controller->CheckIn(held);
    }
    TJvHidDevicePtr dev;
    if (!m_controller->CheckOutByID(dev, HidDev->Attributes().VendorID, HidDev->Attributes().ProductID))
        return;
    WheelBaseDevice->SetHidDev(dev);
    LogMsg(LogLevel::Info, QStringLiteral("Wheelbase connected."), true);
    WheelBaseDevice->DirectDriveCheck();
    // The rest waits for the notification cooldown; the base may be gone or replaced by then.
    RunAfterCooldown([this, dev] {
        if (WheelBaseDevice->HidDev() != dev || !dev->IsPluggedIn())
            return;
        try {
            AnnounceWheelBase(dev);
        } catch (const std::exception &e) {
            LogMsg(LogLevel::Error, QString::fromUtf8(e.what()), true);
        }
    });
}

void THidIntake::AnnounceWheelBase(const TJvHidDevicePtr &dev)
{
    m_deviceManager.Notify(QStringLiteral("Wheelbase connected"), kWheelBaseToastMs, false);
    m_deviceManager.NotiDelay().Start();

    WheelBaseDevice->Stats.Reset();
    if (m_host.UpdateBaseTabs)
        m_host.UpdateBaseTabs();
    if (m_host.WheelBaseConnecting)
        *m_host.WheelBaseConnecting = true;
    if (m_host.StartBaseTimeout)
        m_host.StartBaseTimeout();

    if (!WheelBasePageShows())
        WheelBaseDevice->RequestQ.SetValue(QStringLiteral("VersionOnly"), QStringLiteral("1"));

    if (m_host.RequestWheelBaseVersion) {
        m_host.RequestWheelBaseVersion();
    } else {
        const auto &spec = CommandSpec(TCmdDevice::WheelBase, "RFWVer");
        const QString id = SpecIdentifier(spec);
        WheelBaseDevice->Recv(spec.ProfileID, spec.RequestType, TObj::VersionProbe, spec.RequestID, id);
        WheelBaseDevice->Recv(spec.ProfileID, spec.RequestType, spec.Obj, spec.RequestID, id);
    }

    const QString name = m_deviceManager.AddDevice(dev, TDeviceType::typWheelBase);
    // The base posts no arrival of its own on the bus: its side panel is added here.
    RebuildPanels();
    if (ShifterDevice) {
        ReplaceSelectorEntry(ShifterDevice->Selector(), name);
        if (ShifterDevice->TabShowing())
            ShifterDevice->SelectDevice(true);
    }
    if (PedalDevice) {
        ReplaceSelectorEntry(PedalDevice->Selector(), name);
        if (PedalDevice->TabShowing())
            PedalDevice->SelectDevice(true);
    }
}

void THidIntake::ReplaceSelectorEntry(TDeviceSelector *selector, const QString &name)
{
    if (!selector)
        return;
    const int index = selector->IndexOf(name);
    if (index >= 1)
        selector->Delete(index);
    selector->Add(name);
}

void THidIntake::PostArrival(const TJvHidDevicePtr &HidDev)
{
    if (!HidDev->IsPluggedIn())
        return; // left again while it waited for the cooldown
    const auto types = m_deviceManager.GetDeviceTypes(HidDev->Attributes().ProductID);
    for (const QString &type : types) {
        EventBus::instance().post(TDeviceEvent(HidDev), ArrivalContext(type));
        m_deviceManager.NotiDelay().Start();
    }
}

void THidIntake::RunAfterCooldown(std::function<void()> step)
{
    // The notification cooldown spaces the toasts of devices plugged in together. Steps that must
    // wait are queued and run from a timer instead of spinning a nested event loop inside the
    // controller's enumeration.
    if (m_deferred.empty() && !m_deviceManager.NotiDelay().Running()) {
        step();
        return;
    }
    m_deferred.push_back(std::move(step));
    if (!m_cooldownTimer.isActive())
        m_cooldownTimer.start();
}

void THidIntake::DrainDeferred()
{
    while (!m_deferred.empty() && !m_deviceManager.NotiDelay().Running()) {
        auto step = std::move(m_deferred.front());
        m_deferred.pop_front();
        Guarded("HIDCtlArrival", step);
    }
    if (m_deferred.empty())
        m_cooldownTimer.stop();
}

// ---- reports (device handler thread) ------------------------------------------------------------

void THidIntake::HIDCtlDeviceData(const TJvHidDevicePtr &HidDev, std::uint8_t ReportID,
                                  const std::uint8_t *Data, std::uint16_t Size)
{
    if (Stopping())
        return;
    // Counted for the exit routine on every way out.
    std::atomic<int> *const readingData = m_host.ReadingData;
    if (readingData)
        ++*readingData;
    const auto reading = qScopeGuard([readingData] {
        if (readingData)
            --*readingData;
    });
    try {
        if (!HidDev || !m_deviceManager.Match(HidDev->Attributes().VendorID))
            return;
        const auto pid = HidDev->Attributes().ProductID;
        if (Size > 0 && !Data)
            return;

        if (ReportID == kReplyReport) {
            // Kind and request id are the least a reply carries.
            if (Size < 2) {
                DebugLog(QStringLiteral("[%1] reply 0x41 of %2 bytes dropped").arg(HexId(pid)).arg(Size));
                return;
            }
            if (Data[1] == kDebugTextMark) {
                if (LogDebugPackets())
                    DebugLog(FormatDebugPacket(pid, ReportID, Data, Size));
                return;
            }
            if (Data[0] == kIgnoredKind)
                return;
        }

        const TJvHidDevicePtr held = WheelBaseDevice ? WheelBaseDevice->HidDev() : nullptr;
        const bool fromBase = held && held == HidDev;
        auto post = [&](TDeviceType type, TvDevice *owner, std::uint64_t generation) {
            TvMessage msg;
            msg.MsgId = TvMessage::InputReport;
            msg.DeviceType = type;
            msg.HidDev = HidDev;
            msg.ReportID = ReportID;
            msg.Data = Data;
            msg.Size = Size;
            msg.Claimed = ReportID == kReplyReport;
            msg.Owner = owner;
            msg.Generation = generation;
            EventBus::instance().post(TDeviceMessage(std::move(msg)), DataContext(type));
        };
        // A reply goes to the request that asked for it, whatever page shows: a page's show handler
        // asks before the page counts as shown, the user may switch pages before the reply comes,
        // and pedals or a shifter behind the base ask through the base's own device. A reply to a
        // request that is over goes nowhere.
        if (ReportID == kReplyReport) {
            const int offset = fromBase ? ReplyDataOffset(1) : 0;
            if (Size > offset + 1) {
                const TvDevice::TReplyClaim claim = TvDevice::ClaimReply(HidDev, Data[offset + 1]);
                if (claim.Stale)
                    return;
                if (claim.Owner && claim.Owner == WheelBaseDevice) {
                    if (fromBase && m_host.HandleWheelBaseReport) {
                        const TvDevice::TReplyInHand inHand(claim.Owner, Data[offset + 1], claim.Generation);
                        m_host.HandleWheelBaseReport(HidDev, kReplyReport, Data, Size, 1);
                    }
                    return;
                }
                if (claim.Owner) {
                    post(claim.OwnerType, claim.Owner, claim.Generation);
                    return;
                }
            }
        }
        if (WheelBaseRouteOpen()) {
            if (fromBase) {
                if (!m_host.HandleWheelBaseReport)
                    return;
                if (ReportID == kLiveReport)
                    m_host.HandleWheelBaseReport(HidDev, kLiveReport, Data, Size, 0);
                else
                    m_host.HandleWheelBaseReport(HidDev, kReplyReport, Data, Size, 1);
                return;
            }
            // Other devices' live reports wait until the route closes; their replies still go to a
            // page on show (a base being connected keeps the route open on any page).
            if (ReportID == kLiveReport)
                return;
        }

        // A reply no request awaits reaches only a page on show.
        for (const TDeviceType type : m_deviceManager.DeviceTypesOf(pid))
            post(type, nullptr, 0);
    } catch (const std::exception &e) {
        LogMsg(LogLevel::Error, QString::fromUtf8(e.what()), true);
    }
}

// ---- unplug, enumeration, create errors (GUI thread) ----------------------------------------------

void THidIntake::HIDCtlDeviceUnplug(const TJvHidDevicePtr &HidDev)
{
    if (Stopping() || !HidDev)
        return;
    try {
        const auto vid = HidDev->Attributes().VendorID;
        const auto pid = HidDev->Attributes().ProductID;
        // Another maker's device may carry one of our product ids: it was never ours to let go.
        if (!m_deviceManager.Match(vid))
            return;
        LogMsg(LogLevel::Info, HidDev->ProductName() + QStringLiteral(" removed"), true);

        // Release first, then announce: a checked-out device that is gone would otherwise stay in
        // the controller's list with its threads failing reads until someone checks it in.
        if (DataDevice && DataDevice->HidDev() == HidDev)
            DataDevice->SetHidDev(nullptr); // the legacy reply offset ends with its device
        if (HidDev->IsCheckedOut() && m_controller) {
            TJvHidDevicePtr dev = HidDev;
            m_controller->CheckIn(dev);
        }

        if (WheelBaseDevice && WheelBaseDevice->Match(pid)) {
            UnplugWheelBase(HidDev);
            return;
        }
        const auto types = m_deviceManager.GetDeviceTypes(pid);
        for (const QString &type : types)
            EventBus::instance().post(TDeviceEvent(HidDev), RemovalContext(type));
    } catch (const std::exception &e) {
        LogMsg(LogLevel::Error, QString::fromUtf8(e.what()), true);
    }
}

void THidIntake::UnplugWheelBase(const TJvHidDevicePtr &HidDev)
{
    // Only references to this device are cleared: unplugging a second base must not cut the
    // pages off the one in use.
    if (WheelBaseDevice->HidDev() == HidDev)
        WheelBaseDevice->SetHidDev(nullptr);
    // The pages that reach a device through the base (pedals and a shifter on its ports, a
    // wireless wheel) lose it with the base; a calibration running on it ends.
    for (TvDevice *obj : {ShifterDevice, PedalDevice, static_cast<TvDevice *>(WheelDevice)}) {
        if (!obj || obj->HidDev() != HidDev)
            continue;
        obj->SetHidDev(nullptr);
        if (m_host.CancelCalibration)
            m_host.CancelCalibration(obj->DeviceType());
    }

    if (HidDev->ProductName().isEmpty()) {
        LogMsg(LogLevel::Error, QStringLiteral("Unable to remove device."), true);
        return;
    }
    // An empty name: it stands for an identical base still in use, whose entries and wheels stay.
    const QString name = m_deviceManager.RemoveDevice(HidDev);
    RebuildPanels();
    if (!name.isEmpty()) {
        if (ShifterDevice)
            ShifterDevice->RemoveDevByName(name);
        if (PedalDevice)
            PedalDevice->RemoveDevByName(name);
        if (WheelDevice)
            WheelDevice->RemoveWirelessDevices();
    }
    if (ShifterDevice)
        ShifterDevice->SelectDevice(true);
    if (PedalDevice)
        PedalDevice->SelectDevice(true);
}

bool THidIntake::HIDCtlEnumerate(const TJvHidDevicePtr &HidDev, int Idx)
{
    if (!HidDev || !m_deviceManager.Match(HidDev->Attributes().VendorID) || !m_controller)
        return true;
    const auto vid = HidDev->Attributes().VendorID;
    const auto pid = HidDev->Attributes().ProductID;
    const auto lost = [](TvDevice *obj) { return obj && !obj->HidDev(); };
    auto reopen = [&](TvDevice *obj, const QString &text) {
        TJvHidDevicePtr dev;
        // A device checked out already (a motion platform its page has not picked yet) is not lost.
        if (!m_controller->CheckOutByID(dev, vid, pid))
            return;
        obj->SetHidDev(dev);
        LogMsg(LogLevel::Info, text, true);
    };
    if (lost(WheelBaseDevice) &&
        std::find(WheelBaseIds.begin(), WheelBaseIds.end(), pid) != WheelBaseIds.end())
        reopen(WheelBaseDevice, QStringLiteral("Wheelbased re-connected."));
    else if (lost(MotionDevice) && !ArrivalWaiting(HidDev) &&
             std::find(MotionIds.begin(), MotionIds.end(), pid) != MotionIds.end())
        reopen(MotionDevice, QStringLiteral("Motion device re-connected."));
    else
        return true;
    // Stopping at the first device met would leave a base the user let go behind a motion platform
    // listed before it: the enumeration goes on while either still holds nothing.
    return lost(WheelBaseDevice) || lost(MotionDevice);
}

bool THidIntake::ArrivalWaiting(const TJvHidDevicePtr &HidDev) const
{
    return std::find(m_arriving.begin(), m_arriving.end(), HidDev) != m_arriving.end();
}

void THidIntake::HIDCtlDeviceCreateError(TJvHidDeviceController &, const TJvHidPnPInfo &PnPInfo,
                                         bool &Handled, bool &RetryCreate)
{
    LogMsg(LogLevel::Error,
           QStringLiteral("Error creating device: %1 - %2").arg(PnPInfo.DevicePath, PnPInfo.FriendlyName),
           false);
    Handled = true;
    RetryCreate = false;
}

// ---- DFU notice, reconnect (GUI thread) ---------------------------------------------------------

void THidIntake::ScanDFUDevices()
{
    const int count = m_host.CountDfuDevices ? m_host.CountDfuDevices() : CountDfuDevices();
    if (count < 1 || MemCache().Contains(kDfuCacheKey))
        return;
    PostLogEvent(LogLevel::Info, QStringLiteral("Detected device(s) in DFU mode.\r\n"), LogColorRed, false,
                 true);
    MemCache().SetValue(kDfuCacheKey, QStringLiteral("1"), std::chrono::milliseconds(DfuNoticeLifetimeMs));
}

void THidIntake::ReconnectWheelBase()
{
    if (!m_controller)
        return;
    if (WheelBaseDevice) {
        if (TJvHidDevicePtr held = WheelBaseDevice->HidDev()) {
            WheelBaseDevice->SetHidDev(nullptr);
            m_controller->CheckIn(held);
            LogMsg(LogLevel::Info, QStringLiteral("Re-connecting Wheelbase..."), true);
        }
    }
    if (DataDevice && DataDevice->HidDev())
        LogMsg(LogLevel::Info, QStringLiteral("Re-connecting DataDevice..."), true);
    m_controller->Enumerate();
}
