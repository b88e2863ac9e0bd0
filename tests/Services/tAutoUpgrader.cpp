/*
 * Tests the upgrader in two layers. First, the pure helpers of UpdateInfo are checked on literal
 * texts: key lookup in the information file, the numbered download queue, the method, version
 * ordering, date parsing, entry-path expansion and staged-file naming. Then the fixture builds a
 * TauAutoUpgrader against a loopback HTTPS server inside a temporary folder, with a shell-script
 * updater that records its arguments, working folder and queue file. Every callback the upgrader
 * gets writes into a fixture list, so each test serves an information file, runs check() or
 * upgradeAndFinish() while the event loop spins, and then compares those lists, the staged files
 * and the recorded run.
 */
#include "Services/auAutoUpgrader.h"
#include "Services/auAutoUpgraderTexts.h"
#include "Services/auAutoUpgraderWizard.h"
#include "support/FileBytes.h"
#include "support/LogCapture.h"
#include "support/LoopbackHttps.h"
#include "support/ProcessUntil.h"
#include "support/UnfinishedWriter.h"

#include "Foundation/uConsts.h"
#include "Foundation/uLogFileProvider.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGroupBox>
#include <QPushButton>
#include <QScopeGuard>
#include <QTcpServer>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>

#include <unistd.h>

namespace {} // namespace

// ---- the information file ----

TEST(UpdateInfo, KeysAreFoundAnywhereInAnyCase)
{
    // Each row is a whole information text, the key looked up, and the value expected; an empty
    // expected value stands both for a missing key and for one whose value is empty.
    struct Case
    {
        const char *text, *key, *value;
    };
    // The rows show that a key may start mid-line and in any case, that a value ends at a line
    // break or tab but not at a blank, and that a braced value runs to "}" or to the end of the
    // text.
    const Case cases[] = {
        {"#version=4.2.1.10\r\n", "#version", "4.2.1.10"},
        {"xx #VERSION=4.2\tnext", "#version", "4.2"},
        {"#version =4.2", "#version", ""},            // a blank before "=" is no match
        {"#version=", "#version", ""},                // empty counts as missing
        {"#date=1/2/2027", "#version", ""},           // missing
        {"#version=1\n#version=2", "#version", "1"},  // the first match wins
        {"#version=4.2 ", "#version", "4.2 "},        // nothing trimmed
        {"#message={a\nb} rest", "#message", "a\nb"}, // braces keep the line break
        {"#message={open", "#message", "open"},       // to the end without "}"
        {"#url=https://h/f=%current%x\r\n", "#url", "https://h/f=%current%x"},
    };
    // Streaming c.text after the check names the failing row in the test output.
    for (const Case &c : cases)
        EXPECT_EQ(UpdateInfo::GetInfoValue(QString::fromUtf8(c.text), QString::fromLatin1(c.key)),
                  QString::fromUtf8(c.value))
            << c.text;
}

// The queue is "#url", then "#url1", "#url2" and so on, read until the first number that is
// absent.
TEST(UpdateInfo, QueueReadsUrlKeysUpToTheFirstGap)
{
    EXPECT_EQ(UpdateInfo::DownloadQueue(QStringLiteral("#url=a\n#url1=b\n#url2=c\n")),
              (QStringList{"a", "b", "c"}));
    EXPECT_EQ(UpdateInfo::DownloadQueue(QStringLiteral("#url=a\n#url1=b\n#url3=d\n")),
              (QStringList{"a", "b"}));
    // A missing unnumbered "#url" does not end the queue: "#url1" alone still yields {"b"}.
    EXPECT_EQ(UpdateInfo::DownloadQueue(QStringLiteral("#url1=b\n")), (QStringList{"b"}));
    // Method maps "#method=2" to redirecting to an address and "#method=1" to an external setup.
    EXPECT_EQ(UpdateInfo::Method(QStringLiteral("#method=2")), umRedirectToURL);
    EXPECT_EQ(UpdateInfo::Method(QStringLiteral("#method=1")), umUseExternalSetup);
    // An unknown method value, and an empty text, both fall back to the self-upgrade.
    EXPECT_EQ(UpdateInfo::Method(QStringLiteral("#method=x")), umSelfUpgrade);
    EXPECT_EQ(UpdateInfo::Method(QString()), umSelfUpgrade);
}

// The numbered keys are those spelled exactly "#url" and the number, each found where it first stands.
TEST(UpdateInfo, QueueKeysAreTheNumbersAsSpelled)
{
    struct Case
    {
        const char *text;
        QStringList queue;
    };
    // Trace the fifth row: the value of "#url" is the rest of its line, "#url1=b", yet "#url1" is
    // also found inside that value and yields "b". Keys are thus sought across the whole text,
    // values included.
    const Case cases[] = {
        {"#url12=x\n#url1=b\n", {"b"}},                     // "#url12" is no "#url1"
        {"#url=a\n#url02=c\n", {"a"}},                      // nor "#url02" "#url2"
        {"#URL=a\n#Url1=b\n#uRL2=c\n", {"a", "b", "c"}},    // any case
        {"#url#url2=c\n#url1=b\n", {"b", "c"}},             // a key right after "#url"
        {"#url2=c\n#url=#url1=b\n", {"#url1=b", "b", "c"}}, // a value holding a key
        {"#url1=b\n#url2=c\n#url2=d\n", {"b", "c"}},        // the first wins
        {"#url1=b\n#url2=\n#url3=d\n", {"b"}},              // an empty value is missing
    };
    // The queue must match exactly, so an extra or missing entry fails the row as well.
    for (const Case &c : cases)
        EXPECT_EQ(UpdateInfo::DownloadQueue(QString::fromUtf8(c.text)), c.queue) << c.text;
}

// The client takes an information file of up to a mebibyte. One with a numbered address on every
// line is read in one pass: looking each number up anew would hold the GUI thread for minutes.
TEST(UpdateInfo, ALongQueueIsReadInOnePass)
{
    // The text starts with "#url" and "#url1", then gets "#URL2=x", "#URL3=x" and so on, so next
    // always ends one past the last number. The queue therefore holds exactly next entries,
    // numbers 0 through next-1.
    QString text = QStringLiteral("#url=a\n#url1=b\n");
    int next = 2;
    // Each added line is at most about a dozen characters, so stopping 16 short of MaxListBytes
    // keeps the text under the size the client accepts.
    while (text.size() < TauCustomHTTP::MaxListBytes - 16)
        text += QStringLiteral("#URL%1=x\n").arg(next++);
    QElapsedTimer timer;
    timer.start();
    const QStringList queue = UpdateInfo::DownloadQueue(text);
    // Ten seconds is far above one pass, yet far below a lookup repeated for every number, so the
    // bound needs no exact timing.
    EXPECT_LT(timer.elapsed(), 10000);
    // ASSERT stops the test here when the count differs, so the prefix check below never compares
    // a cut-short queue.
    ASSERT_EQ(queue.size(), next);
    // The third entry comes from "#URL2", so the upper-case spelling of the added keys is
    // accepted.
    EXPECT_EQ(queue.mid(0, 3), (QStringList{"a", "b", "x"}));
}

