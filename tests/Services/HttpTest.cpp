/*
 * Tests TauCustomHTTP against a loopback HTTPS server whose certificates come from a test
 * authority. Events counts each signal one component emits. fetch starts Read and pumps the event
 * loop until the component reports an end: OnDone on success, or OnOutputFileError, which
 * accompanies each failed transfer fetched here. The fixture points the application directory at a
 * temporary folder and starts file loggers there, so LogCapture can check that download errors
 * reach application.log but not the log window.
 */
#include "Services/auHTTP.h"
#include "support/LogCapture.h"
#include "support/LoopbackHttps.h"
#include "support/ProcessUntil.h"

#include "Foundation/uConsts.h"
#include "Foundation/uLogFileProvider.h"

#include <QTemporaryDir>
#include <QThreadPool>

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

namespace {

const QString LogPrefix = QStringLiteral("[upgrader] Download error with: ");

// A download error is written to application.log only: the log window never shows it.
int LoggedOnlyToFile(const LogCapture &log, const QString &needle)
{
    // Fails the case if any window line carries the download-error prefix. Then it counts file
    // lines made of the error level and main tag followed by needle; callers expect 0 or 1.
    EXPECT_EQ(log.windowCount(LogPrefix), 0) << log.windowTexts().join('\n').toStdString();
    return int(log.fileText().count(QStringLiteral("[ERROR] [main]") + needle));
}

// Counts every event of one component.
struct Events
{
    explicit Events(TauCustomHTTP &http)
    {
        // Connected before Read so no signal is missed; the lambdas capture this, so the object
        // must stay at its address while the component can emit.
        QObject::connect(&http, &TauCustomHTTP::OnDone, [this](const QByteArray &b, qint64 n) {
            ++done;
            body = b;
            count = n;
        });
        QObject::connect(&http, &TauCustomHTTP::OnHTTPError, [this](int code) {
            ++httpError;
            httpCode = code;
        });
        QObject::connect(&http, &TauCustomHTTP::OnHostUnreachable, [this] { ++hostUnreachable; });
        QObject::connect(&http, &TauCustomHTTP::OnConnLost, [this] { ++connLost; });
        QObject::connect(&http, &TauCustomHTTP::OnTooLarge, [this] { ++tooLarge; });
        QObject::connect(&http, &TauCustomHTTP::OnAnyError, [this] { ++anyError; });
        QObject::connect(&http, &TauCustomHTTP::OnOutputFileError, [this] { ++outputFileError; });
        QObject::connect(&http, &TauCustomHTTP::OnAborted, [this] { ++aborted; });
        QObject::connect(
            &http, &TauCustomHTTP::OnProgress,
            [this](double, int, qint64, qint64, qint64 bytes, qint64) { progressBytes = bytes; });
    }
    // Counts both terminal signals, so fetch returns on success and on failure alike.
    int ended() const { return done + outputFileError; }
    int specificFailures() const { return httpError + hostUnreachable + connLost + tooLarge; }

    int done = 0, httpError = 0, hostUnreachable = 0, connLost = 0, tooLarge = 0, anyError = 0,
        outputFileError = 0, aborted = 0;
    int httpCode = 0;
    QByteArray body;
    // Starting at -1 tells a missing OnDone apart from one that reported zero bytes.
    qint64 count = -1;
    qint64 progressBytes = 0;
};

class HttpTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The application directory is set before the loggers start so application.log lands in
        // the temporary folder.
        SetAppDir(m_dir.path());
        ASSERT_EQ(SetupFileLoggers(), QString());
        ASSERT_TRUE(TestCertificates::instance().error.isEmpty())
            << TestCertificates::instance().error.toStdString();
        ASSERT_TRUE(m_server.listen());
        m_http.setSslConfiguration(TestCertificates::instance().trustingClient());
    }

    void fetch(TauCustomHTTP &http, Events &events, const QString &path)
    {
        // ended is read before Read, so the same Events can be reused across several fetches.
        const int before = events.ended();
        http.URL = m_server.url(path);
        ASSERT_TRUE(http.Read());
        ASSERT_TRUE(ProcessUntil([&] { return events.ended() > before; }));
    }

    void TearDown() override { StopFileLoggers(); }

    QTemporaryDir m_dir;
    LoopbackHttps m_server;
    TauCustomHTTP m_http;
};

