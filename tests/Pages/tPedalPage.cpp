#include "ButtonBoxWorld.h"

#include "Devices/DeviceTestSupport.h"

#include "Devices/uPedal.h"
#include "Devices/uPresets.h"
#include "Foundation/uBrimConfigFile.h"
#include "Foundation/uBrimJson.h"
#include "Foundation/uLog.h"
#include "Foundation/uWakeTimer.h"
#include "Pages/fHandbrake.h"
#include "Pages/fPedal.h"
#include "Pages/uShapingChart.h"
#include "Services/uRangeSlider.h"

#include <QChart>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineSeries>
#include <QProgressBar>
#include <QPushButton>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QSlider>
#include <QSpinBox>
#include <QTest>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>

namespace {

using PedalWorld = DevicePageWorld<TFramePedal, TDeviceType::typPedal, PedalFirmware, 0x8000>;
using HandbrakeWorld = DevicePageWorld<TFrameHandbrake, TDeviceType::typHandbrake, HandbrakeFirmware, 0xA3DE>;

std::vector<std::uint8_t> Read(int profile, int type, int id, int obj)
{
    return Bytes({0x14, 0x0C, profile, 0x00, type, id, obj, 0x00, 0xFF, 0xFF, 0xFF, 0xFF});
}
std::vector<std::uint8_t> Ack(int id, int obj)
{
    return Bytes({0x14, 0x0C, 0x00, 0x90, 0x90, id, obj, 0x00, 0xFF, 0xFF, 0xFF, 0xFF});
}

// A write frame as the pedals check it: header, record, CRC-32 of the record.
std::vector<std::uint8_t> WriteFrame(std::vector<std::uint8_t> head, const std::vector<std::uint8_t> &record)
{
    head.insert(head.end(), record.begin(), record.end());
    const std::uint32_t crc = FirmwareCrc(record.data(), record.size());
    for (int i = 0; i < 4; ++i)
        head.push_back(static_cast<std::uint8_t>(crc >> (8 * i)));
    return head;
}

template <WireRecord T> std::vector<std::uint8_t> Wire(const T &rec)
{
    std::vector<std::uint8_t> bytes(PayloadSizeOf<T>);
    PutRecord(rec, bytes.data());
    return bytes;
}

// A curve whose point i is 1000 * i + axis, calibrated range 100..60000 + axis.
TShapingConfig AxisCurve(int axis)
{
    TShapingConfig rec;
    rec.CalRpt = {100, static_cast<std::uint16_t>(60000 + axis)};
    for (int i = 0; i < ShapingPoints; ++i)
        rec.TravelRanges[static_cast<std::size_t>(i)] = static_cast<std::uint16_t>(1000 * i + axis);
    rec.RBuf_Count = 12;
    rec.InitAxisMin = 34;
    rec.InitAxisMax = 56;
    return rec;
}

// A settings file in the world's folder, so presets can be listed and stored.
struct Settings
{
    std::unique_ptr<TBrimConfig> config = std::make_unique<TBrimConfig>();
    explicit Settings(const QTemporaryDir &dir)
    {
        config->SetPath(dir.filePath(QStringLiteral("ZAVConfig.ini")));
        SetConfigFile(config.get());
    }
    ~Settings() { SetConfigFile(nullptr); }
};

// Plugs the pedals with enabled axes, dead zones and a curve for every axis; the chain runs out.
void PlugPedals(PedalWorld &w)
{
    w.Prepare = [](TVirtualFirmware &fw) {
        fw.SetRecord(0xC0, 0, Wire(TAxesState{true, true, false, true}));
        TDeadZone dz;
        dz.RXMin = PedalDeadZoneToRaw(5);
        dz.RXMax = PedalDeadZoneToRaw(95);
        dz.RYMax = 65535;
        dz.RYLimit = PedalDeadZoneToRaw(80);
        dz.RZMax = 32767;
        dz.ZMin = 655;
        dz.ZMax = 65535;
        fw.SetRecord(0xC1, 0, Wire(dz));
        for (int axis = 1; axis <= 4; ++axis)
            fw.SetRecord(1, static_cast<std::uint8_t>(axis), Wire(AxisCurve(axis)));
    };
    w.Plug({1, 0, 5, 1});
    ASSERT_TRUE(ProcessUntil([&] { return w.Dev().RequestQ.Value("248") == "0"; }));
    ASSERT_TRUE(ProcessUntil([&] { return w.page->RXDz->Position1() == 5; }));
    w.Settle();
}

void ChooseAxis(TFramePedal &p, int axis)
{
    p.cPedalAxis->setCurrentIndex(axis);
    p.cPedalAxisChange();
}

} // namespace

TEST(PedalPage, ArrivalRunsTheChainAndShowsAxesAndDeadZones)
{
    PedalWorld w;
    SetCaptureSwitches(true, false, false);
    PlugPedals(w);
    const std::vector<std::vector<std::uint8_t>> expected = {Read(0, 0x00, 0xF1, 8), Ack(0xF1, 8),
                                                             Read(0, 0xC0, 0xF7, 8), Ack(0xF7, 8),
                                                             Read(0, 0xC1, 0xF8, 8), Ack(0xF8, 8)};
    ASSERT_TRUE(w.WaitFrames(expected.size()));
    EXPECT_EQ(Heads(w.Frames()), expected);
    for (const auto &f : w.Frames())
        EXPECT_TRUE(f.Valid) << f.Error.toStdString();
    auto *p = w.page.get();
    EXPECT_EQ(w.Dev().VersionString(), "1.0.5.1");
    EXPECT_EQ(p->cPedalSelector->itemText(0), "Select Pedal");
    EXPECT_EQ(p->ePedalAttributes->text(), "6699/8000");
    EXPECT_TRUE(p->chkEnableRX->isChecked());
    EXPECT_TRUE(p->chkEnableRY->isChecked());
    EXPECT_FALSE(p->chkEnableRZ->isChecked());
    EXPECT_TRUE(p->chkEnableZ->isChecked());
    // Dead zones round to the nearest percent.
    EXPECT_EQ(p->RXDz->Position1(), 5);
    EXPECT_EQ(p->RXDz->Position2(), 95);
    EXPECT_EQ(p->RYDz->Position2(), 100);
    EXPECT_EQ(p->RYLimit->value(), 80);
    EXPECT_EQ(p->RZDz->Position2(), 50);
    EXPECT_EQ(p->ZDz->Position1(), 1);
    EXPECT_EQ(p->cPedalAxis->currentIndex(), 0);
    EXPECT_EQ(w.Trace().filter("[8000][IN][PDZCONF]").size(), 1) << w.Trace().join('\n').toStdString();

    // Reload then Save gives the pedals back exactly what they sent.
    w.box.Firmware->ClearFrames();
    p->bSaveDeadZoneClick();
    ASSERT_TRUE(w.WaitSent(1));
    EXPECT_EQ(Head(w.Sent()[0], 30), WriteFrame(Bytes({0x14, 0x1E, 0x00, 0x01, 0xC1, 0x00, 0x08, 0x12}),
                                                w.box.Firmware->Record(0xC1, 0)));
    EXPECT_TRUE(w.Sent()[0].Valid);
}

