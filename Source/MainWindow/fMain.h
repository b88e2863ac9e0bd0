#pragma once

#include "Devices/uDeviceConsts.h"
#include "Foundation/uWakeTimer.h"
#include "MainWindow/uStatusBar.h"

#include <QColor>
#include <QMainWindow>
#include <QPoint>
#include <QPointer>
#include <QStringList>
#include <QUrl>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

class QAction;
class QCheckBox;
class QComboBox;
class QActionGroup;
class QLabel;
class QTabWidget;
class QTimer;
class QWidget;
class TBrimConfig;
class TClickAudit;
class TGlobalHotkey;
class TPowerEvents;
class TTerminationSignals;
class HidBackend;
class TDeviceManager;
class TDeviceSelector;
class TAQPStickyTools;
class TauAutoUpgrader;
class TFormLog;
class THintComponent;
class TPanelSlider;
class TFormAbout;
class TFormComPort;
class TFormStats;
class TFormPlugins;
class TFrameBase;
class TFrameAdapter;
class TFrameDirectDrive;
class TFrameButtonBox;
class TFrameMotion;
class TFrameShifter;
class TFrameWheel;
class TFrameHardware;
class TFrameDebug;
class TFormSettings;
class TPIDControllerForm;
class TAxisConfigForm;
class TFormWheelAnimTest;
class TFramePedal;
class TFrameHandbrake;
class THidIntake;
class TJvHidDeviceController;
class TNotificationStack;
class TPluginManager;
class TTelemetryEngine;
class TTelemetryTestForm;
class TUdpTelemetryServer;
class TRateLimiter;
class TScriptEditForm;
class TUSBCtl;
class TvDevice;
class TWheelBaseDevice;
struct THidIntakeHost;
class Subscription;

// The main window: owns every long-lived object of the program, in the order its creation
// handler builds them, and the life of the process around it: show, activation, settings
// reload, power and session events, the centring hot key and the exit routine.
// Defined across fMain*.cpp, one file per part of the window; the private section says which.
class TMainForm : public QMainWindow
{
    Q_OBJECT
public:
    struct Options
    {
        // The HID backend the controller uses; empty means the machine's hidraw devices.
        std::shared_ptr<HidBackend> hidBackend;
        // How the exit routine ends the process (normally _exit). Tests replace it.
        std::function<void(int)> exitProcess;
    };

    explicit TMainForm(Options options = {}, QWidget *parent = nullptr);
    ~TMainForm() override;

signals:
    // The exit routine began: the program is ending, whichever way.
    void exitBegan();

public:
    void LoadConfigs();
    void OnConfigReload();
    void ProgramExit();
    TauAutoUpgrader *Updater() const { return m_updater; }
    void RegHotkey(const QString &hk);
    // A press of the centring hot key.
    void HotkeyPressed();
    void WMPOWERBROADCAST(int code);
    void OnSuspend();
    void OnResume();
    void WMQUERYENDSESSION();
    void WMENDSESSION();
    // Telemetry: the check box, the game selector (a user's pick), "Reload" and the test button.
    void chkEnableTelemetryClick();
    void cGameSelectorChange();
    void ReloadPluginsActionExecute();
    void bShowTmTestClick();

    // Themes: applies ttDark or ttLight (any other value keeps skin and cursor) and stores it.
    void ThemeSelect(int value);
    void SkinManagerActivate();
    // The text colour of the active theme; pages that draw their own text follow it.
    QColor TextColor() const { return m_textColor; }

    // Hints: installs the hint behaviour on one control (track bars, range selectors, progress
    // bars); device frames call it for each of their controls.
    void SetupTooltip(QWidget *C);
    QString GetToolTipInfo(QWidget *Sender);
    void ShowRangeSelectorPos(QWidget *Sender);
    void RangeSelectorMouseHover(QWidget *Sender);
    // Every hint text shown goes to the debugger output.
    void GlobalHintShowHint(const QString &text);
    // A balloon at a group box's caption icon when the mouse is on it.
    void GroupBoxShowHint(QWidget *Sender, const QString &hint, int DelayMS, int XOffset, int YOffset);
    THintComponent &Hint() const { return *m_hint; }

