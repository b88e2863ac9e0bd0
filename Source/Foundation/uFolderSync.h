#pragma once

#include <QString>

// Commits a folder's entries to disk (fsync of the folder itself). A rename is durable only once its
// folder is synced: without it a power cut may bring back the old name, or keep a later rename while
// losing an earlier one. Answers why it failed, or an empty text. A file system that cannot sync
// folders (it refuses with EINVAL) counts as done: there is nothing more to ask of it. It lies beside
// the atomic write (uAtomicFile), its first user, which the layers above share.
QString SyncFolder(const QString &folder);

// SyncFolder of the folder that holds path.
QString SyncFolderOf(const QString &path);
