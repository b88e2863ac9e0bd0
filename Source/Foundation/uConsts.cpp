/*
 * Decides lazily which folder the program keeps its data in, and keeps that choice with the
 * start-up's single-instance state behind one mutex. AppDir runs ChooseAppDir on its first call
 * unless SetAppDir has set a folder before. AppDirNote and AppDirProblem call AppDir before they
 * read, so they report on a decided folder. ChooseAppDir prefers the executable's folder and
 * otherwise falls back to the per-user application data folder, which it creates. The path helpers
 * append names to AppDir's trailing slash.
 */
#include "Foundation/uConsts.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

#include <mutex>

namespace {

// Guards every s_ variable below; each accessor takes it for the whole read or write.
std::mutex s_mutex;
QString s_appDir;
QString s_appDirNote;
QString s_appDirProblem;
bool s_movedAway = false;
bool s_dataFolderHeld = false;
QString s_dataFolderLockProblem;
QStringList s_singleInstanceNotes;

// cleanPath folds doubled separators and drops a trailing one, so "/tmp//x/" and "/tmp/x" both
// become "/tmp/x/", ending in exactly one slash.
QString withSlash(QString dir)
{
    dir = QDir::cleanPath(dir);
    if (!dir.endsWith(QLatin1Char('/')))
        dir += QLatin1Char('/');
    return dir;
}

QString movedAwayNote(const QString &appDir, const QString &exeDir, bool packaged)
{
    const QString why = packaged ? QStringLiteral("is a packaged install, which the program does not change")
                                 : QStringLiteral("cannot be written");
    return QStringLiteral("Data folder: %1 (the program's folder %2 %3; the settings, logs, "
                          "profiles and presets are kept here instead)")
        .arg(appDir, withSlash(exeDir), why);
}

// Sets s_appDir and says why; s_mutex is held.
void decideAppDir()
{
    const QString exeDir = QCoreApplication::applicationDirPath();
    // access(W_OK), so a read-only file system counts for root as well.
    const TAppDirChoice choice = ChooseAppDir(exeDir, !exeDir.isEmpty() && QFileInfo(exeDir).isWritable());
    s_appDir = choice.dir;
    s_movedAway = choice.movedAway;
    s_appDirNote = choice.note;
    s_appDirProblem = choice.problem;
}

} // namespace

bool IsPackagedInstall(const QString &dir)
{
    const QString clean = QDir::cleanPath(dir);
    const auto under = [&clean](QLatin1StringView root) {
        // at() is only reached when clean starts with root and is not equal to it, so clean is
        // longer and the index is valid; "/usr/lib" is under "/usr", "/usrx" is not, since its
        // next unit is 'x'.
        return clean == root || (clean.startsWith(root) && clean.at(root.size()) == u'/');
    };
    // For example "/usr/bin" counts as packaged, while "/usr/local/bin" and "/opt/zav" do not.
    return under(QLatin1StringView("/usr")) && !under(QLatin1StringView("/usr/local"));
}

TAppDirChoice ChooseAppDir(const QString &exeDir, bool exeDirWritable)
{
    TAppDirChoice choice;
    const bool packaged = !exeDir.isEmpty() && IsPackagedInstall(exeDir);
    // An empty exeDir never takes this branch, so it always ends in the data folder.
    if (!exeDir.isEmpty() && exeDirWritable && !packaged) {
        choice.dir = withSlash(exeDir);
        choice.note = QStringLiteral("Data folder: %1 (the program's folder)").arg(choice.dir);
        return choice;
    }
    const QString data = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    // mkpath is needed because the folder may not exist yet; whether it worked is judged by the
    // isDir and isWritable check below.
    if (!data.isEmpty())
        QDir().mkpath(data);
    choice.dir = withSlash(data);
    choice.movedAway = true;
    choice.note = movedAwayNote(choice.dir, exeDir, packaged);
    const QFileInfo folder(choice.dir);
    // Even when a problem is set, the data folder is still returned, so the note and the problem
    // text can name it.
    if (data.isEmpty() || !folder.isDir() || !folder.isWritable())
        choice.problem =
            packaged
                ? QStringLiteral("The data folder %1 cannot be written, and the program's folder %2 is a "
                                 "packaged install, which the program does not change; so ZAV UI could "
                                 "keep no settings, logs, profiles or presets. Make the data folder "
                                 "writable for this user and start ZAV UI again.")
                      .arg(choice.dir, withSlash(exeDir))
                : QStringLiteral("Neither the program's folder %1 nor the data folder %2 can be written, "
                                 "so ZAV UI could keep no settings, logs, profiles or presets. Make "
                                 "one of them writable for this user and start ZAV UI again.")
                      .arg(withSlash(exeDir), choice.dir);
    return choice;
}

QString AppDir()
{
    std::lock_guard lock(s_mutex);
    // An empty s_appDir means nothing has been decided yet; deciding under the lock keeps two
    // first callers from deciding twice.
    if (s_appDir.isEmpty())
        decideAppDir();
    return s_appDir;
}

void SetAppDir(const QString &dir, const QString &unwritableProgramDir)
{
    std::lock_guard lock(s_mutex);
    s_appDir = withSlash(dir);
    // A non-empty unwritableProgramDir only changes the note, as if that folder could not be
    // written; the problem is cleared, so a folder set here never reports one.
    s_movedAway = !unwritableProgramDir.isEmpty();
    s_appDirNote = s_movedAway ? movedAwayNote(s_appDir, unwritableProgramDir, false)
                               : QStringLiteral("Data folder: %1").arg(s_appDir);
    s_appDirProblem.clear();
}

QString AppDirProblem()
{
    // AppDir runs before this function takes the lock, because AppDir locks s_mutex itself and
    // std::mutex is not recursive.
    AppDir();
    std::lock_guard lock(s_mutex);
    return s_appDirProblem;
}

void SetDataFolderHeld(bool held, const QString &problem)
{
    std::lock_guard lock(s_mutex);
    s_dataFolderHeld = held;
    s_dataFolderLockProblem = problem;
}

bool DataFolderHeld()
{
    std::lock_guard lock(s_mutex);
    return s_dataFolderHeld;
}

QString DataFolderLockProblem()
{
    std::lock_guard lock(s_mutex);
    return s_dataFolderLockProblem;
}

void SetSingleInstanceNotes(const QStringList &notes)
{
    std::lock_guard lock(s_mutex);
    s_singleInstanceNotes = notes;
}

QStringList SingleInstanceNotes()
{
    std::lock_guard lock(s_mutex);
    return s_singleInstanceNotes;
}

QString AppDirNote(bool *movedAway)
{
    AppDir();
    std::lock_guard lock(s_mutex);
    if (movedAway)
        *movedAway = s_movedAway;
    return s_appDirNote;
}

QString SettingsFilePath()
{
    QString base = QFileInfo(QCoreApplication::applicationFilePath()).completeBaseName();
    // completeBaseName drops only the last suffix, so "/opt/zav/zavui" gives "zavui.ini" and
    // "app.bin" gives "app.ini".
    if (base.isEmpty())
        base = QStringLiteral("ZAVConfig");
    return AppDir() + base + QStringLiteral(".ini");
}

QString PluginsDir()
{
    return AppDir() + QStringLiteral("plugins/");
}

QString ApplicationTitle()
{
    return QStringLiteral("ZAV UI");
}

QString BannerText()
{
    return QStringLiteral("<Title1>Zav Simulation Configuration UI\r\n"
                          "<Title3>Zav Simulation\r\n"
                          "(c) 2020-2023");
}
