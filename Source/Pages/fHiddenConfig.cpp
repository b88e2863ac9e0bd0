/*
 * Builds the servo and PID tuning dialog and moves its three parameter records between the edits
 * and the wheel base. Opening the dialog or pressing Refresh clears the three "received" marks and
 * asks the base for the PID, servo and FOC records. The base page forwards each reply as a signal,
 * and the matching Show method fills the edits with signals blocked and sets its mark.
 * UpdateSaveState enables Save only once all three marks are set. Save reads the edits back and
 * sends PID, then servo, then FOC. TFloatEdit formats every edit here as a number without trailing
 * zeros.
 */
#include "Pages/fHiddenConfig.h"

#include "Pages/fWheelBase.h"

#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QShowEvent>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>

namespace {

// Default bounds of FloatEdit, ±1e9, which is wide enough for device values such as 3000 RPM or a
// large CPR.
constexpr double kFloatLimit = 1.0e9;
constexpr int kFloatDecimals = 10;
constexpr double kFloatStep = 0.0001;

// Explicit ranges: the default 0..99.99 would clamp device values such as 3000 RPM.
QDoubleSpinBox *FloatEdit(QWidget *parent, const char *name, double value, double min = -kFloatLimit,
                          double max = kFloatLimit)
{
    auto *e = new TFloatEdit(parent);
    e->setObjectName(QString::fromLatin1(name));
    // Decimals are set before the range and value because QDoubleSpinBox rounds to its current
    // decimals; at the default of 2, a start or device value of 0.0001 would become 0.
    e->setDecimals(kFloatDecimals);
    e->setSingleStep(kFloatStep);
    // The range is set before the value so the start value is not clamped to the default 0..99.99.
    e->setRange(min, max);
    e->setValue(value);
    return e;
}

// An edit for byte-sized codes: 0 decimals makes the spin box round to integers, and the range
// runs from 0 to max, for example 0..255.
QDoubleSpinBox *WholeEdit(QWidget *parent, const char *name, double max, double value)
{
    auto *e = new TFloatEdit(parent);
    e->setObjectName(QString::fromLatin1(name));
    e->setDecimals(0);
    e->setSingleStep(1);
    e->setRange(0, max);
    e->setValue(value);
    return e;
}

template <class T> T Truncated(const QDoubleSpinBox *edit)
{
    // Truncates toward zero, then clamps to 0..max of T before the cast so the conversion always
    // stays in range; 70000.9 as uint16_t gives 70000 and then 65535, and -3.7 gives -3 and then
    // 0.
    const double v = std::trunc(edit->value());
    return static_cast<T>(std::clamp(v, 0.0, static_cast<double>(std::numeric_limits<T>::max())));
}

float F(const QDoubleSpinBox *edit)
{
    // Narrows to float, so digits beyond about seven significant figures are dropped on write.
    return static_cast<float>(edit->value());
}

// A float field shows the digits the float holds (0.35, not 0.349999994).
template <class T> void Set(QDoubleSpinBox *edit, T value)
{
    double v = static_cast<double>(value);
    // The 7-significant-digit round trip applies only to float fields; integer fields go straight
    // to double.
    if constexpr (std::is_same_v<T, float>)
        v = QString::number(value, 'g', 7).toDouble();
    // Blocking signals keeps a device reply from emitting valueChanged while it fills the edit.
    const QSignalBlocker block(edit);
    // A NaN or infinite value from the device shows as 0, and a finite value outside the edit's
    // range is clamped by setValue, for example 2e9 shows as 1e9.
    edit->setValue(std::isfinite(v) ? v : 0.0);
}

} // namespace

QString TFloatEdit::textFromValue(double value) const
{
    // Formats with every decimal in the edit's locale, then strips the padding: 1.5 becomes
    // "1.5000000000" and then "1.5", and 3000 becomes "3000".
    QString text = locale().toString(value, 'f', decimals());
    const QChar point = locale().decimalPoint().front();
    // Zeros are stripped only after a decimal point; a 0-decimal WholeEdit shows "100" with no
    // point and keeps its zeros instead of becoming "1".
    if (text.contains(point)) {
        while (text.endsWith(QLatin1Char('0')))
            text.chop(1);
        if (text.endsWith(point))
            text.chop(1);
    }
    return text;
}

