/*
 * Reads /proc/self/status and takes the first number after the VmRSS: and VmSize: keys; an
 * unreadable file or a missing key leaves that field 0.
 */
#include "Platform/ProcessMemory.h"

#include <QFile>

TProcessMemory ProcessMemoryUsage()
{
    TProcessMemory m;
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly | QIODevice::Text))
        return m;
    // Example: "VmRSS:\t  1234 kB" loses its key, trims to "1234 kB", splits at the space and
    // yields 1234.
    const auto field = [](const QByteArray &line, const char *key, std::uint64_t &out) {
        if (line.startsWith(key))
            out = line.mid(static_cast<qsizetype>(qstrlen(key))).trimmed().split(' ').value(0).toULongLong();
    };
    for (const QByteArray &line : f.readAll().split('\n')) {
        field(line, "VmRSS:", m.ResidentKb);
        field(line, "VmSize:", m.VirtualKb);
    }
    return m;
}
