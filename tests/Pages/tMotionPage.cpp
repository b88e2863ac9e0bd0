/*
 * Tests of the motion platform page against an emulated device. They cover the layout of the
 * motion config, belt tension and status records, and the start-up chain that reads the firmware
 * version and both records. They also cover how status reports are decoded and painted, the Apply
 * and Save frames, and the monitor timer that enables buttons and drives the actuator blink. Feed
 * hands a report to the page and waits until it is painted, and RunChain plugs the device and
 * waits for the chain to finish. Most page tests call RunChain, clear the captured frames before
 * the action they check, and compare frame heads with the byte constants here.
 */
#include "ButtonBoxWorld.h"
#include "ChannelSpy.h"
#include "Devices/DeviceTestSupport.h"

#include "Foundation/uLog.h"
#include "Pages/fMotion.h"
#include "Services/uRangeSlider.h"

#include <QComboBox>
#include <QDoubleSpinBox>
#include <QGroupBox>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QSlider>
#include <QSpinBox>
#include <QTimer>
#include <QToolButton>

#include <atomic>
#include <thread>

namespace {

using MotionWorld = DevicePageWorld<TFrameMotion, TDeviceType::typMotion, MotionFirmware, 0xA3DD>;

// Expected leading 12 bytes of the frames the start-up chain sends, in the order the arrival test
// lists them; the constants after them are the heads of the save and actuator command frames.
const std::vector<std::uint8_t> RFWVer =
    Bytes({0x14, 0x0C, 0x00, 0x00, 0x00, 0xF1, 0x0A, 0x00, 0xFF, 0xFF, 0xFF, 0xFF});
const std::vector<std::uint8_t> RMotionConf =
    Bytes({0x14, 0x0C, 0x00, 0x00, 0x01, 0xF2, 0x0A, 0x00, 0xFF, 0xFF, 0xFF, 0xFF});
const std::vector<std::uint8_t> RTensionConf =
    Bytes({0x14, 0x0C, 0x00, 0x00, 0x02, 0xC0, 0x0A, 0x00, 0xFF, 0xFF, 0xFF, 0xFF});
const std::vector<std::uint8_t> Ack241 =
    Bytes({0x14, 0x0C, 0x00, 0x90, 0x90, 0xF1, 0x0A, 0x00, 0xFF, 0xFF, 0xFF, 0xFF});
const std::vector<std::uint8_t> Ack242 =
    Bytes({0x14, 0x0C, 0x00, 0x90, 0x90, 0xF2, 0x0A, 0x00, 0xFF, 0xFF, 0xFF, 0xFF});
const std::vector<std::uint8_t> Ack192 =
    Bytes({0x14, 0x0C, 0x00, 0x90, 0x90, 0xC0, 0x0A, 0x00, 0xFF, 0xFF, 0xFF, 0xFF});
const std::vector<std::uint8_t> SaveMotionConf =
    Bytes({0x14, 0x0C, 0x00, 0x03, 0x00, 0xFD, 0x0A, 0x00, 0x00, 0x00, 0x00, 0x00});
const std::vector<std::uint8_t> ACalibrate =
    Bytes({0x14, 0x0C, 0x00, 0x06, 0x00, 0x00, 0x0A, 0x00, 0x00, 0x00, 0x00, 0x00});
const std::vector<std::uint8_t> APark =
    Bytes({0x14, 0x0C, 0x00, 0xA0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00});
const std::vector<std::uint8_t> ARun =
    Bytes({0x14, 0x0C, 0x00, 0xA1, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00});
const std::vector<std::uint8_t> AStop =
    Bytes({0x14, 0x0C, 0x00, 0xA2, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00});

// A write frame as a device sees it: header, record, CRC-32 of the record from the firmware's oracle.
std::vector<std::uint8_t> WriteFrame(std::vector<std::uint8_t> head, const std::vector<std::uint8_t> &record)
{
    head.insert(head.end(), record.begin(), record.end());
    const std::uint32_t crc = FirmwareCrc(record.data(), record.size());
    // The CRC is appended low byte first.
    for (int i = 0; i < 4; ++i)
        head.push_back(static_cast<std::uint8_t>(crc >> (8 * i)));
    return head;
}

// Six actuators, steps 10.., lengths 100.., PPR 2500, dead zone 15, "250 kHz", linear, smoothing 30,
// 4 pulses a loop.
TMotionDevConfig MotionRecord()
{
    TMotionDevConfig rec;
    rec.ActuatorCount = 6;
    // All MotionActuators slots are filled, even beyond ActuatorCount, so slot 8 gets step 18 and
    // length 108.
    for (std::size_t i = 0; i < MotionActuators; ++i) {
        rec.StrokeStep[i] = static_cast<std::uint8_t>(10 + i);
        rec.StrokeLength[i] = static_cast<std::uint16_t>(100 + i);
    }
    rec.PPR = 2500;
    rec.DeadZone = 15;
    rec.PulseFrequency = 4;
    rec.ActuatorType = 0;
    rec.CutoffFrequency = 30;
    rec.MaxPulsePerLoop = 4;
    return rec;
}

TBeltTensionConfig TensionRecord()
{
    // Encodes as 1, 1, 2, 2, 10, 80, 20, 11; once the page shows this record its belt tensioner
    // group is ticked, which RunChain waits for.
    return {true, 1, 2, 2, 10, 80, 20, 11};
}

template <class T> std::vector<std::uint8_t> Vec(const T &rec)
{
    // Copies the fixed-size encoding into a vector so it can be compared with frame payloads and
    // passed to Plug.
    const auto a = rec.Encode();
    return {a.begin(), a.end()};
}

std::vector<std::uint8_t> StatusBytes(std::uint8_t status, std::uint8_t online,
                                      std::array<std::uint8_t, MotionActuators> states = {},
                                      std::uint32_t pulseBase = 0)
{
    // MaxPulse[i] is pulseBase + i; FieldsSitAtTheirOffsets checks the layout: pulses from byte 0,
    // states from 36, status at 45 and online at 46.
    TMotionStatusReport r;
    r.ActuatorStates = states;
    for (std::size_t i = 0; i < MotionActuators; ++i)
        r.MaxPulse[i] = pulseBase + static_cast<std::uint32_t>(i);
    r.PlatformStatus = status;
    r.PlatformOnline = online;
    // Exactly Size bytes; Decode refuses one fewer.
    std::vector<std::uint8_t> b(TMotionStatusReport::Size);
    PutRecord(r, b.data());
    return b;
}

// Hands a status report to the page as the poller would and waits until it is painted.
void Feed(MotionWorld &w, const std::vector<std::uint8_t> &data)
{
    const std::uint64_t before = w.page->ShortReportsDropped();
    // Static, so the serial keeps counting across tests and each full report carries a value not
    // painted before.
    static int serial = 0;
    // A distinct pulse count per report tells when it was painted.
    std::vector<std::uint8_t> d = data;
    // Bytes 32 to 35 are MaxPulse[8], so a full report's last pulse slot is overwritten; only
    // reports of at least Size bytes get the serial.
    const bool full = d.size() >= TMotionStatusReport::Size;
    if (full)
        PutU32LE(d.data() + 32, static_cast<std::uint32_t>(++serial));
    w.page->HandleMotionReport(w.Dev().HidDev(), 1, d.data(), static_cast<std::uint16_t>(d.size()));
    // A full report is done once the page shows the serial; a short one is done once the drop
    // counter has risen by one.
    if (full)
        ASSERT_TRUE(
            ProcessUntil([&] { return w.page->ActuatorMaxPulse[8] == static_cast<std::uint32_t>(serial); }));
    else
        ASSERT_TRUE(ProcessUntil([&] { return w.page->ShortReportsDropped() == before + 1; }));
}

// Plugs the platform in while the page shows: the chain runs to its end and both records are shown.
void RunChain(MotionWorld &w)
{
    w.Plug({1, 2, 3, 4}, Vec(MotionRecord()), Vec(TensionRecord()));
    // The chain is finished when the request queue holds "0" under "192"; the records are shown
    // once the belt tensioner group is ticked.
    ASSERT_TRUE(ProcessUntil([&] { return w.Dev().RequestQ.Value("192") == "0"; }));
    ASSERT_TRUE(ProcessUntil([&] { return w.page->gBeltTensioner->isChecked(); }));
    w.Settle();
}

QPushButton *Button(MotionWorld &w, const char *name)
{
    // A button not found fails the test with its name and comes back null.
    auto *b = w.page->findChild<QPushButton *>(name);
    EXPECT_NE(b, nullptr) << name;
    return b;
}

} // namespace