// Pedals whose input reports are 5 bytes long: a version reply cannot hold a version.
TFirmwareProfile ShortReportPedalFirmware(std::uint16_t productId)
{
    TFirmwareProfile profile = PedalFirmware(productId);
    profile.InputLength = 5;
    return profile;
}
using ShortReportPedalWorld =
    DevicePageWorld<TFramePedal, TDeviceType::typPedal, ShortReportPedalFirmware, 0x8000>;

// The version reply is read as the wheel base's are: an unusable one is logged, the chain goes on.
TEST(PedalPage, UnusableVersionRepliesAreCapturedAndLogged)
{
    {
        // Too short: "ParseVersion-..." at error level in the log window, no version, 241 settled.
        ShortReportPedalWorld w;
        DeviceLogCapture log;
        w.Prepare = [](TVirtualFirmware &fw) { fw.DropRepliesTo(0xF1); };
        w.Plug();
        ASSERT_TRUE(ProcessUntil([&] { return w.Dev().Requests.Contains(0xF1) && w.Frames().size() == 1; }));
        w.box.Firmware->SendReport(Bytes({0x41, 0x00, 0xF1, 0x01}));
        ASSERT_TRUE(ProcessUntil([&] { return !log.Window().filter("ParseVersion-").isEmpty(); }))
            << log.Window().join('\n').toStdString();
        EXPECT_TRUE(log.Window()
                        .filter("ParseVersion-")
                        .first()
                        .startsWith(QString::number(LogLevel::Error) + QLatin1Char(' ')));
        // The chain goes on behind it: "RPedalAxes" is asked for.
        ASSERT_TRUE(ProcessUntil([&] {
            for (const auto &f : w.Frames())
                if (f.RequestID == 0xF7)
                    return true;
            return false;
        }));
        EXPECT_EQ(w.Dev().VersionString(), "");
        EXPECT_FALSE(w.Dev().Requests.Contains(0xF1));
    }
    {
        // Out of bounds: shown as it is and captured as "[IN][INVALID]".
        PedalWorld w;
        SetCaptureSwitches(true, false, false);
        DeviceLogCapture log;
        w.Plug({11, 0, 0, 0});
        ASSERT_TRUE(ProcessUntil([&] { return w.Dev().VersionString() == "11.0.0.0"; }));
        ASSERT_TRUE(ProcessUntil([&] { return !log.Trace().filter("[IN][INVALID]").isEmpty(); }));
        EXPECT_TRUE(log.Trace()
                        .filter("[IN][INVALID]")
                        .first()
                        .startsWith("[IN][INVALID]Header:[41 00 F1]Payload:[0B 00 00 00]"))
            << log.Trace().join('\n').toStdString();
        EXPECT_TRUE(log.Trace().filter("[IN][FWVER]").isEmpty());
    }
}

// The control states follow the pedals: ticking while the page shows them held, once after the
// user's input or a device coming or going otherwise.
TEST(PedalPage, ControlStateTimerTicksWhileThePedalsAreHeldAndShown)
{
    PedalWorld w;
    auto *timer = w.page->findChild<TWakeTimer *>(QStringLiteral("ControlStateTimer"));
    ASSERT_NE(timer, nullptr);
    ASSERT_TRUE(ProcessUntil([&] { return !timer->isActive(); }));
    EXPECT_FALSE(w.page->bCalibPedal->isEnabled());
    PlugPedals(w);
    // The main window wakes the control timers when a device arrives.
    TWakeTimer::WakeOnActivity();
    ASSERT_TRUE(ProcessUntil([&] { return w.page->bCalibPedal->isEnabled(); }));
    int ticks = 0;
    const auto c = QObject::connect(timer, &QTimer::timeout, [&] { ++ticks; });
    ASSERT_TRUE(ProcessUntil([&] { return ticks >= 3; }));
    EXPECT_TRUE(timer->isActive());
    // Hidden, the page's states wait: the timer sleeps; shown again, a page change wakes it.
    w.page->hide();
    ASSERT_TRUE(ProcessUntil([&] { return !timer->isActive(); }));
    QObject::disconnect(c);
    w.page->show();
    TWakeTimer::WakeOnActivity();
    EXPECT_TRUE(timer->isActive());
    // Unplugged: disabled within a tick, then asleep.
    w.backend->unplug(w.box.Device);
    ASSERT_TRUE(ProcessUntil([&] { return !w.page->bCalibPedal->isEnabled(); }));
    ASSERT_TRUE(ProcessUntil([&] { return !timer->isActive(); }));
}

TEST(PedalPage, AxisChangeAsksForThatAxisCurveAndDrawsIt)
{
    PedalWorld w;
    Settings s(w.dir);
    s.config->WriteInteger(QStringLiteral("PPresetsRZ"), QStringLiteral("Total"), 1);
    s.config->WriteString(QStringLiteral("PPresetsRZ"), QStringLiteral("Name0"), QStringLiteral("Soft"));
    PlugPedals(w);
    auto *p = w.page.get();
    ChooseAxis(*p, 2);
    ASSERT_TRUE(ProcessUntil([&] { return p->PedalChart->Points().size() == 21; }));
    w.box.Firmware->ClearFrames();
    ChooseAxis(*p, 3);
    EXPECT_TRUE(p->PedalChart->Points().empty());
    EXPECT_EQ(p->cPedalPresets->count(), 7);
    EXPECT_EQ(p->cPedalPresets->itemText(6), "Soft");
    EXPECT_EQ(p->cPedalPresets->currentIndex(), 0);
    ASSERT_TRUE(ProcessUntil([&] { return p->PedalChart->Points().size() == 21; }));
    // The acknowledgement of axis 2's curve may still be on its way behind the drawn curve.
    const auto heads = Heads(w.Frames());
    EXPECT_NE(std::find(heads.begin(), heads.end(), Read(3, 0x01, 0xF5, 8)), heads.end());
    EXPECT_EQ(p->PedalChart->Points()[20], 20003);
    ASSERT_TRUE(ProcessUntil([&] { return p->PedalAxisMax->text() == "60003"; }));
    EXPECT_EQ(PedalRBufCount.load(), 12);
    EXPECT_EQ(PedalInitAxisMax.load(), 56);
    ASSERT_TRUE(ProcessUntil([&] { return w.Dev().RequestQ.Value("245") == "0"; }));

    // "Select Axis": nothing is sent and the three words are zeroed.
    w.Settle();
    w.box.Firmware->ClearFrames();
    ChooseAxis(*p, 0);
    p->RequestPedalShaping();
    w.Settle();
    EXPECT_TRUE(w.Sent().empty());
    EXPECT_EQ(PedalRBufCount.load(), 0);
    EXPECT_EQ(PedalInitAxisMin.load(), 0);
}

