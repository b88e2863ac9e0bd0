/*
 * Exercises the device registry, the device type names, the packaged udev rules, the notification
 * cooldown, USB id parsing and event classification, and the udev monitor thread. The Devices
 * helper plugs virtual HID devices into a backend, lets the controller rescan, and checks each one
 * out so registry tests can hand real device pointers to TDeviceManager. The cooldown tests give
 * TDeviceManager a clock lambda, so ticks are measured against a settable `now` rather than wall
 * time. Several tests need a running Qt event loop, which they get through ProcessUntil, and the
 * monitor test reads Linux /proc.
 */
#include "Devices/uDeviceManager.h"
#include "Devices/uUSB.h"
#include "Foundation/uUtils.h"
#include "Platform/UsbScan.h"
#include "Platform/VirtualHidBackend.h"
#include "support/ProcessUntil.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

// Devices with chosen names and ids, checked out of a controller over virtual devices.
struct Devices
{
    // Shared with the controller, so a device plugged here is visible to the controller's next
    // rescan.
    std::shared_ptr<VirtualHidBackend> backend = std::make_shared<VirtualHidBackend>();
    TJvHidDeviceController ctl{backend};

    // Returns a checked-out device with vendor 0x6699 and the given product id; a failed check-out
    // is only recorded by EXPECT_TRUE, and the caller then receives an empty pointer.
    TJvHidDevicePtr Make(const QString &product, std::uint16_t pid)
    {
        VirtualHidDeviceSpec spec;
        spec.productName = product;
        spec.productId = pid;
        backend->plug(spec);
        // The rescan must follow plug(), or CheckOutByID would not yet list the new device.
        ctl.DeviceChange();
        TJvHidDevicePtr dev;
        EXPECT_TRUE(ctl.CheckOutByID(dev, 0x6699, pid));
        return dev;
    }
};

// The names and display arrays are indexed in step with AllDeviceTypes, so a type added to the
// enum needs an entry in both arrays at the same position; each name must also map back to its
// type.
TEST(DeviceTypes, NamesInDeclaredOrder)
{
    const char *names[] = {"typWheelBase", "typShifter", "typPedal",       "typHandbrake", "typAdapter",
                           "typMotion",    "typWheel",   "typDirectDrive", "typButtonBox", "typUnknown"};
    const char *display[] = {"Wheelbase", "Shifter", "Pedal",       "Handbrake", "Adapter",
                             "Motion",    "Wheel",   "DirectDrive", "ButtonBox", "Unknown"};
    for (std::size_t i = 0; i < AllDeviceTypes.size(); ++i) {
        EXPECT_EQ(DeviceTypeName(AllDeviceTypes[i]), names[i]);
        EXPECT_EQ(DeviceTypeDisplayName(AllDeviceTypes[i]), display[i]);
        EXPECT_EQ(DeviceTypeFromName(names[i]), AllDeviceTypes[i]);
    }
    // A name that matches no type falls back to typUnknown rather than failing.
    EXPECT_EQ(DeviceTypeFromName("typNothing"), TDeviceType::typUnknown);
}

// Every rule line in the packaged udev file must carry exactly one vendor/product pair, the
// uaccess tag and no MODE, and the set of pairs must equal every VendorIds entry crossed with
// every product id of every claim.
TEST(DeviceTypes, UdevRuleListsExactlyTheClaimedPairs)
{
    QFile rules(QStringLiteral(ZAV_SOURCE_DIR "/packaging/70-zav-devices.rules"));
    ASSERT_TRUE(rules.open(QIODevice::ReadOnly | QIODevice::Text)) << rules.fileName().toStdString();
    QSet<QString> listed;
    // Only four lowercase hex digits match, so a rule written with uppercase ids fails the ASSERT
    // below.
    const QRegularExpression pair(
        R"re(ATTRS\{idVendor\}=="([0-9a-f]{4})", ATTRS\{idProduct\}=="([0-9a-f]{4})")re");
    for (const QString &line : QString::fromUtf8(rules.readAll()).split('\n')) {
        if (line.startsWith('#') || line.trimmed().isEmpty())
            continue;
        const auto m = pair.match(line);
        // ASSERT stops the test at the first unrecognised line, so no partial set is compared.
        ASSERT_TRUE(m.hasMatch()) << line.toStdString();
        EXPECT_TRUE(line.contains(R"(TAG+="uaccess")")) << line.toStdString();
        EXPECT_FALSE(line.contains("MODE")) << line.toStdString();
        listed.insert(m.captured(1) + ":" + m.captured(2));
    }
    QSet<QString> expected;
    // Keys are built the same way as `listed`: arg with width 4, base 16 and '0' fill gives
    // lowercase, zero-padded text, so a pid of 0xA3D5 becomes "a3d5".
    for (std::uint32_t vid : VendorIds)
        for (const auto &claim : DeviceClaims)
            for (const auto &list : claim.lists)
                for (std::uint32_t pid : list)
                    expected.insert(QStringLiteral("%1:%2")
                                        .arg(vid, 4, 16, QLatin1Char('0'))
                                        .arg(pid, 4, 16, QLatin1Char('0')));
    // Set comparison ignores order and duplicates, so a pair listed twice in the file still
    // passes.
    EXPECT_EQ(listed, expected);
}