TEST(UpdateInfo, VersionsCompareByNumberElseByText)
{
    // result is the sign of the comparison: 1 when a is newer, 0 when equal, -1 when older.
    struct Case
    {
        const char *a, *b;
        int result;
    };
    const Case cases[] = {
        {"4.2.1.10", "4.2.1.9", 1},  {"4.2.1.5", "4.2.1.5", 0},   {"4.2", "4.2.0.0", 0},
        {"4.2.1.a", "4.2.1.9", 1}, // a letter: the whole texts by character code
        {"1.2.3.4.5", "1.2.3.4", 0}, {"3.0.0.0", "10.0.0.0", -1}, {"", "1.0.0.0", -1},
        // A part with other characters: its numbers by value, a number below any other character.
        {"10.0.0.0b", "9.0.0.0", 1}, {"1x", "10", -1}, {"4.2beta", "4.2", 1}, {"4.2.1.a", "4.2.1.10", 1},
        // Integers of any length, signs, leading zeros; a line break is no part of an integer.
        {"99999999999999999999", "1", 1}, {"99999999999999999999", "0", 1}, {"-1", "0", -1},
        {"-0", "0", 0}, {"+7.007", "7.7", 0}, {"-10", "-9", -1}, {"5\n", "5", 1},
    };
    // fromLatin1 keeps the bytes as written, so the line break in "5\n" reaches the comparison
    // unchanged.
    for (const Case &c : cases)
        EXPECT_EQ(UpdateInfo::CompareVersions(QString::fromLatin1(c.a), QString::fromLatin1(c.b)), c.result)
            << c.a << " vs " << c.b;
    // today is the fallback ParseInfoDate returns when the text is no valid month/day/year date.
    const QDate today(2026, 12, 13);
    // Dates are read month first: "2/29/2024" is the leap day of 2024.
    EXPECT_EQ(UpdateInfo::ParseInfoDate(QStringLiteral("2/29/2024"), today), QDate(2024, 2, 29));
    // Month 13 does not exist, so the date falls back to today rather than being read day first.
    EXPECT_EQ(UpdateInfo::ParseInfoDate(QStringLiteral("13/1/2024"), today), today);
    EXPECT_EQ(UpdateInfo::ParseInfoDate(QStringLiteral("soon"), today), today);
}

// Newer is never circular (comparing whole texts where a part is no integer made 2 < 10 < 1x < 2).
TEST(UpdateInfo, VersionsAreOrderedTransitively)
{
    // The set mixes plain numbers, lettered parts, signs, leading zeros, an over-long integer, an
    // empty text and a fifth part, so the loops below meet every kind of part against every other.
    const QStringList versions = {"2", "10", "1x", "1.x", "", "a", "4.2.1.a", "4.2.1.9", "4.2.1.10",
                                  "-1", "+1", "01", "1.0.0.0.9", "9a", "10b", "99999999999999999999"};
    // Every ordered pair is tested for antisymmetry, and every triple, 16 × 16 × 16 of them, for
    // transitivity of "not newer".
    for (const QString &a : versions)
        for (const QString &b : versions) {
            const int ab = UpdateInfo::CompareVersions(a, b);
            // Swapping the arguments must flip the sign exactly, which also requires equal
            // versions to give 0 both ways.
            EXPECT_EQ(UpdateInfo::CompareVersions(b, a), -ab) << a.toStdString() << " vs " << b.toStdString();
            for (const QString &c : versions) {
                // Only triples with a <= b and b <= c are checked; for them a <= c must hold too.
                if (ab <= 0 && UpdateInfo::CompareVersions(b, c) <= 0) {
                    EXPECT_LE(UpdateInfo::CompareVersions(a, c), 0)
                        << a.toStdString() << " <= " << b.toStdString() << " <= " << c.toStdString();
                }
            }
        }
    // These three pin the order 1x < 2 < 10 directly, so a comparison that is consistent but
    // orders these differently still fails.
    EXPECT_LT(UpdateInfo::CompareVersions("1x", "2"), 0);
    EXPECT_LT(UpdateInfo::CompareVersions("2", "10"), 0);
    EXPECT_LT(UpdateInfo::CompareVersions("1x", "10"), 0);
}

TEST(UpdateInfo, EntryPathsStayInsideTheProgramsFolder)
{
    // The folder is only a string to expand against; nothing is created or read there.
    const QString dir = QStringLiteral("/opt/zav");
    EXPECT_EQ(UpdateInfo::EntryAddress(QStringLiteral("  https://h/f  =x")), QStringLiteral("https://h/f"));
    struct Case
    {
        const char *entry;
        const char *path; // nullptr: refused
    };
    // No "=" or an empty place gives "" (the entry has no place of its own). Backslashes become
    // slashes, %CURRENT% in any case stands for the program's folder, and ".." is resolved while
    // it stays inside. Absolute paths, escapes above the folder, other %...% folders, drive
    // letters, and %current% naming the folder itself all throw std::invalid_argument.
    const Case cases[] = {
        {"https://h/f", ""},
        {"https://h/f=", ""},
        {"https://h/f=%CURRENT%sub\\x", "/opt/zav/sub/x"},
        {"https://h/f=data.bin", "/opt/zav/data.bin"},
        {"https://h/f=sub/../y", "/opt/zav/y"},
        {"https://h/f=/etc/x", nullptr},
        {"https://h/f=..\\..\\x", nullptr},
        {"https://h/f=%current%..\\x", nullptr},
        {"https://h/f=%system%x", nullptr},
        {"https://h/f=%Desktop%x", nullptr},
        {"https://h/f=C:\\x", nullptr},
        {"https://h/f=%current%", nullptr},
    };
    for (const Case &c : cases) {
        // A null path in the row selects the refusal branch.
        if (c.path) {
            EXPECT_EQ(UpdateInfo::ExpandEntryPath(QString::fromLatin1(c.entry), dir),
                      QString::fromLatin1(c.path))
                << c.entry;
        } else {
            EXPECT_THROW(UpdateInfo::ExpandEntryPath(QString::fromLatin1(c.entry), dir),
                         std::invalid_argument)
                << c.entry;
        }
    }
}

