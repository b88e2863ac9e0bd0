#include "Services/auHTTP.h"

#include "Foundation/uLog.h"

#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslSocket>
#include <QUrl>

#include <algorithm>
#include <cmath>
#include <stdexcept>

THttpProgress ComputeHttpProgress(qint64 bytes, qint64 total, qint64 elapsedMs)
{
    THttpProgress p;
    p.bytes = bytes;
    p.total = total;
    p.elapsed = elapsedMs / 1000;
    // nearbyint rounds halves to even, as the progress figures always have.
    if (total > 0)
        p.percent = int(std::clamp(std::nearbyint(double(bytes) * 100.0 / double(total)), 0.0, 100.0));
    // Before the first byte (or without an announced size) nothing can be estimated.
    if (bytes > 0 && total > 0)
        p.eta = std::max<qint64>(
            0, qint64(std::nearbyint(double(total) / double(bytes) * double(p.elapsed))) - p.elapsed);
    p.rate = double(bytes) / 1024.0;
    if (p.elapsed != 0)
        p.rate /= double(p.elapsed);
    return p;
}

TauCustomHTTP::TauCustomHTTP(QObject *parent) : QObject(parent), m_nam(new QNetworkAccessManager(this))
{
    m_nam->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
}

QSslConfiguration TauCustomHTTP::sslConfiguration() const
{
    if (!m_sslConfig) {
        // Loads the TLS library: only when something is fetched, not at start-up.
        QSslConfiguration config = QSslConfiguration::defaultConfiguration();
        config.setProtocol(QSsl::TlsV1_2OrLater);
        config.setPeerVerifyMode(QSslSocket::VerifyPeer);
        if (!QSslSocket::supportsSsl())
            LogMsg(LogLevel::Debug,
                   QStringLiteral("TLS is not available: %1").arg(QSslSocket::sslLibraryVersionString()), false);
        m_sslConfig = config;
    }
    return *m_sslConfig;
}

TauCustomHTTP::~TauCustomHTTP()
{
    releaseReply();
}

bool TauCustomHTTP::Read()
{
    if (m_busy)
        return false;
    const QUrl url(URL);
    if (!url.isValid() || url.scheme() != QLatin1String("https") || url.host().isEmpty())
        throw std::invalid_argument(
            QStringLiteral("Only https addresses can be fetched: \"%1\"").arg(URL).toStdString());

    CloseTransfer();
    m_busy = true;
    m_httpErrorCode = -1;
    HTTPFileSize = 0;
    HTTPBytesTransferred = 0;
    m_started.start();

    QNetworkRequest request(url);
    request.setSslConfiguration(sslConfiguration());
    request.setTransferTimeout(m_readTimeoutMs);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    request.setHeader(QNetworkRequest::ContentTypeHeader,
                      QByteArrayLiteral("application/x-www-form-urlencoded"));
    request.setHeader(QNetworkRequest::UserAgentHeader,
                      QStringLiteral("ZAVConfig/%1").arg(QCoreApplication::applicationVersion()));

    m_reply = m_nam->get(request);
    connect(m_reply, &QNetworkReply::downloadProgress, this, [this](qint64 received, qint64 total) {
        HTTPBytesTransferred = received;
        HTTPFileSize = std::max<qint64>(total, 0);
        const THttpProgress p = ComputeHttpProgress(HTTPBytesTransferred, HTTPFileSize, m_started.elapsed());
        emit OnProgress(p.rate, p.percent, p.eta, p.elapsed, p.bytes, p.total);
    });
    connect(m_reply, &QNetworkReply::finished, this,
            [this] { CatchAndLog("TauCustomHTTP", [&] { onFinished(); }); });
    return true;
}

void TauCustomHTTP::CloseTransfer()
{
    if (m_busy)
        return;
    releaseReply();
}

void TauCustomHTTP::Abort(bool hardTerminate)
{
    if (!m_busy)
        return;
    releaseReply();
    m_busy = false;
    emit OnAborted();
}

void TauCustomHTTP::releaseReply()
{
    if (!m_reply)
        return;
    QNetworkReply *reply = m_reply;
    m_reply = nullptr;
    disconnect(reply, nullptr, this, nullptr);
    reply->abort();
    reply->deleteLater();
}

void TauCustomHTTP::onFinished()
{
    if (!m_reply)
        return;
    QNetworkReply *reply = m_reply;
    const QVariant statusAttr = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    const int status = statusAttr.isValid() ? statusAttr.toInt() : -1;
    const QNetworkReply::NetworkError error = reply->error();
    m_httpErrorCode = status;

    const auto logFailure = [](const QString &message) {
        LogMsg(LogLevel::Error, QStringLiteral("[upgrader] Download error with: ") + message, true);
    };

    if (status >= 300) {
        logFailure(error != QNetworkReply::NoError
                       ? reply->errorString()
                       : QStringLiteral("HTTP %1 %2")
                             .arg(status)
                             .arg(reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString()));
        finishWith(Failure::HttpError, {});
        return;
    }
    if (error != QNetworkReply::NoError) {
        switch (error) {
        case QNetworkReply::OperationCanceledError:
            // Our own Abort never gets here (it disconnects first): this is the read time-out.
            logFailure(QStringLiteral("Read timed out (no data for %1 ms)").arg(m_readTimeoutMs));
            finishWith(Failure::HostUnreachable, {});
            return;
        case QNetworkReply::HostNotFoundError:
        case QNetworkReply::ConnectionRefusedError:
        case QNetworkReply::TimeoutError:
        case QNetworkReply::SslHandshakeFailedError:
        case QNetworkReply::TemporaryNetworkFailureError:
        case QNetworkReply::NetworkSessionFailedError:
            logFailure(reply->errorString());
            finishWith(Failure::HostUnreachable, {});
            return;
        default:
            logFailure(reply->errorString());
            finishWith(Failure::ConnLost, {});
            return;
        }
    }
    // A non-200 success (204 and the like) fails quietly: there is no file to hand on.
    finishWith(status == 200 ? Failure::None : Failure::ConnLost, reply->readAll());
}

void TauCustomHTTP::finishWith(Failure failure, const QByteArray &body)
{
    const int code = m_httpErrorCode;
    releaseReply();
    // Idle before the events, so a handler can start the next transfer at once.
    m_busy = false;
    switch (failure) {
    case Failure::None:
        emit OnDone(body, body.size());
        return;
    case Failure::HttpError:
        emit OnHTTPError(code);
        break;
    case Failure::HostUnreachable:
        emit OnHostUnreachable();
        break;
    case Failure::ConnLost:
        emit OnConnLost();
        break;
    }
    emit OnAnyError();
    emit OnOutputFileError();
}
