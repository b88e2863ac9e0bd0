#pragma once

#include "Platform/uInstanceLock.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <memory>

class TActivationServer;

// At most one instance of the program per data folder. The first instance holds a lock on a file in
// the folder itself (TInstanceLock: a file left behind never keeps a start out) and listens on a local socket
// in the user's runtime folder, named by the folder; a later start finds the lock taken, asks the first
// instance to come to the front and ends. Two copies whose runtime folders differ (another login, another
// user, another environment) still find the one lock. Whoever listens on the socket also holds a second
// lock beside it (InstanceGuardPath), so of two starts at the same moment only one listens, also where
// the folder refuses locks; a later start of the same runtime folder then learns from the socket that
// a copy runs. Asking is a short exchange that the running copy answers from a thread of its own: a
// socket that takes the connection and never answers (its program gone, a process it forked still
// holding it) tells nothing. A process this one forks holds neither lock nor the socket. Once the
// running copy has begun to end it answers so, and a start waits for it to be gone rather than ending
// with nothing to show.
class TSingleInstance : public QObject
{
    Q_OBJECT
public:
    explicit TSingleInstance(const QString &dataFolder, QObject *parent = nullptr);
    ~TSingleInstance() override;

    // How long a start waits for the instance that holds the lock to listen.
    static constexpr int ListenWaitMs = 3000;
    // How long a start waits for an instance that answered that it is ending to be gone (its end is
    // bounded well within this).
    static constexpr int EndingWaitMs = 30000;

    enum class TClaim {
        Acquired,  // this process is the first instance and holds the lock
        Running,   // another instance runs (holds the lock, or answers on the socket); it has been
                   // asked to come to the front
        Unguarded, // the lock cannot be made (a full disk, a folder that refuses locks) and no copy
                   // answers: this process may go on without it, and listens
        Failed,    // the folder cannot be written: Problem() says why
    };
    // When the lock is taken but its holder does not answer yet, retries for up to ListenWaitMs
    // (emitting waitingForRunningInstance once); a holder that ends meanwhile leaves this start the
    // lock.
    TClaim Acquire();

    // The program has begun to end: later starts are told so (instead of being promised a window
    // that is going away) and wait for this process to be gone before they take the folder.
    void Ending();

    QString lockFilePath() const { return m_lockPath; }
    QString serverName() const { return m_serverName; }
    // After Running: whether the running instance answered the request, and its process id (0
    // unknown).
    bool Notified() const { return m_notified; }
    qint64 RunningPid() const { return m_runningPid; }
    // After Running: the running instance was ending and had not gone within EndingWaitMs.
    bool StillEnding() const { return m_stillEnding; }
    // After Unguarded or Failed: why.
    QString Problem() const { return m_problem; }
    // What Acquire had to say while the log did not run yet (a socket it cannot listen on, a socket's
    // path too long for an address, the lock beside the socket refused): for the start-up to log.
    QStringList Notes() const { return m_notes; }

signals:
    // Another start asked this instance to bring its main window to the front.
    void activateRequested();
    // Acquire found the lock taken and nobody listening yet: it waits for the holder to listen.
    void waitingForRunningInstance();

private:
    // True when the holder ended meanwhile and this process now holds the lock.
    bool waitForRunningInstance(TInstanceLock &lock);
    // Takes the guard and listens; false when another copy listens or holds the guard (it has been
    // asked to come to the front where it answered).
    bool claimSocket();
    // False when another copy listens on the name (it has been asked to come to the front).
    bool listen();
    enum class TAnswer { None, Activating, Ending };
    TAnswer notifyRunningInstance() const;
    void note(const QString &text);

    QString m_lockPath;
    QString m_serverName;
    QString m_guardPath;
    std::unique_ptr<TInstanceLock> m_lock;
    std::unique_ptr<TInstanceLock> m_guard;
    std::unique_ptr<TActivationServer> m_server;
    bool m_notified = false;
    bool m_saidWaiting = false;
    bool m_stillEnding = false;
    bool m_endBegan = false;
    qint64 m_runningPid = 0;
    QString m_problem;
    QStringList m_notes;
};
