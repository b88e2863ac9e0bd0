#pragma once

#include <QString>

// Names the calling thread for debuggers and `top -H` (the system keeps the first 15 bytes).
void SetCurrentThreadName(const QString &name);
// The kernel's id of the calling thread: CurrentThreadId() in Foundation/uLogFileProvider.h.
