#pragma once

#include <QTimer>

#include <atomic>
#include <functional>

// A periodic timer that runs only while it has work, so an idle program does not wake for nothing.
//
// Work may appear on any thread. Wake() starts the timer on its own thread; only the call that
// finds the timer asleep posts anything, so a burst costs one queued call however long it is. A
// tick that finds nothing to do calls Idle(), which stops the timer unless work came meanwhile:
// Idle first lets Wake post again and then looks once more, so work that arrives in between is
// never left waiting.
//
// Mark() is Wake() for work the tick cannot see for itself (a new live sample): the tick takes the
// mark with TakeMark(). A closed gate (SetOpen(false): a hidden page) keeps marks but posts
// nothing; opening it again wakes the timer when a mark waits.
class TWakeTimer : public QTimer
{
public:
    explicit TWakeTimer(QObject *parent = nullptr);
    ~TWakeTimer() override;

    // Any thread: there is work; starts the timer unless it runs (or its start is on its way).
    void Wake();
    // Any thread: something new to show; Wake().
    void Mark();
    // Timer thread: true when Mark() was called since the last take.
    bool TakeMark();
    bool Marked() const { return m_mark.load(); }
    // Timer thread, in a tick that found nothing to do: stops the timer and answers true, unless a
    // mark waits or stillWork() says there is work after all (then the timer keeps running).
    bool Idle(const std::function<bool()> &stillWork = {});

    // Timer thread: stops the timer whatever work waits; the next Wake() starts it again.
    void Halt();

    // Timer thread. Closed: wakes are held back and the timer stops.
    void SetOpen(bool open);
    bool IsOpen() const { return m_open.load(); }

    // Timer thread: what a wake does when it reaches the timer asleep; by default it starts the
    // timer. The live repaint paints at once instead when its last frame is long enough ago. The
    // handler either starts the timer or ends with Idle(). With a handler a wake is always posted,
    // also from the timer's own thread, so it never runs inside the caller's locks.
    void SetOnWake(std::function<void()> onWake) { m_onWake = std::move(onWake); }

    // Timers that keep controls in step with each other (enabled states, limits) have no queue to
    // watch: what they react to is the user's input, a page change, a settings change or a device
    // arriving or leaving. Such a timer is registered here (its thread is the GUI thread) and
    // WakeOnActivity() wakes every one of them.
    void SetWokenByActivity(bool on);
    static void WakeOnActivity();

private:
    void Arrive();

    std::atomic<bool> m_awake{false}; // running, or a start is posted
    std::atomic<bool> m_mark{false};
    std::atomic<bool> m_open{true};
    std::function<void()> m_onWake;
    bool m_activity = false;
};
