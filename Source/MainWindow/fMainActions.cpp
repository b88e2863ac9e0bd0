/*
 * Builds the main window's actions, menus and global hotkey, and carries out what those actions
 * do. AddAction creates each shortcut action and wraps its handler in guarded, so a std::exception
 * is logged instead of leaving the Qt slot. CreateActions must run before CreateMenus, which puts
 * the same action objects on the menu bar; it uses the member pointers for most of them and finds
 * the rest by object name. Several handlers call std::function members (CenterizeHandler,
 * ShowPreferences, CheckForUpdates) that other code assigns, and they do nothing while those
 * members are empty. The hotkey path reads the stored key sequence, registers it, and debounces
 * presses through the memory cache.
 */
#include "MainWindow/fMain.h"
#include "MainWindow/fMainInternal.h"

#include "Devices/uDeviceManager.h"
#include "Foundation/Widgets/fInformationDialog.h"
#include "Foundation/uBrimConfigFile.h"
#include "Foundation/uConsts.h"
#include "Foundation/uLog.h"
#include "Foundation/uMemCache.h"
#include "Foundation/uSettingKeys.h"
#include "Pages/fWheelBase.h"
#include "Platform/SystemTools.h"
#include "Platform/Widgets/uGlobalHotkey.h"
#include "Plugins/fPluginStore.h"
#include "Services/fAbout.h"
#include "Services/fLogWindow.h"
#include "Services/fSerialPort.h"
#include "Services/fStats.h"

#include <QAction>
#include <QActionGroup>
#include <QDir>
#include <QKeySequence>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QUrl>

#include <chrono>
#include <utility>

using namespace MainFormShared;

namespace {

// After a centring run, further hotkey presses within this window only log a warning.
constexpr auto kCenterizeDebounce = std::chrono::milliseconds(10000);
// Key of the memory-cache entry that marks the debounce window; only its presence is tested, never
// its value.
const QString kCenterizeClick = QStringLiteral("CenterizeClick");
// The maker's web pages. None is known: the Home Page entry and the donation picture then open
// the local help instead.
const QString kHomePageUrl;
const QString kDonationUrl;

} // namespace

// The action is owned by the window and added to it, so its shortcut works even when no menu holds
// it. Its object name lets CreateMenus find it with findChild. The lambda stores the name pointer
// itself, so callers pass string literals that outlive the action.
QAction *TMainForm::AddAction(const char *name, const QString &caption, const QKeySequence &shortcut,
                              std::function<void()> handler)
{
    auto *action = new QAction(caption, this);
    action->setObjectName(QString::fromLatin1(name));
    action->setShortcut(shortcut);
    // The shortcuts work while the log window or a tool window has the focus too.
    action->setShortcutContext(Qt::ApplicationShortcut);
    connect(action, &QAction::triggered, this,
            [name, handler = std::move(handler)] { guarded(name, handler); });
    addAction(action);
    return action;
}

// Preferences, Check for Updates and Help keep no member pointer: CreateMenus finds them by object
// name, so those names must match the strings it looks up.
void TMainForm::CreateActions()
{
    AddAction("PreferencesAction", QStringLiteral("&Preferences"), QKeySequence(Qt::Key_F2),
              [this] { PreferencesActionExecute(); });
    AddAction("CheckUpdateAction", QStringLiteral("Check for Updates"), QKeySequence(Qt::Key_F12),
              [this] { CheckUpdateActionExecute(); });
    m_exitAction = AddAction("ExitAction", QStringLiteral("E&xit"), QKeySequence(Qt::ALT | Qt::Key_X),
                             [this] { ProgramExit(); });
    m_showLogAction = AddAction("ShowLogAction", QStringLiteral("Log"), QKeySequence(Qt::CTRL | Qt::Key_F9),
                                [this] { ShowLogActionExecute(); });
    m_showDebugAction = AddAction("ShowDebugAction", QStringLiteral("Debug"),
                                  QKeySequence(Qt::CTRL | Qt::Key_F12), [this] { ShowDebugActionExecute(); });
    AddAction("ShowHelpAction", QStringLiteral("Help"), QKeySequence(), [this] { ShowHelpActionExecute(); });
    m_showDevicesAction = AddAction("ShowDevicesAction", QStringLiteral("Show/Hide Devices"),
                                    QKeySequence(Qt::Key_F6), [this] { ShowDevicesActionExecute(); });
    // The menu's captions stand for the three actions whose own captions are their names.
    m_reloadPluginsAction =
        AddAction("ReloadPluginsAction", QStringLiteral("Reload"), QKeySequence(Qt::CTRL | Qt::Key_F5),
                  [this] { ReloadPluginsActionExecute(); });
    m_scriptEditorAction = AddAction("OpenScriptEditorAction", QStringLiteral("Script Editor"),
                                     QKeySequence(Qt::Key_F9), [this] { OpenScriptEditorActionExecute(); });
    m_telemetryAction = AddAction("TelemetryAction", QStringLiteral("Telemetry"),
                                  QKeySequence(Qt::CTRL | Qt::Key_T), [this] { TelemetryActionExecute(); });
    m_bootloaderAction = AddAction("EnterBootloader", QStringLiteral("EnterBootloader"),
                                   QKeySequence(Qt::CTRL | Qt::Key_F2), [this] { EnterBootloaderExecute(); });
    // These four toggle a window or tab, so they show a check mark; ShowLogActionExecute and
    // SetTabShown keep it in step.
    for (QAction *a : {m_showLogAction, m_showDebugAction, m_scriptEditorAction, m_telemetryAction})
        a->setCheckable(true);

    // The group makes the two theme entries exclusive, so checking one unchecks the other. The
    // window is its parent, so it lives as long as the window does.
    auto *themeGroup = new QActionGroup(this);
    m_themeDark = new QAction(QStringLiteral("Dark"), this);
    m_themeDark->setObjectName(QStringLiteral("mnuThemeDark"));
    m_themeLight = new QAction(QStringLiteral("Light"), this);
    m_themeLight->setObjectName(QStringLiteral("mnuThemeLight"));
    for (QAction *a : {m_themeDark, m_themeLight}) {
        a->setCheckable(true);
        themeGroup->addAction(a);
    }
    // triggered carries no theme, so each entry passes its own constant to ThemeSelect.
    connect(m_themeDark, &QAction::triggered, this,
            [this] { guarded("ThemeSelect", [this] { ThemeSelect(ttDark); }); });
    connect(m_themeLight, &QAction::triggered, this,
            [this] { guarded("ThemeSelect", [this] { ThemeSelect(ttLight); }); });
}

