// The tuning and diagnostic windows against the emulated wheel base and pedals: what crosses the wire,
// byte for byte, and what the windows show.
#include "Pages/WheelBaseWorld.h"

#include "Devices/uDeviceEventIntf.h"
#include "Devices/uPedal.h"
#include "Foundation/uSettingKeys.h"
#include "Pages/fAxes.h"
#include "Pages/fDebugWindow.h"
#include "Pages/fHiddenConfig.h"
#include "Pages/fTestWheelAnim.h"

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QSlider>

#include <cmath>
#include <limits>

namespace {

// Quiet NaN, fed into report fields to check how the debug page shows a value that is not a
// number.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// A reply of the base as the firmware streams it: kind, id, the record.
template <WireRecord T> std::vector<std::uint8_t> Reply(std::uint8_t kind, std::uint8_t id, const T &rec)
{
    // The three leading bytes come first and the record's wire bytes follow. The resize pads the
    // reply to a 64-byte report, and it would cut off any record longer than 61 bytes.
    std::vector<std::uint8_t> r{0x41, kind, id};
    const auto bytes = Wire(rec);
    r.insert(r.end(), bytes.begin(), bytes.end());
    r.resize(64, 0);
    return r;
}

// The PID record the emulated base holds. Its Ki values of 120 and 110 are what the dialog must
// show after the read, and the save test expects the same record back unchanged.
TPIDConfig DevicePID()
{
    return {0.35f, 120.0f, 0, 0.001f, 24, 48, 0.4f, 110.0f, 0, 0.002f, 20, 40};
}

// The servo record the base holds. RatedRPM 3000 and EncoderCPR 16384 check that the edits take
// values as reported, and MaxRPM 4500 checks that an untouched field goes back as read.
TServoConfig DeviceServo()
{
    TServoConfig s;
    s.RatedCurrent = 12.5f;
    s.MaxCurrent = 30;
    s.RatedRPM = 3000;
    s.MaxRPM = 4500;
    s.TorqueConstant = 0.64f;
    s.PolePairs = 5;
    s.EncoderType = 1;
    s.EncoderCPR = 16384;
    return s;
}

// The FOC record the base holds. Its read-only values must come back unchanged in the save test,
// and only MinPhaseVolLimit is edited there.
TFOCConfig DeviceFOC()
{
    return {-24, 24, 1.5f, 5, 1, 112.5f, 35, 0.0052f, 0.00013f, 0.005f};
}

// A base world whose emulated firmware already holds the PID, servo and FOC records at the
// hardware slot. The tuning form is built on the opened page, so it only reads when it is shown.
struct TuningWorld : BaseWorld
{
    std::unique_ptr<TPIDControllerForm> form;

    TuningWorld()
    {
        // The base is opened and the records are seeded before the form exists, so the form's
        // first read finds them.
        Open();
        base.Firmware->SetRecord(TWheelBaseKind::PID, HardwareSlot, Wire(DevicePID()));
        base.Firmware->SetRecord(TWheelBaseKind::Servo, HardwareSlot, Wire(DeviceServo()));
        base.Firmware->SetRecord(TWheelBaseKind::FOC, HardwareSlot, Wire(DeviceFOC()));
        form = std::make_unique<TPIDControllerForm>(*page);
    }
    // Destroys the form first, while the page it was built on still exists.
    ~TuningWorld() { form.reset(); }

    // Frames carrying 0x01 are the writes, as opposed to the 0x00 read frames.
    std::vector<TFirmwareFrame> Writes() const { return base.Firmware->FramesWith(0x01); }
};

} // namespace

