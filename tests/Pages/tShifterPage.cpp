// The shifter page on the emulated shifter: the request chain, the replies, Save, the calibration
// with its automatic placement, the diagnosis and the grid.
#include "ButtonBoxWorld.h"
#include "ChannelSpy.h"

#include "Foundation/LogEventIntf.h"
#include "Foundation/uBrimConfigFile.h"
#include "Foundation/uLog.h"
#include "Foundation/uLogFileProvider.h"
#include "Foundation/uSettingKeys.h"
#include "Foundation/uUtils.h"
#include "Foundation/uWakeTimer.h"
#include "Pages/fLedPanel.h"
#include "Pages/fShifterNew.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QScopeGuard>
#include <QSpinBox>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>
#include <utility>

using namespace ShifterGeometry;

namespace {

template <std::uint16_t Pid>
using ShifterWorldOf = DevicePageWorld<TFrameShifter, TDeviceType::typShifter, ShifterFirmware, Pid>;
using ShifterWorld = ShifterWorldOf<0xA3D7>;

const std::vector<std::uint8_t> RFWVer =
    Bytes({0x14, 0x0C, 0x00, 0x00, 0x00, 0xF1, 0x06, 0x00, 0xFF, 0xFF, 0xFF, 0xFF});
const std::vector<std::uint8_t> RShifterConf =
    Bytes({0x14, 0x0C, 0x00, 0x00, 0x01, 0xF2, 0x06, 0x00, 0xFF, 0xFF, 0xFF, 0xFF});
const std::vector<std::uint8_t> RShifterPos =
    Bytes({0x14, 0x0C, 0x00, 0x00, 0x02, 0xF3, 0x06, 0x00, 0xFF, 0xFF, 0xFF, 0xFF});
const std::vector<std::uint8_t> Ack241 =
    Bytes({0x14, 0x0C, 0x00, 0x90, 0x90, 0xF1, 0x06, 0x00, 0xFF, 0xFF, 0xFF, 0xFF});
const std::vector<std::uint8_t> Ack242 =
    Bytes({0x14, 0x0C, 0x00, 0x90, 0x90, 0xF2, 0x06, 0x00, 0xFF, 0xFF, 0xFF, 0xFF});
const std::vector<std::uint8_t> Ack243 =
    Bytes({0x14, 0x0C, 0x00, 0x90, 0x90, 0xF3, 0x06, 0x00, 0xFF, 0xFF, 0xFF, 0xFF});
const std::vector<std::uint8_t> ACalibrate =
    Bytes({0x14, 0x0C, 0x00, 0x06, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00});
const std::vector<std::uint8_t> ACalibrateFin =
    Bytes({0x14, 0x0C, 0x00, 0x07, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00});
const std::vector<std::uint8_t> AReload =
    Bytes({0x14, 0x0C, 0x00, 0x08, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00});
const std::vector<std::uint8_t> AFactoryReset =
    Bytes({0x14, 0x0C, 0x00, 0x04, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00});

std::size_t CountOf(const std::vector<TFirmwareFrame> &frames, const std::vector<std::uint8_t> &head)
{
    return static_cast<std::size_t>(std::count_if(
        frames.begin(), frames.end(), [&](const TFirmwareFrame &f) { return Head(f, head.size()) == head; }));
}

std::size_t Writes(const std::vector<TFirmwareFrame> &frames)
{
    return CountOf(frames, Bytes({0x14, 0x2E, 0x00, 0x01, 0x00, 0x00, 0x06, 0x22}));
}

// A device record: the gates at 1000/2000/3000 and 1300/2800, LED on with "Static Color" and the
// hidden "Switch Color on Press" bit, inversion "Y Only", filter 40.
TShifterConfig DeviceConfig(std::uint8_t mode = 0)
{
    TShifterConfig c;
    c.Mode = mode;
    c.X1 = 1000;
    c.X2 = 2000;
    c.X3 = 3000;
    c.Y1 = 1300;
    c.Y2 = 2800;
    c.EnableLED = true;
    c.LEDEffects = (1u << 21) | (1u << 20);
    c.AnalogMode = true;
    c.ASxmin = 111; // the device's own, never written back
    c.InversionMode = 2;
    c.FilterFactor = 40;
    c.FadeColor = 0x000080FF;
    c.LEDBrightness = 150;
    c.LEDSpeed = 70;
    return c;
}

std::vector<std::uint8_t> Wire(const TShifterConfig &c)
{
    const auto b = c.Encode();
    return {b.begin(), b.end()};
}

std::vector<std::uint8_t> PosBytes(std::uint16_t x, std::uint16_t y, std::uint16_t xmin = 300,
                                   std::uint16_t xmax = 3800, std::uint16_t ymin = 250,
                                   std::uint16_t ymax = 3850)
{
    std::vector<std::uint8_t> b(TShifterPosReport::Size);
    PutRecord(TShifterPosReport{x, y, xmin, xmax, ymin, ymax}, b.data());
    return b;
}

// A reply report as the device sends it: 0x41, kind, request id, payload.
std::vector<std::uint8_t> Reply(std::uint8_t kind, std::uint8_t id, const std::vector<std::uint8_t> &payload)
{
    std::vector<std::uint8_t> r = {0x41, kind, id};
    r.insert(r.end(), payload.begin(), payload.end());
    r.resize(64, 0);
    return r;
}

std::vector<std::uint8_t> WriteFrame(const TShifterConfig &c)
{
    std::vector<std::uint8_t> f = Bytes({0x14, 0x2E, 0x00, 0x01, 0x00, 0x00, 0x06, 0x22});
    const auto payload = Wire(c);
    f.insert(f.end(), payload.begin(), payload.end());
    const std::uint32_t crc = FirmwareCrc(payload.data(), payload.size());
    for (int i = 0; i < 4; ++i)
        f.push_back(static_cast<std::uint8_t>(crc >> (8 * i)));
    return f;
}

// What Save writes for DeviceConfig(mode) when nothing was moved.
TShifterConfig Written(std::uint8_t mode)
{
    TShifterConfig c = DeviceConfig(mode);
    c.LEDEffects = 1u << 21;
    c.ASxmin = 0;
    if (mode != ShifterMode::HPattern) {
        c.X2 = 0;
        c.X3 = 0;
    }
    if (mode == ShifterMode::Sequential)
        c.X1 = 0;
    return c;
}

// Plugs the shifter in while the page shows: the chain runs to its end.
template <class World>
void RunChain(World &w, const TShifterConfig &config = DeviceConfig(),
              std::array<std::uint8_t, 4> version = {2, 0, 1, 3})
{
    w.Plug(version, Wire(config), PosBytes(2048, 2048));
    ASSERT_TRUE(ProcessUntil([&] { return w.Dev().RequestQ.Value("243") == "0"; }));
    ASSERT_TRUE(ProcessUntil([&] {
        return w.page->shifterX1->text() == IntToCaption(config.X1) && w.page->ShifterX->text() == "2048 ";
    }));
    w.Settle();
}

// Runs a reply through the page's handler as the device's handler thread does.
template <class World> void HandOver(World &w, const std::vector<std::uint8_t> &report)
{
    const auto hid = w.Dev().HidDev();
    std::thread handler([&] {
        w.page->HandleShifterReport(hid, report[0], report.data() + 1,
                                    static_cast<std::uint16_t>(report.size() - 1));
    });
    handler.join();
}

// Lets the repaint show what was stored: the repaint timer took every mark and sleeps.
void Repaints(TFrameShifter &page)
{
    auto *timer = page.findChild<TWakeTimer *>("LiveTimer");
    ASSERT_NE(timer, nullptr);
    // What the handler posted first, then the repaint.
    QCoreApplication::processEvents();
    ASSERT_TRUE(ProcessUntil([&] { return !timer->Marked() && !timer->isActive(); }));
}

struct LogEvents
{
    struct Event
    {
        QString text;
        std::uint32_t color;
        bool continuous;
    };
    mutable std::mutex mutex;
    std::vector<Event> events;
    Subscription sub =
        EventBus::instance().subscribe<TLogEvent>(QString(), ThreadMode::Posting, [this](const TLogEvent &e) {
            std::lock_guard lock(mutex);
            events.push_back({e.GetText(), e.GetColor(), e.GetContinuous()});
        });

