#include "Foundation/uWakeTimer.h"

#include <QMetaObject>
#include <QThread>

#include <algorithm>
#include <vector>

namespace {

// GUI thread only.
std::vector<TWakeTimer *> &ActivityTimers()
{
    static std::vector<TWakeTimer *> timers;
    return timers;
}

} // namespace

TWakeTimer::TWakeTimer(QObject *parent) : QTimer(parent) {}

TWakeTimer::~TWakeTimer()
{
    SetWokenByActivity(false);
}

void TWakeTimer::SetWokenByActivity(bool on)
{
    if (on == m_activity)
        return;
    m_activity = on;
    auto &timers = ActivityTimers();
    if (on)
        timers.push_back(this);
    else
        timers.erase(std::remove(timers.begin(), timers.end(), this), timers.end());
}

void TWakeTimer::WakeOnActivity()
{
    // A copy: a tick started here may create or destroy timers.
    const std::vector<TWakeTimer *> timers = ActivityTimers();
    for (TWakeTimer *timer : timers)
        timer->Wake();
}

void TWakeTimer::Wake()
{
    // Only the wake that finds the timer asleep goes on; the others cost an atomic exchange.
    if (!m_open.load() || m_awake.exchange(true))
        return;
    if (!m_onWake && thread() == QThread::currentThread())
        Arrive();
    else
        QMetaObject::invokeMethod(this, [this] { Arrive(); }, Qt::QueuedConnection);
}

void TWakeTimer::Mark()
{
    m_mark.store(true);
    Wake();
}

bool TWakeTimer::TakeMark()
{
    return m_mark.exchange(false);
}

bool TWakeTimer::Idle(const std::function<bool()> &stillWork)
{
    // Asleep first, then look again: a wake from now on posts a start of its own.
    m_awake.store(false);
    if (m_open.load() && (m_mark.load() || (stillWork && stillWork()))) {
        m_awake.store(true);
        if (!isActive())
            start();
        return false;
    }
    stop();
    return true;
}

void TWakeTimer::Halt()
{
    m_awake.store(false);
    stop();
}

void TWakeTimer::SetOpen(bool open)
{
    m_open.store(open);
    if (!open) {
        Halt();
        return;
    }
    if (m_mark.load())
        Wake();
}

void TWakeTimer::Arrive()
{
    // The gate closed after the wake was posted: opening it looks at the marks again.
    if (!m_open.load()) {
        m_awake.store(false);
        return;
    }
    if (m_onWake)
        m_onWake();
    else if (!isActive())
        start();
}
