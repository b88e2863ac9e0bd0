// The Base and Hardware pages against the emulated wheel base: what crosses the wire, byte for byte,
// and what the pages show.
#include "Devices/DeviceTestSupport.h"
#include "Pages/WheelBaseWorld.h"

#include "Devices/uWheelBase.h"
#include "Foundation/uBrimConfigFile.h"
#include "Foundation/uConfig.h"
#include "Foundation/uConsts.h"
#include "Foundation/uSettingKeys.h"
#include "Foundation/uUtils.h"
#include "Pages/fHardware.h"
#include "Pages/fWheelBase.h"
#include "Platform/uVirtualFirmwareDevice.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFile>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QSlider>
#include <QSpinBox>
#include <QTemporaryDir>

#include <atomic>
#include <functional>

namespace {

// A profile with distinct values: 5500 and 7000 must show as sliders 55 and 70, and 720 as the
// angle.
TWheelBaseConfig LoadedProfile()
{
    TWheelBaseConfig r;
    r.QFactor = 0.5f;
    r.SteeringAngle = 720;
    r.StopForce = 2000;
    r.MinForce = 300;
    r.MaxForce = 9000;
    r.DamperFilterFc = 400;
    r.TotalForceGain = 5500;
    r.ConstantGain = 7000;
    r.FrictionGain = 2000;
    r.ReverseForce = true;
    return r;
}

} // namespace

TEST(WheelBasePage, ProfileLoadReadsWritesBackAndRestarts)
{
    BaseWorld w;
    w.Open();
    DeviceLogCapture log;
    TUserEffectConfig effects;
    effects.DamperForce = 4000;
    effects.DamperGain = 5000;
    effects.EnableDamper = true;
    // Kind 3 is the wheel base profile and kind 5 the user effects, both at slot 8.
    w.base.Firmware->SetRecord(3, 8, Wire(LoadedProfile()));
    w.base.Firmware->SetRecord(5, 8, Wire(effects));
    // Index 2 maps to slot 8, as index 0 to 6 and index 1 to 7 in the other tests.
    w.page->cProfiles->setCurrentIndex(2); // "Profile 3": slot 8
    w.page->btnLoadProfile->click();

    // The user-effect write is the last frame of the load.
    ASSERT_TRUE(w.WaitFor("W05@8"));
    const QStringList frames = w.Frames();
    const QStringList expected = {"Load-8/FE", "R03/E3@8", "R05/E4@8", "R04/E5@8", "Ack FE", "ARestart@8",
                                  "Ack E3",    "Ack E4",   "Ack E5",   "W03@8",    "W05@8"};
    // The load's frames can come in a varying order, so they are compared sorted and only the
    // orders that matter are checked after.
    QStringList sorted = frames, want = expected;
    sorted.sort();
    want.sort();
    EXPECT_EQ(sorted, want) << frames.join(", ").toStdString();
    // The write-back follows the last acknowledgement and carries what the base sent.
    EXPECT_GT(frames.indexOf("W03@8"), frames.indexOf("Ack E5"));
    // The record written back is what the base sent, with PeakGain 1.0.
    TWheelBaseConfig back = LoadedProfile();
    back.PeakGain = 1.0f;
    back.SteeringAngle = 720;
    EXPECT_EQ(GetRecord<TWheelBaseConfig>(w.base.Firmware->Record(3, 8).data()), back);
    EXPECT_EQ(GetRecord<TUserEffectConfig>(w.base.Firmware->Record(5, 8).data()), effects);

    EXPECT_EQ(w.page->sMaxAngle->value(), 720);
    // 5500 / 100 = 55, and 7000 / 100 = 70 on the constant slider.
    EXPECT_EQ(w.page->sOverall->value(), 55);
    EXPECT_EQ(w.page->sConstantGain->value(), 70);
    EXPECT_NEAR(w.page->edtQFactor->value(), 0.5, 1e-6);
    EXPECT_TRUE(w.page->chkReverseForce->isChecked());
    // The effect record's friction stays off, so the friction group is unchecked.
    EXPECT_FALSE(w.page->GroupUserFriction->isChecked());
    EXPECT_EQ(w.page->userDamperGain->value(), 50);
    EXPECT_TRUE(log.Window().filter("Writing profile data").size() == 1)
        << log.Window().join('\n').toStdString();
    // The loading flag goes back to "0" once the load is done, and the chosen index 2 is
    // remembered in the configuration.
    EXPECT_EQ(LoadingFlags.Value("Loading"), "0");
    EXPECT_EQ(w.config->Read(Keys::Profiles::ActiveProfile(false)), 2);
}

