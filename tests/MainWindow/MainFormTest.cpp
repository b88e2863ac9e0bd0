#include "MainWindow/MainFormWorld.h"
#include "MainWindow/fMain.h"
#include "MainWindow/fSettings.h"
#include "Pages/fAxes.h"
#include "Pages/fDebugWindow.h"
#include "Pages/fHandbrake.h"
#include "Pages/fHiddenConfig.h"
#include "Pages/fPedal.h"
#include "Pages/fTestWheelAnim.h"
#include "Pages/fWheelBase.h"
#include "Plugins/fPluginStore.h"
#include "Services/fAbout.h"
#include "Services/fLogWindow.h"
#include "Services/fSerialPort.h"
#include "Services/fStats.h"
#include "support/FileBytes.h"
#include "support/ProcessUntil.h"
#include "support/UnfinishedWriter.h"

#include "Devices/uDevTypes.h"
#include "Devices/uDeviceManager.h"
#include "Devices/uProfileStore.h"
#include "Devices/uWheelBase.h"
#include "Foundation/uBrimConfigFile.h"
#include "Foundation/uConfig.h"
#include "Foundation/uSettingKeys.h"
#include "Platform/VirtualHidBackend.h"
#include "Platform/uVirtualFirmwareDevice.h"
#include "Plugins/fScriptEditor.h"
#include "Plugins/uPlugins.h"

#include "Foundation/uConsts.h"
#include "Foundation/uEventBus.h"
#include "Foundation/uLog.h"
#include "Foundation/uLogFileProvider.h"
#include "Foundation/uMemCache.h"
#include "Foundation/uVersion.h"
#include "support/LogCapture.h"

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QCoreApplication>
#include <QCursor>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QScreen>
#include <QSlider>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTimer>

#include <Qsci/qsciscintilla.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <iterator>
#include <thread>

#include <unistd.h>

using namespace std::chrono_literals;

namespace {

// A main window in a folder of its own; the fixture's Start() makes it.
class MainFormFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ShuttingDown = false;
        SetAppDir(m_dir.path());
    }
    void TearDown() override
    {
        m_form.reset();
        MemCache().SetClock({});
        ShuttingDown = false;
    }
    void Start()
    {
        TMainForm::Options options;
        options.exitProcess = [this](int code) { m_exitCodes.push_back(code); };
        m_form = std::make_unique<TMainForm>(options);
    }

    QTemporaryDir m_dir;
    std::unique_ptr<TMainForm> m_form;
    std::vector<int> m_exitCodes;
};

// Most tests start with the window made.
class MainFormTest : public MainFormFixture
{
protected:
    void SetUp() override
    {
        MainFormFixture::SetUp();
        Start();
    }
};

} // namespace

TEST_F(MainFormTest, CreationBuildsTheWindowAndItsPagesWithTags)
{
    EXPECT_TRUE(m_form->windowTitle().startsWith(QStringLiteral("ZAV UI v")));
    EXPECT_TRUE(QDir(AppDir() + QStringLiteral("logs")).exists());

    const std::pair<const char *, int> tags[] = {
        {"TabBase", 1},  {"TabDD", 1},        {"TabHardware", 2},   {"TabShifter", 3},
        {"TabPedal", 4}, {"TabHandbrake", 5}, {"TabAdapter", 6},    {"TabMotion", 7},
        {"TabDebug", 8}, {"TabWheel", 9},     {"TabButtonBox", 10}, {"TabScripting", 0},
    };
    for (const auto &[name, tag] : tags) {
        QWidget *page = m_form->Page(name);
        ASSERT_NE(page, nullptr) << name;
        EXPECT_EQ(TMainForm::PageTag(page), tag) << name;
    }
    EXPECT_EQ(m_form->PageControl()->currentWidget()->objectName(), QStringLiteral("TabBase"));

    // Shown: the Debug and Scripting tabs stay hidden by default; the start-up lines are logged.
    LogCapture capture;
    m_form->show();
    QTabWidget *pages = m_form->PageControl();
    EXPECT_FALSE(pages->isTabVisible(pages->indexOf(m_form->Page("TabDebug"))));
    EXPECT_FALSE(pages->isTabVisible(pages->indexOf(m_form->Page("TabScripting"))));
    EXPECT_TRUE(pages->isTabVisible(pages->indexOf(m_form->Page("TabButtonBox"))));
    EXPECT_TRUE(capture.fileHas(QStringLiteral("[INFO] [main]Starting up ZAV UI\r\nVersion: ")));
    EXPECT_TRUE(capture.windowHas(QStringLiteral("Screen PPI: ")));
}

TEST_F(MainFormTest, ScriptingTabRunsTheEditorsTextAndFollowsTheTheme)
{
    m_form->show();
    QTabWidget *pages = m_form->PageControl();
    QWidget *tab = m_form->Page("TabScripting");
    auto *frame = tab->findChild<TScriptEditForm *>(QStringLiteral("ScriptEditForm"));
    ASSERT_NE(frame, nullptr);
    pages->setTabVisible(pages->indexOf(tab), true);
    pages->setCurrentWidget(tab);

    auto *exec = frame->findChild<QPushButton *>(QStringLiteral("btnExec"));
    ASSERT_TRUE(ProcessUntil([&] { return exec->isEnabled(); }));
    frame->findChild<QsciScintilla *>(QStringLiteral("Editor"))->setText(QStringLiteral("print(6*7)"));
    exec->click();
    auto *pane = frame->findChild<QPlainTextEdit *>(QStringLiteral("LogMemo"));
    EXPECT_TRUE(ProcessUntil(
        [&] { return pane->toPlainText().split(QLatin1Char('\n')).contains(QStringLiteral("42")); }));

    for (int theme : {ttLight, ttDark}) {
        m_form->ThemeSelect(theme);
        EXPECT_EQ(pane->palette().color(QPalette::Base),
                  theme == ttLight ? QColor(Qt::white) : QColor(Qt::black));
    }
}

