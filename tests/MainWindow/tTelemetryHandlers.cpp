// The main window's telemetry steps: start-up, the check box, the game selector, "Reload", the UDP
// server with its blocks, and the test window.
#include "MainWindow/fMain.h"
#include "support/ProcessUntil.h"

#include "Foundation/uBrimConfigFile.h"
#include "Foundation/uConsts.h"
#include "Foundation/uLog.h"
#include "Foundation/uSettingKeys.h"
#include "Platform/SharedMemory.h"
#include "Plugins/uPlugins.h"
#include "Plugins/uTelemetry.h"
#include "support/LogCapture.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <QUdpSocket>

#include <gtest/gtest.h>

namespace {

// Each test gets its own temporary application folder and a shared-memory prefix that includes the
// process id, so blocks made by other runs are not touched.
class TelemetryHandlers : public ::testing::Test
{
protected:
    QTemporaryDir m_dir;
    std::unique_ptr<TMainForm> m_form;
    std::vector<int> m_exitCodes;

    void SetUp() override
    {
        // The flags, UDP blocks, patterns and report are globals; they are reset so that state
        // from an earlier test does not show up here.
        ShuttingDown = false;
        SetAppDir(m_dir.path());
        SetSharedMemoryPrefix(QStringLiteral("/zavmain%1_").arg(QCoreApplication::applicationPid()));
        UdpBlocks.fill(nullptr);
        ClearUdpPatterns();
        TmReport = {};
        QDir().mkpath(PluginsDir());
    }
    void TearDown() override
    {
        // The window goes first, then its shared-memory blocks are unlinked and the block pointers
        // set to null, so the next test's null checks see only its own blocks.
        m_form.reset();
        UnlinkSharedMemoryBlocks();
        UdpBlocks.fill(nullptr);
        SetSharedMemoryPrefix(QStringLiteral("/"));
        ShuttingDown = false;
    }
    // Settings the creation handler reads must be in the file before the window exists.
    void Settings(const std::function<void(TBrimConfig &)> &fill)
    {
        // The window reads the settings file when it is created, so this must run before Create().
        TBrimConfig store;
        store.SetPath(SettingsFilePath());
        fill(store);
    }
    void Create()
    {
        TMainForm::Options options;
        // Exit codes are recorded instead of ending the test process;
        // UdpServerBlocksAndTheirRemovalAtExit expects {0}.
        options.exitProcess = [this](int code) { m_exitCodes.push_back(code); };
        m_form = std::make_unique<TMainForm>(options);
    }
    static void Write(const QString &name, const QByteArray &text)
    {
        QFile f(PluginsDir() + name);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(text);
    }
    // Writes a .zap descriptor that declares a telemetry plug-in with the given name, and a .zae
    // file holding its script.
    static void Game(const char *file, const char *name, const QByteArray &script)
    {
        Write(
            QString::fromLatin1(file) + QStringLiteral(".zap"),
            QByteArray("class Info:\n    Name = '") + name +
                "'\n    PluginType = 'telemetry'\n    Author = ''\n    Description = ''\n    Version = '1'\n"
                "def PluginInfo():\n    return Info()\n");
        Write(QString::fromLatin1(file) + QStringLiteral(".zae"), script);
    }
    template <class T> T *Child(const char *name) const
    {
        return m_form->findChild<T *>(QString::fromLatin1(name));
    }
    void Pick(int index)
    {
        // setCurrentIndex alone is not relied on: the change handler is called explicitly after
        // it.
        Child<QComboBox>("cGameSelector")->setCurrentIndex(index);
        m_form->cGameSelectorChange();
    }
};

} // namespace

