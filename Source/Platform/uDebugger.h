#pragma once

#include <QLoggingCategory>
#include <QString>

// True when a debugger is attached to this process (a tracer in /proc/self/status).
bool IsDebuggerPresent();

// The system debugger's output: lines for a developer, off unless "zav.debugger.debug=true" is
// set in QT_LOGGING_RULES.
Q_DECLARE_LOGGING_CATEGORY(lcDebugger)
void OutputDebugString(const QString &text);
