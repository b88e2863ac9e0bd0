#include "Platform/uSingleInstance.h"

#include "Foundation/uLog.h"
#include "Platform/uInstanceLock.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QThread>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

constexpr int kConnectTimeoutMs = 1000;
constexpr int kRetryStepMs = 20;
const QByteArray kActivate = QByteArrayLiteral("activate\n");

// A listening socket bound to path by this process, or -1 with errno set. Qt's listen() with
// UserAccessOption binds under a temporary name and renames it over path, taking the name of a live
// server; bind() of a name that exists fails (EADDRINUSE) instead.
int bindSocket(const QString &path)
{
    const QByteArray name = QFile::encodeName(path);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    if (size_t(name.size()) >= sizeof address.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    std::memcpy(address.sun_path, name.constData(), size_t(name.size()));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    // The socket's file gets the mode of the unbound socket: the user's alone, as it lies in the
    // shared temporary folder when the user has no runtime folder.
    if (::fchmod(fd, S_IRUSR | S_IWUSR) == 0 &&
        ::bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0) {
        if (::listen(fd, SOMAXCONN) == 0)
            return fd;
        const int err = errno;
        ::unlink(name.constData());
        errno = err;
    }
    const int err = errno;
    ::close(fd);
    errno = err;
    return -1;
}

} // namespace

TSingleInstance::TSingleInstance(const QString &dataFolder, QObject *parent)
    : QObject(parent), m_lockPath(InstanceLockPath(dataFolder)), m_serverName(InstanceServerName(dataFolder)),
      m_guardPath(InstanceGuardPath(dataFolder))
{}

TSingleInstance::~TSingleInstance()
{
    // The socket goes before the locks: a start that takes them must not find it still answering.
    delete std::exchange(m_server, nullptr);
    m_guard.reset();
    m_lock.reset();
}

TSingleInstance::TClaim TSingleInstance::Acquire()
{
    m_lock = std::make_unique<TInstanceLock>(m_lockPath);
    switch (m_lock->TryLock()) {
    case TInstanceLock::TResult::Locked:
        break;
    case TInstanceLock::TResult::Taken:
        // A live process holds it: another instance runs.
        if (waitForRunningInstance(*m_lock))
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
        break;
    }
    // Without the lock only the socket, named by the folder, tells whether another copy runs on it;
    // with it, a copy that runs without the lock (its lock could not be taken) may still be there.
    if (!claimSocket()) {
        m_lock.reset();
        return TClaim::Running;
    }
    return m_lock ? TClaim::Acquired : TClaim::Unguarded;
}

bool TSingleInstance::claimSocket()
{
    m_guard = std::make_unique<TInstanceLock>(m_guardPath, TInstanceLock::TPlace::Private);
    switch (m_guard->TryLock()) {
    case TInstanceLock::TResult::Locked:
        break;
    case TInstanceLock::TResult::Taken:
        // Another start listens, or is about to.
        if (waitForRunningInstance(*m_guard))
            break;
        m_guard.reset();
        return false;
    case TInstanceLock::TResult::Refused:
    case TInstanceLock::TResult::Unwritable:
        // Only the socket is left: bind() of a live name fails, but of two starts that find a dead
        // socket at the same moment, both may remove it.
        LogMsg(LogLevel::Warn,
               QStringLiteral("Single instance: the lock %1 cannot be taken (%2); two starts at the same "
                              "moment may both run")
                   .arg(m_guardPath, m_guard->ErrorString()),
               false);
        m_guard.reset();
        break;
    }
    if (listen())
        return true;
    m_guard.reset();
    m_notified = true;
    m_runningPid = 0;
    return false;
}

bool TSingleInstance::waitForRunningInstance(TInstanceLock &lock)
{
    // The holder takes the lock before it listens: a start a few milliseconds after it finds the lock
    // taken and nobody listening yet. It is waited for, within a bound; should it end before it
    // listens, this start takes the lock in its place.
    const QDeadlineTimer deadline(ListenWaitMs);
    for (;;) {
        m_runningPid = lock.HolderPid();
        if (notifyRunningInstance()) {
            m_notified = true;
            return false;
        }
        if (deadline.hasExpired())
            return false;
        if (!std::exchange(m_saidWaiting, true))
            emit waitingForRunningInstance();
        QThread::msleep(
            static_cast<unsigned long>(std::clamp<qint64>(deadline.remainingTime(), 1, kRetryStepMs)));
        switch (lock.TryLock()) {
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
    // Twice at most: a socket is there, nobody answers on it (its copy crashed), and it is removed.
    for (int round = 1;; ++round) {
        const int fd = bindSocket(m_serverName);
        if (fd >= 0) {
            m_server = new QLocalServer(this);
            connect(m_server, &QLocalServer::newConnection, this, &TSingleInstance::onNewConnection);
            if (m_server->listen(fd))
                return true;
            LogMsg(LogLevel::Warn,
                   QStringLiteral("Single instance: cannot listen on %1: %2")
                       .arg(m_serverName, m_server->errorString()),
                   false);
            delete std::exchange(m_server, nullptr);
            return true;
        }
        const int err = errno;
        if (err == EADDRINUSE && notifyRunningInstance())
            return false; // a copy that started listening a moment ago answers
        if (err != EADDRINUSE || round == 2) {
            LogMsg(LogLevel::Warn,
                   QStringLiteral("Single instance: cannot listen on %1: %2")
                       .arg(m_serverName, QString::fromLocal8Bit(std::strerror(err))),
                   false);
            return true;
        }
        QLocalServer::removeServer(m_serverName);
    }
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
