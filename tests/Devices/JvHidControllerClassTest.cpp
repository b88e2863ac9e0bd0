/*
 * Tests a HID device controller running on a virtual backend. The areas covered are: enumeration
 * diffs that raise arrival, unplug, removal and change events; check-out by vendor and product id;
 * device create errors; reader threads delivering reports; a report queue that thins live state
 * but keeps replies; check-in ending a handler that waits; and concurrent writes. Fixture records
 * each controller event as a text such as "arrival A", naming devices by a letter keyed on their
 * DeviceID. Plugging a device only changes the backend, so most tests call DeviceChange before
 * checking anything out.
 */
#include "Devices/JvHidControllerClass.h"
#include "Platform/VirtualHidBackend.h"

#include "Foundation/uMainThread.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <set>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <map>
#include <mutex>
#include <thread>

namespace {

using namespace std::chrono_literals;

// The default vendor id is the one every CheckOutByID call in these tests passes.
VirtualHidDeviceSpec Spec(std::uint16_t pid, std::uint16_t vid = 0x6699)
{
    VirtualHidDeviceSpec spec;
    spec.vendorId = vid;
    spec.productId = pid;
    return spec;
}

// Unlike the padded helper, the bytes are not padded, so a report is only as long as its list.
// Each int is cut to a char, which is why callers split larger values, as in {0x41, i & 0xFF, i >>
// 8}.
QByteArray Report(std::initializer_list<int> bytes)
{
    QByteArray r;
    for (int b : bytes)
        r.append(char(b));
    return r;
}

// Ends the test program with a message instead of hanging when a wait deadlocks.
class Watchdog
{
public:
    // The thread waits on the condition variable until m_done is set or the limit passes. If the
    // limit passes it aborts the whole program, so a deadlocked wait ends the run with a message
    // instead of hanging.
    explicit Watchdog(std::chrono::seconds limit)
        : m_thread([this, limit] {
              std::unique_lock lock(m_mutex);
              if (!m_cv.wait_for(lock, limit, [this] { return m_done; })) {
                  std::fprintf(stderr, "watchdog: test hung\n");
                  std::abort();
              }
          })
    {}
    // m_done is set under the lock before notifying, so the waiting predicate cannot miss it. The
    // join comes before the members are destroyed.
    ~Watchdog()
    {
        {
            std::lock_guard lock(m_mutex);
            m_done = true;
        }
        m_cv.notify_all();
        m_thread.join();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_done = false;
    // Declared last because members start in declaration order, so the mutex, condition variable
    // and flag exist before the thread starts using them.
    std::thread m_thread;
};

// Collects the controller's events as "arrival A" texts, naming devices by letters.
struct Fixture
{
    std::shared_ptr<VirtualHidBackend> backend = std::make_shared<VirtualHidBackend>();
    std::unique_ptr<TJvHidDeviceController> ctl;
    // Name reads this map with operator[], so a device that was never named yields an empty string
    // and adds an empty entry.
    std::map<QString, QString> names; // DeviceID -> letter
    QStringList events;
    // Holds checked-out pointers so they stay alive across steps and can be checked in later by
    // letter.
    std::map<QString, TJvHidDevicePtr> held;