TEST(TuningDialog, ShowReadsTheThreeRecordsAndFillsTheEdits)
{
    TuningWorld w;
    // Before the records arrive, OK stays disabled, so nothing can be saved from empty edits.
    EXPECT_FALSE(w.form->btnOK->isEnabled());
    w.form->show();
    // Showing the form starts the reads, and OK is enabled once all three replies are in.
    ASSERT_TRUE(ProcessUntil([&] { return w.form->btnOK->isEnabled(); }));
    QStringList reads = w.Frames().filter(QRegularExpression("^R"));
    // One read for each record kind, in the order PID, servo, FOC, all at slot 11.
    EXPECT_EQ(reads, QStringList({"RFB/E7@11", "RFC/E8@11", "RFD/E9@11"}));
    // Every read frame carries object 0.
    for (const auto &f : w.base.Firmware->FramesWith(0x00))
        EXPECT_EQ(f.Obj, 0);
    EXPECT_DOUBLE_EQ(w.form->edtKi_d->value(), 120.0);
    EXPECT_DOUBLE_EQ(w.form->edtKi_q->value(), 110.0);
    // 3000 shows unchanged, so the edit's range does not limit it.
    EXPECT_DOUBLE_EQ(w.form->edtRatedRPM->value(), 3000); // not clamped to a default range
    EXPECT_DOUBLE_EQ(w.form->edtEncoderCPR->value(), 16384);
    EXPECT_DOUBLE_EQ(w.form->edtFOCZeroElectricAngle->value(), 112.5);
    // The FOC lambda is shown but cannot be edited.
    EXPECT_TRUE(w.form->edtFOCLambda->isReadOnly());
    // Each reply was acknowledged once.
    for (const char *ack : {"Ack E7", "Ack E8", "Ack E9"})
        EXPECT_TRUE(w.WaitFor(ack)) << ack;
    // Each acknowledgement is counted once, so a duplicate would fail here even though WaitFor
    // succeeds.
    EXPECT_EQ(w.Frames().count("Ack E9"), 1);
}

TEST(TuningDialog, SaveSendsPidServoFocInOrderWithTruncatedWholeNumbers)
{
    TuningWorld w;
    w.form->show();
    ASSERT_TRUE(ProcessUntil([&] { return w.form->btnOK->isEnabled(); }));
    // Fractional inputs check truncation: 2999.9 must go out as 2999 and 0.9 as 0, not rounded up.
    w.form->edtRatedRPM->setValue(2999.9);
    w.form->edtPolePairs->setValue(0.9);
    // The largest 32-bit unsigned value checks that the CPR survives the double-to-integer path
    // without overflow.
    w.form->edtEncoderCPR->setValue(4294967295.0);
    w.form->edtMinPhaseVolLimit->setValue(-12.25);
    w.form->btnOK->click();

    // Nine frames cover the three reads, their three acknowledgements and the three writes.
    ASSERT_TRUE(w.base.Firmware->WaitForFrames([](const auto &f) { return f.size() >= 9; }, 20000));
    const auto writes = w.Writes();
    ASSERT_EQ(writes.size(), 3u);
    const std::uint8_t kinds[] = {0xFB, 0xFC, 0xFD};
    // The payload sizes the base expects for the PID, servo and FOC records, in that order.
    const std::uint8_t psizes[] = {60, 62, 46};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(writes[i].RequestType, kinds[i]);
        EXPECT_EQ(writes[i].Psize, psizes[i]);
        EXPECT_EQ(writes[i].ProfileID, 0);
        EXPECT_EQ(writes[i].RequestID, 0);
        EXPECT_EQ(writes[i].Bytes.size(), 64u);
    }
    // The PID record was not edited, so it goes back byte for byte as the base reported it.
    EXPECT_EQ(GetRecord<TPIDConfig>(writes[0].Payload.data()), DevicePID());
    const auto servo = GetRecord<TServoConfig>(writes[1].Payload.data());
    EXPECT_EQ(servo.RatedRPM, 2999);
    // 0.9 truncates to 0 pole pairs.
    EXPECT_EQ(servo.PolePairs, 0);
    EXPECT_EQ(servo.EncoderCPR, 4294967295u);
    EXPECT_EQ(servo.MaxRPM, 4500);
    // The read-only FOC values go back as the base reported them, never as zeros.
    TFOCConfig foc = DeviceFOC();
    // The one FOC field edited on the form is the only expected difference from the device record.
    foc.MinPhaseVolLimit = -12.25f;
    EXPECT_EQ(GetRecord<TFOCConfig>(writes[2].Payload.data()), foc);
}

TEST(TuningDialog, NothingIsWrittenBeforeEveryRecordArrived)
{
    TuningWorld w;
    // The FOC read (reply id E9) never gets an answer, so the form never holds all three records.
    w.base.Firmware->DropRepliesTo(0xE9);
    w.form->show();
    // The servo acknowledgement is the last one that can come; processEvents then lets the form
    // react to it.
    ASSERT_TRUE(w.WaitFor("Ack E8"));
    QCoreApplication::processEvents();
    EXPECT_FALSE(w.form->btnOK->isEnabled());
    // The click handler is called directly, because click() on a disabled button would do nothing
    // and so would not test the handler's own guard.
    w.form->btnOKClick();
    // Waits until the HID writes have drained, so an empty write list means nothing was sent, not
    // that nothing was sent yet.
    ASSERT_TRUE(w.hid->WaitForWrites(30000));
    EXPECT_TRUE(w.Writes().empty());
}

