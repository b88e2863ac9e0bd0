#pragma once

#include "Devices/uWheelBase.h"

#include <QWidget>

#include <array>
#include <cstdint>
#include <memory>

class QCheckBox;
class QGroupBox;
class QLabel;
class TWakeTimer;

// The "Debug" tab's frame: live statistics of the wheel base (live axes, encoder, PWM, calculated
// forces), the coefficients of its four biquad filters and the force of every effect, and the switch
// that logs the forces to debug.log.
//
// The wheel base's handler thread and the poller keep the latest record of each kind in a
// TWheelBaseDiagnostics; this frame repaints from it on its own timer while it shows and the records
// move, so a fast stream of reports costs one repaint per tick at most and a still one none.
class TFrameDebug : public QWidget
{
    Q_OBJECT

public:
    explicit TFrameDebug(std::shared_ptr<TWheelBaseDiagnostics> diagnostics, QWidget *parent = nullptr);
    ~TFrameDebug() override;

    QGroupBox *gStatistics = nullptr;
    QCheckBox *chkDebugToFile = nullptr;

    // GUI thread: the twelve forces ("0.00 ").
    void UpdateForces(const TFFBReport &rec);
    // GUI thread: one filter's row ("0.00"); a coefficient that is not a number shows -1; an id
    // outside 0..3 shows nothing.
    void UpdateBiquads(TBiquadReport rec);
    void UpdateEncoder(TEncoderReport rec);
    void UpdatePWM(const TPWMReport &rec);
    void UpdateCalculated(const TCalculatedData &rec);
    void UpdateLive(const TWheelBaseLive &live);
    // The switch follows the logging setting (the tab's show handler).
    void LoadLogSwitch();
    // One repaint from the latest records (the timer's tick).
    void RepaintLive();
    // GUI thread, when the wheel base goes: every value back to "0 ", and what the base sent last is
    // not painted later.
    void ShowNoDevice();

    // The value label of a name ("lblFFBTotalForce", "i_Q"), for tests.
    QLabel *ValueLabel(const QString &name) const;

protected:
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    void chkDebugToFileClick(bool checked);
    // Every record this frame shows marks the repaint timer (on) or no longer (off).
    void WatchRecords(bool on);

    std::shared_ptr<TWheelBaseDiagnostics> m_diag;
    TWakeTimer *m_repaint = nullptr;
    std::uint64_t m_liveSeen = 0, m_encoderSeen = 0, m_pwmSeen = 0, m_calcSeen = 0, m_forcesSeen = 0;
    std::array<std::uint64_t, BiquadCount> m_biquadSeen{};
};

// The float format of the debug page's values: two decimals in the C locale.
QString DebugFloat(double value);