TEST(PedalPage, CurveReplyForAnotherAxisIsAcknowledgedButNotDrawn)
{
    PedalWorld w(false);
    w.Plug();
    auto *p = w.page.get();
    w.Settle();
    // Nothing is routed to the page here: the chain behind the unanswered 241 is dropped.
    w.Dev().CmdQueue.Clear();
    w.box.Firmware->ClearFrames();
    ChooseAxis(*p, 2); // 244 pending
    ChooseAxis(*p, 3); // 245 pending
    w.Settle();
    ASSERT_TRUE(w.Dev().Requests.Contains(244));
    const auto reply = [&](int id, int axis) {
        std::vector<std::uint8_t> r = {1, static_cast<std::uint8_t>(id)};
        const auto rec = Wire(AxisCurve(axis));
        r.insert(r.end(), rec.begin(), rec.end());
        r.resize(63, 0);
        p->HandlePedalReport(w.Dev().HidDev(), 0x41, r.data(), static_cast<std::uint16_t>(r.size()));
    };
    reply(244, 2);
    QCoreApplication::processEvents();
    EXPECT_TRUE(p->PedalChart->Points().empty());
    EXPECT_EQ(w.Dev().RequestQ.Value("244"), "0");
    EXPECT_FALSE(w.Dev().Requests.Contains(244));
    reply(245, 3);
    ASSERT_TRUE(ProcessUntil([&] { return p->PedalChart->Points().size() == 21; }));
    EXPECT_EQ(p->PedalChart->Points()[1], 1003);
    // An unrequested repeat is acknowledged by nobody and drawn by nobody.
    p->PedalChart->ClearAll();
    reply(245, 3);
    QCoreApplication::processEvents();
    EXPECT_TRUE(p->PedalChart->Points().empty());
    // A reply too short to decode still lets the chain go on.
    w.Dev().RequestQ.SetValue("246", "1");
    w.Dev().Requests.Add(246);
    std::vector<std::uint8_t> shortReply = {1, 246, 0, 0};
    p->HandlePedalReport(w.Dev().HidDev(), 0x41, shortReply.data(), 4);
    EXPECT_EQ(w.Dev().RequestQ.Value("246"), "0");
    w.Settle();
    const auto heads = Heads(w.Frames());
    EXPECT_EQ(std::count(heads.begin(), heads.end(), Ack(244, 8)), 1);
    EXPECT_EQ(std::count(heads.begin(), heads.end(), Ack(245, 8)), 1);
    EXPECT_EQ(std::count(heads.begin(), heads.end(), Ack(246, 8)), 1);
}

TEST(PedalPage, SaveUploadsTheCurveAndStoresTheSelectedUserPreset)
{
    PedalWorld w;
    Settings s(w.dir);
    DeviceLogCapture log;
    PlugPedals(w);
    auto *p = w.page.get();
    p->bSavePedalPresetClick();
    EXPECT_FALSE(log.Window().filter("No axis selected.").isEmpty());
    ChooseAxis(*p, 2);
    ASSERT_TRUE(ProcessUntil([&] { return p->PedalChart->Points().size() == 21; }));
    w.Settle();

    // Linear, with point 3 dragged above the top: clamped before it is sent.
    p->Presets().SetItemIndex(ShapingPreset::Linear);
    p->PresetsChange();
    TCurvePoints curve = p->PedalChart->Points();
    curve[3] = 70000;
    curve[4] = -5;
    p->PedalChart->SetPoints(curve);
    w.box.Firmware->ClearFrames();
    p->bSavePedalPresetClick();
    ASSERT_TRUE(w.WaitSent(1));
    TShapingConfig sent = CurveToConfig(BuiltInCurve(ShapingPreset::Linear));
    sent.TravelRanges[3] = 65535;
    sent.TravelRanges[4] = 0;
    EXPECT_EQ(Head(w.Sent()[0], 64),
              WriteFrame(Bytes({0x14, 0x40, 0x02, 0x01, 0x00, 0x00, 0x08, 0x34}), Wire(sent)));
    EXPECT_TRUE(w.Sent()[0].Valid);
    // The pedals take the points; the axis's range and buffering values stay theirs.
    TShapingConfig held = AxisCurve(2);
    held.TravelRanges = sent.TravelRanges;
    EXPECT_EQ(w.box.Firmware->Record(1, 2), Wire(held));
    EXPECT_FALSE(QDir(w.dir.filePath("presets")).exists()); // a built-in curve goes nowhere else

    // Added as a user preset, then saved again while it is selected: its file follows.
    p->AskName = [](const QString &, const QString &, QString &value) {
        value = QStringLiteral("Mine");
        return true;
    };
    p->AddPresetClick();
    EXPECT_EQ(p->cPedalPresets->itemText(6), "Mine");
    p->Presets().SetItemIndex(6);
    curve[10] = 1234;
    p->PedalChart->SetPoints(curve);
    p->bSavePedalPresetClick();
    EXPECT_EQ((*LoadPresetCurve("pedal-ry", 0))[10], 1234);

    // Fewer points: nothing is sent.
    w.Settle();
    w.box.Firmware->ClearFrames();
    p->PedalChart->SetPoints(TCurvePoints(20, 1.0));
    p->bSavePedalPresetClick();
    w.Settle();
    EXPECT_TRUE(w.Sent().empty());
    EXPECT_FALSE(log.Window().filter("Invalid number of chart points").isEmpty());
}

TEST(PedalPage, PresetButtonsLeaveBuiltInItemsAlone)
{
    PedalWorld w;
    Settings s(w.dir);
    s.config->WriteInteger(QStringLiteral("PPresetsRX"), QStringLiteral("Total"), 1);
    PlugPedals(w);
    auto *p = w.page.get();
    ChooseAxis(*p, 1);
    int asked = 0;
    p->AskName = [&asked](const QString &, const QString &, QString &value) {
        ++asked;
        value = QStringLiteral("X");
        return true;
    };
    // Delete and Rename clicked with "Select Preset" or a built-in curve selected (before the
    // buttons' enabled state caught up) change nothing.
    for (int item : {0, 2}) {
        p->Presets().SetItemIndex(item);
        p->DeletePresetClick();
        p->RenamePresetClick();
    }
    EXPECT_EQ(asked, 0);
    EXPECT_EQ(s.config->ReadInteger("PPresetsRX", "Total", -1), 1);
    EXPECT_EQ(p->cPedalPresets->count(), 7);
    EXPECT_FALSE(p->bDeletePPreset->isEnabled());
    p->Presets().SetItemIndex(6);
    EXPECT_TRUE(p->bDeletePPreset->isEnabled());
    // Deleting a user preset selects "Select Preset" without clearing the chart.
    p->PedalChart->SetPoints(BuiltInCurve(ShapingPreset::Sine1));
    p->DeletePresetClick();
    EXPECT_EQ(p->cPedalPresets->currentIndex(), 0);
    EXPECT_EQ(p->cPedalPresets->count(), 6);
    EXPECT_EQ(p->PedalChart->Points().size(), 21u);
    EXPECT_EQ(s.config->ReadInteger("PPresetsRX", "Total", -1), 0);
}

