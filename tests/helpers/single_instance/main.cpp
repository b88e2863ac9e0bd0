// A stand-in program for the single-instance test: argv[1] is the data folder the lock guards.
// The first instance prints "first" and then "activated" when a second start asks it to come to the
// front; one that runs without the lock (its folder refuses it) prints "unguarded" instead of "first";
// a second instance prints "second" (and "unreached" when the first could not be asked) and ends; one
// that cannot use the folder prints "failed". With "--on-go" after the folder it prints "ready" and
// waits for a line on its standard input before it claims the folder, so that a test can let two
// starts claim it at the same moment.
#include "Platform/uSingleInstance.h"

#include <QCoreApplication>
#include <QTimer>

#include <cstdio>
#include <cstring>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc < 2)
        return 2;
    TSingleInstance instance(QString::fromLocal8Bit(argv[1]));
    if (argc > 2 && std::strcmp(argv[2], "--on-go") == 0) {
        std::printf("ready\n");
        std::fflush(stdout);
        char line[16];
        if (!std::fgets(line, sizeof line, stdin))
            return 2;
    }
    switch (instance.Acquire()) {
    case TSingleInstance::TClaim::Acquired:
        std::printf("first\n");
        break;
    case TSingleInstance::TClaim::Unguarded:
        std::printf("unguarded\n");
        break;
    case TSingleInstance::TClaim::Running:
        std::printf(instance.Notified() ? "second\n" : "second\nunreached\n");
        return 0;
    case TSingleInstance::TClaim::Failed:
        std::printf("failed\n");
        return 1;
    }
    std::fflush(stdout);
    QObject::connect(&instance, &TSingleInstance::activateRequested, &app, [] {
        std::printf("activated\n");
        std::fflush(stdout);
        QCoreApplication::exit(0);
    });
    QTimer::singleShot(20000, &app, [] { QCoreApplication::exit(3); });
    return app.exec();
}