    std::vector<Event> Matching(const QString &needle) const
    {
        std::lock_guard lock(mutex);
        std::vector<Event> out;
        for (const auto &e : events)
            if (e.text.contains(needle))
                out.push_back(e);
        return out;
    }
    std::vector<Event> Diag() const
    {
        std::lock_guard lock(mutex);
        std::vector<Event> out;
        for (const auto &e : events)
            if (e.text.contains("DIAG") || e.text.startsWith("PASS") || e.text.startsWith("FAIL") ||
                e.text.startsWith("NOT ASKED"))
                out.push_back(e);
        return out;
    }
};

TEST(ShifterPage, ArrivalRunsTheChainAndShowsVersionConfigAndPosition)
{
    ShifterWorld w;
    SetCaptureSwitches(true, false, false);
    RunChain(w);
    const std::vector<std::vector<std::uint8_t>> expected = {RFWVer, Ack241,      RShifterConf,
                                                             Ack242, RShifterPos, Ack243};
    ASSERT_TRUE(ProcessUntil([&] { return w.Frames().size() >= expected.size(); }));
    w.Settle();
    EXPECT_EQ(Heads(w.Frames()), expected);
    for (const auto &f : w.Frames())
        EXPECT_TRUE(f.Valid) << f.Error.toStdString();
    // The acknowledgement ended the position stream.
    EXPECT_TRUE(w.box.Firmware->ReplyStreams().empty());

    auto *p = w.page.get();
    EXPECT_EQ(p->ShifterSelector->itemText(0), "Select Shifter");
    EXPECT_EQ(p->shifterVIDPID->text(), "6699/A3D7");
    EXPECT_EQ(w.Dev().VersionString(), "2.0.1.3");
    ASSERT_TRUE(ProcessUntil([&] { return p->shifterFWVersion->text() == "2.0.1.3"; }));
    EXPECT_EQ(p->shifterX2->text(), "2000 ");
    EXPECT_EQ(p->shifterY2->text(), "2800 ");
    EXPECT_EQ(p->X1->Position(), 62);
    EXPECT_EQ(p->Y2->Position(), 174);
    EXPECT_EQ(p->ShifterType->currentText(), "H-Pattern");
    EXPECT_EQ(p->comboInversionMode->currentText(), "Y Only");
    EXPECT_EQ(p->FilterFactor->value(), 40);
    EXPECT_TRUE(p->chkAnalogMode->isChecked());
    EXPECT_TRUE(p->Leds->EnableLED());
    EXPECT_TRUE(p->Leds->chkStaticLED->isChecked());
    EXPECT_FALSE(p->Leds->chkSwitchColor->isChecked()) << "bit 20 stays 0 on the shifter";
    EXPECT_EQ(p->ShifterY->text(), "2048 ");
    EXPECT_EQ(p->GridX->text(), "127 ");
    EXPECT_EQ(p->ASXmax->text(), "3800 ");
    EXPECT_EQ(p->ASYmin->text(), "250 ");
    EXPECT_EQ(p->comboDebugStat->currentIndex(), 0);
    EXPECT_EQ(p->LastShifterMode(), 0);

    const QStringList trace = w.Trace();
    EXPECT_EQ(trace.filter("[A3D7][IN][FWVER]Header:[41 00 F1]").size(), 1) << trace.join('\n').toStdString();
    EXPECT_EQ(trace.filter("[A3D7][IN][SCONF]Header:[41 01 F2]").size(), 1);
    EXPECT_TRUE(trace.filter("[SPOST]").isEmpty()) << "positions are captured during a calibration only";
}

// Reply kinds and their aliases: 25 as 0, 22 as 1, 21 as 2; 3 is ignored; nothing while suspended.
struct KindCase
{
    std::uint8_t kind;
    const char *what; // "version", "config", "position", "none"
    bool suspended = false;
};

class ShifterReplyKinds : public ::testing::TestWithParam<KindCase>
{
};

TEST_P(ShifterReplyKinds, AreHandledAlike)
{
    const KindCase &c = GetParam();
    ShifterWorld w(false);
    w.Plug();
    ASSERT_TRUE(w.WaitFrames(1)); // the chain's head; nothing is routed back
    w.Settle();
    std::atomic<bool> suspended{c.suspended};
    w.page->SetSuspendedFlag(&suspended);
    std::vector<std::uint8_t> payload;
    const QString what = QString::fromLatin1(c.what);
    if (c.kind == 0 || c.kind == 25)
        payload = {2, 1, 0, 9};
    else if (c.kind == 1 || c.kind == 22)
        payload = Wire(DeviceConfig(2));
    else
        payload = PosBytes(1000, 3000);
    payload.resize(40, 0);
    HandOver(w, Reply(c.kind, 0, payload));
    Repaints(*w.page);
    auto *p = w.page.get();
    EXPECT_EQ(w.Dev().VersionString() == "2.1.0.9", what == "version");
    EXPECT_EQ(p->ShifterType->currentIndex() == 2, what == "config");
    EXPECT_EQ(p->ShifterX->text() == "1000 ", what == "position");
    EXPECT_EQ(w.Dev().Requests.Contains(0xF1), what != "version");
    EXPECT_EQ(w.Dev().Requests.Contains(0xF2), what != "config");
    EXPECT_EQ(w.Dev().Requests.Contains(0xF3), what != "position");
}

INSTANTIATE_TEST_SUITE_P(Table, ShifterReplyKinds,
                         ::testing::Values(KindCase{0, "version"}, KindCase{25, "version"},
                                           KindCase{1, "config"}, KindCase{22, "config"},
                                           KindCase{2, "position"}, KindCase{21, "position"},
                                           KindCase{3, "none"}, KindCase{25, "none", true},
                                           KindCase{22, "none", true}, KindCase{21, "none", true}),
                         [](const ::testing::TestParamInfo<KindCase> &info) {
                             return "Kind" + std::to_string(info.param.kind) +
                                    (info.param.suspended ? "Suspended" : "");
                         });

// Firmware older than 2.x on a shifter of its own: a warning once per refresh, its chain stops.
TEST(ShifterPage, OldFirmwareIsRefusedOnceAndTheChainStops)
{
    ShifterWorldOf<0x7000> w;
    LogEvents log;
    w.Plug({1, 1, 0, 0}, Wire(DeviceConfig()), PosBytes(2048, 2048));
    ASSERT_TRUE(ProcessUntil([&] { return !log.Matching("not compatible").empty(); }));
    ASSERT_TRUE(ProcessUntil([&] { return w.page->SelectorModel().ItemIndex() == 0; }));
    ASSERT_TRUE(w.WaitFrames(2));
    w.Settle();
    const auto warnings = log.Matching("not compatible");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].text, "This firmware is not compatible with UI 2+. Please use UI 1.x\r\n");
    EXPECT_EQ(warnings[0].color, 255u);
    EXPECT_EQ(Heads(w.Frames()), (std::vector<std::vector<std::uint8_t>>{RFWVer, Ack241}));
    EXPECT_EQ(w.page->shifterFWVersion->text(), "0.0.0.0");
    EXPECT_TRUE(w.Dev().VersionString().isEmpty());

    // Another version reply before the next refresh: no second warning, no label.
    w.Dev().Recv(0, 0, 6, 0xF1, "RFWVer");
    ASSERT_TRUE(ProcessUntil([&] { return !w.Dev().Requests.Contains(0xF1); }));
    w.Settle();
    EXPECT_EQ(log.Matching("not compatible").size(), 1u);
    EXPECT_EQ(w.page->shifterFWVersion->text(), "0.0.0.0");
}

