/*
 * Runs one HTTPS GET at a time through a QNetworkAccessManager and gathers a 2xx body in memory
 * under a size cap. Read resets the per-transfer state and connects the reply's signals.
 * onMetaData and onReadyRead enforce the cap as headers and data arrive, and onFinished sorts the
 * outcome into a Failure kind. Every outcome, including the cap, ends in finishWith, which
 * releases the reply, marks the component idle and then raises OnDone or the failure events.
 * releaseReply is shared with Abort and CloseTransfer and disconnects the reply before aborting
 * it, so a released reply never calls back.
 */
#include "Services/auHTTP.h"

#include "Foundation/uLog.h"
#include "Foundation/uUtils.h"
#include "Platform/SystemTools.h"

#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslSocket>
#include <QThreadPool>
#include <QUrl>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

// Example: 262144 of 1048576 bytes after 4900 ms gives an elapsed time of 4 s, percent 25, eta
// round(4 × 4) − 4 = 12 s and a rate of 256 / 4 = 64 KB/s.
THttpProgress ComputeHttpProgress(qint64 bytes, qint64 total, qint64 elapsedMs)
{
    THttpProgress p;
    p.bytes = bytes;
    p.total = total;
    // Truncated to whole seconds; both the rate and the eta use this whole number.
    p.elapsed = elapsedMs / 1000;
    // nearbyint rounds halves to even, as the progress figures always have.
    if (total > 0)
        p.percent = int(std::clamp(std::nearbyint(double(bytes) * 100.0 / double(total)), 0.0, 100.0));
    // Before the first byte (or without an announced size) nothing can be estimated.
    if (bytes > 0 && total > 0)
        p.eta = std::max<qint64>(
            0, qint64(std::nearbyint(double(total) / double(bytes) * double(p.elapsed))) - p.elapsed);
    // During the first second elapsed is 0, so the rate stays the raw kilobyte count and the eta,
    // when known, comes out 0.
    p.rate = double(bytes) / 1024.0;
    if (p.elapsed != 0)
        p.rate /= double(p.elapsed);
    return p;
}

namespace {

// The errors of a chain that ends at no trusted authority, as OpenSSL names them.
bool untrustedChain(const QList<QSslError> &errors)
{
    // True when any reported error is one of these five chain failures; other TLS errors, such as
    // a host-name mismatch, do not count.
    return std::any_of(errors.cbegin(), errors.cend(), [](const QSslError &e) {
        switch (e.error()) {
        case QSslError::UnableToGetIssuerCertificate:
        case QSslError::UnableToGetLocalIssuerCertificate:
        case QSslError::UnableToVerifyFirstCertificate:
        case QSslError::SelfSignedCertificate:
        case QSslError::SelfSignedCertificateInChain:
            return true;
        default:
            return false;
        }
    });
}

} // namespace

TauCustomHTTP::TauCustomHTTP(QObject *parent)
    : QObject(parent), m_nam(new QNetworkAccessManager(this)), m_caStoreCheck(MissingCaStore)
{
    // Redirects are not followed, so a 3xx answer reaches onFinished with a status of 300 or more
    // and fails with OnHTTPError.
    m_nam->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
}

QSslConfiguration TauCustomHTTP::sslConfiguration() const
{
    // Built once and cached in the mutable optional. A configuration given earlier through
    // setSslConfiguration is used as it stands, without the protocol and verification settings
    // below.
    if (!m_sslConfig) {
        // Loads the TLS library: only when something is fetched, not at start-up.
        QSslConfiguration config = QSslConfiguration::defaultConfiguration();
        config.setProtocol(QSsl::TlsV1_2OrLater);
        config.setPeerVerifyMode(QSslSocket::VerifyPeer);
        if (!QSslSocket::supportsSsl())
            LogMsg(LogLevel::Debug,
                   QStringLiteral("TLS is not available: %1").arg(QSslSocket::sslLibraryVersionString()),
                   false);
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
    // The address is checked before any state changes, so a rejected URL leaves the previous
    // transfer's error message in place.
    if (!url.isValid() || url.scheme() != QLatin1String("https") || url.host().isEmpty())
        throw std::invalid_argument(
            QStringLiteral("Only https addresses can be fetched: \"%1\"").arg(URL).toStdString());

    // Called while m_busy is still false, since CloseTransfer does nothing during a transfer; it
    // releases the previous reply.
    CloseTransfer();
    m_busy = true;
    m_body.clear();
    m_errorMessage.clear();
    m_sslErrors.clear();
    // The code stays -1 until onFinished reads a status.
    m_httpErrorCode = -1;
    HTTPFileSize = 0;
    HTTPBytesTransferred = 0;
    m_started.start();

    QNetworkRequest request(url);
    request.setSslConfiguration(sslConfiguration());
    // A transfer that gets no data for m_readTimeoutMs is cancelled by Qt and reaches onFinished
    // as OperationCanceledError.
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
        // Qt reports -1 for an unknown total; turning it into 0 makes ComputeHttpProgress leave
        // percent at 0 and eta at -1.
        HTTPFileSize = std::max<qint64>(total, 0);
        const THttpProgress p = ComputeHttpProgress(HTTPBytesTransferred, HTTPFileSize, m_started.elapsed());
        emit OnProgress(p.rate, p.percent, p.eta, p.elapsed, p.bytes, p.total);
    });
    connect(m_reply, &QNetworkReply::sslErrors, this,
            [this](const QList<QSslError> &errors) { m_sslErrors += errors; });
    connect(m_reply, &QNetworkReply::metaDataChanged, this,
            [this] { CatchAndLog("TauCustomHTTP", [&] { onMetaData(); }); });
    connect(m_reply, &QNetworkReply::readyRead, this,
            [this] { CatchAndLog("TauCustomHTTP", [&] { onReadyRead(); }); });
    connect(m_reply, &QNetworkReply::finished, this,
            [this] { CatchAndLog("TauCustomHTTP", [&] { onFinished(); }); });
    return true;
}

