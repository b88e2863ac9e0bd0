#include "Platform/uSingleInstance.h"

#include "Foundation/uLog.h"
#include "Platform/uInstanceLock.h"

#include <QLocalServer>
#include <QLocalSocket>

namespace {

constexpr int kConnectTimeoutMs = 1000;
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
        m_runningPid = m_lock->HolderPid();
        m_lock.reset();
        m_notified = notifyRunningInstance();
        return TClaim::Running;
    case TInstanceLock::TResult::Unwritable:
        m_problem = QStringLiteral("%1 cannot be written (%2)").arg(m_lockPath, m_lock->ErrorString());
        m_lock.reset();
        return TClaim::Failed;
    case TInstanceLock::TResult::Refused:
        m_problem = QStringLiteral("the lock %1 cannot be taken (%2)").arg(m_lockPath, m_lock->ErrorString());
        m_lock.reset();
        return TClaim::Unguarded;
    }

    m_server = new QLocalServer(this);
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    QLocalServer::removeServer(m_serverName); // stale socket of a crashed instance
    if (!m_server->listen(m_serverName))
        LogMsg(LogLevel::Warn,
               QStringLiteral("Single instance: cannot listen on %1: %2")
                   .arg(m_serverName, m_server->errorString()),
               false);
    connect(m_server, &QLocalServer::newConnection, this, &TSingleInstance::onNewConnection);
    return TClaim::Acquired;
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
