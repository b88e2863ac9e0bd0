/*
 * Builds and runs the telemetry side of the main window. A floating panel holds a game selector,
 * an enable check box and Test/Close buttons. A pump engine runs the plugin manager's script on
 * each tick and then sends to the device of the active page. An optional UDP server comes with its
 * shared memory blocks. The plugin manager fills the selector and restores the saved game and
 * on/off state. CreatePluginManager uses the panel's widgets, and its final setChecked can start
 * the engine, so the panel and the pump must be created before it.
 */
#include "MainWindow/fMain.h"
#include "MainWindow/fMainInternal.h"

#include "Foundation/uBrimConfigFile.h"
#include "Foundation/uLog.h"
#include "Foundation/uSettingKeys.h"
#include "Plugins/PythonGUIInputOutputPatch.h"
#include "Plugins/TestTelemetry.h"
#include "Plugins/fScriptEditor.h"
#include "Plugins/uPlugins.h"
#include "Plugins/uTelemetry.h"
#include "Services/fStats.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QMenuBar>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QTabBar>
#include <QTabWidget>

#include <algorithm>
#include <exception>

using namespace MainFormShared;

namespace {

// Duration of the panel's slide in TelemetryActionExecute, used both for showing and for hiding.
constexpr int kTelemetrySlideMs = 1000;

} // namespace

void TMainForm::CreateTelemetryPanel()
{
    // Floating panel, hidden at start; the Telemetry action shows it.
    m_telemetryPanel = new QWidget(this);
    m_telemetryPanel->setObjectName(QStringLiteral("TelemetryPanel"));
    auto *layout = new QHBoxLayout(m_telemetryPanel);
    layout->setContentsMargins(4, 2, 4, 2); // low enough to rest beside the tabs
    m_gameSelector = new QComboBox(m_telemetryPanel);
    m_gameSelector->setObjectName(QStringLiteral("cGameSelector"));
    // Item 0 is a placeholder that is kept across reloads; CreatePluginManager loads a game script
    // only for an index above 0.
    m_gameSelector->addItem(QStringLiteral("Select Plugin"));
    m_gameSelector->setCurrentIndex(0);
    m_telemetryCheck = new QCheckBox(QStringLiteral("Telemetry"), m_telemetryPanel);
    m_telemetryCheck->setObjectName(QStringLiteral("chkEnableTelemetry"));
    auto *test = new QPushButton(QStringLiteral("Test"), m_telemetryPanel);
    test->setObjectName(QStringLiteral("bShowTmTest"));
    auto *close = new QPushButton(QStringLiteral("Close"), m_telemetryPanel);
    close->setObjectName(QStringLiteral("bCloseTmPanel"));
    layout->addWidget(m_gameSelector);
    layout->addWidget(m_telemetryCheck);
    layout->addWidget(test);
    layout->addWidget(close);
    // Buttons as wide as their captions (the style makes them 80 at least): the panel fits beside
    // the tabs.
    for (QPushButton *b : {test, close})
        b->setFixedWidth(b->fontMetrics().horizontalAdvance(b->text()) + 20);
    m_telemetryPanel->setAutoFillBackground(true);
    // Gives the hidden panel its real size, which TelemetryPanelPlace and the slide's off-screen
    // start point both read before it is ever shown.
    m_telemetryPanel->adjustSize();
    m_telemetryPanel->hide();
    // Dragged with the mouse (eventFilter).
    m_telemetryPanel->installEventFilter(this);
    // Close goes through the same toggle as the menu action, so m_telemetryShown and the action's
    // check mark stay in step.
    connect(close, &QPushButton::clicked, this,
            [this] { guarded("bCloseTmPanelClick", [this] { TelemetryActionExecute(); }); });

    // The handler runs on every change of the box, also one made by code (start-up, a failed script).
    connect(m_telemetryCheck, &QCheckBox::toggled, this,
            [this] { guarded("chkEnableTelemetryClick", [this] { chkEnableTelemetryClick(); }); });
    // activated is emitted only for a choice the user makes, so indexes set by code at start-up or
    // on reload never reach cGameSelectorChange.
    connect(m_gameSelector, &QComboBox::activated, this,
            [this] { guarded("cGameSelectorChange", [this] { cGameSelectorChange(); }); });
    connect(test, &QPushButton::clicked, this,
            [this] { guarded("bShowTmTestClick", [this] { bShowTmTestClick(); }); });
}

