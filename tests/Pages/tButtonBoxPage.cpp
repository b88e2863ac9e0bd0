#include "ButtonBoxWorld.h"

#include "Foundation/uWakeTimer.h"
#include "Pages/fLedPanel.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QSlider>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <ostream>

namespace {

std::vector<std::uint8_t> ConfigReplyBytes();

const std::vector<std::uint8_t> RFWVer =
    Bytes({0x14, 0x0C, 0x00, 0x00, 0x00, 0xF1, 0x0B, 0x00, 0xFF, 0xFF, 0xFF, 0xFF});
const std::vector<std::uint8_t> RBBConf =
    Bytes({0x14, 0x0C, 0x00, 0x00, 0x01, 0xF2, 0x0B, 0x00, 0xFF, 0xFF, 0xFF, 0xFF});
const std::vector<std::uint8_t> Ack241 =
    Bytes({0x14, 0x0C, 0x00, 0x90, 0x90, 0xF1, 0x0B, 0x00, 0xFF, 0xFF, 0xFF, 0xFF});
const std::vector<std::uint8_t> Ack242 =
    Bytes({0x14, 0x0C, 0x00, 0x90, 0x90, 0xF2, 0x0B, 0x00, 0xFF, 0xFF, 0xFF, 0xFF});
const std::vector<std::uint8_t> SaveButtonBox =
    Bytes({0x14, 0x0C, 0x00, 0x03, 0x00, 0xFD, 0x0B, 0x00, 0x00, 0x00, 0x00, 0x00});
// LED on, red (0x000000FF), brightness 0x40, speed 0x80, effects 31 and 20.
const std::vector<std::uint8_t> Record =
    Bytes({0x01, 0xFF, 0x00, 0x00, 0x00, 0x40, 0x80, 0x00, 0x00, 0x10, 0x80});
// The write of that record; CRC-32 from zlib: crc32(0xFFFFFFFF, rec, 11) ^ 0xFFFFFFFF = 0x390D235B.
const std::vector<std::uint8_t> ButtonBoxConf =
    Bytes({0x14, 0x17, 0x00, 0x01, 0x00, 0x00, 0x0B, 0x0B, 0x01, 0xFF, 0x00, 0x00,
           0x00, 0x40, 0x80, 0x00, 0x00, 0x10, 0x80, 0x5B, 0x23, 0x0D, 0x39});

// Plugs the box in while the page shows: the arrival selects it and the chain runs to the end.
void RunChain(ButtonBoxWorld &w)
{
    w.Plug({1, 2, 3, 4}, Record);
    ASSERT_TRUE(w.WaitFrames(4));
    ASSERT_TRUE(ProcessUntil([&] { return w.page->Leds->EnableLED(); }));
    // The last acknowledgement is complete once its id reads "0" and its frame went out.
    ASSERT_TRUE(ProcessUntil([&] { return w.Dev().RequestQ.Value("242") == "0"; }));
    w.Settle();
}

TEST(ButtonBoxPage, ArrivalSelectsTheBoxAndRunsTheChain)
{
    ButtonBoxWorld w;
    SetCaptureSwitches(true, false, false);
    RunChain(w);

    const std::vector<std::vector<std::uint8_t>> expected = {RFWVer, Ack241, RBBConf, Ack242};
    EXPECT_EQ(Heads(w.Frames()), expected);
    for (const auto &f : w.Frames())
        EXPECT_TRUE(f.Valid) << f.Error.toStdString();

    EXPECT_EQ(w.Dev().VersionString(), "1.2.3.4");
    EXPECT_FALSE(w.Dev().Requests.Contains(241));
    EXPECT_FALSE(w.Dev().Requests.Contains(242));
    EXPECT_EQ(w.Dev().RequestQ.Value("242"), "0");
    EXPECT_EQ(w.page->ButtonBoxVIDPID->text(), "6699/A3DC");
    EXPECT_EQ(w.page->cButtonBoxSelector->currentIndex(), 1);
    EXPECT_EQ(w.page->cButtonBoxSelector->itemText(0), "Select ButtonBox");
    EXPECT_FALSE(w.page->cButtonBoxSelector->isEnabled()); // locked for 3500 ms after the change

    const QStringList trace = w.Trace();
    EXPECT_TRUE(trace.filter("[A3DC][IN][FWVER]Header:[41 00 F1]Payload:[01 02 03 04]").size() == 1)
        << trace.join('\n').toStdString();
    EXPECT_TRUE(
        trace.filter("[A3DC][IN][BCONF]Header:[41 01 F2]Payload:[01 FF 00 00 00 40 80 00 00 10 80]").size() ==
        1);
}

TEST(ButtonBoxPage, ReplyToControlsToApplySendsTheSameBytes)
{
    ButtonBoxWorld w;
    RunChain(w);
    auto *panel = w.page->Leds;
    QStringList ticked;
    for (const auto &e : panel->EffectBoxes())
        if (e.box->isChecked())
            ticked << e.box->text();
    EXPECT_EQ(ticked, QStringList({"Halloween Eyes", "Switch Color on Press"}));
    EXPECT_EQ(panel->FadeColor(), 0x000000FFu);
    EXPECT_EQ(panel->sLEDBrightness->value(), 0x40);

    w.box.Firmware->ClearFrames();
    auto *apply = w.page->findChild<QPushButton *>("btnLedApply");
    ASSERT_NE(apply, nullptr);
    apply->click();
    ASSERT_TRUE(w.WaitFrames(1));
    ASSERT_EQ(w.Frames().size(), 1u);
    EXPECT_EQ(Head(w.Frames()[0], 23), ButtonBoxConf);
    EXPECT_TRUE(w.Frames()[0].Valid) << w.Frames()[0].Error.toStdString();
}

TEST(ButtonBoxPage, SaveAppliesThenStoresAndMarks253)
{
    ButtonBoxWorld w;
    RunChain(w);
    w.box.Firmware->ClearFrames();
    // The user ticks "Strobe" (bit 22) before saving.
    w.page->findChild<QCheckBox *>("chkStrobe")->click();
    w.page->findChild<QPushButton *>("btnLedSave")->click();
    ASSERT_TRUE(w.WaitFrames(2));
    const auto frames = w.Frames();
    ASSERT_EQ(frames.size(), 2u);
    std::vector<std::uint8_t> write = ButtonBoxConf;
    write[8 + 9] = 0x50; // LEDEffects 0x80500000
    EXPECT_EQ(Head(frames[0], 19), std::vector<std::uint8_t>(write.begin(), write.begin() + 19));
    EXPECT_TRUE(frames[0].Valid) << frames[0].Error.toStdString();
    EXPECT_EQ(Head(frames[1], 12), SaveButtonBox);
    EXPECT_EQ(w.Dev().RequestQ.Value("253"), "1");
    // The emulated box keeps what was written.
    EXPECT_EQ(w.box.Firmware->Record(1, 0)[9], 0x50);
}

// A device that stops taking reports holds each write for the USB time-out. Apply and Save return
// at once meanwhile, the window keeps ticking, and the frames go out in order once it takes them.
TEST(ButtonBoxPage, AStalledDeviceNeverHoldsTheWindow)
{
    ButtonBoxWorld w;
    RunChain(w);
    w.Settle();
    w.box.Firmware->ClearFrames();
    w.box.Device->stallWrites(true);
    auto *apply = w.page->findChild<QPushButton *>("btnLedApply");
    auto *save = w.page->findChild<QPushButton *>("btnLedSave");
    apply->click();
    ASSERT_TRUE(ProcessUntil([&] { return w.box.Device->stalledWriters() == 1; }));
    save->click(); // its two frames wait behind the stalled one
    apply->click();
    int ticks = 0;
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, [&] { ++ticks; });
    tick.start(10);
    EXPECT_TRUE(ProcessUntil([&] { return ticks >= 5; }));
    EXPECT_EQ(w.box.Device->stalledWriters(), 1) << "the clicks returned while the first write waits";
    EXPECT_EQ(w.Dev().RequestQ.Value("253"), "1");
    w.box.Device->stallWrites(false);
    ASSERT_TRUE(w.WaitFrames(4));
    const auto frames = w.Frames();
    ASSERT_EQ(frames.size(), 4u);
    EXPECT_EQ(Head(frames[0], 23), ButtonBoxConf);
    EXPECT_EQ(Head(frames[1], 23), ButtonBoxConf);
    EXPECT_EQ(Head(frames[2], 12), SaveButtonBox);
    EXPECT_EQ(Head(frames[3], 23), ButtonBoxConf);
}

