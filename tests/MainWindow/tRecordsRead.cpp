// Pages show only what their device sent: the whole program on the virtual backend. Without a
// device, and while a record has not come from the device held, the controls the record fills and
// the buttons that would send it back are disabled; once it comes they show the device's values.

#include "MainWindow/MainFormWorld.h"
#include "support/ProcessUntil.h"

#include "Devices/DeviceTestSupport.h"
#include "Devices/uDevTypes.h"
#include "Devices/uPedal.h"
#include "Devices/uShifter.h"
#include "Devices/uWheelBase.h"
#include "Foundation/uRecordFields.h"
#include "Pages/fAdapter.h"
#include "Pages/fButtonBox.h"
#include "Pages/fHandbrake.h"
#include "Pages/fMotion.h"
#include "Pages/fWheel.h"
#include "Pages/uDevicePage.h"
#include "Pages/uShapingChart.h"
#include "Platform/uVirtualFirmwareDevice.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QSlider>
#include <QSpinBox>
#include <QTest>

#include <algorithm>

#include <functional>
#include <ostream>
#include <vector>

namespace {

// Drives the main form against virtual firmware devices through two parameterized tests. Rows
// gives, for each record, the firmware profile to plug, the records stored on the emulated device,
// the request whose replies it drops and predicates that read the page. RecordsReadTest checks the
// record's controls with no device, then while the reply is withheld, then after the record is
// asked for again with replies restored. ReopenRows and ReopenTest let a device go and take it
// back; the request count taken before the reopen is the baseline the later read must exceed.
// WaitMs bounds every ProcessUntil wait except the fixed 300 ms drain.
constexpr int WaitMs = 20000;
// Any profile slot: the emulated device answers every read of the kind with it.
constexpr std::uint8_t AnySlot = 0xFF;

// Serializes a record into a buffer sized by PayloadSizeOf for its type, the byte form SetRecord
// stores as the device's reply.
template <WireRecord T> std::vector<std::uint8_t> Wire(const T &rec)
{
    std::vector<std::uint8_t> bytes(PayloadSizeOf<T>);
    PutRecord(rec, bytes.data());
    return bytes;
}

// One record of one page: the request whose replies the device withholds, the controls the record
// fills with the buttons that send it back, the device's own values and how the page shows them.
struct RecordRow
{
    const char *name;
    const char *tab;
    // Called once per test, so each plug gets a freshly built firmware profile.
    std::function<TFirmwareProfile()> profile;
    // The virtual firmware drops replies to this request ID until the test lets them through
    // again.
    std::uint8_t withheldRequest;
    // Object names searched anywhere below the tab's page; each must exist, be disabled while the
    // record is withheld and be enabled once it arrives.
    std::vector<const char *> controls;
    // Stores the device's records before the page reads anything, so the values showsDevice looks
    // for are what the device answers.
    std::function<void(TVirtualFirmware &)> prepare;
    // True only when the page shows the values prepare stored, not its own defaults.
    std::function<bool(QWidget &)> showsDevice;
    // After the device is held, before the record is asked for (the pedal's axis choice).
    std::function<void(QWidget &)> afterHeld = {};
    // How the user has the record asked for again; showing the page again when empty.
    const char *reaskButton = nullptr;
    // Writes of other records that the page sends meanwhile (the end of a profile load writes
    // the profile it read back to the base).
    std::vector<int> otherWrites = {};
};

// Lets googletest print a row by its name in failure output; argument-dependent lookup finds it
// because it shares the row's namespace.
void PrintTo(const RecordRow &row, std::ostream *os)
{
    *os << row.name;
}

// Searches all descendants of the page by object name; returns null when no child has that name
// and type.
template <class T> T *Child(QWidget &page, const char *name)
{
    return page.findChild<T *>(QString::fromLatin1(name));
}

// Builds one row per record. The three wheel-base rows share the profile and baseRecords, which
// stores all three base records so that whichever one is withheld, the others answer with known
// values.
std::vector<RecordRow> Rows()
{
    std::vector<RecordRow> rows;
    const auto wheelBase = [] { return WheelBaseFirmware(0xA3D6); };
    const auto baseRecords = [](TVirtualFirmware &fw) {
        TWheelBaseConfig rec;
        rec.SteeringAngle = 540;
        rec.TotalForceGain = 6000;
        rec.MaxForce = 9000;
        rec.QFactor = 0.5f;
        fw.SetRecord(TWheelBaseKind::Profile, AnySlot, Wire(rec));
        TUserEffectConfig effects;
        effects.DamperForce = 6000;
        effects.DamperGain = 5000;
        effects.EnableDamper = true;
        fw.SetRecord(TWheelBaseKind::UserEffects, AnySlot, Wire(effects));
        TMotorConfig motor;
        motor.PPR = 4096;
        fw.SetRecord(TWheelBaseKind::Motor, AnySlot, Wire(motor));
    };
    rows.push_back({"BaseProfile",
                    "TabBase",
                    wheelBase,
                    TWheelBaseReq::BaseConf,
                    {"sMaxAngle", "AngleInput", "btnDecWheel", "btnIncWheel", "sOverall", "sStopForce",
                     "sMinForce", "sMaxForce", "chkReverseForce", "sOverallFilter", "edtQFactor",
                     "sConstantGain", "sFrictionGain", "btnApply", "btnSaveProfile"},
                    baseRecords,
                    [](QWidget &f) {
                        // The 6000 total gain stored by baseRecords is expected on sOverall as 60,
                        // while sMaxAngle and sMaxForce show the stored 540 and 9000 unchanged.
                        return Child<QSlider>(f, "sOverall")->value() == 60 &&
                               Child<QSlider>(f, "sMaxAngle")->value() == 540 &&
                               Child<QSlider>(f, "sMaxForce")->value() == 9000;
                    },
                    {},
                    "btnLoadProfile"});
    rows.push_back({"BaseUserEffects",
                    "TabBase",
                    wheelBase,
                    TWheelBaseReq::UserEffects,
                    {"GroupUserDamper", "userDamperForce", "userDamperGain", "userEffectOffset",
                     "userEffectCoefficient", "btnApply", "btnSaveProfile"},
                    baseRecords,
                    [](QWidget &f) {
                        // DamperGain 5000 is expected on userDamperGain as 50, while DamperForce
                        // 6000 appears unchanged on userDamperForce.
                        return Child<QSlider>(f, "userDamperForce")->value() == 6000 &&
                               Child<QSlider>(f, "userDamperGain")->value() == 50;
                    },
                    {},
                    "btnLoadProfile"});
    // Its otherWrites makes Writes ignore writes of the Profile and UserEffects kinds, so only a
    // send of the motor record counts.
    rows.push_back({"HardwareMotor",
                    "TabHardware",
                    wheelBase,
                    TWheelBaseReq::Motor,
                    {"cPWMMode", "cPWMFreq", "edtKp", "chkUseZ", "PPR", "cFFBFreq", "btnHardwareApply",
                     "btnHardwareSave"},
                    baseRecords,
                    [](QWidget &f) { return Child<QSpinBox>(f, "PPR")->value() == 4096; },
                    {},
                    nullptr,
                    {TWheelBaseKind::Profile, TWheelBaseKind::UserEffects}});
    rows.push_back(
        {"DirectDriveProfile",
         "TabDD",
         [] { return WheelBaseFirmware(0xA3D5); },
         TWheelBaseReq::BaseConf,
         {"sMaxAngle", "AngleInput1", "sButton3", "sButton4", "sMaxLockAngle", "sButton2", "sOverall",
          "sForceRange", "chkEnableMaxTorque", "sOverallFilter", "sSineGain", "btnApply", "btnSaveProfile"},
         [](TVirtualFirmware &fw) {
             TDirectDriveConfig rec;
             rec.SteeringAngle = 540;
             rec.SteeringLockAngle = 720;
             rec.TotalForceGain = 6000;
             rec.MaxForce = 9000;
             fw.SetRecord(TWheelBaseKind::Profile, AnySlot, Wire(rec));
         },
         [](QWidget &f) {
             // The 6000 gain again reads as 60, and sMaxLockAngle must show the stored
             // SteeringLockAngle of 720.
             return Child<QSlider>(f, "sOverall")->value() == 60 &&
                    Child<QSlider>(f, "sMaxLockAngle")->value() == 720;
         },
         {},
         "btnLoadProfile"});
    rows.push_back(
        {"Wheel",
         "TabWheel",
         [] { return SteeringWheelFirmware(); },
         TReqId::Config,
         {"btnCombine", "LClutchDeadZone", "RClutchDeadZone", "LClutchCombineRatio", "LShiftingPos",
          "chkEnableLED", "sLEDBrightness", "fadeColorSelector", "btnWheelApply", "btnWheelSave"},
         [](TVirtualFirmware &fw) {
             TSteeringWheelConfig rec;
             rec.lPaddle = 77;
             rec.LedBrightness = 40;
             fw.SetRecord(1, AnySlot, Wire(rec));
         },
         [](QWidget &f) {
             return Child<QSlider>(f, "LShiftingPos")->value() == 77 &&
                    Child<QSlider>(f, "sLEDBrightness")->value() == 40;
         }});
    rows.push_back(
        {"ButtonBox",
         "TabButtonBox",
         [] { return ButtonBoxFirmware(); },
         TReqId::Config,
         {"chkEnableLED", "sLEDBrightness", "sLEDSPeed", "fadeColorSelector", "btnLedApply", "btnLedSave"},
         [](TVirtualFirmware &fw) {
             TButtonBoxConfig rec;
             rec.LedBrightness = 40;
             fw.SetRecord(1, AnySlot, Wire(rec));
         },
         [](QWidget &f) { return Child<QSlider>(f, "sLEDBrightness")->value() == 40; }});
    rows.push_back({"Shifter",
                    "TabShifter",
                    [] { return ShifterFirmware(); },
                    TReqId::Config,
                    {"comboInversionMode", "FilterFactor", "chkEnableLED", "sLEDBrightness", "btnShifterSave",
                     "btnShifterCalibrate"},
                    [](TVirtualFirmware &fw) {
                        TShifterConfig rec;
                        rec.EnableLED = true; // the LED controls are off while the LEDs are
                        rec.FilterFactor = 77;
                        rec.LEDBrightness = 40;
                        fw.SetRecord(1, AnySlot, Wire(rec));
                    },
                    [](QWidget &f) {
                        return Child<QSpinBox>(f, "FilterFactor")->value() == 77 &&
                               Child<QSlider>(f, "sLEDBrightness")->value() == 40;
                    }});
    rows.push_back({"PedalAxes",
                    "TabPedal",
                    [] { return PedalFirmware(); },
                    TPedalReqId::Axes,
                    {"chkEnableRX", "chkEnableRY", "chkEnableZ", "bSaveAxes"},
                    [](TVirtualFirmware &fw) {
                        // Raw bytes instead of a typed record; the check expects the first two, 1
                        // and 0, as RX checked and RY unchecked.
                        fw.SetRecord(TPedalKind::Axes, AnySlot, {1, 0, 1, 0});
                    },
                    [](QWidget &f) {
                        return Child<QCheckBox>(f, "chkEnableRX")->isChecked() &&
                               !Child<QCheckBox>(f, "chkEnableRY")->isChecked();
                    }});
    rows.push_back({"PedalDeadZones",
                    "TabPedal",
                    [] { return PedalFirmware(); },
                    TPedalReqId::DeadZone,
                    {"RXDz", "RYDz", "ZDz", "RYLimit", "bSaveDeadZone"},
                    [](TVirtualFirmware &fw) {
                        TDeadZone dz;
                        dz.RXMax = 65535;
                        dz.RYMax = 65535;
                        dz.RZMax = 65535;
                        dz.ZMax = 65535;
                        dz.RYLimit = 32767; // 50 %
                        fw.SetRecord(TPedalKind::DeadZone, AnySlot, Wire(dz));
                    },
                    [](QWidget &f) { return Child<QSlider>(f, "RYLimit")->value() == 50; }});
    rows.push_back({"PedalCurve",
                    "TabPedal",
                    [] { return PedalFirmware(); },
                    static_cast<std::uint8_t>(TPedalReqId::ShapingBase + 1),
                    {"bSavePedalPreset"},
                    [](TVirtualFirmware &fw) {
                        TShapingConfig curve{};
                        // Each travel range is set to its index times 1000, so point 20 holds
                        // 20000, the value showsDevice checks along with the point count.
                        for (std::size_t i = 0; i < curve.TravelRanges.size(); ++i)
                            curve.TravelRanges[i] = static_cast<std::uint16_t>(i * 1000);
                        fw.SetRecord(TPedalKind::Shaping, AnySlot, Wire(curve));
                    },
                    [](QWidget &f) {
                        const auto points = f.findChild<TShapingChart *>()->Points();
                        return points.size() == ShapingPoints && points[20] == 20000;
                    },
                    [](QWidget &f) {
                        // setCurrentIndex does not emit activated in Qt, so the test emits it to
                        // make the page act as on a user's choice of index 1; the row withholds
                        // ShapingBase + 1.
                        auto *axis = Child<QComboBox>(f, "cPedalAxis");
                        axis->setCurrentIndex(1);
                        emit axis->activated(1);
                    }});
    rows.push_back({"HandbrakeCurve",
                    "TabHandbrake",
                    [] { return HandbrakeFirmware(); },
                    TReqId::Config,
                    {"bSaveHandbrakePreset"},
                    [](TVirtualFirmware &fw) {
                        TShapingConfig curve{};
                        for (std::size_t i = 0; i < curve.TravelRanges.size(); ++i)
                            curve.TravelRanges[i] = static_cast<std::uint16_t>(i * 1000);
                        fw.SetRecord(1, AnySlot, Wire(curve));
                    },
                    [](QWidget &f) {
                        const auto points = f.findChild<TShapingChart *>()->Points();
                        return points.size() == ShapingPoints && points[20] == 20000;
                    }});
    rows.push_back({"MotionConfig",
                    "TabMotion",
                    [] { return MotionFirmware(); },
                    TReqId::Config,
                    {"cNumActuators", "cActuatorType", "eActuatorStep", "StepApply", "eMotionPPR", "MotionDz",
                     "btnApply0"},
                    [](TVirtualFirmware &fw) {
                        TMotionDevConfig rec;
                        rec.ActuatorCount = 3;
                        rec.PPR = 4096;
                        fw.SetRecord(1, AnySlot, Wire(rec));
                    },
                    [](QWidget &f) { return Child<QDoubleSpinBox>(f, "eMotionPPR")->value() == 4096; }});
    rows.push_back({"MotionTension",
                    "TabMotion",
                    [] { return MotionFirmware(); },
                    192,
                    {"gBeltTensioner", "cBeltFrequency", "btnApply"},
                    [](TVirtualFirmware &fw) {
                        TBeltTensionConfig rec;
                        rec.BeltTensionerEnable = true;
                        rec.BeltFrequency = 2;
                        // BeltFrequency 2 is expected as index 2 of cBeltFrequency.
                        fw.SetRecord(2, AnySlot, Wire(rec));
                    },
                    [](QWidget &f) { return Child<QComboBox>(f, "cBeltFrequency")->currentIndex() == 2; }});
    rows.push_back({"Adapter",
                    "TabAdapter",
                    [] { return AdapterFirmware(); },
                    146,
                    {"Pin2", "Pin3", "btnSave"},
                    [](TVirtualFirmware &fw) {
                        TPinData pins;
                        pins.SetCode(2, 0x21);
                        // The code set for pin 2 must be what the adapter frame's PinData holds
                        // once the record is read.
                        fw.SetRecord(1, AnySlot, Wire(pins));
                    },
                    [](QWidget &f) { return f.findChild<TFrameAdapter *>()->PinData.Code(2) == 0x21; }});
    return rows;
}

class RecordsReadTest : public MainFormWorld, public ::testing::WithParamInterface<RecordRow>
{
protected:
    // Makes the tab visible before selecting it, whichever tab it is; the second test also calls
    // this to show a page again.
    void ShowTab(const char *tab)
    {
        QWidget *page = m_form->Page(tab);
        // The Direct Drive tab is hidden until a direct-drive base comes.
        m_form->PageControl()->setTabVisible(m_form->PageControl()->indexOf(page), true);
        m_form->PageControl()->setCurrentWidget(page);
    }
    // A missing name fails the check without stopping the test; only the widgets found are
    // returned.
    std::vector<QWidget *> Controls(const RecordRow &row)
    {
        std::vector<QWidget *> out;
        for (const char *name : row.controls) {
            auto *w = Child<QWidget>(*m_form->Page(row.tab), name);
            EXPECT_NE(w, nullptr) << name;
            if (w)
                out.push_back(w);
        }
        return out;
    }
    // Writes (0x01) and stores (0x03) that reached the device, but the other records' writes.
    static int Writes(const RecordRow &row, const TVirtualFirmware &fw)
    {
        int n = 0;
        for (const auto &f : fw.Frames()) {
            // A valid frame counts when its action is 0x01 or 0x03, unless it is a 0x01 whose
            // RequestType is listed in otherWrites. Stores are never excluded. In HardwareMotor,
            // for example, Profile and UserEffects writes do not count, but a Motor write does.
            const bool other = f.Action == 0x01 && std::find(row.otherWrites.begin(), row.otherWrites.end(),
                                                             f.RequestType) != row.otherWrites.end();
            n += f.Valid && (f.Action == 0x01 || f.Action == 0x03) && !other ? 1 : 0;
        }
        return n;
    }
};

TEST_P(RecordsReadTest, NoDeviceLeavesRecordControlsDisabled)
{
    const RecordRow &row = GetParam();
    m_form->show();
    ShowTab(row.tab);
    // No device is plugged, so the enable pass run by hand here must leave every record control
    // off.
    m_form->TimerAppCtlTimer();
    for (QWidget *w : Controls(row))
        EXPECT_FALSE(w->isEnabled()) << w->objectName().toStdString();
}

TEST_P(RecordsReadTest, WithheldRecordKeepsControlsOffUntilItComes)
{
    const RecordRow &row = GetParam();
    m_form->show();
    ShowTab(row.tab);
    // The tab is already current when the device arrives, so the page's first reads happen while
    // it shows.
    TFirmwareDevice dev = PlugFirmwareDevice(*m_backend, row.profile());
    TVirtualFirmware &fw = *dev.Firmware;
    // A version every page takes (the shifter refuses some).
    fw.SetVersion({1, 2, 3, 4});
    // Records are stored and the reply is dropped before the event loop runs, so the page's first
    // request for the record already goes unanswered.
    row.prepare(fw);
    fw.DropRepliesTo(row.withheldRequest);
    QWidget &page = *m_form->Page(row.tab);
    if (row.afterHeld) {
        // Only the pedal curve row has afterHeld. cPedalAxis becoming enabled is taken as the sign
        // that the device is held before the axis is chosen.
        ASSERT_TRUE(ProcessUntil([&] { return Child<QWidget>(page, "cPedalAxis")->isEnabled(); }, WaitMs));
        row.afterHeld(page);
    }
    // A dropped reply proves the page sent the withheld request, so the checks below see the
    // waiting state rather than a page that never asked.
    ASSERT_TRUE(ProcessUntil([&] { return fw.RepliesDropped() > 0; }, WaitMs)) << "the record was asked for";

    // The controls keep the page's defaults, which are not the device's: nothing to edit or send.
    m_form->TimerAppCtlTimer();
    for (QWidget *w : Controls(row)) {
        EXPECT_FALSE(w->isEnabled()) << w->objectName().toStdString();
        // Each button is clicked while disabled; the write count below must still be zero.
        if (qobject_cast<QAbstractButton *>(w))
            QTest::mouseClick(w, Qt::LeftButton);
    }
    // Whatever a click could have sent has reached the device by now.
    ProcessUntil([] { return false; }, 300);
    EXPECT_EQ(Writes(row, fw), 0);
    EXPECT_FALSE(row.showsDevice(page));

    // The device answers again, and the user has the record read again: a profile load on the
    // wheel-base pages, the device chosen again on the others, the Hardware page shown again.
    fw.DropRepliesTo(row.withheldRequest, false);
    // Only rows with a reask button go this way, and that button must already be enabled, since
    // the device is held.
    if (row.reaskButton) {
        auto *button = Child<QAbstractButton>(page, row.reaskButton);
        ASSERT_TRUE(button && button->isEnabled());
        button->click();
    } else if (auto *family = page.findChild<TDevicePage *>();
               family && QByteArray(row.tab) != "TabHardware") {
        // The device chosen anew (a chain stalled behind the lost reply starts over).
        family->SelectorModel().SetItemIndex(0);
        // Index 0 and then index 1 are selected, each followed by SelectDevice(false); afterHeld
        // then picks the pedal axis again for the curve row.
        family->SelectDevice(false);
        family->SelectorModel().SetItemIndex(1);
        family->SelectDevice(false);
        if (row.afterHeld)
            row.afterHeld(page);
    } else {
        // For the Hardware row, switching to TabButtonBox and back is what shows the page again.
        m_form->PageControl()->setCurrentWidget(m_form->Page("TabButtonBox"));
        ShowTab(row.tab);
    }
    // The values are checked first, then the enabled state, with the enable pass run by hand
    // before the polling.
    ASSERT_TRUE(ProcessUntil([&] { return row.showsDevice(page); }, WaitMs)) << "the device's values";
    m_form->TimerAppCtlTimer();
    ASSERT_TRUE(ProcessUntil(
        [&] {
            for (QWidget *w : Controls(row))
                if (!w->isEnabled())
                    return false;
            return true;
        },
        WaitMs))
        << "enabled once the record came; still off:" << [&] {
               std::string off;
               for (QWidget *w : Controls(row))
                   if (!w->isEnabled())
                       off += " " + w->objectName().toStdString();
               return off;
           }();
}

// Controls that fill no record but can do nothing without their device are disabled the same way.
TEST_F(MainFormWorld, ControlsThatNeedADeviceAreDisabledWithoutOne)
{
    // Pairs each tab with controls that take no record but are expected off with no device
    // plugged.
    const std::pair<const char *, std::vector<const char *>> pages[] = {
        {"TabPedal",
         {"bLoadPedalPreset", "edtSetPedalMin", "edtSetPedalMax", "bSetPedalMinMax", "cPedalAxis"}},
        {"TabHandbrake", {"bLoadHBPreset", "cHandbrakePresets", "bCalibHandbrake"}},
        {"TabBase", {"btnCenterize", "btnCalibrate", "btnLoadProfile"}},
        {"TabShifter", {"btnShifterRefresh", "btnFactoryReset", "comboDebugStat"}},
        {"TabWheel", {"btnWheelRefresh", "btnCalibAll"}},
        {"TabMotion", {"btnActuatorRun", "btnMotionSave"}}};
    m_form->show();
    for (const auto &[tab, names] : pages) {
        m_form->PageControl()->setCurrentWidget(m_form->Page(tab));
        // Both timers are run and events processed after each switch, so every page's enable state
        // is worked out while it is current.
        m_form->TimerDevMonTimer();
        m_form->TimerAppCtlTimer();
        QCoreApplication::processEvents();
        for (const char *name : names) {
            auto *w = Child<QWidget>(*m_form->Page(tab), name);
            // ASSERT stops the test on a missing name, unlike Controls in the parameterized tests.
            ASSERT_NE(w, nullptr) << name;
            EXPECT_FALSE(w->isEnabled()) << tab << " " << name;
        }
    }
}

// Test names are the row names, which googletest needs to be unique and made only of letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(Pages, RecordsReadTest, ::testing::ValuesIn(Rows()),
                         [](const ::testing::TestParamInfo<RecordRow> &info) {
                             return std::string(info.param.name);
                         });

