#pragma once

#include <QApplication>

#include <functional>
#include <optional>

class QWidget;
class TMainForm;
class TSingleInstance;

// The offscreen and minimal platforms (tests, scripted runs) show nothing to anybody.
bool HasDisplay();

// Claims the data folder for this process, before anything is written there. Answers the exit code
// when the program must end at once: 0 when another copy runs on the folder (it was asked to come
// to the front), 1 when no folder can be written (said on standard error and, with a display, in a
// message box, naming the folders). Nothing when this process goes on, also without the lock when
// only that cannot be made (a full disk).
std::optional<int> ClaimDataFolder(TSingleInstance &instance);
// What a start kept out by a copy it cannot reach says: the copy's process id when it is known
// (runningPid not 0), else only that a copy runs.
QString RunningCopyMessage(const QString &dataFolder, qint64 runningPid);
// What a start says when the copy on its folder was ending and did not go within the wait.
QString EndingCopyMessage(const QString &dataFolder, qint64 runningPid);
// Brings `window` to the front whenever another start asks for it; once its exit has begun, later
// starts are told that this copy is ending.
void RaiseOnRequest(TSingleInstance &instance, TMainForm &window);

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