// A device that answers inside the write itself, before the chain's call has even returned: the
// whole chain is queued before its head goes out, so the reply always finds the next request.
class InstantFirmware : public VirtualFirmware
{
public:
    void onOutputReport(const QByteArray &out, VirtualHidDevice &dev) override
    {
        if (out.size() < 8 || std::uint8_t(out[3]) != 0x00)
            return; // only read requests are answered
        QByteArray reply(64, 0);
        reply[0] = 0x41;
        reply[1] = out[4]; // the request type is the reply kind
        reply[2] = out[5];
        if (out[4] == 0)
            reply.replace(3, 4, QByteArray("\x01\x02\x03\x04", 4));
        dev.injectInput(reply);
    }
};

TEST(ButtonBoxPage, AnInstantReplyNeverStallsTheChain)
{
    ButtonBoxWorld w(true, false);
    w.Plug();
    w.box.Device->setFirmware(std::make_shared<InstantFirmware>());
    w.page->show();
    for (int round = 0; round < 20; ++round) {
        w.Dev().RequestQ.Clear();
        if (round == 0)
            w.page->SelectButtonBox(true);
        else
            w.page->RefreshButtonBox(false);
        ASSERT_TRUE(ProcessUntil([&] { return w.Dev().RequestQ.Value("242") == "0"; })) << "round " << round;
        EXPECT_EQ(w.Dev().RequestQ.Value("241"), "0");
        EXPECT_EQ(w.Dev().CmdQueue.Count(), 0);
    }
}

