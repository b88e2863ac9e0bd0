// What a minimal install may lack, named for the log window.
#include "Platform/SystemTools.h"

#include <QByteArray>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

// PATH set for one test and put back afterwards.
class ScopedPath
{
public:
    explicit ScopedPath(const QByteArray &path) : m_old(qgetenv("PATH")) { qputenv("PATH", path); }
    ~ScopedPath() { qputenv("PATH", m_old); }

private:
    QByteArray m_old;
};

struct OpenerCase
{
    const char *name;
    bool present;    // a file named xdg-open in the folder on PATH
    bool executable; // ... that may be run
    bool missing;
};

TEST(SystemTools, MissingUrlOpenerNamesXdgOpenAndItsPackage)
{
    const OpenerCase cases[] = {
        {"none on PATH", false, false, true},
        {"not executable", true, false, true},
        {"executable", true, true, false},
    };
    for (const OpenerCase &c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir bin;
        ASSERT_TRUE(bin.isValid());
        if (c.present) {
            QFile opener(bin.filePath(QStringLiteral("xdg-open")));
            ASSERT_TRUE(opener.open(QIODevice::WriteOnly));
            opener.write("#!/bin/sh\nexit 0\n");
            opener.close();
            QFile::Permissions mode = QFile::ReadOwner | QFile::WriteOwner;
            if (c.executable)
                mode |= QFile::ExeOwner;
            ASSERT_TRUE(opener.setPermissions(mode));
        }
        const ScopedPath path(QFile::encodeName(bin.path()));
        const QString text = MissingUrlOpener();
        if (c.missing) {
            EXPECT_TRUE(text.contains(QStringLiteral("xdg-open"))) << text.toStdString();
            EXPECT_TRUE(text.contains(QStringLiteral("package xdg-utils"))) << text.toStdString();
        } else {
            EXPECT_EQ(text, QString());
        }
    }
}

} // namespace
