#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslServer>
#include <QString>
#include <QTemporaryDir>

#include <memory>

// Test certificates made with the openssl tool: a CA and a server certificate for 127.0.0.1 signed
// by it. Made once per test program.
struct TestCertificates
{
    QTemporaryDir dir;
    QSslCertificate ca;
    QSslCertificate server;
    QSslKey serverKey;
    QString error;

    static TestCertificates &instance();
    // The client configuration that trusts the test CA (on top of the system CAs).
    QSslConfiguration trustingClient() const;
};

// A small HTTPS server on 127.0.0.1 that answers each path with a canned response.
class LoopbackHttps : public QObject
{
    Q_OBJECT
public:
    struct Route
    {
        QByteArray response;   // written as is
        bool keepOpen = false; // leave the connection open after writing (silent or half-sent body)
        // Then keep sending a byte now and then: Qt reports progress at most every 150 ms, so a
        // body that stops early would show none before the read time-out.
        bool trickle = false;
    };

    LoopbackHttps();
    bool listen();
    QString url(const QString &path) const;

    void setRoute(const QByteArray &path, Route route) { m_routes.insert(path, std::move(route)); }
    // The request heads received so far, in order.
    QList<QByteArray> requests() const { return m_requests; }
    bool requested(const QByteArray &path) const;

    static QByteArray response(int code, const QByteArray &reason, const QByteArray &body,
                               const QByteArray &extraHeaders = QByteArray());

private:
    void onConnection();

    QSslServer m_server;
    QHash<QByteArray, Route> m_routes;
    QList<QByteArray> m_requests;
};