TEST(PedalPage, CalibrationAxesAndManualRangeFrames)
{
    PedalWorld w;
    DeviceLogCapture log;
    PlugPedals(w);
    auto *p = w.page.get();
    w.box.Firmware->ClearFrames();
    p->bCalibPedalClick();
    EXPECT_FALSE(log.Window().filter("Please select an axis to calibrate").isEmpty());
    EXPECT_EQ(p->bCalibPedal->text(), "Calibrate");
    ChooseAxis(*p, 2);
    ASSERT_TRUE(ProcessUntil([&] { return w.Dev().RequestQ.Value("244") == "0"; }));
    w.Settle();
    w.box.Firmware->ClearFrames();
    p->bCalibPedalClick();
    EXPECT_EQ(p->bCalibPedal->text(), "Finish");
    EXPECT_TRUE(p->Calibrating());
    for (QWidget *c : std::initializer_list<QWidget *>{p->cPedalAxis, p->bConfigAxes, p->bLoadPedalPreset,
                                                       p->bSavePedalPreset, p->cPedalPresets})
        EXPECT_FALSE(c->isEnabled()) << c->objectName().toStdString();
    p->bCalibPedalClick();
    EXPECT_EQ(p->bCalibPedal->text(), "Calibrate");
    EXPECT_TRUE(p->cPedalAxis->isEnabled());

    p->chkEnableRZ->setChecked(true);
    p->chkEnableZ->setChecked(false);
    p->bSaveAxesClick();
    p->edtSetPedalMax->setValue(400);
    p->edtSetPedalMin->setValue(500);
    EXPECT_EQ(p->edtSetPedalMax->value(), 501);
    p->bSetPedalMinMaxClick();
    ASSERT_TRUE(w.WaitSent(4));
    const auto frames = w.Sent();
    EXPECT_EQ(Head(frames[0], 12), Bytes({0x14, 0x0C, 0x02, 0x06, 0x2E, 0xFC, 0x08, 0x00, 0, 0, 0, 0}));
    EXPECT_EQ(Head(frames[1], 12), Bytes({0x14, 0x0C, 0x02, 0x07, 0x00, 0xFC, 0x08, 0x00, 0, 0, 0, 0}));
    EXPECT_EQ(Head(frames[2], 16),
              WriteFrame(Bytes({0x14, 0x10, 0x00, 0x01, 0xC0, 0x00, 0x08, 0x04}), Bytes({1, 1, 1, 0})));
    EXPECT_EQ(Head(frames[3], 16), WriteFrame(Bytes({0x14, 0x10, 0x02, 0x01, 0xC2, 0x00, 0x08, 0x04}),
                                              Bytes({0xF4, 0x01, 0xF5, 0x01})));
    for (const auto &f : frames)
        EXPECT_TRUE(f.Valid) << f.Error.toStdString();

    // A calibration result is shown whenever it comes.
    w.box.Firmware->SendReport(Bytes({0x41, 46, 0, 0x10, 0x00, 0xF0, 0xFF}));
    ASSERT_TRUE(ProcessUntil([&] { return p->PedalAxisMax->text() == "65520"; }))
        << p->PedalAxisMax->text().toStdString();
    EXPECT_EQ(p->PedalAxisMin->text(), "16");
}

