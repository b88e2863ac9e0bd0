// How requests end: an object's end leaves nothing on the wire that points at it, a wait that was
// stopped sends nothing more, and two objects asking one device under the same id take turns.
#include "DeviceTestSupport.h"

#include "Foundation/uConfig.h"
#include "Foundation/uUtils.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <thread>
#include <utility>

namespace {

struct RequestEndsTest : ::testing::Test
{
    HidWorld world;
    DeviceLogCapture log;
    TDeviceSelector selector;

    void SetUp() override
    {
        Config.QueueDelay = 200;
        selector.SetItems({QStringLiteral("Select Pedal")});
    }

    static std::unique_ptr<TvDevice> Object(TDeviceType type, TDeviceSelector *sel = nullptr)
    {
        auto dev = std::make_unique<TvDevice>(type, sel, 40);
        dev->SetDelay([](int, std::stop_token) { return true; });
        return dev;
    }

    // A pedal object holding a plugged pedal set of its own.
    struct TOpenPedal
    {
        std::unique_ptr<TvDevice> pedal;
        std::shared_ptr<VirtualHidDevice> vdev;
        TJvHidDevicePtr dev;
    };
    TOpenPedal OpenPedal()
    {
        auto pedal = Object(TDeviceType::typPedal, &selector);
        auto [vdev, dev] = world.PlugOpen(HidWorld::Spec(0x8000));
        pedal->SetHidDev(dev);
        return {std::move(pedal), vdev, dev};
    }
};

void Settle(const TJvHidDevicePtr &dev)
{
    ASSERT_TRUE(dev && dev->WaitForWrites(30000));
}

// The version, with the axes queued behind its reply.
void AskVersionThenAxes(TvDevice &pedal, const TJvHidDevicePtr &dev)
{
    pedal.Recv(0, 0x00, TObj::Pedals, 0xF1, QStringLiteral("RFWVer"));
    pedal.Recv(0, 0xC0, TObj::Pedals, 0xF7, QStringLiteral("RPedalAxes"), false, true, 0xF1);
    Settle(dev);
}

} // namespace

// The device goes away while the reply's acknowledgement waits: neither the acknowledgement nor the
// request queued behind the reply goes out.
TEST_F(RequestEndsTest, AStoppedAcknowledgementSendsNothingMore)
{
    auto [pedal, vdev, dev] = OpenPedal();
    AskVersionThenAxes(*pedal, dev);
    vdev->clearOutputs();
    // The queue's wait runs out; the acknowledgement's is stopped.
    pedal->SetDelay([](int ms, std::stop_token) { return ms != TvDevice::AckDelayMs; });

    pedal->SendQueue(0xF1, TObj::Pedals);
    Settle(dev);
    EXPECT_EQ(vdev->outputCount(), 0u);
}

// A handler still running when its object ends asks the device once more on its way out: once the
// object is gone, no ask of it is left for the next reply to find.
TEST_F(RequestEndsTest, AnObjectsEndLeavesNoAskOfIt)
{
    auto [pedal, vdev, dev] = OpenPedal();
    pedal->SetTab([] {});
    pedal->SetTabShowing(true);
    std::atomic<bool> entered{false};
    TvDevice *raw = pedal.get();
    pedal->SetOnDeviceData([&](const TJvHidDevicePtr &, std::uint8_t, const std::uint8_t *, std::uint16_t) {
        entered = true;
        const std::stop_token stop = raw->StopToken();
        while (!stop.stop_requested())
            std::this_thread::yield();
        raw->Recv(0, 0x00, TObj::Pedals, 0xF1, QStringLiteral("RFWVer"));
    });
    std::thread handler([&] {
        const std::uint8_t data[4] = {0, 0, 0, 0};
        TvMessage msg;
        msg.HidDev = dev;
        msg.ReportID = 1;
        msg.Data = data;
        msg.Size = sizeof data;
        EventBus::instance().post(TDeviceMessage(msg), DataContext(TDeviceType::typPedal));
    });
    ASSERT_TRUE(ProcessUntil([&] { return entered.load(); }));
    pedal.reset();
    handler.join();
    Settle(dev);
    ASSERT_EQ(vdev->outputCount(), 1u) << "the handler asked on its way out";

    const TvDevice::TReplyClaim claim = TvDevice::ClaimReply(dev, 0xF1);
    EXPECT_EQ(claim.Owner, nullptr);
    EXPECT_EQ(TRequestBook::Instance().AsksOut(dev), 0);
}

