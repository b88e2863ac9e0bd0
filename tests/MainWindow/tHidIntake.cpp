#include "MainWindow/uHidIntake.h"
#include "support/ProcessUntil.h"

#include "Devices/JvHidControllerClass.h"
#include "Devices/uDevTypes.h"
#include "Devices/uDeviceManager.h"
#include "Devices/uRateLimiter.h"
#include "Devices/uWheelBase.h"
#include "Foundation/LogEventIntf.h"
#include "Foundation/uConfig.h"
#include "Foundation/uEventBus.h"
#include "Foundation/uMemCache.h"
#include "Platform/VirtualHidBackend.h"
#include "Platform/uVirtualFirmwareDevice.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <ostream>
#include <set>
#include <thread>

namespace {

using Bytes = std::vector<std::uint8_t>;

// A report as the handlers saw it.
struct Seen
{
    std::uint16_t pid;
    std::uint8_t reportId;
    Bytes data;
    int intf; // -1: a device object's report handler
};

// The virtual world of the intake: backend, controller, registry, the device objects as the main
// window and the pages create them, and the intake connected to the controller.
struct IntakeWorld
{
    std::shared_ptr<VirtualHidBackend> backend = std::make_shared<VirtualHidBackend>();
    std::int64_t nowMs = 0;
    std::unique_ptr<TJvHidDeviceController> ctl;
    std::unique_ptr<TDeviceManager> mgr;
    TRateLimiter limiter;
    TDeviceSelector pedalSel, shifterSel;
    std::unique_ptr<TWheelBaseDevice> base;
    std::unique_ptr<TvDevice> pedal, shifter, motion, data;
    std::unique_ptr<TvWheelDevice> wheel;

    std::atomic<int> tag{PageTags::Pedal};
    std::atomic<bool> suspended{false}, connecting{false}, waitingGeneral{false};
    std::atomic<int> reading{0};
    std::atomic<int> updateDevices{0};

    std::mutex mutex;
    std::vector<Seen> seen;
    QStringList toasts;
    std::vector<int> delays;

    QStringList window; // log-window lines, "<level> <text>"
    Subscription windowSub;

    std::unique_ptr<THidIntake> intake;

    bool Logged(const QString &line)
    {
        std::lock_guard lock(mutex);
        return window.contains(line);
    }

    explicit IntakeWorld(bool ownVersionRequest = false)
    {
        ctl = std::make_unique<TJvHidDeviceController>(backend);
        mgr = std::make_unique<TDeviceManager>(nullptr, [this] { return nowMs; });
        mgr->SetVendorIds({VendorIds});
        HIDCtl = ctl.get();
        DeviceManager = mgr.get();
        QObject::connect(mgr.get(), &TDeviceManager::NotifyRequested, [this](const QString &msg, int, bool) {
            std::lock_guard lock(mutex);
            toasts << msg;
        });

        windowSub = EventBus::instance().subscribe<TLogEvent>(
            QString(), ThreadMode::Posting, [this](const TLogEvent &ev) {
                std::lock_guard lock(mutex);
                window << QStringLiteral("%1 %2").arg(ev.GetEventType()).arg(ev.GetText().trimmed());
            });
        pedalSel.SetItems({QStringLiteral("Select pedals")});
        shifterSel.SetItems({QStringLiteral("Select shifter")});
        base = std::make_unique<TWheelBaseDevice>(TDeviceType::typWheelBase, nullptr, 40);
        base->SetProductIds({WheelBaseIds, DirectDriveIds});
        shifter = std::make_unique<TvDevice>(TDeviceType::typShifter, &shifterSel, 40);
        shifter->SetProductIds({ShifterIds, WheelBaseIds});
        pedal = std::make_unique<TvDevice>(TDeviceType::typPedal, &pedalSel, 40);
        pedal->SetProductIds({PedalIds, WheelBaseIds});
        motion = std::make_unique<TvDevice>(TDeviceType::typMotion, nullptr, 40);
        motion->SetProductIds({MotionIds});
        wheel = std::make_unique<TvWheelDevice>(TDeviceType::typWheel, nullptr, 40);
        wheel->SetProductIds({WheelIds});
        data.reset(CreateDataDevice());
        WheelBaseDevice = base.get();
        ShifterDevice = shifter.get();
        PedalDevice = pedal.get();
        MotionDevice = motion.get();
        WheelDevice = wheel.get();
        DataDevice = data.get();

        // The pedal page: shown, selects the registered device when it holds none, handles replies.
        pedal->SetTab([] {});
        pedal->SetTabShowing(true);
        pedal->SetDelay([this](int ms, std::stop_token) {
            std::lock_guard lock(mutex);
            delays.push_back(ms);
            return true;
        });
        pedal->SetOnDeviceData([this](const TJvHidDevicePtr &dev, std::uint8_t id, const std::uint8_t *d,
                                      std::uint16_t size) { Record(dev, id, d, size, -1); });

        THidIntakeHost host;
        host.ActivePageTag = [this] { return tag.load(); };
        host.Suspended = &suspended;
        host.WheelBaseConnecting = &connecting;
        host.WaitingGeneralConfig = &waitingGeneral;
        host.ReadingData = &reading;
        host.HandleWheelBaseReport = [this](const TJvHidDevicePtr &dev, std::uint8_t id,
                                            const std::uint8_t *d, std::uint16_t size,
                                            int intf) { Record(dev, id, d, size, intf); };
        if (!ownVersionRequest)
            host.RequestWheelBaseVersion = [] {};
        host.UpdateDevices = [this] { ++updateDevices; };
        host.WindowShown = [] { return true; };
        intake = std::make_unique<THidIntake>(std::move(host), *mgr, &limiter);
        intake->Connect(*ctl);
    }

    ~IntakeWorld()
    {
        intake.reset();
        for (auto dev : ctl->List())
            if (dev->IsCheckedOut())
                ctl->CheckIn(dev);
        WheelBaseDevice = nullptr;
        ShifterDevice = PedalDevice = MotionDevice = DataDevice = nullptr;
        WheelDevice = nullptr;
        HIDCtl = nullptr;
        DeviceManager = nullptr;
    }

    void Record(const TJvHidDevicePtr &dev, std::uint8_t id, const std::uint8_t *d, std::uint16_t size,
                int intf)
    {
        std::lock_guard lock(mutex);
        seen.push_back({dev->Attributes().ProductID, id, Bytes(d, d + size), intf});
    }
    std::vector<Seen> TakeSeen()
    {
        std::lock_guard lock(mutex);
        return std::exchange(seen, {});
    }

    // The controller's device object for a virtual device.
    TJvHidDevicePtr Device(const std::shared_ptr<VirtualHidDevice> &v) const
    {
        for (const auto &d : ctl->List())
            if (d->PnPInfo().DeviceID == v->info().PnPInfo.DeviceID)
                return d;
        return nullptr;
    }

    // Lets the notification cooldown run out.
    void EndCooldown()
    {
        nowMs += 2500;
        mgr->NotiDelay().Tick();
        ASSERT_TRUE(ProcessUntil([&] { return intake->PendingArrivals() == 0; }));
    }