TPIDControllerForm::TPIDControllerForm(TFrameBase &base, QWidget *parent) : QDialog(parent), m_base(base)
{
    setObjectName(QStringLiteral("PIDControllerForm"));
    setWindowTitle(QStringLiteral("Servo & PID Config"));
    setFixedSize(ClientWidth, ClientHeight);

    auto *pid = new QGroupBox(QStringLiteral("PID Controller"), this);
    pid->setObjectName(QStringLiteral("gPIDController"));
    // One PID row: caption, object name, placeholder start value, and the member that receives the
    // created edit.
    struct TPidRow
    {
        const char *label;
        const char *name;
        double start;
        QDoubleSpinBox **edit;
    };
    const TPidRow pidRows[] = {{"Kp_d", "edtKp_d", 30, &edtKp_d},
                               {"Ki_d", "edtKi_d", 10, &edtKi_d},
                               {"Kd_d", "edtKd_d", 1, &edtKd_d},
                               {"Tau_d", "edtTau_d", 1, &edtTau_d},
                               {"iLimit_d", "edtiLimit_d", 1, &edtiLimit_d},
                               {"oLimit_d", "edtOlimit_d", 1, &edtOlimit_d},
                               {"Kp_q", "edtKp_q", 30, &edtKp_q},
                               {"Ki_q", "edtKi_q", 10, &edtKi_q},
                               {"Kd_q", "edtKd_q", 1, &edtKd_q},
                               {"Tau_q", "edtTau_q", 1, &edtTau_q},
                               {"iLimit_q", "edtILimit_q", 1, &edtILimit_q},
                               {"oLimit_q", "edtOLimit_q", 1, &edtOLimit_q}};
    auto *pidGrid = new QGridLayout(pid);
    // The six d-axis rows fill columns 0–1 and the six q-axis rows fill columns 2–3, both in row i
    // % 6; i = 7 (Ki_q) lands in row 1, with its label in column 2 and its edit in column 3.
    for (int i = 0; i < 12; ++i) {
        const TPidRow &row = pidRows[i];
        *row.edit = FloatEdit(pid, row.name, row.start);
        const int column = i < 6 ? 0 : 2;
        pidGrid->addWidget(new QLabel(QString::fromLatin1(row.label), pid), i % 6, column);
        pidGrid->addWidget(*row.edit, i % 6, column + 1);
    }

    auto *servo = new QGroupBox(QStringLiteral("Servo"), this);
    servo->setObjectName(QStringLiteral("gServo"));
    edtRatedCurrent = FloatEdit(servo, "edtRatedCurrent", 1);
    edtMaxCurrent = FloatEdit(servo, "edtMaxCurrent", 1);
    edtRatedTorque = FloatEdit(servo, "edtRatedTorque", 1);
    edtMaxTorque = FloatEdit(servo, "edtMaxTorque", 1);
    edtVolConstant = FloatEdit(servo, "edtVolConstant", 1);
    edtTorqueConstant = FloatEdit(servo, "edtTorqueConstant", 1);
    edtLineResistance = FloatEdit(servo, "edtLineResistance", 1);
    edtInductanceD = FloatEdit(servo, "edtInductanceD", 1);
    // The upper bounds of the RPM, pole-pair and CPR edits match the uint16_t, uint8_t and
    // uint32_t fields that ReadServo truncates them into.
    edtRatedRPM = FloatEdit(servo, "edtRatedRPM", 1, 0, 65535);
    edtInductanceQ = FloatEdit(servo, "edtInductanceQ", 1);
    edtMaxRPM = FloatEdit(servo, "edtMaxRPM", 1, 0, 65535);
    edtRotorInertia = FloatEdit(servo, "edtRotorInertia", 1);
    edtPolePairs = FloatEdit(servo, "edtPolePairs", 1, 0, 255);
    edtEncoderType = WholeEdit(servo, "edtEncoderType", 255, 1);
    edtEncoderCPR = FloatEdit(servo, "edtEncoderCPR", 1, 0, 4294967295.0);
    const std::pair<const char *, QDoubleSpinBox *> servoRows[] = {{"Rated Current", edtRatedCurrent},
                                                                   {"Max Current", edtMaxCurrent},
                                                                   {"Rated Torque", edtRatedTorque},
                                                                   {"Max Torque", edtMaxTorque},
                                                                   {"Vol. Constant", edtVolConstant},
                                                                   {"Torque Constant", edtTorqueConstant},
                                                                   {"Line Resistance", edtLineResistance},
                                                                   {"InductanceD", edtInductanceD},
                                                                   {"Rated RPM", edtRatedRPM},
                                                                   {"InductanceQ", edtInductanceQ},
                                                                   {"Max RPM", edtMaxRPM},
                                                                   {"Rotor Inertia", edtRotorInertia},
                                                                   {"Pole Pairs", edtPolePairs},
                                                                   {"Encoder Type", edtEncoderType},
                                                                   {"Encoder CPR", edtEncoderCPR}};
    auto *servoGrid = new QGridLayout(servo);
    // Fifteen fields in five rows of three label–edit pairs: row i / 3, label column (i % 3) * 2;
    // Rated RPM (i = 8) lands in row 2, columns 4 and 5.
    for (int i = 0; i < 15; ++i) {
        servoGrid->addWidget(new QLabel(QString::fromLatin1(servoRows[i].first), servo), i / 3, (i % 3) * 2);
        servoGrid->addWidget(servoRows[i].second, i / 3, (i % 3) * 2 + 1);
    }

    auto *foc = new QGroupBox(QStringLiteral("FOC"), this);
    foc->setObjectName(QStringLiteral("gFOC"));
    edtMinPhaseVolLimit = FloatEdit(foc, "edtMinPhaseVolLimit", 0);
    edtMaxPhaseVolLimit = FloatEdit(foc, "edtMaxPhaseVolLimit", 0);
    edtVolSensorAlign = FloatEdit(foc, "edtVolSensorAlign", 0);
    edtShuntResistor = FloatEdit(foc, "edtShuntResistor", 0);
    edtFOCPolePairs = WholeEdit(foc, "edtFOCPolePairs", 255, 0);
    edtFOCSensorDirection = WholeEdit(foc, "edtFOCSensorDirection", 255, 0);
    edtFOCZeroElectricAngle = FloatEdit(foc, "edtFOCZeroElectricAngle", 0);
    edtFOCPhaseCurrentOverload = FloatEdit(foc, "edtFOCPhaseCurrentOverload", 0);
    edtFOCLambda = FloatEdit(foc, "edtFOCLambda", 0);
    edtFOCldlqDiff = FloatEdit(foc, "edtFOCldlqDiff", 0);
    const std::pair<const char *, QDoubleSpinBox *> focRows[] = {
        {"Min Phase Vol. Limit", edtMinPhaseVolLimit},
        {"Max Phase Vol. Limit", edtMaxPhaseVolLimit},
        {"Vol. Sensor Align", edtVolSensorAlign},
        {"Shunt Resistor", edtShuntResistor},
        {"Pole Pairs", edtFOCPolePairs},
        {"Sensor Direction", edtFOCSensorDirection},
        {"Zero Electric Angle", edtFOCZeroElectricAngle},
        {"Phase Current Overload", edtFOCPhaseCurrentOverload},
        {"Lambda", edtFOCLambda},
        {"ldlqDiff", edtFOCldlqDiff}};
    auto *focGrid = new QGridLayout(foc);
    // Two columns of five: row i % 5, label column (i / 5) * 2, so Zero Electric Angle (i = 6)
    // lands in row 1, columns 2 and 3.
    for (int i = 0; i < 10; ++i) {
        focGrid->addWidget(new QLabel(QString::fromLatin1(focRows[i].first), foc), i % 5, (i / 5) * 2);
        focGrid->addWidget(focRows[i].second, i % 5, (i / 5) * 2 + 1);
        // Entries 4 to 9 are the six read-only fields; ReadFOC takes their values from the stored
        // reply instead of from these edits.
        if (i >= 4)
            focRows[i].second->setReadOnly(true);
    }

    btnRefresh = new QPushButton(QStringLiteral("Refresh"), this);
    btnRefresh->setObjectName(QStringLiteral("btnRefresh"));
    btnOK = new QPushButton(QStringLiteral("Save"), this);
    btnOK->setObjectName(QStringLiteral("btnOK"));
    // Save starts disabled and stays so until UpdateSaveState sees all three replies.
    btnOK->setEnabled(false);
    connect(btnRefresh, &QPushButton::clicked, this,
            [this] { TDevicePage::Guard(QStringLiteral("btnRefreshClick"), [this] { btnRefreshClick(); }); });
    connect(btnOK, &QPushButton::clicked, this,
            [this] { TDevicePage::Guard(QStringLiteral("btnOKClick"), [this] { btnOKClick(); }); });

    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(btnRefresh);
    buttons->addWidget(btnOK);
    auto *outer = new QVBoxLayout(this);
    outer->addWidget(pid);
    outer->addWidget(servo);
    outer->addWidget(foc);
    outer->addStretch(1);
    outer->addLayout(buttons);

    // Because this dialog is the context object, Qt drops these connections when the dialog is
    // destroyed, while the base page lives on.
    connect(&m_base, &TFrameBase::PIDConfigReceived, this, [this](const TPIDConfig &rec) { ShowPID(rec); });
    connect(&m_base, &TFrameBase::ServoConfigReceived, this,
            [this](const TServoConfig &rec) { ShowServo(rec); });
    connect(&m_base, &TFrameBase::FOCConfigReceived, this, [this](const TFOCConfig &rec) { ShowFOC(rec); });
}