TEST(MotionRecords, FieldsSitAtTheirOffsets)
{
    // Nine actuator slots are checked. Steps are at bytes 1 to 9, and lengths are 16-bit
    // low-byte-first values at 10 to 27 (0x0208 in 26 and 27). PPR is at 28 to 31, then one byte
    // each for DeadZone, PulseFrequency, ActuatorType and CutoffFrequency, and MaxPulsePerLoop is
    // low byte first at 36 to 39.
    TMotionDevConfig rec;
    rec.ActuatorCount = 9;
    for (std::size_t i = 0; i < MotionActuators; ++i) {
        rec.StrokeStep[i] = static_cast<std::uint8_t>(0xA0 + i);
        rec.StrokeLength[i] = static_cast<std::uint16_t>(0x0200 + i);
    }
    rec.PPR = 0xFFFFFFFF;
    rec.DeadZone = 15;
    rec.PulseFrequency = 11;
    rec.ActuatorType = 1;
    rec.CutoffFrequency = 99;
    rec.MaxPulsePerLoop = 0x01020304;
    const auto b = rec.Encode();
    EXPECT_EQ(b[0], 9);
    EXPECT_EQ(b[1], 0xA0);
    EXPECT_EQ(b[9], 0xA8);
    EXPECT_EQ(b[10], 0x00);
    EXPECT_EQ(b[11], 0x02);
    EXPECT_EQ(b[26], 0x08);
    EXPECT_EQ(b[27], 0x02);
    for (int i = 28; i < 32; ++i)
        EXPECT_EQ(b[static_cast<std::size_t>(i)], 0xFF);
    EXPECT_EQ(b[32], 15);
    EXPECT_EQ(b[33], 11);
    EXPECT_EQ(b[34], 1);
    EXPECT_EQ(b[35], 99);
    EXPECT_EQ((std::vector<std::uint8_t>{b[36], b[37], b[38], b[39]}), Bytes({0x04, 0x03, 0x02, 0x01}));
    EXPECT_EQ(TMotionDevConfig::Decode(b), rec);

    const auto t = TensionRecord().Encode();
    EXPECT_EQ(std::vector<std::uint8_t>(t.begin(), t.end()), Bytes({1, 1, 2, 2, 10, 80, 20, 11}));

    // MaxPulse[0] = 0x11223300 puts 0x00 at byte 0 and 0x11 at byte 3; states start at 36, status
    // is at 45 and online at 46, making 47 bytes.
    auto status = StatusBytes(5, 1, {2, 1, 0, 2, 2, 2, 0, 0, 0}, 0x11223300);
    EXPECT_EQ(status[0], 0x00);
    EXPECT_EQ(status[3], 0x11);
    EXPECT_EQ(status[36], 2);
    EXPECT_EQ(status[37], 1);
    EXPECT_EQ(status[45], 5);
    EXPECT_EQ(status[46], 1);
    EXPECT_TRUE(TMotionStatusReport::Decode(status).has_value());
    status.pop_back();
    EXPECT_FALSE(TMotionStatusReport::Decode(status).has_value()) << "46 bytes are no status report";
}

