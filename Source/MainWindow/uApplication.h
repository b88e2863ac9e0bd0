#pragma once

#include <QApplication>

#include <functional>

// The application object. An exception that escapes an event handler would end the process in
// Qt; here it is logged and its message shown in a plain message box, and the program goes on.
class TZavApplication : public QApplication
{
public:
    TZavApplication(int &argc, char **argv);

    // Toasts, the docked log window and the global hot key need to place themselves: X11 rather
    // than Wayland when a display is there and no platform was chosen; X images go over the socket
    // rather than through shared memory. Before the constructor.
    static void PreferX11();

    bool notify(QObject *receiver, QEvent *event) override;

    // Shows the message (tests replace it).
    std::function<void(const QString &message)> ShowException;
};