    // Side panels: one per registered device (or one "No device connected." panel), outside the
    // right edge until their sliders bring them in.
    void UpdateDevices();
    void DevPanelClick(QObject *Sender);
    const std::vector<std::unique_ptr<TPanelSlider>> &Sliders() const { return m_sliders; }

    // Runs every side-panel slider, 500 ms apart, unless a run is already going: F6 and the
    // status-bar double click share this one guard. A device arriving during the run adds its
    // panel to the run.
    void RunSliders();
    bool SlidersRunning() const { return m_slidersRunning; }
    static constexpr int SliderSpacingMs = 500;

    // ---- actions, menus (main thread) ----
    void PreferencesActionExecute();
    void CheckUpdateActionExecute();
    void ShowLogActionExecute();
    void ShowDebugActionExecute();
    void ShowHelpActionExecute();
    // Show/Hide Devices (F6 and the Window menu): ignored while the 3000 ms cooldown runs.
    void ShowDevicesActionExecute();
    void OpenScriptEditorActionExecute();
    // The telemetry panel: slides in or out; its visibility and the menu's check mark follow one
    // value.
    void TelemetryActionExecute();
    bool TelemetryPanelShown() const { return m_telemetryShown; }
    void mnuHomePageClick();
    void donateMeClick();
    // What the preferences dialog (F2, provided by its own page; unset: nothing) and the update
    // check (F12, the updater's check; tests replace it) run.
    std::function<void()> ShowPreferences;
    std::function<void()> CheckForUpdates;
    // Opens an address in the desktop's browser or viewer, false when nothing took it; tests
    // replace it.
    std::function<bool(const QUrl &)> OpenUrl;
    // Where a page's show handler hooks in: runs each time that page (by object name) becomes
    // the shown one. A later call for the same page replaces the handler.
    void SetPageShowHandler(const QString &pageName, std::function<void()> handler);

    // ---- status bar and the window's periodic jobs (main thread) ----
    TStatusPanels *StatusPanels() const { return m_statusPanels; }
    const TStatusPanelIndexes &PanelIndexes() const { return m_panelIndexes; }
    // Status texts from any thread ("Status" channel); the status timer shows one per tick.
    TStatusQueue &EventQueue() { return m_eventQueue; }
    void OnEvent(const QString &text);
    void TimerStatusEventTimer();
    void TimerDevMonTimer();
    void TimerAppCtlTimer();
    void TimerDefocusTimer();
    void StatusBarDblClick(int panel);
    void ShowVersionInStatus(const QString &text);
    // Connected when the device object holds a device; otherwise Disconnected, version
    // "-.-.-.-" and its queued requests dropped.
    void UpdateConnectionPanel(TvDevice *device, int panel);
    // The shifter page answers whether its calibration runs; meanwhile the device monitor leaves
    // the controls the calibration drives to the page. Default: the shifter object's Calibrating.
    std::function<bool()> ShifterCalibrating;
    // Each runs only while it has work: the status timer while texts wait; the device monitor and
    // the application control while a device is held, and otherwise for one tick after the user's
    // input, a page change, a settings change or a device arriving or leaving.
    TWakeTimer *TimerStatusEvent = nullptr;
    TWakeTimer *TimerDevMon = nullptr;
    TWakeTimer *TimerAppCtl = nullptr;
    TWakeTimer *TimerDefocus = nullptr;

    // The log window: created on the first call, shown per the remembered state at start-up.
    void ShowLogWindow();
    TFormLog *LogForm() const { return m_logForm; }
    TAQPStickyTools *StickyTools() const { return m_stickyTools; }