    // Plugs a device with firmware and waits until the controller lists it.
    TFirmwareDevice Plug(const TFirmwareProfile &profile)
    {
        auto d = PlugFirmwareDevice(*backend, profile);
        EXPECT_TRUE(ProcessUntil([&] { return Device(d.Device) != nullptr; }));
        return d;
    }
};

// The pedal page's select handler, as far as the road needs it: take the registered device, start
// the version -> axes -> dead-zone chain.
void InstallPedalSelect(IntakeWorld &w, bool chain)
{
    w.pedal->SetOnSelect([&w, chain](bool) {
        if (w.pedal->HidDev())
            return;
        w.pedalSel.SetItemIndex(w.pedalSel.Count() - 1);
        TJvHidDevicePtr dev;
        DeviceManager->Get(w.pedalSel.Text(), dev);
        w.pedal->SetHidDev(dev);
        if (!chain)
            return;
        w.pedal->RequestQ.Clear();
        // Whole, as the page asks: with the head sent before the rest is queued, a quick reply
        // finds an empty queue, is acknowledged, and the rest waits for it forever.
        static const TChainRequest kChain[] = {{QStringLiteral("RFWVer"), 0x00, 0xF1, 0},
                                               {QStringLiteral("RPedalAxes"), 0xC0, 0xF7, 0},
                                               {QStringLiteral("RPedalDz"), 0xC1, 0xF8, 0}};
        w.pedal->RecvChain(kChain, 8);
    });
}

// The pedal page's report handler for the three replies of the chain.
void InstallPedalReplies(IntakeWorld &w)
{
    w.pedal->SetOnDeviceData(
        [&w](const TJvHidDevicePtr &dev, std::uint8_t id, const std::uint8_t *d, std::uint16_t size) {
            w.Record(dev, id, d, size, -1);
            if (id != 0x41 || size < 2)
                return;
            const std::uint8_t kind = d[0];
            const std::uint8_t reqId = kind == 0x00 ? 241 : kind == 0xC0 ? 247 : kind == 0xC1 ? 248 : 0;
            if (!reqId)
                return;
            w.pedal->Requests.Remove(reqId);
            w.pedal->SendQueue(reqId, 8);
        });
}

} // namespace

TEST(HidIntake, PedalArrivalRoadEndToEnd)
{
    IntakeWorld w;
    InstallPedalSelect(w, true);
    InstallPedalReplies(w);
    const int queueDelay = Config.QueueDelay.load();
    Config.QueueDelay = 300;

    auto profile = PedalFirmware();
    profile.Version = {1, 2, 3, 4};
    auto p = w.Plug(profile);
    ASSERT_TRUE(ProcessUntil([&] { return w.pedal->HidDev() != nullptr; }));

    // Registration, toast and the device objects' "Arrival".
    TJvHidDevicePtr registered;
    EXPECT_TRUE(w.mgr->Get(QStringLiteral("ZAV Pedals [8000]"), registered));
    EXPECT_EQ(registered, w.pedal->HidDev());
    EXPECT_TRUE(ProcessUntil([&] { return w.updateDevices.load() > 0; }));
    {
        std::lock_guard lock(w.mutex);
        EXPECT_EQ(w.toasts, QStringList{QStringLiteral("Pedal connected")});
    }

    // The chain on the wire: each reply is acknowledged before the request queued behind it goes out.
    ASSERT_TRUE(p.Firmware->WaitForFrames([](const auto &f) { return f.size() >= 6; }, 20000));
    const auto frames = p.Firmware->Frames();
    struct Want
    {
        std::uint8_t action, requestType, requestId;
    };
    const Want want[] = {{0x00, 0x00, 0xF1}, {0x90, 0x90, 0xF1}, {0x00, 0xC0, 0xF7},
                         {0x90, 0x90, 0xF7}, {0x00, 0xC1, 0xF8}, {0x90, 0x90, 0xF8}};
    ASSERT_EQ(frames.size(), 6u);
    for (std::size_t i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(frames[i].Valid) << frames[i].Error.toStdString();
        EXPECT_EQ(frames[i].Action, want[i].action);
        EXPECT_EQ(frames[i].RequestType, want[i].requestType);
        EXPECT_EQ(frames[i].RequestID, want[i].requestId);
        EXPECT_EQ(frames[i].Obj, 8);
    }
    // The queue delay before each chained request, 20 ms before each acknowledgement, 150 ms
    // before the last one.
    ASSERT_TRUE(
        ProcessUntil([&] { return w.pedal->RequestQ.Value(QStringLiteral("248")) == QLatin1String("0"); }));
    {
        std::lock_guard lock(w.mutex);
        EXPECT_EQ(w.delays, (std::vector<int>{300, 20, 300, 20, 150, 20}));
    }
    EXPECT_EQ(w.pedal->RequestQ.Value(QStringLiteral("241")), QLatin1String("0"));
    EXPECT_EQ(w.pedal->RequestQ.Value(QStringLiteral("247")), QLatin1String("0"));
    EXPECT_EQ(w.reading.load(), 0);
    Config.QueueDelay = queueDelay;
}

TEST(HidIntake, ArrivalsWaitForTheNotificationCooldown)
{
    IntakeWorld w;
    InstallPedalSelect(w, false);
    auto p = w.Plug(PedalFirmware());
    ASSERT_TRUE(ProcessUntil([&] { return w.pedal->HidDev() != nullptr; }));
    auto s = w.Plug(ShifterFirmware(0x7000));
    EXPECT_EQ(w.intake->PendingArrivals(), 1) << "the shifter waits while the pedal's cooldown runs";

    w.nowMs += 1900;
    w.mgr->NotiDelay().Tick();
    QCoreApplication::processEvents(QEventLoop::AllEvents, 100);
    EXPECT_EQ(w.intake->PendingArrivals(), 1);
    w.EndCooldown();
    TJvHidDevicePtr shifterDev;
    EXPECT_TRUE(w.mgr->Get(QStringLiteral("ZAV Shifter [7000]"), shifterDev));
}