// The pedal and the shifter objects both ask the base they sit behind for their version (0xF1); no
// pedals answer. A reply names no object, so the shifter's request waits until the pedal's has
// been given up, and then the shifter gets its own reply, not the pedal.
TEST_F(RequestEndsTest, TwoObjectsNeverHaveTheSameIdOutOnOneDevice)
{
    auto pedal = Object(TDeviceType::typPedal);
    auto shifter = Object(TDeviceType::typShifter);
    std::atomic<std::int64_t> now{0};
    pedal->SetReplyClock([&] { return now.load(); });
    shifter->SetReplyClock([&] { return now.load(); });
    auto [vdev, dev] = world.PlugOpen(HidWorld::Spec(0xA3D6, QStringLiteral("Virtual base")));
    pedal->SetHidDev(dev);
    shifter->SetHidDev(dev);
    std::vector<TRequestGivenUp> givenUp;
    const Subscription sub = EventBus::instance().subscribe<TRequestGivenUp>(
        RequestGivenUpContext, ThreadMode::Posting,
        [&](const TRequestGivenUp &up) { givenUp.push_back(up); });

    // The base answers each of the shifter's frames: whoever the reply goes to is what a page shows.
    std::size_t seen = 0;
    std::vector<TvDevice *> shifterRepliesWentTo;
    const auto answer = [&] {
        Settle(dev);
        const auto frames = vdev->outputReports();
        for (; seen < frames.size(); ++seen)
            if (static_cast<std::uint8_t>(frames[seen][6]) == TObj::Shifter)
                shifterRepliesWentTo.push_back(TvDevice::ClaimReply(dev, 0xF1).Owner);
    };

    pedal->Recv(0, 0x00, TObj::Pedals, 0xF1, QStringLiteral("RFWVer"));
    shifter->Recv(0, 0x00, TObj::Shifter, 0xF1, QStringLiteral("RFWVer"));
    answer();
    for (int tick = 1; tick <= TvDevice::ReplyRetries + 1; ++tick) {
        now = tick * std::int64_t(TvDevice::ReplyTimeoutMs);
        pedal->CheckReplyTimeouts();
        shifter->CheckReplyTimeouts();
        answer();
    }
    ASSERT_FALSE(givenUp.empty());
    EXPECT_EQ(givenUp[0].Device, pedal.get());
    EXPECT_EQ(givenUp.size(), 1u) << "the shifter's request was answered";
    ASSERT_FALSE(shifterRepliesWentTo.empty()) << "the shifter asked once the pedal's request ended";
    for (TvDevice *owner : shifterRepliesWentTo)
        EXPECT_EQ(owner, shifter.get());
}

// The user asks the same read again while the reply to the first ask is being handled: the handler's
// acknowledgement belongs to the first ask, so nothing is acknowledged, the new request stays pending,
// and the reply to the new ask is the one that answers it.
TEST_F(RequestEndsTest, AReplyInHandAcknowledgesNothingOfTheSameReadAskedAgain)
{
    auto [pedal, vdev, dev] = OpenPedal();
    pedal->Recv(0, 0x00, TObj::Pedals, 0xF1, QStringLiteral("RFWVer"));
    Settle(dev);
    const TvDevice::TReplyClaim old = TvDevice::ClaimReply(dev, 0xF1);
    ASSERT_EQ(old.Owner, pedal.get());
    pedal->Recv(0, 0x00, TObj::Pedals, 0xF1, QStringLiteral("RFWVer"));
    Settle(dev);
    vdev->clearOutputs();
    {
        const TvDevice::TReplyInHand inHand(pedal.get(), 0xF1, old.Generation);
        pedal->SendQueue(0xF1, TObj::Pedals);
    }
    Settle(dev);
    EXPECT_EQ(vdev->outputCount(), 0u);
    EXPECT_EQ(pedal->RequestQ.Value(QStringLiteral("241")), "1");
    const TvDevice::TReplyClaim fresh = TvDevice::ClaimReply(dev, 0xF1);
    EXPECT_EQ(fresh.Owner, pedal.get());
    EXPECT_NE(fresh.Generation, old.Generation);
}

