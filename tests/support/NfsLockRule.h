#pragma once

#include <QCoreApplication>
#include <QProcessEnvironment>
#include <QString>

// The environment of a second process that runs as on a network home (NFS): its flock refuses an
// exclusive lock through a descriptor open only for reading (tests/helpers/nfs_flock, preloaded).
// `library` is the preloaded library, for a copy of it where another user can reach it.
inline QString NfsLockRuleLibrary()
{
    return QCoreApplication::applicationDirPath() + QStringLiteral("/libnfs_flock.so");
}
inline QProcessEnvironment WithNfsLockRule(QProcessEnvironment env = QProcessEnvironment::systemEnvironment(),
                                           const QString &library = NfsLockRuleLibrary())
{
    const QString preload = env.value(QStringLiteral("LD_PRELOAD"));
    env.insert(QStringLiteral("LD_PRELOAD"), preload.isEmpty() ? library : library + u':' + preload);
    // A sanitizer build wants its runtime first among the loaded libraries; a preloaded one comes
    // before it.
    const QString asan = env.value(QStringLiteral("ASAN_OPTIONS"));
    env.insert(QStringLiteral("ASAN_OPTIONS"),
               (asan.isEmpty() ? QString() : asan + u':') + QStringLiteral("verify_asan_link_order=0"));
    return env;
}
