#include "MainWindow/uApplication.h"

#include "Foundation/uLog.h"

#include <QMessageBox>

#include <exception>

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