TEST(HidIntake, RoutesByWheelBaseRoute)
{
    IntakeWorld w;
    InstallPedalSelect(w, false);
    auto b = w.Plug(WheelBaseFirmware());
    ASSERT_TRUE(ProcessUntil([&] { return w.base->HidDev() != nullptr; }));
    auto p = w.Plug(PedalFirmware());
    w.EndCooldown();
    ASSERT_TRUE(ProcessUntil([&] { return w.pedal->HidDev() != nullptr; }));
    w.connecting = false;
    auto foreignSpec = FirmwareDeviceSpec(PedalFirmware());
    foreignSpec.vendorId = 0x1234;
    auto foreign = w.backend->plug(foreignSpec);
    ASSERT_TRUE(ProcessUntil([&] { return w.Device(foreign) != nullptr; }));

    const auto baseDev = w.Device(b.Device), pedalDev = w.Device(p.Device), foreignDev = w.Device(foreign);
    // The pedal page picked the base when it arrived first; hold the pedal set itself.
    w.pedal->SetHidDev(pedalDev);
    enum Who { Pedal, Base, Foreign };
    struct Case
    {
        const char *name;
        int tag;
        bool connecting, waitingGeneral;
        Who from;
        std::uint8_t reportId;
        Bytes data;
        int expectIntf; // -2 dropped, -1 the pedal object's handler, 0/1 the wheel-base handler
    };
    const Case cases[] = {
        {"pedal page: pedal live state posted", PageTags::Pedal, false, false, Pedal, 1, {1, 2, 3, 4}, -1},
        {"pedal page: pedal reply posted", PageTags::Pedal, false, false, Pedal, 0x41, {0xC0, 0xF7, 1}, -1},
        {"pedal page: base report reaches no pedal object", PageTags::Pedal, false, false, Base, 1, {9}, -2},
        {"base page: pedal dropped", PageTags::Base, false, false, Pedal, 1, {1}, -2},
        {"base page: base live state", PageTags::Base, false, false, Base, 1, {5, 6}, 0},
        {"base page: base reply", PageTags::Base, false, false, Base, 0x41, {3, 0xE3, 7}, 1},
        {"base page: other report ids go as replies", PageTags::Base, false, false, Base, 0x42, {3, 0xE3}, 1},
        {"hardware page", PageTags::Hardware, false, false, Base, 0x41, {1, 0xE1}, 1},
        {"debug page", PageTags::Debug, false, false, Base, 0x41, {1, 0xE1}, 1},
        {"connecting: pedal live state dropped", PageTags::Pedal, true, false, Pedal, 1, {1}, -2},
        {"connecting: pedal reply still posted",
         PageTags::Pedal,
         true,
         false,
         Pedal,
         0x41,
         {0xC0, 0xF1, 2},
         -1},
        {"base page: pedal reply still posted",
         PageTags::Base,
         false,
         false,
         Pedal,
         0x41,
         {0xC0, 0xF7, 1},
         -1},
        {"connecting: base reply", PageTags::Pedal, true, false, Base, 0x41, {0, 0xE0}, 1},
        {"general record awaited: pedal dropped", PageTags::Pedal, false, true, Pedal, 1, {1}, -2},
        {"0xAA ignored, route closed", PageTags::Pedal, false, false, Pedal, 0x41, {0xAA, 0}, -2},
        {"0xAA ignored, route open", PageTags::Base, false, false, Base, 0x41, {0xAA, 0}, -2},
        {"debug text", PageTags::Pedal, false, false, Pedal, 0x41, {0, 0xCC, 'h', 'i'}, -2},
        {"debug text, route open", PageTags::Base, false, false, Base, 0x41, {0, 0xCC, 'h', 'i'}, -2},
        {"reply without id", PageTags::Pedal, false, false, Pedal, 0x41, {0xC0}, -2},
        {"empty reply", PageTags::Base, false, false, Base, 0x41, {}, -2},
        {"foreign vendor", PageTags::Pedal, false, false, Foreign, 1, {1}, -2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        w.tag = c.tag;
        w.connecting = c.connecting;
        w.waitingGeneral = c.waitingGeneral;
        const auto &dev = c.from == Pedal ? pedalDev : c.from == Base ? baseDev : foreignDev;
        w.TakeSeen();
        // Exactly as long as the report: a read past its end shows under ASan.
        auto exact = std::make_unique<std::uint8_t[]>(std::max<std::size_t>(c.data.size(), 1));
        std::copy(c.data.begin(), c.data.end(), exact.get());
        w.intake->HIDCtlDeviceData(dev, c.reportId, c.data.empty() ? nullptr : exact.get(),
                                   std::uint16_t(c.data.size()));
        const auto seen = w.TakeSeen();
        if (c.expectIntf == -2) {
            EXPECT_TRUE(seen.empty());
            continue;
        }
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].intf, c.expectIntf);
        EXPECT_EQ(seen[0].data, c.data);
        EXPECT_EQ(seen[0].reportId, c.expectIntf == 0 ? 1 : c.expectIntf == 1 ? 0x41 : c.reportId);
        EXPECT_EQ(w.reading.load(), 0);
    }
    // Suspended: nothing at all, not even counted.
    w.tag = PageTags::Pedal;
    w.suspended = true;
    const Bytes live{1, 2};
    w.intake->HIDCtlDeviceData(pedalDev, 1, live.data(), 2);
    EXPECT_TRUE(w.TakeSeen().empty());
    w.suspended = false;
}

TEST(HidIntake, StreamedReportsTravelTheWholeRoad)
{
    IntakeWorld w;
    InstallPedalSelect(w, false);
    auto p = w.Plug(PedalFirmware());
    ASSERT_TRUE(ProcessUntil([&] { return w.pedal->HidDev() != nullptr; }));
    p.Firmware->SetLiveData({0x11, 0x22});
    p.Firmware->StartStream(500);
    p.Firmware->SendDebugText("boot");
    ASSERT_TRUE(ProcessUntil([&] {
        std::lock_guard lock(w.mutex);
        return w.seen.size() >= 3;
    }));
    p.Firmware->StopStream();
    for (const auto &s : w.TakeSeen()) {
        EXPECT_EQ(s.reportId, 1) << "the debug text goes nowhere";
        EXPECT_EQ(s.data.size(), 63u);
        EXPECT_EQ(s.data[0], 0x11);
    }
}

TEST(HidIntake, UnplugOfASecondPedalLeavesTheHeldOneWorking)
{
    IntakeWorld w;
    InstallPedalSelect(w, false);
    InstallPedalReplies(w);
    auto a = w.Plug(PedalFirmware(0x8000));
    ASSERT_TRUE(ProcessUntil([&] { return w.pedal->HidDev() != nullptr; }));
    auto b = w.Plug(PedalFirmware(0xA3DF));
    w.EndCooldown();
    const auto held = w.pedal->HidDev();
    const auto second = w.Device(b.Device);
    ASSERT_EQ(held, w.Device(a.Device));
    ASSERT_TRUE(second && second->IsCheckedOut());

    w.backend->unplug(b.Device);
    ASSERT_TRUE(ProcessUntil([&] { return w.Device(b.Device) == nullptr; }));
    EXPECT_FALSE(second->ReaderRunning()) << "no thread left for the unplugged pedal";
    EXPECT_FALSE(second->IsCheckedOut());
    EXPECT_FALSE(b.Device->isOpen());
    EXPECT_EQ(w.pedal->HidDev(), held);

    w.TakeSeen();
    w.pedal->Recv(0, 0x00, 8, 0xF1, QStringLiteral("RFWVer"));
    ASSERT_TRUE(ProcessUntil([&] {
        std::lock_guard lock(w.mutex);
        return !w.seen.empty();
    }));
    EXPECT_EQ(w.TakeSeen()[0].pid, 0x8000);
}