// A device let go and taken back while its page shows: what the page forgot when it went is read
// again, and the controls it fills come back.
struct ReopenRow
{
    const char *name;
    const char *tab;
    std::function<TFirmwareProfile()> profile;
    // Returned through a function, so the device pointer is read when the test runs, not when the
    // rows are built.
    std::function<TvDevice *()> device;
    // The request of a record the page shows.
    std::uint8_t request;
    std::vector<const char *> controls;
    // Lets the device go and takes it back, as the user or the system does.
    std::function<void(TMainForm &, QWidget &page)> reopen;
};

void PrintTo(const ReopenRow &row, std::ostream *os)
{
    *os << row.name;
}

std::vector<ReopenRow> ReopenRows()
{
    const auto wheelBase = [] { return WheelBaseFirmware(0xA3D6); };
    const auto baseDevice = []() -> TvDevice * { return WheelBaseDevice; };
    // Shared by the base and direct-drive rows: it passes two power-broadcast values to the form,
    // in this order, and does not touch the page.
    const auto suspendAndResume = [](TMainForm &form, QWidget &) {
        form.WMPOWERBROADCAST(4);
        form.WMPOWERBROADCAST(7);
    };
    return {
        {"MotionReconnect", "TabMotion", [] { return MotionFirmware(); }, [] { return MotionDevice; },
         TReqId::Config, {"btnApply0", "btnApply"},
         [](TMainForm &, QWidget &page) {
             auto *light = Child<QWidget>(page, "MotionOnline");
             // For the motion row, the page's MotionOnline indicator is double-clicked.
             QTest::mouseDClick(light, Qt::LeftButton);
         }},
        {"HardwareReconnect", "TabHardware", wheelBase, baseDevice, TWheelBaseReq::Motor,
         {"btnHardwareApply", "btnHardwareSave"},
         [](TMainForm &, QWidget &page) {
             QTest::mouseClick(Child<QAbstractButton>(page, "btnReconnectWheelBase"), Qt::LeftButton);
         }},
        {"BaseResume", "TabBase", wheelBase, baseDevice, TWheelBaseReq::BaseConf, {"btnApply", "btnSaveProfile"},
         suspendAndResume},
        {"DirectDriveResume", "TabDD", [] { return WheelBaseFirmware(0xA3D5); }, baseDevice,
         TWheelBaseReq::BaseConf, {"btnApply", "btnSaveProfile"}, suspendAndResume},
    };
}