    // The handlers capture this and append to events in the order the controller raises them. The
    // diff tests compare exactly that order.
    Fixture()
    {
        ctl = std::make_unique<TJvHidDeviceController>(backend);
        ctl->SetOnArrival([this](const TJvHidDevicePtr &d) { events << "arrival " + Name(d); });
        ctl->SetOnDeviceUnplug([this](const TJvHidDevicePtr &d) { events << "unplug " + Name(d); });
        ctl->SetOnRemoval([this](const TJvHidDevicePtr &d) { events << "removal " + Name(d); });
        ctl->SetOnDeviceChange([this](TJvHidDeviceController &) { events << "change"; });
    }
    QString Name(const TJvHidDevicePtr &d) { return names[d->PnPInfo().DeviceID]; }
    // Only the backend learns of the device here; the controller lists it after the next
    // DeviceChange or queued enumeration.
    std::shared_ptr<VirtualHidDevice> Plug(const QString &letter, std::uint16_t pid = 0x8000)
    {
        auto dev = backend->plug(Spec(pid));
        names[dev->info().PnPInfo.DeviceID] = letter;
        return dev;
    }
    // Searches by letter in map key order and asks the backend for that DeviceID. Returns null
    // when the letter is unknown.
    std::shared_ptr<VirtualHidDevice> Virtual(const QString &letter)
    {
        for (const auto &[id, name] : names)
            if (name == letter)
                return backend->find(id);
        return nullptr;
    }
    // Searches the controller's list rather than the backend, so an unplugged but still
    // checked-out device is still found.
    TJvHidDevicePtr Listed(const QString &letter)
    {
        for (const auto &d : ctl->List())
            if (Name(d) == letter)
                return d;
        return nullptr;
    }
    QStringList ListedNames()
    {
        QStringList result;
        for (const auto &d : ctl->List())
            result << Name(d);
        return result;
    }
};

using Action = std::function<void(Fixture &)>;
// The test clears events after each step, so a step's expected events cover only the enumeration
// that follows its own action.
struct DiffStep
{
    Action act;
    QStringList events; // expected from the enumeration after act
    QStringList listed; // expected list afterwards
};
struct DiffCase
{
    const char *name;
    std::vector<DiffStep> steps;
};

void PrintTo(const DiffCase &c, std::ostream *os)
{
    *os << c.name;
}

Action PlugA = [](Fixture &f) { f.Plug("A"); };
Action PlugAB = [](Fixture &f) {
    f.Plug("A");
    f.Plug("B");
};
Action Nothing = [](Fixture &) {};
Action UnplugA = [](Fixture &f) { f.backend->unplug(f.Virtual("A")); };
// ASSERT_TRUE inside a lambda returns only from the lambda. On failure the step goes on with
// nothing held and the test fails there.
Action CheckOutA = [](Fixture &f) {
    TJvHidDevicePtr dev;
    ASSERT_TRUE(f.ctl->CheckOutByID(dev, 0x6699, 0x8000));
    f.held["A"] = dev;
};

// Read together: the first enumeration raises "change" even with no devices, while a later one
// with no difference raises nothing. A checked-out device that is unplugged gets unplug and
// removal but stays listed, and its check-in drops it without further events.
const DiffCase kDiffCases[] = {
    {"FirstRunInPlatformOrder", {{PlugAB, {"arrival A", "arrival B", "change"}, {"A", "B"}}}},
    {"FirstRunWithoutDevicesStillChanges", {{Nothing, {"change"}, {}}}},
    {"PlugOne",
     {{PlugA, {"arrival A", "change"}, {"A"}},
      {[](Fixture &f) { f.Plug("B"); }, {"arrival B", "change"}, {"A", "B"}},
      {Nothing, {}, {"A", "B"}}}},
    {"UnplugCheckedIn",
     {{PlugAB, {"arrival A", "arrival B", "change"}, {"A", "B"}},
      {UnplugA, {"unplug A", "removal A", "change"}, {"B"}}}},
    {"UnplugCheckedOutOnceThenCheckInDestroys",
     {{PlugA, {"arrival A", "change"}, {"A"}},
      {CheckOutA, {}, {"A"}},
      {UnplugA, {"unplug A", "removal A", "change"}, {"A"}},
      {[](Fixture &f) { f.backend->notifyChange(); }, {}, {"A"}},
      {[](Fixture &f) { f.Plug("B"); }, {"arrival B", "change"}, {"A", "B"}},
      {[](Fixture &f) { f.ctl->CheckIn(f.held["A"]); }, {}, {"B"}}}},
    {"ReplugReusingTheNodeIsUnplugAndArrival",
     {{PlugA, {"arrival A", "change"}, {"A"}},
      {[](Fixture &f) {
           // The path is kept to show that the new device reuses the node. Since the events name A
           // and A2 apart, the reused node carries a different DeviceID and counts as a new
           // device.
           const QString path = f.Virtual("A")->info().PnPInfo.DevicePath;
           f.backend->unplug(f.Virtual("A"));
           auto again = f.Plug("A2");
           ASSERT_EQ(again->info().PnPInfo.DevicePath, path);
       },
       {"unplug A", "removal A", "arrival A2", "change"},
       {"A2"}}}},
};

class EnumerationDiff : public ::testing::TestWithParam<DiffCase>
{
};

// Each step runs its action, then exactly one synchronous DeviceChange, then compares events and
// list.
TEST_P(EnumerationDiff, RaisesTheExpectedEvents)
{
    Fixture f;
    for (const auto &step : GetParam().steps) {
        step.act(f);
        f.ctl->DeviceChange();
        EXPECT_EQ(f.events, step.events);
        EXPECT_EQ(f.ListedNames(), step.listed);
        f.events.clear();
    }
}

// The case name becomes the test name, so each DiffCase name must be a valid, unique test name.
INSTANTIATE_TEST_SUITE_P(Controller, EnumerationDiff, ::testing::ValuesIn(kDiffCases),
                         [](const auto &info) { return std::string(info.param.name); });

// notifyChange does not enumerate at once. After two plugs and a notification, one processEvents
// pass runs exactly one enumeration (enumerateCount rises by 1), so the notifications are merged
// into a single queued enumeration.
TEST(Controller, ChangeNotificationsBecomeOneQueuedEnumeration)
{
    Fixture f;
    f.Plug("A");
    f.Plug("B");
    f.backend->notifyChange();
    const int before = f.backend->enumerateCount();
    QCoreApplication::processEvents();
    EXPECT_EQ(f.backend->enumerateCount(), before + 1);
    EXPECT_EQ(f.events, QStringList({"arrival A", "arrival B", "change"}));
}

// The nested DeviceChange is called while arrival handlers run. The expected events show it does
// not recurse: the first pass ends with "change", then a second pass lists B. The plugged flag
// keeps the handler from plugging again in that second pass.
TEST(Controller, ChangeDuringEnumerationEnumeratesAgain)
{
    Fixture f;
    bool plugged = false;
    f.ctl->SetOnArrival([&](const TJvHidDevicePtr &d) {
        f.events << "arrival " + f.Name(d);
        if (!plugged) {
            plugged = true;
            f.Plug("B");
            f.ctl->DeviceChange(); // as a nested notification would
        }
    });
    f.Plug("A");
    f.ctl->DeviceChange();
    EXPECT_EQ(f.events, QStringList({"arrival A", "change", "arrival B", "change"}));
}

// The list order is A, H, B by plug order. With product id -1, the checks match any free device of
// the vendor: after A and B are taken it yields H, then nothing. A different vendor yields
// nothing.
TEST(Controller, CheckOutByIdTakesFreeDevicesInListOrder)
{
    Fixture f;
    f.Plug("A", 0x8000);
    f.Plug("H", 0xA3DE);
    f.Plug("B", 0x8000);
    f.ctl->DeviceChange();

    struct Case
    {
        int vid, pid;
        const char *expected; // "" = fails
    };
    const Case cases[] = {{0x6699, 0x8000, "A"}, {0x6699, 0x8000, "B"}, {0x6699, 0x8000, ""},
                          {0x6699, -1, "H"},     {0x6699, -1, ""},      {0x0483, -1, ""}};
    for (const auto &c : cases) {
        // dev starts non-null so that each failing case also checks that a failed check-out resets
        // it to null.
        TJvHidDevicePtr dev = f.Listed("A"); // a failed check-out leaves none
        const bool ok = f.ctl->CheckOutByID(dev, c.vid, c.pid);
        EXPECT_EQ(ok, *c.expected != 0) << c.vid << ":" << c.pid;
        EXPECT_EQ(dev ? f.Name(dev) : QString(), QString(c.expected));
        if (dev)
            f.held[f.Name(dev)] = dev;
    }
    EXPECT_EQ(f.ctl->NumCheckedOutDevices(), 3);
    EXPECT_EQ(f.ctl->NumCheckedInDevices(), 0);
    // CheckIn nulls the caller's pointer and makes B free again, so the next check-out of that id
    // returns B.
    f.ctl->CheckIn(f.held["B"]);
    EXPECT_EQ(f.held["B"], nullptr);
    EXPECT_EQ(f.ctl->NumCheckedInDevices(), 1);
    TJvHidDevicePtr again;
    ASSERT_TRUE(f.ctl->CheckOutByID(again, 0x6699, 0x8000));
    EXPECT_EQ(f.Name(again), "B");
}

// Enumerate stops at the first false. Index 0 returns true and index 1 returns false, so C is
// never visited, and the returned 2 is the number of handler calls.
TEST(Controller, EnumerateStopsAtFirstFalse)
{
    Fixture f;
    f.Plug("A");
    f.Plug("B");
    f.Plug("C");
    f.ctl->DeviceChange();
    QList<int> indexes;
    f.ctl->SetOnEnumerate([&](const TJvHidDevicePtr &, int idx) {
        indexes << idx;
        return idx < 1;
    });
    EXPECT_EQ(f.ctl->Enumerate(), 2);
    EXPECT_EQ(indexes, QList<int>({0, 1}));
}

// failures is how many identify attempts on A fail. handled and retry are what the handler
// answers. throws, handlerCalls and listed are the expected outcome.
struct CreateErrorCase
{
    const char *name;
    int failures;
    bool handled;
    bool retry;
    bool throws;
    int handlerCalls;
    QStringList listed;
};

void PrintTo(const CreateErrorCase &c, std::ostream *os)
{
    *os << c.name;
}

class CreateErrors : public ::testing::TestWithParam<CreateErrorCase>
{
};

// The handler must receive both flags false on each call. A is plugged first, so its path is the
// first node. Per the cases: handled skips A; unhandled throws and lists nothing, B included; a
// retry succeeds after one failure; with 100 failures the retries end after 3 handler calls and A
// is skipped.
TEST_P(CreateErrors, AreHandledSkippedRetriedOrRaised)
{
    const auto &c = GetParam();
    Fixture f;
    f.Plug("A")->failIdentify = c.failures;
    f.Plug("B");
    int calls = 0;
    f.ctl->SetOnDeviceCreateError(
        [&](TJvHidDeviceController &, const TJvHidPnPInfo &pnp, bool &Handled, bool &RetryCreate) {
            ++calls;
            EXPECT_FALSE(Handled);
            EXPECT_FALSE(RetryCreate);
            EXPECT_EQ(pnp.DevicePath, "/dev/hidraw0");
            Handled = c.handled;
            RetryCreate = c.retry;
        });
    if (c.throws)
        EXPECT_THROW(f.ctl->DeviceChange(), EControllerError);
    else
        f.ctl->DeviceChange();
    EXPECT_EQ(calls, c.handlerCalls);
    EXPECT_EQ(f.ListedNames(), c.listed);
}

INSTANTIATE_TEST_SUITE_P(
    Controller, CreateErrors,
    ::testing::Values(CreateErrorCase{"HandledIsSkipped", 1, true, false, false, 1, {"B"}},
                      CreateErrorCase{"NotHandledRaises", 1, false, false, true, 1, {}},
                      CreateErrorCase{"RetrySucceeds", 1, true, true, false, 1, {"A", "B"}},
                      CreateErrorCase{"RetryIsBounded", 100, true, true, false, 3, {"B"}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Controller, WithoutCreateErrorHandlerTheErrorPropagates)
{
    Fixture f;
    f.Plug("A")->failIdentify = 1;
    EXPECT_THROW(f.ctl->DeviceChange(), EControllerError);
}

// Reports as the data handler sees them.
struct Received
{
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::pair<int, QByteArray>> reports; // report id, data bytes (Size of them)

    void Add(std::uint8_t id, const std::uint8_t *data, std::uint16_t size)
    {
        std::lock_guard lock(mutex);
        // Copies the bytes at once, since the reader reuses its buffer after the handler returns.
        reports.emplace_back(id, QByteArray(reinterpret_cast<const char *>(data), size));
        cv.notify_all();
    }
    bool WaitFor(std::size_t n)
    {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, 10s, [&] { return reports.size() >= n; });
    }
};

// Live state is handed on by the poller thread, replies by the device's handler thread: each kind
// keeps its order, and both see the same padded view.
TEST(Reader, DeliversReportIdDataAndPaddedSizeInOrder)
{
    // Report id 1 is treated as live state and 0x41 as a reply. The handler receives the bytes
    // after the id: the 64-byte report arrives as its 63-byte tail. The 3-byte live report arrives
    // padded to 63 with zeros. Live and reply reports arrive on two different threads, each in
    // order.
    Fixture f;
    auto vdev = f.Plug("A");
    f.ctl->DeviceChange();
    Received got;
    std::mutex threadsMutex;
    std::set<std::pair<int, std::thread::id>> threads; // report id, delivering thread
    f.ctl->SetOnDeviceData([&](const TJvHidDevicePtr &, std::uint8_t id, const std::uint8_t *data,
                               std::uint16_t size) {
        {
            std::lock_guard lock(threadsMutex);
            threads.emplace(id, std::this_thread::get_id());
        }
        got.Add(id, data, size);
    });
    TJvHidDevicePtr dev;
    ASSERT_TRUE(f.ctl->CheckOutByID(dev, 0x6699, 0x8000));
    ASSERT_TRUE(dev->ReaderRunning());

    QByteArray full(64, 0);
    full[0] = 0x41;
    for (int i = 1; i < 64; ++i)
        full[i] = char(i);
    const QByteArray shortReport = Report({1, 0xAA, 0xBB});
    ASSERT_TRUE(vdev->injectInput(full));
    ASSERT_TRUE(vdev->injectInput(shortReport));
    for (int i = 0; i < 20; ++i)
        ASSERT_TRUE(vdev->injectInput(Report({0x41, i})));
    // 22 reports in all: the full reply, the short live one and 20 small replies.
    ASSERT_TRUE(got.WaitFor(22));

    std::vector<QByteArray> replies;
    std::vector<QByteArray> live;
    for (const auto &[id, data] : got.reports)
        (id == 1 ? live : replies).push_back(data);
    ASSERT_EQ(live.size(), 1u);
    ASSERT_EQ(replies.size(), 21u);
    EXPECT_EQ(replies[0], full.mid(1));
    QByteArray padded(63, 0);
    padded[0] = char(0xAA);
    padded[1] = char(0xBB);
    EXPECT_EQ(live[0], padded);
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(replies[1 + i].at(0), char(i));
    std::set<std::thread::id> liveThreads, replyThreads;
    for (const auto &[id, thread] : threads)
        (id == 1 ? liveThreads : replyThreads).insert(thread);
    EXPECT_EQ(liveThreads.size(), 1u);
    EXPECT_EQ(replyThreads.size(), 1u);
    EXPECT_NE(*liveThreads.begin(), *replyThreads.begin());
    f.ctl->CheckIn(dev);
    EXPECT_FALSE(vdev->isOpen());
}

// The handler keeps the first call's data pointer and reads it during the second call. It then
// holds the second report's 0x22, which shows the same buffer is reused.
TEST(Reader, BufferIsReusedSoHandlersMustCopy)
{
    Fixture f;
    auto vdev = f.Plug("A");
    f.ctl->DeviceChange();
    std::mutex mutex;
    std::condition_variable cv;
    const std::uint8_t *kept = nullptr;
    int calls = 0;
    std::uint8_t seenLater = 0;
    f.ctl->SetOnDeviceData(
        [&](const TJvHidDevicePtr &, std::uint8_t, const std::uint8_t *data, std::uint16_t) {
            std::lock_guard lock(mutex);
            if (!kept)
                kept = data;
            else
                seenLater = kept[0];
            ++calls;
            cv.notify_all();
        });
    TJvHidDevicePtr dev;
    ASSERT_TRUE(f.ctl->CheckOutByID(dev, 0x6699, 0x8000));
    vdev->injectInput(Report({0x41, 0x11}));
    vdev->injectInput(Report({0x41, 0x22}));
    std::unique_lock lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return calls == 2; }));
    EXPECT_EQ(seenLater, 0x22);
    lock.unlock();
    f.ctl->CheckIn(dev);
}