// The menu behind the first tab, in its order; Preferences and the boot loader stand on the bar.
void TMainForm::CreateMenus()
{
    // AddAction parents its actions to the window, so a search of direct children finds them.
    const auto find = [this](const char *name) {
        return findChild<QAction *>(QString::fromLatin1(name), Qt::FindDirectChildrenOnly);
    };
    const auto menu = [this](const char *objectName, const QString &title) {
        QMenu *m = menuBar()->addMenu(title);
        m->setObjectName(QString::fromLatin1(objectName));
        return m;
    };
    // Adds an item that shows a tool window, raises it and gives it focus. The window pointer is
    // captured when CreateMenus runs, so m_formStats, m_formComPort, m_formPlugins and m_formAbout
    // must already exist by then.
    const auto showAction = [this](QMenu *in, const char *objectName, const QString &text, QWidget *window) {
        QAction *action = in->addAction(text);
        action->setObjectName(QString::fromLatin1(objectName));
        connect(action, &QAction::triggered, this, [objectName, window] {
            guarded(objectName, [window] {
                window->show();
                window->raise();
                window->activateWindow();
            });
        });
    };

    // Menus appear on the bar from left to right in the order they are added here.
    menu("FileMenu", QStringLiteral("&File"))->addAction(m_exitAction);
    QMenu *themes = menu("mnuThemes", QStringLiteral("Themes"));
    themes->addAction(m_themeDark);
    themes->addAction(m_themeLight);

    QMenu *window = menu("WindowMenu", QStringLiteral("Window"));
    window->addAction(m_showLogAction);
    window->addAction(m_showDebugAction);
    window->addAction(m_scriptEditorAction);
    window->addSeparator();
    window->addAction(m_telemetryAction);
    window->addSeparator();
    showAction(window, "ShowStatsAction", QStringLiteral("Device Stats"), m_formStats);
    window->addAction(m_showDevicesAction);
    window->addSeparator();
    showAction(window, "ShowComPortAction", QStringLiteral("Serial Port"), m_formComPort);
    menuBar()->addSeparator();

    QMenu *plugins = menu("PluginsMenu", QStringLiteral("Plugins"));
    plugins->addAction(m_reloadPluginsAction);
    plugins->addSeparator();
    showAction(plugins, "PluginStoreAction", QStringLiteral("Plugin Store"), m_formPlugins);
    menuBar()->addSeparator();
    // Preferences and the boot loader are direct bar entries that trigger at once, without opening
    // a drop-down menu.
    menuBar()->addAction(find("PreferencesAction"));
    menuBar()->addSeparator();
    menuBar()->addAction(m_bootloaderAction);

    QMenu *help = menu("HelpMenu", QStringLiteral("&Help"));
    help->addAction(find("ShowHelpAction"));
    QAction *home = help->addAction(QStringLiteral("Home Page"));
    home->setObjectName(QStringLiteral("mnuHomePage"));
    connect(home, &QAction::triggered, this,
            [this] { guarded("mnuHomePageClick", [this] { mnuHomePageClick(); }); });
    help->addAction(find("CheckUpdateAction"));
    showAction(help, "ShowAboutAction", QStringLiteral("About"), m_formAbout);
}