TEST(MotionRecords, StatusTexts)
{
    const std::vector<std::pair<int, const char *>> cases = {
        {0, "INITIALIZING"},  {1, "RUNNING_TO_MIN_POS"},
        {2, "AT_MIN_POS"},    {3, "RUNNING_TO_OFFSET_POS"},
        {4, "AT_OFFSET_POS"}, {5, "RUNNING"},
        {6, "IDLING"},        {7, "PARKING"},
        {8, "CALIBRATING"},   {9, "PARK"},
        {10, "CENTERING"},    {11, "UNKNOWN"},
        {255, "UNKNOWN"},     {-1, "UNKNOWN"}};
    // Values 0 to 10 have names; 11, 255 and -1 all read UNKNOWN.
    for (const auto &[value, text] : cases)
        EXPECT_EQ(MotionStatus::Text(value), text) << value;
}

TEST(MotionPage, ArrivalRunsTheChainAndShowsBothRecords)
{
    MotionWorld w;
    SetCaptureSwitches(true, false, false);
    RunChain(w);

    // Each read is followed by its acknowledgement: version first, then the motion config, then
    // the belt tension.
    const std::vector<std::vector<std::uint8_t>> expected = {RFWVer, Ack241,       RMotionConf,
                                                             Ack242, RTensionConf, Ack192};
    EXPECT_EQ(Heads(w.Frames()), expected);
    for (const auto &f : w.Frames())
        EXPECT_TRUE(f.Valid) << f.Error.toStdString();
    EXPECT_EQ(w.Dev().VersionString(), "1.2.3.4");
    EXPECT_EQ(w.page->MotionVIDPID->text(), "6699/A3DD");
    EXPECT_EQ(w.page->cMotionSelector->itemText(0), "Select Motion Device");
    // The version capture is traced once, and no line tagged with the product id appears before
    // it.
    EXPECT_TRUE(w.Trace().filter("[IN][FWVER]Header:[41 00 F1]Payload:[01 02 03 04]").size() == 1)
        << w.Trace().join('\n').toStdString();
    EXPECT_TRUE(w.Trace().filter("[A3DD][IN]").isEmpty()) << "no product id before the version capture";

    auto *p = w.page.get();
    EXPECT_EQ(p->cNumActuators->currentText(), "6");
    EXPECT_EQ(p->motionPulseFreq->currentText(), "250 kHz");
    EXPECT_EQ(p->cActuatorType->currentText(), "Linear");
    // A dead zone of 15 puts the range thumbs at 15 and 85.
    EXPECT_EQ(p->MotionDz->Position1(), 15);
    EXPECT_EQ(p->MotionDz->Position2(), 85);
    EXPECT_EQ(p->eMotionPPR->value(), 2500);
    EXPECT_EQ(p->MaxPulsePerLoop->value(), 4);
    EXPECT_EQ(p->sActuatorCutoffFrequency->value(), 30);
    // Slot 8 holds 10 + 8 and 100 + 8, even though only six actuators are counted.
    EXPECT_EQ(p->StrokeSteps[8], 18);
    EXPECT_EQ(p->StrokeLengths[8], 108);
    EXPECT_EQ(p->eActuatorStep->value(), 10) << "the editors show the selected actuator";
    EXPECT_EQ(p->eActuatorLength->value(), 100);
    EXPECT_EQ(p->cBeltTensionerMode->currentText(), "Torque");
    EXPECT_EQ(p->cBeltTensionerCount->currentText(), "2");
    EXPECT_EQ(p->cBeltFrequency->currentText(), "10 kHz");
    EXPECT_EQ(p->cMotionPlatformType->currentText(), "6DOF_HEXAPOD_6LINEAR_ACTUATORS");
    EXPECT_EQ(p->BeltMinMaxTorque->Position1(), 10);
    EXPECT_EQ(p->BeltMinMaxTorque->Position2(), 80);
    EXPECT_EQ(p->sTensionerCutoffFrequency->value(), 20);
}