// Names are the product string, a space, and the product id as four uppercase hex digits in
// brackets; an empty product leaves a leading space and 0x00AB is zero-padded to "00AB".
TEST(Registry, NamesAreProductAndHexId)
{
    Devices d;
    struct Case
    {
        const char *product;
        std::uint16_t pid;
        const char *name;
    };
    for (const auto &c : {Case{"ZAV Pedals", 0x8000, "ZAV Pedals [8000]"}, Case{"", 0xA3D9, " [A3D9]"},
                          Case{"Base", 0x00AB, "Base [00AB]"}})
        EXPECT_EQ(TDeviceManager::GetDeviceName(d.Make(c.product, c.pid)), c.name);
}

// A second device with the same name replaces the stored pointer but keeps the type given first;
// only the stored pointer can remove the entry.
TEST(Registry, IdenticalDevicesShareOneEntryAndTheFirstType)
{
    Devices d;
    TDeviceManager dm;
    auto first = d.Make("Pedals", 0x8000);
    auto second = d.Make("Pedals", 0x8000);
    EXPECT_EQ(dm.AddDevice(first, TDeviceType::typPedal), "Pedals [8000]");
    EXPECT_EQ(dm.AddDevice(second, TDeviceType::typShifter), "Pedals [8000]");
    EXPECT_EQ(dm.Count(), 1);
    TJvHidDevicePtr got;
    ASSERT_TRUE(dm.Get("Pedals [8000]", got));
    // The entry now points to the device added last.
    EXPECT_EQ(got, second);
    TDeviceType type = TDeviceType::typUnknown;
    ASSERT_TRUE(dm.GetDeviceType("Pedals [8000]", type));
    // The typShifter passed with the second device was ignored.
    EXPECT_EQ(type, TDeviceType::typPedal);

    EXPECT_EQ(dm.RemoveDevice(first), "") << "the entry stands for the second, still plugged in";
    // The list overload reports -1 even though the name is in the list, because the entry belongs
    // to `second`.
    EXPECT_EQ(dm.RemoveDevice(first, QStringList{"None", "Pedals [8000]"}), -1);
    EXPECT_EQ(dm.Count(), 1);
    EXPECT_EQ(dm.RemoveDevice(second), "Pedals [8000]");
    EXPECT_EQ(dm.Count(), 0);
    EXPECT_FALSE(dm.Get("Pedals [8000]", got));
    // A failed lookup also clears the out-parameter.
    EXPECT_EQ(got, nullptr);
    EXPECT_FALSE(dm.GetDeviceType("Pedals [8000]", type));
    // A failed type lookup writes typWheelBase into the out-parameter rather than leaving typPedal
    // in place.
    EXPECT_EQ(type, TDeviceType::typWheelBase);
}