// A script that prints before the Scripting tab was ever shown: there is no pane yet, so the line
// is dropped, neither written to application.log nor shown in the log window.
TEST_F(MainFormTest, ScriptOutputBeforeTheScriptingTabIsShownIsDropped)
{
    m_form->show();
    ASSERT_TRUE(ProcessUntil([] { return PluginManager && PluginManager->Initialized(); }));
    LogCapture capture;
    ASSERT_TRUE(PluginManager->RunText(QStringLiteral("print('before the pane')")));
    EXPECT_FALSE(capture.fileHas(QStringLiteral("before the pane"))) << capture.fileText().toStdString();
    EXPECT_FALSE(capture.windowHas(QStringLiteral("before the pane")));

    // Once shown, the pane gets what is printed, and nothing of the earlier line.
    QTabWidget *pages = m_form->PageControl();
    QWidget *tab = m_form->Page("TabScripting");
    pages->setTabVisible(pages->indexOf(tab), true);
    pages->setCurrentWidget(tab);
    auto *pane = tab->findChild<QPlainTextEdit *>(QStringLiteral("LogMemo"));
    ASSERT_NE(pane, nullptr);
    ASSERT_TRUE(ProcessUntil([] { return PluginManager && PluginManager->Initialized(); }));
    ASSERT_TRUE(PluginManager->RunText(QStringLiteral("print('after the pane')")));
    ASSERT_TRUE(ProcessUntil([&] { return pane->toPlainText().contains(QStringLiteral("after the pane")); }));
    EXPECT_FALSE(pane->toPlainText().contains(QStringLiteral("before the pane")));
    EXPECT_FALSE(capture.fileHas(QStringLiteral("after the pane")));
}

// The caption is exactly the version caption: no application display name is appended by Qt.
TEST_F(MainFormTest, CaptionIsTheVersionCaptionAndTheWindowIsCentred)
{
    EXPECT_EQ(m_form->windowTitle(), QStringLiteral("ZAV UI v") + GetFileVersion());
    // Qt appends a display name that is set to every window title on X11.
    EXPECT_EQ(QGuiApplication::applicationDisplayName(), QCoreApplication::applicationName());

    QScreen *screen = QGuiApplication::screenAt(QCursor::pos());
    ASSERT_NE(screen, nullptr);
    const QPoint centre = screen->availableGeometry().center();
    EXPECT_LE((m_form->geometry().center() - centre).manhattanLength(), 2)
        << m_form->geometry().center().x() << "," << m_form->geometry().center().y();
}

TEST_F(MainFormTest, MenusOpenTheToolWindows)
{
    const struct
    {
        const char *action;
        const char *text;
        QWidget *window;
    } entries[] = {
        {"ShowStatsAction", "Device Stats", m_form->FormStats()},
        {"ShowComPortAction", "Serial Port", m_form->FormComPort()},
        {"ShowAboutAction", "About", m_form->FormAbout()},
        {"PluginStoreAction", "Plugin Store", m_form->FormPlugins()},
    };
    for (const auto &e : entries) {
        auto *action = m_form->findChild<QAction *>(QString::fromLatin1(e.action));
        ASSERT_NE(action, nullptr) << e.action;
        EXPECT_EQ(action->text(), QString::fromLatin1(e.text));
        ASSERT_NE(e.window, nullptr) << e.action;
        EXPECT_FALSE(e.window->isVisible()) << e.action;
        action->trigger();
        EXPECT_TRUE(e.window->isVisible()) << e.action;
        e.window->close();
    }
    // The statistics window reads the main window's device objects.
    WheelBaseDevice->Stats.IncCounter();
    m_form->FormStats()->StatTimerTimer();
    EXPECT_EQ(m_form->FormStats()->findChild<QLabel *>(QStringLiteral("CurrentBaseCounter"))->text(),
              QString::number(WheelBaseDevice->Stats.MsgCount()));
}

TEST_F(MainFormTest, PowerMessagesLogTheirTextAndSuspendOrResume)
{
    struct Case
    {
        int code;
        const char *text; // nullptr: only the file line
        bool suspendedAfter;
    };
    const Case cases[] = {
        {0, "Windows is asking for hibernate Mode", false},
        {3, "Windows is denied to go to standby mode", false},
        {4, "Windows is going to hibernate", true},
        {7, "Windows has resumed from hibernate mode", false},
        {5, "Windows is going to standby", true},
        {18, "Windows has resumed to handle an automatic event", false},
        {99, nullptr, false},
    };
    for (const Case &c : cases) {
        LogCapture capture;
        m_form->WMPOWERBROADCAST(c.code);
        EXPECT_TRUE(capture.fileHas(QStringLiteral("Received WMPOWERBROADCAST Id: %1").arg(c.code)))
            << c.code;
        EXPECT_FALSE(capture.windowHas(QStringLiteral("Received WMPOWERBROADCAST"))) << c.code;
        if (c.text)
            EXPECT_TRUE(capture.windowHas(QString::fromLatin1(c.text))) << c.code;
        else
            EXPECT_EQ(capture.windowCount(), 0) << c.code;
        EXPECT_EQ(m_form->Suspended.load(), c.suspendedAfter) << c.code;
    }
}