void TMainForm::CreateTelemetryPump()
{
    // Each tick runs the game script, then sends to the device of the active page.
    m_telemetryEngine = new TTelemetryEngine(this);
    // Also published through the TelemetryEngine global, so code outside the window reaches the
    // same engine.
    TelemetryEngine = m_telemetryEngine;
    // Does nothing while no plugin manager exists, so ticks before CreatePluginManager are
    // harmless.
    m_telemetryEngine->SetScriptRunner([] {
        if (PluginManager)
            PluginManager->Exec();
    });
    // The page tag is read atomically at every send, so switching pages redirects the stream
    // without restarting the engine.
    m_telemetryEngine->SetSender([this] { SendToActiveDevice(m_activePageTag.load()); });
}

void TMainForm::CreateUdpServer()
{
    // A port of 0 leaves the UDP server off: no server and no shared memory.
    if (UdpPort == 0)
        return;
    try {
        m_udpServer = new TUdpTelemetryServer(this);
        m_udpServer->Activate(static_cast<quint16>(UdpPort));
        // One block of TTmBytes::Size per index under the same base name. A failed block is logged
        // and the loop goes on to the rest.
        for (int i = 0; i < UdpBlockCount; ++i)
            if (!TTelemetry<TTmBytes>::CreateSharedData(QStringLiteral("$ZAVUDP"), i, TTmBytes::Size, true))
                LogMsg(LogLevel::Error, QStringLiteral("Unable to create shared memory"), true);
    } catch (const std::exception &e) {
        // Errors from creating or activating the server are logged rather than passed up, so
        // start-up continues without UDP.
        LogMsg(LogLevel::Error, QString::fromUtf8(e.what()), true);
    }
}

void TMainForm::CreatePluginManager()
{
    // The script editor's sink: what scripts print goes to its pane, and is dropped while there is none.
    m_pluginManager = new TPluginManager(this, m_scriptEditor->OutputSink()->Sink(),
                                         m_configFile->Read(Keys::Plugins::Enabled));
    PluginManager = m_pluginManager;
    m_pluginManager->SetTelemetryCheckBox(m_telemetryCheck);
    if (m_formStats)
        m_formStats->SetPluginStats(&m_pluginManager->Stats());
    m_pluginManager->LoadPlugins(m_gameSelector);
    {
        // Blocked so that restoring the saved index fires no selector signals. A saved index
        // outside the list, for example 5 when only 3 items were loaded, gives -1, which means no
        // selection.
        const QSignalBlocker block(m_gameSelector);
        const int last = m_configFile->Read(Keys::Telemetry::LastPlayedGameID);
        m_gameSelector->setCurrentIndex(last >= 0 && last < m_gameSelector->count() ? last : -1);
    }
    // Always told the index, even -1 or the placeholder 0, so the manager's current game matches
    // the box.
    m_pluginManager->SetCurrentGame(m_gameSelector->currentIndex());
    if (m_gameSelector->currentIndex() > 0)
        m_pluginManager->LoadGameScript(m_gameSelector->currentIndex());
    // toggled fires only if the state changes. The box starts unchecked, so a saved "on" starts
    // the engine through chkEnableTelemetryClick, while a saved "off" does nothing.
    m_telemetryCheck->setChecked(m_configFile->Read(Keys::Telemetry::Enabled));
}

void TMainForm::CreateTelemetryTestForm()
{
    // The telemetry test window, refreshing from the start.
    m_telemetryTestForm = new TTelemetryTestForm(this);
}

void TMainForm::chkEnableTelemetryClick()
{
    const bool on = m_telemetryCheck->isChecked();
    if (on) {
        // Statistics start from zero with each run of the engine.
        if (m_pluginManager)
            m_pluginManager->Stats().Reset();
        m_telemetryEngine->Start();
    } else {
        m_telemetryEngine->Stop();
    }
    m_configFile->Write(Keys::Telemetry::Enabled, on);
    // Dropping focus keeps later key presses from toggling the box by accident.
    m_telemetryCheck->clearFocus();
}

void TMainForm::cGameSelectorChange()
{
    if (!m_pluginManager)
        return;
    // The engine is stopped while the script is swapped, so no tick runs with a half-changed game.
    if (m_telemetryCheck->isChecked()) {
        m_telemetryEngine->Stop();
        m_pluginManager->Stats().Reset();
    }
    const int index = m_gameSelector->currentIndex();
    m_pluginManager->SetCurrentGame(index);
    // When the script fails to load, the engine stays stopped and the index is not saved, although
    // the manager has already been given the new index.
    if (!m_pluginManager->LoadGameScript(index))
        return;
    ClearUdpPatterns();
    // Telemetry flows only while the user has it switched on.
    if (m_telemetryCheck->isChecked())
        m_telemetryEngine->Start();
    // Saved only after a successful load, so start-up never restores a game whose script failed.
    m_configFile->Write(Keys::Telemetry::LastPlayedGameID, index);
}