struct FirmwareCase
{
    std::array<std::uint8_t, 4> version;
    const char *shown;
};

TEST(ShifterPage, FirmwareThatIsAcceptedIsShown)
{
    const FirmwareCase cases[] = {{{2, 0, 0, 1}, "2.0.0.1"}, {{1, 2, 0, 0}, "1.2.0.0"}};
    for (const auto &c : cases) {
        ShifterWorldOf<0x7000> w;
        LogEvents log;
        RunChain(w, DeviceConfig(), c.version);
        EXPECT_EQ(w.Dev().VersionString(), c.shown);
        EXPECT_TRUE(log.Matching("not compatible").empty());
    }
    // Behind a wheel base (its product id) old firmware is fine.
    ShifterWorldOf<0xA3D5> w;
    LogEvents log;
    RunChain(w, DeviceConfig(), {1, 1, 0, 0});
    EXPECT_EQ(w.Dev().VersionString(), "1.1.0.0");
    EXPECT_TRUE(log.Matching("not compatible").empty());
}

// A shifter refused for its firmware after one that was accepted: neither the version nor anything
// else of the first stays on show for it, and the page lets it go.
TEST(ShifterPage, ARefusedShifterShowsNoVersion)
{
    ShifterWorld w;
    LogEvents log;
    RunChain(w, DeviceConfig(), {2, 0, 0, 1});
    ASSERT_EQ(w.Dev().VersionString(), "2.0.0.1");
    ASSERT_TRUE(ProcessUntil([&] { return w.page->shifterFWVersion->text() == "2.0.0.1"; }));
    TFirmwareDevice old = PlugFirmwareDevice(*w.backend, ShifterFirmware(0x7000));
    old.Firmware->SetVersion({1, 1, 0, 0});
    ASSERT_TRUE(ProcessUntil([&] { return w.page->SelectorModel().Count() == 3; }));

    w.page->SelectorModel().SetItemIndex(2);
    w.page->SelectShifter(false);
    ASSERT_TRUE(ProcessUntil([&] { return !log.Matching("not compatible").empty(); }));
    ASSERT_TRUE(ProcessUntil([&] { return w.Dev().HidDev() == nullptr; }));
    EXPECT_EQ(w.page->SelectorModel().ItemIndex(), 0);
    EXPECT_NE(w.Dev().VersionString(), "2.0.0.1");
    EXPECT_NE(w.Dev().VersionString(), "1.1.0.0");
    EXPECT_EQ(w.page->shifterFWVersion->text(), "0.0.0.0");
    EXPECT_EQ(w.page->shifterVIDPID->text(), "0000/0000");
    // The next visit does not pick the refused one again.
    w.page->SelectShifter(true);
    EXPECT_EQ(w.Dev().HidDev()->Attributes().ProductID, 0xA3D7u);
}

// Two shifters with old firmware, selected in turn: each is warned about, each gets only its own
// version request and acknowledgement, and no chain of one reaches the other.
TEST(ShifterPage, TwoOldShiftersSelectedInTurn)
{
    ShifterWorldOf<0x7000> w(true, false);
    LogEvents log;
    w.Plug({1, 1, 0, 0});
    TFirmwareDevice second = PlugFirmwareDevice(*w.backend, ShifterFirmware(0x7001));
    second.Firmware->SetVersion({1, 0, 5, 0});
    ASSERT_TRUE(ProcessUntil([&] { return w.page->SelectorModel().Count() == 3; }));
    w.page->show();
    w.page->SelectShifter(true);
    ASSERT_TRUE(ProcessUntil([&] { return log.Matching("not compatible").size() == 2; }));
    ASSERT_TRUE(ProcessUntil([&] { return w.page->SelectorModel().ItemIndex() == 0; }));
    ASSERT_TRUE(ProcessUntil([&] { return second.Firmware->Frames().size() >= 2; }));
    w.Settle();
    // The page let the first go: Settle no longer covers its writer, so its acknowledgement is
    // waited for on the wire.
    const std::vector<std::vector<std::uint8_t>> onlyVersion = {RFWVer, Ack241};
    ASSERT_TRUE(w.WaitFrames(onlyVersion.size()));
    EXPECT_EQ(Heads(w.Frames()), onlyVersion);
    EXPECT_EQ(Heads(second.Firmware->Frames()), onlyVersion);
    EXPECT_EQ(log.Matching("not compatible").size(), 2u);
}

// Save by shifter type: lines the user did not move go back as the device sent them; hidden
// vertical lines as 0; the sensor ranges, ModeChanged and bit 20 as 0.
class ShifterSave : public ::testing::TestWithParam<int>
{
};

