#pragma once

#include <QString>

// The single-instance lock guards the data folder (the settings, logs, profiles and presets in it),
// so it lies in that folder: every copy that would use the folder finds it, whoever runs it and
// whatever its environment. The socket that asks the running copy to come to the front lies in
// the user's runtime folder, named by the data folder's full path. The updater waits on the same
// lock for the program to end.
QString InstanceLockPath(const QString &dataFolder);
QString InstanceServerName(const QString &dataFolder);
