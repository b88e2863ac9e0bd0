#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSslConfiguration>
#include <QSslError>
#include <QString>

#include <cstdint>
#include <functional>
#include <optional>

class QNetworkAccessManager;
class QNetworkReply;

// Figures of one progress step. eta is -1 while it cannot be known (no byte yet, or no total).
struct THttpProgress
{
    double rate = 0.0;  // KB/s
    int percent = 0;    // 0..100
    qint64 eta = -1;    // s
    qint64 elapsed = 0; // s
    qint64 bytes = 0;
    qint64 total = 0;
};

// bytes and total as received so far and announced (0 when unknown); elapsedMs since the start.
THttpProgress ComputeHttpProgress(qint64 bytes, qint64 total, qint64 elapsedMs);

// Fetches one https address into memory, asynchronously on the thread that owns it (the GUI thread).
// Peer certificates are verified, redirects are not followed and a transfer that sees no data for
// the read time-out fails. One component runs one transfer at a time; its cookies live as long as it.
//
// After every failed transfer exactly one of OnHTTPError (status >= 300), OnHostUnreachable (no
// connection, TLS refused, time-out), OnConnLost (broken connection, another non-200 answer) or
// OnTooLarge (the body passed MaxBytes) is raised, followed by OnAnyError and OnOutputFileError; so
// every owner learns of every failure. ErrorMessage() then tells what happened. When a server's
// certificate could not be traced to a trusted authority because the system has none, the log
// window says so as well, a moment later.
//
// A body is held in memory, so it is capped: a transfer stops as soon as the announced length or
// the bytes received pass MaxBytes.
class TauCustomHTTP : public QObject
{
    Q_OBJECT
public:
    static constexpr int DefaultReadTimeoutMs = 12000;
    // Lists and information files are a few kilobytes; downloads (update files, plug-ins) more.
    static constexpr qint64 MaxListBytes = 1024 * 1024;
    static constexpr qint64 MaxDownloadBytes = 64 * 1024 * 1024;

    explicit TauCustomHTTP(QObject *parent = nullptr);
    ~TauCustomHTTP() override;

    QString URL;

    // Tests add their own CA here; production keeps the system CAs. The TLS library is loaded on the
    // first use, not when the component is made at start-up.
    void setSslConfiguration(const QSslConfiguration &config) { m_sslConfig = config; }
    QSslConfiguration sslConfiguration() const;
    // Tests stand in for the system's certificate store here (MissingCaStore by default).
    void setCaStoreCheck(std::function<QString()> missing) { m_caStoreCheck = std::move(missing); }
    void setReadTimeoutMs(int ms) { m_readTimeoutMs = ms; }
    // The largest body the next transfers accept; MaxDownloadBytes at first.
    void setMaxBytes(qint64 bytes) { m_maxBytes = bytes; }
    qint64 MaxBytes() const { return m_maxBytes; }

    // Starts a GET of URL. False when a transfer is already set up (nothing changes then).
    // Throws std::invalid_argument for an address that is not https.
    bool Read();
    // Drops the last transfer's body; the component is idle afterwards.
    void CloseTransfer();
    // Stops a running transfer: no OnDone and no failure events, but OnAborted. Qt stops a reply at
    // once, so the hard and the soft stop are the same.
    void Abort(bool hardTerminate);

    bool Busy() const { return m_busy; }
    int HTTPErrorCode() const { return m_httpErrorCode; }
    // What the last failed transfer logged after "Download error with: "; empty after a success.
    QString ErrorMessage() const { return m_errorMessage; }

signals:
    void OnDone(const QByteArray &body, qint64 count);
    void OnProgress(double rate, int percent, qint64 eta, qint64 elapsed, qint64 bytes, qint64 total);
    void OnAnyError();
    void OnOutputFileError();
    void OnHTTPError(int code);
    void OnHostUnreachable();
    void OnConnLost();
    void OnTooLarge();
    void OnAborted();

private:
    enum class Failure {
        None,
        HttpError,
        HostUnreachable,
        ConnLost,
        TooLarge,
    };

    void onFinished();
    void onMetaData();
    void onReadyRead();
    // Stops the transfer and fails it with OnTooLarge.
    void failTooLarge();
    void logFailure(const QString &message);
    // After a certificate that no trusted authority vouched for: says in the log window when the
    // system trusts none at all, which would make every server fail.
    void reportMissingCaStore();
    void finishWith(Failure failure, const QByteArray &body);
    void releaseReply();

    QNetworkAccessManager *m_nam;
    QPointer<QNetworkReply> m_reply;
    mutable std::optional<QSslConfiguration> m_sslConfig;
    QElapsedTimer m_started;
    int m_readTimeoutMs = DefaultReadTimeoutMs;
    qint64 m_maxBytes = MaxDownloadBytes;
    QByteArray m_body; // of a 2xx answer, gathered as it arrives
    QString m_errorMessage;
    QList<QSslError> m_sslErrors; // of the running transfer
    std::function<QString()> m_caStoreCheck;
    bool m_busy = false;
    int m_httpErrorCode = -1;
    qint64 HTTPFileSize = 0;
    qint64 HTTPBytesTransferred = 0;
};