TEST(WheelBasePage, HardwareStoreWaitsForTheSaveDelayBeforeRestart)
{
    BaseWorld w;
    w.Open();
    w.ReadRecords();
    w.hw->btnHardwareSave->click();
    // Save is disabled at once and the save delay has not passed yet.
    EXPECT_FALSE(w.hw->btnHardwareSave->isEnabled());
    EXPECT_FALSE(SaveDelayElapsed.load());
    ASSERT_TRUE(w.WaitFor("Ack FE"));
    // The reply came and was acknowledged; the restart waits for the 3000 ms timer (driven by hand).
    QCoreApplication::processEvents();
    // Even after the acknowledgement, no restart goes out until the delay timer fires.
    EXPECT_FALSE(w.Frames().contains("ARestart@6"));
    // The delay timer is fired by hand.
    w.page->TimerSaveDelayTimer();
    ASSERT_TRUE(w.WaitFor("ARestart@6"));
    ASSERT_TRUE(ProcessUntil([&] { return w.hw->btnHardwareSave->isEnabled(); }));
    const QStringList frames = w.Frames();
    // The hardware store writes records 1 and 2 at slot 6 and then stores slot 11.
    EXPECT_EQ(frames.mid(0, 3), (QStringList{"W01@6", "W02@6", "Save-11/FE"}));
}

TEST(WheelBasePage, HardwareStoreWithoutReplyTimesOut)
{
    BaseWorld w;
    w.Open();
    w.ReadRecords();
    DeviceLogCapture log;
    // 254 is 0xFE, so the store request gets no reply.
    w.base.Firmware->DropRepliesTo(254);
    w.hw->btnHardwareSave->click();
    EXPECT_FALSE(w.hw->btnHardwareSave->isEnabled());
    // The timeout tick gives the button back and logs the timeout once.
    w.page->TimerSaveTmoutTimer();
    EXPECT_TRUE(w.hw->btnHardwareSave->isEnabled());
    EXPECT_TRUE(log.Window().filter("Timeout while saving data").size() == 1);
    // A second tick while the button is enabled says nothing.
    w.page->TimerSaveTmoutTimer();
    EXPECT_EQ(log.Window().filter("Timeout while saving data").size(), 1);
}

TEST(WheelBasePage, VersionReplyOnConnectStartsTheLoadAndTheHardwareReads)
{
    BaseWorld w;
    // The firmware reports version 1.0.2.7.
    w.Open(0xA3D6, {1, 0, 2, 7});
    DeviceLogCapture log;
    w.connecting = true;
    // On connect, the version reply starts the load of slot 6 and the two hardware reads at slot
    // 11.
    RequestFirmwareVersion(w.page->Base());
    ASSERT_TRUE(w.WaitFor("W05@6"));
    ASSERT_TRUE(w.WaitFor("Ack E2"));
    const QStringList frames = w.Frames();
    // Two version replies arrive, and only the first is acknowledged.
    EXPECT_EQ(frames.count("Ack E0"), 1) << "the second version reply finds E0 acknowledged";
    for (const char *f : {"Load-6/FE", "R03/E3@6", "R05/E4@6", "R04/E5@6", "R01/E1@11", "R02/E2@11"})
        EXPECT_EQ(frames.count(f), 1) << f << ": " << frames.join(", ").toStdString();
    EXPECT_EQ(w.page->Base().VersionString(), "1.0.2.7");
    EXPECT_TRUE(log.Window().filter("FW Version: 1.0.2.7").size() == 1);
    // E0, FE, E3, E4, E5, E1, E2: the sixth counted acknowledgement ends the connecting state.
    ASSERT_TRUE(ProcessUntil([&] { return !w.connecting.load(); }));
}

TEST(WheelBasePage, VersionOnlyEndsConnectingAndOldFirmwareIsWarned)
{
    BaseWorld w;
    w.Open(0xA3D6, {0, 9, 1, 1});
    DeviceLogCapture log;
    w.connecting = true;
    // "VersionOnly" asks for the version alone: the reply clears the flag to "0", ends the
    // connecting state and starts no profile load.
    w.page->Base().RequestQ.SetValue("VersionOnly", "1");
    RequestFirmwareVersion(w.page->Base());
    ASSERT_TRUE(ProcessUntil([&] { return !w.connecting.load(); }));
    ASSERT_TRUE(w.WaitFor("Ack E0"));
    EXPECT_EQ(w.page->Base().RequestQ.Value("VersionOnly"), "0");
    EXPECT_EQ(w.page->Base().VersionString(), "0.9.1.1");
    ASSERT_TRUE(ProcessUntil([&] { return !log.Window().filter("This firmware may not work").isEmpty(); }));
    EXPECT_FALSE(w.Frames().contains("Load-6/FE"));
}

