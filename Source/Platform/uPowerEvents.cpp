#include "Platform/uPowerEvents.h"

#include "Foundation/uLog.h"
#include "Platform/uForkDrop.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QSocketNotifier>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <iterator>
#include <mutex>
#include <pthread.h>
#include <thread>
#include <unistd.h>

namespace {

const QString kService = QStringLiteral("org.freedesktop.login1");
const QString kPath = QStringLiteral("/org/freedesktop/login1");
const QString kManager = QStringLiteral("org.freedesktop.login1.Manager");

} // namespace

TPowerEvents::TPowerEvents(QObject *parent) : QObject(parent)
{
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected())
        return;
    m_connected = bus.connect(kService, kPath, kManager, QStringLiteral("PrepareForSleep"), this,
                              SLOT(onPrepareForSleep(bool)));
    bus.connect(kService, kPath, kManager, QStringLiteral("PrepareForShutdown"), this,
                SLOT(onPrepareForShutdown(bool)));
    if (m_connected)
        takeInhibitor();
}

void TPowerEvents::takeInhibitor()
{
    // Asynchronous: a D-Bus round trip must not hold up the GUI thread.
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kManager, QStringLiteral("Inhibit"));
    call << QStringLiteral("sleep") << QStringLiteral("ZAV UI") << QStringLiteral("Disconnecting devices")
         << QStringLiteral("delay");
    auto *watcher = new QDBusPendingCallWatcher(QDBusConnection::systemBus().asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher *w) {
        w->deleteLater();
        const QDBusPendingReply<QDBusUnixFileDescriptor> reply = *w;
        // A lock granted after the machine began to sleep would only delay the sleep.
        if (reply.isValid() && !m_sleeping) {
            m_inhibitor = reply.value();
            // Held for the program alone: a process a plug-in forks must not keep the machine awake.
            DropAtFork(m_inhibitor.fileDescriptor());
        }
    });
}

void TPowerEvents::onPrepareForSleep(bool start)
{
    m_sleeping = start;
    if (start) {
        emit powerEvent(5);
        ForgetAtFork(m_inhibitor.fileDescriptor());
        m_inhibitor = QDBusUnixFileDescriptor(); // let the machine sleep now
    } else {
        emit powerEvent(8);
        takeInhibitor();
    }
}

void TPowerEvents::onPrepareForShutdown(bool start)
{
    if (start)
        emit shutdownRequested();
}

namespace {

int s_signalPipe[2] = {-1, -1};
// The write end as the handler sees it: -1 once the watcher is going.
std::atomic<int> s_writeEnd{-1};
// Handlers past their start and not yet done: the pipe closes only once none is left, so a handler
// on another thread never writes into a pipe without a reader (SIGPIPE) or into a reused number.
std::atomic<int> s_handlersRunning{0};
// The program has begun to end: the signals stay ignored until the process is gone.
std::atomic<bool> s_exitBegan{false};
std::atomic<void (*)()> s_handlerPause{nullptr};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free,
              "the signal handler needs lock-free atomics");

// A handler is one non-blocking write; one held longer than this leaves the pipe open for good.
constexpr auto kHandlerWait = std::chrono::milliseconds(1000);

// The signals the program handles or, once it ends, ignores.
constexpr int kChanged[] = {SIGTERM, SIGHUP, SIGINT, SIGPIPE};
// What these signals did when the program was started, for the children it forks. Read before main:
// by the first watcher, Qt may already have ignored SIGPIPE for itself (it does once a socket or a
// process is opened), and a child would keep that.
struct sigaction s_inherited[std::size(kChanged)];
[[maybe_unused]] const bool s_inheritedRead = [] {
    for (std::size_t i = 0; i < std::size(kChanged); ++i)
        ::sigaction(kChanged[i], nullptr, &s_inherited[i]);
    return true;
}();
// Held while the pipe is made or closed, and across a fork: a child never sees a number already
// closed (and perhaps reused) as the pipe's.
pthread_mutex_t s_pipeMutex = PTHREAD_MUTEX_INITIALIZER;

void BeforeFork()
{
    pthread_mutex_lock(&s_pipeMutex);
}

void InParent()
{
    pthread_mutex_unlock(&s_pipeMutex);
}

