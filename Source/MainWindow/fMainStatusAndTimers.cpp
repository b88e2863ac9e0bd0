/*
 * Runs the main window's status bar and its four periodic timers. Status text from the event bus
 * is queued by OnEvent and shown one entry per tick of TimerStatusEvent, while panel 2 takes the
 * pages' live readout directly. TimerDevMon follows device connections, sets the connection panels
 * and switches the device controls. TimerAppCtl applies the pages' enabling rules, shows the
 * current page's device version and saves changed window states. Both go idle once no device is
 * held. CreateTimers has to run before the Status channel delivers anything, because OnEvent wakes
 * TimerStatusEvent.
 */
#include "MainWindow/fMain.h"
#include "MainWindow/fMainInternal.h"

#include "Devices/JvHidControllerClass.h"
#include "Devices/uDevTypes.h"
#include "Devices/uDeviceConsts.h"
#include "Devices/uDeviceManager.h"
#include "Foundation/Widgets/uUtilsUi.h"
#include "Foundation/uBrimConfigFile.h"
#include "Foundation/uEventBus.h"
#include "Foundation/uLog.h"
#include "Foundation/uSettingKeys.h"
#include "Pages/fDirectDrive.h"
#include "Pages/fHandbrake.h"
#include "Pages/fPedal.h"
#include "Pages/fShifterNew.h"
#include "Pages/fWheelBase.h"
#include "Pages/uDevicePage.h"
#include "Pages/uShapingPage.h"
#include "Services/fLogWindow.h"

#include <QAbstractSlider>
#include <QCheckBox>
#include <QComboBox>
#include <QPainter>
#include <QStatusBar>
#include <QTabWidget>
#include <QTime>
#include <QTimer>

#include <exception>
#include <initializer_list>
#include <memory>
#include <optional>

using namespace MainFormShared;

namespace {

// Shown while no version is known, and written back into a device whose handle is gone.
const QString kVersionPlaceholder = QStringLiteral("-.-.-.-");
// DrawStatusPanel compares a panel's text against this exact string to pick its picture, so the
// panel text and this constant must stay identical.
const QString kConnected = QStringLiteral("Connected");
const QString kDisconnected = QStringLiteral("Disconnected");
// The owner becomes the timer's Qt parent and deletes it. The timer is only configured here, not
// started.
TWakeTimer *MakeTimer(QObject *owner, const char *name, int intervalMs)
{
    auto *timer = new TWakeTimer(owner);
    timer->setObjectName(QString::fromLatin1(name));
    timer->setInterval(intervalMs);
    // Periodic jobs: listed under their bare name.
    timer->setProperty("threadTimer", true);
    return timer;
}

} // namespace

// The panels are drawn by this window through OnDrawPanel. m_panelIndexes maps each role (status,
// version, device states, count) to a panel index, derived from the number of panels TStatusPanels
// reports.
void TMainForm::CreateStatusBar()
{
    m_statusPanels = new TStatusPanels(this);
    m_panelIndexes = InitStatusPanelIndexes(m_statusPanels->Count());
    m_statusPanels->OnDrawPanel = [this](QPainter &painter, int index, const QRect &rect) {
        DrawStatusPanel(painter, index, rect);
    };
    connect(m_statusPanels, &TStatusPanels::DoubleClicked, this,
            [this](int panel) { guarded("StatusBarDblClick", [&] { StatusBarDblClick(panel); }); });
    statusBar()->setSizeGripEnabled(false);
    statusBar()->addWidget(m_statusPanels, 1);
}

void TMainForm::SubscribeStatusLine()
{
    // The status line here; the HID intake (created last) takes "Arrival" and "Removal".
    m_statusSubscription = std::make_unique<Subscription>(EventBus::instance().subscribeChannel(
        QStringLiteral("Status"), ThreadMode::Posting, [this](const QString &text) { OnEvent(text); }));
}

