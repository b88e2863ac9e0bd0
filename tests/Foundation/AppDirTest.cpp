/*
 * Checks how the program decides whether its folder is a packaged install, and where it then keeps
 * its data. IsPackagedInstall is given path strings only. ChooseAppDir is given a folder and
 * whether that folder can be written, and returns the data folder, whether the data moved away
 * from the program, a note and a problem text. The second test points XDG_DATA_HOME at a temporary
 * folder, so the user data location is known in advance and is created without touching the real
 * home folder.
 */
#include "Foundation/uConsts.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

TEST(AppDir, APackagedInstallIsOnlyBelowUsrButNotUsrLocal)
{
    // The cases show that ".." is resolved before the check: /usr/bin/../local/bin is not
    // packaged, but /usr/local/../bin is; /usrx and /tmp/usr only look like /usr as text.
    const struct
    {
        const char *dir;
        bool packaged;
    } cases[] = {
        {"/usr/bin", true},
        {"/usr", true},
        {"/usr/games/", true},
        {"/usr/lib/zav/bin", true},
        {"/usr/local/bin", false},
        {"/usr/local", false},
        {"/usr/bin/../local/bin", false},
        {"/usr/local/../bin", true},
        {"/usrx/bin", false},
        {"/opt/zav/bin", false},
        {"/home/user/zav", false},
        {"/tmp/usr/bin", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.dir);
        EXPECT_EQ(IsPackagedInstall(QString::fromLatin1(c.dir)), c.packaged);
    }
}

// Root may write /usr/bin: the data still goes to the user's data folder, as the self-update leaves
// such a program alone. A writable folder of anyone's own, /usr/local and /opt keep the data beside
// the program.
TEST(AppDir, APackagedInstallKeepsItsDataInTheUserDataFolderAlsoWhenItCanBeWritten)
{
    QTemporaryDir home;
    ASSERT_TRUE(home.isValid());
    // Whether the variable was set is kept apart from its value, so the guard can unset it again
    // instead of leaving an empty value behind.
    const QByteArray oldDataHome = qgetenv("XDG_DATA_HOME");
    const bool hadDataHome = qEnvironmentVariableIsSet("XDG_DATA_HOME");
    qputenv("XDG_DATA_HOME", QFile::encodeName(home.path()));
    const auto restore = qScopeGuard([&] {
        if (hadDataHome)
            qputenv("XDG_DATA_HOME", oldDataHome);
        else
            qunsetenv("XDG_DATA_HOME");
    });
    // The trailing slash matches the form in which ChooseAppDir returns its folder.
    const QString data = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + u'/';
    ASSERT_TRUE(data.startsWith(home.path() + u'/')) << data.toStdString();

    QTemporaryDir build;
    ASSERT_TRUE(build.isValid());
    const struct
    {
        QString exeDir;
        bool writable;
        QString dir;
        const char *why; // in the note when the data goes elsewhere
    } cases[] = {
        {build.path(), true, build.path() + u'/', nullptr},
        {build.path(), false, data, "cannot be written"},
        {QStringLiteral("/usr/bin"), true, data, "is a packaged install, which the program does not change"},
        {QStringLiteral("/usr/bin"), false, data, "is a packaged install, which the program does not change"},
        {QStringLiteral("/usr/lib/zav"), true, data,
         "is a packaged install, which the program does not change"},
        {QStringLiteral("/usr/local/bin"), true, QStringLiteral("/usr/local/bin/"), nullptr},
        {QStringLiteral("/opt/zav/bin"), true, QStringLiteral("/opt/zav/bin/"), nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.exeDir.toStdString() + (c.writable ? " (writable)" : " (read-only)"));
        // For /usr paths the writable flag makes no difference, while a writable build folder
        // keeps the data beside the program.
        const TAppDirChoice choice = ChooseAppDir(c.exeDir, c.writable);
        EXPECT_EQ(choice.dir.toStdString(), c.dir.toStdString());
        EXPECT_EQ(choice.movedAway, c.why != nullptr);
        EXPECT_TRUE(choice.problem.isEmpty()) << choice.problem.toStdString();
        if (c.why) {
            EXPECT_EQ(choice.note.toStdString(),
                      QStringLiteral("Data folder: %1 (the program's folder %2/ %3; the settings, logs, "
                                     "profiles and presets are kept here instead)")
                          .arg(data, c.exeDir, QLatin1String(c.why))
                          .toStdString());
            // A choice that moves the data away also creates the data folder.
            EXPECT_TRUE(QDir(data).exists());
        } else {
            EXPECT_EQ(choice.note.toStdString(),
                      QStringLiteral("Data folder: %1 (the program's folder)").arg(c.dir).toStdString());
        }
    }
}
