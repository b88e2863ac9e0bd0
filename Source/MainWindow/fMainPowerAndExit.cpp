#include "MainWindow/fMain.h"
#include "MainWindow/fMainInternal.h"

#include "Devices/JvHidControllerClass.h"
#include "Devices/uDevTypes.h"
#include "Devices/uDeviceManager.h"
#include "Foundation/uBrimConfigFile.h"
#include "Foundation/uEventBus.h"
#include "Foundation/uExceptionNotifier.h"
#include "Foundation/uLog.h"
#include "Foundation/uLogFileProvider.h"
#include "Foundation/uMainThread.h"
#include "Foundation/uSettingKeys.h"
#include "MainWindow/uAnimation.h"
#include "MainWindow/uClickAudit.h"
#include "MainWindow/uHidIntake.h"
#include "Pages/fAdapter.h"
#include "Pages/fButtonBox.h"
#include "Pages/fDirectDrive.h"
#include "Pages/fHandbrake.h"
#include "Pages/fMotion.h"
#include "Pages/fPedal.h"
#include "Pages/fShifterNew.h"
#include "Pages/fWheel.h"
#include "Pages/fWheelBase.h"
#include "Pages/uDevicePage.h"
#include "Platform/SharedMemory.h"
#include "Platform/Widgets/uDisplay.h"
#include "Platform/Widgets/uGlobalHotkey.h"
#include "Platform/uChildProcesses.h"
#include "Platform/uPowerEvents.h"
#include "Platform/uProcessExit.h"
#include "Plugins/uPlugins.h"
#include "Plugins/uTelemetry.h"
#include "Services/fNotificationWindow.h"
#include "Services/fStats.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QThread>
#include <QTimer>

#include <cstdio>
#include <exception>
#include <mutex>

using namespace MainFormShared;

namespace {

// Exit waits for running report handlers at most this long; a handler stuck in a device
// wait ends on its stop token well before.
constexpr int kReportHandlerWaitMs = 5000;
// The processes the program started (a plug-in's children) get this long to end after SIGTERM,
// then SIGKILL and at most the second wait.
constexpr int kChildGraceMs = 2000;
constexpr int kChildKillWaitMs = 2000;
// One step of the exit: whatever it raises is logged, and the next step runs. The plain line goes
// first and straight to the file (LogMsg is silent once the exit began): the stack trace after it is
// rendered on the writer thread and may not be done before the process ends.
template <typename F> void exitStep(const char *what, F &&step)
{
    const QString where = QStringLiteral("Exit: ") + QString::fromLatin1(what);
    try {
        step();
    } catch (const std::exception &e) {
        WriteLogLine(LogLevel::Error, where + QStringLiteral(": ") + QString::fromUtf8(e.what()));
        LogException(where, e);
    } catch (...) {
        WriteLogLine(LogLevel::Error, where + QStringLiteral(": unknown exception"));
    }
}

} // namespace

TMainForm::~TMainForm()
{
    SetExitHook({});
    // Destroying a frame sends events (hide, child removed) to controls this window filters, and
    // the filter reads the frames: from here on it reads nothing. The periodic jobs read them too.
    m_tearingDown = true;
    for (QTimer *timer : {TimerStatusEvent, TimerDevMon, TimerAppCtl, TimerDefocus})
        if (timer)
            timer->stop();
    // The orderly end: the threads go first, so none calls into what follows.
    ShuttingDown = true;
    m_statusSubscription.reset();
    m_panel2Subscription.reset();
    if (m_clickAudit)
        qApp->removeEventFilter(m_clickAudit);
    if (m_formStats)
        m_formStats->SetPluginStats(nullptr);
    // Process-wide hooks that call into this window.
    TDevicePage::SetRateLimitTest({});
    TBrimNotificationWindow::SetUpdateHandler({});
    StopWorkerThreads();
    exitStep("PluginManager", [this] {
        delete m_pluginManager;
        m_pluginManager = nullptr;
    });
    exitStep("UnlinkSharedMemoryBlocks", [] { UnlinkSharedMemoryBlocks(); });
    // Each pointer is cleared as its frame goes: a later frame's teardown must not find it.
    const auto destroy = [](auto *&frame) {
        exitStep("frame", [&frame] {
            delete frame;
            frame = nullptr;
        });
    };
    destroy(m_frameShifter);
    destroy(m_frameButtonBox);
    destroy(m_frameWheel);
    destroy(m_frameMotion);
    destroy(m_frameAdapter);
    destroy(m_frameDirectDrive);
    destroy(m_frameBase);
    destroy(m_framePedal);
    destroy(m_frameHandbrake);
    DataDevice = nullptr;
    WheelBaseDevice = nullptr;
    DeviceManager = nullptr;
    if (ConfigFile() == m_configFile)
        SetConfigFile(nullptr);
    // The window started the log writers; none outlives it into the process's static destruction.
    exitStep("StopFileLoggers", [] { StopFileLoggers(); });
}