TEST(DebugPage, BiquadRowsByIdAndNotANumberAsMinusOne)
{
    TFrameDebug frame(nullptr);
    // Before any report, a biquad label shows "0 " with a trailing blank, unlike the two-decimal
    // texts written later.
    EXPECT_EQ(frame.ValueLabel("i_Q")->text(), "0 ");
    TBiquadReport bq;
    // Id 2 fills the row whose labels start with "i_".
    bq.ID = 2;
    bq.a0 = 0.0675f;
    bq.Q = kNaN;
    bq.Fc = 400;
    bq.z2 = kNaN;
    // NaN fields show as "-1.00". Finite ones are rounded to two decimals, so 0.0675 shows as
    // "0.07", and biquad values get no trailing blank.
    frame.UpdateBiquads(bq);
    EXPECT_EQ(frame.ValueLabel("i_a0")->text(), "0.07");
    EXPECT_EQ(frame.ValueLabel("i_Q")->text(), "-1.00");
    EXPECT_EQ(frame.ValueLabel("i_z2")->text(), "-1.00");
    EXPECT_EQ(frame.ValueLabel("i_Fc")->text(), "400.00");
    // The other rows stay as they were, so "d_Q" is still at its initial text.
    EXPECT_EQ(frame.ValueLabel("d_Q")->text(), "0 ");
    // Id 0 fills the row whose labels start with "o_".
    bq.ID = 0;
    frame.UpdateBiquads(bq);
    EXPECT_EQ(frame.ValueLabel("o_fc")->text(), "400.00");
    // Any other id shows nothing.
    bq.ID = 7;
    bq.Fc = 9;
    frame.UpdateBiquads(bq);
    for (const char *name : {"o_fc", "d_Fc", "i_Fc", "f_Fc"})
        EXPECT_NE(frame.ValueLabel(name)->text(), "9.00") << name;
}

TEST(DebugPage, ForcesWithTwoDecimalsAndATrailingBlank)
{
    TFrameDebug frame(nullptr);
    TFFBReport r;
    // Two decimals with rounding: 1234.567 shows as "1234.57".
    r.TotalForce = 1234.567f;
    // -0.004 rounds to "-0.00", and the minus sign is kept.
    r.RampForce = -0.004f;
    r.SawDownForce = 2.5f;
    frame.UpdateForces(r);
    EXPECT_EQ(frame.ValueLabel("lblFFBTotalForce")->text(), "1234.57 ");
    EXPECT_EQ(frame.ValueLabel("lblFFBRampForce")->text(), "-0.00 ");
    EXPECT_EQ(frame.ValueLabel("lblFFBSawDownForce")->text(), "2.50 ");
    // A force left at its default shows "0.00 ".
    EXPECT_EQ(frame.ValueLabel("lblFFBConstantForce")->text(), "0.00 ");
}

