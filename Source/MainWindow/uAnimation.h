#pragma once

#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <cstdint>
#include <functional>

enum class TSlideDirection { sdVertical, sdHorizontal };

// Slides one control between MinPos (in view) and MaxPos (out of view) in eased steps on 200 ms
// timers: toward view a fifth of the remaining distance per tick, back a twelfth, at least one
// pixel each. With AutoClose the control returns by itself 15000 ms after it came into view.
// Main thread only. Destroying a slider in the middle of a movement is fine.
class TPanelSlider : public QObject
{
    Q_OBJECT
public:
    static constexpr int TickMs = 200;
    static constexpr std::int64_t AutoCloseMs = 15000;
    static constexpr float InFactor = 12.0f;     // toward MaxPos
    static constexpr float OutFactor = 5.0f;     // toward MinPos
    using Clock = std::function<std::int64_t()>; // milliseconds, monotonic

    explicit TPanelSlider(QObject *AOwner = nullptr, Clock clock = {});
    ~TPanelSlider() override;

    // Starts the movement the control's place calls for: at MinPos it slides out of view, at
    // MaxPos into view; in between, or with no control, nothing happens.
    void Run();
    // Cancels every movement and the automatic return, for good.
    void Stop();
    // Arms the automatic return when AutoClose is set.
    void Activate();

    // One step toward target (pos and the step rounded half to even, at least one pixel);
    // false when pos was already within tolerance (pos is then set to target).
    static bool StepToward(float &pos, float target, float step, float tolerance);

    // The timers' ticks; public so tests drive them without waiting.
    void TimerInTick();
    void TimerOutTick();
    void CloseTimerTick();

    float AnimationFactor() const { return FAnimationFactor; }
    void SetAnimationFactor(float value) { FAnimationFactor = value; }
    int MinPos() const { return FMin; }
    void SetMinPos(int value) { FMin = value; }
    int MaxPos() const { return FMax; }
    void SetMaxPos(int value) { FMax = value; }
    bool Running() const { return FSlidingIn || FSlidingOut; }
    bool SlidingIn() const { return FSlidingIn; }
    bool SlidingOut() const { return FSlidingOut; }
    bool Showing() const { return FShowing; }
    QWidget *Panel() const { return FPanel; }
    void SetPanel(QWidget *value) { FPanel = value; }
    TSlideDirection Direction() const { return FDirection; }
    void SetDirection(TSlideDirection value) { FDirection = value; }
    bool AutoClose() const { return FAutoClose; }
    void SetAutoClose(bool value) { FAutoClose = value; }

    QTimer &TimerIn() { return FTimerIn; }
    QTimer &TimerOut() { return FTimerOut; }
    QTimer &CloseTimer() { return FCloseTimer; }

private:
    // One movement tick of timer toward target while sliding; answers true when the movement
    // finished on this tick (sliding is then cleared and the timer stopped).
    bool MoveTick(QTimer &timer, bool &sliding, int target, float factor);
    int Coordinate() const;
    void SetCoordinate(int value);
    void StopWatchReset();
    void StopWatchStart();
    std::int64_t StopWatchElapsed() const;

    Clock m_clock;
    QTimer FTimerIn;
    QTimer FTimerOut;
    QTimer FCloseTimer;
    // Overwritten by every movement tick with the fixed factor of its direction.
    float FAnimationFactor = 4.0f;
    int FMin = 0;
    int FMax = 0;
    bool FSlidingIn = false;
    bool FSlidingOut = false;
    bool FShowing = false;
    QPointer<QWidget> FPanel;
    TSlideDirection FDirection = TSlideDirection::sdVertical;
    bool FAutoClose = false;
    bool FCancelled = false;
    bool m_stopWatchRunning = false;
    std::int64_t m_stopWatchStartMs = 0;
};