TEST_F(MainFormTest, CentringHotkeyIsDebouncedFromTheLastPressThatCentred)
{
    std::chrono::milliseconds now{100000};
    MemCache().SetClock([&] { return now; });
    MemCache().Remove(QStringLiteral("CenterizeClick")); // the cache outlives earlier tests
    int centred = 0;
    m_form->CenterizeHandler = [&] { ++centred; };

    LogCapture capture;
    m_form->HotkeyPressed(); // t = 0: centres
    now += 9000ms;
    m_form->HotkeyPressed(); // t = 9000: too quick, does not extend the wait
    now += 1001ms;
    m_form->HotkeyPressed(); // t = 10001: centres again
    EXPECT_EQ(centred, 2);
    EXPECT_EQ(capture.windowCount(QStringLiteral("Hotkey pressed too quick")), 1);
}

TEST_F(MainFormTest, ExitWaitsForARunningReportHandlerThenEndsWithCodeZero)
{
    m_form->ReadingData = 1;
    std::atomic<bool> handlerDone{false};
    std::thread handler([&] {
        std::this_thread::sleep_for(100ms);
        handlerDone = true;
        m_form->ReadingData = 0;
    });
    m_form->ProgramExit();
    EXPECT_TRUE(handlerDone.load());
    EXPECT_TRUE(ShuttingDown.load());
    ASSERT_EQ(m_exitCodes, std::vector<int>{0});
    handler.join();

    // Close, Exit and the session end all reach the exit routine; it runs once.
    m_form->ProgramExit();
    m_form->close();
    EXPECT_EQ(m_exitCodes.size(), 1u);
}

// From the first step of the exit, a signal (the session manager repeating itself, a flood of
// them) can neither end the program by its default action nor slow the exit: they are ignored.
TEST_F(MainFormTest, FromTheStartOfTheExitTheEndingSignalsAreIgnored)
{
    const int endingSignals[] = {SIGTERM, SIGINT, SIGHUP, SIGPIPE};
    struct sigaction saved[std::size(endingSignals)] = {};
    for (std::size_t i = 0; i < std::size(endingSignals); ++i)
        ASSERT_EQ(::sigaction(endingSignals[i], nullptr, &saved[i]), 0);
    const auto restore = qScopeGuard([&] {
        for (std::size_t i = 0; i < std::size(endingSignals); ++i)
            ::sigaction(endingSignals[i], &saved[i], nullptr);
    });

    m_form->ProgramExit();
    ASSERT_EQ(m_exitCodes, std::vector<int>{0});
    for (int sig : endingSignals) {
        struct sigaction now = {};
        ASSERT_EQ(::sigaction(sig, nullptr, &now), 0);
        EXPECT_EQ(now.sa_handler, SIG_IGN) << "signal " << sig;
    }
    m_form.reset(); // its watcher keeps them ignored when it goes; the guard restores them after
}

// A full disk at exit: the settings write fails; that is logged, and the later steps and the end
// still run (before, the failure left the program half shut down with every exit path closed).
TEST_F(MainFormTest, ASettingsWriteThatFailsAtExitStillEndsTheProgram)
{
    std::unique_ptr<QTemporaryDir> vanishing = std::make_unique<QTemporaryDir>();
    ASSERT_TRUE(vanishing->isValid());
    TBrimConfig *store = ConfigFile();
    ASSERT_NE(store, nullptr);
    store->SetPath(vanishing->filePath(QStringLiteral("ZAVConfig.ini")));
    EXPECT_EQ(store->ReadInteger(QStringLiteral("Profiles"), QStringLiteral("ActiveProfile"), -1), -1);
    vanishing.reset(); // every write of the file fails from now on

    LogCapture capture;
    m_form->ProgramExit();
    EXPECT_EQ(m_exitCodes, std::vector<int>{0});
    const QString log = capture.fileText();
    EXPECT_TRUE(log.contains(QStringLiteral("Exit: SaveActiveProfileIndex: Can't write settings file")))
        << log.toStdString();
    EXPECT_FALSE(FileLoggerRunning(TLogFile::Application)); // the steps after the failed one ran
}

namespace {

// The whole program on the virtual backend.
class MainFormDevicesTest : public MainFormWorld
{
};

} // namespace

TEST_F(MainFormDevicesTest, SuspendLetsTheWheelBaseGoAndResumeFindsItAgain)
{
    auto base = PlugFirmwareDevice(*m_backend, WheelBaseFirmware());
    ASSERT_TRUE(ProcessUntil([] { return WheelBaseDevice->HidDev() != nullptr; }));

    LogCapture capture;
    m_form->WMPOWERBROADCAST(4);
    EXPECT_TRUE(m_form->Suspended.load());
    EXPECT_EQ(WheelBaseDevice->HidDev(), nullptr);
    EXPECT_TRUE(capture.windowHas(QStringLiteral("Disconnecting devices.")));

    m_form->WMPOWERBROADCAST(7);
    EXPECT_FALSE(m_form->Suspended.load());
    EXPECT_TRUE(capture.windowHas(QStringLiteral("Re-connecting devices.")));
    EXPECT_TRUE(capture.windowHas(QStringLiteral("OnResume Enumeration")));
    ASSERT_TRUE(ProcessUntil([] { return WheelBaseDevice->HidDev() != nullptr; }));

    // Resumed while the base is still held: no enumeration.
    LogCapture again;
    m_form->WMPOWERBROADCAST(8);
    EXPECT_FALSE(again.windowHas(QStringLiteral("OnResume Enumeration")));
}