void TMainForm::SubscribeLiveReadout()
{
    // Panel 2, the live readout the pages write.
    m_panel2Subscription = std::make_unique<Subscription>(EventBus::instance().subscribeChannel(
        TDevicePage::StatusPanel2Channel, ThreadMode::Main,
        [this](const QString &text) { m_statusPanels->SetText(2, text); }));
    // Either page may not exist yet. A missing one is skipped, and only the pedal and handbrake
    // pages write panel 2 this way.
    for (TShapingPage *page : std::initializer_list<TShapingPage *>{m_framePedal, m_frameHandbrake})
        if (page)
            connect(page, &TShapingPage::LiveReadout, this,
                    [this](const QString &text) { m_statusPanels->SetText(2, text); });
}

// Intervals: 200 ms for the status line and device monitor, 1 s for application control, 3 s for
// the defocus job.
void TMainForm::CreateTimers()
{
    TimerStatusEvent = MakeTimer(this, "TimerStatusEvent", 200);
    TimerDevMon = MakeTimer(this, "TimerDevMon", 200);
    TimerAppCtl = MakeTimer(this, "TimerAppCtl", 1000);
    TimerDefocus = MakeTimer(this, "TimerDefocus", 3000);
    connect(TimerStatusEvent, &QTimer::timeout, this,
            [this] { guarded("TimerStatusEvent", [this] { TimerStatusEventTimer(); }); });
    // The two jobs catch and log their own failures.
    connect(TimerDevMon, &QTimer::timeout, this, [this] { TimerDevMonTimer(); });
    connect(TimerAppCtl, &QTimer::timeout, this, [this] { TimerAppCtlTimer(); });
    connect(TimerDefocus, &QTimer::timeout, this,
            [this] { guarded("TimerDefocus", [this] { TimerDefocusTimer(); }); });
    // Both open at the first show; until then nothing wakes them.
    for (TWakeTimer *timer : {TimerDevMon, TimerAppCtl}) {
        // Closing them also means the activity wake set on the next line has no effect until they
        // are opened.
        timer->SetOpen(false);
        timer->SetWokenByActivity(true);
    }
}

// True when the device manager lists at least one device, or when any of the eight device objects
// still holds a HID handle. Both periodic jobs idle their timer when this is false.
bool TMainForm::AnyDeviceHeld() const
{
    if (m_deviceManager && m_deviceManager->Count() > 0)
        return true;
    for (TvDevice *device :
         std::initializer_list<TvDevice *>{WheelBaseDevice, ShifterDevice, PedalDevice, HandbrakeDevice,
                                           AdapterDevice, MotionDevice, WheelDevice, ButtonBoxDevice})
        if (device && device->HidDev())
            return true;
    return false;
}

// The timer, not the caller, moves the text into the panel. Entries that arrive together therefore
// show one per tick instead of only the last one.
void TMainForm::OnEvent(const QString &text)
{
    m_eventQueue.Push(text);
    TimerStatusEvent->Wake();
}

// One entry per tick. Example: three entries pushed at once appear at three successive 200 ms
// ticks, each staying visible for at least one tick. With the queue empty, the timer is idled with
// a check on the queue size.
void TMainForm::TimerStatusEventTimer()
{
    if (const auto text = m_eventQueue.Pop())
        m_statusPanels->SetText(m_panelIndexes.Status, StatusLine(*text, QTime::currentTime()));
    else
        TimerStatusEvent->Idle([this] { return m_eventQueue.Size() > 0; });
}

// Only the four device-state panels and the device-count panel are painted here; any other index
// returns before drawing. Nothing is drawn during shutdown or suspend.
void TMainForm::DrawStatusPanel(QPainter &painter, int index, const QRect &rect)
{
    if (ShuttingDown.load() || Suspended.load())
        return;
    const TStatusPanelIndexes &ix = m_panelIndexes;
    std::optional<TDeviceType> type;
    if (index == ix.BaseState)
        type = TDeviceType::typWheelBase;
    else if (index == ix.ShifterState)
        type = TDeviceType::typShifter;
    else if (index == ix.PedalState)
        type = TDeviceType::typPedal;
    else if (index == ix.HandbrakeState)
        type = TDeviceType::typHandbrake;
    else if (index != ix.DevCount)
        return;
    // Picture 1 for a device panel whose text is not "Connected", otherwise 0. The count panel
    // always gets 0 because it has no type.
    const QPixmap image = OnlinePicture(type && m_statusPanels->Text(index) != kConnected ? 1 : 0);
    painter.drawPixmap(StateImagePos(rect, image.size()), image);
    painter.setBrush(Qt::NoBrush);
    painter.setPen(palette().color(QPalette::WindowText));
    // A device panel counts the manager's devices of its type, with the number top-aligned. The
    // count panel counts all devices, vertically centred.
    const int count = type ? m_deviceManager->CountByDevType(*type) : m_deviceManager->Count();
    painter.drawText(CountTextRect(rect), Qt::AlignHCenter | (type ? Qt::AlignTop : Qt::AlignVCenter),
                     QString::number(count));
}