void TPIDControllerForm::showEvent(QShowEvent *event)
{
    QDialog::showEvent(event);
    // Only a show triggered by the program, such as opening the dialog, requests fresh records; a
    // spontaneous show from the window system, such as restoring it, does not.
    if (!event->spontaneous())
        TDevicePage::Guard(QStringLiteral("PIDControllerFormShow"), [this] { btnRefreshClick(); });
}

void TPIDControllerForm::btnRefreshClick()
{
    // Clearing the marks first disables Save until all three new replies arrive, so a save never
    // mixes an old record with a new one; resetting m_foc also drops the kept read-only FOC
    // values.
    m_hasPID = m_hasServo = false;
    m_foc.reset();
    UpdateSaveState();
    RequestTuningConfig(m_base.Base());
}

void TPIDControllerForm::btnOKClick()
{
    // Save is disabled in this state anyway, but the method is public, so it checks the three
    // replies again.
    if (!m_hasPID || !m_hasServo || !m_foc)
        return;
    TvDevice &dev = m_base.Base();
    // The writes go in a fixed order: PID, then servo, then FOC.
    SendPIDConfig(dev, ReadPID());
    SendServoConfig(dev, ReadServo());
    SendFOCConfig(dev, ReadFOC());
}

void TPIDControllerForm::UpdateSaveState()
{
    btnOK->setEnabled(m_hasPID && m_hasServo && m_foc.has_value());
}

