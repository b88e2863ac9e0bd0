#include "support/LoopbackHttps.h"

#include <QFile>
#include <QProcess>
#include <QSslKey>
#include <QSslSocket>
#include <QTimer>

namespace {

// Waits up to 60 s; on a time-out, a crash or a nonzero exit it writes the command line and
// openssl's standard error into *error and returns false.
bool runOpenssl(const QString &dir, const QStringList &args, QString *error)
{
    QProcess p;
    p.setWorkingDirectory(dir);
    p.start(QStringLiteral("openssl"), args);
    if (!p.waitForFinished(60000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        *error = QStringLiteral("openssl %1: %2")
                     .arg(args.join(u' '), QString::fromLocal8Bit(p.readAllStandardError()));
        return false;
    }
    return true;
}

QByteArray readFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

} // namespace

TestCertificates &TestCertificates::instance()
{
    // The function-local static is built by this lambda on the first call only; a failed build is
    // not retried, so later calls see the same error.
    static TestCertificates certs = [] {
        TestCertificates c;
        const QString d = c.dir.path();
        // Options shared by both key requests: a new P-256 elliptic-curve key, written without a
        // passphrase.
        const QStringList ec = {QStringLiteral("-newkey"), QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
                                QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes")};
        QFile ext(d + QStringLiteral("/server.ext"));
        if (!ext.open(QIODevice::WriteOnly) ||
            ext.write("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n") < 0) {
            c.error = QStringLiteral("cannot write server.ext");
            return c;
        }
        ext.close();
        // The steps are chained with &&: a self-signed CA valid for two days, then the server key
        // and signing request, then the request signed by the CA with server.ext. The first
        // failure stops the chain, and its message stays in c.error.
        const bool ok =
            runOpenssl(d,
                       QStringList{QStringLiteral("req"), QStringLiteral("-x509")} + ec +
                           QStringList{QStringLiteral("-keyout"), QStringLiteral("ca.key"),
                                       QStringLiteral("-out"), QStringLiteral("ca.pem"),
                                       QStringLiteral("-days"), QStringLiteral("2"), QStringLiteral("-subj"),
                                       QStringLiteral("/CN=ZAV Test CA")},
                       &c.error) &&
            runOpenssl(d,
                       QStringList{QStringLiteral("req")} + ec +
                           QStringList{QStringLiteral("-keyout"), QStringLiteral("server.key"),
                                       QStringLiteral("-out"), QStringLiteral("server.csr"),
                                       QStringLiteral("-subj"), QStringLiteral("/CN=127.0.0.1")},
                       &c.error) &&
            runOpenssl(d,
                       {QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"),
                        QStringLiteral("server.csr"), QStringLiteral("-CA"), QStringLiteral("ca.pem"),
                        QStringLiteral("-CAkey"), QStringLiteral("ca.key"), QStringLiteral("-CAcreateserial"),
                        QStringLiteral("-out"), QStringLiteral("server.pem"), QStringLiteral("-days"),
                        QStringLiteral("2"), QStringLiteral("-extfile"), QStringLiteral("server.ext")},
                       &c.error);
        if (!ok)
            return c;
        c.ca = QSslCertificate(readFile(d + QStringLiteral("/ca.pem")));
        c.server = QSslCertificate(readFile(d + QStringLiteral("/server.pem")));
        // Read as an EC key to match the key type made above.
        c.serverKey = QSslKey(readFile(d + QStringLiteral("/server.key")), QSsl::Ec);
        if (c.ca.isNull() || c.server.isNull() || c.serverKey.isNull())
            c.error = QStringLiteral("openssl made files Qt cannot read");
        return c;
    }();
    return certs;
}

QSslConfiguration TestCertificates::trustingClient() const
{
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.addCaCertificate(ca);
    return config;
}

LoopbackHttps::LoopbackHttps()
{
    const TestCertificates &certs = TestCertificates::instance();
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.setLocalCertificate(certs.server);
    config.setPrivateKey(certs.serverKey);
    // The server asks the client for no certificate.
    config.setPeerVerifyMode(QSslSocket::VerifyNone);
    m_server.setSslConfiguration(config);
    connect(&m_server, &QSslServer::pendingConnectionAvailable, this, &LoopbackHttps::onConnection);
}

bool LoopbackHttps::listen()
{
    // Port 0 lets the system pick a free port; url reads it back through serverPort, so it is
    // meaningful only after listen succeeds.
    return m_server.listen(QHostAddress::LocalHost, 0);
}

QString LoopbackHttps::url(const QString &path) const
{
    return QStringLiteral("https://127.0.0.1:%1%2").arg(m_server.serverPort()).arg(path);
}

bool LoopbackHttps::requested(const QByteArray &path) const
{
    // Matches the request line with the trailing space, so path "/a" matches "GET /a HTTP/1.1" but
    // not "GET /ab HTTP/1.1".
    for (const QByteArray &head : m_requests)
        if (head.startsWith("GET " + path + " "))
            return true;
    return false;
}

QByteArray LoopbackHttps::response(int code, const QByteArray &reason, const QByteArray &body,
                                   const QByteArray &extraHeaders)
{
    // Example: response(200, "OK", "hi") gives "HTTP/1.1 200 OK\r\nContent-Length:
    // 2\r\nConnection: close\r\n\r\nhi". extraHeaders goes in before the blank line, so each
    // header in it must end with its own "\r\n".
    return "HTTP/1.1 " + QByteArray::number(code) + ' ' + reason +
           "\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\nConnection: close\r\n" +
           extraHeaders + "\r\n" + body;
}

void LoopbackHttps::onConnection()
{
    // Takes every pending connection; each socket's parent becomes this server object, so the
    // sockets are deleted with it.
    while (QTcpSocket *socket = m_server.nextPendingConnection()) {
        socket->setParent(this);
        // Each socket has its own buffer, shared with its handler, so a head split over several
        // readyRead signals accumulates until it is complete.
        auto buffer = std::make_shared<QByteArray>();
        connect(socket, &QTcpSocket::readyRead, this, [this, socket, buffer] {
            buffer->append(socket->readAll());
            // The head ends at the first blank line. Clearing the buffer also drops any bytes
            // after the head, such as a request body.
            const qsizetype end = buffer->indexOf("\r\n\r\n");
            if (end < 0)
                return;
            const QByteArray head = buffer->left(end);
            buffer->clear();
            m_requests << head;
            // The path is the second space-separated field of the request line; a line without one
            // gives an empty path.
            const QByteArray path = head.split(' ').value(1);
            // A path with no route gets a 404 with an empty body.
            const Route route = m_routes.value(path, Route{response(404, "Not Found", "")});
            socket->write(route.response);
            if (!route.keepOpen)
                socket->disconnectFromHost();
            if (route.trickle) {
                // The timer is a child of the socket, so it dies with it; it writes one byte every
                // 50 ms, more often than Qt's 150 ms progress interval.
                auto *timer = new QTimer(socket);
                connect(timer, &QTimer::timeout, socket, [socket] { socket->write("x"); });
                timer->start(50);
            }
        });
    }
}
