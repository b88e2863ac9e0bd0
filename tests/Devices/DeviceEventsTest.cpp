/*
 * Drives a pedal device object through the event bus. Arrivals and removals are posted under
 * per-type context names; the object checks the HID device out, registers it with the manager as
 * "name [pid]", keeps the selector's entries, logs, asks for a toast, and an arrival or removal
 * event reaches the IDevice subscribers. The fixture records each of these effects in its fields,
 * together with select calls and page showings, so one test can check them all. Later tests cover
 * input reports, which reach the data handler only for the held device while its page shows,
 * select requests across threads, and the selector and wheel bookkeeping.
 */
#include "DeviceTestSupport.h"

#include "Foundation/uMainThread.h"

#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

struct DeviceEventsTest : ::testing::Test
{
    HidWorld world;
    DeviceLogCapture log;
    TDeviceSelector selector;
    std::unique_ptr<TvDevice> pedal;
    // One entry per OnSelect call, holding its auto_ flag: true for a select made by an arrival,
    // false for a select request.
    std::vector<bool> selects;
    std::vector<std::pair<TDeviceType, QString>> deviceEvents; // ("Arrival"/"Removal")
    // Each NotifyRequested call, recorded as "message/timeout in ms".
    QStringList toasts;
    Subscription arrivalSub, removalSub;
    // Counts calls of the page's SetTab callback, which a select request makes to bring the page
    // forward.
    int pageShown = 0;

    void SetUp() override
    {
        // Item 0 is the placeholder entry that removals fall back to and never delete.
        selector.SetItems({QStringLiteral("Select Pedal")});
        selector.SetItemIndex(0);
        pedal = std::make_unique<TvDevice>(TDeviceType::typPedal, &selector, 40);
        // The object matches both the pedal and the wheel-base product id lists.
        pedal->SetProductIds({PedalIds, WheelBaseIds});
        // The handler checks that it runs on the GUI thread, which the cross-thread select request
        // test depends on.
        pedal->SetOnSelect([this](bool auto_) {
            EXPECT_EQ(QThread::currentThread(), QCoreApplication::instance()->thread());
            selects.push_back(auto_);
        });
        pedal->SetTab([this] { ++pageShown; });
        auto &bus = EventBus::instance();
        // ThreadMode::Posting runs the handlers on the posting thread, so the events are recorded
        // before post returns and the tests read them right after.
        arrivalSub =
            bus.subscribe<IDevice>(ArrivalContextName, ThreadMode::Posting, [this](const IDevice &d) {
                deviceEvents.emplace_back(d.DeviceType(), ArrivalContextName);
            });
        removalSub =
            bus.subscribe<IDevice>(RemovalContextName, ThreadMode::Posting, [this](const IDevice &d) {
                deviceEvents.emplace_back(d.DeviceType(), RemovalContextName);
            });
        // The lambda writes into this fixture's toasts and is given no receiver object.
        QObject::connect(world.mgr.get(), &TDeviceManager::NotifyRequested,
                         [this](const QString &msg, int timeoutMs, bool) {
                             toasts << QStringLiteral("%1/%2").arg(msg).arg(timeoutMs);
                         });
    }
    // Destroys the device object while the subscriptions, selector and world still exist.
    void TearDown() override { pedal.reset(); }

    // Posts under ArrivalContext(type), e.g. "typPedal_ARRIVAL"; Remove uses the matching removal
    // context.
    void Arrive(const TJvHidDevicePtr &dev, TDeviceType type = TDeviceType::typPedal)
    {
        EventBus::instance().post(TDeviceEvent(dev), ArrivalContext(type));
    }
    void Remove(const TJvHidDevicePtr &dev, TDeviceType type = TDeviceType::typPedal)
    {
        EventBus::instance().post(TDeviceEvent(dev), RemovalContext(type));
    }
};

} // namespace

// Arrival with the page hidden: the device is checked out, registered as "Pedals [8000]", added
// below the placeholder, logged, toasted for 5000 ms and announced once. No select runs and
// nothing is held.
TEST_F(DeviceEventsTest, ArrivalChecksOutRegistersAndAnnounces)
{
    auto [vdev, listed] = world.Plug(HidWorld::Spec(0x8000, QStringLiteral("Pedals")));
    Arrive(listed);

    EXPECT_TRUE(listed->IsCheckedOut());
    TJvHidDevicePtr registered;
    EXPECT_TRUE(world.mgr->Get(QStringLiteral("Pedals [8000]"), registered));
    EXPECT_EQ(registered, listed);
    EXPECT_EQ(selector.Items(),
              (QStringList{QStringLiteral("Select Pedal"), QStringLiteral("Pedals [8000]")}));
    EXPECT_TRUE(log.Window().contains(QStringLiteral("1 [8000]Pedal connected.")));
    EXPECT_EQ(toasts, QStringList{QStringLiteral("Pedal connected/5000")});
    EXPECT_TRUE(selects.empty()); // page hidden
    ASSERT_EQ(deviceEvents.size(), 1u);
    EXPECT_EQ(deviceEvents[0], std::make_pair(TDeviceType::typPedal, ArrivalContextName));
    EXPECT_TRUE(pedal->HidDev() == nullptr); // the page's select handler takes it
}