TEST(WheelBasePage, ReplyDispatchTable)
{
    struct Row
    {
        const char *what;
        int offset;
        std::vector<std::uint8_t> report; // after the report id
        // The request queue keys are the reply id in decimal: 225 is 0xE1, 229 is 0xE5, 231 is
        // 0xE7.
        const char *pendingId;            // marked "1" before the reply, or nullptr
        bool acked;
    };
    TJoystickConfig js;
    js.MaxY = 1234;
    // Builds a joystick reply body: offset zero bytes, record kind 1, the reply id, and the
    // joystick record carrying MaxY 1234.
    auto joystick = [&](int offset, std::uint8_t id) {
        std::vector<std::uint8_t> r(static_cast<std::size_t>(offset), 0);
        r.push_back(1);
        r.push_back(id);
        const auto payload = Wire(js);
        r.insert(r.end(), payload.begin(), payload.end());
        return r;
    };
    const std::vector<Row> rows = {
        {"pending id", 0, joystick(0, 0xE1), "225", true},
        {"not pending: dropped", 0, joystick(0, 0xE1), nullptr, false},
        {"id 255: shown, never acknowledged", 0, joystick(0, 0xFF), nullptr, false},
        {"telemetry part: acknowledged only", 0, {4, 0xE5}, "229", true},
        {"FFB report: acknowledged", 0, {0xFE, 0xE7}, "231", true},
        {"interface 2: one byte further on", 1, joystick(1, 0xE1), "225", true},
    };
    for (const Row &row : rows) {
        BaseWorld w;
        w.Open();
        // The interface number sets where the reply starts: interface 2 puts it one byte further
        // on.
        w.config->Write(Keys::Base::IntfNum, row.offset == 1 ? 2 : 1);
        if (row.pendingId)
            w.page->Base().RequestQ.SetValue(row.pendingId, "1");
        std::vector<std::uint8_t> report{0x41};
        report.insert(report.end(), row.report.begin(), row.report.end());
        report.resize(64, 0);
        w.Inject(report);
        // A marker reply behind it: once it is handled, the row's reply was too.
        w.page->Base().RequestQ.SetValue("230", "1");
        std::vector<std::uint8_t> marker{0x41};
        marker.resize(1 + static_cast<std::size_t>(row.offset), 0);
        marker.push_back(4);
        marker.push_back(0xE6);
        marker.resize(64, 0);
        w.Inject(marker);
        ASSERT_TRUE(w.WaitFor("Ack E6")) << row.what;
        QCoreApplication::processEvents();
        // Subtracting the marker's own acknowledgement leaves the row's count, 1 or 0.
        const int acks = static_cast<int>(w.Frames().size()) - 1;
        EXPECT_EQ(acks, row.acked ? 1 : 0) << row.what << ": " << w.Frames().join(", ").toStdString();
    }
    // A reply too short for its record: dropped, not acknowledged (the transport delivers whole
    // reports, so it is handed over directly).
    {
        BaseWorld w;
        w.Open();
        w.page->Base().RequestQ.SetValue("225", "1");
        const std::uint8_t shortReply[] = {1, 0xE1, 0, 0};
        // The four bytes are too short for a joystick record. The reply is dropped, so the pending
        // mark stays "1" and nothing is sent.
        w.page->HandleWheelBaseReport(w.hid, 0x41, shortReply, sizeof shortReply, 1);
        EXPECT_EQ(w.page->Base().RequestQ.Value("225"), "1");
        EXPECT_TRUE(w.Frames().isEmpty());
    }
    // The joystick reply with id 255 reached the page.
    BaseWorld w;
    w.Open();
    std::vector<std::uint8_t> report{0x41};
    const auto body = joystick(0, 0xFF);
    report.insert(report.end(), body.begin(), body.end());
    report.resize(64, 0);
    w.Inject(report);
    // A joystick reply with id 255 is not acknowledged, but its values still reach the hardware
    // page.
    ASSERT_TRUE(ProcessUntil([&] { return w.hw->eMaxY->value() == 1234; }));
}

