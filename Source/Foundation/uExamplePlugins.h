#pragma once

#include <QString>
#include <QStringList>

// An install keeps its example plug-ins apart from the user's data, in the program's shared data
// folder, and the data folder gets its copies at the first start; a build keeps them beside the
// program, which is its data folder.

// share/ZAV/ZAVConfig/plugins beside the folder of the program's folder (/usr/bin gives
// /usr/share/ZAV/ZAVConfig/plugins), so an install under another prefix or DESTDIR finds its own.
QString InstalledExamplePluginsDir(const QString &programDir);

// Makes pluginsDir holding copies of the files in examplesDir, when pluginsDir does not exist yet
// and there is anything to copy. A plugins folder that exists is never changed, so what the user
// deleted there stays deleted. The folder is filled under another name and renamed into place, so
// it appears only complete. Answers the names copied; throws std::runtime_error saying what failed.
QStringList CopyExamplePlugins(const QString &examplesDir, const QString &pluginsDir);

// At start: a data folder without plugins/ gets the example plug-ins of the program's install
// (InstalledExamplePluginsDir) once, and the log names them; so does the program's own folder when
// it is the data folder (an install to a prefix the user can write). A build has its examples
// beside the program already and nothing under share/. What such a copy cut short is removed first.
void OfferExamplePlugins(const QString &programDir);
