/*
 * Creates the main window's tool windows and modal dialogs, and wires the tuning pages' extra
 * controls. The settings, PID, axis and wheel-animation dialogs are built on demand as unique_ptrs
 * and run with exec, so each lives only for one call. The settings and animation dialogs get a
 * host struct of pointers and lambdas into the window in place of the window itself. ShowLogWindow
 * creates the log form lazily, sizes it for the screen, honours the saved state once at start-up
 * and attaches it to the sticky-tools helper. CreateTuningWindows throws if a group box listed in
 * kGroupHints is missing.
 */
#include "MainWindow/fMain.h"
#include "MainWindow/fMainInternal.h"

#include "Devices/uDevTypes.h"
#include "Foundation/uBrimConfigFile.h"
#include "Foundation/uSettingKeys.h"
#include "MainWindow/fSettings.h"
#include "Pages/fAxes.h"
#include "Pages/fDebugWindow.h"
#include "Pages/fDirectDrive.h"
#include "Pages/fHandbrake.h"
#include "Pages/fHardware.h"
#include "Pages/fHiddenConfig.h"
#include "Pages/fPedal.h"
#include "Pages/fTestWheelAnim.h"
#include "Pages/fWheelBase.h"
#include "Pages/uDevicePage.h"
#include "Pages/uShapingChart.h"
#include "Pages/uShapingPage.h"
#include "Plugins/fPluginStore.h"
#include "Services/AQPStickyTools.h"
#include "Services/fAbout.h"
#include "Services/fLogWindow.h"
#include "Services/fSerialPort.h"
#include "Services/fStats.h"
#include "Services/uGroupBoxEx.h"
#include "Services/uWindowPlacement.h"

#include <QAction>
#include <QComboBox>
#include <QLabel>
#include <QLayout>
#include <QLineSeries>
#include <QPushButton>
#include <QScreen>
#include <QSlider>
#include <QTabWidget>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

using namespace MainFormShared;

namespace {

// The log window's width, and the least it gives up to on a narrow screen (its lines' times and
// the start of their text still show).
constexpr int kLogWidth = 330;
constexpr int kLogLeastWidth = 240;

} // namespace

void TMainForm::CreateToolWindows()
{
    m_formAbout = new TFormAbout(this);
    m_formComPort = new TFormComPort({}, this);
    m_formStats = new TFormStats(this);
    // The store fetches nothing until it is shown.
    m_formPlugins = new TFormPlugins(this);
}

TFormLog *TMainForm::CreateLogForm()
{
    return new TFormLog(this);
}

void TMainForm::ShowLogWindow()
{
    // Created on the first call only; later calls reuse the same form.
    if (m_logForm == nullptr)
        m_logForm = CreateLogForm();
    // On a screen too narrow for both side by side (1366 wide) the log window gives up width, so
    // that it docks beside the main window instead of over its right edge.
    const QRect area = screen() ? screen()->availableGeometry() : QRect();
    // With no screen, or an empty available area, the full 330 is used. Otherwise the helper gets
    // the screen width, the frame width and the frame border, which is frame width minus client
    // width.
    const int width = area.isEmpty()
                          ? kLogWidth
                          : WindowPlacement::DockedLogWidth(area.width(), frameGeometry().width(),
                                                            frameGeometry().width() - this->width(),
                                                            kLogWidth, kLogLeastWidth);
    // The minimum is never above 330, while the maximum allows widening to 600; the height always
    // matches the main window's.
    m_logForm->setMinimumSize(std::min(width, kLogWidth), height());
    m_logForm->setMaximumSize(600, height());
    m_logForm->resize(width, height());
    // Only the first call follows the saved window state; clearing Startup makes every later call
    // show the window.
    if (Startup) {
        if (m_configFile->Read(Keys::Window::RestoreLastWindowStates) &&
            m_configFile->Read(Keys::WindowState::LogWindow))
            m_logForm->show();
        Startup = false;
    } else {
        m_logForm->show();
    }
    // The action is only ever checked here, never unchecked.
    if (m_showLogAction && m_logForm->isVisible())
        m_showLogAction->setChecked(true);
    // The helper is created once; Attach and Autorun run on every call.
    if (m_stickyTools == nullptr)
        m_stickyTools = new TAQPStickyTools(this);
    m_stickyTools->Attach(m_logForm);
    m_stickyTools->Autorun();
    // Its shown state is saved by the control tick.
    TWakeTimer::WakeOnActivity();
}

