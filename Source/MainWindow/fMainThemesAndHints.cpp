/*
 * Theme switching, hint balloons and the main window's central event filter. ThemeSelect updates
 * the menu checks, skin, cursor, saved setting and banner colours, then announces the change
 * through ThemeChanged. SetupTooltip gives sliders a position hint while they are dragged. Range
 * selectors (widgets with both Position1 and Position2 properties) and progress bars get this
 * window as an event filter instead. eventFilter then dispatches by watched widget and event type
 * to guarded handlers: group-box icon clicks, the donate label, the wheel image, page shows, the
 * game-effects hover timer, panel dragging, device-panel clicks, tool tips and range-selector
 * changes. The hint template changes between white-top and white-bottom as the call path differs.
 */
#include "MainWindow/fMain.h"
#include "MainWindow/fMainInternal.h"

#include "Foundation/Widgets/uUtilsUi.h"
#include "Foundation/uBrimConfigFile.h"
#include "Foundation/uConsts.h"
#include "Foundation/uSettingKeys.h"
#include "Pages/fAdapter.h"
#include "Pages/fButtonBox.h"
#include "Pages/fDebugWindow.h"
#include "Pages/fHandbrake.h"
#include "Pages/fHardware.h"
#include "Pages/fMotion.h"
#include "Pages/fPedal.h"
#include "Pages/fShifterNew.h"
#include "Pages/fWheel.h"
#include "Pages/fWheelBase.h"
#include "Platform/uDebugger.h"
#include "Plugins/fScriptEditor.h"
#include "Services/uFadeLabel.h"
#include "Services/uGroupBoxEx.h"
#include "Services/uHintBalloon.h"
#include "Services/uSkinManager.h"

#include <QAbstractSlider>
#include <QAction>
#include <QComboBox>
#include <QCursor>
#include <QLabel>
#include <QMouseEvent>
#include <QProgressBar>
#include <QSlider>
#include <QStyleOptionSlider>
#include <QTabWidget>

#include <initializer_list>

using namespace MainFormShared;

namespace {

// How long a hover hint stays.
constexpr int kHintHidePauseMs = 2500;

} // namespace

void TMainForm::SkinManagerActivate()
{
    SetSkinDirectory(AppDir() + QStringLiteral("skins"));
}

// A value other than ttDark or ttLight still sets ActiveTheme and emits ThemeChanged, but leaves
// both menu items unchecked, applies no skin or cursor, writes nothing and keeps the text colour
// white.
void TMainForm::ThemeSelect(int value)
{
    // White is the default; only the light theme switches the text colour to black.
    m_textColor = Qt::white;
    m_themeDark->setChecked(value == ttDark);
    m_themeLight->setChecked(value == ttLight);
    ActiveTheme = value;
    if (value == ttDark) {
        SetThemeCursor(1);
        ApplySkin(QStringLiteral("Dark"));
        m_configFile->Write(Keys::Themes::Active, int(ttDark));
    } else if (value == ttLight) {
        ApplySkin(QStringLiteral("Light"));
        SetThemeCursor(2);
        m_configFile->Write(Keys::Themes::Active, int(ttLight));
        m_textColor = Qt::black;
    }
    // Combo boxes set their own cursor, so they follow the theme one by one.
    for (int i = 0; i < m_pageControl->count(); ++i)
        ForEachControl(m_pageControl->widget(i), [](QWidget *w) {
            if (qobject_cast<QComboBox *>(w))
                w->setCursor(ThemeCursorShape());
        });
    // The banners' title fonts in the theme's text colour (the Direct Drive page's banner too).
    for (TFadeLabel *banner : findChildren<TFadeLabel *>(QStringLiteral("InfoText"))) {
        // Only font slots 0 and 2 take the theme colour; the other slots keep theirs.
        banner->SetFontColor(0, m_textColor);
        banner->SetFontColor(2, m_textColor);
    }
    emit ThemeChanged(value, m_textColor);
}

void TMainForm::CreateHintComponent()
{
    // The application-wide hint component; every text it shows goes to the debugger output.
    m_hint = new THintComponent(this);
    m_hint->OnShowHint = [this](const QString &text) { GlobalHintShowHint(text); };
}

void TMainForm::SetupWindowTooltips()
{
    // Covers every descendant of the window. Running it more than once is harmless because
    // SetupTooltip skips sliders it has already set up.
    for (QWidget *w : findChildren<QWidget *>())
        SetupTooltip(w);
}

void TMainForm::SetupFrameTooltips()
{
    // The frames' own controls get the hint behaviour too (the pages do not see the main window).
    for (QWidget *frame : std::initializer_list<QWidget *>{
             m_frameShifter, m_frameButtonBox, m_frameWheel, m_frameBase, m_frameHardware, m_framePedal,
             m_frameHandbrake, m_frameMotion, m_frameAdapter, m_frameDebug, m_scriptEditor})
        for (QWidget *w : frame->findChildren<QWidget *>())
            SetupTooltip(w);
}

