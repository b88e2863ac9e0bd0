#include "MainWindow/MainFormWorld.h"
#include "MainWindow/fMain.h"
#include "MainWindow/uStatusBar.h"
#include "support/LogCapture.h"
#include "support/ProcessUntil.h"

#include "Devices/JvHidControllerClass.h"
#include "Devices/uDevTypes.h"
#include "Devices/uDeviceManager.h"
#include "Devices/uWheelBase.h"
#include "Foundation/uBrimConfigFile.h"
#include "Foundation/uSettingKeys.h"
#include "Foundation/uUtils.h"
#include "Pages/fWheelBase.h"
#include "Pages/uDevicePage.h"
#include "Platform/uVirtualFirmwareDevice.h"

#include <QComboBox>
#include <QEnterEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <QSlider>
#include <QTabWidget>
#include <QTimer>

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

namespace {

TEST(StatusQueue, NeverBlocksAndKeepsTheNewestTexts)
{
    TStatusQueue queue;
    // Two threads push 300 texts each at the same time, so Push must stay consistent under
    // contention.
    std::thread worker([&] {
        for (int i = 0; i < 300; ++i)
            queue.Push(QStringLiteral("w%1").arg(i));
    });
    for (int i = 0; i < 300; ++i)
        queue.Push(QStringLiteral("m%1").arg(i));
    worker.join();
    // That makes 601 pushes in all; the queue keeps only the newest Depth texts and counts every
    // other push as dropped.
    queue.Push(QStringLiteral("newest"));
    EXPECT_EQ(queue.Size(), TStatusQueue::Depth);
    EXPECT_EQ(queue.Dropped(), 601 - TStatusQueue::Depth);
    QStringList texts;
    // Pop returns an empty optional once the queue is drained, which ends the loop.
    while (const auto t = queue.Pop())
        texts << *t;
    EXPECT_EQ(texts.last(), QStringLiteral("newest"));
    // Each thread's texts keep their order.
    for (const char *prefix : {"m", "w"}) {
        int last = -1;
        for (const QString &t : texts)
            if (t.startsWith(QLatin1String(prefix))) {
                EXPECT_GT(t.mid(1).toInt(), last);
                last = t.mid(1).toInt();
            }
    }
}

TEST(StatusBar, PanelIndexesFollowThePanelCount)
{
    // For 14 panels the version sits last (13), the device states sit on odd panels 11, 9, 7 and
    // 5, and the device count sits at 4.
    const TStatusPanelIndexes ix = InitStatusPanelIndexes(14);
    EXPECT_EQ(ix.Status, 0);
    EXPECT_EQ(ix.Version, 13);
    EXPECT_EQ(ix.HandbrakeState, 11);
    EXPECT_EQ(ix.PedalState, 9);
    EXPECT_EQ(ix.ShifterState, 7);
    EXPECT_EQ(ix.BaseState, 5);
    EXPECT_EQ(ix.DevCount, 4);
}

TEST(StatusBar, PanelsTextsWidthsAndHitTest)
{
    TStatusPanels bar;
    const QStringList texts = {"",          "Info",         "",      "DevCnt",
                               "0",         "Disconnected", "Base",  "Disconnected",
                               "Shifter",   "Disconnected", "Pedal", "Disconnected",
                               "Handbrake", "0.0.0.0"};
    ASSERT_EQ(bar.Count(), texts.size());
    for (int i = 0; i < bar.Count(); ++i)
        EXPECT_EQ(bar.Text(i), texts.at(i)) << i;
    // 475 | 50 | 100 | 50 | 20 (device count) ...
    const std::pair<int, int> hits[] = {{0, 0},   {474, 0}, {475, 1},    {675, 4},
                                        {694, 4}, {695, 5}, {100000, -1}};
    for (const auto &[x, panel] : hits)
        EXPECT_EQ(bar.PanelAt(x), panel) << x;

    // The 14 by 14 state image goes one pixel right of the panel's left edge and is centred
    // vertically: (20 - 14) / 2 = 3.
    EXPECT_EQ(StateImagePos(QRect(695, 0, 20, 20), QSize(14, 14)), QPoint(696, 3));
    // The count text rect starts 3 pixels left of and 1 pixel below the panel, and is 3 pixels
    // wider and 1 pixel shorter.
    EXPECT_EQ(CountTextRect(QRect(695, 0, 20, 20)), QRect(692, 1, 23, 19));
    EXPECT_EQ(StatusLine(QStringLiteral("hello"), QTime(7, 5, 9)), QStringLiteral("[07:05:09] hello"));
}

class StatusBarWorld : public MainFormWorld
{
protected:
    // What a device page's selection does: the device object checks the device out and holds it.
    static TJvHidDevicePtr Hold(TvDevice &object, std::uint16_t productId)
    {
        // Polls until the first listed device with the product ID can be held. It takes that
        // device if a device object already checked it out, and otherwise checks it out by vendor
        // and product ID; if neither works, ProcessUntil retries on the next pass.
        TJvHidDevicePtr held;
        EXPECT_TRUE(ProcessUntil([&] {
            for (const TJvHidDevicePtr &dev : HIDCtl->List()) {
                if (dev->Attributes().ProductID != productId)
                    continue;
                // A device object that took the arrival has it checked out already.
                if (dev->IsCheckedOut())
                    held = dev;
                return held || HIDCtl->CheckOutByID(held, dev->Attributes().VendorID, productId);
            }
            return false;
        }));
        object.SetHidDev(held);
        return held;
    }
    // Both accessors read the live window, so they reflect whatever the last tick wrote.
    TStatusPanels &Bar() const { return *m_form->StatusPanels(); }
    const TStatusPanelIndexes &Ix() const { return m_form->PanelIndexes(); }
};

TEST_F(StatusBarWorld, StatusTextsShowOnePerTickInOrderWithTheirTime)
{
    // Drains texts queued during set-up so that the first tick shows "one".
    while (m_form->EventQueue().Pop()) {
    }
    for (const char *text : {"one", "two", "three"})
        ShowStatus(LogLevel::Info, QString::fromLatin1(text));
    const QRegularExpression form(QStringLiteral("^\\[\\d\\d:\\d\\d:\\d\\d\\] (.*)$"));
    for (const char *text : {"one", "two", "three"}) {
        // Each direct call shows exactly one queued text, in push order, prefixed with the time of
        // day as [hh:mm:ss].
        m_form->TimerStatusEventTimer();
        const auto match = form.match(Bar().Text(0));
        ASSERT_TRUE(match.hasMatch()) << Bar().Text(0).toStdString();
        EXPECT_EQ(match.captured(1), QString::fromLatin1(text));
    }
    // Pages write the live readout into panel 2.
    TDevicePage::ShowStatusPanel2(QStringLiteral("Actuator 2"));
    EXPECT_TRUE(ProcessUntil([&] { return Bar().Text(2) == QStringLiteral("Actuator 2"); }));
    // Nothing queued: the last one stays.
    m_form->TimerStatusEventTimer();
    EXPECT_TRUE(Bar().Text(0).endsWith(QStringLiteral("] three")));
    EXPECT_EQ(m_form->TimerStatusEvent->interval(), 200);
    // A tick that finds nothing to show sleeps until the next text.
    EXPECT_FALSE(m_form->TimerStatusEvent->isActive());
}

TEST_F(StatusBarWorld, StatusTimerRunsOnlyWhileTextsWait)
{
    // With the queue drained, one tick puts the status timer to sleep, so any later activity must
    // come from the thread's texts.
    while (m_form->EventQueue().Pop()) {
    }
    m_form->TimerStatusEventTimer();
    ASSERT_FALSE(m_form->TimerStatusEvent->isActive());
    // Texts from a device thread start it; it shows them in order and sleeps again.
    std::thread([] {
        for (const char *text : {"first", "second"})
            ShowStatus(LogLevel::Info, QString::fromLatin1(text));
    }).join();
    ASSERT_TRUE(ProcessUntil([&] { return m_form->TimerStatusEvent->isActive(); }));
    ASSERT_TRUE(ProcessUntil([&] { return Bar().Text(0).endsWith(QStringLiteral("] first")); }));
    ASSERT_TRUE(ProcessUntil([&] { return Bar().Text(0).endsWith(QStringLiteral("] second")); }));
    ASSERT_TRUE(ProcessUntil([&] { return !m_form->TimerStatusEvent->isActive(); }));
    EXPECT_TRUE(Bar().Text(0).endsWith(QStringLiteral("] second")));
}

// Activates the window as the window system does, without the update check.
void Activate(TMainForm &form)
{
    // sendEvent delivers the activation synchronously, so the timers are already running when it
    // returns.
    ConfigFile()->Write(Keys::General::Check4Updates, false);
    QEvent activate(QEvent::WindowActivate);
    QCoreApplication::sendEvent(&form, &activate);
}

TEST_F(StatusBarWorld, ControlJobsWaitForTheFirstActivationAndSleepWithoutADevice)
{
    // Both jobs are wake timers, stopped until the first activation and after any round that finds
    // nothing to do.
    TWakeTimer *jobs[] = {m_form->TimerDevMon, m_form->TimerAppCtl};
    // Nothing runs before the first activation, whatever happens.
    TWakeTimer::WakeOnActivity();
    for (TWakeTimer *job : jobs)
        EXPECT_FALSE(job->isActive()) << job->objectName().toStdString();
    Activate(*m_form);
    for (TWakeTimer *job : jobs)
        EXPECT_TRUE(job->isActive()) << job->objectName().toStdString();
    // No device: one round each, then they sleep.
    ASSERT_TRUE(ProcessUntil([&] { return !jobs[0]->isActive() && !jobs[1]->isActive(); }));

    // The user's input wakes them, and the tick does its duty as before.
    auto *maxForce = Find<QSlider>(QStringLiteral("sMaxForce"));
    auto *minForce = Find<QSlider>(QStringLiteral("sMinForce"));
    // The minimum is set above the maximum; the key release wakes application control, whose tick
    // brings the minimum down to 10.
    maxForce->setValue(20);
    minForce->setValue(50);
    QKeyEvent key(QEvent::KeyRelease, Qt::Key_A, Qt::NoModifier);
    QCoreApplication::sendEvent(maxForce, &key);
    EXPECT_TRUE(jobs[1]->isActive());
    ASSERT_TRUE(ProcessUntil([&] { return minForce->value() == 10; }));
    ASSERT_TRUE(ProcessUntil([&] { return !jobs[0]->isActive() && !jobs[1]->isActive(); }));

    // So do a page change and a settings change.
    m_form->PageControl()->setCurrentWidget(m_form->Page("TabPedal"));
    EXPECT_TRUE(jobs[0]->isActive() && jobs[1]->isActive());
    ASSERT_TRUE(ProcessUntil([&] { return !jobs[0]->isActive() && !jobs[1]->isActive(); }));
    // Writing a setting wakes both jobs, and the telemetry checkbox becomes enabled once they have
    // run.
    ConfigFile()->Write(Keys::Experimental::EnableTelemetry, true);
    EXPECT_TRUE(jobs[0]->isActive() && jobs[1]->isActive());
    auto *telemetry = Find<QWidget>(QStringLiteral("chkEnableTelemetry"));
    ASSERT_NE(telemetry, nullptr);
    ASSERT_TRUE(ProcessUntil([&] { return telemetry->isEnabled(); }));
    ASSERT_TRUE(ProcessUntil([&] { return !jobs[0]->isActive() && !jobs[1]->isActive(); }));

    // Suspended, the device monitor stays asleep; resumed, it runs again.
    m_form->WMPOWERBROADCAST(4);
    TWakeTimer::WakeOnActivity();
    EXPECT_FALSE(jobs[0]->isActive());
    m_form->WMPOWERBROADCAST(7);
    EXPECT_TRUE(jobs[0]->isActive());
}

TEST_F(StatusBarWorld, EveryTimerOfTheWindowIsListed)
{
    // The registry maps each timer's name to its interval in milliseconds.
    const QHash<QString, quint32> timers = TimerRegistry();
    const std::pair<const char *, quint32> expected[] = {
        {"TimerStatusEvent", 200}, {"TimerDevMon", 200},      {"TimerAppCtl", 1000},
        {"TimerDefocus", 3000},    {"TimerIncAngleA", 100},   {"TimerDecAngleA", 100},
        {"TimerSaveDelayA", 3000}, {"TimerSaveTmoutA", 5000}, {"TimerBaseTmoutA", 3000},
        {"LogAppenderA", 10},      {"TimerWheelAngle", 500},  {"TimerListSize", 50},
    };
    for (const auto &[name, interval] : expected) {
        ASSERT_TRUE(timers.contains(QString::fromLatin1(name))) << name;
        EXPECT_EQ(timers.value(QString::fromLatin1(name)), interval) << name;
    }
    // Every named QTimer child must be registered, either under its own name or under that name
    // followed by "A".
    for (QTimer *timer : m_form->findChildren<QTimer *>())
        if (!timer->objectName().isEmpty()) {
            EXPECT_TRUE(timers.contains(timer->objectName()) || timers.contains(timer->objectName() + "A"))
                << timer->objectName().toStdString();
        }
}

// The pointer over the Base page's wheel picture: every 500 ms the last angle drawn in panel 2; the
// readout stops when the pointer leaves, and when the page goes under a pointer that stays.
TEST_F(StatusBarWorld, WheelAngleShowsInPanelTwoWhileThePointerIsOverTheWheel)
{
    m_form->show();
    QTabWidget *pages = m_form->PageControl();
    pages->setCurrentWidget(m_form->Page("TabBase"));
    auto *base = m_form->findChild<TFrameBase *>();
    ASSERT_NE(base, nullptr);
    QTimer &timer = base->TimerWheelAngle;
    EXPECT_EQ(timer.interval(), 500);
    EXPECT_FALSE(timer.isActive());
    // With these arguments the picture is drawn at -450 degrees, the value the readout must show.
    base->DoWheelRotation(100000, 900);
    ASSERT_EQ(base->PrevWheelPos(), -450);

    const QPointF centre(base->DstImg->rect().center());
    // The enter event gets the picture centre in local, window and global coordinates.
    QEnterEvent enter(centre, base->DstImg->mapTo(m_form.get(), centre), base->DstImg->mapToGlobal(centre));
    QEvent leave(QEvent::Leave);
    QCoreApplication::sendEvent(base->DstImg, &enter);
    EXPECT_TRUE(timer.isActive());
    EXPECT_TRUE(ProcessUntil([&] { return Bar().Text(2) == QString::fromUtf8("-450°"); }));
    // The readout follows the picture.
    base->DoWheelRotation(-50000, 900);
    EXPECT_TRUE(ProcessUntil([&] { return Bar().Text(2) == QString::fromUtf8("225°"); }));
    QCoreApplication::sendEvent(base->DstImg, &leave);
    EXPECT_FALSE(timer.isActive());

    QCoreApplication::sendEvent(base->DstImg, &enter);
    ASSERT_TRUE(timer.isActive());
    // Switching to another page while the pointer stays over the picture stops the readout.
    pages->setCurrentWidget(m_form->Page("TabPedal"));
    EXPECT_FALSE(timer.isActive());
}

TEST_F(StatusBarWorld, FocusGoesThreeSecondsAfterTheMouseLeftTheGameEffects)
{
    m_form->show();
    QWidget *effects = m_form->findChild<TFrameBase *>()->GameEffects;
    ASSERT_NE(effects, nullptr);
    QEvent leave(QEvent::Leave), enter(QEvent::Enter);
    // Leaving the effects area starts the three second defocus timer, and re-entering it stops the
    // timer.
    QCoreApplication::sendEvent(effects, &leave);
    EXPECT_TRUE(m_form->TimerDefocus->isActive());
    QCoreApplication::sendEvent(effects, &enter);
    EXPECT_FALSE(m_form->TimerDefocus->isActive());

    QCoreApplication::sendEvent(effects, &leave);
    // A control that works without a device (the steering angle waits for the base's record).
    QWidget *angle = m_form->findChild<TFrameBase *>()->cProfiles;
    m_form->activateWindow();
    angle->setFocus();
    ASSERT_TRUE(ProcessUntil([&] { return angle->hasFocus(); }));
    // Calling the timer's handler directly stands for its firing: it takes focus from the control
    // and stops the timer.
    m_form->TimerDefocusTimer();
    EXPECT_FALSE(angle->hasFocus());
    EXPECT_FALSE(m_form->TimerDefocus->isActive());
}

// ---- the device monitor ----------------------------------------------------------------------------

// The shifter's page is not part of this window yet: a stand-in device object and its controls.
class DeviceMonitorTest : public StatusBarWorld
{
protected:
    void SetUp() override
    {
        StatusBarWorld::SetUp();
        // The global ShifterDevice is how the window's monitor finds this object, so it is set
        // before any tick runs.
        m_shifter = std::make_unique<TvDevice>(TDeviceType::typShifter, nullptr, 40, false);
        ShifterDevice = m_shifter.get();
        QWidget *page = m_form->Page("TabShifter");
        for (const char *name : kShifterControls) {
            // Names starting with "combo" become combo boxes and the rest become buttons, all
            // parented to the shifter tab so that Find reaches them.
            QWidget *w = QString::fromLatin1(name).startsWith("combo")
                             ? static_cast<QWidget *>(new QComboBox(page))
                             : new QPushButton(page);
            w->setObjectName(QString::fromLatin1(name));
        }
        auto *type = new QComboBox(page);
        type->setObjectName(QStringLiteral("ShifterType"));
        // The third type entry, index 2, is picked in the calibration test to leave the inversion
        // mode off.
        type->addItems({"H-Pattern", "Sequential", "Sequential"});
    }
    void TearDown() override
    {
        // The global is cleared before the object is destroyed, so no tick can reach a dead
        // object, and a still-held device is checked back in.
        ShifterDevice = nullptr;
        if (m_held)
            HIDCtl->CheckIn(m_held);
        m_shifter.reset();
        StatusBarWorld::TearDown();
    }
    // Plugs an emulated shifter and lets the stand-in hold it.
    void HoldShifter()
    {
        // Holding happens after plugging and polls until the arrival has been seen, so callers get
        // a checked-out device or a failed expectation.
        m_plugged = PlugFirmwareDevice(*m_backend, ShifterFirmware());
        m_held = Hold(*m_shifter, ShifterFirmware().ProductId);
    }
    bool Enabled(const char *name) const { return Find<QWidget>(QString::fromLatin1(name))->isEnabled(); }

