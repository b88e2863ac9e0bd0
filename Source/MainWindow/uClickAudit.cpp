/*
 * Turns each left-button release into debug lines in the application log. The filter watches
 * releases as they reach a window, finds the widget under the cursor, lifts Qt's inner parts to
 * the control that holds them, and finds the frame or window that owns it. It then builds the
 * lines, asking for the page caption fresh at each click.
 */
#include "MainWindow/uClickAudit.h"

#include "Foundation/uLog.h"
#include "Foundation/uLogFileProvider.h"

#include <QAbstractSlider>
#include <QApplication>
#include <QCheckBox>
#include <QGroupBox>
#include <QLineEdit>
#include <QMouseEvent>
#include <QWindow>

namespace {

bool IsFrame(const QWidget *w)
{
    return w->inherits("TDevicePage") ||
           QLatin1String(w->metaObject()->className()).startsWith(QLatin1String("TFrame"));
}

// A spin box's line edit, a combo box's view and the like carry Qt's own names.
QWidget *ReportedControl(QWidget *w)
{
    // The climb stops at a window or at a widget with no parent, so a top-level widget is never
    // passed over.
    while (w && w->parentWidget() && !w->isWindow() && w->objectName().startsWith(QLatin1String("qt_")))
        w = w->parentWidget();
    return w;
}

QString TrueFalse(bool value)
{
    return value ? QStringLiteral("True") : QStringLiteral("False");
}

} // namespace

QWidget *AuditOwner(QWidget *control)
{
    // A window has no owner. A control whose ancestors hold neither a window nor a frame also gets
    // none, so no lines are written for it.
    if (control == nullptr || control->isWindow())
        return nullptr;
    for (QWidget *w = control->parentWidget(); w; w = w->parentWidget())
        if (w->isWindow() || IsFrame(w))
            return w;
    return nullptr;
}

QStringList ClickAuditLines(QWidget *control, const QString &pageCaption)
{
    control = ReportedControl(control);
    QWidget *owner = AuditOwner(control);
    if (owner == nullptr)
        return {};
    // For example, owner "FrameBase", control "ButtonSave" and page "Base" give the head
    // "[FrameBase][ButtonSave][Base".
    const QString head = QLatin1Char('[') + owner->objectName() + QStringLiteral("][") +
                         control->objectName() + QStringLiteral("][") + pageCaption;
    // The "Clicked" line always comes first. At most one value line follows it, taken from the
    // first kind that matches in order: slider, checkable group box, check box, line edit,
    // draggable line.
    QStringList lines{head + QStringLiteral("] Clicked")};
    // The filter runs before the control handles the release, so a check box still shows the
    // state before the click.
    if (auto *slider = qobject_cast<QAbstractSlider *>(control))
        lines << head + QStringLiteral("] Trackbar value: ") + QString::number(slider->sliderPosition());
    else if (auto *group = qobject_cast<QGroupBox *>(control); group && group->isCheckable())
        lines << head + QStringLiteral("] Checked: ") + TrueFalse(!group->isChecked());
    else if (auto *box = qobject_cast<QCheckBox *>(control))
        lines << head + QStringLiteral("] Checked: ") + TrueFalse(!box->isChecked());
    else if (auto *edit = qobject_cast<QLineEdit *>(control))
        lines << head + QStringLiteral("] Edit Value: ") + edit->text();
    else if (control->property("DraggableLine").toBool())
        lines << head + QStringLiteral("] Line Pos: ") + QString::number(control->y()) + QLatin1Char('/') +
                     QString::number(control->x());
    return lines;
}

TClickAudit::TClickAudit(std::function<QString()> pageCaption, QObject *parent)
    : QObject(parent), m_pageCaption(std::move(pageCaption))
{
    setObjectName(QStringLiteral("ClickAudit"));
}

bool TClickAudit::eventFilter(QObject *watched, QEvent *event)
{
    // The window receives every release first (also over a disabled control), exactly once.
    if (event->type() == QEvent::MouseButtonRelease && watched->isWindowType()) {
        // An exception thrown while the lines are built is logged under this name and does not
        // leave the filter.
        CatchAndLog("ApplicationEventsMessage", [&] {
            const auto *mouse = static_cast<QMouseEvent *>(event);
            if (mouse->button() != Qt::LeftButton)
                return;
            // The global position is used because the event was sent to the window, not to the
            // control. A release over no widget writes nothing.
            QWidget *control = QApplication::widgetAt(mouse->globalPosition().toPoint());
            if (control == nullptr)
                return;
            const QString caption = m_pageCaption ? m_pageCaption() : QString();
            for (const QString &line : ClickAuditLines(control, caption))
                WriteFileLine(TLogFile::Application, "DEBUG", line);
        });
    }
    // The event always goes on unchanged, because the audit only watches.
    return QObject::eventFilter(watched, event);
}
