#pragma once

#include <QByteArray>
#include <QFileDevice>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

// Whole-file writes that a kill, a power cut or a full disk never leave half done: the bytes go to a
// new file beside the target, which is synced and then renamed over the target. Until the rename the
// new file carries a name of the program's own (".ZAVConfig.ini.zav-unfinished-k3Jd9Q"), which no
// user would give a file, so what a write cut short leaves can be told from the user's files.

// The name of an unfinished write of targetName: "." + targetName + ".zav-unfinished-" + six letters
// or digits.
bool IsUnfinishedWrite(const QString &fileName, const QString &targetName);
// The name of an unfinished write of any file (".notes.py.zav-unfinished-k3Jd9Q").
bool IsUnfinishedWriteOfAnyFile(const QString &fileName);
// The name of a numbered folder still being built (".3.zav-unfinished-k3Jd9Q").
bool IsUnfinishedNumberedFolder(const QString &fileName);

// The file a write of path replaces: the file a symbolic link leads to, else path itself.
QString AtomicWriteTarget(const QString &path);

// A new empty folder beside path under the name of an unfinished write of it, for a folder that
// must appear at path only once it holds all its files (renamed into place then). Answers its
// path, or an empty text with why in `why`.
QString MakeUnfinishedFolder(const QString &path, QString *why);

// Replaces the file with bytes. A symbolic link stays and its target is written; an existing file
// keeps its permissions unless `mode` is given. Answers why it failed (the system's text, such as
// "File too large"), or an empty text; after a failure the target is as it was.
QString WriteFileAtomically(const QString &path, const QByteArray &bytes,
                            std::optional<QFileDevice::Permissions> mode = std::nullopt);

// A folder the program writes whole files into, so the start can find what a write cut short left
// there: the names of the files it writes there ("*" for any name, as where the user names them),
// whether it also builds new numbered folders there (MakeUnfinishedFolder), and whether its
// subfolders are such places too.
struct TWritePlace
{
    QString folder;
    QStringList files;
    bool newFolders = false;
    bool tree = false;
};

// Tests: called with the target once its new file is complete, just before the rename that puts it
// in place (a kill there leaves the unfinished write).
void SetAtomicWriteSeam(std::function<void(const QString &target)> seam);