// Where a reply starts (Base/IntfNum) and the raw capture (Packets/CaptureRawRecvPkts) are read for
// each reply: a change through the store (Preferences) or in the file applies to the next reply of
// the base that is already open.
TEST(WheelBasePage, ReplySettingsApplyWithoutAReplug)
{
    BaseWorld w;
    DeviceLogCapture log;
    w.Open();
    TJoystickConfig js;
    // Builds a pending joystick reply starting offset bytes after the report id.
    auto reply = [&](int offset) {
        std::vector<std::uint8_t> r{0x41};
        r.insert(r.end(), static_cast<std::size_t>(offset), 0);
        r.push_back(1);
        r.push_back(0xE1);
        const auto payload = Wire(js);
        r.insert(r.end(), payload.begin(), payload.end());
        r.resize(64, 0);
        return r;
    };
    // Counts the raw-capture lines in the trace, a running total for the whole test.
    const auto rawLines = [&] { return log.Trace().filter(QStringLiteral("[IN][RPT-1]")).size(); };
    struct Step
    {
        const char *what;
        std::function<void()> change;
        int offset;
        int rawLines; // raw capture lines so far
    };
    const Step steps[] = {
        {"as opened", [] {}, 0, 0},
        {"Preferences: interface 2, raw capture on",
         [&] {
             w.config->Write(Keys::Base::IntfNum, 2);
             w.config->Write(Keys::Packets::CaptureRawRecvPkts, true);
         },
         1, 1},
        {"the file edited back, then reloaded",
         [&] {
             QFile file(w.config->Path());
             ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
             file.write("[Base]\nIntfNum=1\n[Packets]\nCaptureRawRecvPkts=0\n");
             file.close();
             w.config->Reload();
         },
         0, 1},
    };
    int acks = 0;
    for (const Step &step : steps) {
        SCOPED_TRACE(step.what);
        step.change();
        w.page->Base().RequestQ.SetValue("225", "1");
        w.Inject(reply(step.offset));
        // The acknowledgement count grows by one per step, so each step waits for its own reply's
        // acknowledgement.
        ASSERT_TRUE(w.WaitFor("Ack E1", ++acks));
        EXPECT_EQ(rawLines(), step.rawLines);
    }
}

TEST(WheelBasePage, JoystickReplyKeepsTheReportedBounds)
{
    BaseWorld w;
    // Bounds for four axes. Y is 10 to 1234, Z is 0 to 0, and RX is 0 to 777, so the switches must
    // come out Y on, Z off and RX on.
    TJoystickConfig js{-5000, 5000, 10, 1234, 0, 0, 0, 777, 0, 0, 0, 0};
    w.hw->ShowJoystickConfig(js);
    EXPECT_EQ(w.hw->eMaxY->value(), 1234);
    EXPECT_EQ(w.hw->eMinY->value(), 10);
    EXPECT_TRUE(w.hw->EnableY->isChecked());
    EXPECT_FALSE(w.hw->EnableZ->isChecked());
    EXPECT_TRUE(w.hw->EnableRX->isChecked());
    EXPECT_EQ(w.hw->eMaxRX->value(), 777);
    // Reading the page back gives the same record, so the shown bounds are not replaced by
    // defaults.
    EXPECT_EQ(w.hw->ReadJoystickConfig(), js);
}

TEST(WheelBasePage, AxisSwitchesSetTheirBounds)
{
    BaseWorld w;
    w.Open();
    w.ReadRecords();
    // Turning Z on sets its maximum to 65535, and turning it off sets both bounds to 0, discarding
    // the 5 just typed.
    w.hw->EnableZ->click();
    EXPECT_TRUE(w.hw->EnableZ->isChecked());
    EXPECT_EQ(w.hw->eMaxZ->value(), 65535);
    w.hw->eMinZ->setValue(5);
    w.hw->EnableZ->click();
    EXPECT_FALSE(w.hw->EnableZ->isChecked());
    EXPECT_EQ(w.hw->eMinZ->value(), 0);
    EXPECT_EQ(w.hw->eMaxZ->value(), 0);
    w.hw->EnableX->click();
    EXPECT_TRUE(w.hw->EnableX->isChecked());
    // The enabling tick makes a disabled axis's bounds read-only and leaves an enabled axis
    // editable.
    w.page->EnablingTick();
    EXPECT_TRUE(w.hw->eMaxZ->isReadOnly());
    EXPECT_FALSE(w.hw->eMaxX->isReadOnly());
}

TEST(WheelBasePage, MotorValuesOutsideTheTablesRoundTripUnchanged)
{
    BaseWorld w;
    w.Open();
    TMotorConfig m;
    // Values missing from the combo tables must show as "Unknown (n)" and round-trip exactly.
    m.PWMMode = 7;
    m.PWMFrequency = 1234;
    m.PPR = 4096;
    m.PIDMode = 1;
    m.CtrlDirection = 0;
    m.Kp = 2.5f;
    m.FFBFrequency = 1234;
    m.Controller = 9;
    m.PWMPeriod = 123;
    w.hw->ShowMotorConfig(m);
    EXPECT_EQ(w.hw->cFFBFreq->currentText(), "Unknown (1234)");
    EXPECT_EQ(w.hw->cPWMPeriod->currentText(), "Unknown (123)");
    EXPECT_EQ(w.hw->cPWMMode->currentText(), "Unknown (7)");
    EXPECT_EQ(w.hw->cMotorController->currentText(), "Unknown (9)");
    EXPECT_EQ(w.hw->ReadMotorConfig(), m);

    // A known value afterwards takes the extra entry away again.
    m.FFBFrequency = 3500;
    m.Controller = 1;
    // A known value removes the extra entry again, so the frequency list is back to its 7 entries.
    w.hw->ShowMotorConfig(m);
    EXPECT_EQ(w.hw->cFFBFreq->currentText(), "3.5 kHz");
    EXPECT_EQ(w.hw->cFFBFreq->count(), 7);
    EXPECT_EQ(w.hw->cMotorController->currentText(), "PWM");

    // Applying writes the motor record (kind 2) at slot 6 exactly as shown.
    w.page->ApplyHardwareConfig();
    ASSERT_TRUE(w.WaitFor("W02@6"));
    EXPECT_EQ(GetRecord<TMotorConfig>(w.base.Firmware->Record(2, 6).data()), m);
}