TEST_P(ShifterSave, WritesTheDevicesOwnValues)
{
    const auto mode = static_cast<std::uint8_t>(GetParam());
    ShifterWorld w;
    RunChain(w, DeviceConfig(mode));
    w.box.Firmware->ClearFrames();
    w.page->btnShifterSave->click();
    ASSERT_TRUE(w.WaitFrames(1));
    w.Settle();
    ASSERT_EQ(w.Frames().size(), 1u) << "no acknowledgement: no position stream runs";
    EXPECT_EQ(Head(w.Frames()[0], 46), WriteFrame(Written(mode)));
    EXPECT_TRUE(w.Frames()[0].Valid) << w.Frames()[0].Error.toStdString();
    EXPECT_EQ(*TShifterConfig::Decode(w.box.Firmware->Record(1, 0)), Written(mode));
}

INSTANTIATE_TEST_SUITE_P(Types, ShifterSave, ::testing::Values(0, 1, 2));

TEST(ShifterPage, SaveWritesDraggedLinesAndEndsARunningStream)
{
    ShifterWorld w;
    RunChain(w);
    auto *p = w.page.get();
    // The stream on: positions come until Save's acknowledgement.
    w.box.Firmware->ClearFrames();
    p->comboDebugStat->setCurrentIndex(1);
    emit p->comboDebugStat->activated(1);
    ASSERT_TRUE(ProcessUntil([&] { return w.box.Firmware->ReplyStreams().count(0xF3) == 1; }));
    p->BeginLineDrag(TGate::X1, QPointF(500, 500));
    p->LineDragMove(TGate::X1, QPointF(520, 480));
    p->EndLineDrag();
    EXPECT_EQ(p->X1->Position(), 82);
    p->btnShifterSave->click();
    ASSERT_TRUE(ProcessUntil([&] { return w.box.Firmware->ReplyStreams().empty(); }));
    w.Settle();
    TShifterConfig expected = Written(0);
    expected.X1 = GridToRaw(82, 255);
    const auto frames = w.Frames();
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(Head(frames[0], 12), RShifterPos);
    EXPECT_EQ(Head(frames[1], 46), WriteFrame(expected));
    EXPECT_EQ(Head(frames[2], 12), Ack243);
    EXPECT_EQ(p->comboDebugStat->currentIndex(), 0);
}

TEST(ShifterPage, DraggedLinesKeepTheirDistances)
{
    ShifterWorld w(true, true);
    auto *p = w.page.get();
    // The form's lines: X 59/112/175, Y 82/164.
    p->BeginLineDrag(TGate::X2, QPointF(300, 300));
    p->LineDragMove(TGate::X2, QPointF(0, 300));
    EXPECT_EQ(p->X2->Position(), 69) << "10 right of X1";
    p->LineDragMove(TGate::X2, QPointF(500, 300));
    EXPECT_EQ(p->X2->Position(), 165) << "10 left of X3";
    p->EndLineDrag();
    p->BeginLineDrag(TGate::Y2, QPointF(300, 300));
    p->LineDragMove(TGate::Y2, QPointF(300, 900));
    EXPECT_EQ(p->Y2->Position(), 235) << "20 above the bottom";
    p->EndLineDrag();
    p->LineDragMove(TGate::Y2, QPointF(300, 0));
    EXPECT_EQ(p->Y2->Position(), 235) << "no drag after the button went up";
}

TEST(ShifterPage, UnrequestedConfigurationWithAnotherModeIsShownAndAsksForAPosition)
{
    ShifterWorld w;
    RunChain(w);
    w.box.Firmware->ClearFrames();
    TShifterConfig sequential = DeviceConfig(2);
    sequential.Y1 = 1500;
    w.box.Firmware->SendReport(Reply(1, 0xF2, Wire(sequential)));
    ASSERT_TRUE(ProcessUntil([&] { return w.page->ShifterType->currentIndex() == 2; }));
    ASSERT_TRUE(ProcessUntil([&] { return CountOf(w.Frames(), Ack243) == 1; }));
    w.Settle();
    EXPECT_EQ(CountOf(w.Frames(), RShifterPos), 1u) << "\"RShifterPosA\" once";
    EXPECT_EQ(w.page->LastShifterMode(), 2);

    // The same mode again, unrequested: not shown.
    TShifterConfig again = sequential;
    again.Y1 = 1800;
    w.box.Firmware->SendReport(Reply(1, 0xF2, Wire(again)));
    // A position behind it: once it shows, the configuration reply before it was handled.
    w.box.Firmware->SendReport(Reply(2, 0xF3, PosBytes(777, 777)));
    ASSERT_TRUE(ProcessUntil([&] { return w.page->ShifterX->text() == "777 "; }));
    Repaints(*w.page);
    EXPECT_EQ(w.page->shifterY1->text(), "1500 ");
}

TEST(ShifterPage, ConfigurationDuringACalibrationMovesOnlyTheLines)
{
    ShifterWorld w;
    RunChain(w);
    auto *p = w.page.get();
    p->SetInfoDialog([](const QString &, int, int, bool) {});
    p->btnShifterCalibrate->click();
    ASSERT_TRUE(w.Dev().Calibrating.load());
    TShifterConfig other = DeviceConfig(1);
    other.X1 = 500;
    other.FilterFactor = 99;
    w.box.Firmware->SendReport(Reply(1, 0xF2, Wire(other)));
    ASSERT_TRUE(ProcessUntil([&] { return p->shifterX1->text() == "500 "; }));
    EXPECT_EQ(p->X1->Position(), 31);
    EXPECT_EQ(p->ShifterType->currentIndex(), 0);
    EXPECT_EQ(p->FilterFactor->value(), 40);
    EXPECT_EQ(p->LastShifterMode(), 0);
    p->btnShifterCalibrate->click();
}

struct RangeCase
{
    int type;
    const char *xmin, *xmax, *ymin, *ymax;
};

TEST(ShifterPage, PositionToGridAndRangesByType)
{
    ShifterWorld w(true, true);
    auto *p = w.page.get();
    const RangeCase cases[] = {{0, "300 ", "3800 ", "250 ", "3850 "},
                               {1, "- ", "- ", "250 ", "3850 "},
                               {2, "300 ", "3800 ", "- ", "- "}};
    for (const RangeCase &c : cases) {
        p->ShifterType->setCurrentIndex(c.type);
        p->ShowShifterPosition({4095, 2048, 300, 3800, 250, 3850});
        EXPECT_EQ(p->ShifterCurPosOnGrid(), QPoint(240, 127));
        EXPECT_EQ(p->GridX->text(), "240 ");
        EXPECT_EQ(p->ASXmin->text(), c.xmin) << c.type;
        EXPECT_EQ(p->ASXmax->text(), c.xmax) << c.type;
        EXPECT_EQ(p->ASYmin->text(), c.ymin) << c.type;
        EXPECT_EQ(p->ASYmax->text(), c.ymax) << c.type;
    }
}

