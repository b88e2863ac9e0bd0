/*
 * Drives the plug-in store form against a local HTTPS server that serves a JSON list and plug-in
 * files, then checks the rows, the status line, the files on disk and the requests made. Each
 * fixture test points the app directory at a fresh temporary folder, creates its plugins folder
 * and starts the server before any form exists. makeForm then wires the store URL and the local
 * plug-in list into the form as callbacks and gives its client a configuration that trusts the
 * test certificate. Tests set routes before calling reload or act, because both helpers wait until
 * the form is no longer busy, so every answer must already be in place.
 */
#include "Foundation/uConsts.h"
#include "Plugins/fPluginStore.h"
#include "Services/auHTTP.h"
#include "support/LoopbackHttps.h"
#include "support/ProcessUntil.h"

#include <QAction>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTreeWidget>

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

namespace {

// Creates the parent folders first so nested paths such as plugins/sub/x.zap can be written. The
// default content is one byte, so the file exists and is not empty. ASSERT_TRUE here returns only
// from this helper, not from the calling test.
void writeFile(const QString &path, const QByteArray &data = "x")
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(data);
}

// Builds a local entry as the localPlugins callback hands it to the form; an omitted version stays
// a null string and shows as an empty column.
TPluginInfo localPlugin(const QString &path, const QString &name, const QString &version = QString())
{
    TPluginInfo info;
    info.Path = path;
    info.Name = name;
    info.Version = version;
    return info;
}

// Returns an empty array when the file cannot be opened, so a missing file compares unequal to any
// expected content.
QByteArray readFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

class PluginStoreTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Reports a certificate setup error with its text here, instead of letting it surface
        // later as refused connections.
        ASSERT_TRUE(TestCertificates::instance().error.isEmpty())
            << TestCertificates::instance().error.toStdString();
        ASSERT_TRUE(m_dir.isValid());
        // AppDir and PluginsDir are global, so each test moves them under its own temporary
        // folder; the plugins folder must exist before the link test creates an entry in it.
        SetAppDir(m_dir.path() + QStringLiteral("/app"));
        QDir().mkpath(PluginsDir());
        // The server must be listening before url() is taken in makeForm, so this has to run
        // first.
        ASSERT_TRUE(m_server.listen());
    }

    std::unique_ptr<TFormPlugins> makeForm(const QString &store = QString())
    {
        TFormPlugins::Options options;
        // A null store means the local server's list folder; an empty but non-null string is
        // passed through as is, which is how the not-configured case is reached.
        const QString url = store.isNull() ? m_server.url(QStringLiteral("/store/")) : store;
        options.storeUrl = [url] { return url; };
        // The callback captures this rather than a copy, so changes to m_local after makeForm are
        // seen at the next reload.
        options.localPlugins = [this] { return m_local; };
        auto form = std::make_unique<TFormPlugins>(options);
        // Without this configuration the client rejects the test server's certificate, as
        // UntrustedStoreIsRefused shows.
        form->client()->setSslConfiguration(TestCertificates::instance().trustingClient());
        return form;
    }

    // Reloads and waits until the list transfer has been handled.
    void reload(TFormPlugins &form)
    {
        form.Reload();
        ASSERT_TRUE(ProcessUntil([&] { return !form.Busy(); }));
    }

    void setList(const QByteArray &json)
    {
        // Replaces the route each time, so one form can be reloaded against a changed list.
        m_server.setRoute("/store/plugins.json", {LoopbackHttps::response(200, "OK", json)});
    }

    // Collects the five column texts of row i; a missing row yields an empty list, so a wrong row
    // shows up as a mismatch rather than a crash.
    static QStringList row(const TFormPlugins &form, int i)
    {
        QStringList texts;
        const QTreeWidgetItem *item = form.PluginList->topLevelItem(i);
        for (int c = 0; item && c < 5; ++c)
            texts << item->text(c);
        return texts;
    }

    // Selects row i, opens the menu and runs its action; waits for every transfer it starts.
    static QString act(TFormPlugins &form, int i)
    {
        // The popup handler reads the current item to choose its caption, so the row is selected
        // first. The caption is read before the click because the click can reload the list.
        form.PluginList->setCurrentItem(form.PluginList->topLevelItem(i));
        form.PopupMenu1Popup();
        const QString caption = form.mAction->text();
        form.mActionClick();
        // EXPECT rather than ASSERT, because gtest's ASSERT macros need a function returning void
        // and this one returns the caption.
        EXPECT_TRUE(ProcessUntil([&] { return !form.Busy(); }));
        return caption;
    }

    QTemporaryDir m_dir;
    LoopbackHttps m_server;
    // Handed to the form through the localPlugins callback and read at each reload.
    QList<TPluginInfo> m_local;
};

