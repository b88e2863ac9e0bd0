#include "Platform/uSingleInstance.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <unistd.h>

namespace {

QString probePath()
{
    return QCoreApplication::applicationDirPath() + QStringLiteral("/single_instance_probe");
}

} // namespace

// Two real processes: the second start hands "activate" to the first and ends at once.
TEST(SingleInstance, SecondStartActivatesTheFirstAndEnds)
{
    QTemporaryDir dir;
    const QString programPath = dir.filePath(QStringLiteral("ZAVConfig"));

    QProcess first;
    first.start(probePath(), {programPath});
    ASSERT_TRUE(first.waitForReadyRead(10000));
    ASSERT_EQ(first.readLine().trimmed(), "first");

    QProcess second;
    second.start(probePath(), {programPath});
    ASSERT_TRUE(second.waitForFinished(10000));
    EXPECT_EQ(second.exitCode(), 0);
    EXPECT_EQ(second.readAllStandardOutput().trimmed(), "second");

    ASSERT_TRUE(first.waitForFinished(10000));
    EXPECT_EQ(first.readAllStandardOutput().trimmed(), "activated");
    EXPECT_EQ(first.exitCode(), 0);

    // Another program path is another program: it runs beside the first.
    QProcess other;
    other.start(probePath(), {dir.filePath(QStringLiteral("Other"))});
    ASSERT_TRUE(other.waitForReadyRead(10000));
    EXPECT_EQ(other.readLine().trimmed(), "first");
    other.kill();
    other.waitForFinished();
}

// A lock left by a killed instance does not keep the program from starting.
TEST(SingleInstance, StaleLockOfAKilledInstanceIsTakenOver)
{
    QTemporaryDir dir;
    const QString programPath = dir.filePath(QStringLiteral("ZAVConfig"));
    QProcess first;
    first.start(probePath(), {programPath});
    ASSERT_TRUE(first.waitForReadyRead(10000));
    first.kill();
    first.waitForFinished();

    QProcess again;
    again.start(probePath(), {programPath});
    ASSERT_TRUE(again.waitForReadyRead(10000));
    EXPECT_EQ(again.readLine().trimmed(), "first");
    again.kill();
    again.waitForFinished();
}

// The lock and the socket lie where only this user can write, so another user's instance can
// neither block this user's start nor receive its requests.
TEST(SingleInstance, LockAndSocketAreTheUsersOwn)
{
    const TSingleInstance instance(QStringLiteral("/opt/zav/ZAVConfig"));
    for (const QString &path : {instance.lockFilePath(), instance.serverName()}) {
        const QFileInfo folder(QFileInfo(path).absolutePath());
        EXPECT_EQ(folder.ownerId(), ::getuid()) << path.toStdString();
        EXPECT_FALSE(folder.permissions() & (QFile::WriteGroup | QFile::WriteOther)) << path.toStdString();
    }
}