// The boot-loader command to the device of the page on show; pages without one do nothing.
void TMainForm::EnterBootloaderExecute()
{
    // BootloaderTarget turns the tag of the page on show into an optional device-and-object pair.
    // m_activePageTag is read with an atomic load, and PageControlChange stores it.
    const auto target = BootloaderTarget(m_activePageTag.load());
    if (!target)
        return;
    auto [device, obj] = *target;
    SendEnterBootloader(*device, obj);
    // Only a device whose HidDev() is set gets the re-plug prompt after the command.
    if (device->HidDev())
        ShowInfoDialog(QStringLiteral("Please re-plug to enter Booloader mode."));
}

// Needs m_configFile to be ready. Each activation of the hotkey runs HotkeyPressed inside guarded.
void TMainForm::CreateHotkey()
{
    m_hotkey = new TGlobalHotkey(this);
    connect(m_hotkey, &TGlobalHotkey::activated, this,
            [this] { guarded("Hotkey", [this] { HotkeyPressed(); }); });
    RegHotkey(m_configFile->Read(Keys::Base::CenterizeHotkey));
}

// The old registration is dropped first, so a second call replaces the key rather than adding one,
// and an empty string leaves no hotkey. The text is parsed in portable form, such as
// "Ctrl+Shift+C".
void TMainForm::RegHotkey(const QString &hk)
{
    m_hotkey->Unregister();
    if (!hk.isEmpty())
        m_hotkey->Register(QKeySequence::fromString(hk, QKeySequence::PortableText));
}

void TMainForm::HotkeyPressed()
{
    // Example: a press at 0 s runs the handler and sets the entry for 10 s, a press at 4 s only
    // logs a warning, and a press at 11 s runs again. The entry is set even when CenterizeHandler
    // is empty, so the debounce still applies.
    if (MemCache().Contains(kCenterizeClick)) {
        LogMsg(LogLevel::Warn, QStringLiteral("Hotkey pressed too quick"), true);
        return;
    }
    // The centring button may be disabled: run its handler, not its click.
    if (CenterizeHandler)
        CenterizeHandler();
    MemCache().SetValue(kCenterizeClick, QStringLiteral("1"), kCenterizeDebounce);
}

void TMainForm::PreferencesActionExecute()
{
    if (ShowPreferences)
        ShowPreferences();
}

void TMainForm::CheckUpdateActionExecute()
{
    if (CheckForUpdates)
        CheckForUpdates();
}

// A visible log window is hidden; otherwise ShowLogWindow is called. The check mark is then read
// back from the window's real visibility instead of being flipped, so it stays correct if the
// window was closed some other way.
void TMainForm::ShowLogActionExecute()
{
    if (m_logForm && m_logForm->isVisible())
        m_logForm->hide();
    else
        ShowLogWindow();
    m_showLogAction->setChecked(m_logForm && m_logForm->isVisible());
}

// Flips the tab's visibility, and SetTabShown updates the matching Window item's check mark at the
// same time.
void TMainForm::ShowDebugActionExecute()
{
    SetTabShown("TabDebug", !TabShown("TabDebug"));
}

void TMainForm::OpenScriptEditorActionExecute()
{
    SetTabShown("TabScripting", !TabShown("TabScripting"));
}

void TMainForm::ShowHelpActionExecute()
{
    // Points at the local help file's intro anchor.
    QUrl url = QUrl::fromLocalFile(m_helpFile);
    url.setFragment(QStringLiteral("intro"));
    if (OpenUrl(url))
        return;
    // No browser took it (none installed, or no desktop to ask): say where the help is, and what
    // is missing when that is known.
    QString why = MissingUrlOpener();
    if (why.isEmpty())
        why = QStringLiteral("no program to show it was found");
    // The box is opened without blocking and deletes itself when closed, so the handler returns at
    // once. The user can select the path text to copy it.
    auto *box = new QMessageBox(QMessageBox::Information, ApplicationTitle(),
                                QStringLiteral("The help could not be opened: %1.\n\n"
                                               "Open this file in a web browser:\n%2")
                                    .arg(why, QDir::toNativeSeparators(m_helpFile)),
                                QMessageBox::Ok, this);
    box->setObjectName(QStringLiteral("HelpUnavailableBox"));
    box->setTextInteractionFlags(Qt::TextSelectableByMouse);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
}

// An empty URL falls back to the local help, and donateMeClick does the same with the donation
// URL.
void TMainForm::mnuHomePageClick()
{
    if (kHomePageUrl.isEmpty())
        ShowHelpActionExecute();
    else
        OpenUrl(QUrl(kHomePageUrl));
}

void TMainForm::donateMeClick()
{
    if (kDonationUrl.isEmpty())
        ShowHelpActionExecute();
    else
        OpenUrl(QUrl(kDonationUrl));
}

// The device manager's limiter throttles this action: a trigger while the limiter runs is dropped;
// otherwise the limiter starts and RunSliders runs.
void TMainForm::ShowDevicesActionExecute()
{
    TDelayer &cooldown = m_deviceManager->Limiter();
    if (cooldown.Running())
        return;
    cooldown.Start();
    RunSliders();
}