TEST(MotionPage, FormDefaults)
{
    MotionWorld w;
    auto *p = w.page.get();
    // Before any record the status reads UNKNOWN, and the pulse frequency list, 500 kHz down to 25
    // kHz, has no selection.
    EXPECT_EQ(p->lblMotionDeviceStatus->text(), "UNKNOWN");
    EXPECT_EQ(p->motionPulseFreq->currentIndex(), -1) << "no pulse frequency chosen in the form";
    EXPECT_EQ(p->motionPulseFreq->count(), 12);
    EXPECT_EQ(p->motionPulseFreq->itemText(0), "500 kHz");
    EXPECT_EQ(p->motionPulseFreq->itemText(11), "25 kHz");
    EXPECT_EQ(p->cBeltFrequency->currentText(), "15 kHz");
    EXPECT_EQ(p->cMotionPlatformType->currentText(), "3DOF_4LINEAR_ACTUATORS");
    EXPECT_EQ(p->cMotionPlatformType->count(), 15);
    EXPECT_EQ(p->eMotionPPR->value(), 2500);
    EXPECT_EQ(p->MaxPulsePerLoop->value(), 2);
    EXPECT_EQ(p->gBeltTensioner->title(), "Enable Belt Tensioner ");
    EXPECT_FALSE(p->btnActuatorPark->isVisibleTo(p));
    EXPECT_FALSE(p->btnReconnect->isVisibleTo(p));
    EXPECT_EQ(p->btnMotionSave->toolTip(), "Save the running config");
    // Each actuator button starts UNUSED with tag 1000 + i, and its label is named lblA followed
    // by i.
    for (std::size_t i = 0; i < MotionActuators; ++i) {
        EXPECT_EQ(p->Actuators[i].Button->text(), "UNUSED");
        EXPECT_EQ(p->Actuators[i].Button->property("tag").toInt(), 1000 + int(i));
        EXPECT_EQ(p->ActuatorLabels[i]->objectName(), QStringLiteral("lblA%1").arg(i));
    }
    EXPECT_EQ(p->SelectedActuator, 0);
    EXPECT_TRUE(p->Actuators[0].BlinkEnabled);
}

TEST(MotionPage, StatusReportsAreDecodedAndShown)
{
    MotionWorld w;
    RunChain(w);
    auto *p = w.page.get();

    // The first report shows what it carries, even INITIALIZING.
    Feed(w, StatusBytes(0, 0, {0, 1, 2, 3, 2, 2, 0, 0, 0}));
    EXPECT_EQ(p->lblMotionDeviceStatus->text(), "INITIALIZING");
    EXPECT_EQ(p->Actuators[0].Button->text(), "UNUSED");
    // State 0 paints a grey UNUSED, 1 a red NOT READY and 2 a green READY.
    EXPECT_EQ(p->Actuators[0].Button->Fill(), QColor(0x80, 0x80, 0x80));
    EXPECT_EQ(p->Actuators[1].Button->text(), "NOT READY");
    EXPECT_EQ(p->Actuators[1].Button->Fill(), QColor(0xFF, 0x00, 0x00));
    EXPECT_EQ(p->Actuators[2].Button->text(), "READY");
    EXPECT_EQ(p->Actuators[2].Button->Fill(), QColor(0x00, 0xFF, 0x00));
    EXPECT_EQ(p->Actuators[3].Button->text(), "UNUSED") << "state 3 changes nothing";
    // Online follows the report's online byte, which is 0 here.
    EXPECT_FALSE(p->Online());

    Feed(w, StatusBytes(5, 1, {2, 2, 2, 3, 2, 2, 0, 0, 0}));
    EXPECT_EQ(p->lblMotionDeviceStatus->text(), "RUNNING");
    EXPECT_TRUE(p->Online());
    // While the platform is running, the Run button offers Stop.
    EXPECT_EQ(p->btnActuatorRun->text(), "Stop");
    Feed(w, StatusBytes(0, 0));
    EXPECT_EQ(p->lblMotionDeviceStatus->text(), "INITIALIZING");
    EXPECT_FALSE(p->Online());
    // The button follows the status on the monitor tick: after INITIALIZING it offers Run again.
    p->TimerMotionMonTimer();
    EXPECT_EQ(p->btnActuatorRun->text(), "Run");
    Feed(w, StatusBytes(11, 0));
    EXPECT_EQ(p->lblMotionDeviceStatus->text(), "UNKNOWN");

    // A report of 46 bytes is dropped; the page keeps what it showed.
    Feed(w, std::vector<std::uint8_t>(46, 5));
    EXPECT_EQ(p->lblMotionDeviceStatus->text(), "UNKNOWN");
    // Only short reports are counted; the full ones before this one added nothing.
    EXPECT_EQ(p->ShortReportsDropped(), 1u);

    // Labels: step/length/max pulse of each actuator.
    p->TimerMotionMonTimer();
    // Label 2 reads step 12, length 102 and max pulse 2 (pulseBase 0 + 2); labels refresh on the
    // monitor tick.
    EXPECT_EQ(p->ActuatorLabels[2]->text(), "12/102/2");
}

