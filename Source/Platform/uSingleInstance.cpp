#include "Platform/uSingleInstance.h"

#include "Foundation/uLog.h"
#include "Platform/uInstanceLock.h"

#include <QDeadlineTimer>
#include <QLocalServer>
#include <QLocalSocket>
#include <QThread>

#include <algorithm>

namespace {

constexpr int kConnectTimeoutMs = 1000;
constexpr int kRetryStepMs = 20;
const QByteArray kActivate = QByteArrayLiteral("activate\n");

} // namespace

TSingleInstance::TSingleInstance(const QString &dataFolder, QObject *parent)
    : QObject(parent), m_lockPath(InstanceLockPath(dataFolder)), m_serverName(InstanceServerName(dataFolder))
{}

TSingleInstance::~TSingleInstance() = default;

TSingleInstance::TClaim TSingleInstance::Acquire()
{
    m_lock = std::make_unique<TInstanceLock>(m_lockPath);
    switch (m_lock->TryLock()) {
    case TInstanceLock::TResult::Locked:
        break;
    case TInstanceLock::TResult::Taken:
        // A live process holds it: another instance runs.
        if (waitForRunningInstance())
            break; // it ended before it listened: this start takes its place
        m_lock.reset();
        return TClaim::Running;
    case TInstanceLock::TResult::Unwritable:
        m_problem = QStringLiteral("%1 cannot be written (%2)").arg(m_lockPath, m_lock->ErrorString());
        m_lock.reset();
        return TClaim::Failed;
    case TInstanceLock::TResult::Refused:
        m_problem = QStringLiteral("the lock %1 cannot be taken (%2)").arg(m_lockPath, m_lock->ErrorString());
        m_lock.reset();
        // Without the lock only the socket, named by the folder, tells whether another copy runs on
        // it.
        if (notifyRunningInstance())
            return runningUnlocked();
        if (!listen())
            return runningUnlocked();
        return TClaim::Unguarded;
    }
    // A copy that runs without the lock (its lock could not be taken) may be listening: this start
    // is the second one on the folder then.
    if (notifyRunningInstance() || !listen()) {
        m_lock.reset();
        return runningUnlocked();
    }
    return TClaim::Acquired;
}

TSingleInstance::TClaim TSingleInstance::runningUnlocked()
{
    m_notified = true;
    m_runningPid = 0;
    return TClaim::Running;
}

bool TSingleInstance::waitForRunningInstance()
{
    // The holder takes the lock before it listens: a start a few milliseconds after it finds the lock
    // taken and nobody listening yet. It is waited for, within a bound; should it end before it
    // listens, this start takes the lock in its place.
    const QDeadlineTimer deadline(ListenWaitMs);
    bool said = false;
    for (;;) {
        m_runningPid = m_lock->HolderPid();
        if (notifyRunningInstance()) {
            m_notified = true;
            return false;
        }
        if (deadline.hasExpired())
            return false;
        if (!std::exchange(said, true))
            emit waitingForRunningInstance();
        QThread::msleep(static_cast<unsigned long>(std::clamp<qint64>(deadline.remainingTime(), 1, kRetryStepMs)));
        switch (m_lock->TryLock()) {
        case TInstanceLock::TResult::Locked:
            m_runningPid = 0;
            return true;
        case TInstanceLock::TResult::Taken:
            break;
        case TInstanceLock::TResult::Refused:
        case TInstanceLock::TResult::Unwritable:
            // The file changed under us (replaced, made unusable): the holder, if any, stays unreached.
            return false;
        }
    }
}

bool TSingleInstance::listen()
{
    m_server = new QLocalServer(this);
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    connect(m_server, &QLocalServer::newConnection, this, &TSingleInstance::onNewConnection);
    if (m_server->listen(m_serverName))
        return true;
    if (m_server->serverError() == QAbstractSocket::AddressInUseError) {
        // A socket is there. A copy that started listening a moment ago answers; nobody answers on
        // the socket of a crashed instance, which is removed.
        if (notifyRunningInstance()) {
            delete std::exchange(m_server, nullptr);
            return false;
        }
        QLocalServer::removeServer(m_serverName);
        if (m_server->listen(m_serverName))
            return true;
    }
    LogMsg(LogLevel::Warn,
           QStringLiteral("Single instance: cannot listen on %1: %2").arg(m_serverName, m_server->errorString()),
           false);
    return true;
}

void TSingleInstance::onNewConnection()
{
    while (QLocalSocket *socket = m_server->nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
            // The only message accepted is "activate"; anything else is ignored.
            if (socket->canReadLine() && socket->readLine(64) == kActivate)
                emit activateRequested();
            socket->disconnectFromServer();
        });
    }
}

bool TSingleInstance::notifyRunningInstance() const
{
    QLocalSocket socket;
    socket.connectToServer(m_serverName);
    if (!socket.waitForConnected(kConnectTimeoutMs))
        return false;
    socket.write(kActivate);
    socket.flush();
    socket.waitForBytesWritten(kConnectTimeoutMs);
    socket.waitForDisconnected(kConnectTimeoutMs);
    return true;
}