// N lacks read-write access and C is never checked out, so neither gets a reader. A's reader stops
// when the controller handler is cleared and starts again when it is set, until A has its own
// handler.
TEST(Reader, RunsOnlyForQualifyingDevicesAndFollowsTheControllerHandler)
{
    Fixture f;
    f.Plug("A");
    auto spec = Spec(0x8001);
    spec.hasReadWriteAccess = false;
    f.names[f.backend->plug(spec)->info().PnPInfo.DeviceID] = "N";
    f.Plug("C", 0x8002);
    f.ctl->DeviceChange();

    TJvHidDevicePtr a, n, c;
    ASSERT_TRUE(f.ctl->CheckOutByID(a, 0x6699, 0x8000));
    ASSERT_TRUE(f.ctl->CheckOutByID(n, 0x6699, 0x8001));
    EXPECT_FALSE(n->HasReadWriteAccess());
    auto handler = [](const TJvHidDevicePtr &, std::uint8_t, const std::uint8_t *, std::uint16_t) {};
    f.ctl->SetOnDeviceData(handler);
    EXPECT_TRUE(a->ReaderRunning());
    EXPECT_FALSE(n->ReaderRunning());
    EXPECT_FALSE(f.Listed("C")->ReaderRunning()); // not checked out

    f.ctl->SetOnDeviceData(nullptr);
    EXPECT_FALSE(a->ReaderRunning());
    f.ctl->SetOnDeviceData(handler);
    EXPECT_TRUE(a->ReaderRunning());
    EXPECT_FALSE(n->ReaderRunning());

    // A device with a handler of its own no longer follows the controller's.
    a->SetOnData(handler);
    f.ctl->SetOnDeviceData(nullptr);
    EXPECT_TRUE(a->ReaderRunning());
    std::uint32_t written = 0;
    EXPECT_FALSE(n->WriteFile("\x14", 1, written));
}

