#pragma once

#include "Devices/uWheelBase.h"

#include <QDialog>
#include <QDoubleSpinBox>

#include <optional>

class QPushButton;
class TFrameBase;

// A float edit that shows up to 10 decimals without trailing zeros.
class TFloatEdit : public QDoubleSpinBox
{
    Q_OBJECT
public:
    using QDoubleSpinBox::QDoubleSpinBox;
    QString textFromValue(double value) const override;
};

// "Servo & PID Config": reads and writes the wheel base's current-controller, servo and
// field-oriented-control parameters. Shown modally from the Hardware page.
//
// Nothing is written before all three records have come back from the base: the start values are
// placeholders, and the FOC write carries the six read-only values as the base reported them.
class TPIDControllerForm : public QDialog
{
    Q_OBJECT

public:
    static constexpr int ClientWidth = 732;
    static constexpr int ClientHeight = 597;

    explicit TPIDControllerForm(TFrameBase &base, QWidget *parent = nullptr);

    // PID
    QDoubleSpinBox *edtKp_d = nullptr, *edtKi_d = nullptr, *edtKd_d = nullptr, *edtTau_d = nullptr,
                   *edtiLimit_d = nullptr, *edtOlimit_d = nullptr, *edtKp_q = nullptr, *edtKi_q = nullptr,
                   *edtKd_q = nullptr, *edtTau_q = nullptr, *edtILimit_q = nullptr, *edtOLimit_q = nullptr;
    // Servo
    QDoubleSpinBox *edtRatedCurrent = nullptr, *edtMaxCurrent = nullptr, *edtRatedTorque = nullptr,
                   *edtMaxTorque = nullptr, *edtVolConstant = nullptr, *edtTorqueConstant = nullptr,
                   *edtLineResistance = nullptr, *edtInductanceD = nullptr, *edtRatedRPM = nullptr,
                   *edtInductanceQ = nullptr, *edtMaxRPM = nullptr, *edtRotorInertia = nullptr,
                   *edtPolePairs = nullptr, *edtEncoderType = nullptr, *edtEncoderCPR = nullptr;
    // FOC
    QDoubleSpinBox *edtMinPhaseVolLimit = nullptr, *edtMaxPhaseVolLimit = nullptr,
                   *edtVolSensorAlign = nullptr, *edtShuntResistor = nullptr, *edtFOCPolePairs = nullptr,
                   *edtFOCSensorDirection = nullptr, *edtFOCZeroElectricAngle = nullptr,
                   *edtFOCPhaseCurrentOverload = nullptr, *edtFOCLambda = nullptr, *edtFOCldlqDiff = nullptr;
    QPushButton *btnRefresh = nullptr;
    QPushButton *btnOK = nullptr;

    // The three read requests; Save waits for their replies again.
    void btnRefreshClick();
    // The three writes: PID, servo, FOC.
    void btnOKClick();

    void ShowPID(const TPIDConfig &rec);
    void ShowServo(const TServoConfig &rec);
    void ShowFOC(const TFOCConfig &rec);
    TPIDConfig ReadPID() const;
    // Whole-number fields are the edit values truncated toward zero.
    TServoConfig ReadServo() const;
    // The four editable fields from their edits, the rest as last reported.
    TFOCConfig ReadFOC() const;

protected:
    void showEvent(QShowEvent *event) override;

private:
    void UpdateSaveState();

    TFrameBase &m_base;
    bool m_hasPID = false;
    bool m_hasServo = false;
    std::optional<TFOCConfig> m_foc;
};
