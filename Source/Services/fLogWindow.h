#pragma once

#include "Foundation/LogEventIntf.h"
#include "Foundation/uEventBus.h"
#include "Foundation/uWakeTimer.h"
#include "Services/uFormCursor.h"

#include <QPoint>
#include <QRect>
#include <QTimer>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>

class QPlainTextEdit;
class TBrimGroupBox;

// The log window's bounded queue. Posters on any thread push; the main thread pops. A push into a
// full queue waits for room, so a flood of log lines slows its poster instead of growing memory.
// Close releases every waiting poster (their events are dropped), so no thread waits past the
// window's end.
class TLogEventQueue
{
public:
    explicit TLogEventQueue(std::size_t depth = 256);

    // Waits while the queue is full; answers false when the queue was closed.
    bool Push(const TLogEvent &event);
    // Adds without waiting; false when full or closed.
    bool TryPush(const TLogEvent &event);
    bool TryPop(TLogEvent &event);
    void Close();

    std::size_t Size() const;
    std::size_t Depth() const { return m_depth; }
    bool Full() const;

private:
    const std::size_t m_depth;
    mutable std::mutex m_mutex;
    std::condition_variable m_notFull;
    std::deque<TLogEvent> m_events;
    bool m_closed = false;
};

// "System Log": the lines every part of the program logs with the window flag, coloured, with a
// time prefix. Events arrive on any thread through the bus, wait in LogEventQueue and are written on
// the main thread by the 10 ms tick, a bounded batch per tick; the tick runs only while events wait.
// Closing hides the window.
class TFormLog : public TForm
{
    Q_OBJECT
public:
    static constexpr std::size_t QueueDepth = 256;
    // Events written per tick: a flood drains quickly without holding the GUI thread for long.
    static constexpr int BatchSize = 64;
    // The box keeps this many lines; older ones are dropped.
    static constexpr int MaxLines = 20000;
    static constexpr int AppendIntervalMs = 10;

    // The owner is the main window; the log window stays above it and docks at its right side.
    explicit TFormLog(QWidget *owner);
    ~TFormLog() override;

    // Bus subscriber, in the posting thread.
    void OnEvent(const TLogEvent &event);
    // The 10 ms tick: writes up to BatchSize queued events; sleeps once the queue is empty.
    void LogAppenderTimer();

    // The owner's top-left plus FRelOwnerPos; where that leaves the owner's screen, at the owner's
    // left side, or inside the screen's edge when neither side has room.
    QPoint TargetPos() const;
    // FRelOwnerPos := (owner's width + 5, 0).
    void UpdateRelOwnerPos();
    QPoint RelOwnerPos() const { return FRelOwnerPos; }

    TLogEventQueue &LogEventQueue() { return m_queue; }
    QPlainTextEdit *Syslog() const { return m_syslog; }
    TWakeTimer &LogAppender() { return m_appender; }

protected:
    void showEvent(QShowEvent *event) override;
    void closeEvent(QCloseEvent *event) override;

private:
    void AppendEvent(const TLogEvent &event);
    // The place at relPos from an owner frame, kept on the owner's screen.
    QPoint PlaceBeside(const QRect &ownerFrame, const QPoint &relPos) const;
    void SyslogChange();

    TBrimGroupBox *m_groupLog = nullptr;
    QPlainTextEdit *m_syslog = nullptr;
    TWakeTimer m_appender;
    TLogEventQueue m_queue{QueueDepth};
    QPoint FRelOwnerPos;
    Subscription m_subscription;
};