TEST_F(TelemetryHandlers, StartUpSelectorCheckBoxAndReload)
{
    Game("a", "Game A", "Report.Value = {'Gear': 1}\n");
    Game("b", "Game B", "Report.Value = {'Gear': 2}\n");
    Settings([](TBrimConfig &s) {
        s.Write(Keys::Telemetry::LastPlayedGameID, 2);
        s.Write(Keys::Telemetry::Enabled, true);
    });
    Create();
    m_form->show();

    auto *selector = Child<QComboBox>("cGameSelector");
    auto *box = Child<QCheckBox>("chkEnableTelemetry");
    ASSERT_TRUE(selector && box && PluginManager && TelemetryEngine);
    // Two games plus an entry at index 0, which stops the pump when picked. LastPlayedGameID 2
    // selects Game B, whose script sets Gear to 2.
    EXPECT_EQ(selector->count(), 3);
    EXPECT_EQ(selector->currentIndex(), 2);
    EXPECT_EQ(PluginManager->CurrentGame(), 2);
    EXPECT_EQ(PluginManager->Script(), QStringLiteral("Report.Value = {'Gear': 2}\n"));
    EXPECT_TRUE(box->isChecked());
    EXPECT_TRUE(TelemetryEngine->Running());
    // The script's result reaches TmReport only as events run, so the test waits for it.
    ASSERT_TRUE(ProcessUntil([] { return TmReport.Gear == 2; }));

    // A game change loads its script, clears the signatures and remembers the game.
    SetUdpPattern(4, QStringLiteral("$01"));
    Pick(1);
    EXPECT_TRUE(UdpPatterns()[4].isEmpty());
    EXPECT_EQ(ConfigFile()->Read(Keys::Telemetry::LastPlayedGameID), 1);
    EXPECT_TRUE(TelemetryEngine->Running());
    ASSERT_TRUE(ProcessUntil([] { return TmReport.Gear == 1; }));

    // "Select Plugin" stops the pump and leaves the box checked.
    Pick(0);
    EXPECT_FALSE(TelemetryEngine->Running());
    EXPECT_TRUE(box->isChecked());
    // Picking index 0 leaves the remembered game at 1.
    EXPECT_EQ(ConfigFile()->Read(Keys::Telemetry::LastPlayedGameID), 1);

    // Reload refills the selector and starts the pump again, the box being checked.
    Child<QAction>("ReloadPluginsAction")->trigger();
    EXPECT_EQ(selector->count(), 3);
    EXPECT_EQ(selector->currentIndex(), 0);
    EXPECT_TRUE(PluginManager->Script().isEmpty());
    EXPECT_TRUE(TelemetryEngine->Running());

    // The box off: pump stopped, remembered.
    box->setChecked(false);
    EXPECT_FALSE(TelemetryEngine->Running());
    EXPECT_FALSE(ConfigFile()->Read(Keys::Telemetry::Enabled));
    // A game change with the box clear does not start telemetry.
    Pick(2);
    EXPECT_FALSE(TelemetryEngine->Running());
    EXPECT_EQ(PluginManager->Script(), QStringLiteral("Report.Value = {'Gear': 2}\n"));
}

TEST_F(TelemetryHandlers, AFailingGameScriptClearsTheBoxAndTheSetting)
{
    // Running this script raises a NameError, and the window reacts by clearing the box.
    Game("a", "Broken", "undefined_name\n");
    Settings([](TBrimConfig &s) {
        s.Write(Keys::Telemetry::LastPlayedGameID, 1);
        s.Write(Keys::Telemetry::Enabled, true);
    });
    LogCapture capture;
    Create();
    m_form->show();
    auto *box = Child<QCheckBox>("chkEnableTelemetry");
    ASSERT_TRUE(ProcessUntil([&] { return !box->isChecked(); }));
    EXPECT_FALSE(TelemetryEngine->Running());
    EXPECT_FALSE(ConfigFile()->Read(Keys::Telemetry::Enabled));
    EXPECT_TRUE(capture.windowHas(QStringLiteral("Stopping telemetry engine.")));
    EXPECT_TRUE(capture.windowHas(QStringLiteral("NameError")));
}

