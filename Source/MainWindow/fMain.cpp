#include "MainWindow/fMain.h"
#include "MainWindow/fMainInternal.h"

#include "Devices/JvHidControllerClass.h"
#include "Devices/uDevTypes.h"
#include "Devices/uDeviceConsts.h"
#include "Devices/uDeviceManager.h"
#include "Devices/uNumberedFolders.h"
#include "Devices/uPacketSender.h"
#include "Devices/uProfileStore.h"
#include "Devices/uRateLimiter.h"
#include "Devices/uUSB.h"
#include "Foundation/Widgets/uUtilsUi.h"
#include "Foundation/uBrimConfigFile.h"
#include "Foundation/uConfig.h"
#include "Foundation/uConsts.h"
#include "Foundation/uEventBus.h"
#include "Foundation/uExamplePlugins.h"
#include "Foundation/uExceptionNotifier.h"
#include "Foundation/uLog.h"
#include "Foundation/uLogFileProvider.h"
#include "Foundation/uMemCache.h"
#include "Foundation/uSettingKeys.h"
#include "Foundation/uUtils.h"
#include "Foundation/uVersion.h"
#include "Foundation/uVersionInfo.h"
#include "MainWindow/uAnimation.h"
#include "MainWindow/uApplication.h"
#include "MainWindow/uClickAudit.h"
#include "MainWindow/uHidIntake.h"
#include "MainWindow/uUserActivity.h"
#include "MainWindow/uWritePlaces.h"
#include "Pages/fAdapter.h"
#include "Pages/fHandbrake.h"
#include "Pages/fPedal.h"
#include "Pages/fShifterNew.h"
#include "Pages/fWheelBase.h"
#include "Pages/uDevicePage.h"
#include "Platform/HidBackend.h"
#include "Platform/SystemTools.h"
#include "Platform/uDebugger.h"
#include "Platform/uForkDrop.h"
#include "Platform/uProcessExit.h"
#include "Plugins/uTelemetry.h"
#include "Services/AQPStickyTools.h"
#include "Services/NotificationWindows.h"
#include "Services/auAutoUpgrader.h"
#include "Services/auAutoUpgraderTexts.h"
#include "Services/fLogWindow.h"
#include "Services/fNotificationWindow.h"
#include "Services/uSkinFixes.h"
#include "Services/uSkinManager.h"
#include "Services/uWindowPlacement.h"

#include <QApplication>
#include <QCloseEvent>
#include <QCursor>
#include <QDesktopServices>
#include <QMessageBox>
#include <QScreen>
#include <QTabWidget>
#include <QTimer>
#include <QUrl>

#include <array>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <utility>

#include <unistd.h>

using namespace MainFormShared;

QPointer<TMainForm> MainForm;

namespace {

constexpr int kFormWidth = 1080;
constexpr int kFormHeight = 630;
// Ids a developer's test controller answers to while a debugger is attached.
constexpr std::array<std::uint32_t, 1> kTestModeVendorIds = {0x045E};

} // namespace

TMainForm::TMainForm(Options options, QWidget *parent) : QMainWindow(parent), m_options(std::move(options))
{
    if (!m_options.exitProcess)
        m_options.exitProcess = [](int code) { ::_exit(code); };
    OpenUrl = [](const QUrl &url) {
        if (QDesktopServices::openUrl(url))
            return true;
        const QString missing = MissingUrlOpener();
        LogMsg(LogLevel::Error,
               missing.isEmpty() ? QStringLiteral("Unable to open ") + url.toString()
                                 : QStringLiteral("Unable to open %1: %2").arg(url.toString(), missing),
               true);
        return false;
    };
    MainForm = this;
    FormCreate();
    // exit() while this window lives (Qt calls it when the display's connection breaks) ends the
    // program in order. Armed once the statics the threads use exist, and again after the first
    // show, which makes more of them.
    SetExitHook([this](int status) { ExitCalled(status); });
    static bool armed = false;
    if (!std::exchange(armed, true))
        ArmExitHook();
}