TEST(ShifterPage, MonitorShowsTheLinesAndLabelsOfTheType)
{
    ShifterWorld w(true, true);
    auto *p = w.page.get();
    for (int type : {0, 1, 2}) {
        p->ShifterType->setCurrentIndex(type);
        p->TimerShifterMonTimer();
        EXPECT_EQ(p->X1->isVisible(), type != 1) << type;
        EXPECT_EQ(p->X2->isVisible(), type == 0) << type;
        EXPECT_EQ(p->X3->isVisible(), type == 0) << type;
        EXPECT_EQ(p->gridX1->text(), type == 1 ? "- " : "59 ") << type;
        EXPECT_EQ(p->gridX3->text(), type == 0 ? "175 " : "- ") << type;
        EXPECT_EQ(p->gridY2->text(), "164 ");
        EXPECT_EQ(p->lblGear[2]->isVisible(), type == 0) << type;
        EXPECT_EQ(p->bg12->isEnabled(), type != 2) << type;
        EXPECT_EQ(p->lblGear[0]->pos(), type == 0 ? QPoint(29, 26) : QPoint(112, 26)) << type;
    }
    // Without a device the offline cursor marks the position.
    EXPECT_TRUE(p->ShifterOffline->isVisible());
    EXPECT_FALSE(p->ShifterOnline->isVisible());
    // Trails: painted, then wiped by the check box.
    p->chkTrails->setChecked(true);
    p->TimerShifterMonTimer();
    EXPECT_FALSE(p->ShifterOffline->isVisible());
    EXPECT_NE(qAlpha(p->ShifterGrid->Trails().pixel(8, 8)), 0);
    p->chkTrails->click();
    EXPECT_EQ(qAlpha(p->ShifterGrid->Trails().pixel(8, 8)), 0);
}

TEST(ShifterPage, GearLampsAndTheGear11ReloadOfSettingsVersion1)
{
    ShifterWorld w;
    QTemporaryDir dir;
    TBrimConfig config;
    config.SetPath(dir.filePath("ZAVConfig.ini"));
    SetConfigFile(&config);
    const auto restore = qScopeGuard([] { SetConfigFile(nullptr); });
    RunChain(w);
    auto *p = w.page.get();
    const auto lit = [](QLabel *l) { return l->property("lit").toBool(); };
    p->SetButtonState(0x0004 | 0x0800);
    EXPECT_TRUE(lit(p->lblGear[2]));
    EXPECT_TRUE(lit(p->lblGear12));
    EXPECT_FALSE(lit(p->lblGear11));
    p->ShifterType->setCurrentIndex(1);
    p->SetButtonState(0x0100);
    EXPECT_EQ(p->lblGear[0]->text(), "9");
    EXPECT_EQ(p->lblGear[1]->text(), "10");
    EXPECT_TRUE(lit(p->lblGear[0]));

    config.Write(Keys::Shifter::Version, 1);
    p->SetButtonState(0);
    EXPECT_EQ(p->lblGear[0]->text(), "1");
    w.Settle();
    w.box.Firmware->ClearFrames();
    w.box.Firmware->DropRepliesTo(0xF2);
    p->SetButtonState(0x0400); // gear 11 pressed
    p->SetButtonState(0x0400);
    p->SetButtonState(0); // released
    ASSERT_TRUE(w.WaitFrames(4));
    w.Settle();
    EXPECT_EQ(Heads(w.Frames()),
              (std::vector<std::vector<std::uint8_t>>{AReload, RShifterConf, AReload, RShifterConf}));
}

// Calibrate, Finish, and the gates placed once the lever rests in neutral in the middle band.
TEST(ShifterPage, CalibrationThenAutomaticPlacement)
{
    ShifterWorld w;
    SetCaptureSwitches(true, false, false);
    RunChain(w);
    auto *p = w.page.get();
    std::vector<std::tuple<QString, int, int, bool>> dialogs;
    p->SetInfoDialog(
        [&](const QString &text, int h, int wo, bool left) { dialogs.emplace_back(text, h, wo, left); });
    w.box.Firmware->ClearFrames();
    // Narrow ranges first: Finish waits for wider ones.
    w.box.Firmware->SetRecord(2, 0, PosBytes(2048, 2048, 2000, 2100, 2000, 2100));

    p->btnShifterCalibrate->click();
    EXPECT_TRUE(p->IsCalibrating());
    EXPECT_EQ(p->btnShifterCalibrate->text(), "Finish");
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_TRUE(
        std::get<0>(dialogs[0])
            .startsWith("Please follow the below instruction to calibrate your shifter.\r\nStep 1: "));
    EXPECT_TRUE(
        std::get<0>(dialogs[0]).endsWith("\r\nStep 5: Click Save to persist calibrated information to ROM"));
    EXPECT_EQ(std::get<1>(dialogs[0]), 80);
    EXPECT_EQ(std::get<2>(dialogs[0]), 75);
    for (QWidget *c : std::initializer_list<QWidget *>{p->btnShifterSave, p->comboDebugStat,
                                                       p->btnFactoryReset, p->comboInversionMode})
        EXPECT_FALSE(c->isEnabled()) << c->objectName().toStdString();
    EXPECT_EQ(p->comboDebugStat->currentIndex(), 1);
    EXPECT_TRUE(w.Dev().Requests.Contains(0xF3));
    ASSERT_TRUE(w.WaitFrames(2));
    EXPECT_EQ(Heads(w.Frames()).at(0), ACalibrate);
    EXPECT_EQ(Heads(w.Frames()).at(1), RShifterPos);
    ASSERT_TRUE(ProcessUntil([&] { return !p->btnShifterCalibrate->isEnabled(); }));
    w.box.Firmware->SetRecord(2, 0, PosBytes(2048, 2048));
    ASSERT_TRUE(ProcessUntil([&] { return p->btnShifterCalibrate->isEnabled(); }));
    EXPECT_FALSE(w.Trace().filter("[A3D7][IN][SPOST]").isEmpty());

    // Finish with "Select Report" remembered: the stream stays on for the placement.
    p->btnShifterCalibrate->click();
    EXPECT_FALSE(p->IsCalibrating());
    EXPECT_TRUE(p->AutoGridPending());
    EXPECT_EQ(p->comboDebugStat->currentIndex(), 0);
    EXPECT_TRUE(p->btnShifterSave->isEnabled());
    ASSERT_TRUE(w.WaitFrames(3));
    EXPECT_EQ(Heads(w.Frames()).at(2), ACalibrateFin);
    EXPECT_EQ(w.box.Firmware->ReplyStreams().count(0xF3), 1u);

    // A gear engaged: nothing is placed.
    w.box.Firmware->SetLiveData({0x01, 0x00});
    w.box.Firmware->StartStream(100);
    const auto live0 = w.box.Firmware->LiveReportsSent();
    ASSERT_TRUE(ProcessUntil([&] { return w.box.Firmware->LiveReportsSent() > live0 + 5; }));
    Repaints(*p);
    EXPECT_TRUE(p->AutoGridPending());
    EXPECT_EQ(Writes(w.Frames()), 0u);

    // Neutral, with the lever still in the middle, too far right for the gates: nothing yet.
    w.box.Firmware->SetLiveData({0x00, 0x04}); // gear 11 only still counts as neutral
    ASSERT_TRUE(ProcessUntil([&] { return p->lblGear11->property("lit").toBool(); }));
    Repaints(*p);
    EXPECT_TRUE(p->AutoGridPending());
    // Then the lever at grid (99, 124), before any further button report: the lines are placed
    // and written once.
    w.box.Firmware->StopStream();
    w.box.Firmware->SetRecord(2, 0, PosBytes(1600, 2000));
    ASSERT_TRUE(ProcessUntil([&] { return !p->AutoGridPending(); }));
    w.box.Firmware->StartStream(100);
    ASSERT_TRUE(ProcessUntil([&] { return w.box.Firmware->ReplyStreams().empty(); }));
    const auto live1 = w.box.Firmware->LiveReportsSent();
    ASSERT_TRUE(ProcessUntil([&] { return w.box.Firmware->LiveReportsSent() > live1 + 10; }));
    Repaints(*p);
    w.box.Firmware->StopStream();
    w.Settle();
    EXPECT_EQ(Writes(w.Frames()), 1u);
    const TGates placed{74, 141, 208, 73, 163};
    EXPECT_EQ(p->Gates(), placed);
    const auto rec = *TShifterConfig::Decode(w.box.Firmware->Record(1, 0));
    EXPECT_EQ(rec.X1, GridToRaw(74, 255));
    EXPECT_EQ(rec.X3, GridToRaw(208, 255));
    EXPECT_EQ(rec.Y2, GridToRaw(163, 255));
    EXPECT_EQ(CountOf(w.Frames(), Ack243), 1u);
}

