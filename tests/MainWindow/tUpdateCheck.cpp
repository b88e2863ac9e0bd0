/*
 * Drives the main window's update check against a local HTTPS server that answers from per-path
 * routes. Each test builds a window in a temporary application folder, gives its updater a client
 * configuration that trusts the test certificates, and sends WindowActivate, which starts the
 * check at start. Outcomes are read from the captured log window, the server's request list or the
 * status line. Only the first activation checks, and a settings-file address that is not https is
 * replaced by the default.
 */
#include "Foundation/uConsts.h"
#include "Foundation/uLog.h"
#include "MainWindow/fMain.h"
#include "Services/auAutoUpgrader.h"
#include "support/LogCapture.h"
#include "support/LoopbackHttps.h"
#include "support/ProcessUntil.h"

#include <QAction>
#include <QApplication>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

namespace {

// The start-up update check: on the first activation, unless General/Check4Updates is off.
class UpdateCheckAtStart : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The certificates must load and the server must listen before any window is made.
        ASSERT_TRUE(TestCertificates::instance().error.isEmpty());
        ASSERT_TRUE(m_server.listen());
        ShuttingDown = false;
        SetAppDir(m_dir.path());
    }
    void TearDown() override
    {
        m_form.reset();
        ShuttingDown = false;
    }
    // urlFromSettings: the address comes from Updater/InfoFileURL as the settings file gives it.
    void startAndActivate(bool urlFromSettings = false)
    {
        TMainForm::Options options;
        options.exitProcess = [](int) {};
        m_form = std::make_unique<TMainForm>(options);
        // Set before show, so the check's request accepts the loopback server's certificate.
        m_form->Updater()->setSslConfiguration(TestCertificates::instance().trustingClient());
        // With urlFromSettings, the updater keeps whatever address it read from the settings file.
        if (!urlFromSettings)
            m_form->Updater()->InfoFileURL = m_server.url(QStringLiteral("/version.txt"));
        m_form->show();
        QEvent activate(QEvent::WindowActivate);
        QApplication::sendEvent(m_form.get(), &activate);
    }

    QTemporaryDir m_dir;
    LoopbackHttps m_server;
    std::unique_ptr<TMainForm> m_form;
};

} // namespace

TEST_F(UpdateCheckAtStart, NothingNewerIsLogged)
{
    // The served version is not counted as newer, so the check ends with "No updates found."
    m_server.setRoute("/version.txt", {LoopbackHttps::response(200, "OK", "#version=0.0.0.1\r\n#url=x\r\n")});
    LogCapture log;
    startAndActivate();
    ASSERT_TRUE(ProcessUntil([&] { return log.windowHas(QStringLiteral("No updates found.")); }));
    EXPECT_EQ(log.windowCount(QStringLiteral("Checking for updates")), 1);
    // Only the first activation checks.
    QEvent again(QEvent::WindowActivate);
    QApplication::sendEvent(m_form.get(), &again);
    QCoreApplication::processEvents();
    // Two activations, one request.
    EXPECT_EQ(m_server.requests().size(), 1);
}

TEST_F(UpdateCheckAtStart, AnUnreachableServerIsNotNoUpdate)
{
    LogCapture log; // the route is missing: 404
    startAndActivate();
    ASSERT_TRUE(ProcessUntil([&] { return log.windowHas(QStringLiteral("Could not check for updates.")); }));
    EXPECT_FALSE(log.windowHas(QStringLiteral("No updates found.")));
}

TEST_F(UpdateCheckAtStart, SwitchedOffChecksNothing)
{
    QFile ini(SettingsFilePath());
    ASSERT_TRUE(ini.open(QIODevice::WriteOnly));
    // Written before the window is created, since the window reads this file when it is built.
    ini.write("[General]\r\nCheck4Updates=0\r\n");
    ini.close();
    LogCapture log;
    startAndActivate();
    QCoreApplication::processEvents();
    EXPECT_FALSE(log.windowHas(QStringLiteral("Checking for updates")));
    EXPECT_TRUE(m_server.requests().isEmpty());
}

