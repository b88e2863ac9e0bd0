#pragma once

#include <QByteArray>
#include <QFile>
#include <QProcess>
#include <QString>

#include <optional>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

// A second process as another user ("nobody"), for the rules that are about users. Only root can start
// one (the tests run as root in CI): nullopt otherwise, and the test skips.
struct TOtherUser
{
    uid_t uid = 0;
    gid_t gid = 0;
};

inline std::optional<TOtherUser> OtherUser()
{
    if (::geteuid() != 0)
        return std::nullopt;
    const passwd *nobody = ::getpwnam("nobody");
    if (!nobody)
        return std::nullopt;
    return TOtherUser{nobody->pw_uid, nobody->pw_gid};
}

// process runs as user once started.
inline void RunAsOtherUser(QProcess &process, const TOtherUser &user)
{
    process.setChildProcessModifier([uid = user.uid, gid = user.gid] {
        if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)
            ::_exit(99);
    });
}

// Gives path to owner with mode; false when either fails.
inline bool GiveTo(const QString &path, uid_t owner, gid_t group, mode_t mode)
{
    const QByteArray name = QFile::encodeName(path);
    return ::chown(name.constData(), owner, group) == 0 && ::chmod(name.constData(), mode) == 0;
}