// Add removes any existing occurrence of the name and appends it, so {"None", "Pedals [8000]",
// "Other [8001]"} becomes {"None", "Other [8001]", "Pedals [8000]"}.
TEST(Registry, SelectorItemsKeepTheNameOnceAtTheEnd)
{
    Devices d;
    TDeviceManager dm;
    auto pedals = d.Make("Pedals", 0x8000);
    QStringList items = {"None"};
    dm.Add(pedals, items, TDeviceType::typPedal);
    EXPECT_EQ(items, QStringList({"None", "Pedals [8000]"}));
    QStringList items2 = {"None", "Pedals [8000]", "Other [8001]"};
    dm.Add(pedals, items2, TDeviceType::typPedal);
    EXPECT_EQ(items2, QStringList({"None", "Other [8001]", "Pedals [8000]"}));
    // Returns the index the name held in the list, here 2, and removes the registry entry.
    EXPECT_EQ(dm.RemoveDevice(pedals, items2), 2);
    // The entry is already gone, so nothing is removed and the result is -1.
    EXPECT_EQ(dm.RemoveDevice(pedals, QStringList{"None"}), -1);
    EXPECT_EQ(dm.Devices(), QString());
}

// With one base, one handbrake and one pedal registered, handbrakes count only themselves (1), and
// every other type counts its own devices plus wheel bases: pedal 1+1=2, shifter 0+1=1, button box
// 0+1=1.
TEST(Registry, CountByDevTypeCountsWheelBasesExceptForHandbrakes)
{
    Devices d;
    TDeviceManager dm;
    dm.AddDevice(d.Make("Base", 0x6000), TDeviceType::typWheelBase);
    dm.AddDevice(d.Make("Brake", 0xA3DE), TDeviceType::typHandbrake);
    dm.AddDevice(d.Make("Pedals", 0x8000), TDeviceType::typPedal);
    struct Case
    {
        TDeviceType type;
        int count;
    };
    for (const auto &c : {Case{TDeviceType::typHandbrake, 1}, Case{TDeviceType::typPedal, 2},
                          Case{TDeviceType::typWheelBase, 1}, Case{TDeviceType::typShifter, 1},
                          Case{TDeviceType::typButtonBox, 1}})
        EXPECT_EQ(dm.CountByDevType(c.type), c.count) << DeviceTypeName(c.type).toStdString();
    // Three entries give three CRLF sequences, so each entry is terminated, including the last.
    EXPECT_EQ(dm.Devices().count("\r\n"), 3);
}

TEST(Registry, DeviceTypesFromTheCacheInDeclaredOrder)
{
    TDeviceManager dm;
    // As the device objects offer their claims at start-up; the wheel base never is cached.
    for (const auto &claim : DeviceClaims) {
        if (claim.type == TDeviceType::typWheelBase)
            continue;
        std::vector<std::uint32_t> ids;
        for (const auto &list : claim.lists)
            ids.insert(ids.end(), list.begin(), list.end());
        // Each claim's separate lists are flattened into one vector per type name.
        dm.CacheProductIds(DeviceTypeName(claim.type), ids);
    }
    dm.CacheProductIds("typPedal", {0x1234}); // a later offer does not replace the first
    struct Case
    {
        std::uint32_t pid;
        QStringList types;
    };
    // A product id found in several claims reports its types in claim order (0x9876 gives shifter
    // before pedal); 0x1234 gives nothing because the second pedal offer was ignored.
    for (const auto &c : {Case{0x9876, {"typShifter", "typPedal"}}, Case{0xA3D5, {"typShifter", "typPedal"}},
                          Case{0xA3DE, {"typHandbrake"}}, Case{0x8000, {"typPedal"}}, Case{0x1234, {}},
                          Case{0xA3DC, {"typButtonBox"}}})
        EXPECT_EQ(dm.GetDeviceTypes(c.pid), c.types) << std::hex << c.pid;
}

TEST(Registry, VendorIdsAppend)
{
    TDeviceManager dm;
    // Later calls append rather than replace, as the three-element result below shows.
    dm.SetVendorIds({VendorIds});
    EXPECT_TRUE(dm.Match(0x6699));
    EXPECT_TRUE(dm.Match(0x0483));
    EXPECT_FALSE(dm.Match(0x046D));
    const std::uint32_t more[] = {0x1209};
    dm.SetVendorIds({more});
    EXPECT_EQ(dm.VendorIds(), (std::vector<std::uint32_t>{0x6699, 0x0483, 0x1209}));
}