// A device this user may not open: one log-window line that says so and names the fix, per device
// and arrival, however often the device is used; the connection toast stays. Other open errors keep
// the system's reason.
TEST(HidIntake, ADeviceThatMayNotBeOpenedSaysWhyOncePerArrival)
{
    IntakeWorld w;
    InstallPedalSelect(w, false);
    const QString denied = QStringLiteral("cannot be opened: this user has no permission for ");
    const auto lines = [&](const QString &needle) {
        std::lock_guard lock(w.mutex);
        return int(w.window.filter(needle).size());
    };
    // Plugs a pedal and waits until the pedal page holds it; failOpen before the controller opens it.
    const auto plugPedal = [&](bool access, int failOpen) {
        auto d = PlugFirmwareDevice(*w.backend, PedalFirmware(), access);
        d.Device->failOpen = failOpen;
        w.EndCooldown();
        EXPECT_TRUE(
            ProcessUntil([&] { return w.pedal->HidDev() && w.Device(d.Device) == w.pedal->HidDev(); }));
        return d;
    };
    const auto unplug = [&](const TFirmwareDevice &d) {
        w.backend->unplug(d.Device);
        EXPECT_TRUE(ProcessUntil([&] { return w.pedal->HidDev() == nullptr; }));
        w.EndCooldown();
    };

    // The node's mode already tells (no read/write access), and the system refuses the open.
    for (const auto &[access, failOpen] :
         {std::pair{false, 0}, std::pair{true, EACCES}, std::pair{true, EPERM}}) {
        SCOPED_TRACE(failOpen);
        const int before = lines(denied);
        auto d = plugPedal(access, failOpen);
        ASSERT_EQ(lines(denied), before + 1);
        {
            std::lock_guard lock(w.mutex);
            const QString line = w.window.filter(denied).last();
            EXPECT_TRUE(line.startsWith(QStringLiteral("3 "))) << "a warning: " << line.toStdString();
            EXPECT_TRUE(line.contains(d.Device->info().PnPInfo.DevicePath)) << line.toStdString();
            EXPECT_TRUE(
                line.contains(QStringLiteral("sudo cp packaging/70-zav-devices.rules /etc/udev/rules.d/")));
            EXPECT_TRUE(
                line.contains(QStringLiteral("sudo udevadm control --reload && sudo udevadm trigger")));
            EXPECT_TRUE(w.toasts.contains(QStringLiteral("Pedal connected")));
        }
        EXPECT_FALSE(w.pedal->HidDev()->HasReadWriteAccess());
        // Using it, and checking it out again, says nothing more.
        w.pedal->Recv(0, 0x00, 8, 0xF1, QStringLiteral("RFWVer"));
        TJvHidDevicePtr held = w.pedal->HidDev();
        w.pedal->SetHidDev(nullptr);
        w.ctl->CheckIn(held);
        TJvHidDevicePtr again;
        ASSERT_TRUE(w.ctl->CheckOutByID(again, 0x6699, 0x8000));
        w.pedal->SetHidDev(again);
        QCoreApplication::processEvents();
        EXPECT_EQ(lines(denied), before + 1);
        EXPECT_FALSE(d.Device->isOpen());
        unplug(d);
    }
    // A replug is a new arrival: it is told again.
    auto d = plugPedal(false, 0);
    EXPECT_EQ(lines(denied), 4);
    unplug(d);

    // Another open error keeps the system's reason and names no udev rule.
    auto busy = plugPedal(true, EBUSY);
    EXPECT_EQ(lines(denied), 4);
    EXPECT_EQ(lines(QStringLiteral("cannot be opened (%1 [hid 6699:8000]): Device or resource busy")
                        .arg(busy.Device->info().PnPInfo.DevicePath)),
              1);
    unplug(busy);

    // A wheel base without access is not opened: the Part's line, then the reason and the fix.
    auto base = PlugFirmwareDevice(*w.backend, WheelBaseFirmware(0xA3D5), false);
    ASSERT_TRUE(ProcessUntil([&] { return lines(QStringLiteral("is not accessible")) > 0; }));
    QCoreApplication::processEvents();
    EXPECT_EQ(lines(QStringLiteral("3 ZAV Wheelbase is not accessible")), 1);
    EXPECT_EQ(lines(denied), 5);
    EXPECT_EQ(w.base->HidDev(), nullptr);
}

TEST(HidIntake, UnplugOfTheHeldDeviceLeavesNoThread)
{
    IntakeWorld w;
    InstallPedalSelect(w, false);
    auto a = w.Plug(PedalFirmware());
    ASSERT_TRUE(ProcessUntil([&] { return w.pedal->HidDev() != nullptr; }));
    const auto dev = w.pedal->HidDev();
    ASSERT_TRUE(dev->ReaderRunning());
    w.backend->unplug(a.Device);
    ASSERT_TRUE(ProcessUntil([&] { return w.pedal->HidDev() == nullptr; }));
    EXPECT_FALSE(dev->ReaderRunning());
    EXPECT_EQ(w.Device(a.Device), nullptr) << "checked in, so it left the controller's list";
    TJvHidDevicePtr none;
    EXPECT_FALSE(w.mgr->Get(QStringLiteral("ZAV Pedals [8000]"), none));
}

TEST(HidIntake, WheelBaseArrivalUnplugAndReplacement)
{
    IntakeWorld w;
    w.tag = PageTags::Shifter;
    auto first = w.Plug(WheelBaseFirmware(0xA3D5));
    ASSERT_TRUE(ProcessUntil([&] { return w.base->HidDev() != nullptr; }));
    EXPECT_TRUE(w.base->IsDirectDrive());
    EXPECT_TRUE(w.connecting.load());
    EXPECT_TRUE(w.Logged(QStringLiteral("1 [A3D5]ZAV Wheelbase arrived")));
    EXPECT_TRUE(w.Logged(QStringLiteral("1 Wheelbase connected.")));
    {
        std::lock_guard lock(w.mutex);
        EXPECT_EQ(w.toasts, QStringList{QStringLiteral("Wheelbase connected")});
    }
    EXPECT_EQ(w.base->RequestQ.Value(QStringLiteral("VersionOnly")), QLatin1String("1"));
    EXPECT_TRUE(w.shifterSel.Items().contains(QStringLiteral("ZAV Wheelbase [A3D5]")));
    EXPECT_TRUE(w.pedalSel.Items().contains(QStringLiteral("ZAV Wheelbase [A3D5]")));

    // A second base replaces the first, which is given back.
    auto second = w.Plug(WheelBaseFirmware(0x6000));
    const auto firstDev = w.Device(first.Device);
    ASSERT_TRUE(ProcessUntil([&] { return w.base->HidDev() == w.Device(second.Device); }));
    EXPECT_FALSE(firstDev->IsCheckedOut());
    EXPECT_FALSE(w.base->IsDirectDrive());
    w.EndCooldown();

    // Unplugging the replaced base leaves the held one alone.
    w.backend->unplug(first.Device);
    ASSERT_TRUE(ProcessUntil([&] { return w.Device(first.Device) == nullptr; }));
    EXPECT_EQ(w.base->HidDev(), w.Device(second.Device));
    EXPECT_FALSE(w.shifterSel.Items().contains(QStringLiteral("ZAV Wheelbase [A3D5]")));

    // Unplugging the held base releases it and takes its name out of the selectors.
    const auto secondDev = w.Device(second.Device);
    w.backend->unplug(second.Device);
    ASSERT_TRUE(ProcessUntil([&] { return w.base->HidDev() == nullptr; }));
    EXPECT_FALSE(secondDev->ReaderRunning());
    EXPECT_FALSE(w.pedalSel.Items().contains(QStringLiteral("ZAV Wheelbase [6000]")));
    EXPECT_TRUE(w.Logged(QStringLiteral("1 ZAV Wheelbase removed")));
}

