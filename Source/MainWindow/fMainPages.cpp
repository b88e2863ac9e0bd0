#include "MainWindow/fMain.h"
#include "MainWindow/fMainHintTexts.h"
#include "MainWindow/fMainInternal.h"

#include "Devices/uDevTypes.h"
#include "Devices/uDeviceConsts.h"
#include "Foundation/uBrimConfigFile.h"
#include "Foundation/uSettingKeys.h"
#include "MainWindow/uHidIntake.h"
#include "Pages/fAdapter.h"
#include "Pages/fBLEConfig.h"
#include "Pages/fButtonBox.h"
#include "Pages/fDirectDrive.h"
#include "Pages/fHandbrake.h"
#include "Pages/fHardware.h"
#include "Pages/fMotion.h"
#include "Pages/fPedal.h"
#include "Pages/fShifterNew.h"
#include "Pages/fWheel.h"
#include "Pages/fWheelBase.h"
#include "Pages/uShapingChart.h"
#include "Pages/uShapingPage.h"
#include "Plugins/fScriptEditor.h"

#include <QAction>
#include <QLayout>
#include <QTabBar>
#include <QTabWidget>
#include <QVBoxLayout>

#include <functional>
#include <initializer_list>
#include <utility>

using namespace MainFormShared;

namespace {

struct PageDef
{
    const char *objectName;
    const char *caption;
    int tag;
};

// Pages in tab order, with the tags that tie a page to its device.
constexpr PageDef kPages[] = {
    {"TabBase", "Base", PageTags::Base},
    {"TabDD", "Direct Drive", PageTags::Base},
    {"TabHardware", "Hardware", PageTags::Hardware},
    {"TabPedal", "Pedal", PageTags::Pedal},
    {"TabHandbrake", "Handbrake", PageTags::Handbrake},
    {"TabShifter", "Shifter", PageTags::Shifter},
    {"TabWheel", "Wheel", PageTags::Wheel},
    {"TabButtonBox", "Button Box", PageTags::ButtonBox},
    {"TabAdapter", "Adapter", PageTags::Adapter},
    {"TabMotion", "Motion", PageTags::Motion},
    {"TabDebug", "Debug", PageTags::Debug},
    {"TabScripting", "Scripting", PageTags::Scripting},
};
const char *const kTagProperty = "tag";

// Pages that share a tag are one device's twins (Base and Direct Drive), of which one tab shows at a
// time: each is as wide as the widest of them, so that a swap on the base's arrival or departure
// leaves every tab where it stood, and a click lands on the tab that was under the pointer.
class TPageTabBar : public QTabBar
{
public:
    using QTabBar::QTabBar;

protected:
    QSize tabSizeHint(int index) const override
    {
        return Widest(index, [this](int i) { return QTabBar::tabSizeHint(i); });
    }
    QSize minimumTabSizeHint(int index) const override
    {
        return Widest(index, [this](int i) { return QTabBar::minimumTabSizeHint(i); });
    }

private:
    QSize Widest(int index, const std::function<QSize(int)> &hint) const
    {
        QSize size = hint(index);
        const auto *pages = qobject_cast<const QTabWidget *>(parentWidget());
        if (!pages || !pages->widget(index))
            return size;
        const QVariant tag = pages->widget(index)->property(kTagProperty);
        for (int i = 0; i < count(); ++i)
            if (i != index && pages->widget(i) && pages->widget(i)->property(kTagProperty) == tag)
                size = size.expandedTo(hint(i));
        return size;
    }
};

class TPageControl : public QTabWidget
{
public:
    explicit TPageControl(QWidget *parent) : QTabWidget(parent)
    {
        auto *bar = new TPageTabBar(this);
        // Qt's own name for a tab widget's bar: the click log reports a click on it as one on the
        // page control, as with the bar Qt makes.
        bar->setObjectName(QStringLiteral("qt_tabwidget_tabbar"));
        setTabBar(bar);
    }
};

} // namespace

void TMainForm::CreatePages()
{
    m_pageControl = new TPageControl(this);
    m_pageControl->setObjectName(QStringLiteral("PageControl"));
    connect(m_pageControl, &QTabWidget::currentChanged, this,
            [this](int) { guarded("PageControlChange", [this] { PageControlChange(); }); });
    for (const PageDef &def : kPages) {
        auto *page = new QWidget(m_pageControl);
        page->setObjectName(QString::fromLatin1(def.objectName));
        page->setProperty(kTagProperty, def.tag);
        // Its show event runs the page's show handler.
        page->installEventFilter(this);
        new QVBoxLayout(page);
        m_pageControl->addTab(page, QString::fromLatin1(def.caption));
    }
    setCentralWidget(m_pageControl);
}