TEST(WheelBasePage, WheelRotationTable)
{
    BaseWorld w;
    struct Row
    {
        std::int64_t pos;
        int theme;
        std::int64_t angle;
        int redraws; // total so far
    };
    // With a 900-degree wheel, position 100000 draws at -450 degrees and 50000 at -225. Position
    // -200000 stops at +450, half the max angle. An unchanged position and theme causes no redraw,
    // and the theme-2 row updates the angle while the redraw count stays at 3.
    const Row rows[] = {{100000, 0, -450, 1}, {100000, 0, -450, 1}, {0, 1, 0, 2},
                        {-200000, 0, 450, 3}, {50000, 2, -225, 3},  {100000, 0, -450, 4}};
    for (const Row &r : rows) {
        w.theme = r.theme;
        w.page->DoWheelRotation(r.pos, 900);
        EXPECT_EQ(w.page->PrevWheelPos(), r.angle) << r.pos;
        EXPECT_EQ(w.page->WheelRedraws(), r.redraws) << r.pos;
    }
}

TEST(WheelBasePage, LiveStateTurnsTheWheelOnTheRepaintTimer)
{
    BaseWorld w;
    w.Open();
    // The page's show handler reads profile 1 from the base: a 900 degree wheel.
    TWheelBaseConfig profile;
    // A 900-degree wheel, so position 100000 turns it to -450.
    profile.SteeringAngle = 900;
    w.base.Firmware->SetRecord(3, 6, Wire(profile));
    w.page->chkAnimate->setChecked(true);
    w.page->show();
    std::vector<std::uint8_t> live(40, 0);
    // The position goes at offset 16 of the live data streamed by the base.
    PutU32LE(live.data() + 16, 100000);
    w.base.Firmware->SetLiveData(live);
    w.base.Firmware->StartStream(200);
    // The wheel only turns when the live data has reached the page and the repaint has run.
    ASSERT_TRUE(ProcessUntil([&] { return w.page->PrevWheelPos() == -450; }));
    ExpectTheWheelAtRestRedrawn(*w.page, w.theme, -450);
    w.base.Firmware->StopStream();
}

TEST(WheelBasePage, SteeringAngleSteps)
{
    BaseWorld w;
    w.Open();
    w.ReadRecords();
    // Steps go by 90 degrees: 990 up to 1080 and back down to 990. A further step up from 1080
    // leaves the angle at 1080.
    w.page->sMaxAngle->setValue(990);
    w.page->btnIncWheel->click();
    EXPECT_EQ(w.page->sMaxAngle->value(), 1080);
    w.page->StepAngle(1);
    EXPECT_EQ(w.page->sMaxAngle->value(), 1080);
    w.page->btnDecWheel->click();
    EXPECT_EQ(w.page->sMaxAngle->value(), 990);
    // The angle input drives the slider directly.
    w.page->AngleInput->setValue(450);
    EXPECT_EQ(w.page->sMaxAngle->value(), 450);
}

TEST(WheelBasePage, SaveStoresTheSelectedSlotAndIsDisabledAtOnce)
{
    BaseWorld w;
    w.Open();
    w.ReadRecords();
    // No replies, so the save is never acknowledged and the button state comes from the timers
    // alone.
    w.base.Firmware->DropNextReplies(100);
    w.page->cProfiles->setCurrentIndex(0);
    w.page->btnSaveProfile->click();
    EXPECT_FALSE(w.page->btnSaveProfile->isEnabled());
    ASSERT_TRUE(w.WaitFor("Save-6/FD"));
    // Saving profile 1 writes the profile and effect records to slot 6 and then stores slot 6.
    EXPECT_EQ(w.Frames(), (QStringList{"W03@6", "W05@6", "Save-6/FD"}));
    // The store reply (253, 0xFD) is still pending, since no reply came.
    EXPECT_EQ(w.page->Base().RequestQ.Value("253"), "1");
    // Still off on the next tick while the save delay runs, on again once it has passed.
    w.page->EnablingTick();
    EXPECT_FALSE(w.page->btnSaveProfile->isEnabled());
    // Save comes back only once the save delay has passed and the next enabling tick has run.
    w.page->TimerSaveDelayTimer();
    w.page->EnablingTick();
    EXPECT_TRUE(w.page->btnSaveProfile->isEnabled());
}

