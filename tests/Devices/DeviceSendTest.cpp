/*
 * Tests how TvDevice writes frames to virtual HID devices from HidWorld: the guards in Send, Recv
 * marking request ids as pending in RequestQ and Requests, Ack, and CmdQueue, where a request
 * waits for the reply to an earlier id before it goes out. The fixture sets Config.QueueDelay,
 * records each delay the device asks for instead of sleeping, and captures log output. Writes
 * leave on the device's writer thread, so tests call Settle before reading output reports.
 * ProfileLoadTest adds a wheel base whose profile write-back must run once, on the GUI thread,
 * after three acknowledgements.
 */
#include "DeviceTestSupport.h"

#include "Foundation/uConfig.h"
#include "Foundation/uUtils.h"

#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <numeric>

namespace {

struct DeviceSendTest : ::testing::Test
{
    HidWorld world;
    DeviceLogCapture log;
    TDeviceSelector selector;
    std::unique_ptr<TvDevice> pedal;
    std::mutex delayMutex;
    // Guarded by delayMutex because the delay hook can be called from device threads as well as
    // the test thread.
    std::vector<int> delays;

    void SetUp() override
    {
        // The default queue delay, seen as the single 200 ms wait in SendQueueLooksAtTheHeadOnly.
        Config.QueueDelay = 200;
        selector.SetItems({QStringLiteral("Select Pedal")});
        pedal = std::make_unique<TvDevice>(TDeviceType::typPedal, &selector, 40);
        pedal->SetProductIds({PedalIds, WheelBaseIds});
        // Records the requested wait and returns true at once, which the device takes as a
        // completed wait; HandlerWaitEndsOnCheckIn replaces this hook with one that can return
        // false.
        pedal->SetDelay([this](int ms, std::stop_token) {
            std::lock_guard lock(delayMutex);
            delays.push_back(ms);
            return true;
        });
    }
    void TearDown() override { pedal.reset(); }

    // Plugs and opens a virtual device, attaches it to the pedal, and returns the virtual side so
    // tests can inspect written reports or inject failures.
    std::shared_ptr<VirtualHidDevice> Hold(const VirtualHidDeviceSpec &spec)
    {
        auto [vdev, dev] = world.PlugOpen(spec);
        pedal->SetHidDev(dev);
        return vdev;
    }
    // Returns a copy taken under the lock, so callers compare a stable snapshot.
    std::vector<int> Delays()
    {
        std::lock_guard lock(delayMutex);
        return delays;
    }
};

// Writes go out on the device's writer thread: wait until what was handed over is through.
void Settle(const TJvHidDevicePtr &dev)
{
    ASSERT_TRUE(dev && dev->WaitForWrites(30000));
}

// The same bytes that Recv(0, 0x00, 8, 0xF1, "RFWVer") builds, as the first expected frame in
// PedalChainRunsOneRequestPerReply shows.
const std::vector<std::uint8_t> kVersionRequest = {0x14, 0x0C, 0x00, 0x00, 0x00, 0xF1,
                                                   0x08, 0x00, 0xFF, 0xFF, 0xFF, 0xFF};

} // namespace

// Without a HID device, Send returns false, logging a status line only when not silent, and Recv
// neither queues nor marks anything.
TEST_F(DeviceSendTest, WithoutDeviceNothingIsWritten)
{
    EXPECT_FALSE(pedal->Send(kVersionRequest, QStringLiteral("RFWVer-0xF1"), true));
    EXPECT_TRUE(log.Status().isEmpty());
    EXPECT_FALSE(pedal->Send(kVersionRequest, QStringLiteral("RFWVer-0xF1")));
    EXPECT_EQ(log.Status(), QStringList{QStringLiteral("Failed to send data to device")});

    pedal->Recv(0, 0, 8, 0xF1, QStringLiteral("RFWVer"));
    EXPECT_EQ(pedal->RequestQ.Count(), 0);
    EXPECT_FALSE(pedal->Requests.Contains(0xF1));
}