TEST(UpdateInfo, QueueFileIsUtf16WithoutMarkAndCrlf)
{
    // The expected bytes trace as UTF-16 little-endian with no byte-order mark: "/a/ü" is 4 units,
    // each path ends in CR LF, so (4 + 2) × 2 + (2 + 2) × 2 = 20 bytes; ü is U+00FC, hence FC 00.
    const QByteArray bytes = UpdateInfo::QueueFileContents({QStringLiteral("/a/ü"), QStringLiteral("/b")});
    // The length 20 is passed explicitly because the embedded zero bytes would otherwise end the
    // literal at its second byte.
    EXPECT_EQ(bytes, QByteArray("/\0a\0/\0\xFC\0\r\0\n\0/\0b\0\r\0\n\0", 20));
    // Index 0 gives "<name>.zav"; any other index n gives "<name>.n.zav".
    EXPECT_EQ(UpdateInfo::StagedFileName(QStringLiteral("ab"), 0), QStringLiteral("ab.zav"));
    EXPECT_EQ(UpdateInfo::StagedFileName(QStringLiteral("ab"), 2), QStringLiteral("ab.2.zav"));
}

// ---- the component against a loopback server ----

class AutoUpgraderTest : public ::testing::Test
{
protected:
    // Builds a fresh layout under the temporary folder for each test: app/ZAVConfig as the running
    // program, staging, run as the queue folder, and record for the fake updater's output.
    void SetUp() override
    {
        ASSERT_TRUE(TestCertificates::instance().error.isEmpty())
            << TestCertificates::instance().error.toStdString();
        ASSERT_TRUE(m_server.listen());
        ASSERT_TRUE(m_dir.isValid());
        // English is set so the messages compared in the log and warnings match their English
        // texts.
        SetUpgraderLanguage(UpgraderLang::English);
        const QString root = m_dir.path();
        m_programDir = root + QStringLiteral("/app");
        m_program = m_programDir + QStringLiteral("/ZAVConfig");
        m_staging = root + QStringLiteral("/staging");
        m_queueDir = root + QStringLiteral("/run");
        m_record = root + QStringLiteral("/record");
        // The staging folder is left absent on purpose, so tests can check whether the upgrader
        // creates it.
        ASSERT_TRUE(QDir().mkpath(m_programDir) && QDir().mkpath(m_queueDir));
        ASSERT_TRUE(WriteFileBytes(m_program, "the running program"));
        // m_md5 is the hex MD5 of the program's bytes; the tests expect staged files to be named
        // after it, as in "<md5>.zav".
        m_md5 = QString::fromLatin1(
            QCryptographicHash::hash("the running program", QCryptographicHash::Md5).toHex());

        // The fake updater records what it was given and where it ran.
        m_updaterPath = root + QStringLiteral("/fake-updater");
        // The script writes $0 and each argument on its own line to argv, its working folder to
        // cwd, copies the queue file when there is one (errors silenced, so no queue leaves no
        // copy), lists the folder, and touches done last. Waiting for done therefore means all
        // other records are written.
        const QString script =
            QStringLiteral("#!/bin/sh\nd='%1'\nmkdir -p \"$d\"\n"
                           "printf '%s\\n' \"$0\" \"$@\" > \"$d/argv\"\npwd > \"$d/cwd\"\n"
                           "cp '%2' \"$d/queue\" 2>/dev/null\nls > \"$d/files\"\ntouch \"$d/done\"\n")
                .arg(m_record, m_queueDir + QStringLiteral("/UpgraderQueue.txt"));
        ASSERT_TRUE(WriteFileBytes(m_updaterPath, script.toUtf8()));
        // Without the owner's execute bit the upgrader could not start the script.
        QFile::setPermissions(m_updaterPath, QFile::permissions(m_updaterPath) | QFileDevice::ExeOwner);
        makeUpgrader(m_updaterPath);
    }

    // The upgrader is destroyed first, then the wizard singleton, so no later test finds a wizard
    // left over; deleting a null pointer does nothing.
    void TearDown() override
    {
        m_upgrader.reset();
        delete TauAutoUpgraderWizardForm::Instance();
    }

    // Can be called again inside a test to replace the upgrader, which also repeats its start, as
    // the last test relies on.
    void makeUpgrader(const QString &updaterPath)
    {
        TauAutoUpgrader::Options o;
        o.programPath = m_program;
        o.updaterPath = updaterPath;
        o.stagingDir = m_staging;
        o.queueDir = m_queueDir;
        // Records each address the upgrader asks to open and reports it opened, so no browser is
        // started.
        o.urlOpener = [this](const QUrl &url) {
            m_opened << url.toString();
            return true;
        };
        // Records each "file lost" question as "caption|text" and answers with m_skipLostFile:
        // true means Yes, skip and go on.
        o.askLostFile = [this](const QString &caption, const QString &text) {
            m_warnings << caption + u'|' + text;
            // While the question waits, the wizard's current-file box tells the failure.
            if (auto *w = m_upgrader->WizardForm())
                m_boxTitles << w->CurrentFileBox->title().trimmed() + u'|' + m_upgrader->ErrorMessage();
            return m_skipLostFile;
        };
        // The bool argument formats as 1 or 0, so a found update reads "Update available|20000|1".
        o.notify = [this](const QString &msg, int timeoutMs, bool isUpdate) {
            m_toasts << QStringLiteral("%1|%2|%3").arg(msg).arg(timeoutMs).arg(isUpdate);
        };
        // Both lambdas read the fixture flag when called, so a test may change m_install or
        // m_confirm after the upgrader exists.
        o.installKind = [this] { return m_install; };
        o.confirmClose = [this] { return m_confirm; };
        m_upgrader = std::make_unique<TauAutoUpgrader>(std::move(o));
        // The trusting client configuration lets the upgrader accept the loopback server's test
        // certificate.
        m_upgrader->setSslConfiguration(TestCertificates::instance().trustingClient());
        m_upgrader->InfoFileURL = m_server.url(QStringLiteral("/version.txt"));
        m_upgrader->VersionNumber = QStringLiteral("4.2.1.9");
        // Counts the upgrader's requests to close the program instead of ending the test process.
        m_upgrader->OnDoOwnCloseAppMethod = [this] { ++m_exits; };
    }

    // Replaces any earlier route for path with a single 200 answer carrying body.
    void serve(const QByteArray &path, const QByteArray &body)
    {
        m_server.setRoute(path, {LoopbackHttps::response(200, "OK", body)});
    }
    // Returns the absolute loopback address as bytes so it can be spliced into a served
    // information text.
    QByteArray url(const char *path) const { return m_server.url(QString::fromLatin1(path)).toUtf8(); }

    // CheckUpdate answers through its callback; the event loop runs until it fires. If it never
    // does, ProcessUntil fails the EXPECT and the result reads as Failed.
    TCheckOutcome check(bool justCheck, bool showError)
    {
        std::optional<TCheckOutcome> outcome;
        m_upgrader->CheckUpdate(justCheck, showError, [&](TCheckOutcome o) { outcome = o; });
        EXPECT_TRUE(ProcessUntil([&] { return outcome.has_value(); }));
        return outcome.value_or(TCheckOutcome::Failed);
    }

