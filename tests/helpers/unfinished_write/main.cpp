// A writer in a process of its own, for the tests of the start's cleanup. It stops in the middle of
// a write, with its unfinished file or folder on disk, prints "holding" and waits for a line on its
// input: "go" finishes the write, which prints "written" (or "failed: <why>"); a kill leaves what a
// dead writer leaves.
//   unfinished_write_probe file <path> <text>     a whole-file write of text to path
//   unfinished_write_probe folder <base> <n>      an Add of numbered folder n under base, holding
//                                                 the file "entry.json"
//   unfinished_write_probe remove <path>          the start's cleanup of the leftover at path; prints
//                                                 "removed", "live" or "kept: <why>"
#include "Devices/uNumberedFolders.h"
#include "Foundation/uAtomicFile.h"
#include "Foundation/uUtils.h"

#include <QCoreApplication>
#include <QDir>

#include <cstdio>
#include <cstring>
#include <exception>

namespace {

bool s_held = false;

// Holds the write once, at its first stop.
void Hold()
{
    if (s_held)
        return;
    s_held = true;
    std::printf("holding\n");
    std::fflush(stdout);
    char line[16] = {};
    if (!std::fgets(line, sizeof line, stdin) || std::strncmp(line, "go", 2) != 0)
        std::exit(4);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc == 3 && std::strcmp(argv[1], "remove") == 0) {
        QString why;
        switch (RemoveAbandonedWrite(QString::fromLocal8Bit(argv[2]), &why)) {
        case TLeftover::Removed:
            std::printf("removed\n");
            break;
        case TLeftover::Live:
            std::printf("live\n");
            break;
        case TLeftover::Kept:
            std::printf("kept: %s\n", qUtf8Printable(why));
            break;
        }
        return 0;
    }
    if (argc < 4)
        return 2;
    const QString mode = QString::fromLocal8Bit(argv[1]);
    const QString path = QString::fromLocal8Bit(argv[2]);
    const QString arg = QString::fromLocal8Bit(argv[3]);
    try {
        if (mode == QLatin1String("file")) {
            SetAtomicWriteSeam([](const QString &) { Hold(); });
            const QString why = WriteFileAtomically(path, arg.toUtf8());
            if (!why.isEmpty()) {
                std::printf("failed: %s\n", qUtf8Printable(why));
                return 1;
            }
        } else if (mode == QLatin1String("folder")) {
            TNumberedFolders::SetKillSeam([](const QString &step) {
                if (step == QLatin1String("in place"))
                    Hold();
            });
            TNumberedFolders(path, QStringLiteral("Probe"), QStringLiteral("Preset"))
                .AddFolder(arg.toInt(), [](const QString &folder) {
                    SaveTextToFile(folder + QStringLiteral("/entry.json"), QStringLiteral("{}"));
                });
        } else {
            return 2;
        }
    } catch (const std::exception &e) {
        std::printf("failed: %s\n", e.what());
        return 1;
    }
    std::printf("written\n");
    return 0;
}