TEST(Registry, NotifyAsksForAToast)
{
    TDeviceManager dm;
    QSignalSpy spy(&dm, &TDeviceManager::NotifyRequested);
    // The arguments are forwarded unchanged as the signal's text, duration in ms and flag.
    dm.Notify("Wheelbase connected", 5000, false);
    ASSERT_EQ(spy.count(), 1);
    EXPECT_EQ(spy.at(0).at(0).toString(), "Wheelbase connected");
    EXPECT_EQ(spy.at(0).at(1).toInt(), 5000);
    EXPECT_FALSE(spy.at(0).at(2).toBool());
}

// With the injected clock, a cooldown started at 0 with a 2000 ms duration still runs at 2000 and
// ends at 2200, so it ends only once elapsed time exceeds the duration. Restarted at 2300, the
// ignored Start at 4000 leaves the origin at 2300, so 4301 is 2001 ms on and it ends.
TEST(Cooldown, EndsAtTheFirstTickPastItsDuration)
{
    std::int64_t now = 0;
    TDeviceManager dm(nullptr, [&] { return now; });
    EXPECT_EQ(dm.Limiter().Duration(), 3000);
    EXPECT_EQ(dm.Limiter().Timer().objectName(), "TimerRateLimiter");
    EXPECT_EQ(dm.Limiter().Timer().interval(), 200);
    TDelayer &noti = dm.NotiDelay();
    EXPECT_EQ(noti.Timer().objectName(), "TimerNotiDelay");
    EXPECT_EQ(noti.Duration(), 2000);
    // The notification timer's 200 ms interval is also recorded in TimerRegistry under its object
    // name.
    EXPECT_EQ(TimerRegistry().value("TimerNotiDelay"), 200u);

    noti.Start();
    struct Tick
    {
        std::int64_t ms;
        bool running;
    };
    for (const auto &t :
         {Tick{200, true}, Tick{1800, true}, Tick{1900, true}, Tick{2000, true}, Tick{2200, false}}) {
        now = t.ms;
        noti.Tick();
        EXPECT_EQ(noti.Running(), t.running) << t.ms;
    }
    now = 2300;
    noti.Start();
    now = 4000;
    noti.Start(); // does nothing while running
    now = 4301;
    noti.Tick();
    EXPECT_FALSE(noti.Running());
}

TEST(Cooldown, ItsTimerTicksOnlyWhileACooldownRuns)
{
    std::atomic<std::int64_t> now{0};
    TDeviceManager dm(nullptr, [&] { return now.load(); });
    TDelayer &noti = dm.NotiDelay();
    // Lets any start-up events run first, so the inactive checks reflect the settled state.
    QCoreApplication::processEvents();
    EXPECT_FALSE(noti.Timer().isActive());
    EXPECT_FALSE(dm.Limiter().Timer().isActive());
    noti.Start();
    EXPECT_TRUE(noti.Timer().isActive());
    EXPECT_FALSE(dm.Limiter().Timer().isActive());
    // Still running at a tick: it keeps ticking; past its duration: it ends and the timer sleeps.
    int ticks = 0;
    const auto c = QObject::connect(&noti.Timer(), &QTimer::timeout, [&] { ++ticks; });
    ASSERT_TRUE(ProcessUntil([&] { return ticks >= 2; }));
    EXPECT_TRUE(noti.Running());
    EXPECT_TRUE(noti.Timer().isActive());
    // One millisecond past the 2000 ms duration, so the next tick ends the cooldown and stops the
    // timer.
    now = 2001;
    ASSERT_TRUE(ProcessUntil([&] { return !noti.Timer().isActive(); }));
    QObject::disconnect(c);
    EXPECT_FALSE(noti.Running());
    // Started from a device thread, it runs again.
    std::thread([&] { noti.Start(); }).join();
    // Started off the GUI thread, the timer may become active only once events are processed,
    // hence the wait.
    ASSERT_TRUE(ProcessUntil([&] { return noti.Timer().isActive(); }));
    EXPECT_TRUE(noti.Running());
}