struct ResponseCase
{
    const char *name;
    QByteArray response;
    bool done;
    QByteArray body;
    int httpError; // 0: none
    bool connLost;
    bool logged;
};

TEST_F(HttpTest, EachAnswerEndsInExactlyOneOutcome)
{
    // A 302 ends as an HTTP error without its Location being fetched, and a 204 ends as a lost
    // connection that is not logged.
    const ResponseCase cases[] = {
        {"ok", LoopbackHttps::response(200, "OK", "abc"), true, "abc", 0, false, false},
        {"empty", LoopbackHttps::response(200, "OK", ""), true, "", 0, false, false},
        {"missing", LoopbackHttps::response(404, "Not Found", "gone"), false, "", 404, false, true},
        {"moved", LoopbackHttps::response(302, "Found", "", "Location: /target\r\n"), false, "", 302, false,
         true},
        {"server error", LoopbackHttps::response(500, "Internal Server Error", "x"), false, "", 500, false,
         true},
        {"no content", LoopbackHttps::response(204, "No Content", ""), false, "", 0, true, false},
    };
    m_server.setRoute("/target", {LoopbackHttps::response(200, "OK", "target")});
    for (const ResponseCase &c : cases) {
        SCOPED_TRACE(c.name);
        m_server.setRoute("/case", {c.response});
        // A fresh component per row keeps cookies, counts and busy state from carrying over.
        TauCustomHTTP http;
        http.setSslConfiguration(TestCertificates::instance().trustingClient());
        Events events(http);
        LogCapture log;
        fetch(http, events, QStringLiteral("/case"));

        EXPECT_FALSE(http.Busy());
        EXPECT_EQ(events.done, c.done ? 1 : 0);
        if (c.done) {
            EXPECT_EQ(events.body, c.body);
            EXPECT_EQ(events.count, c.body.size());
            EXPECT_EQ(events.anyError + events.outputFileError + events.specificFailures(), 0);
        } else {
            EXPECT_EQ(events.specificFailures(), 1);
            EXPECT_EQ(events.anyError, 1);
            // Every failure also raises OnOutputFileError, which is what lets fetch see the end.
            EXPECT_EQ(events.outputFileError, 1);
            EXPECT_EQ(events.httpError, c.httpError ? 1 : 0);
            if (c.httpError) {
                EXPECT_EQ(events.httpCode, c.httpError);
            }
            EXPECT_EQ(events.connLost, c.connLost ? 1 : 0);
        }
        EXPECT_EQ(LoggedOnlyToFile(log, LogPrefix), c.logged ? 1 : 0);
    }
    EXPECT_FALSE(m_server.requested("/target")) << "a redirect must not be followed";
}

TEST_F(HttpTest, CountStartsAfreshForEachTransfer)
{
    m_server.setRoute("/big", {LoopbackHttps::response(200, "OK", QByteArray(5000, 'x'))});
    m_server.setRoute("/empty", {LoopbackHttps::response(200, "OK", "")});
    Events events(m_http);
    // The same Events object sees both transfers, so count after the second must be 0, not 5000
    // plus 0.
    fetch(m_http, events, QStringLiteral("/big"));
    EXPECT_EQ(events.count, 5000);
    fetch(m_http, events, QStringLiteral("/empty"));
    EXPECT_EQ(events.done, 2);
    EXPECT_EQ(events.count, 0);
    EXPECT_TRUE(events.body.isEmpty());
}

TEST_F(HttpTest, UntrustedCertificateIsRefused)
{
    m_server.setRoute("/file", {LoopbackHttps::response(200, "OK", "secret")});
    TauCustomHTTP http; // system CAs only: the test CA is unknown to it
    Events events(http);
    LogCapture log;
    fetch(http, events, QStringLiteral("/file"));
    EXPECT_EQ(events.done, 0);
    EXPECT_EQ(events.hostUnreachable, 1);
    EXPECT_EQ(events.specificFailures(), 1);
    EXPECT_EQ(events.anyError, 1);
    EXPECT_EQ(LoggedOnlyToFile(log, LogPrefix), 1);
    // The handshake fails before any HTTP request is made, so the server never records /file.
    EXPECT_FALSE(m_server.requested("/file"));

    // The same server with its CA trusted is fine.
    Events trusted(m_http);
    fetch(m_http, trusted, QStringLiteral("/file"));
    EXPECT_EQ(trusted.done, 1);
    EXPECT_EQ(trusted.body, "secret");
}