// The whole road: unrequested replies and live reports of the base reach the debug page on its repaint
// timer; the forces go to debug.log only with Debug/LogToFile.
TEST(DebugPage, DiagnosticRepliesReachThePageAndTheForceLogFollowsTheSwitch)
{
    // The whole exchange runs twice, once with the file log off and once with it on, each time
    // with a fresh world.
    for (const bool logToFile : {false, true}) {
        BaseWorld w;
        w.Open();
        DeviceLogCapture log;
        Config.EnableFileLog = logToFile;
        // The frame is tied to the page's diagnostics, so injected replies reach it through the
        // page rather than through direct calls.
        TFrameDebug frame(w.page->Diagnostics());
        frame.show();
        TFFBReport ffb;
        ffb.SpringForce = -812.25f;
        // The NaN speed must show as "-1.00" on lblCurrentSpeed.
        TEncoderReport enc{1234, 70000, kNaN, 9.5f, 3.25f, 51200, -48800, 2500, 10000};
        TBiquadReport bq;
        bq.ID = 3;
        bq.b1 = -1.5f;
        // Each reply carries id 0xFF, an unrequested reply that is shown but never acknowledged.
        w.Inject(Reply(TWheelBaseKind::Encoder, 0xFF, enc));
        w.Inject(Reply(TWheelBaseKind::PWM, 0xFF, TPWMReport{2, 8400, -7}));
        w.Inject(Reply(TWheelBaseKind::Calculated, 0xFF, TCalculatedData{1.5f, 2, 0.8f, -3}));
        w.Inject(Reply(TWheelBaseKind::Biquad, 0xFF, bq));
        w.Inject(Reply(TWheelBaseKind::FFB, 0xFF, ffb));
        // A live report that starts with byte 1 and carries -4242 at offset 16 of its body. That
        // value is expected on lblX, and the report is padded to 64 bytes.
        std::vector<std::uint8_t> live(41, 0);
        live[0] = 1;
        PutU32LE(live.data() + 1 + 16, static_cast<std::uint32_t>(-4242));
        live.resize(64, 0);
        w.Inject(live);
        // The labels are only updated on the repaint timer, so the test waits for them instead of
        // checking at once.
        ASSERT_TRUE(ProcessUntil([&] {
            return frame.ValueLabel("lblFFBSpringForce")->text() == "-812.25 " &&
                   frame.ValueLabel("lblX")->text() == "-4242 ";
        }));
        EXPECT_EQ(frame.ValueLabel("lblCurrentPos")->text(), "1234 ");
        EXPECT_EQ(frame.ValueLabel("lblCurrentSpeed")->text(), "-1.00 ");
        EXPECT_EQ(frame.ValueLabel("lblMaxAccel")->text(), "3.25 ");
        // 8400 shows as "8.4 kHz ".
        EXPECT_EQ(frame.ValueLabel("lblPWMFreq")->text(), "8.4 kHz ");
        EXPECT_EQ(frame.ValueLabel("lblPWMPeriod")->text(), "-7 ");
        EXPECT_EQ(frame.ValueLabel("lblUserForce")->text(), "-3.00 ");
        EXPECT_EQ(frame.ValueLabel("f_b1")->text(), "-1.50");
        // Unrequested replies are never acknowledged.
        EXPECT_TRUE(w.Frames().isEmpty()) << w.Frames().join(", ").toStdString();
        // The force report reaches the trace log only when file logging is on.
        EXPECT_EQ(log.Trace().filter("[ffbReport]").size(), logToFile ? 1 : 0) << logToFile;
        // Reset so the next iteration and later tests start with file logging off.
        Config.EnableFileLog = false;
    }
}

TEST(DebugPage, LogSwitchWritesTheSettingAndTheConfig)
{
    QTemporaryDir dir;
    TBrimConfig config;
    // A private configuration file in a temporary directory, so the switch writes no real
    // settings.
    config.SetPath(dir.filePath("ZAVConfig.ini"));
    SetConfigFile(&config);
    Config.EnableFileLog = false;
    TFrameDebug frame(nullptr);
    EXPECT_FALSE(frame.chkDebugToFile->isChecked());
    EXPECT_EQ(frame.chkDebugToFile->text(), "Log to file (logs/debug.log)");
    // Each click updates both the running flag and the stored setting.
    frame.chkDebugToFile->click();
    EXPECT_TRUE(Config.EnableFileLog.load());
    EXPECT_TRUE(config.Read(Keys::Debug::LogToFile));
    frame.chkDebugToFile->click();
    EXPECT_FALSE(Config.EnableFileLog.load());
    EXPECT_FALSE(config.Read(Keys::Debug::LogToFile));
    // The tab's show sets it from the configuration again.
    Config.EnableFileLog = true;
    // LoadLogSwitch takes the box's state from Config.EnableFileLog.
    frame.LoadLogSwitch();
    EXPECT_TRUE(frame.chkDebugToFile->isChecked());
    Config.EnableFileLog = false;
    // Detaches the temporary configuration before the directory is removed.
    SetConfigFile(nullptr);
}

// ---- axes dialog ----

namespace {

// The emulated pedals, their reports posted on the bus as the intake posts them.
struct PedalWorld : HidWorld
{
    // The selector handed to the pedal device.
    TDeviceSelector selector;
    std::unique_ptr<TvDevice> pedals;
    TFirmwareDevice fw;
    TJvHidDevicePtr hid;

