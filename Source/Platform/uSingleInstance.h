#pragma once

#include <QLockFile>
#include <QObject>
#include <QString>

#include <memory>

class QLocalServer;

// At most one instance of the program per user, keyed by the program's full path.
// The first instance holds a lock file and listens on a local socket, both in the user's runtime
// folder; a later start finds the lock taken, asks the first instance to come to the front and ends.
class TSingleInstance : public QObject
{
    Q_OBJECT
public:
    explicit TSingleInstance(const QString &programPath, QObject *parent = nullptr);
    ~TSingleInstance() override;

    // True when this process is the first instance (and now holds the lock). False when another
    // instance runs; that instance has then been asked to activate itself.
    bool Acquire();

    QString lockFilePath() const { return m_lockPath; }
    QString serverName() const { return m_serverName; }

signals:
    // Another start asked this instance to bring its main window to the front.
    void activateRequested();

private:
    void onNewConnection();
    bool notifyRunningInstance() const;

    QString m_lockPath;
    QString m_serverName;
    std::unique_ptr<QLockFile> m_lock;
    QLocalServer *m_server = nullptr;
};