// The reader's start-up line names the main thread and the thread that handles the device's reports:
// written from that thread, so the line's own thread id is the second one.
TEST_F(MainFormDevicesTest, ReaderLogLineNamesTheHandlerThread)
{
    LogCapture capture;
    auto box = PlugFirmwareDevice(*m_backend, ButtonBoxFirmware());
    ASSERT_TRUE(ProcessUntil([] { return DeviceManager && DeviceManager->Count() == 1; }));
    const QRegularExpression line(
        QStringLiteral(R"(Main thread Id: (\d+)\. HIDData thread Id: (\d+) \[ThreadId: (\d+)\])"));
    QRegularExpressionMatch match;
    ASSERT_TRUE(ProcessUntil([&] {
        match = line.match(capture.fileText());
        return match.hasMatch();
    }));
    const long long mainId = CurrentThreadId();
    EXPECT_EQ(match.captured(1).toLongLong(), mainId);
    EXPECT_NE(match.captured(2).toLongLong(), mainId);
    EXPECT_EQ(match.captured(2), match.captured(3));
}

TEST_F(MainFormDevicesTest, ShowingTheButtonBoxPageRunsItsRequestChain)
{
    auto box = PlugFirmwareDevice(*m_backend, ButtonBoxFirmware());
    box.Firmware->SetVersion({1, 0, 3, 7});
    m_form->show();
    // The device arrives after the registry's notification cooldown; then the page asks for its version.
    m_form->PageControl()->setCurrentWidget(m_form->Page("TabButtonBox"));
    ASSERT_TRUE(ProcessUntil(
        [] { return ButtonBoxDevice && ButtonBoxDevice->VersionString() == QLatin1String("1.0.3.7"); }));
}

// The session ends (SIGTERM, SIGINT, log-out) while a device streams and its arrival toast shows:
// the event loop returns with code 0, and the window's teardown stops the device threads.
TEST_F(MainFormDevicesTest, SessionEndWhileADeviceStreamsEndsTheEventLoop)
{
    auto box = PlugFirmwareDevice(*m_backend, ButtonBoxFirmware());
    box.Firmware->SetLiveData(std::vector<std::uint8_t>(8, 0x55));
    box.Firmware->StartStream(1000);
    m_form->show();
    m_form->PageControl()->setCurrentWidget(m_form->Page("TabButtonBox"));
    ASSERT_TRUE(ProcessUntil([] { return ButtonBoxDevice && !ButtonBoxDevice->VersionString().isEmpty(); }));
    ASSERT_TRUE(ProcessUntil([] {
        for (QWidget *w : QApplication::topLevelWidgets())
            if (w->isVisible() && w->inherits("TNotificationWindow"))
                return true;
        return false;
    })) << "the arrival toast shows";

    bool ended = true;
    QTimer::singleShot(0, m_form.get(), [this] { m_form->WMENDSESSION(); });
    QTimer::singleShot(60000, [&ended] {
        ended = false;
        QCoreApplication::exit(1);
    });
    EXPECT_EQ(QCoreApplication::exec(), 0);
    EXPECT_TRUE(ended);
    m_form.reset();
    box.Firmware->StopStream();
}

TEST_F(MainFormTest, LoadConfigsClampsAndPicksTheTheme)
{
    struct Case
    {
        int queueDelay, samplingRate, theme;
        int expectQueueDelay, expectSamplingRate, expectTheme;
    };
    const Case cases[] = {
        {10, 5, 0, 50, 10, 0},
        {200, 40, 1, 200, 40, 1},
        {5000, 500, 2, 2000, 100, 0},
        {2000, 100, 5, 2000, 100, 0},
    };
    TBrimConfig *store = ConfigFile();
    ASSERT_NE(store, nullptr);
    for (const Case &c : cases) {
        store->WriteInteger(QStringLiteral("Packets"), QStringLiteral("QueueDelayMs"), c.queueDelay);
        store->WriteInteger(QStringLiteral("Packets"), QStringLiteral("GraphSamplingRate"), c.samplingRate);
        store->WriteInteger(QStringLiteral("Themes"), QStringLiteral("Active"), c.theme);
        m_form->LoadConfigs();
        EXPECT_EQ(Config.QueueDelay.load(), c.expectQueueDelay) << c.queueDelay;
        EXPECT_EQ(Config.GraphSamplingRate.load(), c.expectSamplingRate) << c.samplingRate;
        EXPECT_EQ(m_form->ActiveTheme, c.expectTheme) << c.theme;
    }
}

TEST_F(MainFormTest, SessionEndRunsTheExitStepsThenEndsInOrder)
{
    LogCapture capture;
    m_form->WMENDSESSION();
    EXPECT_TRUE(ShuttingDown.load());
    EXPECT_TRUE(m_exitCodes.empty()); // not the immediate end
    EXPECT_TRUE(capture.fileHas(QStringLiteral("Windows shutdown mode executed")));
}