    // The tag of a page (PageTags): which device the page belongs to.
    static int PageTag(const QWidget *page);
    QTabWidget *PageControl() const { return m_pageControl; }
    QWidget *Page(const char *objectName) const;
    // The tool windows of the Window and Help menus (they live as long as the main window).
    TFormComPort *FormComPort() const { return m_formComPort; }
    TFormStats *FormStats() const { return m_formStats; }
    TFormPlugins *FormPlugins() const { return m_formPlugins; }
    TFormAbout *FormAbout() const { return m_formAbout; }
    // The help document, opened at the keyword "intro".
    QString HelpFile() const { return m_helpFile; }
    TFrameDebug *FrameDebug() const { return m_frameDebug; }
    TFrameBase *FrameBase() const { return m_frameBase; }
    // The tuning, diagnostic and preferences windows, made for the caller to show; the handlers
    // below show them modally.
    std::unique_ptr<TFormSettings> CreatePreferencesForm();
    std::unique_ptr<TPIDControllerForm> CreatePIDControllerForm();
    std::unique_ptr<TAxisConfigForm> CreateAxisConfigForm();
    std::unique_ptr<TFormWheelAnimTest> CreateWheelAnimTest();
    void btnPIDConfigClick();
    void bConfigAxesClick();
    // A double click on the wheel picture.
    void DstImgDblClick();
    // What went wrong at start without stopping it (settings file, log folder), as told to the user.
    QStringList StartupProblems() const { return m_startupProblems; }