    // Runs an update to its end: through the wizard's OK button when it finishes.
    void upgradeAndFinish()
    {
        // A check that is not check-only both finds the update and starts the download wizard.
        EXPECT_EQ(check(false, false), TCheckOutcome::UpdateFound);
        // Waits until the wizard reports it has finished, or has vanished, which the next ASSERT
        // then fails.
        ASSERT_TRUE(ProcessUntil([&] {
            auto *w = m_upgrader->WizardForm();
            return !w || w->Finished();
        }));
        ASSERT_NE(m_upgrader->WizardForm(), nullptr);
        // Clicking FinishBtn is what hands over to the updater in these tests.
        m_upgrader->WizardForm()->FinishBtn->click();
    }

    // The script ends each line with a newline, so SkipEmptyParts drops the empty item after the
    // last one.
    QStringList recordedArgv() const
    {
        return QString::fromUtf8(ReadFileBytes(m_record + QStringLiteral("/argv")))
            .split(u'\n', Qt::SkipEmptyParts);
    }
    // Sorted by name, so "<md5>.1.zav" comes before "<md5>.zav" because '1' sorts before 'z'.
    QStringList stagedFiles() const
    {
        return QDir(m_staging).entryList({QStringLiteral("*.zav")}, QDir::Files, QDir::Name);
    }

    LoopbackHttps m_server;
    QTemporaryDir m_dir;
    // Every path lies under m_dir, so the temporary folder removes all of them at the end of each
    // test.
    QString m_programDir, m_program, m_staging, m_queueDir, m_record, m_updaterPath, m_md5;
    std::unique_ptr<TauAutoUpgrader> m_upgrader;
    // m_opened, m_warnings, m_toasts and m_boxTitles gather what the callbacks saw, in call order.
    QStringList m_opened, m_warnings, m_toasts, m_boxTitles;
    bool m_skipLostFile = false;
    TInstallKind m_install = TInstallKind::Writable;
    bool m_confirm = false;
    // m_exits counts calls to OnDoOwnCloseAppMethod; a finished update is expected to make exactly
    // one.
    int m_exits = 0;
};

TEST_F(AutoUpgraderTest, CheckOnlyAnswersByVersion)
{
    struct Case
    {
        const char *version;
        TCheckOutcome outcome;
    };
    const Case cases[] = {
        {"4.2.1.10", TCheckOutcome::UpdateFound},
        {"4.2.1.10 ", TCheckOutcome::UpdateFound}, // a trailing blank does not stop updates
        {"4.2.1.9", TCheckOutcome::NoUpdate},
        {"4.2.1.8", TCheckOutcome::NoUpdate},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.version);
        // The toast list is cleared per row so each row sees only its own notification.
        m_toasts.clear();
        serve("/version.txt", QByteArray("#version=") + c.version + "\r\n#url=" + url("/new") + "\r\n");
        LogCapture log;
        EXPECT_EQ(check(true, true), c.outcome);
        const bool found = c.outcome == TCheckOutcome::UpdateFound;
        // CanUpgrade reflects only the latest check, so a "no update" row after a found one reads
        // false.
        EXPECT_EQ(m_upgrader->CanUpgrade(), found); // reset by every check
        EXPECT_EQ(m_toasts, found ? QStringList{"Update available|20000|1"} : QStringList{});
        EXPECT_EQ(log.windowCount(QStringLiteral("You are using the latest version already.")),
                  found ? 0 : 1);
        // A check-only run must never fetch the download itself.
        EXPECT_FALSE(m_server.requested("/new"));
    }
    // Without ShowError nothing newer is not reported.
    LogCapture quiet;
    EXPECT_EQ(check(true, false), TCheckOutcome::NoUpdate);
    EXPECT_EQ(quiet.windowCount(QStringLiteral("You are using the latest version already.")), 0);
}

TEST_F(AutoUpgraderTest, NewerVersionWithoutAddressIsNoUpdate)
{
    // "#url1x" is no "#url1", so the queue is empty and a newer version alone is still no update.
    serve("/version.txt", "#version=9.0.0.0\r\n#url1x=nothing\r\n");
    EXPECT_EQ(check(true, false), TCheckOutcome::NoUpdate);
    EXPECT_TRUE(m_toasts.isEmpty());
}

TEST_F(AutoUpgraderTest, OverlappingChecksShareOneTransferAndBothEnd)
{
    serve("/version.txt", "#version=4.2.1.9\r\n#url=" + url("/new") + "\r\n");
    std::optional<TCheckOutcome> first, second;
    // Both checks start before the event loop runs, so the second arrives while the first transfer
    // is still open.
    m_upgrader->CheckUpdate(true, false, [&](TCheckOutcome o) { first = o; });
    m_upgrader->CheckUpdate(true, true, [&](TCheckOutcome o) { second = o; });
    LogCapture log;
    ASSERT_TRUE(ProcessUntil([&] { return first && second; }));
    EXPECT_EQ(*first, TCheckOutcome::NoUpdate);
    EXPECT_EQ(*second, TCheckOutcome::NoUpdate);
    // One request shows the two checks shared a single transfer of the information file.
    EXPECT_EQ(m_server.requests().size(), 1);
    // The second caller asked for errors to be shown.
    EXPECT_EQ(log.windowCount(QStringLiteral("You are using the latest version already.")), 1);
}

TEST_F(AutoUpgraderTest, FailedChecksAreReportedAsFailures)
{
    // Information file missing, with and without ShowError.
    for (bool showError : {false, true}) {
        SCOPED_TRACE(showError);
        LogCapture log;
        // The test serves no route for version.txt, so the check fails; only with showError is
        // message 25 shown.
        EXPECT_EQ(check(true, showError), TCheckOutcome::Failed);
        EXPECT_EQ(log.windowCount(UpgraderMessage(25)), showError ? 1 : 0);
    }
    // Nobody listening.
    QTcpServer closed;
    // Listening and closing at once yields a local port that is certain to refuse the connection.
    ASSERT_TRUE(closed.listen(QHostAddress::LocalHost));
    const quint16 port = closed.serverPort();
    closed.close();
    m_upgrader->InfoFileURL = QStringLiteral("https://127.0.0.1:%1/version.txt").arg(port);
    for (bool showError : {false, true}) {
        SCOPED_TRACE(showError);
        LogCapture log;
        EXPECT_EQ(check(true, showError), TCheckOutcome::Failed);
        EXPECT_EQ(log.windowCount(QStringLiteral("Unable to connect to update server")), showError ? 1 : 0);
    }
    // Not https.
    m_upgrader->InfoFileURL = QStringLiteral("http://127.0.0.1/version.txt");
    // A plain http address fails the check as well.
    EXPECT_EQ(check(true, true), TCheckOutcome::Failed);
}

