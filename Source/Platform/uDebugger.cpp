/*
 * Detects a tracer from /proc/self/status and sends debugger text to the lcDebugger category at
 * debug level.
 */
#include "Platform/uDebugger.h"

#include <QFile>

Q_LOGGING_CATEGORY(lcDebugger, "zav.debugger", QtInfoMsg)

bool IsDebuggerPresent()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return false;
    while (!status.atEnd()) {
        const QByteArray line = status.readLine();
        // Skips the 10-character field name; a nonzero pid there means a tracer is attached.
        if (line.startsWith("TracerPid:"))
            return line.mid(10).trimmed().toInt() != 0;
    }
    return false;
}

void OutputDebugString(const QString &text)
{
    qCDebug(lcDebugger).noquote() << text;
}