// The creation handler: every long-lived object, in this order. Later parts of the program
// add their steps here, in place.
void TMainForm::FormCreate()
{
    setObjectName(QStringLiteral("MainForm"));
    // Theme cursor on every window and caption hiding on every group box, before any window shows.
    InstallSkinFixes();
    // The form's own design: its pages (with their tags) and its actions.
    CreatePages();
    CreateActions();
    CreateTelemetryPanel();
    CreateStatusBar();
    CreateTimers();

    // 1. Tick source: steady_clock is always 64-bit and monotonic here, nothing to install.
    // 2. Exception notifier. A write past the file-size limit then fails like any other write
    //    instead of ending the process.
    InstallExceptionNotifier();
    IgnoreFileSizeLimitSignal();

    // 3. Settings store, reloaded automatically.
    OpenSettingsStore();
    // 4. Memory cache (hot-key and DFU-notice debounce).
    MemCache();
    // 5. Theme cursors.
    LoadThemeCursors();
    // 6. Help document and keyword.
    m_helpFile = HelpFilePath();
    CreateHintComponent();
    // 7. Subscriptions on the event bus.
    SubscribeStatusLine();
    // 9. Device manager.
    CreateDeviceManager();
    // 10. The telemetry pump, stopped.
    CreateTelemetryPump();
    // 11. The self-update.
    CreateUpdater();
    // 12-13. Window frame and caption.
    SetUpWindowFrame();
    // 14. Power and session events.
    ConnectPowerAndSessionEvents();
    // 15-16. Logs folder and the three loggers, then what the data folder needs before any list is read.
    StartLogs();
    TidyDataFolder();
    SkinManagerActivate();
    // 19. Settings the hot paths read.
    LoadConfigs();
    // 20. The UDP server and its ten shared-memory blocks.
    CreateUdpServer();
    // 21. The Base page is the active one.
    m_pageControl->setCurrentWidget(Page("TabBase"));
    // 22. The help document, written out when missing.
    ExtractHelpFile();
    // 24. Hint behaviour for every control of the window.
    SetupWindowTooltips();
    // 26. Remembered window states.
    ReadWindowStates();
    // 28-30. The legacy wheel-base object (the pedal and handbrake pages make theirs, the Base page
    // the wheel base's).
    CreateDeviceObjects();
    // 32. Device frames on their pages; their constructors create the other device objects.
    CreateDeviceFrames();
    CreateDirectDriveFrame();
    CreateTuningWindows();
    CreateScriptEditor();
    SetupFrameTooltips();
    // 33. Report rate limiter.
    CreateRateLimiter();
    // 34. The log window, shown as it was left.
    ShowLogWindow();
    // 36. The centring hot key.
    CreateHotkey();
    // 37. Last: the HID controller and the intake that takes its events.
    CreateHidIntake();

    CreateTelemetryTestForm();
    // The tool windows, created now and shown from the menus.
    CreateToolWindows();
    CreateMenus();
    InstallPageShowHandlers();
    SubscribeLiveReadout();
    InstallClickAudit();
    WatchGameEffectsFocus();
    WakeJobsOnUserInput();
    RegisterTimerIntervals();
}

void TMainForm::OpenSettingsStore()
{
    // A file that cannot be read leaves the program on its defaults and is never written in this
    // run, so nothing the user had is lost.
    m_configFile = new TBrimConfig(this);
    m_configFile->SetPath(SettingsFilePath());
    const QString settingsProblem = m_configFile->OpenOrKeepInMemory();
    if (!settingsProblem.isEmpty())
        m_startupProblems << settingsProblem +
                                 QStringLiteral(". The program goes on with default settings; changes will "
                                                "not be kept in this run.");
    m_configFile->SetAutoReload(true);
    SetConfigFile(m_configFile);
    connect(m_configFile, &TBrimConfig::OnReload, this,
            [this](TBrimConfig *) { guarded("OnConfigReload", [this] { OnConfigReload(); }); });
    // Settings the control tick reads may have changed.
    connect(m_configFile, &TBrimConfig::Changed, this, [] { TWakeTimer::WakeOnActivity(); });
}