TEST(ButtonBoxPage, LampsFollowTheEmulatedButtons)
{
    ButtonBoxWorld w;
    RunChain(w);
    // Buttons bits 0 and 31, EncButtons bits 8 (lamp 40, "41") and 31 (lamp 63).
    w.box.Firmware->SendReport(Bytes({0x01, 0x01, 0x00, 0x00, 0x80, 0x00, 0x01, 0x00, 0x80}));
    auto lamp = [&](int n) { return w.page->Buttons[std::size_t(n / 8)][std::size_t(n % 8)]; };
    ASSERT_TRUE(ProcessUntil([&] { return lamp(63)->isLit(); }));
    for (int n = 0; n < 64; ++n)
        EXPECT_EQ(lamp(n)->isLit(), n == 0 || n == 31 || n == 40 || n == 63) << n;
    EXPECT_EQ(lamp(40)->text(), "41");
    EXPECT_EQ(lamp(1)->colorRef(), 255u);

    w.box.Firmware->SendReport(Bytes({0x01, 0, 0, 0, 0, 0, 0, 0, 0}));
    ASSERT_TRUE(ProcessUntil([&] { return !lamp(63)->isLit(); }));
    EXPECT_FALSE(lamp(0)->isLit());
}

// The repaint timer runs only while the page shows and its device streams something new.
TEST(ButtonBoxPage, LiveRepaintRunsOnlyWhileTheShownPageStreams)
{
    ButtonBoxWorld w;
    RunChain(w);
    auto *timer = w.page->findChild<TWakeTimer *>(QStringLiteral("LiveTimer"));
    ASSERT_NE(timer, nullptr);
    auto lamp = [&](int n) { return w.page->Buttons[std::size_t(n / 8)][std::size_t(n % 8)]; };
    ASSERT_TRUE(ProcessUntil([&] { return !timer->isActive() && !timer->Marked(); }));

    // A fast stream: the timer paints on its frame clock while the state moves.
    // The streamed state without its report id: Buttons, then EncButtons.
    std::vector<std::uint8_t> report = Bytes({0x01, 0, 0, 0, 0, 0, 0, 0});
    w.box.Firmware->SetLiveData(report);
    w.box.Firmware->StartStream(1000);
    ASSERT_TRUE(ProcessUntil([&] { return lamp(0)->isLit(); }));
    int ticks = 0;
    const auto c = QObject::connect(timer, &QTimer::timeout, [&] { ++ticks; });
    for (int step = 0; step < 8; ++step) {
        report[0] = static_cast<std::uint8_t>(1u << (step % 8));
        w.box.Firmware->SetLiveData(report);
        ASSERT_TRUE(ProcessUntil([&] { return lamp(step % 8)->isLit(); })) << step;
    }
    // A loaded machine may let each of those go idle before the next came: the state keeps moving
    // until a frame of the clock paints it.
    int step = 0;
    EXPECT_TRUE(ProcessUntil([&] {
        report[0] = static_cast<std::uint8_t>(1u << (++step % 8));
        w.box.Firmware->SetLiveData(report);
        return ticks > 0;
    })) << "samples faster than frames are painted on the frame clock";
    QObject::disconnect(c);

    // The same state over and over, then none at all: the timer sleeps.
    ASSERT_TRUE(ProcessUntil([&] { return !timer->isActive(); }));
    w.box.Firmware->StopStream();
    ASSERT_TRUE(ProcessUntil([&] { return !timer->isActive(); }));

    // Hidden, nothing runs; shown again, the next change is painted and the timer sleeps again.
    w.page->hide();
    w.box.Firmware->SendReport(Bytes({0x01, 0, 0, 0, 0x80, 0, 0, 0, 0}));
    QCoreApplication::processEvents();
    EXPECT_FALSE(timer->isActive());
    w.page->show();
    w.box.Firmware->SendReport(Bytes({0x01, 0, 0, 0, 0x80, 0, 0, 0, 0}));
    ASSERT_TRUE(ProcessUntil([&] { return lamp(31)->isLit(); }));
    ASSERT_TRUE(ProcessUntil([&] { return !timer->isActive(); }));
}