// A certificate that no authority vouches for, on a system that trusts none at all: the log window
// says what is missing. With authorities installed the failure stays application.log's alone, and a
// trusted server never has the store read.
TEST_F(HttpTest, MissingCertificateAuthoritiesAreNamedInTheLogWindow)
{
    const QString missing = QStringLiteral("no certificate authorities are installed");
    const QString said = QStringLiteral("127.0.0.1 could not be verified: ") + missing;
    const struct
    {
        const char *name;
        bool serverTrusted;
        bool storeEmpty;
        int asked;
        int shown;
    } cases[] = {
        {"no store", false, true, 1, 1},
        {"a store", false, false, 1, 0},
        {"trusted server", true, true, 0, 0},
    };
    m_server.setRoute("/file", {LoopbackHttps::response(200, "OK", "x")});
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TauCustomHTTP http;
        if (c.serverTrusted)
            http.setSslConfiguration(TestCertificates::instance().trustingClient());
        std::atomic<int> asked{0};
        // Counted atomically because the check runs on a pool thread; it returns the missing-store
        // text only in the rows with an empty store.
        http.setCaStoreCheck([&asked, answer = c.storeEmpty ? missing : QString()] {
            ++asked;
            return answer;
        });
        Events events(http);
        LogCapture log;
        fetch(http, events, QStringLiteral("/file"));
        // The store is read on a pool thread, queued before the failure was announced.
        ASSERT_TRUE(QThreadPool::globalInstance()->waitForDone(20000));
        EXPECT_EQ(events.done, c.serverTrusted ? 1 : 0);
        EXPECT_EQ(asked.load(), c.asked);
        // Only an unverified server on a system with an empty store shows the line. With a store
        // the check runs but shows nothing, and a trusted server is never checked.
        EXPECT_EQ(log.windowCount(said), c.shown) << log.windowTexts().join('\n').toStdString();
    }
}

TEST_F(HttpTest, SilentServerFailsAfterReadTimeout)
{
    m_server.setRoute("/silent", {QByteArray(), true});
    // The route never answers, so only the 300 ms read timeout ends the transfer, reported as host
    // unreachable.
    m_http.setReadTimeoutMs(300);
    Events events(m_http);
    LogCapture log;
    fetch(m_http, events, QStringLiteral("/silent"));
    EXPECT_EQ(events.done, 0);
    EXPECT_EQ(events.hostUnreachable, 1);
    EXPECT_EQ(events.specificFailures(), 1);
    EXPECT_EQ(LoggedOnlyToFile(log, LogPrefix + QStringLiteral("Read timed out")), 1);
    EXPECT_FALSE(m_http.Busy());
}

TEST_F(HttpTest, ReadDuringTransferIsRefusedAndChangesNothing)
{
    m_server.setRoute("/a", {LoopbackHttps::response(200, "OK", "first")});
    m_server.setRoute("/b", {LoopbackHttps::response(200, "OK", "second")});
    Events events(m_http);
    m_http.URL = m_server.url(QStringLiteral("/a"));
    ASSERT_TRUE(m_http.Read());
    EXPECT_TRUE(m_http.Busy());
    m_http.URL = m_server.url(QStringLiteral("/b"));
    // The refused Read still leaves URL at /b, which is why the later Read with no new URL fetches
    // second.
    EXPECT_FALSE(m_http.Read());
    ASSERT_TRUE(ProcessUntil([&] { return events.ended() == 1; }));
    EXPECT_EQ(events.body, "first");
    EXPECT_FALSE(m_server.requested("/b"));

    ASSERT_TRUE(m_http.Read());
    ASSERT_TRUE(ProcessUntil([&] { return events.ended() == 2; }));
    EXPECT_EQ(events.body, "second");
}