TEST(HidIntake, WheelBaseVersionRequestAndRepliesTakeTheBaseRoute)
{
    IntakeWorld w(true);
    w.tag = PageTags::Base;
    auto profile = WheelBaseFirmware();
    profile.Version = {1, 0, 1, 13};
    auto b = w.Plug(profile);
    ASSERT_TRUE(b.Firmware->WaitForFrames([](const auto &f) { return f.size() >= 2; }, 5000));
    const auto frames = b.Firmware->Frames();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].Obj, 0xFF) << "the first version request carries the probe code";
    EXPECT_EQ(frames[1].Obj, 0);
    for (const auto &f : frames) {
        EXPECT_TRUE(f.Valid) << f.Error.toStdString();
        EXPECT_EQ(f.ProfileID, 11);
        EXPECT_EQ(f.RequestID, 0xE0);
    }
    EXPECT_EQ(w.base->RequestQ.Value(QStringLiteral("VersionOnly")), QString()) << "a base page shows";
    ASSERT_TRUE(ProcessUntil([&] {
        std::lock_guard lock(w.mutex);
        return w.seen.size() >= 2;
    }));
    for (const auto &s : w.TakeSeen()) {
        EXPECT_EQ(s.intf, 1);
        EXPECT_EQ(s.reportId, 0x41);
        EXPECT_EQ(Bytes(s.data.begin(), s.data.begin() + 6), (Bytes{0x00, 0xE0, 1, 0, 1, 13}));
    }
}

TEST(HidIntake, LegacyBaseHoldsTheReplyOffsetOnlyWhilePlugged)
{
    IntakeWorld w;
    auto profile = WheelBaseFirmware(0x6000);
    profile.OutputLength = 32;
    EXPECT_EQ(ReplyDataOffset(1), 0);
    auto legacy = w.Plug(profile);
    ASSERT_TRUE(ProcessUntil([&] { return w.data->HidDev() != nullptr; }));
    EXPECT_EQ(w.base->HidDev(), nullptr);
    EXPECT_TRUE(w.Logged(
        QStringLiteral("1 Old firmware detected with OutputReportByteLength <>64B. Actual value: 32")));
    EXPECT_EQ(ReplyDataOffset(1), 1);
    EXPECT_EQ(ReplyDataOffset(0), 0);

    w.backend->unplug(legacy.Device);
    ASSERT_TRUE(ProcessUntil([&] { return w.data->HidDev() == nullptr; }));
    EXPECT_EQ(ReplyDataOffset(1), 0) << "the offset must not stick to later bases";
}

TEST(HidIntake, UnplugOfAForeignVendorsDeviceTouchesNothing)
{
    // Another maker's devices may reuse our product ids; only the vendor tells them apart.
    for (const std::uint16_t pid : {std::uint16_t(0x8000), std::uint16_t(0x6000)}) {
        SCOPED_TRACE(pid);
        IntakeWorld w;
        w.wheel->InsertWheel(100);
        VirtualHidDeviceSpec spec;
        spec.vendorId = 0x1234;
        spec.productId = pid;
        spec.productName = QStringLiteral("Foreign");
        auto foreign = w.backend->plug(spec);
        ASSERT_TRUE(ProcessUntil([&] { return w.Device(foreign) != nullptr; }));
        const int updates = w.updateDevices.load();

        w.backend->unplug(foreign);
        ASSERT_TRUE(ProcessUntil([&] { return w.Device(foreign) == nullptr; }));
        EXPECT_EQ(w.updateDevices.load(), updates) << "no device object let anything go";
        EXPECT_EQ(w.wheel->Ids().count(100), 1u) << "the wireless wheels belong to our base";
        std::lock_guard lock(w.mutex);
        EXPECT_FALSE(w.toasts.contains(QStringLiteral("Foreign disconnected.")));
        EXPECT_FALSE(w.window.contains(QStringLiteral("1 Foreign removed")));
    }
}

TEST(HidIntake, ReconnectReopensTheWheelBaseThroughEnumerate)
{
    IntakeWorld w;
    auto b = w.Plug(WheelBaseFirmware());
    ASSERT_TRUE(ProcessUntil([&] { return w.base->HidDev() != nullptr; }));
    const auto dev = w.base->HidDev();
    w.intake->ReconnectWheelBase();
    EXPECT_EQ(w.base->HidDev(), dev) << "checked in, then found again by the enumeration";
    EXPECT_TRUE(dev->IsCheckedOut());

    bool handled = false, retry = true;
    w.intake->HIDCtlDeviceCreateError(*w.ctl, TJvHidPnPInfo{}, handled, retry);
    EXPECT_TRUE(handled);
    EXPECT_FALSE(retry);
}

// Reconnect gets back the base it let go, whatever the enumeration meets before it: a motion
// platform listed first whose arrival still waits for the cooldown, or one its device object has
// checked out while no page has picked it yet. Neither is taken from its device object.
TEST(HidIntake, ReconnectGetsTheBaseBackPastAMotionPlatformListedFirst)
{
    for (const bool arrivalWaiting : {true, false}) {
        SCOPED_TRACE(arrivalWaiting ? "motion arrival waiting" : "motion checked out, not picked");
        IntakeWorld w;
        if (arrivalWaiting)
            w.mgr->NotiDelay().Start();
        auto m = w.Plug(MotionFirmware());
        auto b = w.Plug(WheelBaseFirmware());
        ASSERT_TRUE(ProcessUntil([&] { return w.base->HidDev() != nullptr; }));
        const auto motionDev = w.Device(m.Device);
        ASSERT_EQ(motionDev->IsCheckedOut(), !arrivalWaiting);
        const auto dev = w.base->HidDev();

        w.intake->ReconnectWheelBase();
        EXPECT_EQ(w.base->HidDev(), dev);
        EXPECT_TRUE(dev->IsCheckedOut());
        EXPECT_TRUE(w.Logged(QStringLiteral("1 Wheelbased re-connected.")));
        EXPECT_FALSE(w.Logged(QStringLiteral("1 Motion device re-connected.")));
        EXPECT_EQ(w.motion->HidDev(), nullptr);
        if (arrivalWaiting) {
            // Each arrival let through starts the cooldown again.
            EXPECT_TRUE(ProcessUntil([&] {
                w.nowMs += 2500;
                w.mgr->NotiDelay().Tick();
                return motionDev->IsCheckedOut();
            })) << "by its own arrival";
        }
    }
}

TEST(HidIntake, DfuNoticeAtMostOncePerLifetime)
{
    IntakeWorld w;
    MemCache().Remove(QStringLiteral("ScanDFUDevices"));
    int dfuCount = 0;
    THidIntakeHost host;
    host.CountDfuDevices = [&] { return dfuCount; };
    THidIntake intake(std::move(host), *w.mgr, nullptr);
    QStringList notices;
    auto sub =
        EventBus::instance().subscribe<TLogEvent>(QString(), ThreadMode::Posting, [&](const TLogEvent &ev) {
            if (ev.GetText().contains(QStringLiteral("DFU")))
                notices << QStringLiteral("%1 %2").arg(ev.GetColor()).arg(ev.GetText());
        });

    intake.ScanDFUDevices();
    EXPECT_TRUE(notices.isEmpty());
    dfuCount = 2;
    intake.ScanDFUDevices();
    intake.ScanDFUDevices();
    EXPECT_EQ(notices, QStringList{QStringLiteral("255 Detected device(s) in DFU mode.\r\n")});
    MemCache().Remove(QStringLiteral("ScanDFUDevices"));
}

