#include "Platform/uPowerEvents.h"

#include "Foundation/uLog.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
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
        if (reply.isValid() && !m_sleeping)
            m_inhibitor = reply.value();
    });
}

void TPowerEvents::onPrepareForSleep(bool start)
{
    m_sleeping = start;
    if (start) {
        emit powerEvent(5);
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
// Set by the first signal: the program is ending because of it.
volatile std::sig_atomic_t s_signalled = 0;

extern "C" void onTerminationSignal(int signalNumber)
{
    const int savedErrno = errno; // the interrupted code may be about to read it
    s_signalled = 1;
    const unsigned char byte = static_cast<unsigned char>(signalNumber);
    [[maybe_unused]] ssize_t n = ::write(s_signalPipe[1], &byte, 1);
    errno = savedErrno;
}

} // namespace

TTerminationSignals::TTerminationSignals(QObject *parent) : QObject(parent)
{
    if (::pipe2(s_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        LogMsg(LogLevel::Warn, QStringLiteral("Cannot watch termination signals"), false);
        return;
    }
    s_signalled = 0;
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
    // Once a signal has started the orderly end, a repeat (a session manager asking twice) must not
    // cut it short with the default action: repeats are ignored until the process has ended.
    struct sigaction action = {};
    action.sa_handler = s_signalled ? SIG_IGN : SIG_DFL;
    for (int sig : {SIGTERM, SIGHUP, SIGINT})
        ::sigaction(sig, &action, nullptr);
    // The notifier goes before the descriptor it watches.
    qDeleteAll(findChildren<QSocketNotifier *>(Qt::FindDirectChildrenOnly));
    for (int &fd : s_signalPipe) {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
}
