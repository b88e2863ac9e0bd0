#pragma once

#include <QString>

// Where one program's single-instance lock and socket live: the user's runtime folder, named by
// the program's full path. The updater waits on the same lock for the program to end.
QString InstanceLockPath(const QString &programPath);
QString InstanceServerName(const QString &programPath);