TEST(HidIntake, DebugPacketLineAndRateLimitKey)
{
    const Bytes d{0x00, 0xCC, 'h', 'i'};
    EXPECT_EQ(FormatDebugPacket(0x8000, 0x41, d.data(), 4), QStringLiteral("8000 -> 41 00 CC 68 69"));

    IntakeWorld w;
    auto p = w.Plug(PedalFirmware());
    const auto dev = w.Device(p.Device);
    w.limiter.SetEnabled(true);
    w.limiter.SetLimit(0);
    const Bytes reply{0xC0, 0xF7};
    EXPECT_FALSE(IsRateLimited(&w.limiter, dev, 0x41, reply.data(), 2));
    EXPECT_TRUE(IsRateLimited(&w.limiter, dev, 0x41, reply.data(), 2));
    TLimit entry;
    EXPECT_TRUE(w.limiter.Lookup(TRateLimiter::GenID(0x8000, 0x41 + 0xC0 + 0xF7), entry));
    // A short report counts its missing bytes as 0 instead of reading past its end.
    EXPECT_FALSE(IsRateLimited(&w.limiter, dev, 0x41, reply.data(), 1));
    EXPECT_TRUE(w.limiter.Lookup(TRateLimiter::GenID(0x8000, 0x41 + 0xC0), entry));
}

// A page's show handler asks the base before the page counts as shown (the tab widget announces the
// new page after its show events), and a user may leave the page before the reply comes. The reply
// must reach the base's handler in both orders. A pedal page that holds the base (pedals behind it)
// is the witness: a reply the base's road refuses is handed to it instead.
TEST(HidIntake, AwaitedBaseRepliesTakeTheBaseRouteWhateverPageShows)
{
    struct Case
    {
        const char *name;
        int tagWhenAsked;
        int tagWhenAnswered;
    };
    const Case cases[] = {
        {"asked from the Base page's show, answered before it counts as shown", PageTags::ButtonBox,
         PageTags::ButtonBox},
        {"asked on the Base page, answered after the user left it", PageTags::Base, PageTags::Pedal},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        IntakeWorld w;
        w.tag = PageTags::Pedal;
        auto b = w.Plug(WheelBaseFirmware(0xA3D6));
        ASSERT_TRUE(ProcessUntil([&] { return w.base->HidDev() != nullptr; }));
        w.EndCooldown();
        w.connecting = false;
        const auto baseDev = w.base->HidDev();
        w.pedal->SetHidDev(baseDev);
        b.Firmware->SetRecord(3, 6, Bytes(50, 0x11));

        w.tag = c.tagWhenAsked;
        b.Firmware->HoldReplies();
        w.base->Recv(6, 0x03, 0, 0xE3, QStringLiteral("RBaseConf"));
        ASSERT_TRUE(ProcessUntil([&] { return b.Firmware->HeldReplies() == 1; }));
        w.tag = c.tagWhenAnswered;
        b.Firmware->ReleaseReplies();
        ASSERT_TRUE(ProcessUntil([&] {
            std::lock_guard lock(w.mutex);
            return !w.seen.empty();
        }));
        w.tag = PageTags::Base; // the page counts as shown only now
        const auto seen = w.TakeSeen();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].intf, 1) << "the base's handler, not the pedal page";
        EXPECT_EQ(seen[0].reportId, 0x41);
        EXPECT_EQ(Bytes(seen[0].data.begin(), seen[0].data.begin() + 3), (Bytes{0x03, 0xE3, 0x11}));
        EXPECT_EQ(w.base->AwaitedReplies(), std::vector<std::uint8_t>{0xE3}) << "until its handler takes it";

        // A reply the base does not await still goes to the pedal page behind it.
        w.tag = PageTags::Pedal;
        b.Firmware->SendReport({0x41, 0xC0, 0xF7, 1});
        ASSERT_TRUE(ProcessUntil([&] {
            std::lock_guard lock(w.mutex);
            return !w.seen.empty();
        }));
        EXPECT_EQ(w.TakeSeen().at(0).intf, -1);
    }
}

// A page that was left while its device still answers gets the replies it awaits, so the chain goes
// on; a reply it does not await waits for the page to show again, as before.
TEST(HidIntake, AwaitedRepliesReachAPageThatWasLeft)
{
    IntakeWorld w;
    InstallPedalSelect(w, false);
    auto p = w.Plug(PedalFirmware());
    ASSERT_TRUE(ProcessUntil([&] { return w.pedal->HidDev() != nullptr; }));
    w.pedal->SetTabShowing(false);
    p.Firmware->SendReport({0x41, 0xC0, 0xF7, 1}); // not awaited: dropped
    w.pedal->Recv(0, 0x00, 8, 0xF1, QStringLiteral("RFWVer"));
    ASSERT_TRUE(ProcessUntil([&] {
        std::lock_guard lock(w.mutex);
        return !w.seen.empty();
    }));
    const auto seen = w.TakeSeen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].data.at(0), 0x00);
    EXPECT_EQ(seen[0].data.at(1), 0xF1);
}

namespace {

Bytes ReadFrame(std::uint8_t profile, std::uint8_t type, std::uint8_t id, std::uint8_t obj)
{
    Bytes f{0x14, 0x0C, profile, 0x00, type, id, obj, 0x00, 0xFF, 0xFF, 0xFF, 0xFF};
    f.resize(64, 0);
    return f;
}

Bytes AckFrame(std::uint8_t id, std::uint8_t obj)
{
    Bytes f{0x14, 0x0C, 0x00, 0x90, 0x90, id, obj, 0x00, 0xFF, 0xFF, 0xFF, 0xFF};
    f.resize(64, 0);
    return f;
}

std::vector<Bytes> Written(const std::shared_ptr<VirtualHidDevice> &dev)
{
    std::vector<Bytes> out;
    for (const QByteArray &r : dev->outputReports())
        out.emplace_back(r.begin(), r.end());
    return out;
}

} // namespace

