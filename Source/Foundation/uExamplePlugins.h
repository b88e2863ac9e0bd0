#pragma once

#include <QString>
#include <QStringList>

// An install keeps its example plug-ins apart from the user's data, in the program's shared data
// folder; a build keeps them beside the program, which is its data folder.

// share/ZAV/ZAVConfig/plugins beside the folder of the program's folder (/usr/bin gives
// /usr/share/ZAV/ZAVConfig/plugins), so an install under another prefix or DESTDIR finds its own.
QString InstalledExamplePluginsDir(const QString &programDir);

// Makes pluginsDir holding copies of the files in examplesDir, when pluginsDir does not exist yet
// and there is anything to copy. A plugins folder that exists is never changed, so what the user
// deleted there stays deleted. The folder is filled under another name and renamed into place, so
// it appears only complete. Answers the names copied; throws std::runtime_error saying what failed.
QStringList CopyExamplePlugins(const QString &examplesDir, const QString &pluginsDir);

// At start: a data folder that is not the program's folder (AppDirNote's movedAway) gets the
// example plug-ins of the program's install in PluginsDir() once, and the log names them. While
// this copy holds the data folder, what such a copy cut short left there is removed first.
void OfferExamplePlugins(const QString &programDir);