    static constexpr const char *kShifterControls[] = {"btnShifterCalibrate", "btnShifterSave",
                                                       "comboDebugStat",      "btnFactoryReset",
                                                       "comboInversionMode",  "btnShifterDiag"};
    std::unique_ptr<TvDevice> m_shifter;
    TFirmwareDevice m_plugged;
    TJvHidDevicePtr m_held;
};

TEST_F(DeviceMonitorTest, ControlJobsKeepTickingWhileADeviceIsHeld)
{
    Activate(*m_form);
    // With no device after activation, the monitor runs one round and then sleeps.
    ASSERT_TRUE(ProcessUntil([&] { return !m_form->TimerDevMon->isActive(); }));
    HoldShifter();
    // Its arrival wakes the monitor, which keeps watching the held shifter.
    ASSERT_TRUE(ProcessUntil([&] { return m_form->TimerDevMon->isActive(); }));
    int ticks = 0;
    // Three counted timeouts show that the monitor keeps ticking while a device is held, rather
    // than sleeping after one round.
    const auto c = QObject::connect(m_form->TimerDevMon, &QTimer::timeout, [&] { ++ticks; });
    ASSERT_TRUE(ProcessUntil([&] { return ticks >= 3; }));
    QObject::disconnect(c);
    EXPECT_TRUE(m_form->TimerDevMon->isActive());
    EXPECT_TRUE(m_form->TimerAppCtl->isActive());
    EXPECT_EQ(Bar().Text(Ix().ShifterState), QStringLiteral("Connected"));

    // Pulled out: the monitor notices, gives it back and sleeps.
    m_backend->unplug(m_plugged.Device);
    ASSERT_TRUE(
        ProcessUntil([&] { return Bar().Text(Ix().ShifterState) == QStringLiteral("Disconnected"); }));
    // The monitor has checked the device in by now, so it is cleared here to keep TearDown from
    // checking it in a second time.
    m_held = nullptr;
    ASSERT_TRUE(
        ProcessUntil([&] { return !m_form->TimerDevMon->isActive() && !m_form->TimerAppCtl->isActive(); }));
    EXPECT_EQ(m_shifter->HidDev(), nullptr);
}

TEST_F(DeviceMonitorTest, AShifterFoundUnpluggedIsDisconnectedAndCheckedIn)
{
    HoldShifter();
    // Ticks are called directly here, so the wake timers play no part.
    m_form->TimerDevMonTimer();
    EXPECT_EQ(Bar().Text(Ix().ShifterState), QStringLiteral("Connected"));
    for (const char *name : kShifterControls)
        EXPECT_TRUE(Enabled(name)) << name;

    TJvHidDevicePtr held = m_held;
    m_backend->unplug(m_plugged.Device);
    // The tick only notices the removal once the held device reports itself unplugged, so the test
    // waits for that first.
    ASSERT_TRUE(ProcessUntil([&] { return !held->IsPluggedIn(); }));
    m_form->TimerDevMonTimer();
    EXPECT_EQ(Bar().Text(Ix().ShifterState), QStringLiteral("Disconnected"));
    for (const char *name : kShifterControls)
        EXPECT_FALSE(Enabled(name)) << name;
    // On disconnect the monitor disables every control, resets the version to the placeholder,
    // detaches the device from the object, checks it in and stops its reader.
    EXPECT_EQ(m_shifter->VersionString(), QStringLiteral("-.-.-.-"));
    EXPECT_EQ(m_shifter->HidDev(), nullptr);
    EXPECT_FALSE(held->IsCheckedOut());
    EXPECT_FALSE(held->ReaderRunning());
    m_held = nullptr;
}

TEST_F(DeviceMonitorTest, WhileTheShifterCalibratesItsCalibrationControlsAreThePagesOwn)
{
    HoldShifter();
    bool calibrating = true;
    // The hook stands in for the page's calibration state, and the monitor queries it on each
    // tick.
    m_form->ShifterCalibrating = [&] { return calibrating; };
    // The page's calibration turned these off; the monitor leaves them so.
    for (const char *name : {"btnShifterSave", "comboDebugStat", "comboInversionMode", "btnShifterCalibrate"})
        Find<QWidget>(QString::fromLatin1(name))->setEnabled(false);
    // While calibrating, the tick leaves the four page-disabled controls off and disables the
    // reset and diagnostics buttons too.
    m_form->TimerDevMonTimer();
    for (const char *name : kShifterControls)
        EXPECT_FALSE(Enabled(name)) << name;

    calibrating = false;
    // With type index 2 selected, every shifter control is enabled except the inversion mode
    // combo.
    Find<QComboBox>(QStringLiteral("ShifterType"))->setCurrentIndex(2);
    m_form->TimerDevMonTimer();
    for (const char *name : kShifterControls)
        EXPECT_EQ(Enabled(name), qstrcmp(name, "comboInversionMode") != 0) << name;
}

TEST_F(DeviceMonitorTest, AThrowingTickWritesOneLineAndTheNextTickRuns)
{
    HoldShifter();
    LogCapture capture;
    // A throwing hook makes the first tick fail partway; the tick must catch the exception so that
    // the second tick runs normally.
    m_form->ShifterCalibrating = []() -> bool { throw std::runtime_error("calibration query failed"); };
    m_form->TimerDevMonTimer();
    m_form->ShifterCalibrating = [] { return false; };
    m_form->TimerDevMonTimer();
    EXPECT_TRUE(Enabled("btnShifterDiag"));
    // The exception's stack trace is written out on the log's own thread: wait for it.
    ASSERT_TRUE(
        ProcessUntil([&] { return capture.fileHas(QStringLiteral("calibration query failed")); }, 60000));
    EXPECT_EQ(capture.fileText().count(QStringLiteral("DevMonTimer: Exception")), 1);
}

TEST_F(StatusBarWorld, FilterMaximaFollowTheFfbRateWhileTheBasePageShows)
{
    auto *freq = m_form->Page("TabHardware")->findChild<QComboBox *>(QStringLiteral("cFFBFreq"));
    ASSERT_NE(freq, nullptr);
    QSlider *base = m_form->findChild<TFrameBase *>()->sOverallFilter;
    QSlider *dd = m_form->Page("TabDD")->findChild<QSlider *>(QStringLiteral("sOverallFilter"));
    const int ddMax = dd ? dd->maximum() : 0;
    // For each FFB rate the base page's filter maximum becomes half the rate, while the DD page's
    // maximum, if that page exists, stays unchanged.
    for (int index = 0; index < freq->count(); ++index) {
        freq->setCurrentIndex(index);
        m_form->TimerDevMonTimer();
        EXPECT_EQ(base->maximum(), IndexToFFBFreq(index) / 2) << index;
    }
    if (dd) {
        EXPECT_EQ(dd->maximum(), ddMax);
    }
}

TEST_F(StatusBarWorld, PedalAndHandbrakePanelsFollowTheirDevices)
{
    QWidget *pedalPage = m_form->Page("TabPedal");
    for (const char *name : {"bCalibPedal", "bSaveAxes", "bCalibHandbrake"})
        (new QPushButton(pedalPage))->setObjectName(QString::fromLatin1(name));
    auto pedal = PlugFirmwareDevice(*m_backend, PedalFirmware());
    // Holds the pedal for the pedal device object only; the handbrake and base objects stay
    // without a device.
    TJvHidDevicePtr held = Hold(*PedalDevice, PedalFirmware().ProductId);
    ASSERT_NE(held, nullptr);
    // Registered on arrival.
    ASSERT_TRUE(ProcessUntil([] { return DeviceManager->CountByDevType(TDeviceType::typPedal) == 1; }));

    // A command queued on the device-less handbrake must be cleared by the tick, with the queue
    // object itself kept in place.
    TQueuedCommand queued;
    queued.PriorReqID = 7;
    HandbrakeDevice->CmdQueue.Push(queued);
    TCmdQueue *const queue = &HandbrakeDevice->CmdQueue;
    m_form->TimerDevMonTimer();
    EXPECT_EQ(Bar().Text(Ix().PedalState), QStringLiteral("Connected"));
    EXPECT_EQ(Bar().Text(Ix().HandbrakeState), QStringLiteral("Disconnected"));
    EXPECT_EQ(Bar().Text(Ix().BaseState), QStringLiteral("Disconnected"));
    EXPECT_TRUE(Find<QWidget>("bCalibPedal")->isEnabled());
    EXPECT_TRUE(Find<QWidget>("bSaveAxes")->isEnabled());
    EXPECT_FALSE(Find<QWidget>("bCalibHandbrake")->isEnabled());
    EXPECT_EQ(HandbrakeDevice->CmdQueue.Count(), 0);
    EXPECT_EQ(&HandbrakeDevice->CmdQueue, queue);
    EXPECT_EQ(HandbrakeDevice->VersionString(), QStringLiteral("-.-.-.-"));
    EXPECT_EQ(DeviceManager->CountByDevType(TDeviceType::typHandbrake), 0);
    // Detaches the held pedal from the global device object so that later tests start without it.
    PedalDevice->SetHidDev(nullptr);
}

// ---- the application control -----------------------------------------------------------------------

TEST_F(StatusBarWorld, ApplicationControlFixesForcesAndShowsThePagesVersion)
{
    auto *maxForce = Find<QSlider>(QStringLiteral("sMaxForce"));
    auto *minForce = Find<QSlider>(QStringLiteral("sMinForce"));
    // As in the wake test, the minimum is set above the maximum and the tick brings it to 10.
    maxForce->setValue(20);
    minForce->setValue(50);
    m_form->TimerAppCtlTimer();
    EXPECT_EQ(minForce->value(), 10);

    struct Case
    {
        const char *page;
        TvDevice *device;
        const char *version;
        const char *expected;
    };
    // Each case selects a page after setting its device's version; an empty version shows the
    // "-.-.-.-" placeholder.
    const Case cases[] = {
        {"TabButtonBox", ButtonBoxDevice, "1.0.3.7", "1.0.3.7"},
        {"TabWheel", WheelDevice, "", "-.-.-.-"},
        {"TabHardware", WheelBaseDevice, "1.0.2.7", "1.0.2.7"},
        {"TabPedal", PedalDevice, "2.0.0.1", "2.0.0.1"},
        // Tag 0 leaves the panel as it was.
        {"TabScripting", nullptr, "", "2.0.0.1"},
    };
    for (const Case &c : cases) {
        if (c.device)
            c.device->SetVersionString(QString::fromLatin1(c.version));
        m_form->PageControl()->setCurrentWidget(m_form->Page(c.page));
        m_form->TimerAppCtlTimer();
        EXPECT_EQ(Bar().Text(Ix().Version), QString::fromLatin1(c.expected)) << c.page;
    }
}

// Swallows the window's activations: a window that starts without the focus (a window manager
// that keeps it in the background, or none).
struct NoActivation : QObject
{
    // Returning true swallows every WindowActivate event, so the window is shown but never
    // activated.
    bool eventFilter(QObject *, QEvent *event) override { return event->type() == QEvent::WindowActivate; }
};

// The firmware panel shows the version the page's device reported, whether or not the window was
// ever activated.
TEST_F(StatusBarWorld, FirmwarePanelShowsTheVersionWithoutAnActivation)
{
    NoActivation noActivation;
    m_form->installEventFilter(&noActivation);
    m_form->PageControl()->setCurrentWidget(m_form->Page("TabButtonBox"));
    m_form->show();
    TFirmwareDevice box = PlugFirmwareDevice(*m_backend, ButtonBoxFirmware());
    box.Firmware->SetVersion({1, 0, 3, 7});
    ASSERT_TRUE(
        ProcessUntil([&] { return ButtonBoxDevice->VersionString() == QStringLiteral("1.0.3.7"); }, 20000));
    EXPECT_TRUE(ProcessUntil([&] { return Bar().Text(Ix().Version) == QStringLiteral("1.0.3.7"); }, 20000))
        << Bar().Text(Ix().Version).toStdString();
    EXPECT_FALSE(m_form->FormActivated);
}

TEST_F(StatusBarWorld, WindowStatesAreWrittenOnlyWhenRemembered)
{
    // Each pass starts from a visible debug tab and a saved state of false, so only a remembered
    // state gets written and logged.
    for (bool remember : {true, false}) {
        ConfigFile()->Write(Keys::Window::RestoreLastWindowStates, remember);
        ConfigFile()->Write(Keys::WindowState::DebugWindow, false);
        m_form->WindowStateDebug = false;
        m_form->PageControl()->setTabVisible(m_form->PageControl()->indexOf(m_form->Page("TabDebug")), true);
        LogCapture capture;
        m_form->TimerAppCtlTimer();
        EXPECT_EQ(capture.fileHas(QStringLiteral("Saving debug window state")), remember);
        EXPECT_EQ(ConfigFile()->Read(Keys::WindowState::DebugWindow), remember);
        m_form->PageControl()->setTabVisible(m_form->PageControl()->indexOf(m_form->Page("TabDebug")), false);
    }
}

TEST_F(StatusBarWorld, PresetButtonsFollowTheirLists)
{
    QWidget *page = m_form->Page("TabHandbrake");
    // Eight presets; the rows show delete enabled only at index 6, and add enabled at every index
    // except 0.
    auto *hb = new QComboBox(page);
    hb->setObjectName(QStringLiteral("cHandbrakePresets"));
    for (int i = 0; i < 8; ++i)
        hb->addItem(QString::number(i));
    for (const char *name : {"bDeleteHBPreset", "bAddHBPreset", "bLoadHBPreset"})
        (new QPushButton(page))->setObjectName(QString::fromLatin1(name));
    const std::tuple<int, bool, bool> rows[] = {
        {0, false, false}, {1, false, true}, {5, false, true}, {6, true, true}};
    for (const auto &[index, canDelete, canAdd] : rows) {
        hb->setCurrentIndex(index);
        m_form->TimerAppCtlTimer();
        EXPECT_EQ(Find<QWidget>("bDeleteHBPreset")->isEnabled(), canDelete) << index;
        EXPECT_EQ(Find<QWidget>("bAddHBPreset")->isEnabled(), canAdd) << index;
        // With no handbrake held, the load button stays disabled in every row.
        EXPECT_FALSE(Find<QWidget>("bLoadHBPreset")->isEnabled()) << "no handbrake held";
    }
}

} // namespace