void TMainForm::ReloadPluginsActionExecute()
{
    if (!m_pluginManager)
        return;
    m_telemetryEngine->Stop();
    m_pluginManager->Clear();
    // Blocks signals for the rest of the method, so removing, refilling and resetting the items
    // fires no change handler.
    const QSignalBlocker block(m_gameSelector);
    while (m_gameSelector->count() > 1)
        m_gameSelector->removeItem(1);
    m_pluginManager->LoadPlugins(m_gameSelector);
    // After a reload the placeholder is selected again and no game script is loaded until the user
    // picks one.
    m_gameSelector->setCurrentIndex(0);
    if (m_telemetryCheck->isChecked())
        m_telemetryEngine->Start();
}

void TMainForm::bShowTmTestClick()
{
    m_telemetryTestForm->show();
    m_telemetryTestForm->raise();
}

// Returns the top-left point for the panel, right-aligned to the window with a 6 px margin. If it
// fits right of the visible tabs and menus, its bottom lines up with the tab bar's bottom.
// Otherwise it goes just below the tab bar. Example: window 1000 wide, panel 300, tabs ending at
// 600, menus at 400: x = 694, which is at least 606, so it sits in the tab row; with tabs ending
// at 700 it drops below.
QPoint TMainForm::TelemetryPanelPlace() const
{
    constexpr int margin = 6;
    const QSize size = m_telemetryPanel->size();
    const QTabBar *bar = m_pageControl->tabBar();
    const QPoint barTop = bar->mapTo(this, QPoint(0, 0));
    int tabsRight = barTop.x();
    for (int i = 0; i < bar->count(); ++i)
        if (bar->isTabVisible(i))
            tabsRight = std::max(tabsRight, barTop.x() + bar->tabRect(i).right() + 1);
    int menuRight = 0;
    for (QAction *menu : menuBar()->actions())
        if (menu->isVisible())
            menuRight = std::max(menuRight,
                                 menuBar()->mapTo(this, menuBar()->actionGeometry(menu).topRight()).x() + 1);
    const int x = width() - size.width() - margin;
    const int pageTop = barTop.y() + bar->height();
    if (x >= std::max(tabsRight, menuRight) + margin)
        return {x, std::max(0, pageTop - size.height())};
    return {x, pageTop + margin};
}

void TMainForm::TelemetryActionExecute()
{
    m_telemetryShown = !m_telemetryShown;
    m_telemetryAction->setChecked(m_telemetryShown);
    // Placed for the window's size and tabs as they are now, unless the user put it elsewhere.
    if (!m_telemetryMoved && m_telemetryShown && !m_telemetryPanel->isVisible())
        m_telemetryPlace = TelemetryPanelPlace();
    const QPoint place = m_telemetryPlace;
    // Same x, but placed its own height above the window's top, so the panel slides in from out of
    // view.
    const QPoint above(place.x(), -m_telemetryPanel->height());
    // Parented to the panel so the findChildren loop below can find it. DeleteWhenStopped frees it
    // when it ends or is stopped.
    auto *slide = new QPropertyAnimation(m_telemetryPanel, "pos", m_telemetryPanel);
    slide->setDuration(kTelemetrySlideMs);
    if (m_telemetryShown) {
        // A panel still visible from an interrupted hide starts from where it stands, without
        // jumping.
        slide->setStartValue(m_telemetryPanel->isVisible() ? m_telemetryPanel->pos() : above);
        slide->setEndValue(place);
        if (!m_telemetryPanel->isVisible())
            m_telemetryPanel->move(above);
        m_telemetryPanel->show();
        m_telemetryPanel->raise();
        m_telemetryPanel->activateWindow();
    } else {
        slide->setStartValue(m_telemetryPanel->pos());
        slide->setEndValue(above);
        // Hidden at the end only when no later toggle showed it again; it keeps its place.
        connect(slide, &QPropertyAnimation::finished, this, [this, place] {
            if (!m_telemetryShown)
                m_telemetryPanel->hide();
            // Moving back to place after a completed hide means the next show can take its end
            // point from m_telemetryPlace.
            m_telemetryPanel->move(place);
        });
    }
    // A toggle during a slide stops the earlier one where it is.
    for (auto *running : m_telemetryPanel->findChildren<QPropertyAnimation *>(Qt::FindDirectChildrenOnly))
        if (running != slide)
            running->stop();
    slide->start(QAbstractAnimation::DeleteWhenStopped);
}