TEST_F(PluginStoreTest, ListShowsStoreRowsWithStatesThenLocalOnes)
{
    // a.zap with a.zae gives Installed, b.zap without b.zae gives Broken, and c.zap with no files
    // gives Not Installed.
    writeFile(AppDir() + QStringLiteral("plugins/a.zap"));
    writeFile(AppDir() + QStringLiteral("plugins/a.zae"));
    writeFile(AppDir() + QStringLiteral("plugins/b.zap"));
    setList(R"({"plugins":[{"name":"A","path":"plugins/a.zap","version":"1.0"},
                           {"name":"B","path":"plugins/b.zap","version":"2.0"},
                           {"name":"C","path":"plugins/c.zap","version":"3.0"}]})");
    // The local entry sharing a.zap's path is not listed again; only Mine is added after the store
    // rows, numbered 4.
    m_local = {
        localPlugin(QStringLiteral("plugins/a.zap"), QStringLiteral("A local")),
        localPlugin(QStringLiteral("plugins/mine.zap"), QStringLiteral("Mine"), QStringLiteral("0.1"))};
    auto form = makeForm();
    reload(*form);

    ASSERT_EQ(form->PluginList->topLevelItemCount(), 4);
    EXPECT_EQ(row(*form, 0), QStringList({"1", "A", "plugins/a.zap", "1.0", "Installed"}));
    EXPECT_EQ(row(*form, 1), QStringList({"2", "B", "plugins/b.zap", "2.0", "Broken"}));
    EXPECT_EQ(row(*form, 2), QStringList({"3", "C", "plugins/c.zap", "3.0", "Not Installed"}));
    EXPECT_EQ(row(*form, 3), QStringList({"4", "Mine", "plugins/mine.zap", "0.1", "Local"}));
    EXPECT_TRUE(form->lblStatus->text().isEmpty());
}

TEST_F(PluginStoreTest, UnusableListGivesOnlyLocalRowsWithoutMessage)
{
    m_local = {localPlugin(QStringLiteral("plugins/mine.zap"), QStringLiteral("Mine"))};
    // An empty body, text that is not JSON, a missing plugins key and a plugins value that is not
    // an array each leave only the local row and no status text.
    for (const QByteArray &json : {QByteArray(""), QByteArray("not json"), QByteArray(R"({"other":[]})"),
                                   QByteArray(R"({"plugins":"nope"})")}) {
        SCOPED_TRACE(json.constData());
        setList(json);
        auto form = makeForm();
        reload(*form);
        ASSERT_EQ(form->PluginList->topLevelItemCount(), 1);
        EXPECT_EQ(row(*form, 0), QStringList({"1", "Mine", "plugins/mine.zap", "", "Local"}));
        EXPECT_TRUE(form->lblStatus->text().isEmpty());
    }
}

TEST_F(PluginStoreTest, NotConfiguredStoreSaysSo)
{
    // A non-null empty URL must stop the form before any request, and the status names the setting
    // to fill.
    auto form = makeForm(QStringLiteral(""));
    reload(*form);
    EXPECT_EQ(form->lblStatus->text(),
              QStringLiteral("The plug-in store is not configured (Plugins/Store)."));
    EXPECT_TRUE(m_server.requests().isEmpty());
}