TEST_F(AutoUpgraderTest, SingleFileUpdateHandsTheProgramToTheUpdater)
{
    serve("/version.txt", "#version=4.2.1.10\r\n#url=" + url("/ZAVConfig") + "\r\n");
    // The payload holds a zero byte; passing 17 as the length keeps the bytes after it, so the
    // staged copy is compared byte for byte.
    serve("/ZAVConfig", QByteArray("new program\0bytes", 17));
    LogCapture log;
    upgradeAndFinish();
    ASSERT_TRUE(ProcessUntil([&] { return QFile::exists(m_record + QStringLiteral("/done")); }));
    // The updater gets the program path and the staged file's name only, a name relative to its
    // working folder.
    EXPECT_EQ(recordedArgv(), (QStringList{m_updaterPath, m_program, m_md5 + QStringLiteral(".zav")}));
    // The script's pwd is compared with the canonical path, since the staging path may be reached
    // through a link.
    EXPECT_EQ(QString::fromUtf8(ReadFileBytes(m_record + QStringLiteral("/cwd"))).trimmed(),
              QFileInfo(m_staging).canonicalFilePath());
    EXPECT_EQ(ReadFileBytes(m_staging + u'/' + m_md5 + QStringLiteral(".zav")),
              QByteArray("new program\0bytes", 17));
    // The staging folder is the user's alone.
    EXPECT_EQ(int(QFile::permissions(m_staging) & 0x0077), 0);
    // No entry names a place: no queue file.
    EXPECT_FALSE(QFile::exists(m_queueDir + QStringLiteral("/UpgraderQueue.txt")));
    // The script copies the queue only when it exists, so no copy confirms none was handed over.
    EXPECT_FALSE(QFile::exists(m_record + QStringLiteral("/queue")));
    EXPECT_EQ(m_exits, 1);
    EXPECT_TRUE(m_upgrader->Restarting());
}

// Three entries: the program with no place, data.bin bound for %current%sub\data.bin, and
// help.html bound for help\x.html.
TEST_F(AutoUpgraderTest, MultiFileUpdateStagesEachFileUnderItsOwnName)
{
    serve("/version.txt", "#version=4.2.1.10\r\n#url=" + url("/ZAVConfig") + "\r\n#url1=" + url("/data.bin") +
                              "=%current%sub\\data.bin\r\n#url2=" + url("/help.html") + "=help\\x.html\r\n");
    serve("/ZAVConfig", "program");
    serve("/data.bin", "data");
    serve("/help.html", "help");
    upgradeAndFinish();
    ASSERT_TRUE(ProcessUntil([&] { return QFile::exists(m_record + QStringLiteral("/done")); }));
    // Files with a place first, in order, then the program.
    EXPECT_EQ(ReadFileBytes(m_staging + u'/' + m_md5 + QStringLiteral(".zav")), "data");
    EXPECT_EQ(ReadFileBytes(m_staging + u'/' + m_md5 + QStringLiteral(".1.zav")), "help");
    EXPECT_EQ(ReadFileBytes(m_staging + u'/' + m_md5 + QStringLiteral(".2.zav")), "program");
    EXPECT_EQ(recordedArgv(), (QStringList{m_updaterPath, m_program, m_md5 + QStringLiteral(".2.zav")}));
    // The queue names the two targets in staging order, expanded inside the program folder with
    // slashes.
    EXPECT_EQ(ReadFileBytes(m_record + QStringLiteral("/queue")),
              UpdateInfo::QueueFileContents({m_programDir + QStringLiteral("/sub/data.bin"),
                                             m_programDir + QStringLiteral("/help/x.html")}));
    // Folders are the updater's to make, after it has checked everything.
    EXPECT_FALSE(QFileInfo::exists(m_programDir + QStringLiteral("/sub")));
    EXPECT_EQ(m_exits, 1);
}

// A missing file asks Yes/No (message 28, caption message 21 + " #" + the status): Yes goes on with
// the next file and leaves the missing one out of what the updater gets; No cancels the update.
TEST_F(AutoUpgraderTest, AMissingFileIsSkippedOnYes)
{
    // Yes to the question: the missing file is skipped and the update goes on.
    m_skipLostFile = true;
    serve("/version.txt", "#version=4.2.1.10\r\n#url=" + url("/ok.bin") + "=ok.bin\r\n#url1=" +
                              url("/gone.zip") + "=gone.zip\r\n#url2=" + url("/ZAVConfig") + "\r\n");
    serve("/ok.bin", "ok");
    serve("/ZAVConfig", "program");
    LogCapture log;
    upgradeAndFinish();
    ASSERT_TRUE(ProcessUntil([&] { return QFile::exists(m_record + QStringLiteral("/done")); }));
    // The caption carries the HTTP status 404 and the text names the file by its place.
    EXPECT_EQ(m_warnings, QStringList{"Error #404|File gone.zip not found or inaccessible.\n\n"
                                      "Try to skip this file and continue upgrade?"});
    ASSERT_EQ(m_boxTitles.size(), 1);
    const QStringList titleAndError = m_boxTitles.first().split(u'|');
    // While the question waits, the wizard box title holds the server's reason phrase and equals
    // ErrorMessage().
    EXPECT_TRUE(titleAndError.at(0).contains(QStringLiteral("Not Found")))
        << titleAndError.at(0).toStdString();
    EXPECT_EQ(titleAndError.at(0), titleAndError.at(1));
    EXPECT_TRUE(m_server.requested("/ZAVConfig")) << "the next file after the skipped one";
    // Two staged files, numbered without a gap; the queue names only the file that arrived.
    EXPECT_EQ(stagedFiles(), (QStringList{m_md5 + QStringLiteral(".1.zav"), m_md5 + QStringLiteral(".zav")}));
    EXPECT_EQ(ReadFileBytes(m_staging + u'/' + m_md5 + QStringLiteral(".zav")), "ok");
    EXPECT_EQ(ReadFileBytes(m_staging + u'/' + m_md5 + QStringLiteral(".1.zav")), "program");
    EXPECT_EQ(recordedArgv(), (QStringList{m_updaterPath, m_program, m_md5 + QStringLiteral(".1.zav")}));
    EXPECT_EQ(ReadFileBytes(m_record + QStringLiteral("/queue")),
              UpdateInfo::QueueFileContents({m_programDir + QStringLiteral("/ok.bin")}));
    // The log window reports the skip once, naming the full download address.
    EXPECT_EQ(log.windowCount(
                  QStringLiteral("Update file %1 skipped").arg(m_server.url(QStringLiteral("/gone.zip")))),
              1);
    EXPECT_EQ(m_exits, 1);
}

