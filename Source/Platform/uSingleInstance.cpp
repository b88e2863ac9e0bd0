#include "Platform/uSingleInstance.h"

#include "Foundation/uLog.h"
#include "Foundation/uLogFileProvider.h"
#include "Foundation/uMainThread.h"
#include "Platform/ThreadName.h"
#include "Platform/uForkDrop.h"
#include "Platform/uInstanceLock.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <functional>
#include <system_error>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

// The socket file as it was bound, so that only that file is removed at the end.
struct TSocketFile
{
    QByteArray path;
    dev_t dev = 0;
    ino_t ino = 0;
};

namespace {

constexpr int kConnectTimeoutMs = 1000;
// How long a start waits for the running copy's answer, and the running copy for a request: its
// answering thread is never busy, so this only bounds a loaded machine's delays.
constexpr int kAnswerWaitMs = 2000;
constexpr int kRetryStepMs = 20;
constexpr qsizetype kMaxLine = 64;
const QByteArray kActivate = QByteArrayLiteral("activate\n");
const QByteArray kActivating = QByteArrayLiteral("activating\n");
// The copy has begun to end: it has no window to raise and lets go of the folder once it is gone.
const QByteArray kEnding = QByteArrayLiteral("ending\n");

QString systemError(int err)
{
    return QString::fromLocal8Bit(std::strerror(err));
}

constexpr size_t kSunPathSize = sizeof(sockaddr_un::sun_path);

bool fitsSunPath(const QByteArray &name)
{
    return size_t(name.size()) < kSunPathSize;
}

// A socket's path as bind() and connect() take it. One longer than a socket address holds (a deep
// runtime folder) is reached through a descriptor of its folder, "/proc/self/fd/<n>/<name>": the same
// file in the same folder, so it stays as private as that folder. Empty when it cannot be reached.
class TSocketName
{
public:
    explicit TSocketName(const QString &path)
    {
        const QByteArray full = QFile::encodeName(path);
        if (fitsSunPath(full)) {
            m_name = full;
            return;
        }
        const QFileInfo info(path);
        m_folder =
            ::open(QFile::encodeName(info.absolutePath()).constData(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (m_folder < 0)
            return;
        const QByteArray shortName =
            "/proc/self/fd/" + QByteArray::number(m_folder) + '/' + QFile::encodeName(info.fileName());
        if (fitsSunPath(shortName))
            m_name = shortName;
    }
    ~TSocketName()
    {
        if (m_folder >= 0)
            ::close(m_folder);
    }
    TSocketName(const TSocketName &) = delete;
    TSocketName &operator=(const TSocketName &) = delete;

    const QByteArray &name() const { return m_name; }

private:
    int m_folder = -1;
    QByteArray m_name;
};

// A listening socket bound to path by this process, or -1 with errno set. Qt's listen() with
// UserAccessOption binds under a temporary name and renames it over path, taking the name of a live
// server; bind() of a name that exists fails (EADDRINUSE) instead.
int bindSocket(const QString &path, TSocketFile &file)
{
    const QByteArray name = QFile::encodeName(path);
    const TSocketName reachable(path);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    if (reachable.name().isEmpty()) {
        errno = ENAMETOOLONG;
        return -1;
    }
    std::memcpy(address.sun_path, reachable.name().constData(), size_t(reachable.name().size()));
    const int fd =
        OpenDroppedAtFork([] { return ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0); });
    if (fd < 0)
        return -1;
    // The socket's file gets the mode of the unbound socket: the user's alone, as it lies in the
    // shared temporary folder when the user has no runtime folder.
    if (::fchmod(fd, S_IRUSR | S_IWUSR) == 0 &&
        ::bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0) {
        struct stat st = {};
        if (::listen(fd, SOMAXCONN) == 0 && ::lstat(name.constData(), &st) == 0) {
            file = {name, st.st_dev, st.st_ino};
            return fd;
        }
        const int err = errno;
        ::unlink(name.constData());
        errno = err;
    }
    const int err = errno;
    CloseDroppedAtFork(fd);
    errno = err;
    return -1;
}

} // namespace

// Answers the requests of later starts on the listening socket from a thread of its own, so a copy
// whose GUI thread is busy (still building its window) answers at once; the window is raised on the
// GUI thread. Requests are served one after the other, each within kAnswerWaitMs.
class TActivationServer
{
public:
    TActivationServer(int listenFd, TSocketFile file, std::function<void()> onActivate)
        : m_fd(listenFd), m_file(std::move(file)), m_onActivate(std::move(onActivate))
    {
        try {
            m_stop = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
            if (m_stop < 0)
                throw std::system_error(errno, std::generic_category(), "eventfd");
            m_thread = std::thread([this] { run(); });
        } catch (...) {
            if (m_stop >= 0)
                ::close(m_stop);
            close();
            throw;
        }
    }
    ~TActivationServer()
    {
        const uint64_t one = 1;
        if (::write(m_stop, &one, sizeof one) != sizeof one)
            LogMsg(LogLevel::Error, QStringLiteral("Single instance: cannot stop the socket's thread"),
                   false);
        m_thread.join();
        ::close(m_stop);
        close();
    }
    TActivationServer(const TActivationServer &) = delete;
    TActivationServer &operator=(const TActivationServer &) = delete;

