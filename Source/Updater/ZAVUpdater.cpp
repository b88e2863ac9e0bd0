// ZAVUpdater: replaces ZAVConfig with the files its self-update downloaded, after it has ended.

#include "Updater/uUpdater.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>

#include <cstdio>
#include <cstdlib>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("ZAVUpdater"));

    TUpdater::Options options;
    options.arguments = QCoreApplication::arguments();
    options.workingDir = QDir::currentPath();
    // Nobody watches a detached updater: its lines go beside the downloads too.
    options.log = [dir = options.workingDir](const QString &text) {
        const QString line = QDateTime::currentDateTime().toString(Qt::ISODate) + u' ' + text + u'\n';
        std::fputs(qUtf8Printable(line), stderr);
        QFile file(dir + QStringLiteral("/updater.log"));
        if (file.open(QIODevice::Append | QIODevice::Text))
            file.write(line.toUtf8());
    };
    // Tests stop the updater between two of its steps, as a kill would.
    options.stopAfterStep = qEnvironmentVariableIntValue("ZAV_UPDATER_STOP_AFTER_STEP");
    options.onStop = [] { std::_Exit(TUpdater::Stopped); };
    return TUpdater(options).Run();
}
