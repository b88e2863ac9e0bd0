// A stand-in program for the single-instance test: argv[1] is the data folder the lock guards.
// The first instance prints "first" and then "activated" when a second start asks it to come to the
// front; one that runs without the lock (its folder refuses it) prints "unguarded" instead of "first"
// (and why on its standard error, where what the check noted goes too);
// a second instance prints "second" (and "unreached" when the first could not be asked) and ends; one
// that cannot use the folder prints "failed". With "--on-go" after the folder it prints "ready" and
// waits for a line on its standard input before it claims the folder, so that a test can let two
// starts claim it at the same moment. With "--fork-child" the first instance then forks a child that
// lives on for a minute, as a plug-in's multiprocessing or os.fork does, and prints "child <pid>".
// With "--holder-forks" it takes the folder's lock file by hand, as a holder that does not drop it at
// a fork would (an older build), writes its process id there, forks such a child, prints "child
// <pid>" and waits to be killed. With "--ending" the first instance begins its end at once, prints
// "ending" and ends when a line comes on its standard input. With "--say-waiting" a start prints
// "waiting" when it waits for the copy that holds the lock.
#include "Platform/uInstanceLock.h"
#include "Platform/uSingleInstance.h"

#include <QCoreApplication>
#include <QFile>
#include <QTimer>

#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

// A child that keeps whatever the fork left it, and nothing of the test's pipes, until it is killed
// or its minute is up.
void ForkChild()
{
    std::fflush(stdout);
    const pid_t child = ::fork();
    if (child == 0) {
        const int null = ::open("/dev/null", O_RDWR);
        for (int fd = 0; fd <= 2; ++fd)
            ::dup2(null, fd);
        ::alarm(60);
        for (;;)
            ::pause();
    }
    std::printf("child %d\n", int(child));
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc < 2)
        return 2;
    if (argc > 2 && std::strcmp(argv[2], "--holder-forks") == 0) {
        const QByteArray path = QFile::encodeName(InstanceLockPath(QString::fromLocal8Bit(argv[1])));
        const int fd = ::open(path.constData(), O_RDWR | O_CREAT, 0644);
        const QByteArray pid = QByteArray::number(qint64(::getpid())) + '\n';
        if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0 ||
            ::pwrite(fd, pid.constData(), size_t(pid.size()), 0) != pid.size())
            return 1;
        ForkChild();
        std::fflush(stdout);
        for (;;)
            ::pause();
    }
    TSingleInstance instance(QString::fromLocal8Bit(argv[1]));
    const bool forkChild = argc > 2 && std::strcmp(argv[2], "--fork-child") == 0;
    const bool ending = argc > 2 && std::strcmp(argv[2], "--ending") == 0;
    if (argc > 2 && std::strcmp(argv[2], "--say-waiting") == 0)
        QObject::connect(&instance, &TSingleInstance::waitingForRunningInstance, &app, [] {
            std::printf("waiting\n");
            std::fflush(stdout);
        });
    if (argc > 2 && std::strcmp(argv[2], "--on-go") == 0) {
        std::printf("ready\n");
        std::fflush(stdout);
        char line[16];
        if (!std::fgets(line, sizeof line, stdin))
            return 2;
    }
    const TSingleInstance::TClaim claim = instance.Acquire();
    for (const QString &note : instance.Notes())
        std::fprintf(stderr, "%s\n", qUtf8Printable(note));
    switch (claim) {
    case TSingleInstance::TClaim::Acquired:
        std::printf("first\n");
        break;
    case TSingleInstance::TClaim::Unguarded:
        std::printf("unguarded\n");
        std::fprintf(stderr, "%s\n", qUtf8Printable(instance.Problem()));
        break;
    case TSingleInstance::TClaim::Running:
        std::printf(instance.Notified() ? "second\n" : "second\nunreached\n");
        return 0;
    case TSingleInstance::TClaim::Failed:
        std::printf("failed\n");
        return 1;
    }
    if (forkChild)
        ForkChild();
    if (ending) {
        instance.Ending();
        std::printf("ending\n");
        std::fflush(stdout);
        char line[16];
        return std::fgets(line, sizeof line, stdin) ? 0 : 2;
    }
    std::fflush(stdout);
    QObject::connect(&instance, &TSingleInstance::activateRequested, &app, [] {
        std::printf("activated\n");
        std::fflush(stdout);
        QCoreApplication::exit(0);
    });
    // A copy nobody asks to the front ends by itself, as late as a test waits for it (ProcessLimitMs
    // of tests/support): a later start may take that long to come on a loaded machine.
    QTimer::singleShot(60000, &app, [] { QCoreApplication::exit(3); });
    return app.exec();
}