void TMainForm::SetupTooltip(QWidget *C)
{
    if (C == nullptr)
        return;
    // Runs for every widget before the kind check, whatever kind it turns out to be.
    UpdateRangeSelectorHint(C);
    // A widget counts as a range selector only when both properties exist, even if it is also a
    // QAbstractSlider; such sliders take the event-filter path below.
    const bool rangeSelector = C->property("Position1").isValid() && C->property("Position2").isValid();
    if (auto *slider = qobject_cast<QAbstractSlider *>(C); slider && !rangeSelector) {
        // A track bar's position tip above its handle while it is dragged; installed once.
        if (slider->property("zavPositionTip").toBool())
            return;
        // The marker keeps a slider reached through both the window and a frame from getting two
        // sliderMoved connections and two balloons.
        slider->setProperty("zavPositionTip", true);
        connect(slider, &QAbstractSlider::sliderMoved, this, [this, slider](int) {
            guarded("GetToolTipInfo", [&] {
                // The style option is filled as the slider would draw itself, so subControlRect
                // returns the handle where it is really painted. Sliders that are not QSliders are
                // treated as horizontal.
                QStyleOptionSlider opt;
                opt.initFrom(slider);
                opt.orientation = Qt::Horizontal;
                if (auto *s = qobject_cast<QSlider *>(slider))
                    opt.orientation = s->orientation();
                opt.minimum = slider->minimum();
                opt.maximum = slider->maximum();
                opt.sliderPosition = slider->sliderPosition();
                opt.sliderValue = slider->value();
                const QRect handle =
                    slider->style()->subControlRect(QStyle::CC_Slider, &opt, QStyle::SC_SliderHandle, slider);
                const QString text = GetToolTipInfo(slider);
                // The balloon is anchored at the handle's top-left in screen coordinates and uses
                // the white-top template that GetToolTipInfo has just set.
                m_hint->ShowHint(slider->mapToGlobal(handle.topLeft()), text, kHintHidePauseMs);
            });
        });
        return;
    }
    if (rangeSelector || qobject_cast<QProgressBar *>(C)) {
        // One filter stands for the change and mouse-move handlers; installing it again replaces it.
        C->setMouseTracking(true);
        C->installEventFilter(this);
    }
}

QString TMainForm::GetToolTipInfo(QWidget *Sender)
{
    // Sets the template as a side effect, so the next ShowHint, which the slider handler makes at
    // once, uses the top style.
    m_hint->SetTemplate(HintTemplateWhiteTop);
    return GetControlHintText(Sender);
}

void TMainForm::ShowRangeSelectorPos(QWidget *Sender)
{
    // The text goes into the tool tip, and the ToolTip branch of eventFilter later shows it in the
    // balloon.
    if (Sender != nullptr)
        Sender->setToolTip(GetControlHintText(Sender));
}

void TMainForm::GlobalHintShowHint(const QString &text)
{
    OutputDebugString(text);
}

void TMainForm::RangeSelectorMouseHover(QWidget *)
{
    // Any mouse move over a filtered widget switches back to the bottom template, so balloons
    // shown on hover use it even after a slider drag chose the top one.
    m_hint->SetTemplate(HintTemplateWhiteBottom);
}

void TMainForm::GroupBoxShowHint(QWidget *Sender, const QString &hint, int DelayMS, int XOffset, int YOffset)
{
    auto *box = qobject_cast<TBrimGroupBox *>(Sender);
    if (box == nullptr)
        return;
    const QRect icon = box->CaptionIconRect();
    // The cursor is read at the time of the call and mapped into the box's coordinates. Example:
    // icon left 10, top 2 accepts x from 10 to 26 and y from 2 to 18.
    const QPoint mouse = box->mapFromGlobal(QCursor::pos());
    // The 16 x 16 square, its edges included.
    if (mouse.x() < icon.left() || mouse.x() > icon.left() + 16 || mouse.y() < icon.top() ||
        mouse.y() > icon.top() + 16)
        return;
    // Placed at the icon's bottom-right corner plus the caller's offsets; this uses the icon's
    // real size, not the 16 of the test above.
    const QPoint at =
        box->mapToGlobal(QPoint(icon.x() + icon.width() + XOffset, icon.y() + icon.height() + YOffset));
    ShowHintWithTemplate(*m_hint, at, hint, DelayMS, HintTemplateWhiteBottom);
}