void TMainForm::LoadThemeCursors()
{
    // A cursor that cannot load falls back to the arrow.
    SetCursorSlot(1, LoadAnimatedCursor(QStringLiteral("HELLYEAH")));
    SetCursorSlot(2, LoadAnimatedCursor(QStringLiteral("METAL")));
}

void TMainForm::CreateDeviceManager()
{
    // With the accepted vendor ids; its toasts stack on the screen's edge.
    m_toasts = new TNotificationStack(this);
    m_deviceManager = new TDeviceManager(this);
    m_deviceManager->SetVendorIds({VendorIds});
    if (IsDebuggerPresent())
        m_deviceManager->SetVendorIds({kTestModeVendorIds});
    DeviceManager = m_deviceManager;
    connect(m_deviceManager, &TDeviceManager::NotifyRequested, m_toasts,
            [this](const QString &msg, int timeoutMs, bool isUpdate) {
                guarded("Notify", [&] { ShowNotification(*m_toasts, msg, timeoutMs, isUpdate); });
            });
}

void TMainForm::CreateUpdater()
{
    // Comparing against this program's version; the update toast's link runs it.
    TauAutoUpgrader::Options updaterOptions;
    updaterOptions.notify = [this](const QString &msg, int timeoutMs, bool isUpdate) {
        m_deviceManager->Notify(msg, timeoutMs, isUpdate);
    };
    m_updater = new TauAutoUpgrader(std::move(updaterOptions), this);
    m_updater->setObjectName(QStringLiteral("Updater"));
    m_updater->InfoFileURL =
        TauAutoUpgrader::InfoFileURLFromSetting(m_configFile->Read(Keys::Updater::InfoFileURL));
    m_updater->VersionNumber = GetFileVersion();
    m_updater->VersionDate = QStringLiteral("12/1/2026");
    m_updater->OnDoOwnCloseAppMethod = [this] {
        guarded("UpdaterDoOwnCloseAppMethod", [this] { ProgramExit(); });
    };
    TBrimNotificationWindow::SetUpdateHandler(
        [this] { guarded("UpdateLabelClick", [this] { m_updater->CheckUpdate(false, false); }); });
    // Check for Updates (F12): a newer version shows its toast; a failure is told. The outcome goes
    // to the status line as well, so it is seen with the log window hidden.
    CheckForUpdates = [this] {
        OnEvent(QStringLiteral("Checking for updates"));
        const QPointer<TMainForm> self(this);
        m_updater->CheckUpdate(true, true, [self](TCheckOutcome outcome) {
            if (!self)
                return;
            switch (outcome) {
            case TCheckOutcome::UpdateFound:
                self->OnEvent(QStringLiteral("Update available"));
                break;
            case TCheckOutcome::NoUpdate:
                self->OnEvent(UpgraderMessage(24));
                break;
            case TCheckOutcome::Failed:
                self->OnEvent(QStringLiteral("Could not check for updates."));
                break;
            }
        });
    };
}

void TMainForm::SetUpWindowFrame()
{
    // 12. Window frame: fixed size, minimise and close only.
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
    setFixedSize(kFormWidth, kFormHeight);
    CentreOnCursorScreen();

    // 13. Caption. The application title is not given to Qt as its display name: Qt would append it
    // to every window title (" — ZAV UI").
    setWindowTitle(QStringLiteral("ZAV UI v") + GetFileVersion());
}

void TMainForm::StartLogs()
{
    // The log files are the program's own: a process a plug-in forks does not keep them.
    SetLogFileDescriptorHooks(&OpenDroppedAtFork, &CloseDroppedAtFork);
    // Without the logs folder the program runs without files.
    const QString logProblem = SetupFileLoggers();
    if (!logProblem.isEmpty())
        m_startupProblems << logProblem;
    // The log window exists from here on (it shows at step 34), so what the start tells the user
    // reaches it.
    m_logForm = CreateLogForm();
    // Once, so a user who finds no settings beside the program can see where they went.
    bool movedAway = false;
    const QString dataFolder = AppDirNote(&movedAway);
    LogMsg(movedAway ? LogLevel::Warn : LogLevel::Info, dataFolder, movedAway);
    ReportStartupProblems();
    // The run goes on without the guard against a second copy: the user should know.
    if (const QString lockProblem = DataFolderLockProblem(); !lockProblem.isEmpty())
        LogMsg(LogLevel::Warn, lockProblem, true);
    for (const QString &note : SingleInstanceNotes())
        LogMsg(LogLevel::Warn, note, false);
}

