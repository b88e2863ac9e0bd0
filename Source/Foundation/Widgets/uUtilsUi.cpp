/*
 * Keeps a process-wide table of cursors keyed by slot number and the number of the slot the theme
 * shows. Windows opt in to the theme cursor through a dynamic property, and changing either the
 * theme slot or the cursor stored in it sets the cursor on every opted-in top-level window again.
 * The rest reads hint texts out of a control's dynamic properties, walks child widgets and centres
 * windows.
 */
#include "Foundation/Widgets/uUtilsUi.h"

#include "Foundation/uLog.h"
#include "Foundation/uUtils.h"

#include <QAbstractSlider>
#include <QApplication>
#include <QHash>
#include <QPixmap>
#include <QScreen>
#include <QWidget>

namespace {

// Only top-level widgets are scanned for this property, so setting it on a child widget has no
// effect on theme changes.
constexpr const char *ThemeCursorProperty = "zavThemeCursor";

// A function-local static is built on first use, so the table exists before any slot is stored,
// whatever the order of static set-up.
QHash<int, QCursor> &cursorSlots()
{
    static QHash<int, QCursor> s;
    return s;
}

// Until a cursor is stored in slot 1, ThemeCursorShape gives the arrow.
int s_themeCursor = 1;

void reapplyThemeCursor()
{
    const QCursor cursor = ThemeCursorShape();
    for (QWidget *w : QApplication::topLevelWidgets()) {
        if (w->property(ThemeCursorProperty).toBool())
            w->setCursor(cursor);
    }
}

} // namespace

void SetCursorSlot(int slot, const QCursor &cursor)
{
    cursorSlots().insert(slot, cursor);
    // Storing a slot that is not the theme's changes no window; it shows only once SetThemeCursor
    // selects it.
    if (slot == s_themeCursor)
        reapplyThemeCursor();
}

QCursor CursorSlot(int slot)
{
    return cursorSlots().value(slot, QCursor(Qt::ArrowCursor));
}

void SetThemeCursor(int slot)
{
    s_themeCursor = slot;
    reapplyThemeCursor();
}

int ThemeCursor()
{
    return s_themeCursor;
}

QCursor ThemeCursorShape()
{
    return CursorSlot(s_themeCursor);
}

void ApplyThemeCursor(QWidget *window)
{
    if (window == nullptr)
        return;
    window->setProperty(ThemeCursorProperty, true);
    window->setCursor(ThemeCursorShape());
}

QCursor LoadAnimatedCursor(const QString &name)
{
    InitUtilsResources();
    const QPixmap pixmap(QStringLiteral(":/res/") + name);
    if (pixmap.isNull()) {
        LogMsg(LogLevel::Error, QStringLiteral("Cursor %1 could not be loaded; using the arrow").arg(name),
               false);
        return QCursor(Qt::ArrowCursor);
    }
    // The images draw the pointer's tip at their top left pixel.
    return QCursor(pixmap, 0, 0);
}

// A missing property gives an invalid QVariant, whose toInt is 0.
int ControlTag(const QWidget *control)
{
    return control == nullptr ? 0 : control->property("Tag").toInt();
}

QString GetControlHintText(const QWidget *control)
{
    if (control == nullptr)
        return {};
    const QVariant p1 = control->property("Position1");
    const QVariant p2 = control->property("Position2");
    // Both properties must be valid; a slider carrying only Position1 falls through to the slider
    // branch.
    if (p1.isValid() && p2.isValid())
        return RangeSelectorHintText(ControlTag(control), p1.toLongLong(), p2.toLongLong());
    if (const auto *slider = qobject_cast<const QAbstractSlider *>(control))
        return TrackBarHintText(ControlTag(control), slider->value());
    return {};
}

void UpdateRangeSelectorHint(QWidget *control)
{
    if (control != nullptr)
        control->setToolTip(GetControlHintText(control));
}

void ForEachChildControl(QWidget *parent, const std::function<void(QWidget *)> &fn)
{
    if (parent == nullptr)
        return;
    const QList<QWidget *> children = parent->findChildren<QWidget *>(Qt::FindDirectChildrenOnly);
    for (auto it = children.crbegin(); it != children.crend(); ++it)
        fn(*it);
}

void ForEachControl(QWidget *control, const std::function<void(QWidget *)> &fn)
{
    if (control == nullptr)
        return;
    const QList<QWidget *> children = control->findChildren<QWidget *>(Qt::FindDirectChildrenOnly);
    for (QWidget *child : children) {
        fn(child);
        // The child's children are looked up after fn ran on it, so widgets fn adds under the
        // child are visited too.
        ForEachControl(child, fn);
    }
}

void CenterWindow(QWidget *window, const QWidget *over)
{
    if (window == nullptr)
        return;
    QRect area;
    if (over != nullptr)
        area = over->frameGeometry();
    else if (QScreen *s = window->screen() ? window->screen() : QGuiApplication::primaryScreen())
        area = s->availableGeometry();
    else
        return;
    QRect frame = window->frameGeometry();
    // Example: an available area at 0,0 sized 1920x1080 has centre (959,539); a 400x300 frame is
    // moved to top left (760,390).
    frame.moveCenter(area.center());
    window->move(frame.topLeft());
}

bool ShowsThemeCursor(const QWidget *window)
{
    return window != nullptr && window->property(ThemeCursorProperty).toBool();
}