void TauCustomHTTP::onMetaData()
{
    if (!m_reply)
        return;
    const QVariant status = m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // A redirect or error answer is not size-checked, since only a success body is kept.
    if (status.isValid() && status.toInt() >= 300)
        return; // its body is dropped anyway
    const QVariant length = m_reply->header(QNetworkRequest::ContentLengthHeader);
    // An announced Content-Length over the cap fails the transfer before any of its body is
    // stored.
    if (length.isValid() && length.toLongLong() > m_maxBytes)
        failTooLarge();
}

void TauCustomHTTP::onReadyRead()
{
    if (!m_reply)
        return;
    const QVariant status = m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // Only a body that is kept counts; an error page is read away as it comes.
    const QByteArray chunk = m_reply->readAll();
    if (status.isValid() && status.toInt() >= 300)
        return;
    // Checked before appending, so m_body never holds more than m_maxBytes. With a 1048576-byte
    // cap, 1048000 bytes held plus a 1000-byte chunk fails.
    if (m_body.size() + chunk.size() > m_maxBytes) {
        failTooLarge();
        return;
    }
    m_body += chunk;
}

void TauCustomHTTP::failTooLarge()
{
    logFailure(QStringLiteral("The answer of %1 is larger than %2; the transfer was stopped")
                   .arg(URL, ByteSizeText(m_maxBytes)));
    // finishWith releases the reply, leaving m_reply null; onFinished tests that after its last
    // onReadyRead.
    m_body.clear();
    finishWith(Failure::TooLarge, {});
}

void TauCustomHTTP::logFailure(const QString &message)
{
    // Kept for ErrorMessage until the next Read clears it.
    m_errorMessage = message;
    // application.log only: the owner tells the user in its own words ("Could not check for updates.").
    LogMsg(LogLevel::Error, QStringLiteral("[upgrader] Download error with: ") + message, false);
}

void TauCustomHTTP::reportMissingCaStore()
{
    // An empty check function turns the report off.
    if (!m_caStoreCheck)
        return;
    // Reading the whole store takes a while; its answer only adds a line, so it need not hold up
    // the failure events or the GUI thread.
    const QString host = QUrl(URL).host();
    // The check and the host are captured by value, so the pooled task never touches this
    // component, which may already be gone when the task runs.
    QThreadPool::globalInstance()->start([check = m_caStoreCheck, host] {
        CatchAndLog("TauCustomHTTP", [&] {
            const QString missing = check();
            if (!missing.isEmpty())
                LogMsg(LogLevel::Error, QStringLiteral("%1 could not be verified: %2").arg(host, missing),
                       true);
        });
    });
}

void TauCustomHTTP::CloseTransfer()
{
    // A running transfer is not touched here; Abort stops one.
    if (m_busy)
        return;
    releaseReply();
}

void TauCustomHTTP::Abort(bool hardTerminate)
{
    if (!m_busy)
        return;
    // The reply is disconnected before being aborted, so no completion or failure event follows;
    // the owner hears only OnAborted.
    releaseReply();
    m_busy = false;
    emit OnAborted();
}

void TauCustomHTTP::releaseReply()
{
    m_body.clear();
    if (!m_reply)
        return;
    QNetworkReply *reply = m_reply;
    // m_reply is cleared first, so every handler that tests it treats the transfer as over.
    m_reply = nullptr;
    // Disconnected before abort(), whose finished signal would otherwise re-enter onFinished.
    // deleteLater is used because this can run inside one of the reply's own signals.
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
    // -1 when no HTTP status arrived, as after a connection failure.
    const int status = statusAttr.isValid() ? statusAttr.toInt() : -1;
    const QNetworkReply::NetworkError error = reply->error();
    m_httpErrorCode = status;

    // Any status of 300 or more is an HTTP error whatever Qt's own error value is. The message
    // prefers Qt's text and is otherwise built from the status and the reason phrase, such as
    // "HTTP 404 Not Found".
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
        case QNetworkReply::SslHandshakeFailedError:
            logFailure(reply->errorString());
            // Only chain failures collected during this transfer start the store check; other
            // handshake failures are just logged.
            if (untrustedChain(m_sslErrors))
                reportMissingCaStore();
            finishWith(Failure::HostUnreachable, {});
            return;
        // These count as never reaching the host; any other network error counts as a lost
        // connection.
        case QNetworkReply::HostNotFoundError:
        case QNetworkReply::ConnectionRefusedError:
        case QNetworkReply::TimeoutError:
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
    onReadyRead();
    if (!m_reply)
        return; // the rest passed the limit
    // Taken out before finishWith, whose releaseReply clears m_body. A status of -1 without a
    // network error also ends as ConnLost.
    QByteArray body = std::exchange(m_body, {});
    finishWith(status == 200 ? Failure::None : Failure::ConnLost, body);
}

void TauCustomHTTP::finishWith(Failure failure, const QByteArray &body)
{
    const int code = m_httpErrorCode;
    releaseReply();
    // Idle before the events, so a handler can start the next transfer at once.
    m_busy = false;
    switch (failure) {
    case Failure::None:
        // Success returns early: OnAnyError and OnOutputFileError follow failures only.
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
    case Failure::TooLarge:
        emit OnTooLarge();
        break;
    }
    emit OnAnyError();
    emit OnOutputFileError();
}
