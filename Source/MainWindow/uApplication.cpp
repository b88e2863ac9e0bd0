#include "MainWindow/uApplication.h"

#include "Foundation/uConsts.h"
#include "Foundation/uLog.h"
#include "MainWindow/fMain.h"
#include "Platform/uSingleInstance.h"

#include <QDir>
#include <QGuiApplication>
#include <QIcon>
#include <QMessageBox>
#include <QWidget>

#include <cstdio>
#include <exception>

bool HasDisplay()
{
    const QString platform = QGuiApplication::platformName();
    return platform != QLatin1String("offscreen") && platform != QLatin1String("minimal");
}

QString RunningCopyMessage(const QString &dataFolder, qint64 runningPid)
{
    const QString process = runningPid > 0 ? QStringLiteral(" (process %1)").arg(runningPid) : QString();
    return QStringLiteral("%1 already runs on the data folder %2%3 and cannot be brought to the front from "
                          "here; this start ends.")
        .arg(ApplicationTitle(), dataFolder, process);
}

QString EndingCopyMessage(const QString &dataFolder, qint64 runningPid)
{
    const QString process = runningPid > 0 ? QStringLiteral(" (process %1)").arg(runningPid) : QString();
    return QStringLiteral("%1 is still ending on the data folder %2%3; this start ends. Start it again "
                          "once it has ended.")
        .arg(ApplicationTitle(), dataFolder, process);
}

std::optional<int> ClaimDataFolder(TSingleInstance &instance)
{
    QString problem = AppDirProblem();
    if (problem.isEmpty()) {
        const TSingleInstance::TClaim claim = instance.Acquire();
        SetSingleInstanceNotes(instance.Notes());
        switch (claim) {
        case TSingleInstance::TClaim::Acquired:
            SetDataFolderHeld(true);
            return std::nullopt;
        case TSingleInstance::TClaim::Running:
            // A copy this one cannot reach (another user's, or one with another runtime folder)
            // is not brought to the front: at least say why nothing opens.
            if (!instance.Notified()) {
                const QString running = instance.StillEnding()
                                            ? EndingCopyMessage(AppDir(), instance.RunningPid())
                                            : RunningCopyMessage(AppDir(), instance.RunningPid());
                std::fprintf(stderr, "%s\n", qUtf8Printable(running));
                if (HasDisplay())
                    QMessageBox::information(nullptr, ApplicationTitle(), running);
            }
            return 0;
        case TSingleInstance::TClaim::Unguarded: {
            // The folder can be written, the lock not (a full disk, a folder that refuses locks), and
            // no copy answered on the folder's socket: the run goes on, as on a disk that fills up
            // later. A later start of this user's finds this copy through the socket; one with
            // another runtime folder would not. Said again in the log window once it exists.
            const QString unguarded =
                QStringLiteral(
                    "%1; a second copy on this folder started by another login or user would not be "
                    "stopped.")
                    .arg(instance.Problem());
            std::fprintf(stderr, "%s: %s\n", qUtf8Printable(ApplicationTitle()), qUtf8Printable(unguarded));
            SetDataFolderHeld(false, unguarded);
            return std::nullopt;
        }
        case TSingleInstance::TClaim::Failed:
            problem = QStringLiteral("The data folder %1 cannot be used: %2. ZAV UI could keep no settings, "
                                     "logs, profiles or presets there.")
                          .arg(AppDir(), instance.Problem());
            break;
        }
    }
    // Nothing could be kept: every change and every log line of the run would be lost without a
    // word, so the start ends here, saying what to fix.
    std::fprintf(stderr, "%s cannot start: %s\n", qUtf8Printable(ApplicationTitle()),
                 qUtf8Printable(problem));
    if (HasDisplay())
        QMessageBox::critical(nullptr, ApplicationTitle(), problem);
    return 1;
}

void RaiseOnRequest(TSingleInstance &instance, TMainForm &window)
{
    QObject::connect(&window, &TMainForm::exitBegan, &instance, [&instance] { instance.Ending(); });
    QObject::connect(&instance, &TSingleInstance::activateRequested, &window, [&window] {
        window.showNormal();
        window.raise();
        window.activateWindow();
    });
}

void TZavApplication::PreferX11()
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && !qEnvironmentVariableIsEmpty("DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "xcb");
    // With shared-memory images the X backing store waits for the server before it paints a
    // region again: a round trip, and two wakes, on every frame of the banner's fade and of a live
    // page. The repaints are small; sent over the socket they need no wait.
    if (!qEnvironmentVariableIsSet("QT_XCB_NO_MITSHM"))
        qputenv("QT_XCB_NO_MITSHM", "1");
}

TZavApplication::TZavApplication(int &argc, char **argv) : QApplication(argc, argv)
{
    // The program's own icon on every window and in the task bar, at each size drawn for it (the
    // executables link the icons in). The desktop file name lets the desktop match the windows to
    // the menu entry, which shows the same icon.
    QIcon icon;
    for (const QFileInfo &size : QDir(QStringLiteral(":/icons")).entryInfoList({QStringLiteral("*.png")}))
        icon.addFile(size.filePath());
    if (!icon.isNull())
        setWindowIcon(icon);
    setDesktopFileName(QStringLiteral(ZAV_APP_ID));
    ShowException = [](const QString &message) { QMessageBox::critical(nullptr, QString(), message); };
}

bool TZavApplication::notify(QObject *receiver, QEvent *event)
{
    try {
        return QApplication::notify(receiver, event);
    } catch (const std::exception &e) {
        LogException(QStringLiteral("ApplicationEventsException"), e);
        if (ShowException)
            ShowException(QString::fromUtf8(e.what()));
    }
    return false;
}