// The page picks another device (its queue and pending marks are cleared) while a reply's
// acknowledgement waits: the request queued behind that reply belonged to the old choice and does
// not come back into the queue, where it would also make the new chain's item look a duplicate.
TEST_F(RequestEndsTest, AClearedQueueGetsNoOldRequestBack)
{
    auto [pedal, vdev, dev] = OpenPedal();
    AskVersionThenAxes(*pedal, dev);
    ASSERT_EQ(pedal->CmdQueue.Count(), 1);
    TvDevice *raw = pedal.get();
    const struct
    {
        const char *what;
        bool askedAgain; // the new choice's chain asks the same id at once
    } cases[] = {{"cleared", false}, {"cleared and the id asked again", true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        if (pedal->CmdQueue.Count() == 0) {
            AskVersionThenAxes(*pedal, dev);
        }
        pedal->SetDelay([raw, c](int ms, std::stop_token) {
            if (ms == TvDevice::AckDelayMs) {
                // What the page does on a new selection.
                raw->CmdQueue.Clear();
                raw->Requests.Clear();
                raw->RequestQ.Clear();
                if (c.askedAgain)
                    raw->Recv(0, 0x00, TObj::Pedals, 0xF1, QStringLiteral("RFWVer"));
            }
            return true;
        });
        pedal->SendQueue(0xF1, TObj::Pedals);
        EXPECT_EQ(pedal->CmdQueue.Count(), 0) << "the old choice's request came back";
        pedal->SetDelay([](int, std::stop_token) { return true; });
        Settle(dev);
        pedal->CmdQueue.Clear();
        pedal->Requests.Clear();
        pedal->RequestQ.Clear();
    }
}

// A reply nobody claimed under the id of a request still queued (it goes out only behind the
// version's reply) is acknowledged by no one: nothing goes out, and the queued request stays
// pending, to be sent and awaited in its turn.
TEST_F(RequestEndsTest, AnUnclaimedReplyLeavesARequestQueuedUnderItsIdAlone)
{
    auto [pedal, vdev, dev] = OpenPedal();
    AskVersionThenAxes(*pedal, dev);
    vdev->clearOutputs();

    pedal->Ack(0xF7, TObj::Pedals);
    pedal->SendQueue(0xF7, TObj::Pedals);
    Settle(dev);
    EXPECT_EQ(vdev->outputCount(), 0u);
    EXPECT_TRUE(pedal->RequestQ.IsPending(0xF7));
    EXPECT_EQ(pedal->CmdQueue.Count(), 1);

    pedal->SendQueue(0xF1, TObj::Pedals);
    Settle(dev);
    ASSERT_EQ(vdev->outputCount(), 2u);
    EXPECT_EQ(std::uint8_t(vdev->outputReports()[1][5]), 0xF7);
    EXPECT_EQ(pedal->AwaitedReplies(), std::vector<std::uint8_t>{0xF7});
}

// The requests the book ends with the device (another device held, the object told to stop) leave
// no pending mark behind: a reply that still comes is acknowledged by no one.
TEST_F(RequestEndsTest, RequestsEndedWithTheirDeviceLeaveNoPendingMark)
{
    for (const bool other : {true, false}) {
        SCOPED_TRACE(other ? "another device held" : "the object told to stop");
        auto pedal = Object(TDeviceType::typPedal, &selector);
        auto [vdev, dev] = world.PlugOpen(HidWorld::Spec(0x8000));
        auto [vdev2, dev2] = world.PlugOpen(HidWorld::Spec(0x8000, QStringLiteral("B")));
        pedal->SetHidDev(dev);
        AskVersionThenAxes(*pedal, dev);
        if (other) {
            pedal->SetHidDev(dev2);
        } else {
            pedal->RequestStop(true);
            pedal->CheckReplyTimeouts();
        }
        EXPECT_TRUE(pedal->AwaitedReplies().empty());
        EXPECT_FALSE(pedal->RequestQ.IsPending(0xF1));
        if (other) {
            pedal->Ack(0xF1, TObj::Pedals);
            Settle(dev2);
            EXPECT_EQ(vdev2->outputCount(), 0u);
        }
    }
}

// An acknowledgement goes on the wire before a read of the same id asked after its last check, or
// not at all: the device takes an acknowledgement for the latest reply of its id, so one that
// overtook the new read would take that read's reply.
TEST_F(RequestEndsTest, AnAcknowledgementIsNotOvertakenByANewReadOfItsId)
{
    auto [pedal, vdev, dev] = OpenPedal();
    pedal->Recv(0, 0x00, TObj::Pedals, 0xF1, QStringLiteral("RFWVer"));
    Settle(dev);
    vdev->clearOutputs();
    const TvDevice::TReplyClaim claim = TvDevice::ClaimReply(dev, 0xF1);
    ASSERT_EQ(claim.Owner, pedal.get());

    // The GUI thread reads the version again just as the acknowledgement is about to go out (the
    // send's capture line is written then).
    SetCaptureSwitches(true, true, true);
    std::thread gui;
    std::atomic<bool> asked{false};
    SetPacketTraceWriter([&](const QString &line) {
        if (!line.contains(QStringLiteral("[Ack][0xF1]")) || gui.joinable())
            return;
        gui = std::thread([&] {
            pedal->Recv(0, 0x00, TObj::Pedals, 0xF1, QStringLiteral("RFWVer"));
            asked = true;
            asked.notify_all();
        });
        // Unless the acknowledgement keeps the read back, the read is out first.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (!asked.load() && std::chrono::steady_clock::now() < until)
            std::this_thread::yield();
    });
    {
        const TvDevice::TReplyInHand inHand(pedal.get(), 0xF1, claim.Generation);
        pedal->SendQueue(0xF1, TObj::Pedals);
    }
    if (gui.joinable())
        gui.join();
    SetPacketTraceWriter({});
    SetCaptureSwitches(false, false, true);
    Settle(dev);
    const auto out = vdev->outputReports();
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(std::uint8_t(out[0][3]), 0x90) << "the acknowledgement first";
    EXPECT_EQ(std::uint8_t(out[1][3]), 0x00) << "then the new read";
    EXPECT_EQ(pedal->AwaitedReplies(), std::vector<std::uint8_t>{0xF1});
}

// A read given up though replies came says so: the reply to the read it replaced (asked again with
// the same frame) answered that older request, and its own reply reached a handler that did not
// take it.
TEST_F(RequestEndsTest, AGivenUpReadSaysWhatRepliesCame)
{
    auto pedal = Object(TDeviceType::typPedal, &selector);
    std::int64_t now = 0;
    pedal->SetReplyClock([&now] { return now; });
    auto [vdev, dev] = world.PlugOpen(HidWorld::Spec(0x8000));
    pedal->SetHidDev(dev);
    pedal->Recv(0, 0x00, TObj::Pedals, 0xF1, QStringLiteral("RFWVer"));
    pedal->Recv(0, 0x00, TObj::Pedals, 0xF1, QStringLiteral("RFWVer"));
    Settle(dev);
    EXPECT_TRUE(TvDevice::ClaimReply(dev, 0xF1).Stale);
    EXPECT_EQ(TvDevice::ClaimReply(dev, 0xF1).Owner, pedal.get());
    for (int tick = 1; tick <= TvDevice::ReplyRetries + 1; ++tick) {
        now = tick * TvDevice::ReplyTimeoutMs;
        pedal->CheckReplyTimeouts();
    }
    const QStringList lines = log.Window().filter(QStringLiteral("No reply"));
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(
        lines[0].startsWith(QStringLiteral("4 No reply from ")) &&
        lines[0].endsWith(QStringLiteral(" [8000] to RFWVer-0xF1 (asked 3 times): 1 reply came for an "
                                         "older request; 1 reply came and none was taken")))
        << lines[0].toStdString();
}

// The shifter's diagnosis probes the version through the base the pedal object asks too: a probe
// is not sent while the pedal's read is out (and marks nothing), and the pedal's read waits while
// a probe is out; every reply goes to the object whose frame it answers.
TEST_F(RequestEndsTest, AProbeKeepsOneObjectPerIdOnTheBase)
{
    auto pedal = Object(TDeviceType::typPedal);
    auto shifter = Object(TDeviceType::typShifter);
    std::atomic<std::int64_t> now{0};
    pedal->SetReplyClock([&] { return now.load(); });
    shifter->SetReplyClock([&] { return now.load(); });
    auto [vdev, dev] = world.PlugOpen(HidWorld::Spec(0xA3D6, QStringLiteral("Virtual base")));
    pedal->SetHidDev(dev);
    shifter->SetHidDev(dev);
    const auto sentTo = [&] {
        Settle(dev);
        std::vector<std::uint8_t> objs;
        for (const auto &f : vdev->outputReports())
            objs.push_back(static_cast<std::uint8_t>(f[6]));
        vdev->clearOutputs();
        return objs;
    };

    pedal->Recv(0, 0x00, TObj::Pedals, 0xF1, QStringLiteral("RFWVer"));
    EXPECT_EQ(shifter->Probe(0, 0x00, TObj::Shifter, 0xF1, QStringLiteral("RFWVer"), true),
              TvDevice::TProbeSent::Busy);
    EXPECT_EQ(sentTo(), std::vector<std::uint8_t>{TObj::Pedals});
    EXPECT_FALSE(shifter->RequestQ.IsPending(0xF1)) << "the probe that did not go marks nothing";
    EXPECT_EQ(TvDevice::ClaimReply(dev, 0xF1).Owner, pedal.get());
    ASSERT_TRUE(pedal->TakeReply(0xF1));
    pedal->Withdraw({0xF1});

    shifter->Probe(0, 0x00, TObj::Shifter, 0xF1, QStringLiteral("RFWVer"), true);
    pedal->Recv(0, 0x00, TObj::Pedals, 0xF1, QStringLiteral("RFWVer"));
    EXPECT_EQ(sentTo(), std::vector<std::uint8_t>{TObj::Shifter}) << "the pedal's read waits";
    EXPECT_EQ(TvDevice::ClaimReply(dev, 0xF1).Owner, shifter.get());
    now = TvDevice::ReplyTimeoutMs;
    pedal->CheckReplyTimeouts();
    EXPECT_EQ(sentTo(), std::vector<std::uint8_t>{TObj::Pedals});
    EXPECT_EQ(TvDevice::ClaimReply(dev, 0xF1).Owner, pedal.get());
}

// A read whose frame the device never gets (a write error) leaves nothing behind, whatever kind of
// ask it was: no pending mark and no requested id, so a version reply that still comes, claimed by
// nobody, is acknowledged by no one. A probe puts back the mark it found.
TEST_F(RequestEndsTest, AReadWhoseWriteFailsLeavesNoMark)
{
    const struct
    {
        const char *what;
        bool probe;
        bool answeredBefore; // the id's last request was answered and acknowledged ("0")
    } cases[] = {
        {"read", false, false}, {"probe", true, false}, {"probe after an answered read", true, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        auto shifter = Object(TDeviceType::typShifter);
        auto [vdev, dev] = world.PlugOpen(HidWorld::Spec(0xA3D6, QStringLiteral("Virtual base")));
        shifter->SetHidDev(dev);
        if (c.answeredBefore)
            shifter->RequestQ.SetValue(QStringLiteral("241"), QStringLiteral("0"));
        vdev->failWrite = EIO;
        if (c.probe)
            EXPECT_EQ(shifter->Probe(0, 0x00, TObj::Shifter, 0xF1, QStringLiteral("RFWVer"), true),
                      TvDevice::TProbeSent::Sent);
        else
            shifter->Recv(0, 0x00, TObj::Shifter, 0xF1, QStringLiteral("RFWVer"), true);
        Settle(dev);
        vdev->failWrite = 0;
        EXPECT_EQ(shifter->RequestQ.Value(QStringLiteral("241")), c.answeredBefore ? "0" : "");
        EXPECT_FALSE(shifter->Requests.Contains(0xF1));
        EXPECT_TRUE(shifter->AwaitedReplies().empty());

        EXPECT_EQ(TvDevice::ClaimReply(dev, 0xF1).Owner, nullptr);
        shifter->SendQueue(0xF1, TObj::Shifter);
        Settle(dev);
        EXPECT_EQ(vdev->outputCount(), 0u) << "an acknowledgement nobody asked for";
    }
}