void TMainForm::TidyDataFolder()
{
    // What a write cut short (a kill, a power cut) left behind; only what no live writer holds, so
    // a write of another copy or another install at this moment keeps its file.
    for (const QString &leftover : RemoveUnfinishedWrites(ProgramWritePlaces()))
        LogMsg(LogLevel::Info,
               QStringLiteral("Removed the leftover of an unfinished write: %1").arg(leftover), false);
    // A profile or preset Delete cut short is finished or taken back before any list is read; only
    // while this copy holds the data folder, as another copy may be in the middle of that Delete.
    if (DataFolderHeld())
        RecoverProgramStores();
    // An install keeps its example plug-ins apart: the data folder gets them once, before the
    // plug-in manager lists plugins/.
    guarded("OfferExamplePlugins", [] { OfferExamplePlugins(QCoreApplication::applicationDirPath()); });
    for (const bool directDrive : {false, true})
        TProfileStore(directDrive).ReportMissingProfiles();
}

void TMainForm::ReadWindowStates()
{
    WindowStateDebug = m_configFile->Read(Keys::WindowState::DebugWindow);
    WindowStateLog = m_configFile->Read(Keys::WindowState::LogWindow);
}

void TMainForm::CreateRateLimiter()
{
    m_rateLimiter = new TRateLimiter(this);
    m_rateLimiter->SetEnabled(m_configFile->Read(Keys::Packets::RateLimitEnabled));
    m_rateLimiter->SetLimit(m_configFile->Read(Keys::Packets::Limit));
    m_rateLimiter->Start();
    TDevicePage::SetRateLimitTest([limiter = m_rateLimiter](const TJvHidDevicePtr &HidDev,
                                                            std::uint8_t ReportID, const std::uint8_t *Data,
                                                            std::uint16_t Size) {
        return IsRateLimited(limiter, HidDev, ReportID, Data, Size);
    });
}

void TMainForm::CreateHidIntake()
{
    // The intake is connected at once: the controller's first enumeration is already queued, and a
    // window is not always activated before it runs (or at all, without a window manager), so
    // present devices would otherwise go unannounced.
    m_hidController =
        new TJvHidDeviceController(m_options.hidBackend ? m_options.hidBackend : CreateHidrawBackend(), this);
    HIDCtl = m_hidController;
    m_intake = new THidIntake(MakeIntakeHost(), *m_deviceManager, this);
    m_intake->Connect(*m_hidController);
}

void TMainForm::InstallClickAudit()
{
    // The click audit sees every release of the application.
    m_clickAudit =
        new TClickAudit([this] { return m_pageControl->tabText(m_pageControl->currentIndex()); }, this);
    qApp->installEventFilter(m_clickAudit);
}

void TMainForm::WatchGameEffectsFocus()
{
    // The game-effects panel: the keyboard focus goes 3000 ms after the mouse left it.
    if (m_frameBase && m_frameBase->GameEffects)
        m_frameBase->GameEffects->installEventFilter(this);
}

void TMainForm::WakeJobsOnUserInput()
{
    // The user's input wakes the jobs that keep controls in step.
    qApp->installEventFilter(new TUserActivityFilter(this));
    if (m_frameBase)
        connect(&m_frameBase->TimerSaveDelay, &QTimer::timeout, this, [] { TWakeTimer::WakeOnActivity(); });
}

void TMainForm::RegisterTimerIntervals()
{
    // Every timer of the window goes into the timer-interval registry, at any screen resolution.
    for (QObject *child : findChildren<QObject *>())
        RegisterTimerInterval(objectName(), child);
}

void TMainForm::CentreOnCursorScreen()
{
    QScreen *target = QGuiApplication::screenAt(QCursor::pos());
    if (!target)
        target = QGuiApplication::primaryScreen();
    if (!target)
        return;
    setScreen(target);
    const QRect area = target->availableGeometry();
    move(area.x() + (area.width() - width()) / 2, area.y() + (area.height() - height()) / 2);
}