// Types over the whole text of an edit, as a user who selected it first; the number is not taken yet.
void TypeOver(QSpinBox *edit, const char *text)
{
    QTest::keyClick(edit, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClicks(edit, QString::fromLatin1(text));
}

// What the user types is what Set sends: the maximum is not adjusted on its way to 60000 ("6" is
// below the minimum), and the pedals then read the range back as the axis's calibrated range.
TEST(PedalPage, ManualRangeSendsWhatIsTyped)
{
    PedalWorld w;
    PlugPedals(w);
    auto *p = w.page.get();
    ChooseAxis(*p, 1);
    // The axis's curve as it was, shown before the range is typed: a late reply of that read
    // must not be taken for the read below.
    ASSERT_TRUE(ProcessUntil(
        [&] { return w.Dev().RequestQ.Value("243") == "0" && p->PedalAxisMax->text() == "60001"; }));
    ASSERT_TRUE(ProcessUntil([&] { return p->bSetPedalMinMax->isEnabled(); }));
    TypeOver(p->edtSetPedalMin, "1000");
    QTest::keyClick(p->edtSetPedalMin, Qt::Key_Return);
    TypeOver(p->edtSetPedalMax, "60000");
    EXPECT_EQ(p->edtSetPedalMax->text(), "60000");
    QTest::keyClick(p->edtSetPedalMax, Qt::Key_Return);
    EXPECT_EQ(p->edtSetPedalMax->value(), 60000);
    w.Settle();
    w.box.Firmware->ClearFrames();
    QTest::mouseClick(p->bSetPedalMinMax, Qt::LeftButton);
    ASSERT_TRUE(w.WaitSent(1));
    EXPECT_EQ(Head(w.Sent()[0], 16), WriteFrame(Bytes({0x14, 0x10, 0x01, 0x01, 0xC2, 0x00, 0x08, 0x04}),
                                                Bytes({0xE8, 0x03, 0x60, 0xEA})));
    EXPECT_TRUE(w.Sent()[0].Valid);

    // Read again: the throttle's curve carries the range.
    p->PedalAxisMin->setText(QStringLiteral("-"));
    QTest::mouseClick(p->bLoadPedalPreset, Qt::LeftButton);
    ASSERT_TRUE(
        ProcessUntil([&] { return w.Dev().RequestQ.Value("243") == "0" && p->PedalAxisMin->text() != "-"; }));
    EXPECT_EQ(p->PedalAxisMin->text(), "1000");
    EXPECT_EQ(p->PedalAxisMax->text(), "60000");
}

// The maximum becomes the minimum + 1 once an edit that put it below is finished, however it ends.
TEST(PedalPage, RangeRuleRunsWhenTheEditIsFinished)
{
    const struct
    {
        const char *how;
        std::function<void(TFramePedal &)> finish;
    } ways[] = {
        {"Enter", [](TFramePedal &p) { QTest::keyClick(p.edtSetPedalMin, Qt::Key_Return); }},
        {"focus out",
         [](TFramePedal &p) {
             QFocusEvent out(QEvent::FocusOut, Qt::TabFocusReason);
             QCoreApplication::sendEvent(p.edtSetPedalMin, &out);
         }},
        {"Set", [](TFramePedal &p) { QTest::mouseClick(p.bSetPedalMinMax, Qt::LeftButton); }},
    };
    PedalWorld w;
    PlugPedals(w);
    auto *p = w.page.get();
    ChooseAxis(*p, 2);
    ASSERT_TRUE(ProcessUntil([&] { return p->bSetPedalMinMax->isEnabled(); }));
    for (const auto &way : ways) {
        SCOPED_TRACE(way.how);
        TypeOver(p->edtSetPedalMin, "0");
        QTest::keyClick(p->edtSetPedalMin, Qt::Key_Return);
        TypeOver(p->edtSetPedalMax, "400");
        QTest::keyClick(p->edtSetPedalMax, Qt::Key_Return);
        w.Settle();
        w.box.Firmware->ClearFrames();
        TypeOver(p->edtSetPedalMin, "500");
        EXPECT_EQ(p->edtSetPedalMax->value(), 400);
        way.finish(*p);
        EXPECT_EQ(p->edtSetPedalMin->value(), 500);
        EXPECT_EQ(p->edtSetPedalMax->value(), 501);
    }
    // Set sent what the edits then read.
    ASSERT_TRUE(w.WaitSent(1));
    EXPECT_EQ(Head(w.Sent()[0], 16), WriteFrame(Bytes({0x14, 0x10, 0x02, 0x01, 0xC2, 0x00, 0x08, 0x04}),
                                                Bytes({0xF4, 0x01, 0xF5, 0x01})));

    // An arrow step below the minimum sets the maximum back to the minimum + 1.
    TypeOver(p->edtSetPedalMax, "500");
    QTest::keyClick(p->edtSetPedalMax, Qt::Key_Return);
    EXPECT_EQ(p->edtSetPedalMax->value(), 500); // equal to the minimum is not below it
    QTest::keyClick(p->edtSetPedalMax, Qt::Key_Down);
    EXPECT_EQ(p->edtSetPedalMax->value(), 501);
    QTest::keyClick(p->edtSetPedalMax, Qt::Key_Up);
    EXPECT_EQ(p->edtSetPedalMax->value(), 502);
}

// "Set" with no axis writes to axis 0, the placeholder no real axis uses.
TEST(PedalPage, SetWithoutAnAxisWritesAxisZero)
{
    PedalWorld w;
    DeviceLogCapture log;
    PlugPedals(w);
    auto *p = w.page.get();
    ASSERT_EQ(p->cPedalAxis->currentIndex(), 0);
    ASSERT_TRUE(ProcessUntil([&] { return p->bSetPedalMinMax->isEnabled(); }));
    w.Settle();
    w.box.Firmware->ClearFrames();
    QTest::mouseClick(p->bSetPedalMinMax, Qt::LeftButton);
    ASSERT_TRUE(w.WaitSent(1));
    EXPECT_EQ(Head(w.Sent()[0], 16), WriteFrame(Bytes({0x14, 0x10, 0x00, 0x01, 0xC2, 0x00, 0x08, 0x04}),
                                                Bytes({0x00, 0x00, 0xFF, 0xFF})));
    EXPECT_TRUE(log.Window().filter("No axis selected.").isEmpty());
}

// "Select Axis" names no axis: what works on one axis warns and sends nothing.
TEST(PedalPage, AxisActionsWithoutAnAxisWarnAndSendNothing)
{
    const struct
    {
        const char *button;
        const char *warning;
    } cases[] = {{"bCalibPedal", "Please select an axis to calibrate"}};
    PedalWorld w;
    Settings s(w.dir);
    PlugPedals(w);
    auto *p = w.page.get();
    ASSERT_EQ(p->cPedalAxis->currentIndex(), 0);
    for (const auto &c : cases) {
        w.Settle();
        w.box.Firmware->ClearFrames();
        DeviceLogCapture log;
        auto *button = p->findChild<QPushButton *>(QString::fromLatin1(c.button));
        ASSERT_TRUE(button && button->isEnabled()) << c.button;
        button->click();
        EXPECT_TRUE(ProcessUntil([&] { return !log.Window().filter(c.warning).isEmpty(); })) << c.button;
        w.Settle();
        EXPECT_TRUE(w.Sent().empty()) << c.button;
    }
    // Save's button waits for a curve; its handler says the same.
    DeviceLogCapture log;
    p->bSavePedalPresetClick();
    EXPECT_FALSE(log.Window().filter("No axis selected.").isEmpty());
    w.Settle();
    EXPECT_TRUE(w.Sent().empty());
}

// Live data whose 32-bit value at `offset` is v (the axis a calibration measures).
std::vector<std::uint8_t> AxisAt(std::size_t size, std::size_t offset, std::uint32_t v)
{
    std::vector<std::uint8_t> live(size, 0);
    PutU32LE(live.data() + offset, v);
    return live;
}

// Calibrate, sweep the axis, Finish: the labels follow the range the device reports, and the range
// is the axis's calibrated range when its curve is read, also after a replug.
template <class World>
void CalibrateEndToEnd(World &w, QPushButton *calibrate, QLabel *min, QLabel *max, std::size_t liveSize,
                       std::size_t offset, std::uint8_t chainEnd, const std::function<void()> &readCurve)
{
    const auto shows = [&](const char *lo, const char *hi) {
        return ProcessUntil([&] { return min->text() == lo && max->text() == hi; });
    };
    ASSERT_TRUE(ProcessUntil([&] { return calibrate->isEnabled(); }));
    w.box.Firmware->SetLiveData(AxisAt(liveSize, offset, 30000));
    QTest::mouseClick(calibrate, Qt::LeftButton);
    ASSERT_EQ(calibrate->text(), "Finish");
    EXPECT_TRUE(shows("30000", "30000")) << min->text().toStdString() << ".." << max->text().toStdString();
    w.box.Firmware->SetLiveData(AxisAt(liveSize, offset, 21000));
    EXPECT_TRUE(shows("21000", "30000")) << min->text().toStdString() << ".." << max->text().toStdString();
    w.box.Firmware->SetLiveData(AxisAt(liveSize, offset, 47000));
    EXPECT_TRUE(shows("21000", "47000")) << min->text().toStdString() << ".." << max->text().toStdString();
    QTest::mouseClick(calibrate, Qt::LeftButton);
    ASSERT_EQ(calibrate->text(), "Calibrate");
    ASSERT_TRUE(ProcessUntil([&] { return !w.box.Firmware->Calibrating(); }));

    // Read again, then after a replug: the stored range.
    for (const char *when : {"read again", "after a replug"}) {
        SCOPED_TRACE(when);
        min->setText(QStringLiteral("-"));
        readCurve();
        EXPECT_TRUE(shows("21000", "47000"))
            << min->text().toStdString() << ".." << max->text().toStdString();
        if (std::string(when) == "read again") {
            w.Settle();
            w.box = ReplugFirmwareDevice(*w.backend, w.box);
            // Back: the page's chain has run out on the device plugged in again.
            ASSERT_TRUE(ProcessUntil([&] {
                for (const auto &f : w.box.Firmware->FramesWith(FirmwareAction::Ack))
                    if (f.RequestID == chainEnd)
                        return true;
                return false;
            }));
        }
    }
}

TEST(PedalPage, CalibrationShowsTheSweptRangeAndFinishKeepsIt)
{
    PedalWorld w;
    PlugPedals(w);
    auto *p = w.page.get();
    ChooseAxis(*p, 3); // the clutch: RZ at 12
    ASSERT_TRUE(ProcessUntil([&] { return w.Dev().RequestQ.Value("245") == "0"; }));
    CalibrateEndToEnd(w, p->bCalibPedal, p->PedalAxisMin, p->PedalAxisMax, TPedal::Size, 12, 0xF8, [&] {
        // After a replug the page starts without an axis.
        if (p->cPedalAxis->currentIndex() != 3)
            ChooseAxis(*p, 3);
        else
            QTest::mouseClick(p->bLoadPedalPreset, Qt::LeftButton);
    });
}

TEST(HandbrakePage, CalibrationShowsTheSweptRangeAndFinishKeepsIt)
{
    HandbrakeWorld w;
    w.Prepare = [](TVirtualFirmware &fw) { fw.SetRecord(1, 0, Wire(AxisCurve(7))); };
    w.Plug({1, 0, 6, 0});
    auto *p = w.page.get();
    ASSERT_TRUE(ProcessUntil([&] { return w.Dev().RequestQ.Value("242") == "0"; }));
    CalibrateEndToEnd(w, p->bCalibHandbrake, p->HBRxMin, p->HBRxMax, 4, 0, 0xF2, [&] {
        ASSERT_TRUE(ProcessUntil([&] { return p->bLoadHBPreset->isEnabled(); }));
        QTest::mouseClick(p->bLoadHBPreset, Qt::LeftButton);
    });
}

TEST(PedalPage, LiveBarsAndTraceFollowTheAxes)
{
    PedalWorld w;
    Settings s(w.dir);
    PlugPedals(w);
    auto *p = w.page.get();
    ChooseAxis(*p, 2);
    ASSERT_TRUE(ProcessUntil([&] { return p->PedalChart->Points().size() == 21; }));
    // RX 50 %, RY 25 %, RZ above 16 bits (full bar), Z 0.
    std::vector<std::uint8_t> live(16, 0);
    PutU32LE(live.data() + 4, 32768);
    PutU32LE(live.data() + 8, 16384);
    PutU32LE(live.data() + 12, 70000);
    w.box.Firmware->SetLiveData(live);
    w.box.Firmware->StartStream(1000);
    ASSERT_TRUE(
        ProcessUntil([&] { return p->PedalRX->value() == 50 && p->PedalChart->TracePoints().size() >= 2; }));
    w.box.Firmware->StopStream();
    EXPECT_EQ(p->PedalRY->value(), 25);
    EXPECT_EQ(p->PedalRZ->value(), 100);
    EXPECT_EQ(p->PedalZ->value(), 0);
    EXPECT_EQ(p->PedalChart->TracePoints().front().y(), 16384);
}

// A live report taken while no axis was chosen, painted only after the chosen axis's curve came:
// the range the curve brought stays.
TEST(PedalPage, ALateLiveReportWithoutAnAxisLeavesTheCurvesRange)
{
    PedalWorld w;
    PlugPedals(w);
    auto *p = w.page.get();
    auto *liveTimer = p->findChild<TWakeTimer *>(QStringLiteral("LiveTimer"));
    ASSERT_NE(liveTimer, nullptr);
    // The paint of this report is held back until the curve is shown.
    liveTimer->SetOpen(false);
    QSignalSpy painted(p, &TShapingPage::LiveReadout);
    std::vector<std::uint8_t> live(16, 0);
    p->HandlePedalReport(w.Dev().HidDev(), 0x01, live.data(), static_cast<std::uint16_t>(live.size()));
    ChooseAxis(*p, 1);
    ASSERT_TRUE(ProcessUntil([&] { return p->PedalAxisMax->text() == "60001"; }));
    ASSERT_EQ(p->PedalAxisMin->text(), "100") << "set-up: the curve's range is shown before the held paint";
    liveTimer->SetOpen(true);
    ASSERT_TRUE(ProcessUntil([&] { return painted.count() == 1; }));
    EXPECT_EQ(p->PedalAxisMin->text(), "100");
    EXPECT_EQ(p->PedalAxisMax->text(), "60001");

    // Back to "Select Axis": the next paint shows that no axis is chosen.
    ChooseAxis(*p, 0);
    p->HandlePedalReport(w.Dev().HidDev(), 0x01, live.data(), static_cast<std::uint16_t>(live.size()));
    ASSERT_TRUE(ProcessUntil([&] { return painted.count() == 2; }));
    EXPECT_EQ(p->PedalAxisMin->text(), "-");
    EXPECT_EQ(p->PedalAxisMax->text(), "-");
}

TEST(PedalPage, TraceSlidesAfter21PointsAndBarsMoveOncePerWindow)
{
    TSampler window;
    window.Init(10);
    for (int i = 0; i < 9; ++i)
        EXPECT_EQ(UpdateAxisBar(window, 65535), -1);
    EXPECT_EQ(UpdateAxisBar(window, 0), 89); // 9 * 65535 div 10 = 58981, 89.99 % truncated
    EXPECT_EQ(UpdateAxisBar(window, 1), -1);

    TShapingChart chart;
    for (int i = 0; i < 22; ++i)
        chart.PushChartSample(static_cast<std::uint16_t>(i));
    const auto pts = chart.TracePoints();
    ASSERT_EQ(pts.size(), 21);
    EXPECT_EQ(pts.front(), QPointF(0, 1));
    EXPECT_EQ(pts.back(), QPointF(20, 21));
}

// A point at an end of either axis shows its whole marker inside the plot, at every size the chart
// can take; the axes still end their ticks at 0 and 65535, and at point 20.
TEST(PedalPage, PointsAtTheEndsOfTheAxesShowWholeInsideThePlot)
{
    for (const QSize size : {QSize(360, 240), QSize(600, 400), QSize(1000, 320)}) {
        TShapingChart chart;
        chart.resize(size);
        chart.show();
        ASSERT_TRUE(ProcessUntil([&] { return chart.isVisible(); }));
        TCurvePoints points(ShapingPoints, 30000.0);
        points.front() = 0;
        points[10] = 65535;
        points.back() = 65535;
        chart.SetPoints(points);
        QCoreApplication::processEvents();
        const QRectF plot =
            chart.mapFromScene(chart.chart()->mapToScene(chart.chart()->plotArea())).boundingRect();
        const double r = chart.CurveSeries()->markerSize() / 2;
        for (int i : {0, 10, ShapingPoints - 1}) {
            const QPointF p = chart.PointPosition(i);
            EXPECT_TRUE(plot.contains(QRectF(p - QPointF(r, r), QSizeF(2 * r, 2 * r))))
                << size.width() << "x" << size.height() << " point " << i << " at " << p.x() << "," << p.y()
                << " plot " << plot.top() << ".." << plot.bottom();
        }
    }
}

// A curve cleared from the chart (another axis, another device) leaves none of its points on the
// screen.
TEST(PedalPage, AClearedCurveLeavesNoMarkerOnScreen)
{
    TShapingChart chart;
    chart.resize(600, 400);
    chart.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&chart));
    const auto curvePixels = [&] {
        // What the screen shows, not a fresh rendering of the widget.
        const QImage shown = chart.screen()->grabWindow(chart.winId()).toImage();
        const QColor curve = chart.CurveSeries()->color();
        int n = 0;
        for (int y = 0; y < shown.height(); ++y)
            for (int x = 0; x < shown.width(); ++x)
                n += shown.pixelColor(x, y) == curve;
        return n;
    };
    TCurvePoints points(ShapingPoints, 65535.0);
    points.front() = 0;
    points[20] = 33000;
    chart.SetPoints(points);
    ASSERT_TRUE(ProcessUntil([&] { return curvePixels() > 0; }));
    chart.ClearAll();
    EXPECT_TRUE(ProcessUntil([&] { return curvePixels() == 0; })) << curvePixels() << " pixels of the curve";
}