// A double-click on any other panel does nothing.
void TMainForm::StatusBarDblClick(int panel)
{
    if (panel == m_panelIndexes.DevCount)
        RunSliders();
}

// findChild searches recursively and returns the first match. A name used on two pages resolves to
// whichever comes first unless `in` narrows the search. Returns null when nothing matches.
QWidget *TMainForm::FindControl(const char *objectName, const QWidget *in) const
{
    // The Base and Direct Drive pages share many names: a page's own controls are asked of it.
    return (in ? in : this)->findChild<QWidget *>(QString::fromLatin1(objectName));
}

// Disabling always applies, while enabling must also pass the page's gate. A name that matches no
// control is ignored.
void TMainForm::SetControlEnabled(const char *objectName, bool enabled) const
{
    // A control that shows or sends a record stays off until its page has that record.
    if (QWidget *w = FindControl(objectName))
        w->setEnabled(enabled && TDevicePage::MayEnable(w));
}

// The placeholder is written first, so an empty text leaves "-.-.-.-" instead of the previous
// page's version.
void TMainForm::ShowVersionInStatus(const QString &text)
{
    m_statusPanels->SetText(m_panelIndexes.Version, kVersionPlaceholder);
    if (!text.isEmpty())
        m_statusPanels->SetText(m_panelIndexes.Version, text);
}

// A device object without a handle, or no object at all, reads "Disconnected". Only an existing
// object has its version reset and its command queue emptied.
void TMainForm::UpdateConnectionPanel(TvDevice *device, int panel)
{
    if (device && device->HidDev()) {
        m_statusPanels->SetText(panel, kConnected);
        return;
    }
    m_statusPanels->SetText(panel, kDisconnected);
    if (device) {
        device->SetVersionString(kVersionPlaceholder);
        // Cleared in place: the device's handler thread may still be inside SendQueue on it.
        device->CmdQueue.Clear();
    }
}

// Three cases: no shifter object, an object whose handle is missing or unplugged, or an object
// with a live handle. Only the last one gets past the return below.
void TMainForm::ShifterMonitor()
{
    static const char *const kShifterControls[] = {"btnShifterCalibrate", "btnShifterSave",
                                                   "comboDebugStat",      "btnFactoryReset",
                                                   "comboInversionMode",  "btnShifterDiag"};
    if (ShifterDevice) {
        TJvHidDevicePtr dev = ShifterDevice->HidDev();
        if (!dev || !dev->IsPluggedIn()) {
            m_statusPanels->SetText(m_panelIndexes.ShifterState, kDisconnected);
            // A device that vanished unnoticed is given back, so its threads end.
            if (dev) {
                ShifterDevice->SetHidDev(nullptr);
                if (m_hidController)
                    m_hidController->CheckIn(dev);
            }
            for (const char *name : kShifterControls)
                SetControlEnabled(name, false);
            ShifterDevice->SetVersionString(kVersionPlaceholder);
        }
    } else {
        m_statusPanels->SetText(m_panelIndexes.ShifterState, kDisconnected);
        for (const char *name : kShifterControls)
            SetControlEnabled(name, false);
    }
    // The handle may have just been cleared above, so this test runs after the unplug handling.
    if (!ShifterDevice || !ShifterDevice->HidDev()) {
        // A shifter refused for its firmware is plugged in all the same; its controls stay off.
        if (m_frameShifter && m_frameShifter->RefusedShifterPluggedIn())
            m_statusPanels->SetText(m_panelIndexes.ShifterState, kConnected);
        return;
    }
    m_statusPanels->SetText(m_panelIndexes.ShifterState, kConnected);
    // An installed ShifterCalibrating callback takes precedence over the device's own flag.
    const bool calibrating = ShifterCalibrating ? ShifterCalibrating() : ShifterDevice->Calibrating.load();
    // The calibration drives Calibrate/Finish, Save, the report selector and the inversion list.
    if (!calibrating) {
        SetControlEnabled("btnShifterCalibrate", true);
        SetControlEnabled("btnShifterSave", true);
        SetControlEnabled("comboDebugStat", true);
        auto *type = qobject_cast<QComboBox *>(FindControl("ShifterType"));
        // Shifter type index 2 keeps the inversion list off. A missing type combo does not block
        // it.
        SetControlEnabled("comboInversionMode", !type || type->currentIndex() != 2);
    }
    // These two only follow the calibration, so during a calibration they are switched off while
    // the four above keep whatever state they had.
    SetControlEnabled("btnFactoryReset", !calibrating);
    SetControlEnabled("btnShifterDiag", !calibrating);
}

