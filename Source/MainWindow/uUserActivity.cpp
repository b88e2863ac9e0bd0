/*
 * Wakes the activity timers from an application-wide event filter on input and on top-level window
 * changes, and never consumes an event.
 */
#include "MainWindow/uUserActivity.h"

#include "Foundation/uWakeTimer.h"

#include <QMouseEvent>
#include <QWidget>

bool TUserActivityFilter::eventFilter(QObject *watched, QEvent *event)
{
    switch (event->type()) {
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::Wheel:
        TWakeTimer::WakeOnActivity();
        break;
    case QEvent::MouseMove:
        if (static_cast<QMouseEvent *>(event)->buttons() != Qt::NoButton)
            TWakeTimer::WakeOnActivity();
        break;
    case QEvent::Show:
    case QEvent::Hide:
    case QEvent::Resize:
        // A window shown, hidden or resized (the window manager's frame sends no input of ours).
        if (watched->isWidgetType() && static_cast<QWidget *>(watched)->isWindow())
            TWakeTimer::WakeOnActivity();
        break;
    default:
        break;
    }
    // The base filter's result is returned, so every event still reaches its target.
    return QObject::eventFilter(watched, event);
}
