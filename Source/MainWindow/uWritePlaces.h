#pragma once

#include "Foundation/uAtomicFile.h"

#include <QList>

// Every place the program writes whole files (WriteFileAtomically) in this run's data folder and
// beside the files it writes elsewhere: the one list the start's cleanup walks, so that nothing a
// write cut short leaves is kept for good. A new writer's folder is added here. Places outside the
// data folder may be another install's too; the cleanup takes there, as everywhere, only what no
// live writer holds.
//  - the settings file, and the file a linked settings file leads to;
//  - the help document and the script console's history;
//  - the plug-in folder with its subfolders (the plug-in store's files, the script editor's saves)
//    and the folder of the script the editor has open;
//  - every profile and preset store, also one a link leads to: its journal, the folders an Add
//    builds, and the files of its numbered folders.
// The updater's downloads and queue lie outside the data folder; the updater clears those itself.
QList<TWritePlace> ProgramWritePlaces();

// Finishes or takes back a Delete cut short in every profile and preset store
// (TNumberedFolders::RecoverAll).
void RecoverProgramStores();