TEST(PedalPage, DraggingPicksThePointWithinFivePixelsAndClamps)
{
    TShapingChart chart;
    chart.resize(600, 400);
    chart.show();
    ASSERT_TRUE(ProcessUntil([&] { return chart.isVisible(); }));
    chart.SetPoints(BuiltInCurve(ShapingPreset::Linear));
    QCoreApplication::processEvents();
    const QPointF p5 = chart.PointPosition(5);
    chart.ChartMouseDown(p5 + QPointF(3, 4));
    EXPECT_EQ(chart.DragIdx, 5);
    EXPECT_TRUE(chart.FDragging);
    chart.ChartMouseMove(QPointF(p5.x(), -500));
    EXPECT_EQ(chart.Points()[5], 65535);
    chart.ChartMouseMove(QPointF(p5.x(), 5000));
    EXPECT_EQ(chart.Points()[5], 0);
    EXPECT_EQ(chart.Points()[6], BuiltInCurve(ShapingPreset::Linear)[6]);
    chart.ChartMouseUp();
    EXPECT_FALSE(chart.FDragging);
    chart.ChartMouseMove(QPointF(p5.x(), -500));
    EXPECT_EQ(chart.Points()[5], 0);

    chart.ChartMouseDown(chart.PointPosition(8) + QPointF(6, 0));
    EXPECT_EQ(chart.DragIdx, -1);
    EXPECT_FALSE(chart.FDragging);
    // Two points within reach: the lower index wins.
    chart.SetPoints(TCurvePoints(21, 1000.0));
    chart.ChartMouseDown((chart.PointPosition(2) + chart.PointPosition(3)) / 2);
    if (QLineF(chart.PointPosition(2), chart.PointPosition(3)).length() <= 10) {
        EXPECT_EQ(chart.DragIdx, 2);
    }
}