// A child forked by the program (a plug-in's multiprocessing child) is a process of its own: the
// program's handler would only write into a pipe nobody reads there and so swallow the signal.
// Only async-signal-safe calls: the fork may have come from any thread.
void InChild()
{
    for (std::size_t i = 0; i < std::size(kChanged); ++i)
        ::sigaction(kChanged[i], &s_inherited[i], nullptr);
    s_exitBegan = false;
    s_writeEnd = -1;
    for (int &fd : s_signalPipe) {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
    pthread_mutex_unlock(&s_pipeMutex);
}

// Before the program first changes these signals.
void KeepInherited()
{
    static std::once_flag once;
    std::call_once(once, [] {
        if (::pthread_atfork(BeforeFork, InParent, InChild) != 0)
            LogMsg(LogLevel::Warn, QStringLiteral("A process forked by the program may ignore SIGTERM"),
                   false);
    });
}

// Async-signal-safe: sigaction only. Ignored signals are dropped by the kernel, so however many
// arrive they cost the process nothing, and none ends it by its default action.
void IgnoreEndingSignals()
{
    struct sigaction action = {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    for (int sig : {SIGTERM, SIGHUP, SIGINT, SIGPIPE})
        ::sigaction(sig, &action, nullptr);
}

extern "C" void onTerminationSignal(int signalNumber)
{
    const int savedErrno = errno; // the interrupted code may be about to read it
    s_handlersRunning.fetch_add(1);
    // The first signal begins the end: repeats are not delivered any more.
    if (!s_exitBegan.exchange(true))
        IgnoreEndingSignals();
    const int fd = s_writeEnd.load();
    if (void (*pause)() = s_handlerPause.load())
        pause();
    if (fd >= 0) {
        const unsigned char byte = static_cast<unsigned char>(signalNumber);
        [[maybe_unused]] ssize_t n = ::write(fd, &byte, 1);
    }
    s_handlersRunning.fetch_sub(1);
    errno = savedErrno;
}

} // namespace

TTerminationSignals::TTerminationSignals(QObject *parent) : QObject(parent)
{
    KeepInherited();
    pthread_mutex_lock(&s_pipeMutex);
    const bool made = ::pipe2(s_signalPipe, O_CLOEXEC | O_NONBLOCK) == 0;
    pthread_mutex_unlock(&s_pipeMutex);
    if (!made) {
        LogMsg(LogLevel::Warn, QStringLiteral("Cannot watch termination signals"), false);
        return;
    }
    s_exitBegan = false;
    s_writeEnd = s_signalPipe[1];
    auto *notifier = new QSocketNotifier(s_signalPipe[0], QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, [this] {
        unsigned char byte = 0;
        while (::read(s_signalPipe[0], &byte, 1) == 1)
            emit terminationRequested(byte);
    });
    struct sigaction action = {};
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int sig : {SIGTERM, SIGHUP, SIGINT})
        ::sigaction(sig, &action, nullptr);
}

TTerminationSignals::~TTerminationSignals()
{
    // Once the end has begun, a repeat (a session manager asking twice) must not cut it short with
    // the default action: the signals stay ignored until the process has ended.
    if (s_exitBegan) {
        IgnoreEndingSignals();
    } else {
        struct sigaction action = {};
        action.sa_handler = SIG_DFL;
        sigemptyset(&action.sa_mask);
        for (int sig : {SIGTERM, SIGHUP, SIGINT})
            ::sigaction(sig, &action, nullptr);
    }
    s_writeEnd = -1;
    // The notifier goes before the descriptor it watches.
    qDeleteAll(findChildren<QSocketNotifier *>(Qt::FindDirectChildrenOnly));
    if (s_signalPipe[0] < 0)
        return;
    const auto deadline = std::chrono::steady_clock::now() + kHandlerWait;
    while (s_handlersRunning.load() != 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    const bool stillWriting = s_handlersRunning.load() != 0;
    pthread_mutex_lock(&s_pipeMutex);
    for (int &fd : s_signalPipe) {
        // Two descriptors left open are harmless; closing them under a running write is not.
        if (!stillWriting)
            ::close(fd);
        fd = -1;
    }
    pthread_mutex_unlock(&s_pipeMutex);
}

void TTerminationSignals::ExitBegan()
{
    KeepInherited();
    s_exitBegan = true;
    IgnoreEndingSignals();
}

void TTerminationSignals::SetHandlerPause(void (*pause)())
{
    s_handlerPause = pause;
}
