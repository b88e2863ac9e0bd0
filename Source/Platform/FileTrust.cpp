/*
 * Answers why a path cannot be trusted as the user's own code, or an empty string. The checks run
 * in a fixed order and the first failure is the answer; lstat reports a link without following it.
 */
#include "Platform/FileTrust.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

QString FileTrustProblem(const QString &path)
{
    struct stat st;
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return QString::fromLocal8Bit(std::strerror(errno));
    if (S_ISLNK(st.st_mode))
        return QStringLiteral("a symbolic link");
    if (st.st_uid != ::geteuid() && st.st_uid != 0)
        return QStringLiteral("owned by uid %1").arg(st.st_uid);
    if (st.st_mode & S_IWGRP)
        return QStringLiteral("writable by its group");
    if (st.st_mode & S_IWOTH)
        return QStringLiteral("writable by every user");
    return {};
}