TEST(ShifterPage, SaveAndRemovalClearAPendingPlacement)
{
    {
        ShifterWorld w;
        RunChain(w);
        auto *p = w.page.get();
        p->SetInfoDialog([](const QString &, int, int, bool) {});
        p->btnShifterCalibrate->click();
        p->btnShifterCalibrate->click();
        ASSERT_TRUE(p->AutoGridPending());
        p->btnShifterSave->click();
        EXPECT_FALSE(p->AutoGridPending());
        ASSERT_TRUE(ProcessUntil([&] { return w.box.Firmware->ReplyStreams().empty(); }));
        w.box.Firmware->SetRecord(2, 0, PosBytes(1600, 2000));
        w.box.Firmware->StartStream(100);
        const auto live = w.box.Firmware->LiveReportsSent();
        ASSERT_TRUE(ProcessUntil([&] { return w.box.Firmware->LiveReportsSent() > live + 10; }));
        Repaints(*p);
        w.box.Firmware->StopStream();
        w.Settle();
        EXPECT_EQ(Writes(w.Frames()), 1u) << "only the user's Save";
    }
    {
        ShifterWorld w;
        LogEvents log;
        RunChain(w);
        auto *p = w.page.get();
        p->SetInfoDialog([](const QString &, int, int, bool) {});
        // The main window's answer to the shifter object's "Removal" post.
        const Subscription removal = EventBus::instance().subscribe<IDevice>(
            RemovalContextName, ThreadMode::Main, [p](const IDevice &dev) {
                if (dev.DeviceType() == TDeviceType::typShifter)
                    p->CancelCalibration();
            });
        p->btnShifterCalibrate->click();
        ASSERT_TRUE(p->IsCalibrating());
        // The click's requests go out from the handler thread: through (the position request is
        // the last) before the frames are forgotten.
        ASSERT_TRUE(ProcessUntil([&] { return w.box.Firmware->ReplyStreams().count(0xF3) == 1; }));
        w.box.Firmware->ClearFrames();
        w.backend->unplug(w.box.Device);
        ASSERT_TRUE(ProcessUntil([&] { return !p->IsCalibrating(); }));
        EXPECT_FALSE(p->AutoGridPending());
        EXPECT_EQ(p->btnShifterCalibrate->text(), "Calibrate");
        ASSERT_TRUE(ProcessUntil([&] { return !log.Matching("Shifter calibration canceled.").empty(); }));
        EXPECT_TRUE(w.Frames().empty()) << "nothing to a shifter that is gone";
    }
}

TEST(ShifterPage, FactoryResetIsAnnouncedOnlyOnceWritten)
{
    ShifterWorld w;
    RunChain(w);
    auto *p = w.page.get();
    QStringList dialogs;
    p->SetInfoDialog([&](const QString &text, int, int, bool) { dialogs << text; });
    w.box.Firmware->ClearFrames();
    p->btnFactoryReset->click();
    ASSERT_TRUE(ProcessUntil([&] { return dialogs.size() == 1; }));
    EXPECT_EQ(dialogs[0], "Device has been reset. Please re-plug and do calibration again.");
    ASSERT_TRUE(w.WaitFrames(2));
    EXPECT_EQ(Heads(w.Frames()).at(0), AFactoryReset);
    EXPECT_EQ(Heads(w.Frames()).at(1), RFWVer);
}

TEST(ShifterPage, FactoryResetWithoutADeviceAnnouncesNothing)
{
    ShifterWorld w(true, true);
    QStringList dialogs;
    w.page->SetInfoDialog([&](const QString &text, int, int, bool) { dialogs << text; });
    w.page->btnFactoryReset->click();
    Repaints(*w.page);
    EXPECT_TRUE(dialogs.isEmpty());
}

// The diagnosis on a clock the test moves: exact lines and colours.
struct DiagExpect
{
    bool access, out, in;
};

// `asked`, with a device: the version requests on its wire. The clock moves for the next request
// only once the last one is on the wire and, unless time is to pass while waiting, its answer is
// counted.
void RunDiagnosis(TFrameShifter &page, std::int64_t &now, bool moveTimeWhileWaiting,
                  const std::function<int()> &asked = {})
{
    // Without a device, or before its configuration came, Calibrate stays off after the diagnosis too.
    const bool calibrateBefore = page.btnShifterCalibrate->isEnabled();
    page.btnShifterDiagClick();
    EXPECT_FALSE(page.btnShifterCalibrate->isEnabled()) << "no calibration during a diagnosis";
    EXPECT_FALSE(page.btnShifterDiag->isEnabled());
    EXPECT_TRUE(DiagRunning.load());
    int movedFor = 0;
    ASSERT_TRUE(ProcessUntil([&] {
        const auto state = page.DiagState();
        if (state == TFrameShifter::TDiagState::DataInSending) {
            const int onWire = asked ? asked() : movedFor + 1;
            if (onWire > movedFor && (moveTimeWhileWaiting || page.DiagDataIn().Marked() == onWire)) {
                now += TFrameShifter::DiagRequestGapMs;
                movedFor = onWire;
            }
        } else if (moveTimeWhileWaiting) {
            now += 100;
        }
        return state == TFrameShifter::TDiagState::Idle;
    }));
    EXPECT_FALSE(DiagRunning.load());
    EXPECT_TRUE(page.btnShifterDiag->isEnabled());
    EXPECT_EQ(page.btnShifterCalibrate->isEnabled(), calibrateBefore);
}