TEST_F(DeviceSendTest, SendGuards)
{
    auto vdev = Hold(HidWorld::Spec(0x8000));

    // Too long: refused and logged at error level, also when silent.
    const std::vector<std::uint8_t> tooLong(65, 0x14);
    // The default spec's output report holds 64 bytes, so 65 is refused before anything reaches
    // the writer.
    EXPECT_FALSE(pedal->Send(tooLong, QStringLiteral("X"), true));
    EXPECT_TRUE(log.Window().contains(QStringLiteral("4 Packet size larger than 64 bytes. Actual size: 65")));
    EXPECT_EQ(vdev->outputCount(), 0u);

    // Written whole, padded to the output report length, with the status line.
    log.Clear();
    // Padded extends the frame to the output report length, and the bytes must arrive otherwise
    // unchanged.
    EXPECT_TRUE(pedal->Send(kVersionRequest, QStringLiteral("RFWVer-0xF1")));
    Settle(pedal->HidDev());
    ASSERT_EQ(vdev->outputCount(), 1u);
    EXPECT_EQ(vdev->outputReports()[0],
              Padded({0x14, 0x0C, 0x00, 0x00, 0x00, 0xF1, 0x08, 0x00, 0xFF, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(log.Status(), QStringList{QStringLiteral("[RFWVer-0xF1] -> 0x8000")});

    // A failed write is an error, never reported as sent.
    log.Clear();
    // Every following write on the virtual device fails with EIO until failWrite is reset.
    vdev->failWrite = EIO;
    // True only means the frame was queued for the writer thread; the failure shows up later in
    // the log.
    EXPECT_TRUE(pedal->Send(kVersionRequest, QStringLiteral("RFWVer-0xF1"))); // handed over
    Settle(pedal->HidDev());
    EXPECT_EQ(log.Status(), QStringList{QStringLiteral("[RFWVer-0xF1] write failed")});
    EXPECT_TRUE(log.Window().contains(QStringLiteral("4 [RFWVer-0xF1] write failed")));

    // Silent failures are reported once per run of failures.
    log.Clear();
    // failWrite is still EIO, so both silent sends fail without adding a status line.
    pedal->Send(kVersionRequest, QStringLiteral("WTmData"), true);
    pedal->Send(kVersionRequest, QStringLiteral("WTmData"), true);
    Settle(pedal->HidDev());
    EXPECT_TRUE(log.Status().isEmpty());
}

// A request whose frame could not be written is no longer awaited, nor is the chain behind it;
// a later chain on the same device runs as if it never was.
TEST_F(DeviceSendTest, FailedWriteWithdrawsThePendingChain)
{
    auto vdev = Hold(HidWorld::Spec(0x8000));
    vdev->failWrite = EIO;
    // Each entry names a request and its id (0xF1, 0xF7, 0xF8); RecvChain writes the first and
    // queues the others behind the reply to the one before.
    const std::vector<TChainRequest> chain = {{QStringLiteral("RFWVer"), 0x00, 0xF1, 0},
                                              {QStringLiteral("RPedalAxes"), 0xC0, 0xF7, 0},
                                              {QStringLiteral("RPedalDz"), 0xC1, 0xF8, 0}};
    pedal->RecvChain(chain, TObj::Pedals);
    Settle(pedal->HidDev());
    // The failed write clears the pending marks and the queued remainder, so nothing waits for a
    // reply that cannot come.
    EXPECT_EQ(pedal->RequestQ.Count(), 0);
    EXPECT_EQ(pedal->Requests.Count(), 0);
    EXPECT_EQ(pedal->CmdQueue.Count(), 0);

    vdev->failWrite = 0;
    pedal->RecvChain(chain, TObj::Pedals);
    Settle(pedal->HidDev());
    // The first frame is written and the other two wait in CmdQueue; RequestQ keys are decimal
    // ids, so 0xF1 is "241".
    EXPECT_EQ(pedal->CmdQueue.Count(), 2);
    EXPECT_EQ(pedal->RequestQ.Value(QStringLiteral("241")), QStringLiteral("1"));
    EXPECT_TRUE(log.Trace().isEmpty()) << "no queued leftovers taken for duplicates";
}

// The same read asked again while its first frame still waits to be written: when that first frame
// fails, the request asked since, whose own frame went out, is still awaited.
TEST_F(DeviceSendTest, AFailedFrameOfAReadAskedAgainLeavesTheNewRequestAwaited)
{
    auto vdev = Hold(HidWorld::Spec(0x8000));
    vdev->stallWrites(true);
    pedal->Recv(0, 0x00, TObj::Pedals, 0xF1, QStringLiteral("RFWVer"));
    // Waits until the first frame is held inside the writer before asking for the same read again.
    ASSERT_TRUE(ProcessUntil([&] { return vdev->stalledWriters() == 1; }));
    pedal->Recv(0, 0x00, TObj::Pedals, 0xF1, QStringLiteral("RFWVer"));
    // The stalled frame fails with the device's time-out; the next one waits in the stall.
    ASSERT_TRUE(ProcessUntil(
        [&] { return log.Status().contains(QStringLiteral("[RFWVer-0xF1] write failed")); }, 30000));
    vdev->stallWrites(false);
    Settle(pedal->HidDev());
    // (The stall outlasts the reply time-out: the new request may have been asked again meanwhile.)
    EXPECT_GE(vdev->outputCount(), 1u);
    EXPECT_EQ(pedal->RequestQ.Value(QStringLiteral("241")), QStringLiteral("1"));
    // The reply to 0xF1 is still claimed by this pedal, because the failure of the older frame did
    // not withdraw the newer request.
    EXPECT_EQ(TvDevice::ClaimReply(pedal->HidDev(), 0xF1).Owner, pedal.get());
}

TEST_F(DeviceSendTest, FrameLongerThanOutputReportIsRefused)
{
    auto spec = HidWorld::Spec(0x8000);
    // A 32-byte output report makes a 62-byte frame too long even though it is under the usual 64.
    spec.outputReportLength = 32;
    auto vdev = Hold(spec);
    const std::vector<std::uint8_t> frame(62, 0);
    EXPECT_FALSE(pedal->Send(frame, QStringLiteral("DDriveConf")));
    EXPECT_TRUE(log.Window().contains(QStringLiteral("4 Packet size larger than 32 bytes. Actual size: 62")));
    EXPECT_EQ(vdev->outputCount(), 0u);
}

TEST_F(DeviceSendTest, NoReadWriteAccess)
{
    auto spec = HidWorld::Spec(0x8000, QStringLiteral("Locked pedal"));
    spec.hasReadWriteAccess = false;
    // Listed but not opened, so the device has no handle to write through.
    auto [vdev, listed] = world.Plug(spec);
    pedal->SetHidDev(listed);
    EXPECT_FALSE(pedal->Send(kVersionRequest, QStringLiteral("RFWVer-0xF1")));
    // The status line names the product from the spec.
    EXPECT_EQ(log.Status(), QStringList{QStringLiteral("[RFWVer-0xF1] Locked pedal is not accessible")});
    log.Clear();
    EXPECT_FALSE(pedal->Send(kVersionRequest, QStringLiteral("RFWVer-0xF1"), true));
    EXPECT_TRUE(log.Status().isEmpty());
}

TEST_F(DeviceSendTest, RawSendCapture)
{
    Hold(HidWorld::Spec(0xA3D5));
    // With these switches, the non-silent send is traced and the silent one is not; the next call
    // turns tracing off again.
    SetCaptureSwitches(false, true, true);
    const std::vector<std::uint8_t> probe{0x14, 0x0C, 0x0B, 0x00, 0x00, 0xE0,
                                          0xFF, 0x00, 0xFF, 0xFF, 0xFF, 0xFF};
    pedal->Send(probe, QStringLiteral("RFWVer-0xE0"));
    pedal->Send(probe, QStringLiteral("RFWVer-0xE0"), true);
    SetCaptureSwitches(false, false, true);
    // The trace line shows the product id, direction and name, then the frame's bytes grouped as
    // one, seven and four.
    EXPECT_EQ(log.Trace(),
              QStringList{QStringLiteral("[A3D5][OUT][RFWVer-0xE0][14][0C 0B 00 00 E0 FF 00][FF FF FF FF]")});
}

TEST_F(DeviceSendTest, RecvSendsAndMarksPending)
{
    auto vdev = Hold(HidWorld::Spec(0x8000));
    // Comparing with the RFWVer frame shows where the arguments land: the first at byte 2, the
    // second at byte 4, the fourth (0xE3) at byte 5 and the third at byte 6.
    pedal->Recv(6, 0x03, 0x00, 0xE3, QStringLiteral("RBaseConf"));
    Settle(pedal->HidDev());
    ASSERT_EQ(vdev->outputCount(), 1u);
    EXPECT_EQ(vdev->outputReports()[0],
              Padded({0x14, 0x0C, 0x06, 0x00, 0x03, 0xE3, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF}));
    // 0xE3 is 227, both as the RequestQ key and in Requests.
    EXPECT_EQ(pedal->RequestQ.Value(QStringLiteral("227")), QStringLiteral("1"));
    EXPECT_TRUE(pedal->Requests.Contains(227));
    EXPECT_EQ(log.Status(), QStringList{QStringLiteral("[RBaseConf-0xE3] -> 0x8000")});
}

// An acknowledgement goes out only while its id is marked "1" in RequestQ; it waits 20 ms, writes
// the ack frame and sets the mark to "0", so a second Ack writes nothing.
TEST_F(DeviceSendTest, AckOnceAfterTwentyMs)
{
    auto vdev = Hold(HidWorld::Spec(0x8000));
    pedal->Ack(0xF2, TObj::Pedals); // not pending: nothing
    EXPECT_EQ(vdev->outputCount(), 0u);

    pedal->RequestQ.SetValue(QStringLiteral("242"), QStringLiteral("1"));
    pedal->Ack(0xF2, TObj::Pedals);
    Settle(pedal->HidDev());
    ASSERT_EQ(vdev->outputCount(), 1u);
    EXPECT_EQ(vdev->outputReports()[0],
              Padded({0x14, 0x0C, 0x00, 0x90, 0x90, 0xF2, 0x08, 0x00, 0xFF, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(pedal->RequestQ.Value(QStringLiteral("242")), QStringLiteral("0"));
    EXPECT_EQ(Delays(), std::vector<int>{20});
    EXPECT_EQ(log.Status(), QStringList{QStringLiteral("[Ack][0xF2] -> 0x8000")});

    pedal->Ack(0xF2, TObj::Pedals);
    Settle(pedal->HidDev());
    EXPECT_EQ(vdev->outputCount(), 1u);
}

TEST_F(DeviceSendTest, PedalChainRunsOneRequestPerReply)
{
    // Raised to 300 so the queue waits can be told apart from the 20 ms ack waits in the delays
    // below.
    Config.QueueDelay = 300;
    auto vdev = Hold(HidWorld::Spec(0x8000));
    pedal->Recv(0, 0x00, 8, 0xF1, QStringLiteral("RFWVer"));
    // The trailing arguments queue this request in CmdQueue until the reply to 0xF1 arrives; only
    // RFWVer itself is written now, yet all three ids are marked pending.
    pedal->Recv(0, 0xC0, 8, 0xF7, QStringLiteral("RPedalAxes"), false, true, 0xF1);
    pedal->Recv(0, 0xC1, 8, 0xF8, QStringLiteral("RPedalDz"), false, true, 0xF7);
    Settle(pedal->HidDev());
    ASSERT_EQ(vdev->outputCount(), 1u);
    EXPECT_EQ(pedal->CmdQueue.Count(), 2);
    for (auto id : {"241", "247", "248"})
        EXPECT_EQ(pedal->RequestQ.Value(QString::fromLatin1(id)), QStringLiteral("1")) << id;

    // SendQueue acknowledges the reply it names, then writes the queued request waiting on that
    // reply; the mark and queue entry change before it returns.
    pedal->SendQueue(0xF1, TObj::Pedals);
    EXPECT_EQ(pedal->RequestQ.Value(QStringLiteral("241")), QStringLiteral("0"));
    EXPECT_FALSE(pedal->CmdQueue.Exists(0xF1));
    pedal->SendQueue(0xF7, TObj::Pedals);
    pedal->SendQueue(0xF8, TObj::Pedals);
    Settle(pedal->HidDev());

    const std::vector<QByteArray> expected = {
        Padded({0x14, 0x0C, 0x00, 0x00, 0x00, 0xF1, 0x08, 0x00, 0xFF, 0xFF, 0xFF, 0xFF}),
        Padded({0x14, 0x0C, 0x00, 0x90, 0x90, 0xF1, 0x08, 0x00, 0xFF, 0xFF, 0xFF, 0xFF}),
        Padded({0x14, 0x0C, 0x00, 0x00, 0xC0, 0xF7, 0x08, 0x00, 0xFF, 0xFF, 0xFF, 0xFF}),
        Padded({0x14, 0x0C, 0x00, 0x90, 0x90, 0xF7, 0x08, 0x00, 0xFF, 0xFF, 0xFF, 0xFF}),
        Padded({0x14, 0x0C, 0x00, 0x00, 0xC1, 0xF8, 0x08, 0x00, 0xFF, 0xFF, 0xFF, 0xFF}),
        Padded({0x14, 0x0C, 0x00, 0x90, 0x90, 0xF8, 0x08, 0x00, 0xFF, 0xFF, 0xFF, 0xFF}),
    };
    EXPECT_EQ(vdev->outputReports(), expected);
    // Each reply costs a queue wait and a 20 ms ack wait; the last, with nothing queued behind
    // 0xF8, waits 150 instead of 300.
    EXPECT_EQ(Delays(), (std::vector<int>{300, 20, 300, 20, 150, 20}));
    for (auto id : {"241", "247", "248"})
        EXPECT_EQ(pedal->RequestQ.Value(QString::fromLatin1(id)), QStringLiteral("0")) << id;
    EXPECT_EQ(pedal->CmdQueue.Count(), 0);
}

// The queue head waits on 0xF7, so a reply to 0xF1 neither writes the head nor acknowledges 0xF1;
// only the queue delay is recorded.
TEST_F(DeviceSendTest, SendQueueLooksAtTheHeadOnly)
{
    auto vdev = Hold(HidWorld::Spec(0x8000));
    pedal->Recv(0, 0x00, 8, 0xF1, QStringLiteral("RFWVer"));
    pedal->Recv(0, 0xC1, 8, 0xF8, QStringLiteral("RPedalDz"), false, true, 0xF7);
    Settle(pedal->HidDev());
    vdev->clearOutputs();

    pedal->SendQueue(0xF1, TObj::Pedals);
    Settle(pedal->HidDev());
    EXPECT_EQ(vdev->outputCount(), 0u);
    EXPECT_EQ(pedal->RequestQ.Value(QStringLiteral("241")), QStringLiteral("1"));
    EXPECT_EQ(pedal->CmdQueue.Count(), 1);
    EXPECT_TRUE(pedal->CmdQueue.Exists(0xF7));
    EXPECT_EQ(Delays(), std::vector<int>{200});
}

// A second request waiting on the same reply id is dropped with a trace line, yet its own id
// (0xF8, key "248") is still marked pending; nothing is written because both wait.
TEST_F(DeviceSendTest, SecondRequestBehindTheSameIdIsDropped)
{
    auto vdev = Hold(HidWorld::Spec(0x8000));
    pedal->Recv(0, 0xC0, 8, 0xF7, QStringLiteral("RPedalAxes"), false, true, 0xF1);
    pedal->Recv(0, 0xC1, 8, 0xF8, QStringLiteral("RPedalDz"), false, true, 0xF1);
    EXPECT_EQ(pedal->CmdQueue.Count(), 1);
    EXPECT_EQ(log.Trace(), QStringList{QStringLiteral("[8000]RequestID 00F1 already in queue.")});
    EXPECT_EQ(pedal->RequestQ.Value(QStringLiteral("248")), QStringLiteral("1")); // marked all the same
    EXPECT_EQ(vdev->outputCount(), 0u);

    // Pop returns the surviving request, 0xF7, and removes its key 0xF1 from the queue.
    const auto popped = pedal->CmdQueue.Pop();
    EXPECT_EQ(popped.ReqID, 0xF7);
    EXPECT_FALSE(pedal->CmdQueue.Exists(0xF1));
}

// Filling CmdQueue to Depth, each entry with its own wait id, makes the next Recv throw
// ECmdQueueError while the count stays at Depth; Pop on an empty queue throws as well.
TEST_F(DeviceSendTest, FullQueueRaisesInsteadOfBlocking)
{
    Hold(HidWorld::Spec(0x8000));
    for (int i = 0; i < TCmdQueue::Depth; ++i)
        pedal->Recv(0, 0x01, 8, static_cast<std::uint8_t>(i), QStringLiteral("R"), false, true,
                    static_cast<std::uint8_t>(100 + i));
    EXPECT_THROW(pedal->Recv(0, 0x01, 8, 99, QStringLiteral("R"), false, true, 200), ECmdQueueError);
    EXPECT_EQ(pedal->CmdQueue.Count(), TCmdQueue::Depth);
    EXPECT_THROW(TCmdQueue().Pop(), ECmdQueueError);
}

TEST_F(DeviceSendTest, NewDeviceOrRemovalEmptiesTheQueue)
{
    auto [v1, d1] = world.PlugOpen(HidWorld::Spec(0x8000, QStringLiteral("A")));
    auto [v2, d2] = world.PlugOpen(HidWorld::Spec(0x8000, QStringLiteral("B")));
    pedal->SetHidDev(d1);
    pedal->Recv(0, 0xC0, 8, 0xF7, QStringLiteral("RPedalAxes"), false, true, 0xF1);
    // Setting the same device again keeps the queued request; only a different device clears it.
    pedal->SetHidDev(d1);
    EXPECT_EQ(pedal->CmdQueue.Count(), 1);
    pedal->SetHidDev(d2);
    EXPECT_EQ(pedal->CmdQueue.Count(), 0);
}

// The waits of a report handler end when the device is checked in.
TEST_F(DeviceSendTest, HandlerWaitEndsOnCheckIn)
{
    auto [vdev, dev] = world.PlugOpen(HidWorld::Spec(0x8000));
    pedal->SetHidDev(dev);
    pedal->RequestQ.SetValue(QStringLiteral("241"), QStringLiteral("1"));
    std::atomic<int> entered{0};
    std::atomic<int> waitResult{-1};
    // A real wait of up to 60 s that ends early through the stop token, reporting false when
    // stopped.
    pedal->SetDelay([&](int ms, std::stop_token stop) {
        entered = 1;
        const bool done = DelayMs(60000, stop);
        waitResult = done ? 1 : 0;
        return done;
    });
    // The data handler runs on the device's report thread and enters SendQueue, whose wait is the
    // one under test.
    dev->SetOnData([&](const TJvHidDevicePtr &, std::uint8_t, const std::uint8_t *, std::uint16_t) {
        pedal->SendQueue(0xF1, TObj::Pedals);
    });
    ASSERT_TRUE(vdev->injectInput(Padded({0x41, 0x00, 0xF1})));
    ASSERT_TRUE(ProcessUntil([&] { return entered.load() == 1; }));
    TJvHidDevicePtr copy = dev;
    // Checking the device in ends the handler's wait; the stopped wait then leaves 0xF1 pending
    // and writes nothing.
    world.ctl->CheckIn(copy);
    ASSERT_TRUE(ProcessUntil([&] { return waitResult.load() != -1; }));
    EXPECT_EQ(waitResult.load(), 0);
    EXPECT_EQ(pedal->RequestQ.Value(QStringLiteral("241")), QStringLiteral("1"));
    EXPECT_EQ(vdev->outputCount(), 0u);
}

namespace {

// Adds a wheel base with a profile selector whose selected index is 2, and a writer hook that
// records each (index, direct drive) call and returns writerWrites. WheelBaseDevice and
// LoadingFlags are globals, so SetUp and TearDown reset them around every test.
struct ProfileLoadTest : DeviceSendTest
{
    TDeviceSelector profiles;
    std::unique_ptr<TWheelBaseDevice> base;
    std::vector<std::pair<int, bool>> writes;
    // False: the writer declines, as a page does whose profile was not read from the base.
    bool writerWrites = true;

    void SetUp() override
    {
        DeviceSendTest::SetUp();
        profiles.SetItems(
            {QStringLiteral("Profile 1"), QStringLiteral("Profile 2"), QStringLiteral("Profile 3")});
        profiles.SetItemIndex(2);
        base = std::make_unique<TWheelBaseDevice>(TDeviceType::typWheelBase, nullptr, 40);
        base->SetDelay([](int, std::stop_token) { return true; });
        base->SetProfiles(&profiles);
        base->SetProfileWriter([this](int index, bool dd) {
            // The write-back must be delivered to the GUI thread even when the acknowledgements
            // arrive on another thread.
            EXPECT_TRUE(QCoreApplication::instance()->thread() == QThread::currentThread());
            writes.emplace_back(index, dd);
            return writerWrites;
        });
        // Nulled in TearDown before base is destroyed, so the global never points at a destroyed
        // device.
        WheelBaseDevice = base.get();
        LoadingFlags.Clear();
    }
    void TearDown() override
    {
        WheelBaseDevice = nullptr;
        LoadingFlags.Clear();
        base.reset();
        DeviceSendTest::TearDown();
    }
    // Marks every loading part busy and ids 227, 228 and 229 (0xE3 to 0xE5) pending, then begins a
    // load of the selected index 2 with a callback that returns true.
    void StartLoad()
    {
        for (auto part : {"WheelBase", "UserEffect", "Telemetry", "Loading"})
            LoadingFlags.SetValue(QString::fromLatin1(part), QStringLiteral("1"));
        for (int id : {227, 228, 229})
            base->RequestQ.SetValue(QString::number(id), QStringLiteral("1"));
        base->BeginProfileLoad(profiles.ItemIndex(), [] { return true; });
    }
    int WritingLines() const
    {
        return static_cast<int>(log.Window().count(QStringLiteral("1 Writing profile data")));
    }
};

} // namespace

TEST_F(ProfileLoadTest, ThreeAcknowledgementsWriteTheProfileOnceOnTheGuiThread)
{
    auto [vdev, dev] = world.PlugOpen(HidWorld::Spec(0xA3D5, QStringLiteral("Base")));
    base->SetHidDev(dev);
    // The 0xA3D5 base is detected as direct drive, which the writer then receives as true.
    base->DirectDriveCheck();
    ASSERT_TRUE(base->IsDirectDrive());
    StartLoad();

    // Handled on another thread, as the wheel base's handler thread would.
    std::thread handler([&] {
        // Acknowledged out of order on a non-GUI thread; the write waits for all three ids
        // whatever their order.
        for (std::uint8_t id : {229, 227, 228})
            base->Ack(id, TObj::WheelBase);
    });
    handler.join();
    ASSERT_TRUE(ProcessUntil([&] { return !writes.empty(); }));
    // A further 50 ms of event processing gives a duplicate write the chance to appear before the
    // counts are checked.
    ProcessUntil([] { return false; }, 50);

    EXPECT_EQ(writes, (std::vector<std::pair<int, bool>>{{2, true}}));
    EXPECT_EQ(WritingLines(), 1);
    EXPECT_EQ(LoadingFlags.Value(QStringLiteral("Loading")), QStringLiteral("0"));
    Settle(dev);
    // Each of the three acknowledgements writes one ack frame.
    EXPECT_EQ(vdev->outputCount(), 3u);
}

TEST_F(ProfileLoadTest, NothingWithoutALoad)
{
    auto [vdev, dev] = world.PlugOpen(HidWorld::Spec(0x6000, QStringLiteral("Base")));
    base->SetHidDev(dev);
    StartLoad();
    // An empty Loading flag means no load is in progress, so the acknowledgements are written but
    // no profile is.
    LoadingFlags.SetValue(QStringLiteral("Loading"), QString());
    for (std::uint8_t id : {227, 228, 229})
        base->Ack(id, TObj::WheelBase);
    ProcessUntil([] { return false; }, 50);
    EXPECT_TRUE(writes.empty());
    EXPECT_EQ(WritingLines(), 0);
    Settle(dev);
    EXPECT_EQ(vdev->outputCount(), 3u);
}

// The log tells what happened: a writer that declined wrote nothing.
TEST_F(ProfileLoadTest, AWriteTheWriterDeclinedIsNotLoggedAsWritten)
{
    auto [vdev, dev] = world.PlugOpen(HidWorld::Spec(0x6000, QStringLiteral("Base")));
    base->SetHidDev(dev);
    writerWrites = false;
    StartLoad();
    for (std::uint8_t id : {227, 228, 229})
        base->Ack(id, TObj::WheelBase);
    // Loading still returns to "0" when the writer declines.
    ASSERT_TRUE(ProcessUntil([&] { return LoadingFlags.Value(QStringLiteral("Loading")) == "0"; }));
    EXPECT_EQ(writes.size(), 1u);
    EXPECT_EQ(WritingLines(), 0);
    EXPECT_EQ(log.Window().count(QStringLiteral("3 Profile data not written: the profile was not read")), 1)
        << log.Window().join('\n').toStdString();
}

// Two of the three ids leave the load open with Loading still "1"; the third triggers the write,
// with false for direct drive since the 0x6000 base was never checked as one.
TEST_F(ProfileLoadTest, TwoOfThreeIsNotEnough)
{
    auto [vdev, dev] = world.PlugOpen(HidWorld::Spec(0x6000, QStringLiteral("Base")));
    base->SetHidDev(dev);
    StartLoad();
    base->Ack(227, TObj::WheelBase);
    base->Ack(229, TObj::WheelBase);
    ProcessUntil([] { return false; }, 50);
    EXPECT_TRUE(writes.empty());
    EXPECT_EQ(LoadingFlags.Value(QStringLiteral("Loading")), QStringLiteral("1"));
    base->Ack(228, TObj::WheelBase);
    ASSERT_TRUE(ProcessUntil([&] { return !writes.empty(); }));
    EXPECT_EQ(writes, (std::vector<std::pair<int, bool>>{{2, false}}));
}

// The last acknowledgement queues the write-back; a load started or a profile of the user's applied
// before it runs owns the page's values by then, and nothing is written for the old load.
TEST_F(ProfileLoadTest, AWriteBackOvertakenBeforeItRunsWritesNothing)
{
    auto [vdev, dev] = world.PlugOpen(HidWorld::Spec(0x6000, QStringLiteral("Base")));
    base->SetHidDev(dev);
    // Each pass starts a fresh load; the write-back queued by the last acknowledgement must find
    // the load superseded and do nothing.
    for (const bool userProfile : {false, true}) {
        SCOPED_TRACE(userProfile ? "the user's profile applied" : "another load started");
        StartLoad();
        for (std::uint8_t id : {227, 228, 229})
            base->Ack(id, TObj::WheelBase);
        if (userProfile)
            base->AbandonProfileLoad();
        else
            base->BeginProfileLoad(1, [] { return true; });
        ProcessUntil([] { return false; }, 50);
        EXPECT_TRUE(writes.empty());
        // Abandoning ends loading with "0", while a newly begun load keeps it at "1".
        EXPECT_EQ(LoadingFlags.Value(QStringLiteral("Loading")), userProfile ? "0" : "1");
    }
}