void TMainForm::ConnectPowerAndSessionEvents()
{
    // Handled one at a time.
    m_powerEvents = new TPowerEvents(this);
    connect(m_powerEvents, &TPowerEvents::powerEvent, this,
            [this](int code) { guarded("WMPOWERBROADCAST", [&] { WMPOWERBROADCAST(code); }); });
    connect(m_powerEvents, &TPowerEvents::shutdownRequested, this,
            [this] { guarded("WMQUERYENDSESSION", [this] { WMQUERYENDSESSION(); }); });
    connect(qApp, &QGuiApplication::commitDataRequest, this,
            [this](QSessionManager &) { guarded("WMQUERYENDSESSION", [this] { WMQUERYENDSESSION(); }); });
    m_termination = new TTerminationSignals(this);
    connect(m_termination, &TTerminationSignals::terminationRequested, this,
            [this](int) { guarded("WMENDSESSION", [this] { WMENDSESSION(); }); });
}

void TMainForm::WMPOWERBROADCAST(int code)
{
    LogMsg(LogLevel::Info, QStringLiteral("Received WMPOWERBROADCAST Id: ") + QString::number(code), false);
    std::lock_guard lock(m_powerLock);
    struct Entry
    {
        int code;
        const char *text;
        int action; // 0 none, 1 suspend, 2 resume
    };
    static constexpr Entry kTable[] = {
        {0, "Windows is asking for hibernate Mode", 0},
        {1, "Windows is asking for standby Mode", 0},
        {2, "Windows is denied to go to hibernate mode", 0},
        {3, "Windows is denied to go to standby mode", 0},
        {4, "Windows is going to hibernate", 1},
        {5, "Windows is going to standby", 1},
        {6, "Windows has resumed from critical hibernate mode", 2},
        {7, "Windows has resumed from hibernate mode", 2},
        {8, "Windows has resumed from standby mode", 2},
        {18, "Windows has resumed to handle an automatic event", 2},
    };
    for (const Entry &e : kTable) {
        if (e.code != code)
            continue;
        LogMsg(LogLevel::Info, QString::fromLatin1(e.text), true);
        if (e.action == 1)
            OnSuspend();
        else if (e.action == 2)
            OnResume();
        return;
    }
}

void TMainForm::OnSuspend()
{
    LogMsg(LogLevel::Info, QStringLiteral("Disconnecting devices."), true);
    Suspended = true;
    TimerDevMon->SetOpen(false);
    if (WheelBaseDevice) {
        if (TJvHidDevicePtr dev = WheelBaseDevice->HidDev()) {
            m_hidController->CheckIn(dev);
            WheelBaseDevice->SetHidDev(nullptr);
        }
    }
}

void TMainForm::OnResume()
{
    Suspended = false;
    if (m_shown || FormActivated) {
        TimerDevMon->SetOpen(true);
        TimerDevMon->Wake();
    }
    TimerAppCtl->Wake();
    if (WheelBaseDevice && !WheelBaseDevice->HidDev()) {
        LogMsg(LogLevel::Info, QStringLiteral("Re-connecting devices."), true);
        LogMsg(LogLevel::Info, QStringLiteral("OnResume Enumeration"), true);
        m_hidController->Enumerate();
    }
}

void TMainForm::WMQUERYENDSESSION()
{
    LogMsg(LogLevel::Info, QStringLiteral("Windows is requesting shutdown mode"), true);
}

void TMainForm::WMENDSESSION()
{
    LogMsg(LogLevel::Info, QStringLiteral("Windows shutdown mode executed"), true);
    // The session ends: the exit routine's steps, so no report handler is cut off, then an
    // orderly end.
    ExitRoutine(true);
}

void TMainForm::WaitForReportHandlers(int limitMs, bool handleEvents)
{
    QElapsedTimer timer;
    timer.start();
    while (ReadingData.load() > 0 && timer.elapsed() < limitMs) {
        if (handleEvents)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        else
            QThread::msleep(1);
    }
    if (ReadingData.load() > 0)
        std::fprintf(stderr, "ZAV UI: exit went on with %d report handler(s) still running\n",
                     ReadingData.load());
}