TEST(HandbrakePage, ChainCurveUploadAndCalibration)
{
    HandbrakeWorld w;
    Settings s(w.dir);
    SetCaptureSwitches(true, false, false);
    w.Prepare = [](TVirtualFirmware &fw) { fw.SetRecord(1, 0, Wire(AxisCurve(7))); };
    w.Plug({1, 0, 6, 0});
    auto *p = w.page.get();
    ASSERT_TRUE(
        ProcessUntil([&] { return p->HBChart->Points().size() == 21 && p->HBRxMax->text() == "60007"; }));
    ASSERT_TRUE(ProcessUntil([&] { return w.Dev().RequestQ.Value("242") == "0"; }));
    w.Settle();
    const std::vector<std::vector<std::uint8_t>> expected = {Read(0, 0x00, 0xF1, 7), Ack(0xF1, 7),
                                                             Read(0, 0x01, 0xF2, 7), Ack(0xF2, 7)};
    ASSERT_TRUE(w.WaitFrames(expected.size()));
    EXPECT_EQ(Heads(w.Frames()), expected);
    EXPECT_EQ(HandbrakeRBufCount.load(), 12);
    EXPECT_EQ(w.Trace().filter("[A3DE][IN][HCONF]").size(), 1);
    EXPECT_EQ(p->cHandbrakeSelector->itemText(0), "Select Handbrake");

    // Sine 2 to the handbrake's profile 4.
    p->Presets().SetItemIndex(ShapingPreset::Sine2);
    p->PresetsChange();
    w.box.Firmware->ClearFrames();
    p->bSaveHandbrakePresetClick();
    p->bCalibHandbrakeClick();
    EXPECT_EQ(p->bCalibHandbrake->text(), "Finish");
    p->bCalibHandbrakeClick();
    ASSERT_TRUE(w.WaitSent(3));
    const auto frames = w.Sent();
    EXPECT_EQ(Head(frames[0], 64), WriteFrame(Bytes({0x14, 0x40, 0x04, 0x01, 0x00, 0x00, 0x07, 0x34}),
                                              Wire(CurveToConfig(BuiltInCurve(ShapingPreset::Sine2)))));
    EXPECT_EQ(Head(frames[1], 12), Bytes({0x14, 0x0C, 0x00, 0x06, 0x1E, 0x00, 0x07, 0x00, 0, 0, 0, 0}));
    EXPECT_EQ(Head(frames[2], 12), Bytes({0x14, 0x0C, 0x00, 0x07, 0x00, 0x00, 0x07, 0x00, 0, 0, 0, 0}));
    for (const auto &f : frames)
        EXPECT_TRUE(f.Valid) << f.Error.toStdString();

    // "Load" reads the uploaded curve back.
    p->HBChart->ClearAll();
    p->bLoadHBPresetClick();
    ASSERT_TRUE(ProcessUntil([&] { return p->HBChart->Points().size() == 21; }));
    EXPECT_EQ(p->HBChart->Points()[10], 65535);

    // A user preset of the handbrake: the upload rewrites its own file.
    p->AskName = [](const QString &, const QString &, QString &value) {
        value = QStringLiteral("HB");
        return true;
    };
    p->AddPresetClick();
    p->Presets().SetItemIndex(6);
    p->bSaveHandbrakePresetClick();
    EXPECT_TRUE(QFile::exists(w.dir.filePath("presets/handbrake/0/handbrake.json")));
    EXPECT_EQ(s.config->ReadString("HPresets", "Name0", ""), "HB");
}

TEST(HandbrakePage, ForceBarFollowsTheLiveReport)
{
    HandbrakeWorld w;
    w.Plug();
    auto *p = w.page.get();
    std::vector<std::uint8_t> live(4, 0);
    PutU32LE(live.data(), 49152);
    w.box.Firmware->SetLiveData(live);
    w.box.Firmware->StartStream(1000);
    ASSERT_TRUE(
        ProcessUntil([&] { return p->pHBForceBar->value() == 75 && p->HBChart->TracePoints().size() >= 1; }));
    w.box.Firmware->StopStream();
}

TEST(HandbrakePage, RequestsGoOutOnlyWhileThePageShows)
{
    HandbrakeWorld w(true, false);
    w.Plug();
    auto *p = w.page.get();
    p->SelectHandbrake(true);
    w.Settle();
    EXPECT_TRUE(w.Sent().empty());
    EXPECT_EQ(p->eHBAttributes->text(), "6699/A3DE");
    p->show();
    p->SelectHandbrake(true);
    ASSERT_TRUE(w.WaitSent(1));
    EXPECT_EQ(Head(w.Sent()[0], 12), Read(0, 0x00, 0xF1, 7));
}

