/*
 * Moves one widget along x or y between FMin and FMax on three TickMs timers. Run chooses the
 * movement from the widget's current coordinate: at FMin FTimerIn heads for FMax, at FMax
 * FTimerOut heads for FMin. Each tick, MoveTick steps the remaining distance divided by the
 * direction's factor through StepToward and clamps the result to the range. Finishing a move
 * toward FMin sets FShowing and starts a stopwatch on the injectable clock, which CloseTimerTick
 * checks before starting the move back. Stop sets a lasting cancel flag that every movement tick
 * honours.
 */
#include "MainWindow/uAnimation.h"

#include "Foundation/uLog.h"
#include "Foundation/uUtils.h"

#include <algorithm>
#include <cmath>

TPanelSlider::TPanelSlider(QObject *AOwner, Clock clock)
    : QObject(AOwner), m_clock(clock ? std::move(clock) : Clock(MonotonicMs))
{
    for (QTimer *t : {&FTimerIn, &FTimerOut, &FCloseTimer})
        t->setInterval(TickMs);
    connect(&FTimerIn, &QTimer::timeout, this, [this] { TimerInTick(); });
    connect(&FTimerOut, &QTimer::timeout, this, [this] { TimerOutTick(); });
    connect(&FCloseTimer, &QTimer::timeout, this, [this] { CloseTimerTick(); });
}

TPanelSlider::~TPanelSlider()
{
    FTimerIn.stop();
    FTimerOut.stop();
    FCloseTimer.stop();
}

bool TPanelSlider::StepToward(float &pos, float target, float step, float tolerance)
{
    // Strict bounds: with tolerance 1 and target 100, 99.5 snaps to 100, while 99 still steps.
    if (pos > target - tolerance && pos < target + tolerance) {
        pos = target;
        return false;
    }
    // Half to even, as the movement's pinned step sequences need.
    float k = std::nearbyint(step);
    if (k < 1)
        k = 1;
    // Worked case for a move toward FMin with factor 5: from 0 toward 100 the step is 20, giving
    // 20; the next step is 16, giving 36.
    pos = pos < target ? std::nearbyint(pos + k) : std::nearbyint(pos - k);
    return true;
}

int TPanelSlider::Coordinate() const
{
    if (!FPanel)
        return 0;
    return FDirection == TSlideDirection::sdHorizontal ? FPanel->x() : FPanel->y();
}

void TPanelSlider::SetCoordinate(int value)
{
    if (!FPanel)
        return;
    if (FDirection == TSlideDirection::sdHorizontal)
        FPanel->move(value, FPanel->y());
    else
        FPanel->move(FPanel->x(), value);
}

bool TPanelSlider::MoveTick(QTimer &timer, bool &sliding, int target, float factor)
{
    if (FCancelled) {
        timer.stop();
        return false;
    }
    FAnimationFactor = factor;
    if (!sliding)
        return false;
    float pos = float(Coordinate());
    // The step is the remaining distance over factor, so moves slow as they near the target.
    if (FPanel && StepToward(pos, float(target), std::fabs(float(target) - pos) / factor, 1.0f)) {
        const int next = std::clamp(int(std::nearbyint(pos)), FMin, FMax);
        SetCoordinate(next);
        // When the widget kept another coordinate, for example under a layout, the move ends at
        // once instead of stepping forever.
        if (Coordinate() == next)
            return false;
    }
    // Arrived, or the control kept another value.
    StopWatchReset();
    sliding = false;
    timer.stop();
    return true;
}

void TPanelSlider::TimerInTick()
{
    MoveTick(FTimerIn, FSlidingIn, FMax, InFactor);
}

void TPanelSlider::TimerOutTick()
{
    if (MoveTick(FTimerOut, FSlidingOut, FMin, OutFactor)) {
        FShowing = true;
        StopWatchStart();
    }
}

void TPanelSlider::CloseTimerTick()
{
    // The return starts only when auto-close is on, nothing is cancelled, the stopwatch has run
    // AutoCloseMs, the widget is showing and no move toward FMin is in progress.
    if (!FAutoClose || FCancelled || !m_stopWatchRunning || StopWatchElapsed() < AutoCloseMs || !FShowing ||
        FSlidingOut)
        return;
    StopWatchReset();
    FSlidingIn = true;
    FTimerIn.start();
}

void TPanelSlider::Run()
{
    try {
        if (!FPanel)
            return;
        const int pos = Coordinate();
        // Any position between FMin and FMax, or a move already heading the other way, starts
        // nothing.
        if (pos == FMin && !FSlidingOut) {
            FSlidingIn = true;
            FTimerIn.start();
        } else if (pos == FMax && !FSlidingIn) {
            FSlidingOut = true;
            FTimerOut.start();
        }
    } catch (const std::exception &e) {
        // A slider that cannot start leaves its panel where it is; nothing else depends on it.
        LogException(QStringLiteral("TPanelSlider.Run"), e);
    }
}

void TPanelSlider::Stop()
{
    FCancelled = true;
}

void TPanelSlider::Activate()
{
    if (FAutoClose)
        FCloseTimer.start();
    else
        FCloseTimer.stop();
}

void TPanelSlider::StopWatchReset()
{
    m_stopWatchRunning = false;
    m_stopWatchStartMs = 0;
}

void TPanelSlider::StopWatchStart()
{
    m_stopWatchRunning = true;
    m_stopWatchStartMs = m_clock();
}

std::int64_t TPanelSlider::StopWatchElapsed() const
{
    return m_stopWatchRunning ? m_clock() - m_stopWatchStartMs : 0;
}
