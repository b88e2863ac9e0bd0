#pragma once

#include <QByteArray>
#include <QFileDevice>
#include <QString>

#include <optional>

// Whole-file writes that a kill, a power cut or a full disk never leave half done: the bytes go to a
// new file beside the target, which is synced and then renamed over the target. Until the rename the
// new file carries a name of the program's own (".ZAVConfig.ini.zav-unfinished-k3Jd9Q"), which no
// user would give a file, so what a write cut short leaves can be told from the user's files.

// The name of an unfinished write of targetName: "." + targetName + ".zav-unfinished-" + six letters
// or digits.
bool IsUnfinishedWrite(const QString &fileName, const QString &targetName);

// Replaces the file with bytes. A symbolic link stays and its target is written; an existing file
// keeps its permissions unless `mode` is given. Answers why it failed (the system's text, such as
// "File too large"), or an empty text; after a failure the target is as it was.
QString WriteFileAtomically(const QString &path, const QByteArray &bytes,
                            std::optional<QFileDevice::Permissions> mode = std::nullopt);