TEST_F(TelemetryHandlers, UdpServerBlocksAndTheirRemovalAtExit)
{
    quint16 port = 0;
    {
        // Binding port 0 finds a free port; the socket closes at the end of the block so the
        // window can bind that port itself.
        QUdpSocket probe;
        ASSERT_TRUE(probe.bind(QHostAddress::LocalHost, 0));
        port = probe.localPort();
    }
    Settings([port](TBrimConfig &s) { s.Write(Keys::Plugins::UDPPort, port); });
    Create();
    for (int i = 0; i < UdpBlockCount; ++i)
        EXPECT_NE(UdpBlocks[static_cast<std::size_t>(i)], nullptr) << i;
    const QString block0 = SharedMemoryPath(QStringLiteral("$ZAVUDP0"));
    EXPECT_TRUE(QFileInfo::exists(block0));

    QUdpSocket sender;
    sender.writeDatagram(QByteArray("\x07telemetry"), QHostAddress::LocalHost, port);
    // The datagram's first byte appears in block 0.
    ASSERT_TRUE(ProcessUntil([] { return UdpBlocks[0][0] == 0x07; }));

    // Exit unlinks the block's file and reports code 0 through exitProcess.
    m_form->ProgramExit();
    EXPECT_EQ(m_exitCodes, std::vector<int>{0});
    EXPECT_FALSE(QFileInfo::exists(block0));
}

TEST_F(TelemetryHandlers, ATakenPortLeavesNoServerAndNoBlocks)
{
    QUdpSocket holder;
    // The port stays bound on every IPv4 address for the whole test, so the window's server cannot
    // bind it and logs a line containing "bind".
    ASSERT_TRUE(holder.bind(QHostAddress::AnyIPv4, 0));
    const quint16 port = holder.localPort();
    Settings([port](TBrimConfig &s) { s.Write(Keys::Plugins::UDPPort, port); });
    LogCapture capture;
    Create();
    for (auto *block : UdpBlocks)
        EXPECT_EQ(block, nullptr);
    EXPECT_FALSE(capture.windowTexts().filter(QStringLiteral("bind")).isEmpty());
}

TEST_F(TelemetryHandlers, TestButtonShowsTheReportAsJson)
{
    Create();
    m_form->show();
    TmReport.Gear = 5;
    Child<QPushButton>("bShowTmTest")->click();
    auto *form = m_form->findChild<QWidget *>(QStringLiteral("TelemetryTestForm"));
    ASSERT_NE(form, nullptr);
    EXPECT_TRUE(form->isVisible());
    EXPECT_EQ(form->windowTitle(), QStringLiteral("Telemetry Test"));
    auto *memo = form->findChild<QPlainTextEdit *>(QStringLiteral("Memo1"));
    ASSERT_NE(memo, nullptr);
    ASSERT_TRUE(ProcessUntil([&] { return memo->toPlainText().contains(QStringLiteral("\"Gear\": 5")); }));
    EXPECT_TRUE(memo->isReadOnly());
    // It refreshes while it shows, and not once it is closed.
    auto *refresh = form->findChild<QTimer *>(QStringLiteral("JvThreadTimer1"));
    ASSERT_NE(refresh, nullptr);
    EXPECT_TRUE(refresh->isActive());
    TmReport.Gear = 6;
    ASSERT_TRUE(ProcessUntil([&] { return memo->toPlainText().contains(QStringLiteral("\"Gear\": 6")); }));
    form->close();
    EXPECT_FALSE(refresh->isActive());
}

TEST_F(TelemetryHandlers, TheTestWindowRefreshesNothingWhileClosed)
{
    Create();
    auto *form = m_form->findChild<QWidget *>(QStringLiteral("TelemetryTestForm"));
    ASSERT_NE(form, nullptr);
    auto *refresh = form->findChild<QTimer *>(QStringLiteral("JvThreadTimer1"));
    ASSERT_NE(refresh, nullptr);
    EXPECT_FALSE(form->isVisible());
    EXPECT_FALSE(refresh->isActive());
    // The window exists, hidden, from creation on, with its timer stopped at a 50 ms interval.
    EXPECT_EQ(refresh->interval(), 50);
}

TEST_F(TelemetryHandlers, ScriptLogLinesArePluginLinesInTheApplicationLog)
{
    Create();
    m_form->show();
    LogCapture capture;
    ASSERT_TRUE(PluginManager->RunText(QStringLiteral("import utils\nutils.Log('from the script')")));
    EXPECT_TRUE(capture.windowHas(QStringLiteral("from the script")));
    // The same line shows plainly in the log window, while the file marks it with the [INFO] level
    // and a [plugin] prefix.
    EXPECT_TRUE(capture.fileHas(QStringLiteral("[INFO] [plugin]from the script")));
}