TEST_F(AutoUpgraderTest, AMissingFileCancelsTheUpdateOnNo)
{
    // No to the question: the whole update is cancelled.
    m_skipLostFile = false;
    serve("/version.txt", "#version=4.2.1.10\r\n#url=" + url("/ok.bin") + "=ok.bin\r\n#url1=" +
                              url("/gone.zip") + "=gone.zip\r\n#url2=" + url("/ZAVConfig") + "\r\n");
    serve("/ok.bin", "ok");
    serve("/ZAVConfig", "program");
    EXPECT_EQ(check(false, false), TCheckOutcome::UpdateFound);
    ASSERT_TRUE(ProcessUntil([&] { return !m_warnings.isEmpty(); }));
    EXPECT_EQ(m_warnings, QStringList{"Error #404|File gone.zip not found or inaccessible.\n\n"
                                      "Try to skip this file and continue upgrade?"});
    ASSERT_EQ(m_boxTitles.size(), 1);
    const QStringList titleAndError = m_boxTitles.first().split(u'|');
    EXPECT_TRUE(titleAndError.at(0).contains(QStringLiteral("Not Found")))
        << titleAndError.at(0).toStdString();
    EXPECT_EQ(titleAndError.at(0), titleAndError.at(1));
    // The upgrader drops its wizard at once; the singleton itself may go later, hence the wait
    // below.
    EXPECT_EQ(m_upgrader->WizardForm(), nullptr);
    EXPECT_TRUE(ProcessUntil([] { return TauAutoUpgraderWizardForm::Instance() == nullptr; }));
    EXPECT_TRUE(stagedFiles().isEmpty()) << "the file that did arrive is deleted as well";
    EXPECT_FALSE(m_upgrader->Updating());
    EXPECT_FALSE(m_server.requested("/ZAVConfig"));
    EXPECT_EQ(m_exits, 0);
    // No done record means the updater never ran.
    EXPECT_FALSE(QFile::exists(m_record + QStringLiteral("/done")));
}

TEST_F(AutoUpgraderTest, SkippingEveryFileInstallsNothing)
{
    m_skipLostFile = true;
    // The only entry is missing, so skipping it leaves nothing to install.
    serve("/version.txt", "#version=4.2.1.10\r\n#url=" + url("/gone.zip") + "\r\n");
    LogCapture log;
    EXPECT_EQ(check(false, false), TCheckOutcome::UpdateFound);
    // Updating() turns false once the run ends without a handover.
    ASSERT_TRUE(ProcessUntil([&] { return !m_upgrader->Updating(); }));
    EXPECT_EQ(m_warnings.size(), 1);
    EXPECT_EQ(log.windowCount(QStringLiteral("No update file could be downloaded")), 1);
    EXPECT_TRUE(ProcessUntil([] { return TauAutoUpgraderWizardForm::Instance() == nullptr; }));
    EXPECT_EQ(m_exits, 0);
    EXPECT_FALSE(QFile::exists(m_record + QStringLiteral("/done")));
}

// The information file and the downloads are held in memory: each is capped.
TEST_F(AutoUpgraderTest, OversizeAnswersEndTheCheckOrTheUpdate)
{
    // An information file of 1 MiB + 1 byte: a valid one, padded.
    const QByteArray info = "#version=4.2.1.10\r\n#url=" + url("/ZAVConfig") + "\r\n";
    // Spaces pad the text to MaxListBytes + 1 bytes; they follow the last line break, so they add
    // no key.
    serve("/version.txt", info + QByteArray(TauCustomHTTP::MaxListBytes + 1 - info.size(), ' '));
    // The reason goes to application.log, not to the log window.
    SetAppDir(m_dir.path());
    ASSERT_EQ(SetupFileLoggers(), QString());
    const auto stopLoggers = qScopeGuard([] { StopFileLoggers(); });
    // True only when nothing tagged [upgrader] reached the log window, exactly one download error
    // reached application.log, and that file names the given reason.
    const auto loggedOnlyToFile = [](const LogCapture &log, const QString &text) {
        return log.windowCount(QStringLiteral("[upgrader]")) == 0 &&
               log.fileText().count(QStringLiteral("[ERROR] [main][upgrader] Download error with: ")) == 1 &&
               log.fileText().contains(text);
    };
    {
        LogCapture log;
        EXPECT_EQ(check(true, true), TCheckOutcome::Failed);
        EXPECT_TRUE(loggedOnlyToFile(log, QStringLiteral("is larger than 1 MiB")));
        EXPECT_TRUE(m_toasts.isEmpty());
    }
    // At the limit it is read.
    serve("/version.txt", info + QByteArray(TauCustomHTTP::MaxListBytes - info.size(), ' '));
    // Exactly MaxListBytes bytes is accepted, and the padded text still parses as newer.
    EXPECT_EQ(check(true, true), TCheckOutcome::UpdateFound);

    // A download announced at 64 MiB + 1 byte is stopped on its head; the update is cancelled.
    LoopbackHttps::Route huge{"HTTP/1.1 200 OK\r\nContent-Length: 67108865\r\n\r\nabc", true};
    // trickle keeps the body coming slowly, so the download cannot end before its size is judged
    // from the head.
    huge.trickle = true;
    m_server.setRoute("/ZAVConfig", huge);
    LogCapture log;
    EXPECT_EQ(check(false, false), TCheckOutcome::UpdateFound);
    // The update ends on its own, with no question asked, nothing staged and no handover.
    ASSERT_TRUE(ProcessUntil([&] { return !m_upgrader->Updating(); }));
    EXPECT_TRUE(loggedOnlyToFile(log, QStringLiteral("is larger than 64 MiB")));
    EXPECT_TRUE(m_warnings.isEmpty());
    EXPECT_TRUE(stagedFiles().isEmpty());
    EXPECT_EQ(m_exits, 0);
}

TEST_F(AutoUpgraderTest, AnUpdaterThatCannotStartLeavesTheProgramRunning)
{
    // The replacement upgrader points at an updater that does not exist, so the handover after
    // Finish fails.
    makeUpgrader(m_dir.path() + QStringLiteral("/no-such-updater"));
    serve("/version.txt", "#version=4.2.1.10\r\n#url=" + url("/ZAVConfig") + "\r\n");
    serve("/ZAVConfig", "program");
    LogCapture log;
    upgradeAndFinish();
    EXPECT_EQ(log.windowCount(QStringLiteral("Unable to start the updater")), 1);
    EXPECT_EQ(m_exits, 0);
    EXPECT_FALSE(m_upgrader->Restarting());
    // The staged program is removed again when the updater cannot start.
    EXPECT_TRUE(stagedFiles().isEmpty());
}