// A hidden page's monitor sleeps through status reports, which the repaint shows; a short report,
// which the monitor logs, wakes it.
TEST(MotionPage, HiddenMonitorWakesOnlyForAShortReport)
{
    // The monitor of this hidden page stops by itself; the test waits for that before feeding
    // reports.
    MotionWorld w(false, false);
    TFrameMotion *p = w.page.get();
    ASSERT_TRUE(ProcessUntil([&] { return !p->TimerMotionMon->isActive(); }));

    const std::vector<std::uint8_t> status = StatusBytes(5, 1);
    // A full report is taken with a null device and leaves the timer stopped.
    p->HandleMotionReport(nullptr, 1, status.data(), static_cast<std::uint16_t>(status.size()));
    EXPECT_FALSE(p->TimerMotionMon->isActive());

    const std::vector<std::uint8_t> shortReport(46, 5);
    // A 46-byte report is one byte short: it is counted as dropped and restarts the timer.
    p->HandleMotionReport(nullptr, 1, shortReport.data(), static_cast<std::uint16_t>(shortReport.size()));
    EXPECT_TRUE(p->TimerMotionMon->isActive());
    EXPECT_EQ(p->ShortReportsDropped(), 1u);
}

TEST(MotionPage, StatusStreamsFromTheEmulatedPlatform)
{
    MotionWorld w;
    RunChain(w);
    // Status 8 is CALIBRATING, actuator 2 has state 2 (READY), and pulses start at 7000.
    w.box.Firmware->SetLiveData(StatusBytes(8, 0, {1, 1, 2, 2, 2, 2, 0, 0, 0}, 7000));
    w.box.Firmware->StartStream(100);
    ASSERT_TRUE(ProcessUntil([&] { return w.page->lblMotionDeviceStatus->text() == "CALIBRATING"; }));
    ASSERT_TRUE(ProcessUntil([&] { return w.page->Actuators[2].Button->text() == "READY"; }));
    w.page->TimerMotionMonTimer();
    // Label 3 reads 10 + 3, 100 + 3 and 7000 + 3.
    EXPECT_EQ(w.page->ActuatorLabels[3]->text(), "13/103/7003");
    // Calibrate stays disabled while the platform calibrates.
    EXPECT_FALSE(w.page->btnActuatorCalibrate->isEnabled());
    w.box.Firmware->StopStream();
}

TEST(MotionPage, ApplySendsTheRecordsGolden)
{
    MotionWorld w;
    RunChain(w);
    w.box.Firmware->ClearFrames();
    // Apply sends the lower thumb, whatever the upper one shows.
    w.page->MotionDz->SetPosition2(50);
    Button(w, "btnApply0")->click();
    Button(w, "btnApply")->click();
    ASSERT_TRUE(w.WaitFrames(2));
    const auto frames = w.Frames();
    ASSERT_EQ(frames.size(), 2u);
    // The 52 bytes are the 8-byte header, the 40-byte motion record and the 4-byte CRC, and the
    // tension frame is 8 + 8 + 4 = 20. The dead zone sent is still 15.
    EXPECT_EQ(Head(frames[0], 52),
              WriteFrame(Bytes({0x14, 0x34, 0x00, 0x01, 0x01, 0x00, 0x0A, 0x28}), Vec(MotionRecord())));
    EXPECT_EQ(Head(frames[1], 20),
              WriteFrame(Bytes({0x14, 0x14, 0x00, 0x01, 0x02, 0x00, 0x0A, 0x08}), Vec(TensionRecord())));
    for (const auto &f : frames)
        EXPECT_TRUE(f.Valid) << f.Error.toStdString();
}

TEST(MotionPage, ApplyIsRefusedWhileARequiredListIsEmpty)
{
    struct Case
    {
        const char *list;
        const char *apply;
    };
    const Case cases[] = {{"cActuatorType", "btnApply0"},
                          {"motionPulseFreq", "btnApply0"},
                          {"cBeltTensionerMode", "btnApply"},
                          {"cBeltFrequency", "btnApply"},
                          {"cMotionPlatformType", "btnApply"}};
    MotionWorld w;
    RunChain(w);
    for (const Case &c : cases) {
        w.box.Firmware->ClearFrames();
        auto *list = w.page->findChild<QComboBox *>(c.list);
        ASSERT_NE(list, nullptr) << c.list;
        // Each list is emptied in turn and restored afterwards, so the next case sees only its own
        // empty list.
        const int was = list->currentIndex();
        list->setCurrentIndex(-1);
        ChannelSpy status(QStringLiteral("Status"));
        Button(w, c.apply)->click();
        w.Settle();
        EXPECT_TRUE(w.Frames().empty()) << c.list;
        // A refused Apply sends no frame and posts exactly one message on the Status channel.
        ASSERT_EQ(status.Texts().size(), 1) << c.list;
        EXPECT_TRUE(status.Texts()[0].startsWith("Nothing sent")) << status.Texts()[0].toStdString();
        list->setCurrentIndex(was);
    }
    // The counts are clamped instead: no selection sends one.
    w.box.Firmware->ClearFrames();
    w.page->cNumActuators->setCurrentIndex(-1);
    w.page->cBeltTensionerCount->setCurrentIndex(-1);
    Button(w, "btnApply0")->click();
    Button(w, "btnApply")->click();
    ASSERT_TRUE(w.WaitFrames(2));
    // The counts sit at byte 0 of the motion payload and byte 2 of the tension payload.
    EXPECT_EQ(w.Frames()[0].Payload[0], 1);
    EXPECT_EQ(w.Frames()[1].Payload[2], 1);
}