void TMainForm::CreateTuningWindows()
{
    auto *debugPage = Page("TabDebug");
    // The debug frame reads its values from the wheel base page's diagnostics.
    m_frameDebug = new TFrameDebug(m_frameBase->Diagnostics(), debugPage);
    debugPage->layout()->addWidget(m_frameDebug);
    // Its values are the wheel base's: they go with it.
    connect(m_frameBase, &TDevicePage::DevicePresenceChanged, m_frameDebug, [this](bool held) {
        // Only losing the device changes the frame; gaining one leaves it as it is.
        if (!held)
            guarded("DebugNoDevice", [this] { m_frameDebug->ShowNoDevice(); });
    });
    // Read once at creation; changing the setting later does not show or hide the button.
    m_frameHardware->btnPIDConfig->setVisible(m_configFile->Read(Keys::Experimental::EnablePIDConfig));
    connect(m_frameHardware->btnPIDConfig, &QPushButton::clicked, this,
            [this] { guarded("btnPIDConfigClick", [this] { btnPIDConfigClick(); }); });
    // The double click and the release are handled, and consumed, in eventFilter.
    m_frameBase->DstImg->installEventFilter(this);
    m_frameBase->donateMe->installEventFilter(this);
    for (std::size_t row = 0; row < std::size(kGroupHints); ++row) {
        const GroupHintDef &def = kGroupHints[row];
        auto *box = Page(def.page)->findChild<TBrimGroupBox *>(QString::fromLatin1(def.group));
        if (box == nullptr)
            throw std::logic_error(std::string("no hint group ") + def.group);
        // The row index lets eventFilter look up the text, delay and offsets when the box's icon
        // is clicked.
        box->setProperty(kGroupHintProperty, static_cast<uint>(row));
        box->installEventFilter(this);
    }
    // Each call builds a new settings dialog, which is destroyed when exec returns.
    ShowPreferences = [this] { CreatePreferencesForm()->exec(); };
    connect(m_framePedal->bConfigAxes, &QPushButton::clicked, this,
            [this] { guarded("bConfigAxesClick", [this] { bConfigAxesClick(); }); });
}

std::unique_ptr<TFormSettings> TMainForm::CreatePreferencesForm()
{
    TSettingsHost host;
    host.WheelBase = WheelBaseDevice;
    host.Pedals = PedalDevice;
    host.Handbrake = HandbrakeDevice;
    host.BasePage = m_frameBase;
    // A pointer, so the dialog changes the window's own flag, not a copy.
    host.WaitingGeneralConfig = &WaitingGeneralConfig;
    host.PedalAxisIndex = [this] { return m_framePedal->cPedalAxis->currentIndex(); };
    host.ClearLiveTraces = [this] {
        for (TShapingPage *page : std::initializer_list<TShapingPage *>{m_framePedal, m_frameHandbrake})
            page->Chart()->TraceSeries()->clear();
    };
    host.RegHotkey = [this](const QString &hk) { RegHotkey(hk); };
    host.SetMaxAngleMaximum = [this](int maximum) { m_frameBase->sMaxAngle->setMaximum(maximum); };
    return std::make_unique<TFormSettings>(std::move(host), this);
}

std::unique_ptr<TPIDControllerForm> TMainForm::CreatePIDControllerForm()
{
    return std::make_unique<TPIDControllerForm>(*m_frameBase, this);
}

std::unique_ptr<TAxisConfigForm> TMainForm::CreateAxisConfigForm()
{
    return std::make_unique<TAxisConfigForm>(PedalDevice, this);
}

std::unique_ptr<TFormWheelAnimTest> TMainForm::CreateWheelAnimTest()
{
    TWheelAnimHost host;
    host.MainWindow = this;
    host.WheelBasePresent = [] { return WheelBaseDevice && WheelBaseDevice->HidDev(); };
    host.MaxAngleMin = [this] { return m_frameBase->sMaxAngle->minimum(); };
    host.MaxAngleMax = [this] { return m_frameBase->sMaxAngle->maximum(); };
    // True only while the page tagged "TabDD" is the current tab.
    host.DirectDriveActive = [this] { return m_pageControl->currentWidget() == Page("TabDD"); };
    // The Direct Drive page's own pictures while it is the active page.
    host.DrawWheel = [this](std::int64_t pos, int maxAngle, bool directDrive) {
        TBaseControls *page = directDrive ? static_cast<TBaseControls *>(m_frameDirectDrive)
                                          : static_cast<TBaseControls *>(m_frameBase);
        page->DoWheelRotation(pos, maxAngle, directDrive, ActiveTheme);
    };
    host.SetupTooltip = [this](QWidget *w) { SetupTooltip(w); };
    return std::make_unique<TFormWheelAnimTest>(std::move(host), this);
}

void TMainForm::btnPIDConfigClick()
{
    // The temporary dialog is destroyed at the end of this statement, after exec returns.
    CreatePIDControllerForm()->exec();
}

void TMainForm::bConfigAxesClick()
{
    CreateAxisConfigForm()->exec();
}

void TMainForm::DstImgDblClick()
{
    CreateWheelAnimTest()->exec();
}