TEST(WheelBasePage, ApplyBuildsTheRecordsFromTheControls)
{
    BaseWorld w;
    w.Open();
    w.ReadRecords();
    // The sliders scale by 100, so 30 becomes 3000 and 100 becomes 10000. The effect gain of 1234
    // goes out unscaled.
    w.page->sOverall->setValue(30);
    w.page->sConstantGain->setValue(100);
    w.page->userEffectGain->setValue(1234);
    w.page->GroupUserSpring->setChecked(false);
    w.page->cProfiles->setCurrentIndex(1);
    w.page->btnApply->click();
    // Index 1 sends to slot 7, and the effect write is the last one.
    ASSERT_TRUE(w.WaitFor("W05@7"));
    const auto rec = GetRecord<TWheelBaseConfig>(w.base.Firmware->Record(3, 7).data());
    EXPECT_EQ(rec.TotalForceGain, 3000);
    EXPECT_EQ(rec.ConstantGain, 10000);
    EXPECT_EQ(rec.PeakGain, 1.0f);
    EXPECT_EQ(rec.SteeringAngle, 900);
    EXPECT_NEAR(rec.QFactor, 0.7071f, 1e-6);
    const auto eff = GetRecord<TUserEffectConfig>(w.base.Firmware->Record(5, 7).data());
    EXPECT_EQ(eff.EffectGain, 1234);
    EXPECT_EQ(eff.DamperGain, 10000);
    EXPECT_TRUE(eff.EnableDamper);
    EXPECT_FALSE(eff.EnableSpring);
}

TEST(WheelBasePage, CalibrateOnlyAfterConfirmation)
{
    BaseWorld w;
    w.Open();
    w.page->cProfiles->setCurrentIndex(1);
    // The first click is refused with answer 101, and only the one accepted with 100 sends the
    // calibration. Both showed a confirmation.
    w.confirmAnswer = 101;
    w.page->btnCalibrate->click();
    w.confirmAnswer = 100;
    w.page->btnCalibrate->click();
    ASSERT_TRUE(w.WaitFor("ACalibrate@7"));
    EXPECT_EQ(w.Frames(), QStringList{"ACalibrate@7"});
    ASSERT_EQ(w.confirmTexts.size(), 2u);
    EXPECT_TRUE(w.confirmTexts[0].startsWith("Please be careful with calibration function."));
    w.page->btnCenterize->click();
    EXPECT_TRUE(w.WaitFor("ACenterize@7"));
}

TEST(WheelBasePage, ProfileNamesAndTheRememberedIndex)
{
    BaseWorld w;
    // Name1 in Profiles renames the second fixed entry, and user entries without a name are called
    // "User n".
    w.config->WriteString("Profiles", "Name1", "Rally");
    w.config->WriteInteger("UserProfiles", "Total", 2);
    w.config->WriteString("UserProfiles", "Name1", "Drift");
    TFrameBase::LoadProfileNames(w.page->cProfiles, false);
    QStringList items;
    for (int i = 0; i < w.page->cProfiles->count(); ++i)
        items << w.page->cProfiles->itemText(i);
    EXPECT_EQ(items, (QStringList{"Profile 1", "Rally", "Profile 3", "Profile 4", "User 1", "Drift"}));
    TFrameBase::LoadProfileNames(w.page->cProfiles, false); // a reload keeps 4 + Total
    EXPECT_EQ(w.page->cProfiles->count(), 6);
    // A negative total leaves only the four fixed profiles.
    w.config->WriteInteger("UserProfiles", "Total", -1);
    w.page->LoadConfigs();
    EXPECT_EQ(w.page->cProfiles->count(), 4);

    w.config->WriteInteger("UserProfiles", "Total", 1);
    w.page->LoadConfigs(); // five entries
    // The stored index is clamped to the five entries: 7 becomes 4, -3 becomes 0, and 2 stays 2.
    for (auto [stored, expected] : {std::pair{7, 4}, {-3, 0}, {2, 2}}) {
        w.config->WriteInteger("Profiles", "ActiveProfile", stored);
        EXPECT_EQ(w.page->ReadActiveProfileIndex(false), expected) << stored;
    }
}

TEST(WheelBasePage, ConnectTimeoutEndsConnecting)
{
    BaseWorld w;
    DeviceLogCapture log;
    w.connecting = true;
    // The first tick while connecting ends the connecting state.
    w.page->TimerBaseTmoutTimer();
    EXPECT_FALSE(w.connecting.load());
    ASSERT_TRUE(ProcessUntil([&] { return true; }));
    w.page->TimerBaseTmoutTimer(); // not connecting any more: it only stops
    EXPECT_FALSE(w.page->TimerBaseTmout.isActive());
}