TEST_F(AutoUpgraderTest, APackagedInstallOnlySaysUpdatesComeWithItsPackage)
{
    // Neither the check at start, F12, nor a run of the update offers, opens or downloads anything.
    m_install = TInstallKind::Package;
    struct Case
    {
        bool justCheck;
        const char *method;
    };
    // Check-only and full runs, with no method and with methods 2 and 1: every one reports the
    // update found.
    const Case cases[] = {
        {true, ""}, {false, ""}, {true, "#method=2\r\n"}, {false, "#method=2\r\n"}, {false, "#method=1\r\n"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.justCheck ? "check only " : "upgrade ") + c.method);
        serve("/version.txt",
              QByteArray(c.method) + "#version=4.2.1.10\r\n#url=" + url("/ZAVConfig") + "\r\n");
        serve("/ZAVConfig", "program");
        LogCapture log;
        // With a packaged install only the package notice appears, once per run.
        EXPECT_EQ(check(c.justCheck, true), TCheckOutcome::UpdateFound);
        EXPECT_EQ(log.windowCount(TauAutoUpgrader::PackagedUpdateNotice()), 1);
        EXPECT_TRUE(m_toasts.isEmpty()); // no update link
        EXPECT_TRUE(m_opened.isEmpty());
        EXPECT_EQ(m_upgrader->WizardForm(), nullptr);
        EXPECT_FALSE(m_server.requested("/ZAVConfig"));
        // The staging folder is never even created.
        EXPECT_FALSE(QFileInfo::exists(m_staging));
        EXPECT_EQ(m_exits, 0);
    }
}

// An install in /opt or /usr/local that root owns, or a bundle on a read-only file system, is no
// package: the user learns of the newer version and reaches its download page, but nothing is
// downloaded that the updater could not put in place.
TEST_F(AutoUpgraderTest, AnInstallTheUserCannotWriteShowsTheNoticeAndDownloadsNothing)
{
    m_install = TInstallKind::ReadOnly;
    struct Case
    {
        bool justCheck;
        const char *method;
        bool toast, page, notice;
    };
    // Check-only runs still show the toast. A full self or external-setup run shows the read-only
    // notice naming the program folder, and method 2 opens the #url address instead.
    const Case cases[] = {
        {true, "", true, false, false},
        {true, "#method=2\r\n", true, false, false},
        {false, "", false, false, true}, // the toast's link
        {false, "#method=1\r\n", false, false, true},
        {false, "#method=2\r\n", false, true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.justCheck ? "check only " : "upgrade ") + c.method);
        m_toasts.clear();
        m_opened.clear();
        serve("/version.txt",
              QByteArray(c.method) + "#version=4.2.1.10\r\n#url=" + url("/ZAVConfig") + "\r\n");
        serve("/ZAVConfig", "program");
        LogCapture log;
        EXPECT_EQ(check(c.justCheck, true), TCheckOutcome::UpdateFound);
        EXPECT_EQ(m_toasts, c.toast ? QStringList{"Update available|20000|1"} : QStringList{});
        // With method 2 the opened address is the #url entry itself, not fetched by the upgrader.
        EXPECT_EQ(m_opened, c.page ? QStringList{m_server.url(QStringLiteral("/ZAVConfig"))} : QStringList{});
        EXPECT_EQ(log.windowCount(TauAutoUpgrader::ReadOnlyUpdateNotice(m_programDir)), c.notice ? 1 : 0);
        EXPECT_EQ(log.windowCount(TauAutoUpgrader::PackagedUpdateNotice()), 0);
        EXPECT_EQ(m_upgrader->WizardForm(), nullptr);
        EXPECT_FALSE(m_upgrader->Updating());
        EXPECT_FALSE(m_server.requested("/ZAVConfig"));
        EXPECT_FALSE(QFileInfo::exists(m_staging));
        EXPECT_EQ(m_exits, 0);
    }
}

TEST_F(AutoUpgraderTest, OnlyAProgramBelowUsrButNotUsrLocalCountsAsAPackage)
{
    // Also not when root, who may write there, runs it: the package manager owns those files. What
    // root may write elsewhere it may update; another user may not.
    const TInstallKind userOnly = ::geteuid() == 0 ? TInstallKind::Writable : TInstallKind::ReadOnly;
    const QString rootOwned = m_dir.path() + QStringLiteral("/opt-zav");
    ASSERT_TRUE(QDir().mkpath(rootOwned));
    ASSERT_TRUE(WriteFileBytes(rootOwned + QStringLiteral("/ZAVConfig"), "program"));
    // The program and its folder lose every write bit, leaving only owner read and execute.
    ASSERT_TRUE(QFile::setPermissions(rootOwned + QStringLiteral("/ZAVConfig"),
                                      QFileDevice::ReadOwner | QFileDevice::ExeOwner));
    ASSERT_TRUE(QFile::setPermissions(rootOwned, QFileDevice::ReadOwner | QFileDevice::ExeOwner));
    // Write access is given back at scope end, so the temporary folder can remove the entries
    // again.
    const auto restore =
        qScopeGuard([&] { QFile::setPermissions(rootOwned, QFile::permissions(m_dir.path())); });
    struct Case
    {
        QString program;
        TInstallKind kind;
    };
    // The ".." row shows the path is judged after resolving, and the /usr/lib row shows a path the
    // test never creates is still classed as a package.
    const Case cases[] = {
        {m_program, TInstallKind::Writable},
        {QStringLiteral("/usr/bin/env"), TInstallKind::Package},
        {QStringLiteral("/usr/bin/../bin/env"), TInstallKind::Package},
        {QStringLiteral("/usr/lib/zav/ZAVConfig"), TInstallKind::Package},
        {rootOwned + QStringLiteral("/ZAVConfig"), userOnly},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.program.toStdString());
        EXPECT_EQ(TauAutoUpgrader::InstallKindOf(c.program), c.kind);
        TauAutoUpgrader::Options o;
        o.programPath = c.program;
        o.stagingDir = m_staging;
        o.queueDir = m_queueDir;
        // The options set no installKind, so options().installKind() must supply the same answer
        // as InstallKindOf.
        const TauAutoUpgrader upgrader(std::move(o));
        EXPECT_EQ(upgrader.options().installKind(), c.kind);
    }
    // /usr/local and /opt are never a package's, whoever may write them.
    for (const char *program : {"/usr/local/bin/ZAVConfig", "/usr/local/ZAVConfig", "/opt/zav/ZAVConfig"})
        EXPECT_NE(TauAutoUpgrader::InstallKindOf(QString::fromLatin1(program)), TInstallKind::Package)
            << program;
}

TEST_F(AutoUpgraderTest, MethodTwoOpensOnlyAnHttpsAddress)
{
    // The "=local\path" part is dropped: method 2 opens only the address and never downloads it.
    serve("/version.txt", "#method=2\r\n#version=4.2.1.10\r\n#url=" + url("/page") + "=local\\path\r\n");
    EXPECT_EQ(check(false, false), TCheckOutcome::UpdateFound);
    EXPECT_EQ(m_opened, QStringList{m_server.url(QStringLiteral("/page"))});
    EXPECT_FALSE(m_server.requested("/page"));

    m_opened.clear();
    // A plain http address is refused, so nothing is opened.
    serve("/version.txt", "#method=2\r\n#version=4.2.1.10\r\n#url=http://example.com/page\r\n");
    LogCapture log;
    EXPECT_EQ(check(false, false), TCheckOutcome::UpdateFound);
    EXPECT_TRUE(m_opened.isEmpty());
    EXPECT_EQ(log.windowCount(QStringLiteral("Refused download page address")), 1);
}

