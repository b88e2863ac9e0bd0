/*
 * InstallSkinFixes puts one ThemeCursorFilter on the application, which gives each top-level
 * widget the theme cursor as it is shown. It also wraps the current style in TGroupBoxStyle.
 */
#include "Services/uSkinFixes.h"

#include "Foundation/Widgets/uUtilsUi.h"
#include "Services/uGroupBoxEx.h"

#include <QApplication>
#include <QEvent>
#include <QPointer>
#include <QStyleFactory>
#include <QWidget>

bool ThemeCursorFilter::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::Show && watched->isWidgetType()) {
        auto *widget = static_cast<QWidget *>(watched);
        if (widget->isWindow() && (!widget->testAttribute(Qt::WA_SetCursor) || ShowsThemeCursor(widget)))
            ApplyThemeCursor(widget);
    }
    return QObject::eventFilter(watched, event);
}

void InstallSkinFixes()
{
    static QPointer<ThemeCursorFilter> filter;
    if (filter.isNull()) {
        filter = new ThemeCursorFilter(qApp);
        qApp->installEventFilter(filter);
    }
    // The check keeps repeated calls from stacking proxies.
    if (qobject_cast<TGroupBoxStyle *>(QApplication::style()) == nullptr)
        QApplication::setStyle(new TGroupBoxStyle(QStyleFactory::create(QApplication::style()->name())));
}