TEST(PluginStoreMenu, CaptionFollowsState)
{
    // Any state other than the three store states maps to Not Available, including an empty one.
    const std::pair<const char *, const char *> cases[] = {
        {"Installed", "Uninstall"}, {"Broken", "Re-Install"},      {"Not Installed", "Install"},
        {"Local", "Not Available"}, {"Whatever", "Not Available"}, {"", "Not Available"},
    };
    for (const auto &[state, caption] : cases)
        EXPECT_EQ(PluginActionCaption(QString::fromLatin1(state)), QString::fromLatin1(caption)) << state;
}

TEST_F(PluginStoreTest, InstallWritesBothFilesIntoNewFoldersAndReloads)
{
    // The subfolder does not exist yet, so Install must create it; the second file is fetched at
    // the same path with .zae.
    setList(R"({"plugins":[{"name":"X","path":"plugins/sub/x.zap","version":"1"}]})");
    m_server.setRoute("/store/plugins/sub/x.zap", {LoopbackHttps::response(200, "OK", "meta")});
    m_server.setRoute("/store/plugins/sub/x.zae", {LoopbackHttps::response(200, "OK", "run")});
    auto form = makeForm();
    reload(*form);
    ASSERT_EQ(row(*form, 0).value(4), QStringLiteral("Not Installed"));

    // act returns the caption shown before the click, so this checks both that Install was offered
    // and, below, that it ran.
    EXPECT_EQ(act(*form, 0), QStringLiteral("Install"));
    EXPECT_EQ(readFile(AppDir() + QStringLiteral("plugins/sub/x.zap")), "meta");
    EXPECT_EQ(readFile(AppDir() + QStringLiteral("plugins/sub/x.zae")), "run");
    EXPECT_EQ(row(*form, 0).value(4), QStringLiteral("Installed"));
    EXPECT_TRUE(form->lblStatus->text().isEmpty());

    // The same row now offers Uninstall, which removes both files and reloads the list.
    EXPECT_EQ(act(*form, 0), QStringLiteral("Uninstall"));
    EXPECT_FALSE(QFileInfo::exists(AppDir() + QStringLiteral("plugins/sub/x.zap")));
    EXPECT_FALSE(QFileInfo::exists(AppDir() + QStringLiteral("plugins/sub/x.zae")));
    EXPECT_EQ(row(*form, 0).value(4), QStringLiteral("Not Installed"));
}

TEST_F(PluginStoreTest, FailedSecondFileWritesNothing)
{
    setList(R"({"plugins":[{"name":"X","path":"plugins/x.zap","version":"1"}]})");
    // Only the .zap route is set, so the .zae request gets a 404 and the already fetched first
    // file must not be written.
    m_server.setRoute("/store/plugins/x.zap", {LoopbackHttps::response(200, "OK", "meta")});
    auto form = makeForm();
    reload(*form);
    EXPECT_EQ(act(*form, 0), QStringLiteral("Install"));
    EXPECT_TRUE(m_server.requested("/store/plugins/x.zae"));
    EXPECT_FALSE(QFileInfo::exists(AppDir() + QStringLiteral("plugins/x.zap")));
    EXPECT_EQ(form->lblStatus->text(), QStringLiteral("StatusCode: 404"));
    EXPECT_EQ(row(*form, 0).value(4), QStringLiteral("Not Installed"));
    // Refresh is enabled again once the failed transfer ends.
    EXPECT_TRUE(form->btnRefresh->isEnabled());
}

