#pragma once

#include <QDBusUnixFileDescriptor>
#include <QObject>

// Power and session events of the machine, from systemd-logind over the system bus.
// PrepareForSleep(true) is reported as power event 5 (going to standby) and PrepareForSleep(false)
// as 8 (resumed from standby): logind does not tell suspend from hibernate. A "delay" sleep
// inhibitor is held so that the handlers of event 5 run before the machine sleeps.
// Without a system bus (containers, CI) no event ever arrives.
class TPowerEvents : public QObject
{
    Q_OBJECT
public:
    explicit TPowerEvents(QObject *parent = nullptr);

    bool IsConnected() const { return m_connected; }

signals:
    // Codes as the power broadcast table numbers them (4/5 going to sleep, 6/7/8/18 resumed).
    void powerEvent(int code);
    // The machine is about to shut down or the session is ending.
    void shutdownRequested();

private slots:
    void onPrepareForSleep(bool start);
    void onPrepareForShutdown(bool start);

private:
    void takeInhibitor();

    bool m_connected = false;
    bool m_sleeping = false; // between PrepareForSleep(true) and PrepareForSleep(false)
    QDBusUnixFileDescriptor m_inhibitor;
};

// Delivers SIGTERM, SIGHUP and SIGINT on the main thread through a self-pipe, so the program can
// end in order when the session ends or it is told to stop. The first one begins the end: from
// then on these signals and SIGPIPE are ignored, also after the watcher is gone, so neither a
// repeat nor a flood can cut that end short or slow it down. A process the program forks gets back
// what all four did before the program changed them, and none of the pipe.
class TTerminationSignals : public QObject
{
    Q_OBJECT
public:
    explicit TTerminationSignals(QObject *parent = nullptr);
    // Waits (1 s at most) for a handler still running on another thread before the pipe closes.
    ~TTerminationSignals() override;

    // The program began to end by another way (the window, Exit, the updater): the signals are
    // ignored from now on, as after a first signal.
    static void ExitBegan();
    // Tests: called inside the handler between taking the pipe's write end and writing to it.
    static void SetHandlerPause(void (*pause)());

signals:
    void terminationRequested(int signalNumber);
};