void TMainForm::ProgramExit()
{
    ExitRoutine(false);
}

void TMainForm::ExitRoutine(bool orderly)
{
    // Reached from the close event, Exit, the updater and the end of the session: run once. Every
    // step below runs whatever an earlier one raised, so the program always ends from here.
    if (m_exitStarted)
        return;
    m_exitStarted = true;
    RunExitSteps(true);

    bool debug = false;
    exitStep("Special/Debug", [&] { debug = m_configFile && m_configFile->Read(Keys::Special::Debug); });
    if (orderly || debug) {
        // Orderly end: the event loop returns and the destructors run. Not quit(): that asks every
        // window to close first, and a toast on show refuses, which left the program running.
        QCoreApplication::exit(0);
        return;
    }
    m_options.exitProcess(0);
}

void TMainForm::RunExitSteps(bool handleEvents)
{
    ShuttingDown = true;
    // From here no signal may end the program half way, and a flood of them costs nothing.
    TTerminationSignals::ExitBegan();
    // A start from now on waits for this copy to be gone instead of asking for a window.
    exitStep("exitBegan", [this] { emit exitBegan(); });
    exitStep("telemetry", [this] {
        if (m_telemetryEngine)
            m_telemetryEngine->Stop();
    });
    // A plug-in's children would outlive the program, or hold up the interpreter's end for as long
    // as they run.
    exitStep("child processes", [] {
        const TChildrenEnded ended = EndChildProcesses(kChildGraceMs, kChildKillWaitMs);
        if (ended.told > 0)
            WriteLogLine(LogLevel::Info,
                         QStringLiteral("Exit: %1 child process(es) told to end, %2 killed, %3 left")
                             .arg(ended.told)
                             .arg(ended.killed)
                             .arg(ended.left));
    });
    // Shared-memory names outlive the process; both ends below must remove them.
    exitStep("UnlinkSharedMemoryBlocks", [] { UnlinkSharedMemoryBlocks(); });
    exitStep("hot key", [this] {
        if (m_hotkey)
            m_hotkey->Unregister();
    });
    // Every wait of a report handler ends now, so the wait is short. The log files stay open
    // until the handlers are done, so what they write still arrives.
    exitStep("report handlers", [&] {
        TvDevice::RequestStopAll();
        WaitForReportHandlers(kReportHandlerWaitMs, handleEvents);
    });
    // Before the log files close, so a failed write (a full disk) is in application.log.
    exitStep("SaveActiveProfileIndex", [this] {
        if (m_frameBase)
            m_frameBase->SaveActiveProfileIndex();
    });
    // Lines queued before this point are written (bounded), then the files close.
    exitStep("StopFileLoggers", [] { StopFileLoggers(); });
    exitStep("RemoveExceptionNotifier", [] { RemoveExceptionNotifier(); });
}

void TMainForm::StopWorkerThreads()
{
    // The pump runs the game script and sends to the devices: it ends first.
    exitStep("telemetry pump", [this] {
        if (TelemetryEngine == m_telemetryEngine)
            TelemetryEngine = nullptr;
        delete m_telemetryEngine;
        m_telemetryEngine = nullptr;
    });
    // Then the intake stops taking reports, and the controller stops every opened device's poller
    // registration, handler and writer (each bounded) and the poller itself.
    exitStep("HID intake", [this] {
        if (m_intake)
            m_intake->Disconnect();
        delete m_intake;
        m_intake = nullptr;
    });
    exitStep("HID controller", [this] {
        HIDCtl = nullptr;
        delete m_hidController;
        m_hidController = nullptr;
    });
}

void TMainForm::ExitCalled(int status)
{
    if (!IsMainThread()) {
        // The main thread still runs and owns every object: nothing here may touch them.
        std::fprintf(stderr, "ZAV UI: exit(%d) was called from another thread; ending at once\n", status);
        return;
    }
    const QString why = DisplayConnectionBroken()
                            ? QStringLiteral("The connection to the display was lost")
                            : QStringLiteral("The program was told to end (exit code %1)").arg(status);
    std::fprintf(stderr, "ZAV UI: %s: ending in order\n", qUtf8Printable(why));
    // Still written to application.log: the exit steps below close it.
    WriteLogLine(LogLevel::Error, why + QStringLiteral(": ending in order"));
    // No event is handled from here on: the broken connection would make Qt call exit() again.
    if (!m_exitStarted) {
        m_exitStarted = true;
        RunExitSteps(false);
    }
    StopWorkerThreads();
    exitStep("StopFileLoggers", [] { StopFileLoggers(); });
}