TEST(MotionPage, ConfigurationEdgesRoundTrip)
{
    MotionWorld w;
    auto rec = MotionRecord();
    // Nine actuators and all-ones 32-bit fields must survive being shown, read and sent unchanged.
    rec.ActuatorCount = 9;
    rec.PPR = 0xFFFFFFFF;
    rec.MaxPulsePerLoop = 0xFFFFFFFF;
    w.Plug({1, 2, 3, 4}, Vec(rec), Vec(TensionRecord()));
    ASSERT_TRUE(ProcessUntil([&] { return w.Dev().RequestQ.Value("192") == "0"; }));
    // Waits until the count list shows the nine actuators before sending.
    ASSERT_TRUE(ProcessUntil([&] { return w.page->cNumActuators->currentText() == "9"; }));
    w.Settle();
    w.box.Firmware->ClearFrames();
    Button(w, "btnApply0")->click();
    ASSERT_TRUE(w.WaitFrames(1));
    EXPECT_EQ(w.Frames()[0].Payload, Vec(rec));

    // Values the lists do not have leave no selection: Apply is refused rather than sending 255.
    TMotionDevConfig odd = MotionRecord();
    odd.ActuatorType = 7;
    odd.PulseFrequency = 12;
    // A count of 0 also leaves no selection, but unlike the other lists it does not block Apply.
    odd.ActuatorCount = 0;
    w.page->ShowMotionConfig(odd);
    EXPECT_EQ(w.page->cActuatorType->currentIndex(), -1);
    EXPECT_EQ(w.page->motionPulseFreq->currentIndex(), -1);
    EXPECT_EQ(w.page->cNumActuators->currentIndex(), -1);
    TBeltTensionConfig oddBelt = TensionRecord();
    oddBelt.BeltTensionerMode = 2;
    oddBelt.BeltFrequency = 4;
    oddBelt.MotionPlatformType = 15;
    w.page->ShowTensionConfig(oddBelt);
    EXPECT_EQ(w.page->cBeltTensionerMode->currentIndex(), -1);
    EXPECT_EQ(w.page->cBeltFrequency->currentIndex(), -1);
    EXPECT_EQ(w.page->cMotionPlatformType->currentIndex(), -1);
    QStringList missing;
    EXPECT_FALSE(w.page->ReadMotionConfig(&missing).has_value());
    // missing names only the required lists; the count list is clamped instead.
    EXPECT_EQ(missing, QStringList({"Actuator Type", "Pulse Frequency"}));
    // The second call refills missing with its own three names rather than adding them to the
    // first two.
    EXPECT_FALSE(w.page->ReadTensionConfig(&missing).has_value());
    EXPECT_EQ(missing, QStringList({"Mode", "PWM Frequency", "Platform Type"}));
}

TEST(MotionPage, ActuatorSelectionEditsOnlyTheSelectedStrokes)
{
    MotionWorld w;
    RunChain(w);
    auto *p = w.page.get();
    // The same actuator again: the blink stays, the editors reload.
    p->eActuatorStep->setValue(200);
    p->Actuators[0].Button->click();
    EXPECT_TRUE(p->Actuators[0].BlinkEnabled);
    // Clicking the selected actuator reloads its stored 10 and 100 and drops the unapplied 200.
    EXPECT_EQ(p->eActuatorStep->value(), 10);
    EXPECT_EQ(p->eActuatorLength->value(), 100);
    // The monitor tick starts the blink timer while the page shows.
    p->TimerMotionMonTimer();
    EXPECT_TRUE(p->BlinkTimer->isActive());

    // Another one: the blink moves.
    p->Actuators[4].Button->click();
    EXPECT_EQ(p->SelectedActuator, 4);
    EXPECT_FALSE(p->Actuators[0].BlinkEnabled);
    EXPECT_TRUE(p->Actuators[4].BlinkEnabled);
    // The old actuator's border goes back to width 1.
    EXPECT_EQ(p->Actuators[0].Button->BorderWidth(), 1);
    EXPECT_EQ(p->eActuatorStep->value(), 14);
    EXPECT_EQ(p->eActuatorLength->value(), 104);
    // Each blink tick switches the selected border between red at width 2 and width 1.
    p->BlinkTimerTick();
    EXPECT_EQ(p->Actuators[4].Button->BorderColor(), QColor(Qt::red));
    EXPECT_EQ(p->Actuators[4].Button->BorderWidth(), 2);
    p->BlinkTimerTick();
    EXPECT_EQ(p->Actuators[4].Button->BorderWidth(), 1);

    p->eActuatorStep->setValue(255);
    p->eActuatorLength->setValue(512);
    // Only the selected actuator, 4, takes the editor values; its neighbours keep 13 and 105.
    p->findChild<QToolButton *>("StepApply")->click();
    p->findChild<QToolButton *>("LengthApply")->click();
    EXPECT_EQ(p->StrokeSteps[4], 255);
    EXPECT_EQ(p->StrokeLengths[4], 512);
    EXPECT_EQ(p->StrokeSteps[3], 13);
    EXPECT_EQ(p->StrokeLengths[5], 105);

    w.box.Firmware->ClearFrames();
    Button(w, "btnApply0")->click();
    ASSERT_TRUE(w.WaitFrames(1));
    auto expected = MotionRecord();
    expected.StrokeStep[4] = 255;
    expected.StrokeLength[4] = 512;
    // Apply sends the stored strokes, including the edited slot.
    EXPECT_EQ(w.Frames()[0].Payload, Vec(expected));
}