TEST(WheelBasePage, BootloaderTargetByPageTag)
{
    BaseWorld w;
    // Only the Base page has a bootloader target: the wheel base device, index 0.
    const auto base = BootloaderTarget(PageTags::Base);
    ASSERT_TRUE(base);
    EXPECT_EQ(base->first, WheelBaseDevice);
    EXPECT_EQ(base->second, 0);
    for (int tag : {PageTags::Hardware, PageTags::Motion, PageTags::Wheel, PageTags::ButtonBox,
                    PageTags::Debug, PageTags::Scripting})
        EXPECT_FALSE(BootloaderTarget(tag)) << tag;
}

TEST(WheelBasePage, ASelectRequestKeepsTheBaseTheIntakeOpened)
{
    BaseWorld w;
    w.Open();
    // Selecting keeps the HID device the intake opened instead of checking out another.
    w.page->Base().SelectDevice(true);
    EXPECT_EQ(w.page->Base().HidDev(), w.hid);
}

TEST(WheelBasePage, ThemeSwitchDrawsTheThemesWheelAtAngleZero)
{
    BaseWorld w;
    // Position 100000 on a 900-degree wheel puts the wheel at -450, so the reset has an angle to
    // clear.
    w.page->DoWheelRotation(100000, 900);
    ASSERT_EQ(w.page->PrevWheelPos(), -450);
    w.theme = 1;
    // The reset sets the angle back to 0 and redraws with theme 1.
    w.page->ResetWheelPicture();
    EXPECT_EQ(w.page->PrevWheelPos(), 0);
    // The left of the rim, on the light theme's dark grey.
    const QImage shown = w.page->DstImg->pixmap().toImage();
    EXPECT_EQ(shown.pixelColor(16, 125).rgb(), QColor(0x40, 0x40, 0x40).rgb());
}

TEST(WheelBasePage, UserProfilesAreKeptInTheBaseStore)
{
    BaseWorld w;
    w.Open();
    w.ReadRecords();
    w.base.Firmware->DropNextReplies(100);
    // Answers the name prompt with "Wet" without showing a dialog.
    w.page->AskProfileName = [](const QString &, const QString &, QString &value) {
        value = QStringLiteral("Wet");
        return true;
    };
    w.page->sMaxAngle->setValue(540);
    // The new user profile becomes the fifth entry, is named in the configuration as Name0, and
    // gets its files under profiles/base/0.
    w.page->btnAddProfile->click();
    ASSERT_EQ(w.page->cProfiles->count(), 5);
    EXPECT_EQ(w.page->cProfiles->itemText(4), "Wet");
    EXPECT_EQ(w.config->ReadString("UserProfiles", "Name0", ""), "Wet");
    const QString wheelbase = w.dir.filePath("profiles/base/0/wheelbase.json");
    ASSERT_TRUE(QFile::exists(wheelbase));

    // Save rewrites the files from the controls and stores slot 10.
    w.page->cProfiles->setCurrentIndex(4);
    w.page->sMaxAngle->setValue(630);
    w.page->btnSaveProfileClick();
    ASSERT_TRUE(w.WaitFor("Save-10/FD"));
    EXPECT_EQ(w.Frames(), (QStringList{"W03@10", "W05@10", "Save-10/FD"}));
    QFile f(wheelbase);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray saved = f.readAll();
    f.close();
    TWheelBaseConfig rec;
    // The saved file holds the controls' 630 degrees.
    ASSERT_TRUE(Trec4Json<TWheelBaseConfig>::J2Rec(saved, rec));
    EXPECT_EQ(rec.SteeringAngle, 630);

    // Choosing it applies the files and stores them, but leaves the files alone.
    w.base.Firmware->ClearFrames();
    w.page->sMaxAngle->setValue(180);
    DeviceLogCapture log;
    // Loading a user profile takes the file's 630 over the 180 in the control and stores slot 10,
    // and the file stays byte for byte the same.
    w.page->LoadBaseProfile();
    EXPECT_EQ(w.page->sMaxAngle->value(), 630);
    EXPECT_EQ(log.Window().filter("Applying custom profile Wet").size(), 1);
    ASSERT_TRUE(w.WaitFor("Save-10/FD"));
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), saved);
    f.close();

    // Enabling: Delete only for a user profile.
    SaveDelayElapsed = true;
    w.page->EnablingTick();
    EXPECT_TRUE(w.page->btnDeleteProfile->isEnabled());
    EXPECT_TRUE(w.page->btnRenameProfile->isEnabled());
    // Deleting removes the entry and its files and selects index 0, so Delete is disabled again.
    w.page->btnDeleteProfile->click();
    EXPECT_EQ(w.page->cProfiles->count(), 4);
    EXPECT_EQ(w.page->cProfiles->currentIndex(), 0);
    EXPECT_FALSE(w.page->btnDeleteProfile->isEnabled());
    EXPECT_FALSE(QFile::exists(wheelbase));

    // A missing profile: the error, nothing sent.
    w.base.Firmware->ClearFrames();
    // The total names one user profile whose files are gone, so loading it logs the error and
    // sends nothing.
    w.config->WriteInteger("UserProfiles", "Total", 1);
    w.page->LoadConfigs();
    w.page->cProfiles->setCurrentIndex(4);
    w.page->LoadBaseProfile();
    EXPECT_EQ(log.Window().filter("Profile not found or corrupted").size(), 1);
    QCoreApplication::processEvents();
    EXPECT_TRUE(w.Frames().isEmpty());
}