TEST_F(PluginStoreTest, BrokenPluginIsReinstalledAndUninstallSkipsMissingFile)
{
    // A lone .zap makes the row Broken; Re-Install overwrites it with the store's content and adds
    // the .zae.
    writeFile(AppDir() + QStringLiteral("plugins/b.zap"), "old");
    setList(R"({"plugins":[{"name":"B","path":"plugins/b.zap","version":"1"}]})");
    m_server.setRoute("/store/plugins/b.zap", {LoopbackHttps::response(200, "OK", "new meta")});
    m_server.setRoute("/store/plugins/b.zae", {LoopbackHttps::response(200, "OK", "new run")});
    auto form = makeForm();
    reload(*form);
    EXPECT_EQ(act(*form, 0), QStringLiteral("Re-Install"));
    EXPECT_EQ(readFile(AppDir() + QStringLiteral("plugins/b.zap")), "new meta");
    EXPECT_EQ(row(*form, 0).value(4), QStringLiteral("Installed"));

    // The run script vanishes behind the list's back: Uninstall skips it without a message.
    QFile::remove(AppDir() + QStringLiteral("plugins/b.zae"));
    EXPECT_EQ(act(*form, 0), QStringLiteral("Uninstall"));
    EXPECT_FALSE(QFileInfo::exists(AppDir() + QStringLiteral("plugins/b.zap")));
    EXPECT_EQ(row(*form, 0).value(4), QStringLiteral("Not Installed"));
    EXPECT_TRUE(form->lblStatus->text().isEmpty());
}

TEST_F(PluginStoreTest, HostilePathsAreRefusedAndTouchNothing)
{
    // Files just outside the plugins folder where a hostile path would land; they must keep their
    // content.
    const QString outside = m_dir.path() + QStringLiteral("/x.zap");
    writeFile(outside, "keep");
    writeFile(m_dir.path() + QStringLiteral("/x.zae"), "keep");
    // A link inside plugins/ that leads out of it.
    ASSERT_TRUE(QFile::link(m_dir.path(), PluginsDir() + QStringLiteral("out")));
    // Parent steps, an absolute path, a backslash, a wrong extension, an empty path, a hidden
    // file, the folder in the wrong case, a trailing slash and a newline.
    const char *paths[] = {"../x.zap",
                           "/tmp/x.zap",
                           "plugins/../../x.zap",
                           "plugins\\x.zap",
                           "plugins/x.py",
                           "",
                           "plugins/.x.zap",
                           "plugins/a/../../x.zap",
                           "plugins/out/x.zap",
                           "Plugins/x.zap",
                           "plugins/x.zap/",
                           "plugins/x.zap\n"};
    QByteArray list = R"({"plugins":[)";
    for (const char *p : paths)
        list += QByteArray(R"({"name":"H","path":")") +
                QByteArray(p).replace("\\", "\\\\").replace("\n", "\\n") + R"(","version":"1"},)";
    // Drops the comma after the last entry.
    list.chop(1);
    list += "]}";
    setList(list);
    // Routes where a path could resolve on the server, so a download would succeed if a refusal
    // were skipped.
    m_server.setRoute("/store/x.zap", {LoopbackHttps::response(200, "OK", "evil")});
    m_server.setRoute("/store/x.zae", {LoopbackHttps::response(200, "OK", "evil")});
    auto form = makeForm();
    reload(*form);
    // Every hostile path is still listed as a row; the refusal happens when its action runs.
    ASSERT_EQ(form->PluginList->topLevelItemCount(), int(std::size(paths)));

    for (int i = 0; i < int(std::size(paths)); ++i) {
        SCOPED_TRACE(paths[i]);
        // The link path is well formed as text, so PluginTargetPath alone is not expected to throw
        // for it; its refusal is checked through the menu only.
        if (QString::fromLatin1(paths[i]) != QStringLiteral("plugins/out/x.zap")) {
            EXPECT_THROW(PluginTargetPath(QString::fromLatin1(paths[i])), std::invalid_argument);
        }
        // Whatever the menu offers, running it is refused.
        act(*form, i);
        EXPECT_TRUE(form->lblStatus->text().startsWith(QStringLiteral("Refused plug-in path")))
            << form->lblStatus->text().toStdString();
    }
    EXPECT_EQ(readFile(outside), "keep");
    EXPECT_EQ(readFile(m_dir.path() + QStringLiteral("/x.zae")), "keep");
    // Only list requests reached the server, so no plug-in file was fetched for any hostile row.
    for (const QByteArray &head : m_server.requests())
        EXPECT_TRUE(head.startsWith("GET /store/plugins.json ")) << head.constData();

    // Uninstall through the link is refused too.
    writeFile(m_dir.path() + QStringLiteral("/y.zap"), "keep");
    writeFile(m_dir.path() + QStringLiteral("/y.zae"), "keep");
    setList(R"({"plugins":[{"name":"Y","path":"plugins/out/y.zap","version":"1"}]})");
    reload(*form);
    // Both files are visible through the link, so the row reads Installed and offers Uninstall.
    EXPECT_EQ(act(*form, 0), QStringLiteral("Uninstall"));
    EXPECT_TRUE(QFileInfo::exists(m_dir.path() + QStringLiteral("/y.zap")));
    EXPECT_TRUE(QFileInfo::exists(m_dir.path() + QStringLiteral("/y.zae")));
    EXPECT_TRUE(form->lblStatus->text().startsWith(QStringLiteral("Refused plug-in path")));
}