    void SetEnding() { m_ending = true; }

private:
    // The name goes before the socket, and only while it still names the socket bound here.
    void close()
    {
        struct stat st = {};
        if (::lstat(m_file.path.constData(), &st) == 0 && st.st_dev == m_file.dev && st.st_ino == m_file.ino)
            ::unlink(m_file.path.constData());
        CloseDroppedAtFork(m_fd);
    }

    // Waits for fd to be readable; false on stop, on the deadline or on an error.
    bool waitReadable(int fd, int timeoutMs) const
    {
        pollfd fds[2] = {{fd, POLLIN, 0}, {m_stop, POLLIN, 0}};
        for (;;) {
            const int n = ::poll(fds, 2, timeoutMs);
            if (n < 0 && errno == EINTR)
                continue;
            return n > 0 && !fds[1].revents && fds[0].revents;
        }
    }

    void run()
    {
        SetCurrentThreadName(QStringLiteral("single instance"));
        try {
            for (;;) {
                if (!waitReadable(m_fd, -1))
                    return;
                const int client = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (client < 0) {
                    const int err = errno;
                    if (err == EAGAIN || err == EINTR || err == ECONNABORTED)
                        continue;
                    LogMsg(LogLevel::Warn,
                           QStringLiteral("Single instance: a start's request cannot be taken: %1")
                               .arg(systemError(err)),
                           false);
                    // Out of descriptors, say: a pause rather than a busy loop.
                    if (waitReadable(m_stop, 200))
                        return;
                    continue;
                }
                serve(client);
                ::close(client);
            }
        } catch (const std::exception &e) {
            LogException(QStringLiteral("Single instance"), e);
        }
    }

    void serve(int client)
    {
        const QDeadlineTimer deadline(kAnswerWaitMs);
        QByteArray line;
        while (!line.endsWith('\n')) {
            if (line.size() >= kMaxLine || !waitReadable(client, int(deadline.remainingTime())))
                return;
            char buffer[kMaxLine];
            const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
            if (n < 0 && (errno == EAGAIN || errno == EINTR))
                continue;
            if (n <= 0)
                return;
            line.append(buffer, qsizetype(n));
        }
        // The only request accepted is "activate"; anything else is ignored.
        if (line != kActivate)
            return;
        // A few bytes into an empty socket buffer: sent whole or not at all.
        const bool ending = m_ending;
        const QByteArray &answer = ending ? kEnding : kActivating;
        if (::send(client, answer.constData(), size_t(answer.size()), MSG_NOSIGNAL) < 0 || ending)
            return;
        m_onActivate();
    }