TEST_F(DeviceEventsTest, ArrivalWhilePageShowsSelects)
{
    pedal->SetTabShowing(true);
    auto [vdev, listed] = world.Plug(HidWorld::Spec(0x8000, QStringLiteral("Pedals")));
    Arrive(listed);
    EXPECT_EQ(selects, std::vector<bool>{true});
}

// 0xA3DE matches neither list given in SetUp, so the arrival is dropped before checkout,
// registration or any event.
TEST_F(DeviceEventsTest, ForeignProductIdIsIgnored)
{
    auto [vdev, listed] = world.Plug(HidWorld::Spec(0xA3DE, QStringLiteral("Handbrake")));
    Arrive(listed);
    EXPECT_FALSE(listed->IsCheckedOut());
    EXPECT_TRUE(deviceEvents.empty());
    EXPECT_EQ(world.mgr->Count(), 0);
}

// An empty product name cannot form the "name [pid]" key. The device is checked back in with its
// reader stopped and an error logged, yet the arrival is still announced.
TEST_F(DeviceEventsTest, EmptyProductNameIsCheckedBackIn)
{
    auto [vdev, listed] = world.Plug(HidWorld::Spec(0x8000, QString()));
    Arrive(listed);
    EXPECT_FALSE(listed->IsCheckedOut());
    EXPECT_FALSE(listed->ReaderRunning());
    EXPECT_EQ(world.mgr->Count(), 0);
    EXPECT_TRUE(log.Window().contains(
        QStringLiteral("4 There are problems reading device info. Re-plug your device [0x8000]")));
    EXPECT_EQ(deviceEvents.size(), 1u); // "Arrival" all the same
}

// Two names give two entries. Removing the device that is not held leaves the held device, its
// version, the selector index and PriorIndex alone. Removing the held one clears it, shows
// "-.-.-.-", returns the selector to the placeholder and sets PriorIndex to -1.
TEST_F(DeviceEventsTest, RemovingAnotherDeviceKeepsTheHeldOne)
{
    auto [va, a] = world.Plug(HidWorld::Spec(0x8000, QStringLiteral("Pedal A")));
    Arrive(a);
    auto [vb, b] = world.Plug(HidWorld::Spec(0x8000, QStringLiteral("Pedal B")));
    Arrive(b);
    ASSERT_EQ(selector.Count(), 3);
    selector.SetItemIndex(1);
    pedal->SetPriorIndex(1);
    pedal->SetHidDev(a);
    pedal->SetVersionString(QStringLiteral("1.2.3.4"));
    deviceEvents.clear();

    Remove(b);
    EXPECT_EQ(pedal->HidDev(), a);
    EXPECT_EQ(pedal->VersionString(), QStringLiteral("1.2.3.4"));
    EXPECT_EQ(selector.Items(),
              (QStringList{QStringLiteral("Select Pedal"), QStringLiteral("Pedal A [8000]")}));
    EXPECT_EQ(selector.ItemIndex(), 1);
    EXPECT_EQ(pedal->PriorIndex(), 1);
    EXPECT_TRUE(toasts.contains(QStringLiteral("Pedal B disconnected./5000")));
    ASSERT_EQ(deviceEvents.size(), 1u);
    EXPECT_EQ(deviceEvents[0], std::make_pair(TDeviceType::typPedal, RemovalContextName));

    Remove(a);
    EXPECT_EQ(pedal->HidDev(), nullptr);
    EXPECT_EQ(pedal->VersionString(), QStringLiteral("-.-.-.-"));
    EXPECT_EQ(selector.Items(), QStringList{QStringLiteral("Select Pedal")});
    EXPECT_EQ(selector.ItemIndex(), 0);
    EXPECT_EQ(pedal->PriorIndex(), -1);
}

