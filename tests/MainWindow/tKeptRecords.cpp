// The whole program on emulated devices that keep what a device keeps: after a curve Save, a
// preferences Save, a hardware Apply and Save, a user profile's store and a replug, the pages read
// back and show what the device holds, and write back nothing it did not send. The Shifter and Pedal
// pages also work with their device behind a wheel base, and a load undoes what was only applied.

#include "MainWindow/MainFormWorld.h"
#include "Pages/WheelBaseWorld.h"
#include "support/ProcessUntil.h"

#include "Devices/DeviceTestSupport.h"
#include "Devices/uPedal.h"
#include "Devices/uShaping.h"
#include "Devices/uShifter.h"
#include "MainWindow/fSettings.h"
#include "Pages/fDirectDrive.h"
#include "Pages/fHardware.h"
#include "Pages/fShifterNew.h"
#include "Pages/fWheelBase.h"
#include "Pages/uShapingChart.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QPushButton>
#include <QSlider>
#include <QSpinBox>
#include <QTest>

#include <atomic>
#include <chrono>
#include <functional>
#include <ostream>
#include <thread>

namespace {

constexpr int WaitMs = 20000;

template <class T> T *Child(QWidget &page, const char *name)
{
    return page.findChild<T *>(QString::fromLatin1(name));
}

std::size_t Count(const TVirtualFirmware &fw, const QString &frame)
{
    std::size_t n = 0;
    for (const auto &f : fw.Frames())
        n += Describe(f) == frame ? 1 : 0;
    return n;
}

// The curve a pedal axis or the handbrake came with: its points, range and buffering values.
TShapingConfig DeviceCurve()
{
    TShapingConfig rec;
    for (std::size_t i = 0; i < rec.TravelRanges.size(); ++i)
        rec.TravelRanges[i] = static_cast<std::uint16_t>(3000 * i + 7);
    rec.CalRpt = {2400, 61800};
    rec.RBuf_Count = 8;
    rec.InitAxisMin = 300;
    rec.InitAxisMax = 40000;
    return rec;
}

class KeptRecordsTest : public MainFormWorld
{
protected:
    void SetUp() override
    {
        MainFormWorld::SetUp();
        m_form->show();
    }
    QWidget &ShowPage(const char *tab)
    {
        QWidget *page = m_form->Page(tab);
        m_form->PageControl()->setCurrentWidget(page);
        return *page;
    }
    // A wheel base that came with its four profiles, its hardware set-up and a shifter behind it.
    TFirmwareDevice PlugWheelBase(std::uint16_t productId = 0xA3D6)
    {
        TFirmwareDevice base = PlugFirmwareDevice(*m_backend, WheelBaseFirmware(productId));
        TVirtualFirmware &fw = *base.Firmware;
        for (std::uint8_t slot = 6; slot <= 9; ++slot) {
            const auto common = [](auto &rec) {
                rec.SteeringAngle = 900;
                rec.StopForce = 1500;
                rec.MinForce = 500;
                rec.MaxForce = 10000;
                rec.TotalForceGain = 6000;
                rec.ConstantGain = 8000;
            };
            if (productId == 0xA3D5) {
                TDirectDriveConfig rec;
                common(rec);
                rec.SteeringLockAngle = 1080;
                fw.SetStoredRecord(TWheelBaseKind::Profile, slot, Wire(rec));
            } else {
                TWheelBaseConfig rec;
                common(rec);
                rec.QFactor = 0.5f;
                rec.PeakGain = 1.0f;
                fw.SetStoredRecord(TWheelBaseKind::Profile, slot, Wire(rec));
            }
            TUserEffectConfig fx;
            fx.DamperForce = 6000;
            fx.DamperGain = 5000;
            fx.EnableDamper = true;
            fw.SetStoredRecord(TWheelBaseKind::UserEffects, slot, Wire(fx));
        }
        TMotorConfig motor;
        motor.PWMMode = 2;
        motor.PWMFrequency = 8400;
        motor.PPR = 2500;
        motor.Kp = 30;
        motor.Ki = 10;
        motor.Kd = 1;
        motor.SamplingDuration = 1;
        motor.FFBFrequency = 2000;
        motor.Controller = 1;
        motor.PWMPeriod = 1999;
        fw.SetStoredRecord(TWheelBaseKind::Motor, HardwareSlot, Wire(motor));
        fw.SetStoredRecord(TWheelBaseKind::Joystick, HardwareSlot,
                           Wire(TJoystickConfig{-100000, 100000, 0, 65535, 0, 0, 0, 4095, 0, 0, 0, 0}));
        TShifterConfig shifter;
        shifter.X1 = 1100;
        shifter.X2 = 2050;
        shifter.X3 = 3000;
        shifter.Y1 = 1300;
        shifter.Y2 = 2800;
        shifter.FilterFactor = 32;
        const auto bytes = shifter.Encode();
        fw.SetStoredRecord(1, 0, {bytes.begin(), bytes.end()}, TObj::Shifter);
        return base;
    }
};

// ---- curves and their buffering values ---------------------------------------------------------

// One Save of a curve page: the curve's own Save or the preferences' Save for the device, then the
// curve read again; the page must show the range and buffering values the device holds.
struct CurveRow
{
    const char *name;
    const char *tab;
    TFirmwareProfile (*profile)(std::uint16_t);
    std::uint16_t productId;
    int axis; // the pedal axis chosen; 0 on the handbrake page
    const char *chart, *minLabel, *maxLabel, *load;
    std::atomic<std::uint16_t> *rbuf, *initMin, *initMax;
    // The Save under test; answers the buffering values the device must hold afterwards.
    std::function<std::array<int, 3>(TMainForm &, QWidget &page)> save;
};

void PrintTo(const CurveRow &row, std::ostream *os)
{
    *os << row.name;
}

std::array<int, 3> ClickSave(QWidget &page, const char *button)
{
    auto *save = Child<QPushButton>(page, button);
    EXPECT_TRUE(ProcessUntil([&] { return save->isEnabled(); }, WaitMs)) << button;
    save->click();
    const TShapingConfig held = DeviceCurve();
    return {held.RBuf_Count, held.InitAxisMin, held.InitAxisMax};
}

std::array<int, 3> PreferencesSave(TMainForm &form, bool pedal)
{
    auto prefs = form.CreatePreferencesForm();
    prefs->show();
    QSpinBox *rbuf = pedal ? prefs->edtPRbufSize : prefs->edtRbufSize;
    QSpinBox *min = pedal ? prefs->edtMinAxisMin : prefs->edtMinRXMin;
    QSpinBox *max = pedal ? prefs->edtMinAxisMax : prefs->edtMinRXMax;
    QPushButton *save = pedal ? prefs->btnPedalPref : prefs->btnHandbrakePref;
    EXPECT_TRUE(ProcessUntil([&] { return save->isEnabled(); }, WaitMs));
    rbuf->setValue(64);
    min->setValue(500);
    max->setValue(50000);
    save->click();
    prefs->reject();
    return {64, 500, 50000};
}

CurveRow PedalRow(const char *name, std::function<std::array<int, 3>(TMainForm &, QWidget &)> save)
{
    return {name,
            "TabPedal",
            PedalFirmware,
            0x8000,
            2,
            "PedalChart",
            "PedalAxisMin",
            "PedalAxisMax",
            "bLoadPedalPreset",
            &PedalRBufCount,
            &PedalInitAxisMin,
            &PedalInitAxisMax,
            std::move(save)};
}

CurveRow HandbrakeRow(const char *name, std::function<std::array<int, 3>(TMainForm &, QWidget &)> save)
{
    return {name,
            "TabHandbrake",
            HandbrakeFirmware,
            0xA3DE,
            0,
            "HBChart",
            "HBRxMin",
            "HBRxMax",
            "bLoadHBPreset",
            &HandbrakeRBufCount,
            &HandbrakeInitAxisMin,
            &HandbrakeInitAxisMax,
            std::move(save)};
}

std::vector<CurveRow> CurveRows()
{
    return {
        PedalRow("PedalCurveSave",
                 [](TMainForm &, QWidget &page) { return ClickSave(page, "bSavePedalPreset"); }),
        HandbrakeRow("HandbrakeCurveSave",
                     [](TMainForm &, QWidget &page) { return ClickSave(page, "bSaveHandbrakePreset"); }),
        PedalRow("PedalPreferencesSave",
                 [](TMainForm &form, QWidget &) { return PreferencesSave(form, true); }),
        HandbrakeRow("HandbrakePreferencesSave",
                     [](TMainForm &form, QWidget &) { return PreferencesSave(form, false); }),
    };
}

class CurveSaveTest : public KeptRecordsTest, public ::testing::WithParamInterface<CurveRow>
{
};

TEST_P(CurveSaveTest, ReadAgainShowsWhatTheDeviceHolds)
{
    const CurveRow &row = GetParam();
    QWidget &page = ShowPage(row.tab);
    TFirmwareDevice dev = PlugFirmwareDevice(*m_backend, row.profile(row.productId));
    dev.Firmware->SetStoredRecord(TPedalKind::Shaping, std::uint8_t(row.axis), Wire(DeviceCurve()));
    const std::uint8_t curveId = std::uint8_t(0xF2 + row.axis);
    const QString ack = QStringLiteral("Ack ") + QString::number(curveId, 16).toUpper();
    if (row.axis) {
        auto *axis = Child<QComboBox>(page, "cPedalAxis");
        // Chosen once the page's chain has run out, as a user does.
        ASSERT_TRUE(ProcessUntil(
            [&] { return axis->isEnabled() && PedalDevice->RequestQ.Value(QStringLiteral("248")) == "0"; },
            WaitMs));
        axis->setCurrentIndex(row.axis);
        emit axis->activated(row.axis);
    }
    auto *minLabel = Child<QLabel>(page, row.minLabel);
    auto *maxLabel = Child<QLabel>(page, row.maxLabel);
    ASSERT_TRUE(
        ProcessUntil([&] { return Count(*dev.Firmware, ack) == 1 && minLabel->text() == "2400"; }, WaitMs))
        << "the curve read";

    const std::array<int, 3> held = row.save(*m_form, page);
    ASSERT_TRUE(
        ProcessUntil([&] { return dev.Firmware->FramesWith(FirmwareAction::Write).size() == 1; }, WaitMs));
    // The curve read again, as the page's Load button asks for it.
    auto *load = Child<QPushButton>(page, row.load);
    ASSERT_TRUE(ProcessUntil([&] { return load->isEnabled(); }, WaitMs));
    load->click();
    // The labels are set from the reply before it is acknowledged.
    minLabel->setText(QStringLiteral("-"));
    ASSERT_TRUE(
        ProcessUntil([&] { return Count(*dev.Firmware, ack) == 2 && minLabel->text() != "-"; }, WaitMs))
        << "the curve read again";

    const TShapingConfig curve = DeviceCurve();
    EXPECT_EQ(minLabel->text(), "2400");
    EXPECT_EQ(maxLabel->text(), "61800");
    const TCurvePoints points = Child<TShapingChart>(page, row.chart)->Points();
    ASSERT_EQ(points.size(), ShapingPoints);
    for (std::size_t i = 0; i < points.size(); ++i)
        EXPECT_EQ(points[i], curve.TravelRanges[i]) << "point " << i;
    EXPECT_EQ((std::array<int, 3>{row.rbuf->load(), row.initMin->load(), row.initMax->load()}), held);
    // One write, and it carried what the page showed.
    ASSERT_EQ(dev.Firmware->FramesWith(FirmwareAction::Write).size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Saves, CurveSaveTest, ::testing::ValuesIn(CurveRows()),
                         [](const ::testing::TestParamInfo<CurveRow> &info) {
                             return std::string(info.param.name);
                         });

// ---- the wheel base -----------------------------------------------------------------------------

// Kp changed, applied and stored: read again, and after a replug, the page shows the new value.
TEST_F(KeptRecordsTest, HardwareApplyAndSaveShowTheNewValueReadBack)
{
    QWidget &page = ShowPage("TabHardware");
    TFirmwareDevice base = PlugWheelBase();
    auto *kp = Child<QDoubleSpinBox>(page, "edtKp");
    auto *apply = Child<QPushButton>(page, "btnHardwareApply");
    auto *save = Child<QPushButton>(page, "btnHardwareSave");
    // Connected: the profile load that the connection starts has ended with its restart.
    ASSERT_TRUE(ProcessUntil(
        [&] {
            return apply->isEnabled() && save->isEnabled() && kp->value() == 30 &&
                   Count(*base.Firmware, "ARestart@6") == 1 && !m_form->WheelBaseConnecting.load();
        },
        WaitMs));

    kp->setValue(31);
    apply->click();
    ASSERT_TRUE(ProcessUntil([&] { return Count(*base.Firmware, "W02@6") == 1; }, WaitMs));
    save->click();
    ASSERT_TRUE(ProcessUntil([&] { return Count(*base.Firmware, "ARestart@6") == 2; }, WaitMs))
        << "the store answered, then the restart";

    // Shown again, the page reads the hardware records; only a motor record moves the edit.
    kp->setValue(29);
    ShowPage("TabBase");
    ShowPage("TabHardware");
    ASSERT_TRUE(ProcessUntil([&] { return kp->value() != 29; }, WaitMs));
    EXPECT_EQ(kp->value(), 31);

    // Unplugged and plugged in again: the base reads as it stored it.
    kp->setValue(29);
    TFirmwareDevice again = ReplugFirmwareDevice(*m_backend, base);
    ASSERT_TRUE(ProcessUntil([&] { return WheelBaseDevice->HidDev() && kp->value() != 29; }, WaitMs));
    EXPECT_EQ(kp->value(), 31);
}

// A user profile applied and stored into slot 10 comes back from the base after a replug; the
// profile load's write-back carries what the base sent. On the Base page and on the Direct Drive page.
struct ProfilePage
{
    const char *tab;
    std::uint16_t productId;
};

class UserProfileTest : public KeptRecordsTest, public ::testing::WithParamInterface<ProfilePage>
{
};

TEST_P(UserProfileTest, ComesBackAfterAReplug)
{
    const ProfilePage &row = GetParam();
    QWidget &page = *m_form->Page(row.tab);
    TBaseControls *controls = nullptr;
    if (auto *dd = page.findChild<TFrameDirectDrive *>()) {
        controls = dd;
        dd->AskProfileName = [](const QString &, const QString &, QString &value) {
            value = QStringLiteral("Mine");
            return true;
        };
    } else {
        controls = m_form->FrameBase();
        m_form->FrameBase()->AskProfileName = [](const QString &, const QString &, QString &value) {
            value = QStringLiteral("Mine");
            return true;
        };
    }
    ShowPage("TabBase");
    TFirmwareDevice base = PlugWheelBase(row.productId);
    auto *apply = Child<QPushButton>(page, "btnApply");
    ASSERT_TRUE(ProcessUntil(
        [&] {
            return m_form->PageControl()->currentWidget() == &page && apply->isEnabled() &&
                   controls->sMaxAngle->value() == 900 && Count(*base.Firmware, "ARestart@6") == 1;
        },
        WaitMs));

    // The user's own values, kept as a user profile and applied from it.
    controls->sMaxAngle->setValue(720);
    controls->sOverall->setValue(55);
    Child<QPushButton>(page, "btnAddProfile")->click();
    ASSERT_EQ(controls->cProfiles->count(), 5);
    controls->cProfiles->setCurrentIndex(4);
    emit controls->cProfiles->activated(4);
    ASSERT_TRUE(ProcessUntil([&] { return Count(*base.Firmware, "Save-10/FD") == 1; }, WaitMs)) << "stored";
    const auto stored = base.Firmware->Record(TWheelBaseKind::Profile, UserProfileSlot);
    ASSERT_EQ(GetRecord<TWheelBaseConfig>(stored.data()).SteeringAngle, 720);

    TFirmwareDevice again = ReplugFirmwareDevice(*m_backend, base);
    controls->sMaxAngle->setValue(1080);
    ASSERT_TRUE(ProcessUntil([&] { return Count(*again.Firmware, "W03@10") == 1; }, WaitMs))
        << "the profile load's write-back";
    EXPECT_EQ(controls->sMaxAngle->value(), 720);
    EXPECT_EQ(controls->sOverall->value(), 55);
    for (const auto &f : again.Firmware->FramesWith(FirmwareAction::Write)) {
        if (f.RequestType == TWheelBaseKind::Profile) {
            EXPECT_EQ(f.Payload, stored) << "written back as the base sent it";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Pages, UserProfileTest,
                         ::testing::Values(ProfilePage{"TabBase", 0xA3D6}, ProfilePage{"TabDD", 0xA3D5}),
                         [](const ::testing::TestParamInfo<ProfilePage> &info) {
                             return std::string(info.param.tab);
                         });

// The direct-drive base answered a profile load and the reader took its replies, but the Direct Drive
// page has not shown them yet when the user applies values of their own: the profile the base sent
// before the Apply is not shown over them.
TEST_F(KeptRecordsTest, DirectDriveRecordReadBeforeTheUsersApplyIsNotShownOverIt)
{
    QWidget &page = *m_form->Page("TabDD");
    auto *dd = page.findChild<TFrameDirectDrive *>();
    ShowPage("TabBase");
    TFirmwareDevice base = PlugWheelBase(0xA3D5);
    TVirtualFirmware &fw = *base.Firmware;
    auto *apply = Child<QPushButton>(page, "btnApply");
    ASSERT_TRUE(ProcessUntil(
        [&] {
            return m_form->PageControl()->currentWidget() == &page && apply->isEnabled() &&
                   dd->sOverall->value() == 60 && Count(fw, "ARestart@6") == 1 &&
                   WheelBaseDevice->AwaitedReplies().empty();
        },
        WaitMs));
    ASSERT_TRUE(ProcessUntilSteady([&] { return fw.Frames().size(); }));

    fw.ClearFrames();
    fw.HoldReplies();
    dd->btnLoadProfileClick();
    ASSERT_TRUE(ProcessUntil([&] { return fw.HeldReplies() == 4; }, WaitMs)) << "Load-6 and three reads";
    fw.ReleaseReplies();
    // Without a turn of the GUI thread: the reader handles the replies, their showing waits.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(WaitMs);
    while (Count(fw, "Ack E5") == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(Count(fw, "Ack E5"), 1u);
    dd->sOverall->setValue(55);
    apply->click();
    ASSERT_TRUE(ProcessUntilSteady([&] { return std::pair(fw.Frames().size(), dd->sOverall->value()); }));
    EXPECT_EQ(dd->sOverall->value(), 55);
    EXPECT_EQ(Count(fw, "W03@6"), 1u) << "the Apply only, no write-back of the load";
    EXPECT_EQ(GetRecord<TDirectDriveConfig>(fw.Record(TWheelBaseKind::Profile, 6).data()).TotalForceGain,
              5500);
}

// The Shifter page with the shifter behind the wheel base: the base answers for it. (The page asks on
// the base's arrival; a Refresh while that chain runs would start a second chain beside it.)
TEST_F(KeptRecordsTest, ShifterPageOnTheWheelBase)
{
    DeviceLogCapture log;
    QWidget &page = ShowPage("TabShifter");
    TFirmwareDevice base = PlugWheelBase();
    auto *frame = page.findChild<TFrameShifter *>();
    ASSERT_TRUE(ProcessUntil(
        [&] {
            return ShifterDevice->HidDev() &&
                   ShifterDevice->RequestQ.Value(QStringLiteral("243")) == QLatin1String("0");
        },
        WaitMs));
    // The handler thread acknowledges before the page's queued update shows what it took.
    ASSERT_TRUE(ProcessUntil([&] { return frame->shifterX1->text() == QLatin1String("1100 "); }, WaitMs))
        << frame->shifterX1->text().toStdString();
    EXPECT_EQ(frame->shifterFWVersion->text(), "1.0.2.7");
    EXPECT_TRUE(log.Window().filter(QStringLiteral("No reply")).isEmpty())
        << log.Window().join("\n").toStdString();
}

// ---- pedals behind the wheel base -----------------------------------------------------------------

// Every frame the device received, for a failure's message.
std::string FrameList(const TVirtualFirmware &fw)
{
    QStringList all;
    for (const auto &f : fw.Frames())
        all << Describe(f) + QStringLiteral("/") + QString::number(f.Obj);
    return all.join(QStringLiteral(", ")).toStdString();
}

bool AckSeen(const TVirtualFirmware &fw, std::uint8_t requestId)
{
    for (const auto &f : fw.FramesWith(FirmwareAction::Ack))
        if (f.RequestID == requestId)
            return true;
    return false;
}

// The Pedal page on the pedals behind a wheel base, as a user goes there once the base is connected:
// the axes, a curve, a typed range read back, and a calibration kept over a replug of the base.
TEST_F(KeptRecordsTest, PedalPageWithThePedalsBehindTheBase)
{
    ShowPage("TabBase");
    TFirmwareDevice base = PlugWheelBase();
    base.Firmware->SetStoredRecord(TPedalKind::Axes, 0, Wire(TAxesState{true, false, true, false}),
                                   TObj::Pedals);
    base.Firmware->SetStoredRecord(TPedalKind::Shaping, 2, Wire(DeviceCurve()), TObj::Pedals);
    ASSERT_TRUE(ProcessUntil(
        [&] { return Count(*base.Firmware, "ARestart@6") == 1 && !m_form->WheelBaseConnecting.load(); },
        WaitMs));

    QWidget &page = ShowPage("TabPedal");
    auto *axis = Child<QComboBox>(page, "cPedalAxis");
    auto *minLabel = Child<QLabel>(page, "PedalAxisMin");
    auto *maxLabel = Child<QLabel>(page, "PedalAxisMax");
    const auto chooseBrake = [&] {
        ASSERT_TRUE(ProcessUntil([&] { return axis->isEnabled() && AckSeen(*base.Firmware, 0xF8); }, WaitMs))
            << "the page's chain on the base";
        axis->setCurrentIndex(2);
        emit axis->activated(2);
    };
    // The labels read lo..hi, and every curve read so far is acknowledged (a second read of the same
    // id while the first is still unacknowledged is not shown).
    const auto shows = [&](const char *lo, const char *hi) {
        return ProcessUntil(
            [&] {
                return minLabel->text() == lo && maxLabel->text() == hi &&
                       Count(*base.Firmware, "Ack F4") == Count(*base.Firmware, "R01/F4@2");
            },
            WaitMs);
    };
    EXPECT_TRUE(Child<QComboBox>(page, "cPedalSelector")->currentText().startsWith("ZAV Wheelbase"));
    chooseBrake();
    ASSERT_TRUE(shows("2400", "61800")) << minLabel->text().toStdString();
    EXPECT_TRUE(Child<QCheckBox>(page, "chkEnableRZ")->isChecked());
    EXPECT_FALSE(Child<QCheckBox>(page, "chkEnableRY")->isChecked());

    // The range typed and set, then read again.
    auto *edtMin = Child<QSpinBox>(page, "edtSetPedalMin");
    auto *edtMax = Child<QSpinBox>(page, "edtSetPedalMax");
    for (auto [edit, text] : {std::pair{edtMin, "1000"}, std::pair{edtMax, "60000"}}) {
        QTest::keyClick(edit, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClicks(edit, QString::fromLatin1(text));
        QTest::keyClick(edit, Qt::Key_Return);
    }
    QTest::mouseClick(Child<QPushButton>(page, "bSetPedalMinMax"), Qt::LeftButton);
    ASSERT_TRUE(ProcessUntil([&] { return Count(*base.Firmware, "WC2@2") == 1; }, WaitMs));
    const auto load = [&] {
        auto *button = Child<QPushButton>(page, "bLoadPedalPreset");
        ASSERT_TRUE(ProcessUntil([&] { return button->isEnabled(); }, WaitMs));
        minLabel->setText(QStringLiteral("-"));
        QTest::mouseClick(button, Qt::LeftButton);
    };
    load();
    EXPECT_TRUE(shows("1000", "60000"))
        << minLabel->text().toStdString() << "; " << FrameList(*base.Firmware);

    // Calibrated as the brake (RY of the base's live report) goes through 15000..52000.
    auto *calibrate = Child<QPushButton>(page, "bCalibPedal");
    std::vector<std::uint8_t> live(TPedal::JoystickSize, 0);
    PutU32LE(live.data() + TPedal::JoystickOffset + 8, 30000);
    base.Firmware->SetLiveData(live);
    QTest::mouseClick(calibrate, Qt::LeftButton);
    ASSERT_EQ(calibrate->text(), "Finish");
    EXPECT_TRUE(shows("30000", "30000")) << minLabel->text().toStdString();
    for (std::uint32_t v : {15000u, 52000u}) {
        PutU32LE(live.data() + TPedal::JoystickOffset + 8, v);
        base.Firmware->SetLiveData(live);
    }
    EXPECT_TRUE(shows("15000", "52000")) << minLabel->text().toStdString();
    QTest::mouseClick(calibrate, Qt::LeftButton);
    ASSERT_TRUE(ProcessUntil([&] { return !base.Firmware->Calibrating(); }, WaitMs));

    // The base plugged in again: the brake's curve reads the calibrated range.
    ShowPage("TabBase");
    TFirmwareDevice again = ReplugFirmwareDevice(*m_backend, base);
    base = again;
    ASSERT_TRUE(ProcessUntil(
        [&] { return Count(*base.Firmware, "ARestart@6") == 1 && !m_form->WheelBaseConnecting.load(); },
        WaitMs));
    ShowPage("TabPedal");
    chooseBrake();
    EXPECT_TRUE(shows("15000", "52000")) << minLabel->text().toStdString();
}

// ---- load undoes an apply ----------------------------------------------------------------------------

// An Apply is not stored: the profile's Load shows, and leaves in the base, what the base stored.
TEST_F(KeptRecordsTest, BaseApplyThenLoadShowsWhatTheBaseStored)
{
    QWidget &page = ShowPage("TabBase");
    TFirmwareDevice base = PlugWheelBase();
    TFrameBase *frame = m_form->FrameBase();
    auto *apply = Child<QPushButton>(page, "btnApply");
    ASSERT_TRUE(ProcessUntil(
        [&] {
            return apply->isEnabled() && frame->sMaxAngle->value() == 900 &&
                   Count(*base.Firmware, "ARestart@6") == 1 && !m_form->WheelBaseConnecting.load();
        },
        WaitMs));
    const auto applied = Count(*base.Firmware, "W03@6");

    frame->sMaxAngle->setValue(720);
    QTest::mouseClick(apply, Qt::LeftButton);
    ASSERT_TRUE(ProcessUntil([&] { return Count(*base.Firmware, "W03@6") == applied + 1; }, WaitMs));
    ASSERT_TRUE(ProcessUntil(
        [&] {
            return GetRecord<TWheelBaseConfig>(base.Firmware->Record(TWheelBaseKind::Profile, 6).data())
                       .SteeringAngle == 720;
        },
        WaitMs))
        << "applied";

    auto *load = Child<QPushButton>(page, "btnLoadProfile");
    ASSERT_TRUE(ProcessUntil([&] { return load->isEnabled(); }, WaitMs));
    QTest::mouseClick(load, Qt::LeftButton);
    // The page shows what the base read after the load, and the restart leaves it so.
    EXPECT_TRUE(ProcessUntil(
        [&] { return Count(*base.Firmware, "ARestart@6") == 2 && frame->sMaxAngle->value() == 900; }, WaitMs))
        << frame->sMaxAngle->value();
    EXPECT_EQ(
        GetRecord<TWheelBaseConfig>(base.Firmware->Record(TWheelBaseKind::Profile, 6).data()).SteeringAngle,
        900);
}

} // namespace
