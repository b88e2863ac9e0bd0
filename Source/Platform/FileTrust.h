#pragma once

#include <QString>

// What stands against running a file or folder as the user's own code: empty when it exists, the
// user running the program (or root) owns it and neither its group nor other users may write it;
// else the reason ("owned by uid 1001", "writable by its group", ...). A link is judged itself,
// not what it points to: callers pass resolved paths.
QString FileTrustProblem(const QString &path);