    PedalWorld()
    {
        // Plugs in the emulated pedal firmware, and DeviceChange lets the controller see it before
        // the checkout by id.
        fw = PlugFirmwareDevice(*backend, PedalFirmware());
        ctl->DeviceChange();
        EXPECT_TRUE(ctl->CheckOutByID(hid, 0x6699, 0x8000));
        // The pedal device is built on the checked-out HID device, so the axes dialog talks to the
        // emulated firmware.
        pedals = std::make_unique<TvDevice>(TDeviceType::typPedal, &selector, 100);
        pedals->SetHidDev(hid);
        // Turns each incoming HID report into an input-report message on the event bus, tagged
        // with the pedal device type.
        ctl->SetOnDeviceData(
            [](const TJvHidDevicePtr &dev, std::uint8_t id, const std::uint8_t *data, std::uint16_t size) {
                TvMessage msg;
                msg.MsgId = TvMessage::InputReport;
                msg.HidDev = dev;
                msg.ReportID = id;
                msg.Data = data;
                msg.Size = size;
                EventBus::instance().post(TDeviceMessage(msg), DataContext(TDeviceType::typPedal));
            });
    }
    ~PedalWorld()
    {
        // The hook is cleared first, so no report is posted while the pedal device is being torn
        // down. The HID device is checked in last, and only if the checkout worked.
        ctl->SetOnDeviceData(nullptr);
        pedals.reset();
        if (hid)
            ctl->CheckIn(hid);
    }
};

} // namespace

TEST(AxesDialog, ShowReadsTheAxesAndSaveWritesThemBack)
{
    PedalWorld w;
    // The axes record {1, 0, 1, 0} must show as RX on, RY off, RZ on and Z off.
    w.fw.Firmware->SetRecord(TPedalKind::Axes, 0, {1, 0, 1, 0});
    TAxisConfigForm form(w.pedals.get());
    // Save stays disabled until the axes have been read.
    EXPECT_FALSE(form.btnSave->isEnabled());
    form.show();
    ASSERT_TRUE(ProcessUntil([&] { return form.btnSave->isEnabled(); }));
    const auto reads = w.fw.Firmware->FramesWith(0x00);
    // Showing the form sends exactly one read, and its first twelve bytes are compared as the wire
    // carries them.
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(
        std::vector<std::uint8_t>(reads[0].Bytes.begin(), reads[0].Bytes.begin() + 12),
        (std::vector<std::uint8_t>{0x14, 0x0C, 0x00, 0x00, 0xC0, 0xF7, 0x08, 0x00, 0xFF, 0xFF, 0xFF, 0xFF}));
    EXPECT_TRUE(form.chkEnableRX->isChecked());
    EXPECT_FALSE(form.chkEnableRY->isChecked());
    EXPECT_TRUE(form.chkEnableRZ->isChecked());
    EXPECT_FALSE(form.chkEnableZ->isChecked());
    form.btnSave->click();
    ASSERT_TRUE(w.hid->WaitForWrites(30000));
    const auto writes = w.fw.Firmware->FramesWith(0x01);
    ASSERT_EQ(writes.size(), 1u);
    // The write carries the same four axis flags, 1, 0, 1, 0, after its header, compared over the
    // first sixteen bytes.
    EXPECT_EQ(std::vector<std::uint8_t>(writes[0].Bytes.begin(), writes[0].Bytes.begin() + 16),
              (std::vector<std::uint8_t>{0x14, 0x10, 0x00, 0x01, 0xC0, 0x00, 0x08, 0x04, 1, 0, 1, 0, 0x24,
                                         0x56, 0xA7, 0xA1}));
    // A successful save closes the dialog.
    EXPECT_FALSE(form.isVisible());
}

TEST(AxesDialog, NoReplyNoWrite)
{
    PedalWorld w;
    // The axes read is never answered.
    w.fw.Firmware->DropRepliesTo(0xF7);
    TAxisConfigForm form(w.pedals.get());
    form.show();
    // The form has sent its read, and processEvents lets it handle anything queued before the
    // checks.
    ASSERT_TRUE(w.fw.Firmware->WaitForFrames([](const auto &f) { return !f.empty(); }, 20000));
    QCoreApplication::processEvents();
    EXPECT_FALSE(form.btnSave->isEnabled());
    // Applying without the record returns false, and after the drain no write frame exists.
    EXPECT_FALSE(form.ApplyAxesState());
    ASSERT_TRUE(w.hid->WaitForWrites(30000));
    EXPECT_TRUE(w.fw.Firmware->FramesWith(0x01).empty());
}

// ---- wheel animation ----