bool TMainForm::eventFilter(QObject *watched, QEvent *event)
{
    // During teardown none of the handlers below run; events go straight to the base class.
    if (m_tearingDown)
        return QMainWindow::eventFilter(watched, event);
    auto *w = qobject_cast<QWidget *>(watched);
    if (w && event->type() == QEvent::MouseButtonRelease &&
        static_cast<QMouseEvent *>(event)->button() == Qt::LeftButton) {
        // The property holds the row in kGroupHints set by CreateTuningWindows. The click is not
        // consumed, so the box still sees it.
        if (const QVariant row = w->property(kGroupHintProperty); row.isValid()) {
            const GroupHintDef &def = kGroupHints[row.toUInt()];
            guarded("GroupBoxClick",
                    [&] { GroupBoxShowHint(w, *def.text, def.delayMs, def.xOffset, def.yOffset); });
            return QMainWindow::eventFilter(watched, event);
        }
        if (m_frameBase && w == m_frameBase->donateMe) {
            guarded("donateMeClick", [this] { donateMeClick(); });
            // Consumed, so the donate label itself never gets the release.
            return true;
        }
    }
    if (w && event->type() == QEvent::MouseButtonDblClick && m_frameBase && w == m_frameBase->DstImg) {
        guarded("DstImgDblClick", [this] { DstImgDblClick(); });
        return true;
    }
    // Minimising and restoring show the page spontaneously: only real page changes count.
    if (w && event->type() == QEvent::Show && !event->spontaneous() && w->parentWidget() &&
        m_pageControl->indexOf(w) >= 0) {
        RunPageShowHandler(w);
        return QMainWindow::eventFilter(watched, event);
    }
    if (w && m_frameBase && w == m_frameBase->GameEffects) {
        // The defocus timer pauses while the mouse is over the game-effects control and resumes
        // when it leaves.
        if (event->type() == QEvent::Enter)
            TimerDefocus->stop();
        else if (event->type() == QEvent::Leave)
            TimerDefocus->start();
        return QMainWindow::eventFilter(watched, event);
    }
    const QEvent::Type type = event->type();
    // There is no return in this branch, so the panel's events also reach the branches below; a
    // move over it sets the bottom template too.
    if (w && w == m_telemetryPanel &&
        (type == QEvent::MouseButtonPress || type == QEvent::MouseMove ||
         type == QEvent::MouseButtonRelease)) {
        // The panel follows the mouse while the left button is held on it. Only mouse events are
        // QMouseEvents: the panel also gets tool-tip, property and layout events.
        const auto *mouse = static_cast<const QMouseEvent *>(event);
        // Stores the cursor's offset from the panel's corner. Example: press at (500,300) with the
        // panel at (400,50) gives (100,250); moving to (520,310) puts the panel at (420,60).
        if (type == QEvent::MouseButtonPress && mouse->button() == Qt::LeftButton)
            m_telemetryPanel->setProperty("dragFrom",
                                          mouse->globalPosition().toPoint() - m_telemetryPanel->pos());
        else if (type == QEvent::MouseMove && (mouse->buttons() & Qt::LeftButton) &&
                 m_telemetryPanel->property("dragFrom").isValid())
            m_telemetryPanel->move(mouse->globalPosition().toPoint() -
                                   m_telemetryPanel->property("dragFrom").toPoint());
        else if (type == QEvent::MouseButtonRelease && m_telemetryPanel->property("dragFrom").isValid()) {
            m_telemetryPanel->setProperty("dragFrom", QVariant());
            // The dropped position becomes the panel's fixed place, and TelemetryActionExecute
            // stops computing one.
            m_telemetryPlace = m_telemetryPanel->pos();
            m_telemetryMoved = true;
        }
    }
    if (w && event->type() == QEvent::MouseButtonRelease &&
        w->objectName().startsWith(QLatin1String("genDev"), Qt::CaseInsensitive)) {
        guarded("DevPanelClick", [&] { DevPanelClick(w); });
    } else if (w && event->type() == QEvent::ToolTip && !w->toolTip().isEmpty()) {
        // Range selectors and progress bars show their hint in the balloon, by the current template.
        const QPoint at = static_cast<QHelpEvent *>(event)->globalPos() + QPoint(0, 20);
        m_hint->ShowHint(at, w->toolTip(), kHintHidePauseMs);
        return true;
    } else if (w && event->type() == QEvent::MouseMove) {
        guarded("RangeSelectorMouseHover", [&] { RangeSelectorMouseHover(w); });
    } else if (w && event->type() == QEvent::DynamicPropertyChange) {
        const QByteArray name = static_cast<QDynamicPropertyChangeEvent *>(event)->propertyName();
        // Only the two range properties refresh the hint; other dynamic property changes are
        // ignored.
        if (name == "Position1" || name == "Position2")
            guarded("ShowRangeSelectorPos", [&] { ShowRangeSelectorPos(w); });
    }
    return QMainWindow::eventFilter(watched, event);
}