void TMainForm::CentreWithLogWindow()
{
    const QScreen *target = screen();
    if (!target || !m_logForm)
        return;
    const QRect frame = frameGeometry();
    move(WindowPlacement::CentredPairLeft(target->availableGeometry(), frame.width(),
                                          m_logForm->frameGeometry().width()),
         frame.y());
    // A screen too narrow for both keeps them on it all the same.
    if (m_stickyTools)
        m_stickyTools->KeepOnScreen(this);
}

void TMainForm::ReportStartupProblems()
{
    for (const QString &problem : std::as_const(m_startupProblems)) {
        if (FileLoggerRunning(TLogFile::Application))
            LogMsg(LogLevel::Error, problem, false);
        // Without a display nobody sees a message box; the message box itself waits for the show.
        if (!HasDisplay())
            std::fprintf(stderr, "ZAV UI: %s\n", qUtf8Printable(problem));
    }
}

void TMainForm::ShowStartupProblems()
{
    if (m_startupProblems.isEmpty() || !HasDisplay())
        return;
    // Not modal for the thread: the window stays alive behind it.
    auto *box = new QMessageBox(QMessageBox::Warning, ApplicationTitle(),
                                m_startupProblems.join(QStringLiteral("\n\n")), QMessageBox::Ok, this);
    box->setObjectName(QStringLiteral("StartupProblemBox"));
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
}

void TMainForm::CreateDeviceObjects()
{
    m_dataDevice.reset(CreateDataDevice());
    DataDevice = m_dataDevice.get();
}

THidIntakeHost TMainForm::MakeIntakeHost()
{
    THidIntakeHost host;
    host.ActivePageTag = [this] { return m_activePageTag.load(); };
    host.Suspended = &Suspended;
    host.WheelBaseConnecting = &WheelBaseConnecting;
    host.WaitingGeneralConfig = &WaitingGeneralConfig;
    host.ReadingData = &ReadingData;
    host.WindowShown = [this] { return m_shown; };
    host.HandleWheelBaseReport = [this](const TJvHidDevicePtr &dev, std::uint8_t id, const std::uint8_t *data,
                                        std::uint16_t size, int intf) {
        m_frameBase->HandleWheelBaseReport(dev, id, data, size, intf);
    };
    host.UpdateBaseTabs = [this] { UpdateBaseTabs(); };
    host.StartBaseTimeout = [this] { m_frameBase->StartBaseTimeout(); };
    host.UpdateDevices = [this] { UpdateDevices(); };
    // A calibration whose device went away ends without a word to the absent device.
    host.CancelCalibration = [this](TDeviceType type) {
        if (type == TDeviceType::typShifter && m_frameShifter)
            m_frameShifter->CancelCalibration();
        else if (type == TDeviceType::typHandbrake && m_frameHandbrake)
            m_frameHandbrake->CancelCalibration();
        else if (type == TDeviceType::typPedal && m_framePedal)
            m_framePedal->CancelCalibration();
    };
    return host;
}

void TMainForm::LoadConfigs()
{
    LoadConfig();
    LoadCaptureSwitches(*m_configFile);
    ActiveTheme = m_configFile->Read(Keys::Themes::Active) == 1 ? 1 : 0;
    UdpPort = m_configFile->Read(Keys::Plugins::UDPPort);
}

void TMainForm::OnConfigReload()
{
    LoadConfigs();
    if (m_frameBase)
        m_frameBase->LoadConfigs();
    if (m_frameHandbrake)
        m_frameHandbrake->ReloadPresetNames();
    if (m_frameAdapter)
        m_frameAdapter->CreateMenus();
    if (m_rateLimiter) {
        m_rateLimiter->SetLimit(m_configFile->Read(Keys::Packets::Limit));
        m_rateLimiter->SetEnabled(m_configFile->Read(Keys::Packets::RateLimitEnabled));
    }
    LogMsg(LogLevel::Info, QStringLiteral("Config reloaded."), true);
    ApplySkin(ActiveSkin());
    TWakeTimer::WakeOnActivity();
}