TEST_F(HttpTest, CookiesStayWithTheirComponent)
{
    m_server.setRoute("/login", {LoopbackHttps::response(200, "OK", "hi", "Set-Cookie: sid=42; Path=/\r\n")});
    m_server.setRoute("/next", {LoopbackHttps::response(200, "OK", "again")});
    Events events(m_http);
    // The cookie set by /login goes back on the next request of the same component, but another
    // component starts with none.
    fetch(m_http, events, QStringLiteral("/login"));
    fetch(m_http, events, QStringLiteral("/next"));
    ASSERT_EQ(m_server.requests().size(), 2);
    EXPECT_TRUE(m_server.requests().at(1).contains("sid=42"));

    TauCustomHTTP other;
    other.setSslConfiguration(TestCertificates::instance().trustingClient());
    Events otherEvents(other);
    fetch(other, otherEvents, QStringLiteral("/next"));
    ASSERT_EQ(m_server.requests().size(), 3);
    EXPECT_FALSE(m_server.requests().at(2).contains("sid=42"));
}

TEST_F(HttpTest, RequestCarriesTheFormContentType)
{
    m_server.setRoute("/h", {LoopbackHttps::response(200, "OK", "")});
    Events events(m_http);
    fetch(m_http, events, QStringLiteral("/h"));
    ASSERT_EQ(m_server.requests().size(), 1);
    // Lower-casing makes the header match case-insensitive.
    EXPECT_TRUE(
        m_server.requests().at(0).toLower().contains("content-type: application/x-www-form-urlencoded"));
}

TEST_F(HttpTest, AbortMidBodyEndsQuietly)
{
    // Announces 100000 bytes and trickles a few of them.
    LoopbackHttps::Route partial{"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n0123456789", true};
    partial.trickle = true;
    m_server.setRoute("/partial", partial);
    Events events(m_http);
    m_http.URL = m_server.url(QStringLiteral("/partial"));
    ASSERT_TRUE(m_http.Read());
    // Waiting for progress puts the abort mid-body rather than before the first byte.
    ASSERT_TRUE(ProcessUntil([&] { return events.progressBytes > 0; }));
    // OnAborted is raised at once; processEvents then flushes queued signals, none of which may be
    // an outcome.
    m_http.Abort(true);
    EXPECT_EQ(events.aborted, 1);
    EXPECT_FALSE(m_http.Busy());
    QCoreApplication::processEvents();
    EXPECT_EQ(events.done + events.anyError + events.specificFailures(), 0);
}

