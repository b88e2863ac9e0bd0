/*
 * Reports whether Qt's X11 connection has an error; false without an application, off X11, or
 * without a connection.
 */
#include "Platform/Widgets/uDisplay.h"

#include <QGuiApplication>

#include <xcb/xcb.h>

bool DisplayConnectionBroken()
{
    auto *app = qGuiApp;
    if (!app)
        return false;
    auto *x11 = app->nativeInterface<QNativeInterface::QX11Application>();
    xcb_connection_t *c = x11 ? x11->connection() : nullptr;
    return c && xcb_connection_has_error(c) != 0;
}