// A read request left unanswered is asked again after the time-out, at most twice, then named in
// the log window; the device's clock is the test's, so each time-out happens when the test says.
TEST(HidIntake, UnansweredRequestsAreAskedAgainThenReported)
{
    struct Case
    {
        const char *name;
        bool always; // the firmware ignores RFWVer every time, else only the first time
    };
    for (const Case c : {Case{"ignored once", false}, Case{"ignored always", true}}) {
        SCOPED_TRACE(c.name);
        IntakeWorld w;
        std::atomic<std::int64_t> now{0};
        w.pedal->SetReplyClock([&now] { return now.load(); });
        std::vector<TRequestGivenUp> givenUp;
        auto sub = EventBus::instance().subscribe<TRequestGivenUp>(
            RequestGivenUpContext, ThreadMode::Posting,
            [&](const TRequestGivenUp &up) { givenUp.push_back(up); });
        InstallPedalReplies(w);
        auto p = w.Plug(PedalFirmware());
        ASSERT_TRUE(ProcessUntil([&] { return w.pedalSel.Count() == 2; }));
        if (c.always)
            p.Firmware->DropRepliesTo(0xF1);
        else
            p.Firmware->DropNextReplies(1);
        // The page selects the pedals and starts its chain: version, axes, dead zones.
        InstallPedalSelect(w, true);
        w.pedal->SelectDevice(true);
        ASSERT_TRUE(ProcessUntil([&] { return p.Firmware->RepliesDropped() == 1; }));
        const Bytes ask = ReadFrame(0, 0x00, 0xF1, 8);
        EXPECT_EQ(Written(p.Device), std::vector<Bytes>{ask});

        // Not yet due: nothing goes out.
        now = TvDevice::ReplyTimeoutMs - 1;
        w.pedal->CheckReplyTimeouts();
        EXPECT_EQ(p.Device->outputCount(), 1u);

        now = TvDevice::ReplyTimeoutMs;
        w.pedal->CheckReplyTimeouts();
        if (!c.always) {
            // The second request is answered and the chain goes on behind it.
            ASSERT_TRUE(ProcessUntil(
                [&] { return w.pedal->RequestQ.Value(QStringLiteral("248")) == QLatin1String("0"); }));
            // The last acknowledgement is marked before the writer thread has written it.
            ASSERT_TRUE(ProcessUntil([&] { return p.Device->outputCount() >= 7; }));
            EXPECT_EQ(
                Written(p.Device),
                (std::vector<Bytes>{ask, ask, AckFrame(0xF1, 8), ReadFrame(0, 0xC0, 0xF7, 8),
                                    AckFrame(0xF7, 8), ReadFrame(0, 0xC1, 0xF8, 8), AckFrame(0xF8, 8)}));
            EXPECT_TRUE(w.pedal->AwaitedReplies().empty());
            EXPECT_TRUE(givenUp.empty());
            std::lock_guard lock(w.mutex);
            EXPECT_TRUE(w.window.filter(QStringLiteral("No reply")).isEmpty());
            continue;
        }
        ASSERT_TRUE(ProcessUntil([&] { return p.Firmware->RepliesDropped() == 2; }));
        now = 2 * TvDevice::ReplyTimeoutMs;
        w.pedal->CheckReplyTimeouts();
        ASSERT_TRUE(ProcessUntil([&] { return p.Firmware->RepliesDropped() == 3; }));
        EXPECT_TRUE(givenUp.empty());
        now = 3 * TvDevice::ReplyTimeoutMs;
        w.pedal->CheckReplyTimeouts();
        // Three requests, byte for byte the first one, and nothing after the last time-out.
        now = 10 * TvDevice::ReplyTimeoutMs;
        w.pedal->CheckReplyTimeouts();
        EXPECT_EQ(Written(p.Device), (std::vector<Bytes>{ask, ask, ask}));
        EXPECT_TRUE(
            w.Logged(QStringLiteral("4 No reply from ZAV Pedals [8000] to RFWVer-0xF1 (asked 3 times)")));
        ASSERT_EQ(givenUp.size(), 1u);
        EXPECT_EQ(givenUp[0].Device, w.pedal.get());
        EXPECT_EQ(givenUp[0].DeviceType, TDeviceType::typPedal);
        EXPECT_EQ(givenUp[0].RequestID, 0xF1);
        EXPECT_EQ(givenUp[0].Identifier, QStringLiteral("RFWVer-0xF1"));
        EXPECT_EQ(givenUp[0].DeviceName, QStringLiteral("ZAV Pedals [8000]"));
        EXPECT_EQ(givenUp[0].Tries, 3);
        EXPECT_EQ(w.pedal->RequestQ.Value(QStringLiteral("241")), QString()) << "the request is over";
        EXPECT_EQ(w.pedal->CmdQueue.Count(), 0) << "and so is what was queued behind it";
        EXPECT_TRUE(w.pedal->AwaitedReplies().empty());
    }
}

namespace {

// Who took a reply: the wheel base's handler, the pedal page, the shifter page (hidden or shown).
enum Taker { BaseHandler = 1, PedalPage = -1, ShifterHidden = -3, ShifterShown = -4 };

struct Taken
{
    int taker;
    std::uint8_t kind, id, payload0;
    bool operator==(const Taken &) const = default;
};

void PrintTo(const Taken &t, std::ostream *os)
{
    *os << "{" << t.taker << ", kind " << int(t.kind) << ", id " << int(t.id) << ", " << int(t.payload0)
        << "}";
}

std::vector<Taken> TakenReplies(IntakeWorld &w)
{
    std::vector<Taken> out;
    std::lock_guard lock(w.mutex);
    for (const Seen &s : w.seen)
        if (s.reportId == 0x41 && s.data.size() >= 2)
            out.push_back({s.intf, s.data[0], s.data[1], s.data.size() > 2 ? s.data[2] : std::uint8_t(0)});
    return out;
}

int CountTaken(IntakeWorld &w, int taker)
{
    const auto taken = TakenReplies(w);
    return int(
        std::count_if(taken.begin(), taken.end(), [taker](const Taken &t) { return t.taker == taker; }));
}

// The base, answering also the pedals and the shifter on its ports (their own device codes).
TFirmwareDevice PlugBase(IntakeWorld &w, std::set<std::uint8_t> portObjs = {})
{
    auto profile = WheelBaseFirmware(0xA3D6);
    profile.ExtraObjs.insert(portObjs.begin(), portObjs.end());
    auto b = w.Plug(profile);
    EXPECT_TRUE(ProcessUntil([&] { return w.base->HidDev() != nullptr; }));
    w.EndCooldown();
    w.connecting = false;
    return b;
}

// A reply no request awaits, which reaches the base's handler while a base page shows: once it is
// taken, every reply the base sent before it has been routed.
void BaseMarker(IntakeWorld &w, TFirmwareDevice &b)
{
    w.tag = PageTags::Base;
    b.Firmware->SendReport({0x41, 0x77, 0xFF});
    ASSERT_TRUE(ProcessUntil([&] {
        const auto taken = TakenReplies(w);
        return !taken.empty() && taken.back() == Taken{BaseHandler, 0x77, 0xFF, 0};
    }));
}

// The shifter page: it takes what it is given (a stream's first reply answers its request).
void InstallShifterPage(IntakeWorld &w)
{
    w.shifter->SetTab([] {});
    w.shifter->SetDelay([](int, std::stop_token) { return true; });
    w.shifter->SetOnDeviceData(
        [&w](const TJvHidDevicePtr &dev, std::uint8_t id, const std::uint8_t *d, std::uint16_t size) {
            w.Record(dev, id, d, size, w.shifter->TabShowing() ? ShifterShown : ShifterHidden);
            if (id == 0x41 && size >= 2)
                w.shifter->TakeReply(d[1]);
        });
}

// A pedal page that takes what it is given, unless `refuse` says the reply is not for it yet.
void InstallPedalPage(IntakeWorld &w, std::function<bool()> refuse = {})
{
    w.pedal->SetOnDeviceData(
        [&w, refuse](const TJvHidDevicePtr &dev, std::uint8_t id, const std::uint8_t *d, std::uint16_t size) {
            w.Record(dev, id, d, size, PedalPage);
            if (id == 0x41 && size >= 2 && !(refuse && refuse()))
                w.pedal->SendQueue(d[1], 8);
        });
}

} // namespace

