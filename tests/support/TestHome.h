#pragma once

#include <QDir>
#include <QString>
#include <QTemporaryDir>

// A home of the test program's own: HOME and the XDG folders (config, data, cache, state, runtime)
// point into a temporary folder for the life of this object, so no test writes into the home of
// whoever runs the suite (the colour dialog's QtProject.conf, the data folder of an install, the
// update's cache). Each test program gets its own, so tests run side by side share nothing there.
class TestHome
{
public:
    TestHome();
    TestHome(const TestHome &) = delete;
    TestHome &operator=(const TestHome &) = delete;

    bool ok() const { return m_ok; }
    QString path() const { return m_dir.path(); }

    // The variables set, and the folder each names below path().
    static constexpr struct
    {
        const char *name, *folder;
    } Variables[] = {{"HOME", "home"},
                     {"XDG_CONFIG_HOME", "home/.config"},
                     {"XDG_DATA_HOME", "home/.local/share"},
                     {"XDG_CACHE_HOME", "home/.cache"},
                     {"XDG_STATE_HOME", "home/.local/state"},
                     {"XDG_RUNTIME_DIR", "runtime"}};

private:
    QTemporaryDir m_dir{QDir::tempPath() + QStringLiteral("/zav-test-home-XXXXXX")};
    bool m_ok = false;
};
