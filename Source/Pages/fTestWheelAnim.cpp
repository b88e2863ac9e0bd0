/*
 * Computes the wheel animation's walk with pure functions and plays it in a dialog.
 * WheelWalkLength and WheelWalkPosition turn an amplitude into four legs of ceil(A/100) steps. On
 * each GUI timer tick, the dialog maps the time elapsed over DurationMs to an index of the walk
 * and passes that position to the host's DrawWheel. Each host callback is checked before it is
 * called. Play stays disabled until the last tick, and closing the dialog stops the timer.
 */
#include "Pages/fTestWheelAnim.h"

#include "Pages/uDevicePage.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QPushButton>
#include <QShowEvent>
#include <QSlider>
#include <QToolTip>
#include <QVBoxLayout>

#include <algorithm>

std::int64_t WheelWalkLength(std::int64_t amplitude)
{
    // A non-positive amplitude gives an empty walk; 250 gives legs of 3, so 12 positions.
    if (amplitude <= 0)
        return 0;
    return 4 * ((amplitude + WheelWalkStep - 1) / WheelWalkStep);
}

std::int64_t WheelWalkPosition(std::int64_t index, std::int64_t amplitude)
{
    // The leg is rounded up: amplitude 250 gives a leg of 3 and an end of 300, so a leg can pass
    // the amplitude by up to 99.
    const std::int64_t leg = (amplitude + WheelWalkStep - 1) / WheelWalkStep;
    if (leg <= 0)
        return 0;
    // The index is clamped, so an out-of-range index gives the first or last position.
    index = std::clamp<std::int64_t>(index, 0, 4 * leg - 1);
    const std::int64_t i = index % leg;
    const std::int64_t end = leg * WheelWalkStep; // where a leg that passed the amplitude stopped
    // For A = 250: indices 0..2 give 0, -100, -200; 3..5 give -300, -200, -100; 6..8 give 0, 100,
    // 200; 9..11 give 300, 200, 100.
    switch (index / leg) {
    case 0:
        return -i * WheelWalkStep;
    case 1:
        return -end + i * WheelWalkStep;
    case 2:
        return i * WheelWalkStep;
    default:
        return end - i * WheelWalkStep;
    }
}

TFormWheelAnimTest::TFormWheelAnimTest(TWheelAnimHost host, QWidget *parent)
    : QDialog(parent), m_host(std::move(host))
{
    setObjectName(QStringLiteral("FormWheelAnimTest"));
    setWindowTitle(QStringLiteral("Wheel Animation"));

    testMaxAngle = new QSlider(Qt::Horizontal, this);
    testMaxAngle->setObjectName(QStringLiteral("testMaxAngle"));
    // This range stands until showEvent takes the host's range, if the host gives one.
    testMaxAngle->setRange(180, 1080);
    testMaxAngle->setSingleStep(90);
    testMaxAngle->setPageStep(90);
    testMaxAngle->setTickInterval(90);
    testMaxAngle->setTickPosition(QSlider::TicksBelow);
    testMaxAngle->setValue(900);
    testMaxAngle->setMinimumWidth(300);
    // The position is shown above the track bar while it moves.
    connect(testMaxAngle, &QSlider::valueChanged, this, [this](int value) {
        testMaxAngle->setToolTip(QString::number(value));
        if (testMaxAngle->isSliderDown())
            QToolTip::showText(testMaxAngle->mapToGlobal(QPoint(testMaxAngle->width() / 2, -30)),
                               QString::number(value), testMaxAngle);
    });
    testMaxAngle->setToolTip(QString::number(testMaxAngle->value()));

    btnPlayTest = new QPushButton(QStringLiteral("Play"), this);
    btnPlayTest->setObjectName(QStringLiteral("btnPlayTest"));
    connect(btnPlayTest, &QPushButton::clicked, this, [this] {
        TDevicePage::Guard(QStringLiteral("btnPlayTestClick"), [this] { btnPlayTestClick(); });
    });

    auto *layout = new QHBoxLayout(this);
    layout->addWidget(testMaxAngle, 1);
    layout->addWidget(btnPlayTest);

    m_timer.setInterval(TickMs);
    connect(&m_timer, &QTimer::timeout, this, [this] {
        TDevicePage::Guard(QStringLiteral("WheelAnimTick"), [this] { Tick(m_clock.elapsed()); });
    });

    // Tooltip setup runs once, over every child present at construction.
    if (m_host.SetupTooltip)
        for (QWidget *w : findChildren<QWidget *>())
            m_host.SetupTooltip(w);
}

void TFormWheelAnimTest::showEvent(QShowEvent *event)
{
    QDialog::showEvent(event);
    // Spontaneous show events skip the repositioning, the range reload and the Play check.
    if (event->spontaneous())
        return;
    if (QWidget *main = m_host.MainWindow) {
        const QRect g = main->geometry();
        // Centred on the main window with a 7-pixel shift, BelowMainTop below its top.
        move(g.left() + g.width() / 2 - width() / 2 + 7, g.top() + BelowMainTop);
    }
    if (m_host.MaxAngleMin && m_host.MaxAngleMax)
        testMaxAngle->setRange(m_host.MaxAngleMin(), m_host.MaxAngleMax());
    // Play is disabled while the host reports a wheel base present.
    btnPlayTest->setEnabled(!(m_host.WheelBasePresent && m_host.WheelBasePresent()));
}

void TFormWheelAnimTest::btnPlayTestClick()
{
    // Direct drive is decided at the click and holds for the whole run.
    m_directDrive = m_host.DirectDriveActive && m_host.DirectDriveActive();
    m_amplitude = m_directDrive ? WheelWalkDirectDriveAmplitude : WheelWalkAmplitude;
    btnPlayTest->setEnabled(false);
    m_clock.start();
    m_timer.start();
    // Draws the first position at once instead of waiting one TickMs.
    Tick(0);
}

void TFormWheelAnimTest::Tick(qint64 elapsedMs)
{
    const std::int64_t length = WheelWalkLength(m_amplitude);
    const bool last = elapsedMs >= DurationMs;
    // For example, amplitude 100000 gives a length of 4000, so 1000 ms gives index 1000; at or
    // past DurationMs, the last index is drawn once.
    const std::int64_t index = last ? length - 1 : length * elapsedMs / DurationMs;
    if (m_host.DrawWheel)
        m_host.DrawWheel(WheelWalkPosition(index, m_amplitude), testMaxAngle->value(), m_directDrive);
    if (!last)
        return;
    // Play is enabled again only after the final position is drawn.
    m_timer.stop();
    btnPlayTest->setEnabled(true);
}

void TFormWheelAnimTest::Stop()
{
    m_timer.stop();
}

void TFormWheelAnimTest::done(int result)
{
    // Stopping first ensures no tick draws after the dialog is done.
    Stop();
    QDialog::done(result);
}

void TFormWheelAnimTest::closeEvent(QCloseEvent *event)
{
    Stop();
    QDialog::closeEvent(event);
}