TEST(Reader, KeepsDrainingWhileTheHandlerWaits)
{
    // The handler below blocks, so the watchdog turns a stalled reader into an abort rather than a
    // hung run.
    Watchdog watchdog(60s);
    Fixture f;
    auto vdev = f.Plug("A");
    f.ctl->DeviceChange();
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    Received got;
    f.ctl->SetOnDeviceData(
        [&](const TJvHidDevicePtr &, std::uint8_t id, const std::uint8_t *data, std::uint16_t size) {
            got.Add(id, data, size);
            // The first reply carries 0 as its first data byte, so only that handler call waits
            // for the release.
            if (data[0] == 0)
                released.wait(); // the first reply's handler waits, as an acknowledgement does
        });
    TJvHidDevicePtr dev;
    ASSERT_TRUE(f.ctl->CheckOutByID(dev, 0x6699, 0x8000));
    // Far more replies than the kernel's 64-report buffer holds: each one goes in only once the
    // reader has made room, so all of them must pass the reader while the handler still waits.
    constexpr int Replies = 3 * int(VirtualHidDevice::KernelQueueDepth);
    for (int i = 0; i < Replies; ++i) {
        const QByteArray reply = Report({0x41, i & 0xFF, i >> 8});
        // injectInput refuses while the virtual kernel queue is full, so each reply is retried
        // until the reader has drained room.
        while (!vdev->injectInput(reply))
            std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(got.WaitFor(1));
    {
        std::lock_guard lock(got.mutex);
        // Exactly one handler call so far: the blocked handler holds back delivery while the
        // reader keeps draining.
        EXPECT_EQ(got.reports.size(), 1u);
    }
    release.set_value();
    ASSERT_TRUE(got.WaitFor(Replies));
    for (int i = 0; i < Replies; ++i)
        ASSERT_EQ(std::uint8_t(got.reports[i].second[0]) | std::uint8_t(got.reports[i].second[1]) << 8, i);
    f.ctl->CheckIn(dev);
}

// A flood of reports while the handler is stuck: live state is thinned, and the reply awaited
// behind it is kept; only a reply past the hard bound is refused and counted.
TEST(Reader, RepliesSurviveAFloodUpToTheHardBound)
{
    // After the awaited reply, all 10000 live pushes succeed by thinning to LiveStateKeep entries.
    // The loop adds MaxReports - LiveStateKeep - 1 replies, so replies plus kept live fill
    // MaxReports exactly. Both further replies are refused and counted, and the awaited reply
    // still pops first.
    THidReportQueue queue;
    const std::uint8_t awaited[] = {0x41, 0x00, 0xF2};
    ASSERT_TRUE(queue.push(awaited, sizeof awaited));
    for (int i = 0; i < 10000; ++i) {
        const std::uint8_t live[] = {1, std::uint8_t(i)};
        ASSERT_TRUE(queue.push(live, sizeof live));
    }
    for (std::size_t i = 1; i < THidReportQueue::MaxReports - THidReportQueue::LiveStateKeep; ++i) {
        const std::uint8_t reply[] = {0x41, 0x01, std::uint8_t(i)};
        ASSERT_TRUE(queue.push(reply, sizeof reply)) << i;
    }
    const std::uint8_t oneTooMany[] = {0x41, 0x02};
    EXPECT_FALSE(queue.push(oneTooMany, sizeof oneTooMany));
    EXPECT_FALSE(queue.push(oneTooMany, sizeof oneTooMany));
    EXPECT_EQ(queue.droppedReplies(), 2u);
    EXPECT_EQ(queue.thinned(), 10000u - THidReportQueue::LiveStateKeep);
    std::vector<std::uint8_t> first;
    ASSERT_TRUE(queue.pop(first, {}));
    EXPECT_EQ(first, std::vector<std::uint8_t>(awaited, awaited + sizeof awaited));
}

// 100 live reports with a reply at every tenth (i = 0, 10, ..., 90, so 10 replies). Draining
// yields all 10 replies but only the newest LiveStateKeep live values, ending at 99.
TEST(Reader, LiveStateIsThinnedWhileRepliesAreKept)
{
    THidReportQueue queue;
    int replies = 0;
    for (int i = 0; i < 100; ++i) {
        const std::uint8_t live[] = {1, std::uint8_t(i)};
        queue.push(live, sizeof live);
        if (i % 10 == 0) {
            const std::uint8_t reply[] = {0x41, std::uint8_t(i)};
            queue.push(reply, sizeof reply);
            ++replies;
        }
    }
    std::vector<std::uint8_t> r;
    std::vector<int> liveSeen;
    int repliesSeen = 0;
    while (queue.size() > 0 && queue.pop(r, {})) {
        if (r[0] == 0x41)
            ++repliesSeen;
        else
            liveSeen.push_back(r[1]);
    }
    EXPECT_EQ(repliesSeen, replies);
    ASSERT_EQ(liveSeen.size(), THidReportQueue::LiveStateKeep);
    EXPECT_EQ(liveSeen.back(), 99);
    EXPECT_EQ(liveSeen.front(), 100 - int(THidReportQueue::LiveStateKeep));
}

// The handler thread waits (on the main thread, or on a long delay) while the main thread checks
// the device in: the check-in must end the wait and return.
enum class WaitKind { SynchronizeOnMain, LongDelay };

void PrintTo(WaitKind kind, std::ostream *os)
{
    *os << (kind == WaitKind::SynchronizeOnMain ? "SynchronizeOnMain" : "LongDelay");
}

class CheckInWhileHandlerWaits : public ::testing::TestWithParam<WaitKind>
{
};

// The handler signals entry and then waits until stopped. SynchronizeOnMainThread cannot run its
// work while the main thread is inside CheckIn, so each call must return on stop. The condition
// wait ends only on stop, since its predicate is always false. CheckIn must request stop on both
// tokens, wait for the handler and close the device.
TEST_P(CheckInWhileHandlerWaits, Finishes)
{
    Watchdog watchdog(60s);
    Fixture f;
    auto vdev = f.Plug("A");
    f.ctl->DeviceChange();
    std::promise<void> entered;
    std::atomic<bool> returned{false};
    std::atomic<bool> sawStop{false};
    const WaitKind kind = GetParam();
    f.ctl->SetOnDeviceData(
        [&](const TJvHidDevicePtr &dev, std::uint8_t, const std::uint8_t *, std::uint16_t) {
            entered.set_value();
            const std::stop_token stop = CurrentHidStopToken();
            EXPECT_TRUE(stop.stop_possible());
            if (kind == WaitKind::SynchronizeOnMain) {
                while (!stop.stop_requested())
                    SynchronizeOnMainThread([] { std::this_thread::sleep_for(1ms); }, stop);
            } else {
                std::mutex m;
                std::condition_variable_any cv;
                std::unique_lock lock(m);
                cv.wait_for(lock, stop, 3600s, [] { return false; });
            }
            sawStop = stop.stop_requested() && dev->StopToken().stop_requested();
            returned = true;
        });
    TJvHidDevicePtr dev;
    ASSERT_TRUE(f.ctl->CheckOutByID(dev, 0x6699, 0x8000));
    vdev->injectInput(Report({0x41, 1}));
    // Waiting here ensures the handler is already inside its wait when CheckIn starts. Only one
    // report is injected, since a second set_value on the promise would throw.
    entered.get_future().wait();
    f.ctl->CheckIn(dev);
    EXPECT_TRUE(returned);
    EXPECT_TRUE(sawStop);
    EXPECT_FALSE(vdev->isOpen());
}

INSTANTIATE_TEST_SUITE_P(Reader, CheckInWhileHandlerWaits,
                         ::testing::Values(WaitKind::SynchronizeOnMain, WaitKind::LongDelay));

// An unplugged but checked-out device stops its reader and closes on the next DeviceChange. Writes
// then fail, and it leaves the list only when checked in.
TEST(Reader, UnplugStopsTheThreadsAndClosesTheDevice)
{
    Fixture f;
    auto vdev = f.Plug("A");
    f.ctl->DeviceChange();
    f.ctl->SetOnDeviceData([](const TJvHidDevicePtr &, std::uint8_t, const std::uint8_t *, std::uint16_t) {});
    TJvHidDevicePtr dev;
    ASSERT_TRUE(f.ctl->CheckOutByID(dev, 0x6699, 0x8000));
    ASSERT_TRUE(vdev->isOpen());
    f.backend->unplug(vdev);
    f.ctl->DeviceChange();
    EXPECT_FALSE(dev->IsPluggedIn());
    EXPECT_FALSE(dev->ReaderRunning());
    EXPECT_FALSE(vdev->isOpen());
    std::uint32_t written = 0;
    EXPECT_FALSE(dev->WriteFile("\x14", 1, written));
    f.ctl->CheckIn(dev);
    EXPECT_TRUE(f.ctl->List().empty());
}

TEST(Writer, ConcurrentWritesArriveAsWholePaddedReports)
{
    Fixture f;
    auto vdev = f.Plug("A");
    f.ctl->DeviceChange();
    TJvHidDevicePtr dev;
    ASSERT_TRUE(f.ctl->CheckOutByID(dev, 0x6699, 0x8000));
    constexpr int PerThread = 300;
    auto writer = [&](std::uint8_t tag) {
        for (int i = 0; i < PerThread; ++i) {
            std::uint8_t frame[40];
            frame[0] = 0x14;
            std::fill(frame + 1, frame + sizeof frame, tag);
            std::uint32_t written = 0;
            EXPECT_TRUE(dev->WriteFile(frame, sizeof frame, written));
            EXPECT_EQ(written, sizeof frame);
        }
    };
    std::thread t1(writer, 0xA1), t2(writer, 0xB2);
    t1.join();
    t2.join();
    const auto outputs = vdev->outputReports();
    ASSERT_EQ(outputs.size(), 2u * PerThread);
    for (const auto &out : outputs) {
        ASSERT_EQ(out.size(), 64);
        EXPECT_EQ(out[0], char(0x14));
        for (int i = 1; i < 40; ++i)
            ASSERT_EQ(out[i], out[1]);
        for (int i = 40; i < 64; ++i)
            ASSERT_EQ(out[i], 0);
    }
    vdev->failWrite = EIO;
    // Starts at 7 to show that a failed write resets the count to 0.
    std::uint32_t written = 7;
    EXPECT_FALSE(dev->WriteFile("\x14", 1, written));
    EXPECT_EQ(written, 0u);
    f.ctl->CheckIn(dev);
    EXPECT_FALSE(dev); // CheckIn clears the caller's reference
}

} // namespace