TEST(ButtonBoxPage, PlaceholderOnlySendsNothing)
{
    ButtonBoxWorld w;
    w.page->SelectButtonBox(true);
    EXPECT_EQ(w.page->cButtonBoxSelector->count(), 1);
    EXPECT_EQ(w.Dev().HidDev(), nullptr);
    EXPECT_EQ(w.page->ButtonBoxVIDPID->text(), "0000/0000");
    EXPECT_EQ(w.Dev().RequestQ.Count(), 0);
    EXPECT_EQ(w.Dev().CmdQueue.Count(), 0);
}

TEST(ButtonBoxPage, SameItemAgainSendsTheChainWithoutResettingStats)
{
    ButtonBoxWorld w;
    RunChain(w);
    w.Dev().Stats.IncCounter();
    w.Dev().Stats.IncCounter();
    w.box.Firmware->ClearFrames();
    w.page->SelectButtonBox(false);
    ASSERT_TRUE(w.WaitFrames(4));
    EXPECT_EQ(Head(w.Frames()[0], 12), RFWVer);
    EXPECT_EQ(w.Dev().Stats.MsgCount(), 2);
}

TEST(ButtonBoxPage, NewItemClearsTheOldBookkeepingAndLocksTheSelector)
{
    ButtonBoxWorld w;
    RunChain(w);
    // Leftovers of the first box: a chained request whose reply never came and a pending store.
    w.Dev().Recv(0, 2, 11, 0xB3, "RStale", false, true, 0x77);
    w.Dev().RequestQ.SetValue("253", "1");
    ASSERT_EQ(w.Dev().CmdQueue.Count(), 1);

    w.page->SelectorModel().Add("Gone [A3DC]");
    auto *selector = w.page->findChild<QComboBox *>("cButtonBoxSelector");
    ASSERT_EQ(selector->count(), 3);
    selector->setCurrentIndex(2);
    emit selector->activated(2); // as a user's pick
    EXPECT_EQ(w.Dev().PriorIndex(), 2);
    EXPECT_EQ(w.Dev().HidDev(), nullptr);
    EXPECT_EQ(w.Dev().CmdQueue.Count(), 0);
    EXPECT_EQ(w.Dev().RequestQ.Count(), 0);
    EXPECT_EQ(w.Dev().Requests.Count(), 0);
    EXPECT_EQ(w.page->ButtonBoxVIDPID->text(), "0000/0000");
    EXPECT_FALSE(selector->isEnabled());

    // Back to the box: the chain is not held up by anything the other choice left.
    w.box.Firmware->ClearFrames();
    w.page->SelectorModel().SetItemIndex(1);
    w.page->SelectButtonBox(false);
    ASSERT_TRUE(w.WaitFrames(4));
    const std::vector<std::vector<std::uint8_t>> expected = {RFWVer, Ack241, RBBConf, Ack242};
    EXPECT_EQ(Heads(w.Frames()), expected);
}

