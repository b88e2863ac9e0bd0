/*
 * Creates each folder listed in Variables below the temporary folder, restricts it to the owner
 * and points its environment variable at it. On any failure the constructor prints the reason and
 * returns with ok() false; variables set before that point stay set.
 */
#include "support/TestHome.h"

#include <QFile>

#include <cstdio>

TestHome::TestHome()
{
    if (!m_dir.isValid()) {
        std::fprintf(stderr, "Cannot make a temporary home: %s\n", qUtf8Printable(m_dir.errorString()));
        return;
    }
    for (const auto &variable : Variables) {
        const QString folder = m_dir.filePath(QString::fromLatin1(variable.folder));
        // The runtime folder must be the user's alone, or Qt refuses it.
        if (!QDir().mkpath(folder) ||
            !QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                               QFileDevice::ExeOwner)) {
            std::fprintf(stderr, "Cannot make %s\n", qUtf8Printable(folder));
            return;
        }
        qputenv(variable.name, QFile::encodeName(folder));
    }
    m_ok = true;
}