TEST_F(AutoUpgraderTest, MethodOneTakesTheSelfUpdateRoad)
{
    serve("/version.txt", "#method=1\r\n#version=4.2.1.10\r\n#url=" + url("/ZAVConfig") + "\r\n");
    serve("/ZAVConfig", "program");
    upgradeAndFinish();
    ASSERT_TRUE(ProcessUntil([&] { return QFile::exists(m_record + QStringLiteral("/done")); }));
    // Method 1 downloads and hands over as the self-upgrade does, and opens no page.
    EXPECT_TRUE(m_opened.isEmpty());
}

TEST_F(AutoUpgraderTest, RefusedEntriesDownloadNothing)
{
    // An absolute target, an escape above the folder, %system%, a plain http address, and two
    // entries both without a place, which would make two files for the program.
    const QByteArray entries[] = {
        "#url=" + url("/a") + "=/etc/x\r\n",
        "#url=" + url("/a") + "=..\\..\\x\r\n",
        "#url=" + url("/a") + "=%system%x\r\n",
        "#url=http://127.0.0.1/a=x\r\n",
        "#url=" + url("/a") + "\r\n#url1=" + url("/b") + "\r\n", // two files for the program
    };
    for (const QByteArray &entry : entries) {
        SCOPED_TRACE(entry.toStdString());
        serve("/version.txt", "#version=4.2.1.10\r\n" + entry);
        LogCapture log;
        EXPECT_EQ(check(false, false), TCheckOutcome::UpdateFound);
        // Each refused entry is reported before any download, so no wizard starts and nothing is
        // requested.
        EXPECT_GE(log.windowCount(QStringLiteral("Refused update")), 1);
        EXPECT_FALSE(m_server.requested("/a"));
        EXPECT_EQ(m_upgrader->WizardForm(), nullptr);
        EXPECT_FALSE(m_upgrader->Updating());
    }
    EXPECT_EQ(m_exits, 0);
}

TEST_F(AutoUpgraderTest, ClosingTheWizardAsksAndCancels)
{
    serve("/version.txt", "#version=4.2.1.10\r\n#url=" + url("/slow") + "\r\n");
    // Sends its head and a trickle, never the whole body.
    m_server.setRoute("/slow", {"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\nabc", true, true});
    ASSERT_TRUE(QDir().mkpath(m_staging));
    // A file of its own in the staging folder lets the test check that cancelling removes only the
    // update's files.
    ASSERT_TRUE(WriteFileBytes(m_staging + QStringLiteral("/unrelated.txt"), "keep"));
    EXPECT_EQ(check(false, false), TCheckOutcome::UpdateFound);
    ASSERT_TRUE(ProcessUntil([&] { return m_server.requested("/slow"); }));
    // QPointer turns null when the wizard is deleted, which is how the cancel is observed.
    QPointer<TauAutoUpgraderWizardForm> wizard = m_upgrader->WizardForm();
    ASSERT_FALSE(wizard.isNull());

    m_confirm = false;
    // With confirmClose answering false the close is refused: the wizard stays and the download
    // goes on.
    wizard->close();
    EXPECT_FALSE(wizard.isNull());
    EXPECT_TRUE(m_upgrader->Updating());

    m_confirm = true;
    // Now the close is confirmed, the update is cancelled, and the wizard is deleted.
    wizard->close();
    EXPECT_TRUE(ProcessUntil([&] { return wizard.isNull(); }));
    EXPECT_FALSE(m_upgrader->Updating());
    EXPECT_FALSE(m_upgrader->Busy());
    EXPECT_TRUE(stagedFiles().isEmpty());
    // Only the update's own files are deleted.
    EXPECT_EQ(ReadFileBytes(m_staging + QStringLiteral("/unrelated.txt")), "keep");
    EXPECT_EQ(m_exits, 0);
}

// Another copy of this install (one the data folder's lock did not keep out) may be downloading or
// handing over its update while this one starts: the start's cleanup of the staging and queue
// folders leaves a download or queue write in another process at that moment to its writer, whose
// write then ends well, and removes what a killed writer left there.
TEST_F(AutoUpgraderTest, AStartLeavesALiveWritersDownloadAndQueueAlone)
{
    ASSERT_TRUE(QDir().mkpath(m_staging));
    // The name of the first staged download, index 0, which another copy of the install would
    // write.
    const QString download = m_staging + u'/' + UpdateInfo::StagedFileName(m_md5, 0);
    const QString queue = m_upgrader->QueueFilePath();
    // Lists temporary files of unfinished writes, "*.zav-unfinished-*", hidden ones included.
    const auto unfinished = [](const QString &folder) {
        QStringList paths;
        for (const QString &name :
             QDir(folder).entryList({QStringLiteral("*.zav-unfinished-*")}, QDir::Files | QDir::Hidden))
            paths << folder + u'/' + name;
        return paths;
    };
    QStringList left;
    // A writer started and then killed leaves its temporary file behind, one for the download and
    // one for the queue.
    for (const QString &file : {download, queue}) {
        TUnfinishedWriter dead;
        ASSERT_TRUE(dead.StartFile(file, QStringLiteral("cut short")));
        dead.Kill();
        left << unfinished(QFileInfo(file).path());
    }
    ASSERT_EQ(left.size(), 2);
    // These writers stay alive with their files open mid-write while the new upgrader starts.
    TUnfinishedWriter liveDownload, liveQueue;
    ASSERT_TRUE(liveDownload.StartFile(download, QStringLiteral("new program")));
    ASSERT_TRUE(liveQueue.StartFile(queue, QStringLiteral("queue")));

    // Constructing the upgrader is the start whose cleanup the checks below observe.
    makeUpgrader(m_updaterPath); // the start
    for (const QString &path : left)
        EXPECT_FALSE(QFileInfo::exists(path)) << path.toStdString();
    // Exactly one unfinished file is left in each folder, the live writer's.
    EXPECT_EQ(unfinished(m_staging).size(), 1);
    EXPECT_EQ(unfinished(m_queueDir).size(), 1);
    // The live writers still complete, and their targets hold exactly what they wrote.
    EXPECT_EQ(liveDownload.Finish(), QStringLiteral("written"));
    EXPECT_EQ(liveQueue.Finish(), QStringLiteral("written"));
    EXPECT_EQ(ReadFileBytes(download), "new program");
    EXPECT_EQ(ReadFileBytes(queue), "queue");
}