// The settings file was deleted (a user resetting the program) and a preset of the user's still lies
// in presets/pedal-rx/0: a click on Add lists it and writes the new preset into the next folder.
TEST(PedalPage, APresetOnDiskWithNoSettingsFileSurvivesAnAdd)
{
    PedalWorld w;
    TShapingConfig mine = CurveToConfig(BuiltInCurve(ShapingPreset::Linear));
    mine.TravelRanges[10] = 1111;
    ASSERT_TRUE(QDir().mkpath(w.dir.filePath("presets/pedal-rx/0")));
    {
        QFile f(w.dir.filePath("presets/pedal-rx/0/pedal-rx.json"));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(Trec4Json<TShapingConfig>::Rec2J(mine).toUtf8());
    }
    Settings s(w.dir);
    ASSERT_FALSE(QFile::exists(w.dir.filePath("ZAVConfig.ini")));
    PlugPedals(w);
    auto *p = w.page.get();
    ChooseAxis(*p, 1);
    ASSERT_TRUE(ProcessUntil([&] { return p->PedalChart->Points().size() == 21; }));
    p->AskName = [](const QString &, const QString &, QString &value) {
        value = QStringLiteral("Mine");
        return true;
    };
    ASSERT_TRUE(p->bAddPPreset->isEnabled());
    QTest::mouseClick(p->bAddPPreset, Qt::LeftButton);
    const auto curve0 = LoadPresetCurve("pedal-rx", 0);
    ASSERT_TRUE(curve0);
    EXPECT_EQ((*curve0)[10], 1111);
    EXPECT_TRUE(LoadPresetCurve("pedal-rx", 1));
    EXPECT_EQ(s.config->ReadInteger("PPresetsRX", "Total", -1), 2);
    EXPECT_EQ(s.config->ReadString("PPresetsRX", "Name1", ""), "Mine");
    ASSERT_EQ(p->cPedalPresets->count(), 8);
    EXPECT_EQ(p->cPedalPresets->itemText(6), "User 1");
    EXPECT_EQ(p->cPedalPresets->itemText(7), "Mine");
}

namespace {

// Holds the reader thread in the protocol's waits (the 150 + 20 ms before an acknowledgement)
// until the test lets it go, so a user's action falls into them for sure.
struct WaitGate
{
    std::mutex mutex;
    std::condition_variable_any changed;
    bool open = true;
    int waiting = 0;

    TDelayFn Fn()
    {
        return [this](int, std::stop_token stop) {
            std::unique_lock lock(mutex);
            ++waiting;
            const bool ok = changed.wait(lock, stop, [this] { return open; });
            --waiting;
            return ok;
        };
    }
    void Set(bool o)
    {
        {
            std::lock_guard lock(mutex);
            open = o;
        }
        changed.notify_all();
    }
    int Waiting()
    {
        std::lock_guard lock(mutex);
        return waiting;
    }
};

} // namespace

// A second read of the curve on show, asked before the first one is over, is answered and shown:
// the device's curve as it is at the second read, nothing left awaited, nothing given up.
TEST(PedalPage, SecondCurveReadBeforeTheFirstIsAcknowledgedIsShown)
{
    enum class Second { Load, AxisAgain };
    enum class When { BeforeTheReply, BeforeTheAcknowledgement };
    struct Case
    {
        const char *name;
        Second second;
        When when;
    };
    const Case cases[] = {
        {"Load before the first reply came", Second::Load, When::BeforeTheReply},
        {"axis chosen again before the first reply came", Second::AxisAgain, When::BeforeTheReply},
        {"Load while the first reply waits for its acknowledgement", Second::Load,
         When::BeforeTheAcknowledgement},
        {"axis chosen again while the first reply waits for its acknowledgement", Second::AxisAgain,
         When::BeforeTheAcknowledgement},
    };
    // The brake's curve after the first read: another shape, another calibrated range.
    TShapingConfig changed = AxisCurve(2);
    for (int i = 0; i < ShapingPoints; ++i)
        changed.TravelRanges[static_cast<std::size_t>(i)] = static_cast<std::uint16_t>(3000 * i + 7);
    changed.CalRpt.AxisMax = 61234;

    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        WaitGate gate;
        PedalWorld w;
        PlugPedals(w);
        DeviceLogCapture log;
        std::atomic<std::int64_t> now{1000};
        w.Dev().SetReplyClock([&now] { return now.load(); });
        w.Dev().SetDelay(gate.Fn());
        const auto guard = qScopeGuard([&] { gate.Set(true); });
        auto *p = w.page.get();
        auto &fw = *w.box.Firmware;
        fw.ClearFrames();

        if (c.when == When::BeforeTheReply)
            fw.HoldReplies();
        else
            gate.Set(false);
        ChooseAxis(*p, 2);
        if (c.when == When::BeforeTheReply) {
            ASSERT_TRUE(ProcessUntil([&] { return fw.HeldReplies() == 1; }));
        } else {
            ASSERT_TRUE(
                ProcessUntil([&] { return gate.Waiting() == 1 && p->PedalChart->Points().size() == 21; }));
            EXPECT_EQ(p->PedalChart->Points()[20], 20002);
        }
        fw.SetRecord(1, 2, Wire(changed));
        if (c.second == Second::Load) {
            ASSERT_TRUE(p->bLoadPedalPreset->isEnabled());
            QTest::mouseClick(p->bLoadPedalPreset, Qt::LeftButton);
        } else {
            emit p->cPedalAxis->activated(2);
        }
        ASSERT_TRUE(ProcessUntil([&] {
            const auto reads = fw.FramesWith(FirmwareAction::Read);
            return std::count_if(reads.begin(), reads.end(),
                                 [](const auto &f) { return f.RequestID == 0xF4; }) == 2;
        }));
        if (c.when == When::BeforeTheReply)
            fw.ReleaseReplies();
        else
            gate.Set(true);

        ASSERT_TRUE(ProcessUntil([&] {
            const auto points = p->PedalChart->Points();
            return points.size() == 21 && points[20] == 60007 && p->PedalAxisMax->text() == "61234" &&
                   w.Dev().RequestQ.Value("244") == "0";
        })) << "last point "
            << (p->PedalChart->Points().empty() ? -1 : p->PedalChart->Points()[20]);
        w.Settle();
        EXPECT_TRUE(w.Dev().AwaitedReplies().empty());
        EXPECT_FALSE(w.Dev().Requests.Contains(244));
        const auto acks = [&] {
            const auto heads = Heads(w.Frames());
            return std::count(heads.begin(), heads.end(), Ack(0xF4, 8));
        };
        ASSERT_TRUE(ProcessUntil([&] { return acks() >= 1; }));
        EXPECT_EQ(acks(), 1);
        // Long after: nothing was waited on in vain.
        now += 100 * TRequestBook::ReplyTimeoutMs;
        w.Dev().CheckReplyTimeouts();
        EXPECT_TRUE(log.Window().filter(QStringLiteral("No reply")).isEmpty())
            << log.Window().join('\n').toStdString();
    }
}