// Two devices with the same name share one entry and one registration. Removing the first keeps
// the entry, the index and the registration, which then points at b; only removing the second
// clears them.
TEST_F(DeviceEventsTest, RemovingAnIdenticalSecondDeviceKeepsTheSharedEntry)
{
    auto [va, a] = world.Plug(HidWorld::Spec(0x8000, QStringLiteral("Pedals")));
    Arrive(a);
    auto [vb, b] = world.Plug(HidWorld::Spec(0x8000, QStringLiteral("Pedals")));
    Arrive(b);
    const QStringList items{QStringLiteral("Select Pedal"), QStringLiteral("Pedals [8000]")};
    ASSERT_EQ(selector.Items(), items);
    selector.SetItemIndex(1);
    pedal->SetPriorIndex(1);
    pedal->SetHidDev(b); // what the select handler takes: the entry's device

    Remove(a);
    EXPECT_EQ(pedal->HidDev(), b);
    EXPECT_EQ(selector.Items(), items);
    EXPECT_EQ(selector.ItemIndex(), 1);
    EXPECT_EQ(pedal->PriorIndex(), 1);
    TJvHidDevicePtr registered;
    EXPECT_TRUE(world.mgr->Get(QStringLiteral("Pedals [8000]"), registered));
    EXPECT_EQ(registered, b);

    Remove(b);
    EXPECT_EQ(pedal->HidDev(), nullptr);
    EXPECT_EQ(selector.Items(), QStringList{QStringLiteral("Select Pedal")});
    EXPECT_EQ(world.mgr->Count(), 0);
}

// The registration is made directly with AddDevice. A removal whose device has no name cannot find
// its key, so it logs an error and leaves the count at 1.
TEST_F(DeviceEventsTest, RemovalWithEmptyNameKeepsTheRegistration)
{
    auto [v, dev] = world.Plug(HidWorld::Spec(0x8000, QString()));
    world.mgr->AddDevice(dev, TDeviceType::typPedal);
    Remove(dev);
    EXPECT_TRUE(log.Window().contains(QStringLiteral("4 Unable to remove device.")));
    EXPECT_EQ(world.mgr->Count(), 1);
}

// Each of the first four posts misses one condition: a held device, a showing page, the pedal's
// data context, or being the held device itself. The fifth meets all of them and is posted from
// another thread.
TEST_F(DeviceEventsTest, ReportsReachTheHeldDevicesPageOnly)
{
    auto [va, a] = world.Plug(HidWorld::Spec(0x8000, QStringLiteral("Pedal A")));
    auto [vs, shifter] = world.Plug(HidWorld::Spec(0x7000, QStringLiteral("Shifter")));
    std::vector<std::vector<std::uint8_t>> delivered;
    pedal->SetOnDeviceData(
        [&](const TJvHidDevicePtr &, std::uint8_t id, const std::uint8_t *data, std::uint16_t size) {
            std::vector<std::uint8_t> r{id};
            r.insert(r.end(), data, data + size);
            delivered.push_back(r);
        });
    const std::uint8_t data[] = {7, 8};
    // Sets MsgId to InputReport and points Data at the stack array, which is only needed while
    // post runs.
    auto post = [&](const TJvHidDevicePtr &from, TDeviceType type) {
        TvMessage m;
        m.MsgId = TvMessage::InputReport;
        m.HidDev = from;
        m.ReportID = 1;
        m.Data = data;
        m.Size = 2;
        EventBus::instance().post(TDeviceMessage(m), DataContext(type));
    };

    post(a, TDeviceType::typPedal); // nothing held
    pedal->SetHidDev(a);
    post(a, TDeviceType::typPedal); // page hidden
    pedal->SetTabShowing(true);
    post(a, TDeviceType::typShifter);     // another type's context
    post(shifter, TDeviceType::typPedal); // another product id
    EXPECT_TRUE(delivered.empty());

    // The posting thread is the handler thread: delivered there, data valid during the call.
    std::thread handler([&] { post(a, TDeviceType::typPedal); });
    // join is enough before checking, because the handler ran inside post on that thread; the
    // record is the report id followed by the data, {1, 7, 8}.
    handler.join();
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0], (std::vector<std::uint8_t>{1, 7, 8}));
}