    // Report handlers running on device threads; the exit routine waits until none runs.
    std::atomic<int> ReadingData{0};
    std::atomic<bool> Suspended{false};
    bool Startup = true;
    bool FormActivated = false;
    std::atomic<bool> WheelBaseConnecting{false};
    // The preferences dialog awaits the wheel base's general record.
    std::atomic<bool> WaitingGeneralConfig{false};
    std::atomic<int> AckCount{0};
    int ActiveTheme = 0;
    // Remembered window states the application-control timer persists.
    bool WindowStateDebug = false;
    bool WindowStateLog = true;
    bool WindowStateScripting = false;
    int UdpPort = 0;
    // Called in place of the centring button's click (the base page installs it).
    std::function<void()> CenterizeHandler;

signals:
    // After a theme change: the later pages (wheel pictures, gate line, banner, script editor,
    // charts) repaint in the theme's colours.
    void ThemeChanged(int theme, const QColor &textColor);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void showEvent(QShowEvent *event) override;
    bool event(QEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void closeEvent(QCloseEvent *event) override;

private:
    // ---- creation, show and activation (fMain.cpp) ----
    // The creation handler: a list of named steps, each setting up one thing, in this order. The
    // steps that belong to another part of the window are declared with that part.
    void FormCreate();
    void OpenSettingsStore();
    void LoadThemeCursors();
    void CreateDeviceManager();
    void CreateUpdater();
    void SetUpWindowFrame();
    // The log files and the log window (not shown yet), then what the start found wrong.
    void StartLogs();
    // What an unfinished write or Delete left, the example plug-ins, missing profiles.
    void TidyDataFolder();
    void ReadWindowStates();
    void CreateRateLimiter();
    void CreateHidIntake();
    void InstallClickAudit();
    void WatchGameEffectsFocus();
    void WakeJobsOnUserInput();
    void RegisterTimerIntervals();
    void CentreOnCursorScreen();
    // First activation with the log window showing: the two together centred on the screen.
    void CentreWithLogWindow();
    // Each problem goes to application.log, and to stderr when there is no display ...
    void ReportStartupProblems();
    // ... or into one message box when the window shows.
    void ShowStartupProblems();
    void CreateDeviceObjects();
    THidIntakeHost MakeIntakeHost();
    void FormShow();
    void FormActivate();

    // ---- the pages and their frames (fMainPages.cpp) ----
    void CreatePages();
    void PageControlChange();
    void RunPageShowHandler(QWidget *page);
    void InstallPageShowHandlers();
    bool TabShown(const char *pageName) const;
    void SetTabShown(const char *pageName, bool shown);
    // A wheel base was opened: the Direct Drive tab for a direct-drive base, else the Base tab.
    void UpdateBaseTabs();
    void CreateDeviceFrames();
    void CreateDirectDriveFrame();
    void CreateScriptEditor();

    // ---- menus, actions and the centring hot key (fMainActions.cpp) ----
    QAction *AddAction(const char *name, const QString &caption, const QKeySequence &shortcut,
                       std::function<void()> handler);
    void CreateActions();
    void CreateMenus();
    void EnterBootloaderExecute();
    void CreateHotkey();

    // ---- power and session events, the exit routine (fMainPowerAndExit.cpp) ----
    void ConnectPowerAndSessionEvents();
    // Waits while a report handler runs, handling events or not; bounded so exit never hangs.
    void WaitForReportHandlers(int limitMs, bool handleEvents);
    // The exit routine; `orderly` ends through the event loop instead of at once.
    void ExitRoutine(bool orderly);
    // Its steps, each run whatever an earlier one raised.
    void RunExitSteps(bool handleEvents);
    // Ends the telemetry pump and every device thread (poller, handlers, writers); bounded.
    void StopWorkerThreads();
    // exit() was called while the window lives (Qt does so when the display's connection breaks):
    // the exit steps without handling events, then every thread of the program ends.
    void ExitCalled(int status);

    // ---- the telemetry panel and the plug-in manager (fMainTelemetry.cpp) ----
    void CreateTelemetryPanel();
    void CreateTelemetryPump();
    // Start-up steps of telemetry: the UDP server with its blocks (creation), the test block, the
    // plug-in manager and the check box (show).
    void CreateUdpServer();
    void CreatePluginManager();
    void CreateTelemetryTestForm();
    // Where the telemetry panel rests: right of the tabs, over the empty end of the menu and tab
    // rows; below the tab row at the right edge when the tabs leave no room.
    QPoint TelemetryPanelPlace() const;

    // ---- themes and hints (fMainThemesAndHints.cpp) ----
    void CreateHintComponent();
    void SetupWindowTooltips();
    void SetupFrameTooltips();

    // ---- side panels (fMainSidePanels.cpp) ----
    void AddDevicePanel(int i, bool noDevice, const QString &devName);
    // Names, tag, caption, place and label of panel i (m_sliders[i]), at m_panelTop.
    void ConfigureDevicePanel(int i);
    // Keeps the side panels and their sliders at the window's current right edge.
    void PlaceSidePanels();
    // Runs the next panel the run has not moved yet, then waits SliderSpacingMs for the one after.
    void RunSliderStep();

    // ---- tool, log, tuning and preferences windows (fMainToolWindows.cpp) ----
    void CreateToolWindows();
    TFormLog *CreateLogForm();
    void CreateTuningWindows();

    // ---- status bar and the periodic jobs (fMainStatusAndTimers.cpp) ----
    void CreateStatusBar();
    void SubscribeStatusLine();
    // Panel 2 of the status bar, the live readout the pages write.
    void SubscribeLiveReadout();
    void CreateTimers();
    // A device object holds a device, or the registry has one: the device monitor and the
    // application control keep ticking (replies and unplugs change what they show).
    bool AnyDeviceHeld() const;
    void DrawStatusPanel(QPainter &painter, int index, const QRect &rect);
    QWidget *FindControl(const char *objectName, const QWidget *in = nullptr) const;
    void SetControlEnabled(const char *objectName, bool enabled) const;
    void ShifterMonitor();

    Options m_options;
    QTabWidget *m_pageControl = nullptr;
    QAction *m_exitAction = nullptr;
    QAction *m_showLogAction = nullptr;
    QAction *m_showDebugAction = nullptr;
    QAction *m_scriptEditorAction = nullptr;
    QAction *m_telemetryAction = nullptr;
    QAction *m_showDevicesAction = nullptr;
    bool m_telemetryShown = false;
    QPoint m_telemetryPlace;       // where the panel rests when shown
    bool m_telemetryMoved = false; // the user dragged it: it keeps that place
    bool m_slidersRunning = false;
    // The running slider run brings the panels into view (else it takes them out).
    bool m_runIntoView = true;
    // The panels the running run has moved: a rebuild in between renumbers the panels.
    std::vector<QPointer<QWidget>> m_panelsRun;
    std::map<QString, std::function<void()>> m_pageShowHandlers;
    TStatusPanels *m_statusPanels = nullptr;
    TStatusPanelIndexes m_panelIndexes;
    TStatusQueue m_eventQueue;
    std::unique_ptr<Subscription> m_statusSubscription;
    std::unique_ptr<Subscription> m_panel2Subscription;
    TClickAudit *m_clickAudit = nullptr;
    TBrimConfig *m_configFile = nullptr;
    QString m_helpFile;
    QStringList m_startupProblems;
    TGlobalHotkey *m_hotkey = nullptr;
    TPowerEvents *m_powerEvents = nullptr;
    TTerminationSignals *m_termination = nullptr;
    std::recursive_mutex m_powerLock;
    bool m_shown = false;
    bool m_exitStarted = false;
    // Set first by the destructor: the event filter then reads no frame.
    bool m_tearingDown = false;
    std::atomic<int> m_activePageTag{PageTags::Base};
    TNotificationStack *m_toasts = nullptr;
    TDeviceManager *m_deviceManager = nullptr;
    std::unique_ptr<TvDevice> m_dataDevice;
    TFrameButtonBox *m_frameButtonBox = nullptr;
    TFrameShifter *m_frameShifter = nullptr;
    TFrameWheel *m_frameWheel = nullptr;
    TFrameMotion *m_frameMotion = nullptr;
    TFrameAdapter *m_frameAdapter = nullptr;
    TFrameBase *m_frameBase = nullptr;
    TFrameDirectDrive *m_frameDirectDrive = nullptr;
    TFrameHardware *m_frameHardware = nullptr;
    TFrameDebug *m_frameDebug = nullptr;
    TFramePedal *m_framePedal = nullptr;
    TFrameHandbrake *m_frameHandbrake = nullptr;
    TScriptEditForm *m_scriptEditor = nullptr;
    QAction *m_bootloaderAction = nullptr;
    TRateLimiter *m_rateLimiter = nullptr;
    TJvHidDeviceController *m_hidController = nullptr;
    THidIntake *m_intake = nullptr;
    TUSBCtl *m_usbCtl = nullptr;
    TTelemetryEngine *m_telemetryEngine = nullptr;
    TUdpTelemetryServer *m_udpServer = nullptr;
    TPluginManager *m_pluginManager = nullptr;
    TTelemetryTestForm *m_telemetryTestForm = nullptr;
    QWidget *m_telemetryPanel = nullptr;
    QComboBox *m_gameSelector = nullptr;
    QCheckBox *m_telemetryCheck = nullptr;
    QAction *m_reloadPluginsAction = nullptr;
    QAction *m_themeDark = nullptr;
    QAction *m_themeLight = nullptr;
    QColor m_textColor = Qt::white;
    THintComponent *m_hint = nullptr;
    std::vector<std::unique_ptr<TPanelSlider>> m_sliders;
    int m_panelTop = 0;
    TFormLog *m_logForm = nullptr;
    TAQPStickyTools *m_stickyTools = nullptr;
    TFormComPort *m_formComPort = nullptr;
    TFormStats *m_formStats = nullptr;
    TFormPlugins *m_formPlugins = nullptr;
    TFormAbout *m_formAbout = nullptr;
    TauAutoUpgrader *m_updater = nullptr;
};

// The side panels' picture of a device type (index into the device image list; -1: none).
int DeviceImageIndex(TDeviceType type);

// The one main window, set by its constructor.
extern QPointer<TMainForm> MainForm;