void TPIDControllerForm::ShowPID(const TPIDConfig &r)
{
    // The values and edits arrays list the twelve fields in the same order, so index i pairs each
    // value with its edit; ReadPID lists them in that order too.
    const float values[] = {r.Kp_d, r.Ki_d, r.Kd_d, r.Tau_d, r.iLimit_d, r.oLimit_d,
                            r.Kp_q, r.Ki_q, r.Kd_q, r.Tau_q, r.iLimit_q, r.oLimit_q};
    QDoubleSpinBox *edits[] = {edtKp_d, edtKi_d, edtKd_d, edtTau_d, edtiLimit_d, edtOlimit_d,
                               edtKp_q, edtKi_q, edtKd_q, edtTau_q, edtILimit_q, edtOLimit_q};
    for (int i = 0; i < 12; ++i)
        Set(edits[i], values[i]);
    m_hasPID = true;
    UpdateSaveState();
}

void TPIDControllerForm::ShowServo(const TServoConfig &r)
{
    Set(edtRatedCurrent, r.RatedCurrent);
    Set(edtMaxCurrent, r.MaxCurrent);
    Set(edtRatedTorque, r.RatedTorque);
    Set(edtMaxTorque, r.MaxTorque);
    Set(edtRatedRPM, r.RatedRPM);
    Set(edtMaxRPM, r.MaxRPM);
    Set(edtVolConstant, r.VolConstant);
    Set(edtTorqueConstant, r.TorqueConstant);
    Set(edtLineResistance, r.LineResistance);
    Set(edtInductanceD, r.InductanceD);
    Set(edtInductanceQ, r.InductanceQ);
    Set(edtRotorInertia, r.RotorInertia);
    Set(edtPolePairs, r.PolePairs);
    Set(edtEncoderType, r.EncoderType);
    Set(edtEncoderCPR, r.EncoderCPR);
    m_hasServo = true;
    UpdateSaveState();
}