TEST(MotionPage, RunOffersStopUnlessTheStatusSaysTheBaseIsIdle)
{
    MotionWorld w;
    RunChain(w);
    auto *p = w.page.get();
    auto run = Button(w, "btnActuatorRun");
    // Clears the frames, runs a monitor tick to refresh the enables and the Run caption, clicks,
    // and returns the first 12 bytes of the single frame sent.
    auto send = [&](QPushButton *b) {
        w.box.Firmware->ClearFrames();
        p->TimerMotionMonTimer();
        b->click();
        EXPECT_TRUE(w.WaitFrames(1));
        return Head(w.Frames().at(0), 12);
    };
    // No status yet: the state is unknown, so the button stops.
    EXPECT_EQ(run->text(), "Stop");
    EXPECT_EQ(send(run), AStop);
    // Status 6 is IDLING, so after the tick the button offers Run.
    Feed(w, StatusBytes(6, 0));
    p->TimerMotionMonTimer();
    EXPECT_EQ(run->text(), "Run");
    EXPECT_EQ(send(run), ARun);
    Feed(w, StatusBytes(5, 1));
    EXPECT_EQ(send(run), AStop);

    // The dedicated Stop is there whatever the indicator shows.
    Feed(w, StatusBytes(6, 0));
    EXPECT_TRUE(Button(w, "btnActuatorStop")->isEnabled());
    EXPECT_EQ(send(Button(w, "btnActuatorStop")), AStop);
    EXPECT_EQ(send(Button(w, "btnActuatorCalibrate")), ACalibrate);
    w.box.Firmware->ClearFrames();
    p->btnActuatorParkClick(); // the Park button is hidden
    ASSERT_TRUE(w.WaitFrames(1));
    EXPECT_EQ(Head(w.Frames()[0], 12), APark);
    for (const auto &f : w.Frames())
        EXPECT_TRUE(f.Valid) << f.Error.toStdString();
}

// An idle platform repeats the same status report: each one renews the status, so the button offers
// "Run" for as long as they come, and "Stop" again once they stop.
TEST(MotionPage, ASteadyIdleStreamKeepsOfferingRun)
{
    MotionWorld w;
    std::atomic<std::int64_t> now{0};
    // The page reads report age from this clock, so time moves only when the test adds to now.
    w.page->SetStatusClock([&now] { return now.load(); });
    RunChain(w);
    auto *run = Button(w, "btnActuatorRun");
    // Polls with a monitor tick each time until the button shows the given text.
    const auto offers = [&](const char *text) {
        return ProcessUntil([&] {
            w.page->TimerMotionMonTimer();
            return run->text() == text;
        });
    };
    w.box.Firmware->SetLiveData(StatusBytes(MotionStatus::Idling, 0));
    // The firmware keeps repeating the same IDLING report.
    w.box.Firmware->StartStream(50);
    ASSERT_TRUE(offers("Run"));
    // Five seconds of the same report, half a second at a time.
    for (int ms = 500; ms <= 5000; ms += 500) {
        now += 500;
        const std::uint64_t sent = w.box.Firmware->LiveReportsSent();
        // Each half second on the clock waits for at least two fresh reports, so the status is
        // renewed within the step.
        ASSERT_TRUE(ProcessUntil([&] { return w.box.Firmware->LiveReportsSent() >= sent + 2; }));
        ASSERT_TRUE(offers("Run")) << "after " << ms << " ms";
    }
    EXPECT_EQ(w.page->lblMotionDeviceStatus->text(), "IDLING");
    w.box.Firmware->ClearFrames();
    run->click();
    ASSERT_TRUE(w.WaitFrames(1));
    EXPECT_EQ(Head(w.Frames()[0], 12), ARun);

    // Reports late by more than the limit: the state is unknown again.
    w.box.Firmware->StopStream();
    EXPECT_TRUE(ProcessUntil([&] {
        // Each poll pushes the clock past StatusStaleMs since the last report, so the status goes
        // stale and the button offers Stop.
        now += TFrameMotion::StatusStaleMs + 1;
        w.page->TimerMotionMonTimer();
        return run->text() == "Stop";
    }));
}