TEST_F(MainFormDevicesTest, AWheelBaseArrivingWhileTheBasePageShowsLoadsItsProfile)
{
    struct Row
    {
        const char *what;
        int intfNum;
        bool legacyInterface;
        TFirmwareProfile profile;
    };
    const Row rows[] = {
        {"ordinary base", 1, false, WheelBaseFirmware(0xA3D6)},
        {"interface 2", 2, false, WheelBaseInterface2Firmware(0xA3D6)},
        {"beside a legacy interface", 1, true, WheelBaseInterface2Firmware(0xA3D6)},
    };
    for (const Row &row : rows) {
        TearDown();
        SetUp();
        ConfigFile()->Write(Keys::Base::IntfNum, row.intfNum);
        std::vector<TFirmwareDevice> plugged;
        if (row.legacyInterface)
            plugged.push_back(PlugFirmwareDevice(*m_backend, LegacyWheelBaseFirmware(0xA3D6)));
        plugged.push_back(PlugFirmwareDevice(*m_backend, row.profile));
        TWheelBaseConfig profile;
        profile.SteeringAngle = 630;
        profile.TotalForceGain = 4200;
        std::vector<std::uint8_t> bytes(PayloadSizeOf<TWheelBaseConfig>);
        PutRecord(profile, bytes.data());
        plugged.back().Firmware->SetRecord(3, 6, bytes);
        m_form->show();
        // The Direct Drive page has controls of the same names: the Base page's.
        QWidget *basePage = m_form->Page("TabBase");
        auto *angle = basePage->findChild<QSlider *>(QStringLiteral("sMaxAngle"));
        auto *overall = basePage->findChild<QSlider *>(QStringLiteral("sOverall"));
        ASSERT_TRUE(angle && overall);
        ASSERT_TRUE(ProcessUntil([&] { return angle->value() == 630 && overall->value() == 42; }))
            << row.what;
        // The version, the load and the reads are acknowledged: connecting ends after the sixth.
        ASSERT_TRUE(ProcessUntil([&] { return !m_form->WheelBaseConnecting.load(); })) << row.what;
        EXPECT_EQ(WheelBaseDevice->VersionString(), "1.0.2.7") << row.what;
        for (const auto &f : plugged.back().Firmware->Frames())
            EXPECT_TRUE(f.Valid) << row.what << ": " << f.Error.toStdString();
        m_form->close();
    }
}

TEST_F(MainFormDevicesTest, ADirectDriveBaseTakesTheBasePagesPlace)
{
    TFirmwareDevice plugged = PlugDirectDriveBase(630, 450);
    m_form->show();
    QTabWidget *pages = m_form->PageControl();
    QWidget *dd = m_form->Page("TabDD");
    QWidget *base = m_form->Page("TabBase");
    ASSERT_TRUE(ProcessUntil([&] { return pages->isTabVisible(pages->indexOf(dd)); }));
    EXPECT_FALSE(pages->isTabVisible(pages->indexOf(base)));
    EXPECT_EQ(pages->currentWidget(), dd) << "the Base page was the active one";
    auto *lock = dd->findChild<QSlider *>(QStringLiteral("sMaxLockAngle"));
    auto *angle = dd->findChild<QSlider *>(QStringLiteral("sMaxAngle"));
    ASSERT_TRUE(lock && angle);
    ASSERT_TRUE(ProcessUntil([&] { return lock->value() == 450 && angle->value() == 630; }));
    for (const auto &f : plugged.Firmware->Frames())
        EXPECT_TRUE(f.Valid) << f.Error.toStdString();
    m_form->close();
}

// ---- start-up under faults ----------------------------------------------------------------------

// Each test prepares the folder, then starts the window itself.
using MainFormStartupTest = MainFormFixture;

// The program's folder cannot be written: the start's note on the data folder used instead is a
// warning in the log window too, not only in application.log.
TEST_F(MainFormStartupTest, TheNoteOnAMovedDataFolderReachesTheLogWindow)
{
    SetAppDir(m_dir.path(), QStringLiteral("/opt/zav"));
    Start();
    const auto *syslog = m_form->LogForm()->findChild<QPlainTextEdit *>(QStringLiteral("Syslog"));
    ASSERT_NE(syslog, nullptr);
    const QString note =
        QStringLiteral("Data folder: %1 (the program's folder /opt/zav/ cannot be written;").arg(AppDir());
    EXPECT_TRUE(ProcessUntil([&] { return syslog->toPlainText().contains(note); }, 10000))
        << syslog->toPlainText().toStdString();
}

// A write cut short between its new file and the rename leaves that file under the program's own
// name: the start removes those, and keeps every file of the user's beside the files the program
// writes whole, and the unfinished file of a writer in another process at that moment, whose write
// then ends well. It takes only what no live writer holds, so the folder's lock does not decide
// that; a start without it finishes no Delete, and says why in the log window.
class MainFormLeftoversTest : public MainFormFixture, public ::testing::WithParamInterface<bool>
{
};