// b has the same product id and name as the held a, yet its report is dropped: the filter compares
// the device itself, so only a's report arrives.
TEST_F(DeviceEventsTest, ReportsOfAnIdenticalSecondDeviceAreNotDelivered)
{
    auto [va, a] = world.Plug(HidWorld::Spec(0x8000, QStringLiteral("Pedals")));
    auto [vb, b] = world.Plug(HidWorld::Spec(0x8000, QStringLiteral("Pedals")));
    std::vector<TJvHidDevicePtr> from;
    pedal->SetOnDeviceData([&](const TJvHidDevicePtr &dev, std::uint8_t, const std::uint8_t *,
                               std::uint16_t) { from.push_back(dev); });
    pedal->SetHidDev(a);
    pedal->SetTabShowing(true);
    const std::uint8_t data[] = {7, 8};
    for (const auto &dev : {b, a}) {
        TvMessage m;
        m.HidDev = dev;
        m.ReportID = 1;
        m.Data = data;
        m.Size = 2;
        EventBus::instance().post(TDeviceMessage(m), DataContext(TDeviceType::typPedal));
    }
    EXPECT_EQ(from, std::vector<TJvHidDevicePtr>{a});
}

// A request for another type is ignored. From the GUI thread the request runs at once: the
// selector moves to the named entry (index 2), the page is shown once and OnSelect gets false.
// From another thread the request is queued to the GUI thread, so ProcessUntil must pump events
// until the second select arrives.
TEST_F(DeviceEventsTest, SelectRequestsAreDeliveredOnTheGuiThread)
{
    selector.SetItems(
        {QStringLiteral("Select Pedal"), QStringLiteral("A [8000]"), QStringLiteral("B [8000]")});
    PostSelectRequest(TDeviceType::typShifter, QStringLiteral("B [8000]"));
    EXPECT_TRUE(selects.empty());

    PostSelectRequest(TDeviceType::typPedal, QStringLiteral("B [8000]"));
    EXPECT_EQ(selector.ItemIndex(), 2);
    EXPECT_EQ(pageShown, 1);
    EXPECT_EQ(selects, std::vector<bool>{false});

    std::thread other([] { PostSelectRequest(TDeviceType::typPedal, QStringLiteral("A [8000]")); });
    other.join();
    ASSERT_TRUE(ProcessUntil([&] { return selects.size() == 2; }));
    EXPECT_EQ(selector.ItemIndex(), 1);
}

// The request is queued from another thread, and the device object is destroyed before the GUI
// thread runs it. A marker queued afterwards shows the queue was pumped, and the destroyed object
// must have left no effect: no select, no page, selector still at the placeholder.
TEST_F(DeviceEventsTest, QueuedSelectRequestDiesWithTheDeviceObject)
{
    selector.SetItems({QStringLiteral("Select Pedal"), QStringLiteral("A [8000]")});
    std::thread other([] { PostSelectRequest(TDeviceType::typPedal, QStringLiteral("A [8000]")); });
    other.join();
    pedal.reset();
    bool drained = false;
    QueueOnMainThread([&] { drained = true; });
    ASSERT_TRUE(ProcessUntil([&] { return drained; }));
    EXPECT_TRUE(selects.empty());
    EXPECT_EQ(pageShown, 0);
    EXPECT_EQ(selector.ItemIndex(), 0);
}

// A wheel-base object with no selector takes the device named in the request. The object from
// CreateDataDevice takes no posts and keeps a sampler of length 100.
TEST_F(DeviceEventsTest, WheelBaseSelectRequestTakesTheDevice)
{
    auto base = std::make_unique<TWheelBaseDevice>(TDeviceType::typWheelBase, nullptr, 40);
    std::unique_ptr<TvDevice> legacy(CreateDataDevice());
    auto [v, dev] = world.Plug(HidWorld::Spec(0xA3D5, QStringLiteral("Base")));
    world.mgr->AddDevice(dev, TDeviceType::typWheelBase);
    PostSelectRequest(TDeviceType::typWheelBase, QStringLiteral("Base [A3D5]"));
    EXPECT_EQ(base->HidDev(), dev);
    EXPECT_EQ(legacy->HidDev(), nullptr); // the legacy object takes no posts
    EXPECT_EQ(legacy->Sampler.Length(), 100);
}