// The user picks Profile 1 (slot 6) and then Profile 2 (slot 7) while the acknowledgement of slot
// 6's last reply still waits its 20 ms. That acknowledgement belongs to slot 6's read: slot 7's
// reads keep their pending marks, their replies are shown and acknowledged, and the load writes
// slot 7's own record back into slot 7.
TEST(WheelBasePage, AnAcknowledgementOfSlot6LeavesTheReadsOfSlot7Alone)
{
    BaseWorld w;
    w.Open();
    DeviceLogCapture log;
    TWheelBaseConfig slot6 = w.page->BuildWheelBaseConfig(), slot7 = slot6;
    slot6.TotalForceGain = 2200;
    slot7.TotalForceGain = 7700;
    w.base.Firmware->SetRecord(TWheelBaseKind::Profile, 6, Wire(slot6));
    w.base.Firmware->SetRecord(TWheelBaseKind::Profile, 7, Wire(slot7));
    const auto stored7 = w.base.Firmware->Record(TWheelBaseKind::Profile, 7);
    // Selects the entry and emits activated as a user's pick would, because setCurrentIndex alone
    // does not emit it.
    const auto pick = [&](int index) {
        w.page->cProfiles->setCurrentIndex(index);
        emit w.page->cProfiles->activated(index);
    };

    // The acknowledgements wait their real 20 ms; the fourth (Load, then three reads: slot 6's
    // last reply) waits while the user picks Profile 2.
    std::atomic<int> ackWaits{0};
    std::atomic<bool> picked{false};
    // Counts the acknowledgement waits. The fourth is slot 6's last reply, and it runs the pick of
    // Profile 2 on the page's thread while that acknowledgement is still waiting.
    w.page->Device().SetDelay([&](int ms, std::stop_token stop) {
        // The count reaches 4 only once, so the pick happens exactly once.
        if (ms == TvDevice::AckDelayMs && ++ackWaits == 4) {
            // A blocking queued call, so the waiting thread holds until the pick has run on the
            // page's thread.
            QMetaObject::invokeMethod(
                w.page.get(),
                [&] {
                    pick(1);
                    picked = true;
                },
                Qt::BlockingQueuedConnection);
        }
        return DelayMs(ms, stop);
    });

    // Replies are held back, so each load's four replies can be released as a group.
    w.base.Firmware->HoldReplies();
    pick(0);
    ASSERT_TRUE(ProcessUntil([&] { return w.base.Firmware->HeldReplies() == 4; }))
        << "Load-6 and three reads";
    // Releasing slot 6's four replies lets their acknowledgements start, and the fourth triggers
    // the pick.
    w.base.Firmware->ReleaseReplies(4);
    ASSERT_TRUE(ProcessUntil([&] { return picked.load() && w.base.Firmware->HeldReplies() == 4; }))
        << "Load-7 and three reads; " << w.Frames().join(", ").toStdString();
    w.base.Firmware->ReleaseReplies();

    ASSERT_TRUE(w.WaitFor("W05@7")) << w.Frames().join(", ").toStdString();
    ASSERT_TRUE(ProcessUntil(
        [&] { return LoadingFlags.Value("Loading") == "0" && w.page->Base().AwaitedReplies().empty(); }));
    const QStringList frames = w.Frames();
    EXPECT_GT(frames.lastIndexOf("Ack E5"), frames.lastIndexOf("Ack E4"))
        << "slot 7's own last reply is acknowledged; " << frames.join(", ").toStdString();
    // Only one E5 acknowledgement goes out, slot 7's, since slot 6's was overtaken.
    EXPECT_EQ(frames.count("Ack E5"), 1) << "slot 6's acknowledgement, overtaken, is not sent";
    EXPECT_GT(frames.indexOf("W03@7"), frames.lastIndexOf("Ack E5"))
        << "the load ends with slot 7's own reads";
    // 7700 / 100 = 77, so the page shows slot 7's values, and slot 7's stored record is unchanged.
    EXPECT_EQ(w.page->sOverall->value(), 77);
    EXPECT_EQ(w.base.Firmware->Record(TWheelBaseKind::Profile, 7), stored7);
    EXPECT_FALSE(w.Frames().contains("W03@6"));
    EXPECT_EQ(w.Frames().count("W03@7"), 1);
    EXPECT_EQ(log.Window().filter("Writing profile data").size(), 1) << log.Window().join('\n').toStdString();
}