TEST(ButtonBoxPage, HiddenPageSendsNoChain)
{
    ButtonBoxWorld w(true, false);
    w.Plug();
    w.page->SelectButtonBox(true);
    EXPECT_NE(w.Dev().HidDev(), nullptr); // selected, but nothing asked while hidden
    w.Settle();
    EXPECT_TRUE(w.Frames().empty());
}

// Destroying the page ends the wait of a handler that runs (a wait takes the device object's stop
// token) and returns once it left, without processing events meanwhile.
TEST(ButtonBoxPage, DestroyingThePageEndsARunningHandlersWaitAndDropsItsUpdates)
{
    ButtonBoxWorld w(false, false);
    w.Plug();
    w.page->SelectButtonBox(true);
    TvDevice &dev = w.Dev();
    dev.Recv(0, 1, 11, 242, "RBBConf", false, true, 241);
    std::atomic<bool> entered{false};
    std::atomic<bool> stopped{false};
    // The handler posts the record to the page, then waits inside SendQueue.
    dev.SetDelay([&](int, std::stop_token stop) {
        entered = true;
        std::mutex m;
        std::condition_variable_any cv;
        std::unique_lock lock(m);
        cv.wait_for(lock, stop, std::chrono::hours(1), [] { return false; });
        stopped = stop.stop_requested();
        return false;
    });
    const auto hid = dev.HidDev();
    const std::vector<std::uint8_t> reply = ConfigReplyBytes();
    std::thread reader([&] {
        w.page->HandleButtonBoxReport(hid, 0x41, reply.data(), static_cast<std::uint16_t>(reply.size()));
    });
    ASSERT_TRUE(ProcessUntil([&] { return entered.load(); }));
    w.page.reset(); // returns only after the handler left
    const bool handlerStopped = stopped.load();
    reader.join();
    EXPECT_TRUE(handlerStopped);
    EXPECT_EQ(ButtonBoxDevice, nullptr);
    ProcessUntil([] { return false; }, 30); // the posted update finds no page and does nothing
}

// Replies handed to the report handler from a device thread, one scenario per row.
struct ReplyCase
{
    const char *name;
    bool pending241;
    bool pending242;
    bool queuedBehind242; // "RWheelPos"-like read of id 0xB3 waiting for 242
    bool rateLimited;
    std::vector<std::uint8_t> report; // data bytes after the report id 0x41
    std::vector<std::vector<std::uint8_t>> frames;
    QString version;
    bool panelShowsRecord;
};

void PrintTo(const ReplyCase &c, std::ostream *os)
{
    *os << c.name;
}

