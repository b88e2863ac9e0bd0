/*
 * Sets up the process that every fuzz target runs in and gives the targets their shared helpers.
 * FuzzInit makes one QCoreApplication and one temporary work folder, and points the application
 * folder at it. FuzzWorkDir returns an empty string until FuzzInit has run. Checks end the run
 * through FuzzFail, which aborts. FuzzFolderTree turns a folder into a map that can be compared
 * before and after a parse.
 */
#include "support/FuzzSupport.h"

#include "Foundation/uConsts.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {

std::string g_workDir;

} // namespace

void FuzzInit()
{
    // This returns early whenever an application object already exists, so a target may call
    // FuzzInit on every input and the first folder stays.
    if (QCoreApplication::instance())
        return;
    // These are static because QCoreApplication keeps references to argc and argv for its whole
    // lifetime.
    static int argc = 1;
    static char name[] = "zav-fuzz";
    static char *argv[] = {name, nullptr};
    // Kept for the life of the process: Qt's statics refer to it until exit.
    static auto *app = new QCoreApplication(argc, argv);
    (void)app;
    // Removed at exit, as the process ends normally after its runs.
    static QTemporaryDir dir(QDir::tempPath() + QStringLiteral("/zav-fuzz.XXXXXX"));
    if (!dir.isValid())
        FuzzFail("no temporary folder: " + dir.errorString().toStdString());
    g_workDir = QDir(dir.path()).absolutePath().toStdString() + "/";
    SetAppDir(QString::fromStdString(g_workDir));
}

const std::string &FuzzWorkDir()
{
    return g_workDir;
}

void FuzzFail(const std::string &what)
{
    std::fprintf(stderr, "FUZZ CHECK FAILED: %s\n", what.c_str());
    std::fflush(stderr);
    std::abort();
}

QByteArray FuzzBytes(const std::uint8_t *data, std::size_t size)
{
    return QByteArray(reinterpret_cast<const char *>(data), qsizetype(size));
}

QMap<QString, QByteArray> FuzzFolderTree(const QString &folder)
{
    QMap<QString, QByteArray> tree;
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QFileInfo info(path);
        // A file that cannot be opened is recorded as "?", so it still differs from a folder's
        // "/".
        QByteArray content = "/";
        if (info.isSymLink()) {
            content = "-> " + info.symLinkTarget().toUtf8();
        } else if (!info.isDir()) {
            QFile file(path);
            content = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("?");
        }
        // Keys are relative to folder, so two snapshots of one folder compare name by name.
        tree.insert(QDir(folder).relativeFilePath(path), content);
    }
    return tree;
}