// A packager or user points the check at a real host through Updater/InfoFileURL; only https.
TEST_F(UpdateCheckAtStart, TheAddressComesFromTheSettingsFile)
{
    m_server.setRoute("/own/version.txt",
                      {LoopbackHttps::response(200, "OK", "#version=0.0.0.1\r\n#url=x\r\n")});
    {
        QFile ini(SettingsFilePath());
        ASSERT_TRUE(ini.open(QIODevice::WriteOnly));
        ini.write("[Updater]\r\nInfoFileURL=" + m_server.url(QStringLiteral("/own/version.txt")).toUtf8() +
                  "\r\n");
    }
    LogCapture log;
    startAndActivate(true);
    ASSERT_TRUE(ProcessUntil([&] { return log.windowHas(QStringLiteral("No updates found.")); }));
    EXPECT_TRUE(m_server.requested("/own/version.txt"));
}

TEST_F(UpdateCheckAtStart, AnAddressThatIsNotHttpsIsRefused)
{
    const struct
    {
        const char *value;
        bool logged;
    } cases[] = {{"http://updates.example/version.txt", true},
                 {"file:///etc/passwd", true},
                 {"version.txt", true},
                 {"", false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value);
        LogCapture log;
        // Every refused value gives the default. Only non-empty ones are logged, for example ""
        // returns the default without any log line.
        EXPECT_EQ(TauAutoUpgrader::InfoFileURLFromSetting(QString::fromLatin1(c.value)),
                  TauAutoUpgrader::DefaultInfoFileURL());
        EXPECT_EQ(log.windowCount(QStringLiteral("Updater/InfoFileURL is not an https address")),
                  c.logged ? 1 : 0);
    }
    EXPECT_TRUE(TauAutoUpgrader::DefaultInfoFileURL().startsWith(QStringLiteral("https://")));

    {
        QFile ini(SettingsFilePath());
        ASSERT_TRUE(ini.open(QIODevice::WriteOnly));
        ini.write("[Updater]\r\nInfoFileURL=http://127.0.0.1/version.txt\r\n");
    }
    LogCapture log;
    TMainForm::Options options;
    options.exitProcess = [](int) {};
    m_form = std::make_unique<TMainForm>(options);
    // The constructor refuses the http address from the file, keeps the default, and logs the
    // refused value in quotes once.
    EXPECT_EQ(m_form->Updater()->InfoFileURL, TauAutoUpgrader::DefaultInfoFileURL());
    EXPECT_EQ(log.windowCount(QStringLiteral("Updater/InfoFileURL is not an https address and is not used: "
                                             "\"http://127.0.0.1/version.txt\"")),
              1);
}

// Check for Updates (F12): its outcome reaches the status line too, for the log window may be hidden.
TEST_F(UpdateCheckAtStart, CheckForUpdatesTellsItsOutcomeInTheStatusLine)
{
    LogCapture log;
    startAndActivate(); // the route is missing: 404
    // The check at start ends first; it writes only to the log.
    ASSERT_TRUE(ProcessUntil([&] { return log.windowHas(QStringLiteral("Could not check for updates.")); }));
    const struct
    {
        bool served;
        const char *shown;
    } cases[] = {{false, "Could not check for updates."},
                 {true, "You are using the latest version already."}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.shown);
        // The route is added only in the second case, so the same action first fails and then
        // succeeds.
        if (c.served)
            m_server.setRoute("/version.txt",
                              {LoopbackHttps::response(200, "OK", "#version=0.0.0.1\r\n#url=x\r\n")});
        // Cleared each time so that endsWith sees only this trigger's outcome.
        m_form->StatusPanels()->SetText(0, QString());
        m_form->findChild<QAction *>(QStringLiteral("CheckUpdateAction"))->trigger();
        ASSERT_TRUE(ProcessUntil([&] {
            return m_form->StatusPanels()->Text(0).endsWith(QString::fromLatin1(c.shown));
        })) << m_form->StatusPanels()->Text(0).toStdString();
    }
}