TEST_P(MainFormLeftoversTest, OnlyTheProgramsUnfinishedWritesThatNoLiveWriterHoldsGo)
{
    const bool held = GetParam();
    const QString ini = QFileInfo(SettingsFilePath()).fileName();
    const struct
    {
        QString path;
        bool ours;
    } files[] = {
        {ini + QStringLiteral(".backup"), false},
        {ini + QStringLiteral(".Before"), false},
        {QStringLiteral("profiles/base/0/wheelbase.json.backup"), false},
        {QStringLiteral("profiles/base/0/usereffects.json.Before"), false},
        {QStringLiteral("logs/history.log.backup"), false},
        {QStringLiteral("presets/pedal-rx/0/pedal-rx.json.backup"), false},
        {QStringLiteral(".") + ini + QStringLiteral(".zav-unfinished-nodBbc"), true},
        {QStringLiteral("profiles/base/0/.wheelbase.json.zav-unfinished-AbCdEf"), true},
        {QStringLiteral("presets/pedal-rx/0/.pedal-rx.json.zav-unfinished-XyZ4bc"), true},
        {QStringLiteral("logs/.history.log.zav-unfinished-hHhHhH"), true},
        {QStringLiteral("profiles/dd/..zavui-renumber.json.zav-unfinished-Jj1Jj1"), true},
        {QStringLiteral("presets/pedal-rx/.1.zav-unfinished-Ff1Ff1/pedal-rx.json"), true},
    };
    for (const auto &f : files) {
        const QString path = AppDir() + f.path;
        ASSERT_TRUE(QDir().mkpath(QFileInfo(path).path()));
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("{}");
    }
    // A profile Delete cut short before its folder was touched: a start finishes it (here, takes it
    // back) only while it holds the folder, as another copy may be in the middle of it.
    const QString journal = AppDir() + QStringLiteral("profiles/base/.zavui-renumber.json");
    {
        QFile file(journal);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(R"({"section": "UserProfiles", "delete": 0, "names": [], "moves": [], "moved": 0,
                       "phase": "delete"})");
    }
    const QString written = AppDir() + QStringLiteral("profiles/base/1/wheelbase.json");
    ASSERT_TRUE(QDir().mkpath(QFileInfo(written).path()));
    TUnfinishedWriter live;
    ASSERT_TRUE(live.StartFile(written, QStringLiteral("{\"live\": 1}")));
    const QStringList liveFile =
        QDir(QFileInfo(written).path())
            .entryList({QStringLiteral(".wheelbase.json.zav-unfinished-*")}, QDir::Files | QDir::Hidden);
    ASSERT_EQ(liveFile.size(), 1);
    const QString problem =
        QStringLiteral("the lock %1.zavui.lock cannot be taken (No locks available); a second "
                       "copy on this folder started by another login or user would not be stopped.")
            .arg(AppDir());
    SetDataFolderHeld(held, held ? QString() : problem);
    const auto release = qScopeGuard([] { SetDataFolderHeld(false); });
    Start();
    for (const auto &f : files)
        EXPECT_EQ(QFileInfo::exists(AppDir() + f.path), !f.ours) << f.path.toStdString();
    EXPECT_TRUE(QFileInfo::exists(QFileInfo(written).path() + u'/' + liveFile.first()));
    EXPECT_EQ(live.Finish(), QStringLiteral("written"));
    EXPECT_EQ(ReadFileBytes(written), "{\"live\": 1}");
    EXPECT_EQ(QFileInfo::exists(journal), !held);
    // Held, the Delete is taken back, not finished: its folder stays with the user's files (above),
    // and the log window says so; without the lock it is left as it is.
    const auto *syslog = m_form->LogForm()->findChild<QPlainTextEdit *>(QStringLiteral("Syslog"));
    ASSERT_NE(syslog, nullptr);
    const QString takenBack =
        QStringLiteral("An unfinished delete of %1profiles/base/0 was taken back.").arg(AppDir());
    EXPECT_TRUE(
        ProcessUntil([&] { return syslog->toPlainText().contains(held ? takenBack : problem); }, 10000))
        << syslog->toPlainText().toStdString();
    EXPECT_EQ(syslog->toPlainText().contains(takenBack), held) << syslog->toPlainText().toStdString();
}

INSTANTIATE_TEST_SUITE_P(Lock, MainFormLeftoversTest, ::testing::Bool(),
                         [](const auto &info) { return info.param ? "Held" : "NotHeld"; });

// A listed user profile whose files are missing (a folder deleted by hand, a save an older version
// had cut short): said once at start in the log window, and greyed in the list with the reason;
// the others are offered as before.
TEST_F(MainFormStartupTest, AListedProfileWithoutFilesIsSaidOnceAndMarked)
{
    {
        QFile file(SettingsFilePath());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("[UserProfiles]\r\nTotal=2\r\nName0=Dry\r\nName1=Wet\r\n");
    }
    TProfileStore(false).SaveProfileFiles(0, TWheelBaseConfig{}, TUserEffectConfig{});
    LogCapture capture;
    Start();
    const QString said =
        TProfileStore::MissingProfileText(QStringLiteral("Wet"), TProfileStore(false).ProfileFolder(1));
    EXPECT_EQ(capture.windowCount(said), 1) << capture.windowTexts().join(u'\n').toStdString();
    EXPECT_EQ(capture.windowCount(QStringLiteral("\"Dry\"")), 0);

    auto *profiles = m_form->Page("TabBase")->findChild<QComboBox *>(QStringLiteral("cProfiles"));
    ASSERT_NE(profiles, nullptr);
    ASSERT_EQ(profiles->count(), 6);
    EXPECT_EQ(profiles->itemData(5, Qt::ToolTipRole).toString(), said);
    EXPECT_TRUE(profiles->itemData(5, Qt::ForegroundRole).isValid());
    EXPECT_FALSE(profiles->itemData(4, Qt::ToolTipRole).isValid());

    // A reload of the settings lists and marks it again, without saying it again.
    m_form->OnConfigReload();
    EXPECT_EQ(profiles->itemData(5, Qt::ToolTipRole).toString(), said);
    EXPECT_EQ(capture.windowCount(said), 1);
}