TEST_F(PluginStoreTest, ActionsAreDisabledDuringTransfer)
{
    // The route is held open and never completes the answer; the shorter read timeout below ends
    // the wait.
    m_server.setRoute("/store/plugins.json", {QByteArray(), true}); // never answers
    auto form = makeForm();
    form->client()->setReadTimeoutMs(500);
    form->Reload();
    // Busy holds right after Reload, before any event has been processed.
    EXPECT_TRUE(form->Busy());
    EXPECT_FALSE(form->btnRefresh->isEnabled());
    form->PopupMenu1Popup();
    // The action is disabled while a transfer runs, so a second transfer cannot start.
    EXPECT_FALSE(form->mAction->isEnabled());
    ASSERT_TRUE(ProcessUntil([&] { return !form->Busy(); }));
    EXPECT_TRUE(form->btnRefresh->isEnabled());
}

TEST_F(PluginStoreTest, UntrustedStoreIsRefused)
{
    setList(R"({"plugins":[{"name":"A","path":"plugins/a.zap","version":"1"}]})");
    auto form = makeForm();
    // The default configuration does not trust the test certificate; the handshake fails before
    // the request is sent, so the server records none.
    form->client()->setSslConfiguration(QSslConfiguration::defaultConfiguration());
    reload(*form);
    EXPECT_EQ(form->PluginList->topLevelItemCount(), 0);
    EXPECT_FALSE(m_server.requested("/store/plugins.json"));
}

} // namespace

// The list and the plug-in files are held in memory: each is capped, and the status line says why.
TEST_F(PluginStoreTest, OversizeAnswersAreStoppedAndTold)
{
    const QByteArray list = R"({"plugins":[{"name":"C","path":"plugins/c.zap","version":"3.0"}]})";
    // Pads with blanks to one byte over the cap; blanks keep the JSON valid, so only the size rule
    // can reject it.
    setList(list + QByteArray(TauCustomHTTP::MaxListBytes + 1 - list.size(), ' '));
    auto form = makeForm();
    reload(*form);
    EXPECT_EQ(form->PluginList->topLevelItemCount(), 0);
    EXPECT_TRUE(
        form->lblStatus->text().endsWith(QStringLiteral("is larger than 1 MiB; the transfer was stopped")))
        << form->lblStatus->text().toStdString();

    // Back to the small list to get a row that can be installed.
    setList(list);
    reload(*form);
    ASSERT_EQ(form->PluginList->topLevelItemCount(), 1);
    // Announced at 64 MiB + 1 byte and never sent whole: stopped on its head.
    LoopbackHttps::Route huge{"HTTP/1.1 200 OK\r\nContent-Length: 67108865\r\n\r\nabc", true};
    huge.trickle = true;
    m_server.setRoute("/store/plugins/c.zap", huge);
    EXPECT_EQ(act(*form, 0), QStringLiteral("Install"));
    EXPECT_TRUE(
        form->lblStatus->text().endsWith(QStringLiteral("is larger than 64 MiB; the transfer was stopped")))
        << form->lblStatus->text().toStdString();
    EXPECT_FALSE(QFileInfo::exists(AppDir() + QStringLiteral("plugins/c.zap")));
    // The failed first file ends the install before the .zae is requested.
    EXPECT_FALSE(m_server.requested("/store/plugins/c.zae"));
}