void TMainForm::showEvent(QShowEvent *event)
{
    QMainWindow::showEvent(event);
    if (!m_shown) {
        m_shown = true;
        guarded("FormShow", [this] { FormShow(); });
    }
}

bool TMainForm::event(QEvent *event)
{
    if (event->type() == QEvent::WindowActivate)
        guarded("FormActivate", [this] { FormActivate(); });
    return QMainWindow::event(event);
}

void TMainForm::resizeEvent(QResizeEvent *event)
{
    QMainWindow::resizeEvent(event);
    PlaceSidePanels();
}

void TMainForm::closeEvent(QCloseEvent *event)
{
    guarded("FormClose", [this] { ProgramExit(); });
    event->accept();
}

void TMainForm::FormShow()
{
    ApplyThemeCursor(this);
    // The Debug and Scripting tabs as they were last left.
    SetTabShown("TabDebug", WindowStateDebug);
    SetTabShown("TabScripting", m_configFile->Read(Keys::WindowState::ScriptingWindow));

    // 3. The base page lays its effect groups out itself (LayoutEffectPanels) when it is built.
    ThemeSelect(ActiveTheme);
    UpdateDevices();
    // The status lamps, the device count and the firmware panel from the first show on, not only
    // once the window has been activated: a window started without the focus (a window manager
    // that keeps it in the background, or none at all) still shows what is connected and which
    // firmware the page's device runs.
    for (TWakeTimer *timer : {TimerDevMon, TimerAppCtl}) {
        timer->SetOpen(true);
        timer->Wake();
    }

    const int ppi = screen() ? qRound(screen()->logicalDotsPerInch()) : 96;
    LogMsg(LogLevel::Info,
           QStringLiteral("Starting up ZAV UI\r\nVersion: ") + GetFileVersion() + QStringLiteral("@") +
               GetBuildId() + QStringLiteral("\r\nBuild date: ") + QLatin1String(VersionInfo::BuildDate),
           true);
    ShowStatus(LogLevel::Info, QStringLiteral("Screen PPI: ") + QString::number(ppi));

    // 5. The test block.
    if (m_configFile->Read(Keys::Experimental::EnableTestSharedMem) &&
        !TTelemetry<TmHidReport>::CreateSharedData(QStringLiteral("$ZAV"), 0, TestBlockSize, false))
        LogMsg(LogLevel::Error, QStringLiteral("Unable to create test shared memory"), true);
    // 6-7. The plug-ins, the last played game and the Telemetry check box.
    CreatePluginManager();
    ShowStartupProblems();

    // USB arrivals run the DFU scan; one scan now.
    m_usbCtl = new TUSBCtl(this);
    connect(m_usbCtl, &TUSBCtl::OnUSBArrival, this,
            [this](TUSBCtl *) { guarded("USBArrival", [this] { m_intake->USBArrival(); }); });
    m_intake->ScanDFUDevices();

    static bool armedAfterShow = false;
    if (!std::exchange(armedAfterShow, true))
        ArmExitHook();
}

void TMainForm::FormActivate()
{
    if (!FormActivated) {
        FormActivated = true;
        for (TWakeTimer *timer : {TimerDevMon, TimerAppCtl}) {
            timer->SetOpen(true);
            timer->Wake();
        }
        if (m_configFile->Read(Keys::General::Check4Updates)) {
            LogMsg(LogLevel::Info, QStringLiteral("Checking for updates"), true);
            m_updater->CheckUpdate(true, false, [](TCheckOutcome outcome) {
                if (outcome == TCheckOutcome::NoUpdate)
                    LogMsg(LogLevel::Info, QStringLiteral("No updates found."), true);
                else if (outcome == TCheckOutcome::Failed)
                    LogMsg(LogLevel::Info, QStringLiteral("Could not check for updates."), true);
            });
        }
        if (m_logForm && m_logForm->isVisible())
            CentreWithLogWindow();
    }
    // The HID events were connected at creation; connecting again changes nothing.
    m_intake->Connect(*m_hidController);
}