void TMainForm::PageControlChange()
{
    // A page brought to the front while its tab is hidden (the Base page by the base's side panel
    // while a direct-drive base holds the Direct Drive tab) gives way to its twin whose tab shows.
    const int current = m_pageControl->currentIndex();
    if (current >= 0 && !m_pageControl->isTabVisible(current)) {
        const int tag = PageTag(m_pageControl->widget(current));
        for (int i = 0; i < m_pageControl->count(); ++i)
            if (i != current && m_pageControl->isTabVisible(i) && PageTag(m_pageControl->widget(i)) == tag) {
                m_pageControl->setCurrentIndex(i); // runs this handler again for the twin
                return;
            }
    }
    if (m_statusPanels)
        m_statusPanels->SetText(2, QString());
    m_activePageTag = PageTag(m_pageControl->currentWidget());
    // The firmware panel and the filter limits follow the page.
    TWakeTimer::WakeOnActivity();
}

void TMainForm::SetPageShowHandler(const QString &pageName, std::function<void()> handler)
{
    m_pageShowHandlers[pageName] = std::move(handler);
}

void TMainForm::RunPageShowHandler(QWidget *page)
{
    const auto it = m_pageShowHandlers.find(page->objectName());
    if (it != m_pageShowHandlers.end() && it->second)
        guarded(qPrintable(page->objectName() + QStringLiteral("Show")), [&] { it->second(); });
}

void TMainForm::InstallPageShowHandlers()
{
    // The page-show handlers (device pages built elsewhere add theirs with SetPageShowHandler).
    // The Base, Direct Drive and Hardware pages' own show events run theirs; the Scripting page
    // holds its editor from the start.
    using DeviceOf = TvDevice *(*)();
    const std::pair<const char *, DeviceOf> selectOnShow[] = {
        {"TabPedal", [] { return PedalDevice; }},
        {"TabHandbrake", [] { return HandbrakeDevice; }},
        {"TabShifter", [] { return ShifterDevice; }},
        {"TabMotion", [] { return MotionDevice; }},
        {"TabWheel", []() -> TvDevice * { return WheelDevice; }},
        {"TabButtonBox", [] { return ButtonBoxDevice; }},
        // The adapter too: an adapter connected before the first visit is shown on it.
        {"TabAdapter", [] { return AdapterDevice; }},
    };
    for (const auto &[page, deviceOf] : selectOnShow)
        SetPageShowHandler(QString::fromLatin1(page), [deviceOf = deviceOf] {
            if (TvDevice *device = deviceOf())
                device->SelectDevice(true);
        });
    // The Debug page: the next version reply of the wheel base starts the profile load. (Its frame
    // is placed there by the page that builds it.)
    SetPageShowHandler(QStringLiteral("TabDebug"), [] {
        if (WheelBaseDevice)
            WheelBaseDevice->RequestQ.SetValue(QStringLiteral("VersionOnly"), QStringLiteral("0"));
    });
}

int TMainForm::PageTag(const QWidget *page)
{
    return page ? page->property(kTagProperty).toInt() : 0;
}

QWidget *TMainForm::Page(const char *objectName) const
{
    return m_pageControl->findChild<QWidget *>(QString::fromLatin1(objectName));
}

bool TMainForm::TabShown(const char *pageName) const
{
    return m_pageControl->isTabVisible(m_pageControl->indexOf(Page(pageName)));
}

// A tab and its Window menu item's check mark together.
void TMainForm::SetTabShown(const char *pageName, bool shown)
{
    m_pageControl->setTabVisible(m_pageControl->indexOf(Page(pageName)), shown);
    QAction *item = qstrcmp(pageName, "TabDebug") == 0 ? m_showDebugAction : m_scriptEditorAction;
    item->setChecked(shown);
    // The window states are saved by the control tick.
    TWakeTimer::WakeOnActivity();
}

void TMainForm::UpdateBaseTabs()
{
    QWidget *base = Page("TabBase");
    QWidget *dd = Page("TabDD");
    const bool directDrive = WheelBaseDevice && WheelBaseDevice->IsDirectDrive();
    QWidget *shown = directDrive ? dd : base;
    const bool wasActive = m_pageControl->currentWidget() == (directDrive ? base : dd);
    m_pageControl->setTabVisible(m_pageControl->indexOf(shown), true);
    if (wasActive)
        m_pageControl->setCurrentWidget(shown);
    m_pageControl->setTabVisible(m_pageControl->indexOf(directDrive ? base : dd), false);
}