class ReopenTest : public MainFormWorld, public ::testing::WithParamInterface<ReopenRow>
{
protected:
    // Runs the enable pass on each poll; a missing widget counts as not enabled without recording
    // a failure.
    bool AllEnabled(const ReopenRow &row)
    {
        m_form->TimerAppCtlTimer();
        for (const char *name : row.controls) {
            auto *w = Child<QWidget>(*m_form->Page(row.tab), name);
            if (!w || !w->isEnabled())
                return false;
        }
        return true;
    }
    static int Asked(const TVirtualFirmware &fw, std::uint8_t request)
    {
        int n = 0;
        // Counts valid frames with action 0x00 and this request ID. The test compares that count
        // before and after the reopen.
        for (const auto &f : fw.Frames())
            n += f.Valid && f.Action == 0x00 && f.RequestID == request ? 1 : 0;
        return n;
    }
};

TEST_P(ReopenTest, ATakenBackDeviceIsReadAgain)
{
    const ReopenRow &row = GetParam();
    m_form->show();
    QWidget *page = m_form->Page(row.tab);
    // Does what RecordsReadTest::ShowTab does, since this fixture has no such helper.
    m_form->PageControl()->setTabVisible(m_form->PageControl()->indexOf(page), true);
    m_form->PageControl()->setCurrentWidget(page);
    TFirmwareDevice dev = PlugFirmwareDevice(*m_backend, row.profile());
    dev.Firmware->SetVersion({1, 2, 3, 4});
    ASSERT_TRUE(ProcessUntil([&] { return AllEnabled(row); }, WaitMs)) << "read on arrival";
    // Waits until the Loading flag no longer reads "1", so the baseline request count is taken
    // after the arrival load.
    ASSERT_TRUE(ProcessUntil([&] { return LoadingFlags.Value(QStringLiteral("Loading")) != "1"; }, WaitMs));
    // The HID device held before the reopen. The wait below passes once the device holds that same
    // pointer again.
    const TJvHidDevicePtr held = row.device()->HidDev();
    ASSERT_TRUE(held);
    const int asked = Asked(*dev.Firmware, row.request);

    row.reopen(*m_form, *page);
    ASSERT_TRUE(ProcessUntil([&] { return row.device()->HidDev() == held; }, WaitMs)) << "taken back";
    // More requests than the baseline means the record was read again after the reopen, not just
    // kept from before.
    EXPECT_TRUE(ProcessUntil([&] { return Asked(*dev.Firmware, row.request) > asked; }, WaitMs))
        << "asked again";
    EXPECT_TRUE(ProcessUntil([&] { return AllEnabled(row); }, WaitMs)) << "enabled on the fresh records";
}

INSTANTIATE_TEST_SUITE_P(Paths, ReopenTest, ::testing::ValuesIn(ReopenRows()),
                         [](const ::testing::TestParamInfo<ReopenRow> &info) {
                             return std::string(info.param.name);
                         });

} // namespace