void ExpectDiagLines(const LogEvents &log, const DiagExpect &e)
{
    const auto lines = log.Diag();
    ASSERT_EQ(lines.size(), 8u);
    EXPECT_EQ(lines[0].text, "=====DIAG BEGIN=====\r\n");
    const char *captions[] = {"[DIAG]R/W Access - ", "[DIAG]DataOut - ", "[DIAG]DataIn - "};
    const bool results[] = {e.access, e.out, e.in};
    for (int i = 0; i < 3; ++i) {
        const auto &caption = lines[std::size_t(1 + 2 * i)];
        const auto &result = lines[std::size_t(2 + 2 * i)];
        EXPECT_EQ(caption.text, captions[i]);
        EXPECT_FALSE(caption.continuous);
        EXPECT_EQ(caption.color, LogColorSilver);
        EXPECT_EQ(result.text, results[i] ? "PASS\r\n" : "FAIL\r\n") << captions[i];
        EXPECT_EQ(result.color, results[i] ? 0x8000u : 255u) << captions[i];
        EXPECT_TRUE(result.continuous);
    }
    EXPECT_EQ(lines[7].text, "======DIAG END======\r\n");
}

TEST(ShifterPage, DiagnosisOfAHealthyShifterThenASilentOne)
{
    ShifterWorld w;
    RunChain(w);
    auto *p = w.page.get();
    std::int64_t now = 1000;
    p->SetDiagClock([&now] { return now; });
    const auto asked = [&] {
        const auto reads = w.box.Firmware->FramesWith(FirmwareAction::Read);
        return int(
            std::count_if(reads.begin(), reads.end(), [](const auto &f) { return f.RequestID == 0xF1; }));
    };
    w.box.Firmware->ClearFrames();
    w.box.Firmware->StartStream(200);
    {
        LogEvents log;
        RunDiagnosis(*p, now, false, asked);
        ExpectDiagLines(log, {true, true, true});
        EXPECT_EQ(p->DiagDataOut().Marked(), 6);
        // The clock moved on only once each answer was counted; what the diagnosis itself decides is
        // how often it asks.
        ASSERT_EQ(p->DiagDataIn().Marked(), 6) << "set-up: each answer counted before the next request";
        EXPECT_EQ(asked(), TDiagCounter::Slots) << "six requests, none asked again";
    }
    w.Settle();
    // A second run while the shifter says nothing starts from cleared slots. What it streamed
    // before is read first: a loaded machine may hold many reports, a real one at most one.
    w.box.Firmware->StopStream();
    std::uint64_t sent = ~std::uint64_t(0);
    ASSERT_TRUE(ProcessUntil([&] {
        const std::uint64_t before = std::exchange(sent, w.box.Firmware->LiveReportsSent());
        return sent == before && w.box.Device->pendingInputCount() == 0;
    }));
    w.box.Firmware->DropRepliesTo(0xF1);
    w.box.Firmware->ClearFrames();
    {
        LogEvents log;
        RunDiagnosis(*p, now, true, asked);
        ExpectDiagLines(log, {true, false, false});
        EXPECT_LE(p->DiagDataOut().Marked(), 1) << "at most a report that was on its way";
    }
}

// The diagnosis asks six times and counts what comes back: none of its requests is asked again,
// however long the replies fail to come, and a silent shifter is reported by the diagnosis alone.
// The diagnosis' clock moves only once what the page waits for has happened, also when each frame
// reaches the wire late (a writer thread a busy machine runs late).
TEST(ShifterPage, DiagnosisAsksExactlySixTimes)
{
    struct Case
    {
        const char *name;
        int answered;  // the first requests the shifter answers; the others it leaves unanswered
        bool slowWire; // every frame waits a while before it is written
    };
    for (const Case c : {Case{"answers three of six", 3, false}, Case{"silent", 0, false},
                         Case{"answers three of six, slow wire", 3, true}}) {
        SCOPED_TRACE(c.name);
        ShifterWorld w;
        RunChain(w);
        auto *p = w.page.get();
        std::int64_t now = 1000;
        p->SetDiagClock([&now] { return now; });
        // What the device link takes as overdue falls due on the diagnosis' clock too.
        w.Dev().SetReplyClock([&now] { return now; });
        w.box.Firmware->StartStream(200);
        w.box.Firmware->ClearFrames();
        const auto asked = [&] {
            const auto reads = w.box.Firmware->FramesWith(FirmwareAction::Read);
            return int(
                std::count_if(reads.begin(), reads.end(), [](const auto &f) { return f.RequestID == 0xF1; }));
        };
        // Slow wire: a frame is held for this many rounds of the wait below, long enough for the
        // page's own 20 ms tick to run meanwhile.
        constexpr int HeldRounds = 200;
        int heldFor = 0;
        w.box.Device->stallWrites(c.slowWire);
        LogEvents log;
        bool silent = false;
        int movedFor = 0;       // requests on the wire when the clock last moved for the next one
        bool waitEnded = false; // the clock moved past the last measurement's wait
        p->btnShifterDiagClick();
        ASSERT_TRUE(ProcessUntil([&] {
            using S = TFrameShifter::TDiagState;
            if (c.slowWire) {
                if (w.box.Device->stalledWriters() > 0 && ++heldFor >= HeldRounds) {
                    w.box.Device->stallWrites(false);
                    heldFor = 0;
                } else if (w.box.Device->stalledWriters() == 0) {
                    w.box.Device->stallWrites(true);
                }
            }
            const S state = p->DiagState();
            const int onWire = asked();
            const int answered = p->DiagDataIn().Marked();
            if (!silent && onWire == c.answered && answered == c.answered) {
                // A request asked again would be answered; the diagnosis' own are not.
                if (c.answered > 0)
                    w.box.Firmware->DropNextReplies(TDiagCounter::Slots - c.answered);
                else
                    w.box.Firmware->DropRepliesTo(0xF1);
                silent = true;
            }
            // Live reports end the first measurement. The next request is due once the last one is
            // on the wire and, until the shifter is silenced, its answer is counted; the last
            // measurement ends once its wait has passed.
            if (state == S::DataInSending && onWire > movedFor && (silent || answered == onWire)) {
                now += TFrameShifter::DiagRequestGapMs;
                movedFor = onWire;
            } else if (state == S::DataInWaiting && !waitEnded) {
                now += TFrameShifter::DiagWaitMs;
                waitEnded = true;
            }
            // What the reply timer does every 100 ms, at each step of the clock.
            w.Dev().CheckReplyTimeouts();
            return state == S::Idle;
        }));
        w.box.Device->stallWrites(false);
        ExpectDiagLines(log, {true, true, false});
        EXPECT_EQ(p->DiagDataIn().Marked(), c.answered);
        EXPECT_EQ(asked(), TDiagCounter::Slots);
        EXPECT_TRUE(log.Matching(QStringLiteral("No reply")).empty());
        w.box.Firmware->StopStream();
        w.Settle();
    }
}

