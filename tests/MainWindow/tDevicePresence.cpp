// Pages when their device goes away and comes back: the whole program on the virtual backend, each
// page on show while its emulated device streams, then unplugged and plugged in again.

#include "MainWindow/MainFormWorld.h"
#include "MainWindow/uStatusBar.h"
#include "support/LogCapture.h"
#include "support/ProcessUntil.h"

#include "Devices/DeviceTestSupport.h"
#include "Devices/uDevTypes.h"
#include "Pages/fAdapter.h"
#include "Pages/fDebugWindow.h"
#include "Pages/fDirectDrive.h"
#include "Pages/fHandbrake.h"
#include "Pages/fMotion.h"
#include "Pages/fPedal.h"
#include "Pages/fShifterNew.h"
#include "Pages/fWheelBase.h"
#include "Pages/uLedButtons.h"
#include "Pages/uShapingChart.h"
#include "Platform/uVirtualFirmwareDevice.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>

#include <functional>
#include <ostream>
#include <vector>

namespace {

constexpr int WaitMs = 20000;

std::vector<std::uint8_t> Filled(std::size_t size, std::uint8_t value)
{
    return std::vector<std::uint8_t>(size, value);
}

void PutU32(std::vector<std::uint8_t> &data, std::size_t at, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        data[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}

// One page: its emulated device and live report, what shows while it streams, and what must show
// once it is gone.
struct PresenceRow
{
    const char *tab;
    std::function<TFirmwareProfile()> profile;
    std::vector<std::uint8_t> live;
    std::function<void(TVirtualFirmware &)> prepare;
    std::function<TvDevice *()> device;
    // The controls that need the device: disabled without it, enabled with it.
    std::vector<const char *> actions;
    std::function<bool(QWidget &)> showsLive;
    std::function<void(QWidget &)> expectNoDevice;
    // The VID/PID panel, where the page has one.
    const char *vidPid = nullptr;
};

// Controls are found on the page: several pages have a "btnApply" or a "gWheelButton".
// Rows print as their page's name.
void PrintTo(const PresenceRow &row, std::ostream *os)
{
    *os << row.tab;
}

template <class T> T *Child(QWidget &page, const char *name)
{
    T *w = page.findChild<T *>(QString::fromLatin1(name));
    EXPECT_NE(w, nullptr) << name;
    return w;
}

int Bar(QWidget &page, const char *name)
{
    auto *bar = Child<QProgressBar>(page, name);
    return bar ? bar->value() : -1;
}

QString Text(QWidget &page, const char *name)
{
    auto *label = Child<QLabel>(page, name);
    return label ? label->text() : QString();
}

int LitLamps(QWidget *grid)
{
    int lit = 0;
    for (auto *lamp : grid->findChildren<LampButton *>())
        lit += lamp->isLit() ? 1 : 0;
    return lit;
}

std::vector<std::uint8_t> MotionStatus()
{
    std::vector<std::uint8_t> data(TMotionStatusReport::Size, 0);
    for (std::size_t i = 0; i < MotionActuators; ++i) {
        PutU32(data, 4 * i, 1000 + static_cast<std::uint32_t>(i));
        data[36 + i] = i < 6 ? 2 : 0; // six actuators ready
    }
    data[45] = 5; // RUNNING
    data[46] = 1; // online
    return data;
}

// The wheel base's live report with the wheel turned to X.
std::vector<std::uint8_t> WheelAt(std::int32_t x)
{
    std::vector<std::uint8_t> data(40, 0);
    PutU32(data, 16, static_cast<std::uint32_t>(x));
    return data;
}

std::vector<std::uint8_t> ShifterPosition()
{
    std::vector<std::uint8_t> data(12, 0);
    const std::uint16_t values[] = {2000, 1500, 100, 4000, 200, 3900};
    for (std::size_t i = 0; i < 6; ++i) {
        data[2 * i] = static_cast<std::uint8_t>(values[i]);
        data[2 * i + 1] = static_cast<std::uint8_t>(values[i] >> 8);
    }
    return data;
}

std::vector<PresenceRow> Rows()
{
    std::vector<PresenceRow> rows;
    rows.push_back({"TabButtonBox",
                    [] { return ButtonBoxFirmware(); },
                    {0x21, 0, 0, 0, 0, 0, 0, 0},
                    {},
                    [] { return ButtonBoxDevice; },
                    {"btnLedApply", "btnLedSave"},
                    [](QWidget &f) { return LitLamps(Child<QWidget>(f, "gWheelButton")) == 2; },
                    [](QWidget &f) { EXPECT_EQ(LitLamps(Child<QWidget>(f, "gWheelButton")), 0); },
                    "ButtonBoxVIDPID"});
    rows.push_back({"TabWheel",
                    [] { return SteeringWheelFirmware(); },
                    {0x03, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x08, 0x00, 0x04, 50, 0},
                    [](TVirtualFirmware &fw) {
                        // Position reply: every axis with its range.
                        std::vector<std::uint8_t> pos(25, 0);
                        for (std::size_t i = 1; i < 25; i += 2)
                            pos[i] = 0x10;
                        fw.SetRecord(2, 0, pos);
                    },
                    [] { return static_cast<TvDevice *>(WheelDevice); },
                    {"btnWheelRefresh", "btnWheelApply", "btnWheelSave", "btnCalibAll", "btnLClutchCalib",
                     "btnRShifterCalib"},
                    [](QWidget &f) {
                        return LitLamps(Child<QWidget>(f, "gWheelButton")) == 2 &&
                               Bar(f, "LClutchForce") == 0x800 && Bar(f, "LShifterForce") > 0 &&
                               Text(f, "LShifterMax") != "0";
                    },
                    [](QWidget &f) {
                        EXPECT_EQ(LitLamps(Child<QWidget>(f, "gWheelButton")), 0);
                        for (const char *bar : {"LClutchForce", "RClutchForce", "pCombineClutchForce",
                                                "LShifterForce", "RShifterForce"})
                            EXPECT_EQ(Bar(f, bar), 0) << bar;
                        for (const char *label : {"LClutchMin", "LClutchMax", "RShifterMin", "RShifterMax"})
                            EXPECT_EQ(Text(f, label), "0") << label;
                    },
                    "WheelVIDPID"});
    rows.push_back({"TabPedal",
                    [] { return PedalFirmware(); },
                    Filled(16, 0xFF),
                    {},
                    [] { return PedalDevice; },
                    {"bCalibPedal", "bSaveDeadZone", "bReloadDz", "bSetPedalMinMax", "bSaveAxes"},
                    [](QWidget &f) { return Bar(f, "PedalRX") == 100 && Bar(f, "PedalZ") == 100; },
                    [](QWidget &f) {
                        for (const char *bar : {"PedalRX", "PedalRY", "PedalRZ", "PedalZ"})
                            EXPECT_EQ(Bar(f, bar), 0) << bar;
                    },
                    "ePedalAttributes"});
    rows.push_back({"TabHandbrake",
                    [] { return HandbrakeFirmware(); },
                    Filled(4, 0xFF),
                    {},
                    [] { return HandbrakeDevice; },
                    {"bCalibHandbrake", "bSaveHandbrakePreset"},
                    [](QWidget &f) {
                        auto *page = f.findChild<TFrameHandbrake *>();
                        return Bar(f, "pHBForceBar") == 100 && !page->HBChart->TracePoints().isEmpty();
                    },
                    [](QWidget &f) {
                        EXPECT_EQ(Bar(f, "pHBForceBar"), 0);
                        EXPECT_TRUE(f.findChild<TFrameHandbrake *>()->HBChart->TracePoints().isEmpty());
                    },
                    "eHBAttributes"});
    rows.push_back(
        {"TabShifter",
         [] { return ShifterFirmware(); },
         {0x04, 0x00},
         [](TVirtualFirmware &fw) { fw.SetRecord(2, 0, ShifterPosition()); },
         [] { return ShifterDevice; },
         {"btnShifterRefresh", "btnShifterCalibrate", "btnShifterSave", "btnFactoryReset", "btnShifterDiag"},
         [](QWidget &f) {
             auto *page = f.findChild<TFrameShifter *>();
             return Text(f, "ShifterX") == "2000 " && Text(f, "shifterFWVersion") != "0.0.0.0" &&
                    page->lblGear[2]->property("lit").toBool();
         },
         [](QWidget &f) {
             auto *page = f.findChild<TFrameShifter *>();
             for (const char *label :
                  {"ShifterX", "ShifterY", "GridX", "GridY", "ASXmin", "ASXmax", "ASYmin", "ASYmax"})
                 EXPECT_EQ(Text(f, label), "0 ") << label;
             EXPECT_EQ(Text(f, "shifterFWVersion"), "0.0.0.0");
             EXPECT_FALSE(page->lblGear[2]->property("lit").toBool());
             EXPECT_FALSE(page->ShifterOnline->isVisible());
             EXPECT_EQ(page->ShifterCurPosOnGrid(), QPoint(0, 0));
         },
         "shifterVIDPID"});
    rows.push_back({"TabMotion",
                    [] { return MotionFirmware(); },
                    MotionStatus(),
                    {},
                    [] { return MotionDevice; },
                    {"btnActuatorRun", "btnActuatorStatus", "btnApply0", "btnApply", "btnMotionSave",
                     "btnActuatorCalibrate"},
                    [](QWidget &f) {
                        auto *page = f.findChild<TFrameMotion *>();
                        return Text(f, "lblMotionDeviceStatus") == "RUNNING" && page->Online() &&
                               page->Actuators[0].Button->text() == "READY";
                    },
                    [](QWidget &f) {
                        auto *page = f.findChild<TFrameMotion *>();
                        EXPECT_EQ(Text(f, "lblMotionDeviceStatus"), "UNKNOWN");
                        EXPECT_FALSE(page->Online());
                        for (const auto &a : page->Actuators)
                            EXPECT_EQ(a.Button->text(), "UNUSED");
                        for (std::uint32_t pulse : page->ActuatorMaxPulse)
                            EXPECT_EQ(pulse, 0u);
                        EXPECT_TRUE(page->RunOffersStop());
                    },
                    "MotionVIDPID"});
    rows.push_back({"TabAdapter",
                    [] { return AdapterFirmware(); },
                    {},
                    {},
                    [] { return AdapterDevice; },
                    {"btnSave"},
                    [](QWidget &f) { return Text(f, "AdapterVIDPID") != "0000/0000"; },
                    [](QWidget &) {},
                    "AdapterVIDPID"});
    rows.push_back({"TabBase",
                    [] { return WheelBaseFirmware(0xA3D6); },
                    WheelAt(50000),
                    {},
                    [] { return static_cast<TvDevice *>(WheelBaseDevice); },
                    {"btnApply", "btnCenterize", "btnCalibrate", "btnLoadProfile"},
                    [](QWidget &f) {
                        auto *page = f.findChild<TFrameBase *>();
                        page->chkAnimate->setChecked(true);
                        return page->PrevWheelPos() != 0;
                    },
                    [](QWidget &f) { EXPECT_EQ(f.findChild<TFrameBase *>()->PrevWheelPos(), 0); }});
    rows.push_back({"TabDD",
                    [] { return WheelBaseFirmware(0xA3D5); },
                    WheelAt(0x400000),
                    {},
                    [] { return static_cast<TvDevice *>(WheelBaseDevice); },
                    {"btnApply", "bCenterize", "bCalibrate", "btnLoadProfile"},
                    [](QWidget &f) {
                        auto *page = f.findChild<TFrameDirectDrive *>();
                        page->chkAnimate->setChecked(true);
                        return page->PrevWheelPos() != 0 &&
                               page->DDOnline->property("imageIndex").toInt() == 0;
                    },
                    [](QWidget &f) {
                        auto *page = f.findChild<TFrameDirectDrive *>();
                        EXPECT_EQ(page->PrevWheelPos(), 0);
                        EXPECT_EQ(page->DDOnline->property("imageIndex").toInt(), 1);
                    }});
    return rows;
}

class DevicePresenceTest : public MainFormWorld, public ::testing::WithParamInterface<PresenceRow>
{
protected:
    TFirmwareDevice Plug(const PresenceRow &row)
    {
        TFirmwareDevice dev = PlugFirmwareDevice(*m_backend, row.profile());
        dev.Firmware->SetVersion({1, 2, 3, 4});
        if (row.prepare)
            row.prepare(*dev.Firmware);
        if (!row.live.empty()) {
            dev.Firmware->SetLiveData(row.live);
            dev.Firmware->StartStream(500);
        }
        return dev;
    }
    void ExpectActions(const PresenceRow &row, bool enabled)
    {
        for (const char *name : row.actions) {
            auto *w = m_form->Page(row.tab)->findChild<QWidget *>(QString::fromLatin1(name));
            ASSERT_NE(w, nullptr) << name;
            // With the device, a button that sends a record waits for that record to come.
            if (enabled)
                ProcessUntil([w] { return w->isEnabled(); }, WaitMs);
            EXPECT_EQ(w->isEnabled(), enabled) << name;
        }
    }
};

TEST_P(DevicePresenceTest, RemovalShowsNoDeviceAndReplugRestores)
{
    const PresenceRow &row = GetParam();
    m_form->show();
    // The Direct Drive tab is hidden until a direct-drive base comes.
    m_form->PageControl()->setTabVisible(m_form->PageControl()->indexOf(m_form->Page(row.tab)), true);
    m_form->PageControl()->setCurrentWidget(m_form->Page(row.tab));
    ExpectActions(row, false);

    TFirmwareDevice dev = Plug(row);
    QWidget &page = *m_form->Page(row.tab);
    ASSERT_TRUE(ProcessUntil([&] { return row.showsLive(page); }, WaitMs)) << "live values before the unplug";
    ExpectActions(row, true);

    TvDevice *object = row.device();
    m_backend->unplug(dev.Device);
    ASSERT_TRUE(ProcessUntil([&] { return object->HidDev() == nullptr; }, WaitMs));
    row.expectNoDevice(page);
    ExpectActions(row, false);
    if (row.vidPid) {
        EXPECT_EQ(Text(page, row.vidPid), "0000/0000");
    }
    // The control tick that comes while the device is away (a user takes a second or more to
    // plug it in again) hides the Direct Drive tab.
    m_form->TimerAppCtlTimer();
    // Nothing of the removed device comes back later.
    ProcessUntil([] { return false; }, 300);
    row.expectNoDevice(page);

    TFirmwareDevice again = Plug(row);
    ASSERT_TRUE(ProcessUntil([&] { return row.showsLive(page); }, WaitMs)) << "live values after the replug";
    // The user is back where the device left them.
    EXPECT_EQ(m_form->PageControl()->currentWidget(), &page);
    ExpectActions(row, true);
    if (row.vidPid) {
        EXPECT_NE(Text(page, row.vidPid), "0000/0000");
    }
}

INSTANTIATE_TEST_SUITE_P(Pages, DevicePresenceTest, ::testing::ValuesIn(Rows()),
                         [](const ::testing::TestParamInfo<PresenceRow> &info) {
                             return std::string(info.param.tab);
                         });

// A calibration whose device is unplugged ends through the main window's removal handling: the log
// window says so and the page is back to "Calibrate", without a frame to the absent device.
struct CancelRow
{
    const char *tab;
    std::function<TFirmwareProfile()> profile;
    const char *button;
    const char *message;
    // Starts the calibration as a user would.
    std::function<void(QWidget &)> start;
};

void PrintTo(const CancelRow &row, std::ostream *os)
{
    *os << row.tab;
}

class CalibrationCancelTest : public MainFormWorld, public ::testing::WithParamInterface<CancelRow>
{
};

TEST_P(CalibrationCancelTest, UnplugDuringCalibrationCancelsIt)
{
    const CancelRow &row = GetParam();
    m_form->show();
    m_form->PageControl()->setCurrentWidget(m_form->Page(row.tab));
    TFirmwareDevice dev = PlugFirmwareDevice(*m_backend, row.profile());
    // A version every page takes (the shifter refuses some and then reads no configuration).
    dev.Firmware->SetVersion({1, 2, 3, 4});
    QWidget &page = *m_form->Page(row.tab);
    auto *button = page.findChild<QPushButton *>(QString::fromLatin1(row.button));
    ASSERT_NE(button, nullptr);
    ASSERT_TRUE(ProcessUntil([&] { return button->isEnabled(); }, WaitMs));
    row.start(page);
    ASSERT_TRUE(ProcessUntil([&] { return button->text() == "Finish"; }, WaitMs));
    ASSERT_TRUE(dev.Firmware->WaitForFrames(
        [](const auto &frames) {
            for (const auto &f : frames)
                if (f.Action == 0x06)
                    return true;
            return false;
        },
        WaitMs));

    DeviceLogCapture log;
    m_backend->unplug(dev.Device);
    ASSERT_TRUE(ProcessUntil([&] { return button->text() == "Calibrate"; }, WaitMs));
    const QString line = QStringLiteral("%1 %2").arg(static_cast<int>(LogLevel::Info)).arg(row.message);
    EXPECT_EQ(log.Window().count(line), 1) << log.Window().join('\n').toStdString();
    for (const auto &f : dev.Firmware->Frames())
        EXPECT_NE(f.Action, 0x07) << "no ACalibrateFin to a device that is gone";
    EXPECT_TRUE(log.Status().filter("Failed to send").isEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Pages, CalibrationCancelTest,
    ::testing::Values(
        CancelRow{"TabPedal", [] { return PedalFirmware(); }, "bCalibPedal", "Pedal calibration canceled.",
                  [](QWidget &f) {
                      auto *page = f.findChild<TFramePedal *>();
                      page->cPedalAxis->setCurrentIndex(1);
                      page->cPedalAxisChange();
                      page->bCalibPedal->click();
                  }},
        CancelRow{"TabHandbrake", [] { return HandbrakeFirmware(); }, "bCalibHandbrake",
                  "Handbrake calibration canceled.",
                  [](QWidget &f) { f.findChild<TFrameHandbrake *>()->bCalibHandbrake->click(); }},
        CancelRow{"TabShifter", [] { return ShifterFirmware(); }, "btnShifterCalibrate",
                  "Shifter calibration canceled.",
                  [](QWidget &f) {
                      auto *page = f.findChild<TFrameShifter *>();
                      page->SetInfoDialog([](const QString &, int, int, bool) {});
                      page->btnShifterCalibrate->click();
                  }}),
    [](const ::testing::TestParamInfo<CancelRow> &info) { return std::string(info.param.tab); });

// Which device a page shows, and what it shows once the device is gone, as a user meets it.
class PageDeviceTest : public MainFormWorld
{
protected:
    void ShowPage(const char *tab)
    {
        QTabWidget *pages = m_form->PageControl();
        pages->setTabVisible(pages->indexOf(m_form->Page(tab)), true);
        pages->setCurrentWidget(m_form->Page(tab));
    }
    static std::uint32_t HeldPid(const TvDevice *dev)
    {
        const auto hid = dev ? dev->HidDev() : nullptr;
        return hid ? hid->Attributes().ProductID : 0;
    }
};

// The pedals unplugged and plugged in again while their page shows, with the wheel base listed
// for the pedals on its ports: the page shows the pedals again.
TEST_F(PageDeviceTest, PedalsPluggedInAgainAreShownNotTheWheelBase)
{
    m_form->show();
    ShowPage("TabPedal");
    TFirmwareDevice pedals = PlugFirmwareDevice(*m_backend, PedalFirmware(0xA3DF));
    TFirmwareDevice base = PlugFirmwareDevice(*m_backend, WheelBaseFirmware(0xA3D6));
    auto *selector = Child<QComboBox>(*m_form->Page("TabPedal"), "cPedalSelector");
    ASSERT_TRUE(
        ProcessUntil([&] { return selector->count() == 3 && !m_form->WheelBaseConnecting.load(); }, WaitMs));
    ASSERT_EQ(HeldPid(PedalDevice), 0xA3DFu);

    m_backend->unplug(pedals.Device);
    ASSERT_TRUE(ProcessUntil([&] { return !PedalDevice->HidDev() && selector->count() == 2; }, WaitMs));
    TFirmwareDevice again = PlugFirmwareDevice(*m_backend, PedalFirmware(0xA3DF));
    ASSERT_TRUE(ProcessUntil([&] { return selector->count() == 3 && PedalDevice->HidDev(); }, WaitMs));
    EXPECT_EQ(HeldPid(PedalDevice), 0xA3DFu);
    EXPECT_EQ(selector->currentText(),
              PedalDevice->HidDev() ? DeviceManager->GetDeviceName(PedalDevice->HidDev()) : QString());
}

// An adapter connected before the Adapter page is first opened: the page shows it and its pins.
TEST_F(PageDeviceTest, AdapterConnectedBeforeTheFirstVisitIsShown)
{
    m_form->show();
    ShowPage("TabButtonBox");
    TFirmwareDevice adapter = PlugFirmwareDevice(*m_backend, AdapterFirmware());
    std::vector<std::uint8_t> pins(48, 0);
    pins[11] = 10; // pin 12 USART1_TX
    adapter.Firmware->SetRecord(1, 0, pins);
    ASSERT_TRUE(ProcessUntil([&] { return DeviceManager->Count() == 1; }, WaitMs));
    ShowPage("TabAdapter");
    auto *page = m_form->Page("TabAdapter")->findChild<TFrameAdapter *>();
    ASSERT_TRUE(ProcessUntil([&] { return page->PinData.Code(12) == 10; }, WaitMs));
    EXPECT_EQ(page->AdapterVIDPID->text(), "6699/A3DB");
    EXPECT_EQ(page->AdapterSelector->currentIndex(), 1);
    EXPECT_EQ(page->Pins[12]->text(), "USART1_TX");
}

// The Debug page shows the wheel base's numbers while it streams, and none once it is gone.
TEST_F(PageDeviceTest, DebugPageForgetsTheBaseThatWent)
{
    m_form->show();
    ShowPage("TabDebug");
    TFirmwareDevice base = PlugFirmwareDevice(*m_backend, WheelBaseFirmware(0xA3D6));
    base.Firmware->SetLiveData(WheelAt(50000));
    base.Firmware->StartStream(500);
    TFrameDebug *debug = m_form->FrameDebug();
    ASSERT_TRUE(ProcessUntil([&] { return debug->ValueLabel("lblX")->text() == "50000 "; }, WaitMs));
    // The forces as the base's force report leaves them.
    TFFBReport forces;
    forces.TotalForce = 1.5f;
    m_form->FrameBase()->Diagnostics()->Forces.Store(forces);
    ASSERT_TRUE(
        ProcessUntil([&] { return debug->ValueLabel("lblFFBTotalForce")->text() == "1.50 "; }, WaitMs));

    m_backend->unplug(base.Device);
    ASSERT_TRUE(ProcessUntil([&] { return !WheelBaseDevice->HidDev(); }, WaitMs));
    // Also after the page was left and opened again.
    for (const char *tab : {"TabDebug", "TabButtonBox", "TabDebug"}) {
        ShowPage(tab);
        for (const char *name : {"lblX", "lblY", "lblFFBTotalForce", "lblCurrentPos", "lblPWMMode", "o_a0"})
            EXPECT_EQ(debug->ValueLabel(name)->text(), "0 ") << name << " on " << tab;
    }
}

// Without a base the Base page shows, also once a direct-drive base went, so that the user
// profiles of a base can be managed; nothing on it passes for a base's values.
TEST_F(PageDeviceTest, TheBasePageShowsOnceADirectDriveBaseGoes)
{
    m_form->show();
    ShowPage("TabBase");
    TFirmwareDevice base = PlugFirmwareDevice(*m_backend, WheelBaseFirmware(0xA3D5));
    QTabWidget *pages = m_form->PageControl();
    QWidget *dd = m_form->Page("TabDD");
    QWidget *basePage = m_form->Page("TabBase");
    ASSERT_TRUE(
        ProcessUntil([&] { return pages->currentWidget() == dd && WheelBaseDevice->HidDev(); }, WaitMs));
    auto *page = dd->findChild<TFrameDirectDrive *>();

    m_backend->unplug(base.Device);
    ASSERT_TRUE(ProcessUntil([&] { return !WheelBaseDevice->HidDev(); }, WaitMs));
    EXPECT_EQ(page->DDOnline->property("imageIndex").toInt(), 1);
    m_form->TimerAppCtlTimer();
    EXPECT_TRUE(pages->isTabVisible(pages->indexOf(basePage)));
    EXPECT_FALSE(pages->isTabVisible(pages->indexOf(dd))) << "Debug/EnableDirectDriveTab is off";
    EXPECT_EQ(pages->currentWidget(), basePage);
    for (const char *name : {"btnApply", "btnSaveProfile", "btnAddProfile", "btnCenterize", "sOverall"})
        EXPECT_FALSE(Child<QWidget>(*basePage, name)->isEnabled()) << name;
    for (const char *name : {"btnRenameProfile", "cProfiles"})
        EXPECT_TRUE(Child<QWidget>(*basePage, name)->isEnabled()) << name;
}

// The pedal page's controls have one master: the main window's timers ask the page's own rules,
// which know the pedals, the records and a running calibration.
TEST_F(PageDeviceTest, PedalControlsFollowThePageRulesOnEveryTimer)
{
    m_form->show();
    ShowPage("TabPedal");
    TFirmwareDevice pedals = PlugFirmwareDevice(*m_backend, PedalFirmware());
    QWidget &page = *m_form->Page("TabPedal");
    auto *axis = Child<QComboBox>(page, "cPedalAxis");
    auto *load = Child<QPushButton>(page, "bLoadPedalPreset");
    ASSERT_TRUE(ProcessUntil([&] { return axis->isEnabled(); }, WaitMs));
    axis->setCurrentIndex(2);
    emit axis->activated(2);
    ASSERT_TRUE(ProcessUntil([&] { return load->isEnabled(); }, WaitMs));
    const auto ticks = [&] {
        m_form->TimerDevMonTimer();
        m_form->TimerAppCtlTimer();
    };

    // A calibration holds the axis, its curve and its presets.
    Child<QPushButton>(page, "bCalibPedal")->click();
    ticks();
    for (const char *name : {"cPedalAxis", "bLoadPedalPreset", "bSavePedalPreset", "cPedalPresets"})
        EXPECT_FALSE(Child<QWidget>(page, name)->isEnabled()) << name << " while calibrating";
    Child<QPushButton>(page, "bCalibPedal")->click();
    ticks();
    EXPECT_TRUE(axis->isEnabled());
    EXPECT_TRUE(load->isEnabled());

    // Gone with an axis still chosen: nothing to load from.
    m_backend->unplug(pedals.Device);
    ASSERT_TRUE(ProcessUntil([&] { return !PedalDevice->HidDev(); }, WaitMs));
    ASSERT_EQ(axis->currentIndex(), 2);
    ticks();
    EXPECT_FALSE(load->isEnabled());
    EXPECT_TRUE(Child<QWidget>(page, "bAddPPreset")->isEnabled()) << "a preset of the chart needs no pedals";
}

// A shifter whose firmware the page refuses is still plugged in: the status bar says so, while the
// page's controls stay off.
TEST_F(PageDeviceTest, ARefusedShifterStillReadsConnected)
{
    m_form->show();
    ShowPage("TabShifter");
    LogCapture capture;
    TFirmwareDevice shifter = PlugFirmwareDevice(*m_backend, ShifterFirmware(0x7000));
    shifter.Firmware->SetVersion({1, 1, 0, 0});
    auto *selector = Child<QComboBox>(*m_form->Page("TabShifter"), "ShifterSelector");
    ASSERT_TRUE(ProcessUntil(
        [&] {
            return selector->count() == 2 && !ShifterDevice->HidDev() &&
                   capture.windowHas(QStringLiteral("This firmware is not compatible"));
        },
        WaitMs))
        << "refused";
    m_form->TimerDevMonTimer();
    TStatusPanels *bar = m_form->StatusPanels();
    EXPECT_EQ(bar->Text(m_form->PanelIndexes().ShifterState), QStringLiteral("Connected"));
    for (const char *name : {"btnShifterSave", "btnShifterDiag", "btnFactoryReset"})
        EXPECT_FALSE(Child<QWidget>(*m_form->Page("TabShifter"), name)->isEnabled()) << name;

    m_backend->unplug(shifter.Device);
    ASSERT_TRUE(ProcessUntil([&] { return selector->count() == 1; }, WaitMs));
    m_form->TimerDevMonTimer();
    EXPECT_EQ(bar->Text(m_form->PanelIndexes().ShifterState), QStringLiteral("Disconnected"));
}

// The Hardware page's Reconnect clicked as the user does, with one device of every kind plugged in
// as the developer build has them: early, while later arrivals still wait their turn (the motion
// platform, listed before the base, is not open yet), and once every device has arrived (the motion
// platform open, though no page has picked it). The base it let go comes back, whatever the
// enumeration meets first, with its version, its records and Apply.
class HardwareReconnectTest : public MainFormWorld, public ::testing::WithParamInterface<bool>
{
protected:
    QString Version()
    {
        m_form->TimerAppCtlTimer();
        return m_form->StatusPanels()->Text(m_form->PanelIndexes().Version);
    }
    bool BaseReady(QWidget &page)
    {
        m_form->TimerDevMonTimer();
        return WheelBaseDevice->HidDev() && !m_form->WheelBaseConnecting.load() &&
               Version() == QStringLiteral("1.0.2.7") &&
               Child<QWidget>(page, "btnHardwareApply")->isEnabled() &&
               Child<QWidget>(page, "btnHardwareSave")->isEnabled();
    }
    static TJvHidDevicePtr Listed(std::uint16_t pid)
    {
        for (const TJvHidDevicePtr &dev : HIDCtl->List())
            if (dev->Attributes().ProductID == pid)
                return dev;
        return nullptr;
    }
};

TEST_P(HardwareReconnectTest, TheBaseComesBackWithItsRecords)
{
    const bool everyDeviceArrived = GetParam();
    m_form->show();
    ShowPage("TabHardware");
    QWidget &page = *m_form->Page("TabHardware");
    LogCapture capture;
    std::vector<TFirmwareDevice> devices = PlugEveryDevice();
    devices.back().Firmware->SetVersion({1, 0, 2, 7});
    const int registered = int(devices.size());
    if (everyDeviceArrived)
        ASSERT_TRUE(
            ProcessUntil([&] { return DeviceManager->Count() == registered && BaseReady(page); }, WaitMs))
            << DeviceManager->Count() << " registered";
    else
        ASSERT_TRUE(ProcessUntil([&] { return WheelBaseDevice->HidDev() != nullptr; }, WaitMs));
    const TJvHidDevicePtr motion = Listed(0xA3DD);
    ASSERT_TRUE(motion);
    ASSERT_EQ(motion->IsCheckedOut(), everyDeviceArrived);
    ASSERT_EQ(MotionDevice->HidDev(), nullptr) << "no page has picked it";
    const TJvHidDevicePtr held = WheelBaseDevice->HidDev();

    auto *reconnect = Child<QPushButton>(page, "btnReconnectWheelBase");
    ASSERT_TRUE(reconnect->isEnabled());
    QTest::mouseClick(reconnect, Qt::LeftButton);
    EXPECT_TRUE(capture.windowHas(QStringLiteral("Re-connecting Wheelbase...")));
    EXPECT_TRUE(capture.windowHas(QStringLiteral("Wheelbased re-connected.")));
    EXPECT_EQ(WheelBaseDevice->HidDev(), held);
    EXPECT_TRUE(ProcessUntil([&] { return DeviceManager->Count() == registered && BaseReady(page); }, WaitMs))
        << "version " << Version().toStdString() << ", " << DeviceManager->Count() << " registered";

    // The Base page has its records and its buttons too.
    ShowPage("TabBase");
    QWidget &base = *m_form->Page("TabBase");
    EXPECT_TRUE(ProcessUntil(
        [&] {
            m_form->TimerAppCtlTimer();
            for (const char *name : {"btnApply", "btnSaveProfile", "btnLoadProfile", "btnAddProfile"})
                if (!Child<QWidget>(base, name)->isEnabled())
                    return false;
            return true;
        },
        WaitMs));
    // The motion platform is its device object's, opened by its own arrival.
    EXPECT_TRUE(motion->IsCheckedOut());
    EXPECT_FALSE(DeviceManager->GetDeviceName(motion).isEmpty()) << "registered";
    EXPECT_FALSE(capture.windowHas(QStringLiteral("Motion device re-connected.")));
}

INSTANTIATE_TEST_SUITE_P(Times, HardwareReconnectTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             return info.param ? "EveryDeviceArrived" : "ArrivalsStillWaiting";
                         });

} // namespace
