/*
 * Tests the main form's actions, menus and panels through the MainFormWorld fixture, which
 * provides the form, the virtual device backend and lookup of child objects by name. Actions are
 * checked for caption, shortcut and what they trigger; help and update requests go through
 * replaceable hooks (OpenUrl, ShowPreferences, CheckForUpdates) so no browser or dialog is needed.
 * SlidersTest plugs virtual firmware devices and follows the side panels' slide runs, with the
 * run's step timing, the F6 cooldown and devices arriving or leaving mid-run. The last tests check
 * what showing a page does: selecting its device, clearing the readout and sending the firmware
 * reads.
 */
#include "MainWindow/MainFormWorld.h"
#include "MainWindow/fMain.h"
#include "MainWindow/uAnimation.h"
#include "support/LogCapture.h"
#include "support/ProcessUntil.h"

#include "Devices/uDevTypes.h"
#include "Devices/uDeviceManager.h"
#include "Foundation/uBrimConfigFile.h"
#include "Foundation/uSettingKeys.h"
#include "Platform/uVirtualFirmwareDevice.h"
#include "Services/fLogWindow.h"

#include <QAction>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPropertyAnimation>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

namespace {

class ActionsTest : public MainFormWorld
{
protected:
    // Looks an action up by object name anywhere in the form.
    QAction *Action(const char *name) const { return Find<QAction>(QString::fromLatin1(name)); }
    // A menu's entries by caption, "-" for a separator.
    static QStringList Entries(const QList<QAction *> &actions)
    {
        QStringList out;
        for (QAction *a : actions)
            out << (a->isSeparator() ? QStringLiteral("-") : a->text());
        return out;
    }
};

TEST_F(ActionsTest, EveryActionHasItsCaptionAndShortcut)
{
    // Each row pairs an action's object name with its caption and shortcut; an empty QKeySequence
    // means no shortcut.
    const struct
    {
        const char *name;
        const char *caption;
        QKeySequence shortcut;
    } table[] = {
        {"PreferencesAction", "&Preferences", QKeySequence(Qt::Key_F2)},
        {"CheckUpdateAction", "Check for Updates", QKeySequence(Qt::Key_F12)},
        {"ExitAction", "E&xit", QKeySequence(Qt::ALT | Qt::Key_X)},
        {"ShowLogAction", "Log", QKeySequence(Qt::CTRL | Qt::Key_F9)},
        {"ShowDebugAction", "Debug", QKeySequence(Qt::CTRL | Qt::Key_F12)},
        {"ShowHelpAction", "Help", QKeySequence()},
        {"ShowDevicesAction", "Show/Hide Devices", QKeySequence(Qt::Key_F6)},
        {"ReloadPluginsAction", "Reload", QKeySequence(Qt::CTRL | Qt::Key_F5)},
        {"OpenScriptEditorAction", "Script Editor", QKeySequence(Qt::Key_F9)},
        {"TelemetryAction", "Telemetry", QKeySequence(Qt::CTRL | Qt::Key_T)},
        {"EnterBootloader", "EnterBootloader", QKeySequence(Qt::CTRL | Qt::Key_F2)},
    };
    for (const auto &row : table) {
        QAction *a = Action(row.name);
        ASSERT_NE(a, nullptr) << row.name;
        EXPECT_EQ(a->text(), QString::fromLatin1(row.caption)) << row.name;
        EXPECT_EQ(a->shortcut(), row.shortcut) << row.name;
        // Application-wide, so the key works whichever window of the program has focus.
        EXPECT_EQ(a->shortcutContext(), Qt::ApplicationShortcut) << row.name;
    }
}

TEST_F(ActionsTest, AKeyPressRunsItsAction)
{
    m_form->show();
    m_form->activateWindow();
    // Key shortcuts only reach an active window, so the test waits for activation first.
    ASSERT_TRUE(QTest::qWaitForWindowActive(m_form.get()));
    QTest::keyClick(m_form.get(), Qt::Key_T, Qt::ControlModifier);
    EXPECT_TRUE(m_form->TelemetryPanelShown());
    QTest::keyClick(m_form.get(), Qt::Key_F12, Qt::ControlModifier);
    EXPECT_TRUE(
        m_form->PageControl()->isTabVisible(m_form->PageControl()->indexOf(m_form->Page("TabDebug"))));
}

TEST_F(ActionsTest, MenusStandInTheirOrder)
{
    QMenuBar *bar = m_form->menuBar();
    // Preferences and EnterBootloader sit on the bar itself, not in a menu; separators are listed
    // as "-".
    EXPECT_EQ(Entries(bar->actions()), (QStringList{"&File", "Themes", "Window", "-", "Plugins", "-",
                                                    "&Preferences", "-", "EnterBootloader", "&Help"}));
    const std::pair<const char *, QStringList> menus[] = {
        {"FileMenu", {"E&xit"}},
        {"mnuThemes", {"Dark", "Light"}},
        {"WindowMenu",
         {"Log", "Debug", "Script Editor", "-", "Telemetry", "-", "Device Stats", "Show/Hide Devices", "-",
          "Serial Port"}},
        {"PluginsMenu", {"Reload", "-", "Plugin Store"}},
        {"HelpMenu", {"Help", "Home Page", "Check for Updates", "About"}},
    };
    for (const auto &[name, entries] : menus) {
        auto *menu = bar->findChild<QMenu *>(QString::fromLatin1(name));
        ASSERT_NE(menu, nullptr) << name;
        EXPECT_EQ(Entries(menu->actions()), entries) << name;
    }
}

TEST_F(ActionsTest, HelpHomePageAndTheHookedWindows)
{
    QList<QUrl> opened;
    // Replaces the opener, so the test records each address instead of launching a program; true
    // reports it opened.
    m_form->OpenUrl = [&](const QUrl &url) {
        opened << url;
        return true;
    };
    Action("ShowHelpAction")->trigger();
    Find<QAction>(QStringLiteral("mnuHomePage"))->trigger();
    ASSERT_EQ(opened.size(), 2);
    for (const QUrl &url : opened) {
        // Both the help and the home page open the local help file at its intro section.
        EXPECT_EQ(url.toLocalFile(), m_form->HelpFile());
        EXPECT_EQ(url.fragment(), QStringLiteral("intro"));
    }

    // The Base page's donation picture, clicked as a user does: no address is known, so the help.
    m_form->show();
    m_form->PageControl()->setCurrentWidget(m_form->Page("TabBase"));
    auto *donate = Find<QLabel>(QStringLiteral("donateMe"));
    ASSERT_NE(donate, nullptr);
    ASSERT_TRUE(ProcessUntil([&] { return donate->isVisible(); }));
    EXPECT_FALSE(donate->pixmap().isNull());
    QTest::mouseClick(donate, Qt::RightButton);
    EXPECT_EQ(opened.size(), 2); // only the left button clicks
    QTest::mouseClick(donate, Qt::LeftButton);
    ASSERT_EQ(opened.size(), 3);
    EXPECT_EQ(opened.last().toLocalFile(), m_form->HelpFile());
    EXPECT_EQ(opened.last().fragment(), QStringLiteral("intro"));

    int preferences = 0, updates = 0;
    // Both hooks count their calls, so each trigger must run its hook exactly once.
    m_form->ShowPreferences = [&] { ++preferences; };
    m_form->CheckForUpdates = [&] { ++updates; };
    Action("PreferencesAction")->trigger();
    Action("CheckUpdateAction")->trigger();
    EXPECT_EQ(preferences, 1);
    EXPECT_EQ(updates, 1);
}

// No program takes the help (no browser installed): a message names the file instead.
TEST_F(ActionsTest, HelpWithoutABrowserNamesTheHelpFile)
{
    // False stands for no program accepting the address, which brings up the message box.
    m_form->OpenUrl = [](const QUrl &) { return false; };
    m_form->show();
    Action("ShowHelpAction")->trigger();
    auto *box = Find<QMessageBox>(QStringLiteral("HelpUnavailableBox"));
    ASSERT_NE(box, nullptr);
    EXPECT_TRUE(box->isVisible());
    // The file is named with the platform's own separators.
    EXPECT_TRUE(box->text().contains(QDir::toNativeSeparators(m_form->HelpFile())))
        << box->text().toStdString();
    box->close();
}

// The program's own opener on a system without xdg-open (nor any browser on PATH): the log window
// and the message say what is missing and which package brings it.
TEST_F(ActionsTest, HelpWithoutXdgOpenSaysWhatIsMissing)
{
    QTemporaryDir emptyBin;
    ASSERT_TRUE(emptyBin.isValid());
    const QByteArray path = qgetenv("PATH");
    // With PATH set to an empty folder, no opener program can be found; PATH is restored right
    // after the trigger so the rest of the run is unaffected.
    qputenv("PATH", QFile::encodeName(emptyBin.path()));
    // Collects the texts posted to the log window during the test.
    LogCapture log;
    m_form->show();
    Action("ShowHelpAction")->trigger();
    qputenv("PATH", path);

    auto *box = Find<QMessageBox>(QStringLiteral("HelpUnavailableBox"));
    ASSERT_NE(box, nullptr);
    EXPECT_TRUE(
        box->text().contains(QStringLiteral("xdg-open, which opens it, is not installed (it comes with "
                                            "the package xdg-utils)")))
        << box->text().toStdString();
    EXPECT_TRUE(box->text().contains(QDir::toNativeSeparators(m_form->HelpFile())));
    box->close();
    const QStringList lines = log.windowTexts().filter(QStringLiteral("Unable to open file://"));
    // Exactly one such line is expected, not one per attempt.
    ASSERT_EQ(lines.size(), 1) << log.windowTexts().join('\n').toStdString();
    EXPECT_TRUE(lines[0].contains(QStringLiteral("the package xdg-utils"))) << lines[0].toStdString();
}

TEST_F(ActionsTest, LogDebugAndScriptEditorToggleWithTheirCheckMarks)
{
    m_form->show();
    QAction *log = Action("ShowLogAction");
    TFormLog *form = m_form->LogForm();
    ASSERT_NE(form, nullptr);
    ASSERT_TRUE(form->isVisible()); // remembered as shown by default
    EXPECT_TRUE(log->isChecked());
    log->trigger();
    EXPECT_FALSE(form->isVisible());
    EXPECT_FALSE(log->isChecked());
    log->trigger();
    EXPECT_TRUE(form->isVisible());
    EXPECT_TRUE(log->isChecked());
    // Shown again, the log window takes the main window's height.
    EXPECT_EQ(form->height(), m_form->height());

    QTabWidget *pages = m_form->PageControl();
    // The debug and scripting tabs start hidden, and each action toggles both the tab and its
    // check mark.
    for (const auto &[action, page] :
         {std::pair{"ShowDebugAction", "TabDebug"}, {"OpenScriptEditorAction", "TabScripting"}}) {
        const int index = pages->indexOf(m_form->Page(page));
        ASSERT_FALSE(pages->isTabVisible(index)) << page;
        EXPECT_FALSE(Action(action)->isChecked()) << action;
        Action(action)->trigger();
        EXPECT_TRUE(pages->isTabVisible(index)) << page;
        EXPECT_TRUE(Action(action)->isChecked()) << action;
        Action(action)->trigger();
        EXPECT_FALSE(pages->isTabVisible(index)) << page;
        EXPECT_FALSE(Action(action)->isChecked()) << action;
    }
}

TEST_F(ActionsTest, TelemetryPanelAndItsCheckMarkFollowOneValue)
{
    m_form->show();
    QAction *telemetry = Action("TelemetryAction");
    auto *panel = Find<QWidget>(QStringLiteral("TelemetryPanel"));
    // Hidden at start.
    ASSERT_FALSE(panel->isVisible());

    telemetry->trigger();
    EXPECT_TRUE(m_form->TelemetryPanelShown());
    EXPECT_TRUE(telemetry->isChecked());
    EXPECT_TRUE(panel->isVisible());
    // It rests where the window's size and tabs leave room, found when it first shows.
    ASSERT_TRUE(ProcessUntil([&] { return panel->findChildren<QPropertyAnimation *>().isEmpty(); }));
    const QPoint place = panel->pos();

    // The panel's Close button runs the same action.
    QTest::mouseClick(Find<QWidget>(QStringLiteral("bCloseTmPanel")), Qt::LeftButton);
    EXPECT_FALSE(m_form->TelemetryPanelShown());
    EXPECT_FALSE(telemetry->isChecked());
    ASSERT_TRUE(ProcessUntil([&] { return !panel->isVisible(); }));
    // Closing slides the panel out of view but leaves its place unchanged.
    EXPECT_EQ(panel->pos(), place);

    // Twice at once: shown again, whatever the first slide was doing.
    telemetry->trigger();
    telemetry->trigger();
    telemetry->trigger();
    EXPECT_TRUE(telemetry->isChecked());
    ASSERT_TRUE(ProcessUntil([&] { return panel->pos() == place; }));
    EXPECT_TRUE(panel->isVisible());
}

// ---- side-panel sliders ----------------------------------------------------------------------------

class SlidersTest : public ActionsTest
{
protected:
    void SetUp() override
    {
        ActionsTest::SetUp();
        m_form->show();
        m_form->FormActivated = true;
        m_pedal = PlugFirmwareDevice(*m_backend, PedalFirmware());
        m_handbrake = PlugFirmwareDevice(*m_backend, HandbrakeFirmware());
        // One slider per plugged device: two devices, two sliders.
        ASSERT_TRUE(ProcessUntil([&] { return m_form->Sliders().size() == 2; }));
        // Both arrivals may rebuild the panels: let the second rebuild run too.
        for (int i = 0; i < 5; ++i)
            QCoreApplication::processEvents();
    }
    bool Moving(int i) const { return m_form->Sliders()[i]->Running(); }
    // Brings every moving slider to its end.
    void FinishMoves()
    {
        for (const auto &slider : m_form->Sliders())
            while (slider->Running()) {
                // Runs a slider's timer steps by hand until it stops, instead of waiting for the
                // real timers.
                slider->SlidingIn() ? slider->TimerInTick() : slider->TimerOutTick();
            }
    }
    // Kept for the whole test, so both devices stay plugged; the removal test unplugs through
    // their Device members.
    TFirmwareDevice m_pedal, m_handbrake;
};

TEST_F(SlidersTest, F6RunsTheSlidersOnceAndIsIgnoredDuringItsCooldown)
{
    QAction *devices = Action("ShowDevicesAction");
    devices->trigger();
    // The run starts the first panel at once and the second only after a delay.
    EXPECT_TRUE(Moving(0));
    EXPECT_FALSE(Moving(1)); // 500 ms later
    EXPECT_TRUE(m_form->SlidersRunning());
    // The second panel starts when the run ends.
    ASSERT_TRUE(ProcessUntil([&] { return !m_form->SlidersRunning(); }));
    EXPECT_TRUE(Moving(1));
    FinishMoves();
    ASSERT_TRUE(m_form->Sliders()[0]->Showing());

    // Pressed again within the cooldown: nothing moves.
    devices->trigger();
    EXPECT_FALSE(Moving(0));
    EXPECT_FALSE(m_form->SlidersRunning());

    // Once the cooldown ended, it runs again (back out of view).
    TDelayer &cooldown = DeviceManager->Limiter();
    // A zero duration, ticked until it stops, ends the cooldown without waiting real time.
    cooldown.SetDuration(0);
    ASSERT_TRUE(ProcessUntil([&] {
        cooldown.Tick();
        return !cooldown.Running();
    }));
    devices->trigger();
    // Toward MaxPos, out of view.
    EXPECT_TRUE(m_form->Sliders()[0]->SlidingIn());
}

TEST_F(SlidersTest, TheDoubleClickAndF6ShareOneRun)
{
    TStatusPanels *bar = m_form->StatusPanels();
    // The centre of the device-count panel, the only panel whose double click starts a run.
    const QPoint devCount = bar->PanelRect(m_form->PanelIndexes().DevCount).center();
    QTest::mouseDClick(bar, Qt::LeftButton, {}, devCount);
    EXPECT_TRUE(Moving(0));
    EXPECT_TRUE(m_form->SlidersRunning());
    // The double click started no cooldown, and F6 during its run does not run the panels twice.
    EXPECT_FALSE(DeviceManager->Limiter().Running());
    Action("ShowDevicesAction")->trigger();
    QTest::mouseDClick(bar, Qt::LeftButton, {}, devCount);
    // Still on its way into view (toward MinPos): not turned back by a second run.
    EXPECT_TRUE(m_form->Sliders()[0]->SlidingOut());
    ASSERT_TRUE(ProcessUntil([&] { return !m_form->SlidersRunning(); }));
    EXPECT_TRUE(m_form->Sliders()[1]->SlidingOut());

    // A double click elsewhere on the bar runs nothing.
    FinishMoves();
    // Panel 0 is a different panel from the device count here, so nothing starts.
    QTest::mouseDClick(bar, Qt::LeftButton, {}, bar->PanelRect(0).center());
    EXPECT_FALSE(Moving(0));
}

// A device that leaves during the run renumbers the panels: the run still reaches every panel left.
TEST_F(SlidersTest, ARemovalDuringTheRunSkipsNoPanel)
{
    auto box = PlugFirmwareDevice(*m_backend, ButtonBoxFirmware());
    ASSERT_TRUE(ProcessUntil([&] { return m_form->Sliders().size() == 3; }));
    m_form->StatusBarDblClick(m_form->PanelIndexes().DevCount);
    ASSERT_TRUE(m_form->SlidersRunning());
    ASSERT_TRUE(Moving(0));

    // The device of the first panel leaves before the second step.
    TJvHidDevicePtr first;
    // Finds the device behind the first panel by the DevName property the panel carries.
    ASSERT_TRUE(DeviceManager->Get(m_form->Sliders()[0]->Panel()->property("DevName").toString(), first));
    // Unplugs whichever virtual device has that product ID.
    for (TFirmwareDevice *d : {&m_pedal, &m_handbrake, &box})
        if (d->Firmware->Profile().ProductId == first->Attributes().ProductID)
            m_backend->unplug(d->Device);
    ASSERT_TRUE(ProcessUntil([&] { return m_form->Sliders().size() == 2; }));
    ASSERT_TRUE(ProcessUntil([&] { return !m_form->SlidersRunning(); }));
    for (int i = 0; i < 2; ++i) {
        const TPanelSlider &slider = *m_form->Sliders()[i];
        // Every panel left is either still sliding into view or already at MinPos.
        EXPECT_TRUE(slider.SlidingOut() || slider.Panel()->x() == slider.MinPos()) << i;
    }
}

TEST_F(SlidersTest, AnArrivalDuringTheRunAddsItsPanelToIt)
{
    m_form->StatusBarDblClick(m_form->PanelIndexes().DevCount);
    ASSERT_TRUE(m_form->SlidersRunning());
    // A device arrives while the run waits for its second step.
    auto box = PlugFirmwareDevice(*m_backend, ButtonBoxFirmware());
    ASSERT_TRUE(ProcessUntil([&] { return m_form->Sliders().size() == 3; }));
    ASSERT_TRUE(ProcessUntil([&] { return !m_form->SlidersRunning(); }));
    // Every panel, the new one too, is on its way into view (or there).
    for (int i = 0; i < 3; ++i) {
        const TPanelSlider &slider = *m_form->Sliders()[i];
        EXPECT_TRUE(slider.SlidingOut() || slider.Panel()->x() == slider.MinPos()) << i;
    }
    // Once in view, an arrival slides its panel in beside them.
    FinishMoves();
    // A fourth device after the run ends: its panel must join the others in view.
    auto shifter = PlugFirmwareDevice(*m_backend, ShifterFirmware());
    ASSERT_TRUE(ProcessUntil([&] { return m_form->Sliders().size() == 4; }));
    for (int i = 0; i < 4; ++i) {
        const TPanelSlider &slider = *m_form->Sliders()[i];
        EXPECT_TRUE(slider.SlidingOut() || slider.Panel()->x() == slider.MinPos()) << i;
    }
}

// ---- page-show handlers ----------------------------------------------------------------------------

TEST_F(ActionsTest, ShowingADevicePageSelectsItsDeviceAndClearsTheReadout)
{
    m_form->show();
    QStringList selected;
    const std::pair<const char *, TvDevice *> pages[] = {
        {"TabPedal", PedalDevice},
        {"TabHandbrake", HandbrakeDevice},
        {"TabWheel", WheelDevice},
        {"TabButtonBox", ButtonBoxDevice},
    };
    for (const auto &[page, device] : pages) {
        ASSERT_NE(device, nullptr) << page;
        // The page is copied into the capture, as a structured binding cannot itself be captured
        // before C++20; only automatic selections are recorded.
        device->SetOnSelect([&selected, page = page](bool auto_) {
            if (auto_)
                selected << QString::fromLatin1(page);
        });
    }
    // A page built elsewhere hooks in by name.
    int motionShows = 0;
    // A handler registered by page name runs when that page is shown.
    m_form->SetPageShowHandler(QStringLiteral("TabMotion"), [&] { ++motionShows; });
    for (const auto &[page, device] : pages) {
        // Text is put into panel 2 before each switch, so an empty panel afterwards shows the page
        // change cleared it.
        m_form->StatusPanels()->SetText(2, QStringLiteral("90°"));
        m_form->PageControl()->setCurrentWidget(m_form->Page(page));
        EXPECT_EQ(m_form->StatusPanels()->Text(2), QString()) << page;
    }
    EXPECT_EQ(selected, (QStringList{"TabPedal", "TabHandbrake", "TabWheel", "TabButtonBox"}));
    m_form->PageControl()->setCurrentWidget(m_form->Page("TabMotion"));
    EXPECT_EQ(motionShows, 1);
    // Minimised and restored: not a page change.
    m_form->showMinimized();
    m_form->showNormal();
    EXPECT_EQ(motionShows, 1);
}

TEST_F(ActionsTest, BaseAndHardwarePagesSendTheirReads)
{
    auto base = PlugFirmwareDevice(*m_backend, WheelBaseFirmware());
    ASSERT_TRUE(ProcessUntil([] { return WheelBaseDevice->HidDev() != nullptr; }));
    m_form->PageControl()->setCurrentWidget(m_form->Page("TabButtonBox"));
    m_form->show();
    // Waits up to 20 s for the device's writes, collects the request IDs of the frames the
    // firmware received (each must be valid), then clears them for the next step.
    const auto ids = [&] {
        EXPECT_TRUE(WheelBaseDevice->HidDev()->WaitForWrites(20000));
        std::vector<int> out;
        for (const auto &f : base.Firmware->Frames()) {
            EXPECT_TRUE(f.Valid) << f.Error.toStdString();
            out.push_back(f.RequestID);
        }
        base.Firmware->ClearFrames();
        return out;
    };
    const auto has = [](const std::vector<int> &v, int id) {
        return std::find(v.begin(), v.end(), id) != v.end();
    };
    // Waits up to 2000 ms for the first reads to be queued; the ids call then discards them so
    // later checks see only new requests.
    ProcessUntil([] { return !WheelBaseDevice->RequestQ.Value(QStringLiteral("VersionOnly")).isEmpty(); },
                 2000);
    ids();

    // A profile load runs: the Base page reads nothing.
    LoadingFlags.SetValue(QStringLiteral("Loading"), QStringLiteral("1"));
    m_form->PageControl()->setCurrentWidget(m_form->Page("TabBase"));
    EXPECT_EQ(WheelBaseDevice->RequestQ.Value(QStringLiteral("VersionOnly")), QStringLiteral("0"));
    EXPECT_FALSE(has(ids(), 0xE3));
    // Cleared again, so the later page switches read normally.
    LoadingFlags.SetValue(QStringLiteral("Loading"), QStringLiteral("0"));

    m_form->PageControl()->setCurrentWidget(m_form->Page("TabHardware"));
    const auto hardware = ids();
    EXPECT_TRUE(has(hardware, 0xE1)) << "RJoystick";
    EXPECT_TRUE(has(hardware, 0xE2)) << "RMotorConf";

    // With loading over, the Base page now sends 0xE3.
    m_form->PageControl()->setCurrentWidget(m_form->Page("TabBase"));
    EXPECT_TRUE(has(ids(), 0xE3)) << "RBaseConf";
}

} // namespace