TEST(WheelAnimation, WalkCountsAndLegEnds)
{
    struct Row
    {
        std::int64_t amplitude;
        std::int64_t length;
    };
    // Two amplitudes: 100000 gives legs of 1000 ticks, and 2^23 = 8388608 gives legs of 83887
    // ticks. That second leg count is rounded up from 83886.08, so its leg ends reach 100 × 83887
    // = 8388700, slightly past the amplitude.
    for (const Row row : {Row{100000, 4000}, Row{std::int64_t(1) << 23, 335548}}) {
        const std::int64_t a = row.amplitude;
        const std::int64_t leg = row.length / 4;
        EXPECT_EQ(WheelWalkLength(a), row.length);
        EXPECT_EQ(WheelWalkPosition(0, a), 0);
        // The walk moves 100 per tick: out to the negative end, back to 0, out to the positive
        // end, and back toward 0. With a = 100000, ticks 1000, 2000 and 3000 are at -100000, 0 and
        // 100000.
        EXPECT_EQ(WheelWalkPosition(leg - 1, a), -(leg - 1) * 100);
        EXPECT_EQ(WheelWalkPosition(leg, a), -leg * 100);
        EXPECT_EQ(WheelWalkPosition(2 * leg - 1, a), -100);
        EXPECT_EQ(WheelWalkPosition(2 * leg, a), 0);
        EXPECT_EQ(WheelWalkPosition(3 * leg - 1, a), (leg - 1) * 100);
        EXPECT_EQ(WheelWalkPosition(3 * leg, a), leg * 100);
        EXPECT_EQ(WheelWalkPosition(4 * leg - 1, a), 100);
    }
    // At tick 999 the walk is one step short of the negative end, and tick 1000 reaches it.
    EXPECT_EQ(WheelWalkPosition(999, 100000), -99900);
    EXPECT_EQ(WheelWalkPosition(1000, 100000), -100000);
    EXPECT_EQ(WheelWalkPosition(2999, 100000), 99900);
    EXPECT_EQ(WheelWalkPosition(3000, 100000), 100000);
}

TEST(WheelAnimation, PlayRunsOnTheTimerAndCloseStopsIt)
{
    std::vector<std::pair<std::int64_t, int>> drawn;
    bool present = false;
    TWheelAnimHost host;
    // With no wheel base present the test can play. The min and max hooks set the range of the
    // angle control.
    host.WheelBasePresent = [&] { return present; };
    host.MaxAngleMin = [] { return 90; };
    host.MaxAngleMax = [] { return 1440; };
    host.DirectDriveActive = [] { return false; };
    // Records each drawn position with the max angle it was drawn at.
    host.DrawWheel = [&](std::int64_t pos, int maxAngle, bool) { drawn.emplace_back(pos, maxAngle); };
    {
        TFormWheelAnimTest form(host);
        EXPECT_EQ(form.windowTitle(), "Wheel Animation");
        form.show();
        EXPECT_EQ(form.testMaxAngle->minimum(), 90);
        EXPECT_EQ(form.testMaxAngle->maximum(), 1440);
        EXPECT_TRUE(form.btnPlayTest->isEnabled());
        form.btnPlayTest->click();
        EXPECT_TRUE(form.Running());
        EXPECT_FALSE(form.btnPlayTest->isEnabled());
        // Tick takes the elapsed milliseconds. A quarter of the duration is the negative end,
        // -100000, drawn at the default max angle of 900.
        form.Tick(TFormWheelAnimTest::DurationMs / 4);
        EXPECT_EQ(drawn.back().first, -100000);
        EXPECT_EQ(drawn.back().second, 900);
        // At the full duration the walk stands one step from 0 and playback ends, so Play is
        // enabled again.
        form.Tick(TFormWheelAnimTest::DurationMs);
        EXPECT_EQ(drawn.back().first, 100);
        EXPECT_FALSE(form.Running());
        EXPECT_TRUE(form.btnPlayTest->isEnabled());
        // Played again and closed in the middle: the timer stops.
        form.btnPlayTest->click();
        // The second play runs on the real timer, and more than four draws show that it is running
        // before the form is closed.
        ASSERT_TRUE(ProcessUntil([&] { return drawn.size() > 4; }));
        form.close();
        EXPECT_FALSE(form.Running());
    }
    // With a wheel base present, a new form keeps Play disabled.
    present = true;
    TFormWheelAnimTest form(host);
    form.show();
    EXPECT_FALSE(form.btnPlayTest->isEnabled());
}