// A suspended program only idles the timer. The slider maxima below are adjusted only while the
// Base tab is shown.
void TMainForm::TimerDevMonTimer()
{
    if (Suspended.load()) {
        TimerDevMon->Idle();
        return;
    }
    try {
        if (m_pageControl->currentWidget() == Page("TabBase")) {
            if (auto *freq = qobject_cast<QComboBox *>(FindControl("cFFBFreq", Page("TabHardware")))) {
                // The filter maximum is half the selected FFB frequency. Example: a frequency of
                // 1000 gives sliders a maximum of 500.
                const int max = IndexToFFBFreq(freq->currentIndex()) / 2;
                for (const char *name :
                     {"sOverallFilter", "sDamperFilter", "sInertiaFilter", "sFrictionFilter"})
                    if (auto *slider = qobject_cast<QAbstractSlider *>(FindControl(name, Page("TabBase")))) {
                        // A lower maximum moves the position; that is no user's edit.
                        const QSignalBlocker block(slider);
                        slider->setMaximum(max);
                    }
            }
        }
        ShifterMonitor();
        UpdateConnectionPanel(WheelBaseDevice, m_panelIndexes.BaseState);
        UpdateConnectionPanel(HandbrakeDevice, m_panelIndexes.HandbrakeState);
        UpdateConnectionPanel(PedalDevice, m_panelIndexes.PedalState);
        const bool handbrake = HandbrakeDevice && HandbrakeDevice->HidDev();
        for (const char *name : {"bCalibHandbrake", "bSaveHandbrakePreset", "cHandbrakePresets"})
            SetControlEnabled(name, handbrake);
        // The pedal page decides its controls by presence, its records and a running calibration.
        if (m_framePedal)
            m_framePedal->UpdateControlStates();
        m_statusPanels->SetText(m_panelIndexes.DevCount, QString::number(m_deviceManager->Count()));
        m_statusPanels->update();
    } catch (const std::exception &e) {
        LogException(QStringLiteral("DevMonTimer:"), e);
    }
    // Runs after the try block, so the timer also idles after a logged failure if no device is
    // held.
    if (!AnyDeviceHeld())
        TimerDevMon->Idle();
}