    int m_fd;
    TSocketFile m_file;
    std::function<void()> m_onActivate;
    std::atomic<bool> m_ending{false};
    int m_stop = -1;
    std::thread m_thread;
};

TSingleInstance::TSingleInstance(const QString &dataFolder, QObject *parent)
    : QObject(parent), m_lockPath(InstanceLockPath(dataFolder)), m_serverName(InstanceServerName(dataFolder)),
      m_guardPath(InstanceGuardPath(dataFolder))
{}

TSingleInstance::~TSingleInstance()
{
    // The socket goes before the locks: a start that takes them must not find it still answering.
    m_server.reset();
    m_guard.reset();
    m_lock.reset();
}

void TSingleInstance::Ending()
{
    m_endBegan = true;
    if (m_server)
        m_server->SetEnding();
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
        note(QStringLiteral("Single instance: the lock %1 cannot be taken (%2); two starts at the same "
                            "moment may both run")
                 .arg(m_guardPath, m_guard->ErrorString()));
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
    // listens, this start takes the lock in its place. A holder that answers that it is ending is
    // waited for longer (its end is bounded): this start takes the lock once it is gone.
    QDeadlineTimer deadline(ListenWaitMs);
    bool waitingForEnd = false;
    for (;;) {
        if (!waitingForEnd) {
            m_runningPid = lock.HolderPid();
            switch (notifyRunningInstance()) {
            case TAnswer::Activating:
                m_notified = true;
                return false;
            case TAnswer::Ending:
                waitingForEnd = true;
                m_stillEnding = true;
                deadline.setRemainingTime(EndingWaitMs);
                break;
            case TAnswer::None:
                break;
            }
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
            m_stillEnding = false;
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
        TSocketFile file;
        const int fd = bindSocket(m_serverName, file);
        if (fd >= 0) {
            // The window is raised on the GUI thread; this object lives until the thread has ended.
            const auto onActivate = [self = QPointer<TSingleInstance>(this)] {
                QueueOnMainThread([self] {
                    if (self)
                        emit self->activateRequested();
                });
            };
            try {
                m_server = std::make_unique<TActivationServer>(fd, std::move(file), onActivate);
                if (m_endBegan)
                    m_server->SetEnding();
            } catch (const std::exception &e) {
                note(QStringLiteral("Single instance: cannot listen on %1: %2")
                         .arg(m_serverName, QString::fromLocal8Bit(e.what())));
                return true;
            }
            if (!fitsSunPath(QFile::encodeName(m_serverName)))
                note(QStringLiteral("Single instance: the socket's path %1 is longer than a socket address "
                                    "holds (%2 bytes); it is reached through its folder")
                         .arg(m_serverName)
                         .arg(kSunPathSize - 1));
            return true;
        }
        const int err = errno;
        if (err == EADDRINUSE && notifyRunningInstance() == TAnswer::Activating)
            return false; // a copy that started listening a moment ago answers
        if (err != EADDRINUSE || round == 2) {
            note(QStringLiteral("Single instance: cannot listen on %1: %2; a later start on this folder "
                                "cannot bring this copy to the front")
                     .arg(m_serverName, systemError(err)));
            return true;
        }
        QLocalServer::removeServer(m_serverName);
    }
}

void TSingleInstance::note(const QString &text)
{
    // Before the log exists (the check runs first) the start-up logs it.
    if (FileLoggerRunning(TLogFile::Application))
        LogMsg(LogLevel::Warn, text, false);
    else
        m_notes << text;
}

TSingleInstance::TAnswer TSingleInstance::notifyRunningInstance() const
{
    // Its folder's descriptor stays open until the connection is made.
    const TSocketName reachable(m_serverName);
    if (reachable.name().isEmpty())
        return TAnswer::None;
    QLocalSocket socket;
    socket.connectToServer(QFile::decodeName(reachable.name()));
    if (!socket.waitForConnected(kConnectTimeoutMs))
        return TAnswer::None;
    socket.write(kActivate);
    socket.flush();
    // Only an answer counts: a socket that a process keeps without reading it (a child of a copy
    // that was killed) takes the connection all the same.
    const QDeadlineTimer deadline(kAnswerWaitMs);
    while (!socket.canReadLine()) {
        if (deadline.hasExpired() || socket.state() != QLocalSocket::ConnectedState)
            break;
        socket.waitForReadyRead(int(std::max<qint64>(deadline.remainingTime(), 1)));
    }
    if (!socket.canReadLine())
        return TAnswer::None;
    const QByteArray answer = socket.readLine(kMaxLine);
    if (answer == kActivating)
        return TAnswer::Activating;
    return answer == kEnding ? TAnswer::Ending : TAnswer::None;
}