// The settings file is edited by hand while the user types a profile's new name: the rename's
// write reads the edit first, and the list shows both, the edit's names and the new one.
TEST_F(MainFormTest, ARenameOverAnOutsideEditListsBoth)
{
    TFrameBase *base = m_form->FrameBase();
    QComboBox *profiles = base->cProfiles;
    ASSERT_GE(profiles->count(), 2);
    ASSERT_NE(profiles->itemText(1), QStringLiteral("Rain"));
    // The edit is read by the rename's own write, or by the reload that runs while the name is asked
    // (the dialog's event loop keeps polling the file).
    for (const bool reloadWhileAsked : {false, true}) {
        SCOPED_TRACE(reloadWhileAsked ? "reloaded while the name is asked" : "read by the write");
        const QString renamed = reloadWhileAsked ? QStringLiteral("Wet") : QStringLiteral("Dry");
        const QByteArray outside = reloadWhileAsked ? "Name1=Snow\r\n" : "Name1=Rain\r\n";
        base->AskProfileName = [&](const QString &, const QString &, QString &value) {
            QFile file(SettingsFilePath());
            QByteArray bytes = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
            file.close();
            const QByteArray header = "[Profiles]\r\n";
            bytes.replace(QByteArray("Name1=Rain\r\n"), QByteArray());
            if (bytes.contains(header))
                bytes.replace(header, header + outside);
            else
                bytes += header + outside;
            EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            file.write(bytes);
            file.close();
            if (reloadWhileAsked) {
                EXPECT_TRUE(ProcessUntil([&] { return profiles->itemText(1) == QStringLiteral("Snow"); }))
                    << "set-up: the poll reloads the edit while the name is asked";
            }
            value = renamed;
            return true;
        };
        profiles->setCurrentIndex(0);
        ASSERT_TRUE(base->btnRenameProfile->isEnabled());
        base->btnRenameProfile->click();

        const QString edited = QString::fromLatin1(outside.mid(6, 4));
        ASSERT_EQ(ConfigFile()->ReadString("Profiles", "Name1", QString()), edited);
        EXPECT_TRUE(ProcessUntil([&] {
            return profiles->itemText(0) == renamed && profiles->itemText(1) == edited;
        })) << profiles->itemText(0).toStdString()
            << ", " << profiles->itemText(1).toStdString();
        EXPECT_EQ(profiles->currentIndex(), 0);
    }
}

// A profile Add killed after its folder was put in place, before its name was written: the start
// lists that folder at once, as the next Add would ("User 2", said in the log window), while it holds
// the data folder; without the lock another copy may be in the middle of that Add, and the folder is
// left unlisted.
TEST_F(MainFormStartupTest, AProfileFolderAKilledAddLeftUnnamedIsListedAtStart)
{
    for (const bool held : {false, true}) {
        SCOPED_TRACE(held ? "held" : "not held");
        // A window's end stops all logging; the next start logs again.
        m_form.reset();
        ShuttingDown = false;
        QDir(AppDir() + QStringLiteral("profiles")).removeRecursively();
        {
            QFile file(SettingsFilePath());
            ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            file.write("[UserProfiles]\r\nTotal=1\r\nName0=Dry\r\n");
        }
        TProfileStore(false).SaveProfileFiles(0, TWheelBaseConfig{}, TUserEffectConfig{});
        TProfileStore(false).SaveProfileFiles(1, TWheelBaseConfig{}, TUserEffectConfig{});
        SetDataFolderHeld(held, held ? QString() : QStringLiteral("the lock cannot be taken"));
        const auto release = qScopeGuard([] { SetDataFolderHeld(false); });
        LogCapture capture;
        Start();
        const QString said = QStringLiteral("Profile folder %1 was in no list; it is listed as \"User 2\".")
                                 .arg(TProfileStore(false).ProfileFolder(1));
        EXPECT_EQ(capture.windowCount(said), held ? 1 : 0) << capture.windowTexts().join(u'\n').toStdString();
        auto *profiles = m_form->Page("TabBase")->findChild<QComboBox *>(QStringLiteral("cProfiles"));
        ASSERT_NE(profiles, nullptr);
        ASSERT_EQ(profiles->count(), held ? 6 : 5);
        if (held) {
            EXPECT_EQ(profiles->itemText(5), QStringLiteral("User 2"));
        }
        EXPECT_EQ(ReadFileBytes(SettingsFilePath()).contains("Name1=User 2"), held);
    }
}

// A settings file the program cannot read: it says so, goes on with defaults, and leaves it alone.
TEST_F(MainFormStartupTest, SettingsPathThatIsAFolderGivesDefaultsAndStaysUntouched)
{
    ASSERT_TRUE(QDir().mkpath(SettingsFilePath()));
    ASSERT_NO_THROW(Start());

    ASSERT_EQ(m_form->StartupProblems().size(), 1);
    const QString problem = m_form->StartupProblems().first();
    EXPECT_TRUE(problem.contains(SettingsFilePath())) << problem.toStdString();
    EXPECT_TRUE(problem.contains(QStringLiteral("is a folder"))) << problem.toStdString();
    EXPECT_TRUE(problem.contains(QStringLiteral("not be kept"))) << problem.toStdString();
    EXPECT_EQ(Config.QueueDelay.load(), 200);

    ASSERT_TRUE(DrainFileLoggers(std::chrono::seconds(10)));
    QFile log(AppDir() + QStringLiteral("logs/application.log"));
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    EXPECT_TRUE(log.readAll().contains("[ERROR] [main]Can't read settings file "));

    ASSERT_NE(ConfigFile(), nullptr);
    EXPECT_NO_THROW(
        ConfigFile()->WriteInteger(QStringLiteral("Packets"), QStringLiteral("QueueDelayMs"), 300));
    m_form->ProgramExit();
    EXPECT_TRUE(QFileInfo(SettingsFilePath()).isDir());
}

TEST_F(MainFormStartupTest, SettingsFileWithoutReadPermissionIsNeverWritten)
{
    if (::geteuid() == 0)
        GTEST_SKIP() << "runs as root, which may read a file of mode 000";
    {
        QFile file(SettingsFilePath());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("[Packets]\r\nQueueDelayMs=300\r\n");
    }
    ASSERT_TRUE(QFile::setPermissions(SettingsFilePath(), QFileDevice::Permissions()));
    ASSERT_NO_THROW(Start());
    ASSERT_EQ(m_form->StartupProblems().size(), 1);
    EXPECT_TRUE(m_form->StartupProblems().first().contains(SettingsFilePath()));
    ConfigFile()->WriteInteger(QStringLiteral("Packets"), QStringLiteral("QueueDelayMs"), 400);
    QFile::setPermissions(SettingsFilePath(), QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    QFile file(SettingsFilePath());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), "[Packets]\r\nQueueDelayMs=300\r\n");
}

