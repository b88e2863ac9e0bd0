#pragma once

#include "Devices/uWheelBase.h"

#include <QCheckBox>
#include <QWidget>

#include <functional>
#include <optional>

class QComboBox;
class QDoubleSpinBox;
class QPushButton;
class QSpinBox;

// A joystick-axis switch whose change can be refused: the handler runs before the state changes.
class TAxisSwitch : public QCheckBox
{
    Q_OBJECT
public:
    using QCheckBox::QCheckBox;
    // Answers false to keep the current state.
    std::function<bool()> Changing;

protected:
    void nextCheckState() override;
};

// A list entry whose value the firmware reported outside the page's tables is kept as an extra
// entry "Unknown (N)", so the next write sends the device's value back unchanged.
void SelectOrUnknown(QComboBox *combo, std::optional<int> index, long long raw);
std::optional<long long> UnknownSelected(const QComboBox *combo);

// The "Hardware" page of an ordinary wheel base: motor, PWM, encoder, PID controller, refresh rate
// and joystick ranges. GUI thread only; the base page sends what it builds.
class TFrameHardware : public QWidget
{
    Q_OBJECT

public:
    explicit TFrameHardware(QWidget *parent = nullptr);

    QComboBox *cPWMPeriod = nullptr;
    QComboBox *cPWMFreq = nullptr;
    QComboBox *cPWMMode = nullptr;
    QComboBox *cMotorController = nullptr;
    QSpinBox *eMinX = nullptr, *eMaxX = nullptr, *eMinY = nullptr, *eMaxY = nullptr, *eMinZ = nullptr,
             *eMaxZ = nullptr, *eMinRX = nullptr, *eMaxRX = nullptr, *eMinRY = nullptr, *eMaxRY = nullptr,
             *eMinRZ = nullptr, *eMaxRZ = nullptr;
    TAxisSwitch *EnableX = nullptr, *EnableY = nullptr, *EnableZ = nullptr, *EnableRX = nullptr,
                *EnableRY = nullptr, *EnableRZ = nullptr;
    QComboBox *cCtlDirection = nullptr;
    QComboBox *cPIDMode = nullptr;
    QDoubleSpinBox *edtKp = nullptr, *edtKi = nullptr, *edtKd = nullptr, *edtSampleTime = nullptr;
    QCheckBox *chkAbsEncoder = nullptr, *chkReverseEncoder = nullptr, *chkUseZ = nullptr;
    QSpinBox *PPR = nullptr;
    QComboBox *cFFBFreq = nullptr;
    QPushButton *btnHardwareApply = nullptr, *btnHardwareSave = nullptr, *btnReconnectWheelBase = nullptr;
    // Opens the tuning dialog; hidden unless Experimental/EnablePIDConfig is set.
    QPushButton *btnPIDConfig = nullptr;

    // A joystick reply: the edits, then the switches (on while the maximum is not 0) without their
    // changing rule, so the reported bounds stay as reported.
    void ShowJoystickConfig(const TJoystickConfig &rec);
    TJoystickConfig ReadJoystickConfig() const;
    // A motor reply; values outside the tables show as "Unknown (N)".
    void ShowMotorConfig(const TMotorConfig &rec);
    TMotorConfig ReadMotorConfig() const;

    // Before an axis switch changes: switching on sets the maximum to 65535, switching off sets
    // minimum and maximum to 0.
    static void AxisEnableChanging(QCheckBox *sw, QSpinBox *min, QSpinBox *max);
    // The enabling tick: an axis's edits are read-only while its switch is off.
    void UpdateAxisEdits();

signals:
    // The page came to the front (a tab switch).
    void Shown();

protected:
    void showEvent(QShowEvent *event) override;

private:
    struct Axis
    {
        TAxisSwitch *sw;
        QSpinBox *min;
        QSpinBox *max;
    };
    Axis Axes(int i) const;
};
