#include "MainWindow/uApplication.h"

#include "Foundation/uLog.h"

#include <QMessageBox>

#include <exception>

void TZavApplication::PreferX11()
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && !qEnvironmentVariableIsEmpty("DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "xcb");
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