// A body is held in memory: past the limit the transfer stops at once, from the announced length
// or from the bytes received, without waiting for the rest (the server here never ends).
TEST_F(HttpTest, BodiesPastTheLimitStopTheTransfer)
{
    const qint64 limit = 1000;
    // The route sends head, the blank line and body, then trickles and never ends, so only the
    // limit can stop it.
    const auto endless = [](const QByteArray &head, const QByteArray &body) {
        LoopbackHttps::Route route{head + "\r\n" + body, true};
        route.trickle = true;
        return route;
    };
    // 1001 announced is one byte over 1000, and 67108865 is one over MaxDownloadBytes. Without a
    // length, 1001 received bytes trip the limit, and exactly 1000 bytes passes.
    const struct
    {
        const char *name;
        LoopbackHttps::Route route;
        bool done;
        bool httpError; // an error page is dropped, not counted
    } cases[] = {
        {"announced past the limit", endless("HTTP/1.1 200 OK\r\nContent-Length: 1001\r\n", "abc"), false,
         false},
        {"announced far past the limit, 64 MiB + 1",
         endless("HTTP/1.1 200 OK\r\nContent-Length: 67108865\r\n", "abc"), false, false},
        {"no length, received past the limit",
         endless("HTTP/1.1 200 OK\r\nConnection: close\r\n", QByteArray(limit + 1, 'x')), false, false},
        {"at the limit", {LoopbackHttps::response(200, "OK", QByteArray(limit, 'x'))}, true, false},
        {"error page past the limit",
         {LoopbackHttps::response(404, "Not Found", QByteArray(limit + 1, 'x'))},
         false,
         true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        m_server.setRoute("/case", c.route);
        TauCustomHTTP http;
        http.setSslConfiguration(TestCertificates::instance().trustingClient());
        http.setReadTimeoutMs(600000); // only the limit may end the endless answers
        http.setMaxBytes(limit);
        Events events(http);
        LogCapture log;
        fetch(http, events, QStringLiteral("/case"));
        EXPECT_FALSE(http.Busy());
        EXPECT_EQ(events.done, c.done ? 1 : 0);
        if (c.done) {
            EXPECT_EQ(events.body.size(), limit);
            EXPECT_TRUE(http.ErrorMessage().isEmpty());
            continue;
        }
        // An error page past the limit ends as the HTTP error alone, so tooLarge and the message
        // are checked only for the other rows.
        EXPECT_EQ(events.specificFailures(), 1);
        EXPECT_EQ(events.anyError, 1);
        EXPECT_EQ(events.httpError, c.httpError ? 1 : 0);
        if (c.httpError)
            continue;
        EXPECT_EQ(events.tooLarge, 1);
        const QString message =
            QStringLiteral("The answer of %1 is larger than 1000 bytes; the transfer was stopped")
                .arg(m_server.url(QStringLiteral("/case")));
        EXPECT_EQ(http.ErrorMessage(), message);
        EXPECT_EQ(LoggedOnlyToFile(log, LogPrefix + message), 1);
    }
    // The limits the owners use.
    EXPECT_EQ(TauCustomHTTP::MaxListBytes, 1024 * 1024);
    EXPECT_EQ(TauCustomHTTP::MaxDownloadBytes, 64 * 1024 * 1024);
    EXPECT_EQ(TauCustomHTTP().MaxBytes(), TauCustomHTTP::MaxDownloadBytes);
}

TEST(HttpAddress, OnlyHttpsIsFetched)
{
    // Plain HTTP, other schemes, an empty URL and an https URL without a host all throw from Read
    // before the component becomes busy.
    for (const char *url :
         {"http://127.0.0.1/x", "ftp://127.0.0.1/x", "file:///etc/passwd", "", "https://"}) {
        SCOPED_TRACE(url);
        TauCustomHTTP http;
        http.URL = QString::fromLatin1(url);
        EXPECT_THROW(http.Read(), std::invalid_argument);
        EXPECT_FALSE(http.Busy());
    }
}

TEST(HttpProgress, Figures)
{
    struct Case
    {
        qint64 bytes, total, elapsedMs;
        int percent;
        qint64 eta, elapsed;
        double rate;
    };
    const qint64 fiveGiB = 5LL * 1024 * 1024 * 1024;
    // The rows give rate in KiB per second: 512 bytes after 4000 ms is 0.5 KiB over 4 s, 0.125.
    // The remaining 512 bytes at that pace take 4 s, and eta is -1 whenever no byte or no total is
    // known.
    const Case cases[] = {
        {0, 0, 0, 0, -1, 0, 0.0},           // nothing known yet
        {0, 1000, 5000, 0, -1, 5, 0.0},     // no byte yet: no estimate, no division by zero
        {1024, 0, 2000, 0, -1, 2, 0.5},     // no announced size
        {1, 200, 0, 0, 0, 0, 1.0 / 1024},   // 0.5 % rounds to even: 0
        {3, 200, 0, 2, 0, 0, 3.0 / 1024},   // 1.5 % rounds to even: 2
        {512, 1024, 999, 50, 0, 0, 0.5},    // elapsed below a second: rate undivided
        {512, 1024, 4000, 50, 4, 4, 0.125}, // half done after 4 s: 4 s left
        {fiveGiB / 2, fiveGiB, 10000, 50, 10, 10, double(fiveGiB / 2) / 1024 / 10}, // above 4 GB
        {2000, 1000, 1000, 100, 0, 1, 2000.0 / 1024}, // more than announced: capped
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.bytes << "/" << c.total << " after " << c.elapsedMs << " ms");
        const THttpProgress p = ComputeHttpProgress(c.bytes, c.total, c.elapsedMs);
        EXPECT_EQ(p.percent, c.percent);
        EXPECT_EQ(p.eta, c.eta);
        EXPECT_EQ(p.elapsed, c.elapsed);
        EXPECT_DOUBLE_EQ(p.rate, c.rate);
        EXPECT_EQ(p.bytes, c.bytes);
        EXPECT_EQ(p.total, c.total);
    }
}

} // namespace