// Context names are the type name plus _DATA, _ARRIVAL or _REMOVAL. After a second SetProductIds
// the pedal still matches 0x8000 and 0x9876, and the manager's cache holds the first list.
TEST(DeviceObject, ContextsAndProductIds)
{
    HidWorld world;
    EXPECT_EQ(DataContext(TDeviceType::typPedal), QStringLiteral("typPedal_DATA"));
    EXPECT_EQ(ArrivalContext(TDeviceType::typPedal), QStringLiteral("typPedal_ARRIVAL"));
    EXPECT_EQ(RemovalContext(TDeviceType::typPedal), QStringLiteral("typPedal_REMOVAL"));

    TvDevice pedal(TDeviceType::typPedal, nullptr, 40);
    pedal.SetProductIds({PedalIds});
    pedal.SetProductIds({WheelBaseIds});
    EXPECT_TRUE(pedal.Match(0x8000));
    EXPECT_TRUE(pedal.Match(0x9876));
    EXPECT_FALSE(pedal.Match(0xA3DE));
    // The cache keeps the first list a type offered.
    EXPECT_EQ(world.mgr->Cache().value(QStringLiteral("typPedal")),
              std::vector<std::uint32_t>(PedalIds.begin(), PedalIds.end()));

    // Built with false as its fourth argument, the wheel-base object leaves no cache entry. With
    // no device held, VPPair is all zeros and DirectDriveCheck leaves IsDirectDrive false.
    TWheelBaseDevice base(TDeviceType::typWheelBase, nullptr, 40, false);
    base.SetProductIds({WheelBaseIds, DirectDriveIds});
    EXPECT_FALSE(world.mgr->Cache().contains(QStringLiteral("typWheelBase")));
    EXPECT_EQ(base.VPPair(), QStringLiteral("0000/0000"));
    base.DirectDriveCheck();
    EXPECT_FALSE(base.IsDirectDrive());

    auto [v, dev] = world.Plug(HidWorld::Spec(0x8000));
    // Once a device is held, VPPair prints its vendor and product ids as four hex digits each,
    // joined by "/".
    pedal.SetHidDev(dev);
    EXPECT_EQ(pedal.VPPair(), QStringLiteral("6699/8000"));
}

// Unknown names change nothing, removing the selected entry returns the index to 0, and the
// placeholder at item 0 is never removed.
TEST(DeviceObject, RemoveDevByNameAndSelectorLock)
{
    TDeviceSelector sel;
    sel.SetItems({QStringLiteral("Select"), QStringLiteral("A [8000]"), QStringLiteral("B [8000]")});
    sel.SetItemIndex(2);
    TvDevice dev(TDeviceType::typShifter, &sel, 40, false);
    dev.RemoveDevByName(QStringLiteral("nope"));
    EXPECT_EQ(sel.Count(), 3);
    dev.RemoveDevByName(QStringLiteral("B [8000]"));
    EXPECT_EQ(sel.Items(), (QStringList{QStringLiteral("Select"), QStringLiteral("A [8000]")}));
    EXPECT_EQ(sel.ItemIndex(), 0);
    dev.RemoveDevByName(QStringLiteral("Select")); // item 0 stays
    EXPECT_EQ(sel.Count(), 2);

    dev.DisableSelector();
    EXPECT_FALSE(sel.Enabled());
}

// Wireless wheels are keyed by id: a second InsertWheel(100) adds nothing, and id 7, with no name
// known, adds no entry.
TEST(WheelDevice, WirelessWheelsAreKeptById)
{
    TDeviceSelector sel;
    sel.SetItems({QStringLiteral("Select Wheel"), QStringLiteral("Wheel [A3D9]")});
    TvWheelDevice wheel(TDeviceType::typWheel, &sel, 40, false);
    wheel.InsertWheel(100);
    wheel.InsertWheel(100);
    wheel.InsertWheel(7); // no name known
    wheel.InsertWheel(101);
    EXPECT_EQ(sel.Items(),
              (QStringList{QStringLiteral("Select Wheel"), QStringLiteral("Wheel [A3D9]"),
                           QStringLiteral("Zav Steering Wheel"), QStringLiteral("Zav Steering Wheel2")}));
    ASSERT_TRUE(wheel.WheelAt(3).has_value());
    EXPECT_EQ(wheel.WheelAt(3)->Id, 101);

    // The wired wheel leaves: the wireless entries move up and are still found.
    sel.Delete(1);
    // After item 1 is deleted straight from the selector, WheelAt still finds id 101 at its new
    // index 2, and id 100's stored SelectorIdx reads 1, so the wheel's indexes follow the
    // selector's.
    EXPECT_EQ(wheel.WheelAt(2)->Id, 101);
    EXPECT_EQ(wheel.Ids().at(100).SelectorIdx, 1);
    wheel.RemoveWheel(100);
    EXPECT_EQ(sel.Items(),
              (QStringList{QStringLiteral("Select Wheel"), QStringLiteral("Zav Steering Wheel2")}));
    EXPECT_EQ(wheel.WheelAt(1)->Id, 101);
    // Removes the remaining wireless entries, leaving only the placeholder, and empties the id
    // map.
    wheel.RemoveWirelessDevices();
    EXPECT_EQ(sel.Count(), 1);
    EXPECT_TRUE(wheel.Ids().empty());
}