// Same suspend and idle rules as the device monitor. Each step looks its control up by name and
// skips it if absent.
void TMainForm::TimerAppCtlTimer()
{
    if (Suspended.load()) {
        TimerAppCtl->Idle();
        return;
    }
    try {
        // Force fix-up, profile buttons, the angle edit's maximum and the joystick edits: the
        // base page's share.
        if (m_frameBase)
            m_frameBase->EnablingTick();
        // The same profile rules on the Direct Drive page, and its online image (step 13).
        if (m_frameDirectDrive)
            m_frameDirectDrive->LockControls();
        m_telemetryCheck->setEnabled(m_configFile->Read(Keys::Experimental::EnableTelemetry));
        for (const char *name : {"gameEffectPanel", "GameEffectsPanel", "edtCmd"})
            if (QWidget *w = FindControl(name))
                w->setCursor(ThemeCursorShape());
        // Qt scales for the screen already.
        for (const char *name : {"chkReverseEncoder", "chkUseZ", "chkAbsEncoder"})
            if (QWidget *w = FindControl(name))
                w->setFixedWidth(300);
        // No base held (also once a direct-drive base went): the Base page, where the base's user
        // profiles are kept; its gates keep the values it shows from passing for a base's.
        if (WheelBaseDevice && !WheelBaseDevice->HidDev()) {
            QWidget *base = Page("TabBase");
            QWidget *dd = Page("TabDD");
            const bool ddTab = m_configFile->Read(Keys::Debug::EnableDirectDriveTab);
            m_pageControl->setTabVisible(m_pageControl->indexOf(base), true);
            // Off the hidden Direct Drive tab onto its twin, not the next tab: the base's arrival
            // brings the user back from there.
            if (!ddTab && m_pageControl->currentWidget() == dd)
                m_pageControl->setCurrentWidget(base);
            m_pageControl->setTabVisible(m_pageControl->indexOf(dd), ddTab);
        }
        // Indexed by page tag; slot 0 is unused. Tags 1, 2 and 8 all show the wheel base's
        // version.
        TvDevice *const byTag[] = {nullptr,         WheelBaseDevice, WheelBaseDevice, ShifterDevice,
                                   PedalDevice,     HandbrakeDevice, AdapterDevice,   MotionDevice,
                                   WheelBaseDevice, WheelDevice,     ButtonBoxDevice};
        const int tag = PageTag(m_pageControl->currentWidget());
        // Pages with tags outside 1 to 10 leave the version panel as it was.
        if (tag >= 1 && tag <= 10)
            ShowVersionInStatus(byTag[tag] ? byTag[tag]->VersionString() : QString());

        const auto index = [this](const char *name) {
            auto *box = qobject_cast<QComboBox *>(FindControl(name));
            return box ? box->currentIndex() : -1;
        };
        // A missing combo gives -1, which disables delete, rename and add. Indexes 0 to 5 cannot
        // be deleted or renamed, and index 0 also disables add.
        const int hbPreset = index("cHandbrakePresets");
        SetControlEnabled("bDeleteHBPreset", hbPreset > 5);
        SetControlEnabled("bRenameHBPreset", hbPreset > 5);
        SetControlEnabled("bAddHBPreset", hbPreset > 0);
        SetControlEnabled("bLoadHBPreset", HandbrakeDevice && HandbrakeDevice->HidDev());
        // The pedal page's own rules (axis, pedals, calibration): one rule for its controls.
        if (m_framePedal)
            m_framePedal->UpdateControlStates();

        // Each state is written only when it differs from the cached value, so the configuration
        // is not rewritten every second.
        if (m_configFile->Read(Keys::Window::RestoreLastWindowStates)) {
            if (TabShown("TabDebug") != WindowStateDebug) {
                LogMsg(LogLevel::Debug, QStringLiteral("Saving debug window state"), false);
                WindowStateDebug = TabShown("TabDebug");
                m_configFile->Write(Keys::WindowState::DebugWindow, WindowStateDebug);
            }
            if (TabShown("TabScripting") != WindowStateScripting) {
                LogMsg(LogLevel::Debug, QStringLiteral("Saving scripting window state"), false);
                WindowStateScripting = TabShown("TabScripting");
                m_configFile->Write(Keys::WindowState::ScriptingWindow, WindowStateScripting);
            }
            if (m_logForm && m_logForm->isVisible() != WindowStateLog) {
                LogMsg(LogLevel::Debug, QStringLiteral("Saving log window state"), false);
                WindowStateLog = m_logForm->isVisible();
                m_configFile->Write(Keys::WindowState::LogWindow, WindowStateLog);
            }
        }
        if (m_configFile->Read(Keys::Experimental::EnablePIDConfig))
            if (QWidget *pid = FindControl("btnPIDConfig"))
                pid->setVisible(true);
    } catch (const std::exception &e) {
        LogException(QStringLiteral("AppCtlTimer:"), e);
    }
    if (!AnyDeviceHeld())
        TimerAppCtl->Idle();
}

// Clears focus once and then stops itself, so the job runs a single time each time the timer is
// started.
void TMainForm::TimerDefocusTimer()
{
    if (QWidget *focused = focusWidget())
        focused->clearFocus();
    TimerDefocus->stop();
}