// Only the exact pair 0483:DF11 counts; CountDfuDevices reads the real system, so only a
// non-negative result is checked.
TEST(Usb, DfuIsVendor0483Product0DF11)
{
    struct Case
    {
        std::uint16_t vid, pid;
        bool dfu;
    };
    for (const auto &c : {Case{0x0483, 0xDF11, true}, Case{0x0483, 0xDF12, false},
                          Case{0x6699, 0xDF11, false}, Case{0x0483, 0x5740, false}})
        EXPECT_EQ(IsDfuDevice(c.vid, c.pid), c.dfu) << std::hex << c.vid << ":" << c.pid;
    EXPECT_GE(CountDfuDevices(), 0);
}

// An id is exactly four hex digits in either case, with an optional trailing newline; anything
// shorter, non-hex, empty, signed or 0x-prefixed yields an empty optional.
TEST(Usb, SysfsIdsParseInEitherCase)
{
    struct Case
    {
        const char *text;
        int value; // -1: rejected
    };
    for (const auto &c : {Case{"0483", 0x0483}, Case{"df11", 0xDF11}, Case{"DF11\n", 0xDF11}, Case{"df1", -1},
                          Case{"xyz1", -1}, Case{"", -1},
                          // Found by the sysfs fuzz target's check: a sign or a "0x" is no id.
                          Case{"+fff", -1}, Case{"0x12", -1}, Case{"-001", -1}}) {
        const auto got = ParseUsbIdAttribute(c.text);
        EXPECT_EQ(got ? int(*got) : -1, c.value) << c.text;
    }
}

TEST(Usb, OnlyWholeDeviceArrivalsAndRemovalsRaiseEvents)
{
    TUSBCtl usb(nullptr, false);
    QSignalSpy arrivals(&usb, &TUSBCtl::OnUSBArrival);
    QSignalSpy removals(&usb, &TUSBCtl::OnUSBRemoval);
    struct Case
    {
        const char *action, *devType;
        int arrivals, removals;
    };
    for (const auto &c : {Case{"add", "usb_device", 1, 0}, Case{"remove", "usb_device", 0, 1},
                          Case{"add", "usb_interface", 0, 0}, Case{"bind", "usb_device", 0, 0},
                          Case{"change", "usb_device", 0, 0}}) {
        arrivals.clear();
        removals.clear();
        // Only add and remove of a usb_device raise a signal; interface events and other actions
        // such as bind and change raise nothing.
        usb.Deliver(ClassifyUsbEvent(c.action, c.devType));
        EXPECT_EQ(arrivals.count(), c.arrivals) << c.action << " " << c.devType;
        EXPECT_EQ(removals.count(), c.removals) << c.action << " " << c.devType;
    }
}

// The monitor's thread runs while the monitor lives, and only when a udev daemon is there.
TEST(Usb, MonitorStartsAndStops)
{
    // Counts this process's threads whose /proc comm name is "usb monitor".
    const auto monitorThreads = [] {
        int n = 0;
        for (const QString &task :
             QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            QFile comm(QStringLiteral("/proc/self/task/%1/comm").arg(task));
            if (comm.open(QIODevice::ReadOnly) && comm.readAll().trimmed() == "usb monitor")
                ++n;
        }
        return n;
    };
    // No monitor thread may be left over from an earlier test, or the counts below would be off.
    ASSERT_EQ(monitorThreads(), 0);
    QTemporaryDir dir;
    {
        // With no file at the control path, the monitor stays inactive and starts no thread.
        UsbMonitor none([](UsbEventKind) {}, dir.filePath(QStringLiteral("no-daemon")));
        EXPECT_FALSE(none.active());
        EXPECT_EQ(monitorThreads(), 0);
    }
    // A daemon's control socket is all the monitor looks for before it listens.
    const QString control = dir.filePath(QStringLiteral("control"));
    ASSERT_TRUE(QFile(control).open(QIODevice::WriteOnly));
    {
        UsbMonitor monitor([](UsbEventKind) {}, control);
        // Without a netlink socket, the monitor stays inactive, so the thread checks cannot run.
        if (!monitor.active())
            GTEST_SKIP() << "this system gives no netlink socket for udev events";
        EXPECT_TRUE(ProcessUntil([&] { return monitorThreads() == 1; }));
    }
    EXPECT_TRUE(ProcessUntil([&] { return monitorThreads() == 0; })) << "stopped and joined";
}

} // namespace
