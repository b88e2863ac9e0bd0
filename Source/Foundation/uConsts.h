#pragma once

#include <QString>
#include <QStringList>

// The two looks of the program; Themes/Active stores the value.
enum TThemeTyp { ttDark = 0, ttLight = 1 };

// The folder the program keeps its settings, logs, profiles, presets, plug-ins and help in,
// with a trailing "/": the executable's folder when it is writable and no packaged install, else
// the per-user application data folder. Tests call SetAppDir with a temporary folder before anything reads it
// (with unwritableProgramDir, as if that program folder could not be written).
QString AppDir();
// Whether the program's folder dir lies below /usr (but not /usr/local), where the system's packages
// are: only the package manager changes those files, also when root runs the program and could write
// there. Neither the data nor the self-update goes there.
bool IsPackagedInstall(const QString &dir);
// The data folder for a program in exeDir (which can be written, or not) as AppDir decides it,
// with its AppDirNote and AppDirProblem.
struct TAppDirChoice
{
    QString dir;
    bool movedAway = false;
    QString note;
    QString problem;
};
TAppDirChoice ChooseAppDir(const QString &exeDir, bool exeDirWritable);
void SetAppDir(const QString &dir, const QString &unwritableProgramDir = QString());
// Which folder AppDir() is and why, as the start-up logs it once; `movedAway` is set when the
// program's folder cannot be written, or is a packaged install, and everything is kept in the data
// folder instead.
QString AppDirNote(bool *movedAway = nullptr);
// Empty, or why no folder can be used: neither the program's folder nor the per-user data folder
// can be written (the text names both).
QString AppDirProblem();
// Whether this process holds the data folder's single-instance lock, so no other copy writes there;
// and, when it goes on without, why (a folder that refuses locks, a full disk). Set once at start.
void SetDataFolderHeld(bool held, const QString &problem = QString());
bool DataFolderHeld();
QString DataFolderLockProblem();
// What the single-instance check had to say before the log existed (a socket it cannot listen on, a
// lock beside it refused), for the start-up to log.
void SetSingleInstanceNotes(const QStringList &notes);
QStringList SingleInstanceNotes();

// The settings file: AppDir + the program's base name + ".ini".
QString SettingsFilePath();

// AppDir + "plugins/": the plug-in scripts.
QString PluginsDir();

// The application title ("ZAV UI"): the default caption of the program's dialogs and message boxes.
// It is not Qt's application display name, which Qt would append to every window title.
QString ApplicationTitle();

// The fading banner's three lines, joined by CR LF: "<Title1>" + the full name, "<Title3>" + the
// maker, and the years.
QString BannerText();