// Each reply is taken by exactly one awaiting request of the device that sent it, whatever page
// shows, and only once its page's handler took it; a reply to a request that is over goes nowhere.
TEST(HidIntake, RepliesAreTakenByTheRequestThatAskedForThem)
{
    struct Case
    {
        const char *name;
        // Asks, lets the devices answer and waits until every reply was routed.
        std::function<void(IntakeWorld &)> run;
        std::vector<Taken> taken;
    };
    const Case cases[] = {
        {"pedals behind the base go on with their chain while the Base page shows",
         [](IntakeWorld &w) {
             auto b = PlugBase(w, {8});
             b.Firmware->SetVersion({4, 0, 0, 0});
             w.pedal->SetHidDev(w.base->HidDev());
             w.pedal->SetTabShowing(false);
             InstallPedalReplies(w);
             w.tag = PageTags::Base;
             static const TChainRequest kChain[] = {{QStringLiteral("RFWVer"), 0x00, 0xF1, 0},
                                                    {QStringLiteral("RPedalAxes"), 0xC0, 0xF7, 0},
                                                    {QStringLiteral("RPedalDz"), 0xC1, 0xF8, 0}};
             w.pedal->RecvChain(kChain, 8);
             ASSERT_TRUE(ProcessUntil(
                 [&] { return w.pedal->RequestQ.Value(QStringLiteral("248")) == QLatin1String("0"); }));
             BaseMarker(w, b);
         },
         {{PedalPage, 0x00, 0xF1, 4},
          {PedalPage, 0xC0, 0xF7, 0},
          {PedalPage, 0xC1, 0xF8, 0},
          {BaseHandler, 0x77, 0xFF, 0}}},
        {"a reply its page refuses stays awaited and is asked for again",
         [](IntakeWorld &w) {
             std::atomic<std::int64_t> now{0};
             InstallPedalSelect(w, false);
             auto p = w.Plug(PedalFirmware());
             ASSERT_TRUE(ProcessUntil([&] { return w.pedal->HidDev() != nullptr; }));
             p.Firmware->SetVersion({7, 0, 0, 0});
             w.pedal->SetReplyClock([&now] { return now.load(); });
             auto first = std::make_shared<std::atomic<bool>>(true);
             InstallPedalPage(w, [first] { return first->exchange(false); });
             w.pedal->Recv(0, 0x00, 8, 0xF1, QStringLiteral("RFWVer"));
             ASSERT_TRUE(ProcessUntil([&] { return CountTaken(w, PedalPage) == 1; }));
             EXPECT_EQ(w.pedal->AwaitedReplies(), std::vector<std::uint8_t>{0xF1});
             now = TvDevice::ReplyTimeoutMs;
             w.pedal->CheckReplyTimeouts();
             ASSERT_TRUE(ProcessUntil(
                 [&] { return w.pedal->RequestQ.Value(QStringLiteral("241")) == QLatin1String("0"); }));
             EXPECT_TRUE(w.pedal->AwaitedReplies().empty());
             w.pedal->SetReplyClock({});
         },
         {{PedalPage, 0x00, 0xF1, 7}, {PedalPage, 0x00, 0xF1, 7}}},
        {"pedals and shifter both on the base, both awaiting 0xF1: one reply each",
         [](IntakeWorld &w) {
             auto b = PlugBase(w, {6, 8});
             b.Firmware->SetVersion({5, 0, 0, 0});
             InstallShifterPage(w);
             InstallPedalPage(w);
             w.pedal->SetHidDev(w.base->HidDev());
             w.shifter->SetHidDev(w.base->HidDev());
             w.pedal->SetTabShowing(false);
             w.tag = PageTags::Motion;
             w.pedal->Recv(0, 0x00, 8, 0xF1, QStringLiteral("RFWVer"));
             w.shifter->Recv(0, 0x00, 6, 0xF1, QStringLiteral("RFWVer"));
             ASSERT_TRUE(ProcessUntil(
                 [&] { return CountTaken(w, PedalPage) >= 1 && CountTaken(w, ShifterHidden) >= 1; }));
             BaseMarker(w, b);
         },
         {{PedalPage, 0x00, 0xF1, 5}, {ShifterHidden, 0x00, 0xF1, 5}, {BaseHandler, 0x77, 0xFF, 0}}},
        {"the position stream reaches a hidden Shifter page with its first reply only",
         [](IntakeWorld &w) {
             auto s = w.Plug(ShifterFirmware(0xA3D7));
             w.EndCooldown();
             ASSERT_TRUE(ProcessUntil([&] { return w.shifterSel.Count() == 2; }));
             TJvHidDevicePtr dev;
             ASSERT_TRUE(w.mgr->Get(w.shifterSel.Items().at(1), dev));
             InstallShifterPage(w);
             w.shifter->SetHidDev(dev);
             w.shifter->SetTabShowing(false);
             w.shifter->Recv(0, 0x02, 6, 0xF3, QStringLiteral("RShifterPos"));
             ASSERT_TRUE(ProcessUntil([&] { return s.Firmware->RepliesSent() >= 6; }));
             // Shown again: the stream's next replies come to it, after every one sent while hidden.
             w.shifter->SetTabShowing(true);
             ASSERT_TRUE(ProcessUntil([&] { return CountTaken(w, ShifterShown) >= 1; }));
             w.shifter->Ack(0xF3, 6);
             ASSERT_TRUE(ProcessUntil([&] { return s.Firmware->ReplyStreams().empty(); }));
             std::lock_guard lock(w.mutex);
             std::erase_if(w.seen, [](const Seen &seen) { return seen.intf == ShifterShown; });
         },
         {{ShifterHidden, 0x02, 0xF3, 0}}},
        {"a late reply to a replaced request goes nowhere",
         [](IntakeWorld &w) {
             auto b = PlugBase(w);
             b.Firmware->SetRecord(3, 6, Bytes(50, 0x66));
             b.Firmware->SetRecord(3, 7, Bytes(50, 0x77));
             b.Firmware->HoldReplies();
             w.base->Recv(6, 0x03, 0, 0xE3, QStringLiteral("RBaseConf"));
             ASSERT_TRUE(ProcessUntil([&] { return b.Firmware->HeldReplies() == 1; }));
             w.base->Recv(7, 0x03, 0, 0xE3, QStringLiteral("RBaseConf"));
             ASSERT_TRUE(ProcessUntil([&] { return b.Firmware->HeldReplies() == 2; }));
             b.Firmware->ReleaseReplies();
             ASSERT_TRUE(ProcessUntil([&] { return CountTaken(w, BaseHandler) >= 1; }));
             BaseMarker(w, b);
         },
         {{BaseHandler, 0x03, 0xE3, 0x77}, {BaseHandler, 0x77, 0xFF, 0}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        IntakeWorld w;
        c.run(w);
        EXPECT_EQ(TakenReplies(w), c.taken);
    }
}