class ButtonBoxReplies : public ::testing::TestWithParam<ReplyCase>
{
};

std::vector<std::uint8_t> ConfigReply(std::size_t payload)
{
    // Kind 1 and request 0xF2, then the first `payload` bytes of the record.
    std::vector<std::uint8_t> r(2 + payload);
    r[0] = 0x01;
    r[1] = 0xF2;
    std::copy_n(Record.begin(), payload, r.begin() + 2);
    return r;
}

std::vector<std::uint8_t> ConfigReplyBytes()
{
    return ConfigReply(11);
}

const std::vector<std::uint8_t> QueuedB3 =
    Bytes({0x14, 0x0C, 0x00, 0x00, 0x02, 0xB3, 0x0B, 0x00, 0xFF, 0xFF, 0xFF, 0xFF});

TEST_P(ButtonBoxReplies, Scenario)
{
    const ReplyCase &c = GetParam();
    ButtonBoxWorld w(false, false);
    w.Plug();
    w.page->SelectButtonBox(true); // hidden: the device is held, nothing is asked
    ASSERT_NE(w.Dev().HidDev(), nullptr);
    TvDevice &dev = w.Dev();
    if (c.pending241)
        dev.Recv(0, 0, 11, 241, "RFWVer");
    if (c.pending242)
        dev.Recv(0, 1, 11, 242, "RBBConf", false, true, 241);
    if (c.queuedBehind242)
        dev.Recv(0, 2, 11, 0xB3, "RPos", false, true, 242);
    TDevicePage::SetRateLimitTest([&](const TJvHidDevicePtr &, std::uint8_t, const std::uint8_t *,
                                      std::uint16_t) { return c.rateLimited; });
    w.Settle();
    w.box.Firmware->ClearFrames();

    const auto hid = dev.HidDev();
    std::thread reader([&] {
        w.page->HandleButtonBoxReport(hid, 0x41, c.report.data(),
                                      static_cast<std::uint16_t>(c.report.size()));
    });
    reader.join();
    w.Settle();
    ProcessUntil([] { return false; }, 50); // let posted updates run

    EXPECT_EQ(Heads(w.Frames()), c.frames);
    EXPECT_EQ(dev.VersionString(), c.version);
    EXPECT_EQ(w.page->Leds->EnableLED(), c.panelShowsRecord);
    EXPECT_EQ(w.page->Leds->FadeColor(), c.panelShowsRecord ? 0x0000FFu : 0xFFFFFFu);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ButtonBoxReplies,
    ::testing::Values(
        ReplyCase{"VersionPending",
                  true,
                  true,
                  false,
                  false,
                  Bytes({0x00, 0xF1, 1, 2, 3, 4}),
                  {Ack241, RBBConf},
                  "1.2.3.4",
                  false},
        ReplyCase{
            "VersionNotPending", false, true, false, false, Bytes({0x00, 0xF1, 1, 2, 3, 4}), {}, "", false},
        ReplyCase{"ConfigPending", false, true, false, false, ConfigReply(11), {}, "", true},
        ReplyCase{"ConfigNotPendingStillAdvances",
                  false,
                  false,
                  true,
                  false,
                  ConfigReply(11),
                  {QueuedB3},
                  "",
                  false},
        ReplyCase{"KindTwoIgnored",
                  true,
                  true,
                  true,
                  false,
                  Bytes({0x02, 0xF2, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}),
                  {},
                  "",
                  false},
        ReplyCase{
            "RateLimitedDropped", true, true, false, true, Bytes({0x00, 0xF1, 1, 2, 3, 4}), {}, "", false},
        ReplyCase{"ShortConfigDropped", false, true, true, false, ConfigReply(10), {}, "", false},
        ReplyCase{
            "ShortVersionDropped", true, true, false, false, Bytes({0x00, 0xF1, 1, 2, 3}), {}, "", false}),
    [](const ::testing::TestParamInfo<ReplyCase> &info) { return std::string(info.param.name); });

} // namespace
