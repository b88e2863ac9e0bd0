#pragma once

#include <QDialog>
#include <QElapsedTimer>
#include <QTimer>

#include <cstdint>
#include <functional>

class QPushButton;
class QSlider;

// The wheel animation's path: steps of 100 from 0 down to -A, back up to 0, up to A and down to 0
// (0 .. -A+100, -A .. -100, 0 .. A-100, A .. 100 for a multiple of 100), as a pure function so that
// its counts can be checked without drawing.
inline constexpr std::int64_t WheelWalkStep = 100;
inline constexpr std::int64_t WheelWalkAmplitude = 100000;
inline constexpr std::int64_t WheelWalkDirectDriveAmplitude = std::int64_t(1) << 23;
// The number of positions of the whole walk: 4 legs of ceil(A / 100).
std::int64_t WheelWalkLength(std::int64_t amplitude);
// The position at an index of the walk (0 .. length - 1).
std::int64_t WheelWalkPosition(std::int64_t index, std::int64_t amplitude);

// What the animation test needs of the main window.
struct TWheelAnimHost
{
    QWidget *MainWindow = nullptr;
    std::function<bool()> WheelBasePresent;
    // The main window's maximum-angle track bar's range.
    std::function<int()> MaxAngleMin;
    std::function<int()> MaxAngleMax;
    // The Direct Drive page is the active page (the walk then uses its amplitude and pictures).
    std::function<bool()> DirectDriveActive;
    // Draws the chosen page's wheel for a position and a maximum angle.
    std::function<void(std::int64_t pos, int maxAngle, bool directDrive)> DrawWheel;
    std::function<void(QWidget *)> SetupTooltip;
};

// "Wheel Animation": turns the main window's wheel picture through a full left-right sweep.
//
// The sweep runs on a GUI timer that maps the elapsed time onto the walk over a fixed duration, so the
// pictures are only touched on the GUI thread and closing the dialog simply stops the timer.
class TFormWheelAnimTest : public QDialog
{
    Q_OBJECT

public:
    static constexpr int DurationMs = 4000;
    static constexpr int TickMs = 16;
    static constexpr int BelowMainTop = 260;

    explicit TFormWheelAnimTest(TWheelAnimHost host, QWidget *parent = nullptr);

    QSlider *testMaxAngle = nullptr;
    QPushButton *btnPlayTest = nullptr;

    void btnPlayTestClick();
    bool Running() const { return m_timer.isActive(); }
    // One timer tick at an elapsed time (tests drive it without waiting).
    void Tick(qint64 elapsedMs);

protected:
    void showEvent(QShowEvent *event) override;
    void done(int result) override;
    void closeEvent(QCloseEvent *event) override;

private:
    void Stop();

    TWheelAnimHost m_host;
    QTimer m_timer;
    QElapsedTimer m_clock;
    std::int64_t m_amplitude = WheelWalkAmplitude;
    bool m_directDrive = false;
};