// UTF-16 without a byte-order mark does not decode: said at start and never rewritten.
TEST_F(MainFormStartupTest, SettingsFileInUtf16WithoutMarkStaysByteForByte)
{
    QByteArray utf16;
    for (char c : QByteArray("[Packets]\r\nQueueDelayMs=300\r\n"))
        utf16 += QByteArray(1, c) + '\0';
    {
        QFile file(SettingsFilePath());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(utf16);
    }
    ASSERT_NO_THROW(Start());
    ASSERT_EQ(m_form->StartupProblems().size(), 1);
    const QString problem = m_form->StartupProblems().first();
    EXPECT_TRUE(problem.contains(SettingsFilePath())) << problem.toStdString();
    EXPECT_TRUE(problem.contains(QStringLiteral("UTF-16"))) << problem.toStdString();
    EXPECT_TRUE(problem.contains(QStringLiteral("not be kept"))) << problem.toStdString();
    ConfigFile()->WriteInteger(QStringLiteral("Packets"), QStringLiteral("QueueDelayMs"), 400);
    m_form->ProgramExit();
    QFile file(SettingsFilePath());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), utf16);
}

// No log folder: the program runs without log files and says so once.
TEST_F(MainFormStartupTest, LogFolderThatCannotBeMadeLeavesTheProgramRunningWithoutFiles)
{
    {
        QFile blocker(AppDir() + QStringLiteral("logs"));
        ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    }
    ASSERT_NO_THROW(Start());
    ASSERT_EQ(m_form->StartupProblems().size(), 1);
    EXPECT_TRUE(m_form->StartupProblems().first().contains(AppDir() + QStringLiteral("logs/")));
    EXPECT_FALSE(FileLoggerRunning(TLogFile::Application));
    EXPECT_NO_THROW(LogMsg(LogLevel::Info, QStringLiteral("still alive"), true));
    m_form->show();
    EXPECT_TRUE(m_form->isVisible());
}

// Every name list is built item by item from a count in the settings: a huge count (a damaged or
// hand-edited file) is bounded, so the window still comes up, and each bounded count is said once.
TEST_F(MainFormStartupTest, HugeListCountsInTheSettingsAreBoundedAtStart)
{
    const char *const sections[] = {"UserProfiles", "DDUserProfiles", "HPresets", "PPresetsRX",
                                    "PPresetsRY",   "PPresetsRZ",     "PPresetsZ"};
    {
        QFile file(SettingsFilePath());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        for (const char *section : sections)
            file.write(QByteArray("[") + section + "]\r\nTotal=100000001\r\nName1=Second\r\n");
    }
    LogCapture capture;
    ASSERT_NO_THROW(Start());

    const int listed = Keys::NameList::MaxEntries;
    auto *base = m_form->Page("TabBase")->findChild<QComboBox *>(QStringLiteral("cProfiles"));
    auto *dd = m_form->Page("TabDD")->findChild<QComboBox *>(QStringLiteral("cProfiles"));
    ASSERT_TRUE(base && dd);
    for (QComboBox *profiles : {base, dd}) {
        ASSERT_EQ(profiles->count(), DeviceProfileCount + listed);
        EXPECT_EQ(profiles->itemText(DeviceProfileCount + 1), QStringLiteral("Second"));
        EXPECT_EQ(profiles->itemText(DeviceProfileCount + listed - 1), QStringLiteral("User %1").arg(listed));
    }
    auto *handbrake = m_form->findChild<TFrameHandbrake *>();
    ASSERT_NE(handbrake, nullptr);
    handbrake->ReloadPresetNames();
    EXPECT_EQ(handbrake->Presets().Count(), ShapingPreset::FirstUser + listed);
    auto *pedal = m_form->findChild<TFramePedal *>();
    ASSERT_NE(pedal, nullptr);
    for (int axis = 1; axis <= 4; ++axis) {
        pedal->cPedalAxis->setCurrentIndex(axis);
        pedal->cPedalAxisChange();
        EXPECT_EQ(pedal->Presets().Count(), ShapingPreset::FirstUser + listed) << axis;
    }
    for (const char *section : sections)
        EXPECT_EQ(capture.windowCount(QStringLiteral("[%1] Total=100000001").arg(QLatin1String(section))), 1)
            << section;
}

TEST_F(MainFormTest, TuningAndPreferencesWindowsAreReachable)
{
    // The Debug tab holds the debug frame; the tuning button waits for the experimental switch.
    auto *debug = m_form->FrameDebug();
    ASSERT_NE(debug, nullptr);
    EXPECT_EQ(debug->parentWidget(), m_form->Page("TabDebug"));
    auto *pid = m_form->findChild<QPushButton *>(QStringLiteral("btnPIDConfig"));
    ASSERT_NE(pid, nullptr);
    EXPECT_TRUE(pid->isHidden());
    auto *prefs = m_form->findChild<QAction *>(QStringLiteral("PreferencesAction"));
    ASSERT_NE(prefs, nullptr);
    EXPECT_EQ(prefs->shortcut(), QKeySequence(Qt::Key_F2));
    // Each window is made for its opener and leaves the wheel-base route closed without a base.
    auto settings = m_form->CreatePreferencesForm();
    settings->show();
    EXPECT_FALSE(m_form->WaitingGeneralConfig.load());
    settings->reject();
    EXPECT_EQ(m_form->CreatePIDControllerForm()->windowTitle(), "Servo & PID Config");
    EXPECT_EQ(m_form->CreateAxisConfigForm()->windowTitle(), "Configure Axes");
    EXPECT_EQ(m_form->CreateWheelAnimTest()->windowTitle(), "Wheel Animation");
}