void TPIDControllerForm::ShowFOC(const TFOCConfig &r)
{
    Set(edtMinPhaseVolLimit, r.MinPhaseVolLimit);
    Set(edtMaxPhaseVolLimit, r.MaxPhaseVolLimit);
    Set(edtVolSensorAlign, r.VolSensorAlign);
    Set(edtShuntResistor, r.ShuntResistor);
    Set(edtFOCPolePairs, r.PolePairs);
    Set(edtFOCSensorDirection, r.SensorDirection);
    Set(edtFOCZeroElectricAngle, r.ZeroElectricAngle);
    Set(edtFOCPhaseCurrentOverload, r.PhaseCurrentOverload);
    Set(edtFOCLambda, r.Lambda);
    Set(edtFOCldlqDiff, r.LdLqDiff);
    // The whole record is kept so the six read-only fields can be sent back exactly as reported.
    m_foc = r;
    UpdateSaveState();
}

TPIDConfig TPIDControllerForm::ReadPID() const
{
    // Aggregate initialisation, so the twelve values must follow the field order of TPIDConfig.
    return {F(edtKp_d), F(edtKi_d), F(edtKd_d), F(edtTau_d), F(edtiLimit_d), F(edtOlimit_d),
            F(edtKp_q), F(edtKi_q), F(edtKd_q), F(edtTau_q), F(edtILimit_q), F(edtOLimit_q)};
}

TServoConfig TPIDControllerForm::ReadServo() const
{
    TServoConfig r;
    r.RatedCurrent = F(edtRatedCurrent);
    r.MaxCurrent = F(edtMaxCurrent);
    r.RatedTorque = F(edtRatedTorque);
    r.MaxTorque = F(edtMaxTorque);
    // Whole-number fields are cut toward zero, so an entry of 3000.7 RPM is sent as 3000.
    r.RatedRPM = Truncated<std::uint16_t>(edtRatedRPM);
    r.MaxRPM = Truncated<std::uint16_t>(edtMaxRPM);
    r.VolConstant = F(edtVolConstant);
    r.TorqueConstant = F(edtTorqueConstant);
    r.LineResistance = F(edtLineResistance);
    r.InductanceD = F(edtInductanceD);
    r.InductanceQ = F(edtInductanceQ);
    r.RotorInertia = F(edtRotorInertia);
    r.PolePairs = Truncated<std::uint8_t>(edtPolePairs);
    r.EncoderType = Truncated<std::uint8_t>(edtEncoderType);
    r.EncoderCPR = Truncated<std::uint32_t>(edtEncoderCPR);
    return r;
}

TFOCConfig TPIDControllerForm::ReadFOC() const
{
    // The stored reply supplies the six read-only fields; with no reply the record starts from
    // TFOCConfig{}, but btnOKClick only calls this after a reply has arrived.
    TFOCConfig r = m_foc.value_or(TFOCConfig{});
    r.MinPhaseVolLimit = F(edtMinPhaseVolLimit);
    r.MaxPhaseVolLimit = F(edtMaxPhaseVolLimit);
    r.VolSensorAlign = F(edtVolSensorAlign);
    r.ShuntResistor = F(edtShuntResistor);
    return r;
}