void TMainForm::CreateDeviceFrames()
{
    auto *shifterPage = Page("TabShifter");
    m_frameShifter = new TFrameShifter(shifterPage);
    shifterPage->layout()->addWidget(m_frameShifter);
    m_frameShifter->SetSuspendedFlag(&Suspended);
    // The device monitor leaves the calibration's controls to the page while it calibrates or diagnoses.
    ShifterCalibrating = [this] { return m_frameShifter->IsCalibrating() || m_frameShifter->IsDiagnosing(); };
    m_frameShifter->SetTheme(ActiveTheme);
    connect(this, &TMainForm::ThemeChanged, m_frameShifter,
            [this] { guarded("ThemeChanged", [this] { m_frameShifter->SetTheme(ActiveTheme); }); });
    auto *buttonBoxPage = Page("TabButtonBox");
    m_frameButtonBox = new TFrameButtonBox(buttonBoxPage);
    buttonBoxPage->layout()->addWidget(m_frameButtonBox);
    auto *wheelPage = Page("TabWheel");
    m_frameWheel = new TFrameWheel(wheelPage);
    wheelPage->layout()->addWidget(m_frameWheel);
    m_frameWheel->SetTheme(ActiveTheme);
    connect(this, &TMainForm::ThemeChanged, m_frameWheel,
            [this] { guarded("ThemeChanged", [this] { m_frameWheel->SetTheme(ActiveTheme); }); });
    auto *motionPage = Page("TabMotion");
    m_frameMotion = new TFrameMotion(motionPage);
    motionPage->layout()->addWidget(m_frameMotion);
    auto *adapterPage = Page("TabAdapter");
    m_frameAdapter = new TFrameAdapter(adapterPage);
    adapterPage->layout()->addWidget(m_frameAdapter);
    // The Base page owns the wheel base's device object and handles its reports; the Hardware
    // page's controls are its own.
    auto *hardwarePage = Page("TabHardware");
    m_frameHardware = new TFrameHardware(hardwarePage);
    hardwarePage->layout()->addWidget(m_frameHardware);
    TWheelBaseHost baseHost;
    baseHost.WheelBaseConnecting = &WheelBaseConnecting;
    baseHost.AckCount = &AckCount;
    baseHost.WaitingGeneralConfig = &WaitingGeneralConfig;
    baseHost.ActiveTheme = [this] { return ActiveTheme; };
    baseHost.ReconnectWheelBase = [this] {
        if (m_intake)
            m_intake->ReconnectWheelBase();
    };
    auto *basePage = Page("TabBase");
    m_frameBase = new TFrameBase(std::move(baseHost), m_frameHardware, basePage);
    basePage->layout()->addWidget(m_frameBase);
    CenterizeHandler = [this] { m_frameBase->btnCenterizeClick(); };
    connect(this, &TMainForm::ThemeChanged, m_frameBase,
            [this] { guarded("ThemeChanged", [this] { m_frameBase->ThemeSwitched(); }); });
    m_framePedal = new TFramePedal(Page("TabPedal"));
    Page("TabPedal")->layout()->addWidget(m_framePedal);
    m_frameHandbrake = new TFrameHandbrake(Page("TabHandbrake"));
    Page("TabHandbrake")->layout()->addWidget(m_frameHandbrake);
    for (TShapingPage *shaping : std::initializer_list<TShapingPage *>{m_framePedal, m_frameHandbrake}) {
        shaping->Chart()->SetTextColor(m_textColor);
        connect(this, &TMainForm::ThemeChanged, shaping, [shaping](int, const QColor &text) {
            guarded("ThemeChanged", [shaping, &text] { shaping->Chart()->SetTextColor(text); });
        });
    }
}

void TMainForm::CreateDirectDriveFrame()
{
    // The Direct Drive page works through the Base page's wheel-base object.
    TDirectDriveHost ddHost;
    ddHost.ShowGroupHint = [this](QWidget *group) {
        const bool filter = group->objectName() == QLatin1String("GroupFilter");
        GroupBoxShowHint(group, filter ? HintLowPassFilter : HintUserEffect, 3500, 40, -10);
    };
    // The same test as the Base page's picture; on this page it walks the direct-drive range.
    ddHost.OpenAnimationTest = [this] { DstImgDblClick(); };
    auto *ddPage = Page("TabDD");
    m_frameDirectDrive = new TFrameDirectDrive(m_frameBase, std::move(ddHost), ddPage);
    ddPage->layout()->addWidget(m_frameDirectDrive);
    m_pageControl->setTabVisible(m_pageControl->indexOf(ddPage),
                                 m_configFile->Read(Keys::Debug::EnableDirectDriveTab));
    connect(this, &TMainForm::ThemeChanged, m_frameDirectDrive,
            [this] { guarded("ThemeChanged", [this] { m_frameDirectDrive->ThemeSwitched(); }); });
    for (QWidget *w : m_frameDirectDrive->findChildren<QWidget *>())
        SetupTooltip(w);
    // Last on the tab, hidden: the Bluetooth frame the (disabled) wireless set-up would show.
    auto *frameBLE = new TFrameBLE(m_frameDirectDrive, ddPage);
    ddPage->layout()->addWidget(frameBLE);
    m_frameDirectDrive->SetWirelessFrame(frameBLE);
}

void TMainForm::CreateScriptEditor()
{
    auto *scriptingPage = Page("TabScripting");
    m_scriptEditor = new TScriptEditForm(scriptingPage);
    scriptingPage->layout()->addWidget(m_scriptEditor);
    connect(this, &TMainForm::ThemeChanged, m_scriptEditor, [this](int theme) {
        guarded("ThemeChanged", [this, theme] { m_scriptEditor->ApplyTheme(theme); });
    });
}