TEST(MotionPage, MonitorEnablesByDeviceAndStatus)
{
    MotionWorld w;
    auto *p = w.page.get();
    const std::vector<const char *> commands = {"btnActuatorRun",  "btnActuatorStop",     "btnActuatorStatus",
                                                "btnConfigReload", "btnApply0",           "btnApply",
                                                "btnMotionSave",   "btnActuatorCalibrate"};
    // Without a device, the monitor tick disables each command button.
    p->TimerMotionMonTimer();
    for (const char *name : commands)
        EXPECT_FALSE(Button(w, name)->isEnabled()) << name << " without a device";

    RunChain(w);
    ChannelSpy panel(TDevicePage::StatusPanel2Channel);
    p->TimerMotionMonTimer();
    for (const char *name : commands)
        EXPECT_TRUE(Button(w, name)->isEnabled()) << name;
    // The second status panel shows the selected actuator counted from 1.
    EXPECT_EQ(panel.Texts().value(0), "Actuator 1");

    Feed(w, StatusBytes(MotionStatus::Calibrating, 0));
    p->TimerMotionMonTimer();
    // While calibrating, Calibrate is off and Park and Stop stay on; while parking, Park is off
    // and Calibrate is on again.
    EXPECT_FALSE(p->btnActuatorCalibrate->isEnabled());
    EXPECT_TRUE(p->btnActuatorPark->isEnabled());
    EXPECT_TRUE(p->btnActuatorStop->isEnabled());
    Feed(w, StatusBytes(MotionStatus::Parking, 0));
    p->TimerMotionMonTimer();
    EXPECT_TRUE(p->btnActuatorCalibrate->isEnabled());
    EXPECT_FALSE(p->btnActuatorPark->isEnabled());

    // The blink and the monitor's work run only while the page shows.
    p->hide();
    p->TimerMotionMonTimer();
    EXPECT_FALSE(p->BlinkTimer->isActive());
    p->show();
    p->TimerMotionMonTimer();
    EXPECT_TRUE(p->BlinkTimer->isActive());
}

TEST(MotionPage, SaveStoresWithoutApplyAndLocksTheButton)
{
    MotionWorld w;
    RunChain(w);
    w.box.Firmware->ClearFrames();
    auto *save = Button(w, "btnMotionSave");
    w.page->TimerMotionMonTimer();
    // Save sends only the save frame, no Apply frames, and leaves "1" under "253" in the request
    // queue.
    save->click();
    ASSERT_TRUE(w.WaitFrames(1));
    w.Settle();
    ASSERT_EQ(w.Frames().size(), 1u);
    EXPECT_EQ(Head(w.Frames()[0], 12), SaveMotionConf);
    EXPECT_EQ(w.Dev().RequestQ.Value("253"), "1");
    EXPECT_FALSE(save->isEnabled());
    w.page->TimerMotionMonTimer();
    EXPECT_FALSE(save->isEnabled()) << "the monitor keeps the 5 s lock";
}

TEST(MotionPage, ReconnectHandsTheDeviceBackAndTakesItAgain)
{
    MotionWorld w;
    RunChain(w);
    // The main window's enumeration handler checks the platform out again.
    TvDevice *dev = &w.Dev();
    int enumerated = 0;
    bool heldDuringEnumerate = true;
    // Counts calls and records whether the device still held its HID handle. It then checks the
    // same vendor and product id out again, gives the handle to the device, and returns false.
    w.ctl->SetOnEnumerate([&](const TJvHidDevicePtr &hid, int) {
        ++enumerated;
        heldDuringEnumerate = static_cast<bool>(dev->HidDev());
        TJvHidDevicePtr again;
        if (w.ctl->CheckOutByID(again, hid->Attributes().VendorID, hid->Attributes().ProductID))
            dev->SetHidDev(again);
        return false;
    });
    // Reports keep coming while the device is handed back: nothing may wait on this thread.
    w.box.Firmware->SetLiveData(StatusBytes(5, 1));
    w.box.Firmware->StartStream(500);
    ASSERT_TRUE(ProcessUntil([&] { return w.page->Online(); }));
    DeviceLogCapture log;
    // A double click on the online indicator starts the reconnect.
    QMouseEvent dbl(QEvent::MouseButtonDblClick, QPointF(5, 5), QPointF(5, 5), Qt::LeftButton, Qt::LeftButton,
                    Qt::NoModifier);
    QCoreApplication::sendEvent(w.page->MotionOnline, &dbl);
    EXPECT_EQ(enumerated, 1);
    // The device must have released its HID handle before enumeration and hold a checked-out one
    // afterwards.
    EXPECT_FALSE(heldDuringEnumerate);
    ASSERT_TRUE(dev->HidDev());
    EXPECT_TRUE(dev->HidDev()->IsCheckedOut());
    EXPECT_TRUE(
        ProcessUntil([&] { return !log.Window().filter("Re-connecting Motion device...").isEmpty(); }));
    // What the page had read went with the device: read again, the settings come back.
    EXPECT_TRUE(ProcessUntil([&] { return w.page->btnApply0->isEnabled() && w.page->btnApply->isEnabled(); }));
    EXPECT_TRUE(w.page->cNumActuators->isEnabled());
    EXPECT_TRUE(w.page->gBeltTensioner->isEnabled());
    w.box.Firmware->StopStream();
    // The stream is stopped and the handler cleared before the world and the locals the handler
    // captures go away.
    w.ctl->SetOnEnumerate({});
}

TEST(MotionPage, NoDeviceSendsNothingAndSaysSo)
{
    MotionWorld w;
    DeviceLogCapture log;
    // Stop with no device logs the send failure.
    w.page->btnActuatorStopClick();
    EXPECT_TRUE(
        ProcessUntil([&] { return !log.Window().filter("Failed to send data to device").isEmpty(); }));
    w.page->btnActuatorStatusClick(); // the refresh sends nothing and raises nothing
}
