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
    m_lock = std::make_unique<QLockFile>(m_lockPath);
    // A lock left by a crashed or _exit()ed instance is detected through its dead PID.
    m_lock->setStaleLockTime(0);
    if (!m_lock->tryLock(0)) {
        const QLockFile::LockError error = m_lock->error();
        if (error == QLockFile::LockFailedError) {
            // Taken: another instance runs.
            QString host, app;
            m_lock->getLockInfo(&m_runningPid, &host, &app);
            m_lock.reset();
            m_notified = notifyRunningInstance();
            return TClaim::Running;
        }
        m_lock.reset();
        if (error == QLockFile::PermissionError) {
            m_problem = QStringLiteral("%1 cannot be written").arg(m_lockPath);
            return TClaim::Failed;
        }
        m_problem = QStringLiteral("%1 cannot be made").arg(m_lockPath);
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