// The pedal object asks the device the shifter sits behind for its version (the same request id),
// and no pedals answer. While the pedal's request is out no version request of the diagnosis goes
// out, and none counts as unanswered: they go out once the pedal's request is given up, within the
// diagnosis' time, or the result says how many were sent, what came, and why the rest were not.
TEST(ShifterPage, DiagnosisWhileThePedalsBehindTheBaseNeverAnswer)
{
    struct Case
    {
        const char *name;
        int pedalAskedMs; // how long before the diagnosis the pedal object asked
        QString result;   // the data-in result line
        std::uint32_t color;
        int sent;             // version requests of the diagnosis on the wire
        const char *holdEnds; // how the hold of the first request held back ends
    };
    const Case cases[] = {
        {"given up during the diagnosis", 2 * TvDevice::ReplyTimeoutMs, "PASS\r\n", 0x8000u,
         TDiagCounter::Slots, "sent"},
        {"out all through the diagnosis", 0,
         "NOT ASKED: 0 of 6 version requests sent, 0 replies came; 6 not sent while another device's request "
         "of the same id was out\r\n",
         LogColorSilver, 0, "no longer tried"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ShifterWorld w;
        ASSERT_EQ(SetupFileLoggers(), QString());
        const auto stopLoggers = qScopeGuard([] { StopFileLoggers(std::chrono::seconds(10)); });
        RunChain(w);
        auto *p = w.page.get();
        std::int64_t now = 1000;
        p->SetDiagClock([&now] { return now; });
        w.Dev().SetReplyClock([&now] { return now; });
        // The pedal object on the same device: its frames carry the pedals' code, which nothing answers.
        TvDevice pedal(TDeviceType::typPedal, nullptr, 40, false);
        pedal.SetDelay([](int, std::stop_token) { return true; });
        pedal.SetReplyClock([&now] { return now; });
        pedal.SetHidDev(w.Dev().HidDev());
        const auto ticks = [&] {
            pedal.CheckReplyTimeouts();
            w.Dev().CheckReplyTimeouts();
        };
        w.box.Firmware->ClearFrames();
        pedal.Recv(0, 0x00, TObj::Pedals, 0xF1, QStringLiteral("RFWVer"));
        for (const std::int64_t asked = now; now < asked + c.pedalAskedMs;) {
            now += 100;
            ticks();
        }
        w.Settle();
        const auto shifterReads = [&] {
            const auto frames = w.box.Firmware->Frames();
            return int(std::count_if(frames.begin(), frames.end(), [](const TFirmwareFrame &f) {
                return f.Obj == TObj::Shifter && f.Action == FirmwareAction::Read && f.RequestID == 0xF1;
            }));
        };

        LogEvents log;
        w.box.Firmware->StartStream(200);
        p->btnShifterDiagClick();
        ASSERT_TRUE(ProcessUntil([&] { return p->DiagState() != TFrameShifter::TDiagState::DataOut; }));
        w.box.Firmware->StopStream();
        // The clock moves in steps; at each the reply timers run, then the diagnosis, and what it
        // sent is on the wire and answered before the next.
        bool whileOut = false; // a request of the diagnosis went out while the pedal's was out
        while (p->DiagState() != TFrameShifter::TDiagState::Idle) {
            now += 100;
            ticks();
            const bool pedalOut = !pedal.AwaitedReplies().empty();
            const int before = shifterReads();
            p->DiagTick();
            w.Settle();
            whileOut = whileOut || (pedalOut && shifterReads() > before);
            ASSERT_TRUE(ProcessUntil([&] { return p->DiagDataIn().Marked() >= shifterReads(); }));
            ASSERT_LT(now, 60000) << "the diagnosis never ended";
        }
        EXPECT_FALSE(whileOut);
        EXPECT_EQ(shifterReads(), c.sent);
        const auto lines = log.Diag();
        ASSERT_EQ(lines.size(), 8u);
        EXPECT_EQ(lines[5].text, "[DIAG]DataIn - ");
        EXPECT_EQ(lines[6].text, c.result);
        EXPECT_EQ(lines[6].color, c.color);
        EXPECT_EQ(lines[7].text, "======DIAG END======\r\n");

        // The debug log says once that a request is held back and once that the hold ended, not at
        // every tick of the diagnosis.
        ASSERT_TRUE(DrainFileLoggers(std::chrono::seconds(10)));
        QFile debug(w.dir.filePath(QStringLiteral("logs/debug.log")));
        ASSERT_TRUE(debug.open(QIODevice::ReadOnly));
        QStringList held;
        for (const QString &line : QString::fromUtf8(debug.readAll()).split(QStringLiteral("\r\n")))
            // The pedal object's own re-asks aside.
            if (line.contains(QStringLiteral("RFWVer-0xF1")) && !line.contains(QStringLiteral("no reply to")))
                held << line;
        ASSERT_EQ(held.size(), 2) << held.join(QStringLiteral("\n")).toStdString();
        EXPECT_TRUE(held[0].contains(QStringLiteral(
            "Shifter diagnosis: RFWVer-0xF1 held back while another device's request of the same id is out")))
            << held[0].toStdString();
        EXPECT_TRUE(
            held[1].contains(QStringLiteral("Shifter diagnosis: RFWVer-0xF1 %1 after ").arg(c.holdEnds)))
            << held[1].toStdString();
    }
}

TEST(ShifterPage, DiagnosisWithoutADevice)
{
    ShifterWorld w(true, true);
    std::int64_t now = 0;
    w.page->SetDiagClock([&now] { return now; });
    LogEvents log;
    RunDiagnosis(*w.page, now, true);
    ExpectDiagLines(log, {false, false, false});
}

TEST(ShifterPage, TipsAndTheirIntervals)
{
    ShifterWorld w(true, true);
    auto *p = w.page.get();
    p->SetRandomSeed(17);
    QStringList tips;
    for (int i = 0; i < ShifterTipCount; ++i)
        tips << ShifterTip(i);
    EXPECT_EQ(p->TimerTips->interval(), 3000);
    for (int i = 0; i < 50; ++i) {
        p->TimerTipsTimer();
        EXPECT_TRUE(tips.contains(p->lblTips->text())) << p->lblTips->text().toStdString();
        EXPECT_GE(p->TimerTips->interval(), 3000);
        EXPECT_LE(p->TimerTips->interval(), 7000);
    }
}

TEST(ShifterPage, GridMousePositionForTheStatusBar)
{
    ShifterWorld w(true, true);
    ChannelSpy panel(TDevicePage::StatusPanel2Channel);
    w.page->ShifterGridMouseMove(QPoint(12, 34));
    EXPECT_EQ(panel.Texts().value(0), "12/34/255");
}

} // namespace
