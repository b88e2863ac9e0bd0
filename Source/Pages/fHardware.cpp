/*
 * Builds the hardware settings page: list boxes for PWM, motor, PID and FFB, six joystick axes
 * that each have a switch and min/max spin boxes, encoder options and action buttons.
 * ShowJoystickConfig and ShowMotorConfig fill the controls from device records with signals
 * blocked, and ReadJoystickConfig and ReadMotorConfig build records back from the controls. A
 * reported list value that matches no entry is shown as one extra entry that keeps the raw number
 * under kUnknownRole, so reading returns that number unchanged. Clicks on an axis switch go
 * through its Changing hook, which can veto the toggle or reset the axis bounds first. showEvent
 * emits Shown for non-spontaneous shows only.
 */
#include "Pages/fHardware.h"

#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QShowEvent>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QVBoxLayout>

#include <algorithm>
#include <limits>

namespace {

// Item data role that marks the extra entry holding a raw value no list position stands for.
constexpr int kUnknownRole = Qt::UserRole + 1;
// Upper bound of the spin boxes of every axis but X, and the max set when such an axis is switched
// on.
constexpr int kAxisMax = 65535;
// X's bounds span -kIntMax to kIntMax.
constexpr int kIntMax = std::numeric_limits<std::int32_t>::max();

QComboBox *MakeCombo(QWidget *parent, const char *name, const QStringList &items, int current)
{
    auto *c = new QComboBox(parent);
    c->setObjectName(QString::fromLatin1(name));
    c->addItems(items);
    c->setCurrentIndex(current);
    return c;
}

QSpinBox *MakeSpin(QWidget *parent, const QString &name, int min, int max, int value)
{
    auto *s = new QSpinBox(parent);
    s->setObjectName(name);
    s->setRange(min, max);
    s->setValue(value);
    return s;
}

// Four decimals with a step of 0.0001 within ±1e6; QDoubleSpinBox clamps a value outside that
// range to its nearest end.
QDoubleSpinBox *MakeDecimal(QWidget *parent, const char *name, double value)
{
    auto *d = new QDoubleSpinBox(parent);
    d->setObjectName(QString::fromLatin1(name));
    d->setDecimals(4);
    d->setSingleStep(0.0001);
    d->setRange(-1.0e6, 1.0e6);
    d->setValue(value);
    return d;
}

QCheckBox *MakeCheck(QWidget *parent, const char *name, const QString &text, bool checked)
{
    auto *c = new QCheckBox(text, parent);
    c->setObjectName(QString::fromLatin1(name));
    c->setChecked(checked);
    return c;
}

// The list value: the unknown entry's raw value, else what the map makes of the position.
template <class Map> long long ListValue(const QComboBox *combo, Map &&map)
{
    if (const auto raw = UnknownSelected(combo))
        return *raw;
    return map(combo->currentIndex());
}

// Clamps to the target type's range instead of wrapping: 300 narrowed to uint8_t gives 255, and -5
// gives 0.
template <class T> T Narrow(long long v)
{
    return static_cast<T>(
        std::clamp<long long>(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max()));
}

} // namespace

// Qt calls this on a user click, before the state flips, so Changing still sees the old state; a
// false result keeps the box as it was. setChecked does not pass through here.
void TAxisSwitch::nextCheckState()
{
    if (Changing && !Changing())
        return;
    QCheckBox::nextCheckState();
}

void SelectOrUnknown(QComboBox *combo, std::optional<int> index, long long raw)
{
    // Signals are blocked so that removing, adding and selecting entries fires no change handlers.
    const QSignalBlocker block(combo);
    // The loop runs backwards so that a removal does not shift the entries still to be checked; it
    // drops the unknown entry of an earlier record, so at most one exists.
    for (int i = combo->count() - 1; i >= 0; --i)
        if (combo->itemData(i, kUnknownRole).isValid())
            combo->removeItem(i);
    // An index within the list selects the known entry. Otherwise an entry with the raw value is
    // appended and selected: a PWM mode of 7 with three labels shows one extra entry carrying 7.
    if (index && *index >= 0 && *index < combo->count()) {
        combo->setCurrentIndex(*index);
        return;
    }
    combo->addItem(UnknownValueText(raw));
    combo->setItemData(combo->count() - 1, QVariant::fromValue<qlonglong>(raw), kUnknownRole);
    combo->setCurrentIndex(combo->count() - 1);
}

std::optional<long long> UnknownSelected(const QComboBox *combo)
{
    // An ordinary entry, or an empty list, has no data under kUnknownRole, so the result is empty.
    const QVariant raw = combo->currentData(kUnknownRole);
    if (!raw.isValid())
        return std::nullopt;
    return raw.toLongLong();
}

TFrameHardware::TFrameHardware(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("FrameHardware"));

    auto *pwm = new QGroupBox(QStringLiteral("PWM"), this);
    pwm->setObjectName(QStringLiteral("gPWM"));
    cPWMPeriod = MakeCombo(pwm, "cPWMPeriod", PWMPeriodLabels(), 0);
    cPWMFreq = MakeCombo(pwm, "cPWMFreq", PWMFreqLabels(), 0);
    auto *pwmForm = new QFormLayout(pwm);
    pwmForm->addRow(QStringLiteral("Period"), cPWMPeriod);
    pwmForm->addRow(QStringLiteral("Frequency"), cPWMFreq);

    auto *motor = new QGroupBox(QStringLiteral("Motor"), this);
    motor->setObjectName(QStringLiteral("gMotor"));
    cPWMMode = MakeCombo(motor, "cPWMMode", PWMModeLabels(), 0);
    cMotorController = MakeCombo(motor, "cMotorController", MotorControllerLabels(), 0);
    auto *motorForm = new QFormLayout(motor);
    motorForm->addRow(QStringLiteral("PWM Mode"), cPWMMode);
    motorForm->addRow(QStringLiteral("Controller"), cMotorController);

    auto *joystick = new QGroupBox(QStringLiteral("Joystick"), this);
    joystick->setObjectName(QStringLiteral("gJoystick"));
    auto *grid = new QGridLayout(joystick);
    grid->addWidget(new QLabel(QStringLiteral("Min"), joystick), 0, 1);
    grid->addWidget(new QLabel(QStringLiteral("Max"), joystick), 0, 2);
    const char *axes[] = {"X", "Y", "Z", "RX", "RY", "RZ"};
    TAxisSwitch **switches[] = {&EnableX, &EnableY, &EnableZ, &EnableRX, &EnableRY, &EnableRZ};
    QSpinBox **mins[] = {&eMinX, &eMinY, &eMinZ, &eMinRX, &eMinRY, &eMinRZ};
    QSpinBox **maxs[] = {&eMaxX, &eMaxY, &eMaxZ, &eMaxRX, &eMaxRY, &eMaxRZ};
    for (int i = 0; i < 6; ++i) {
        const QString axis = QString::fromLatin1(axes[i]);
        // Only X (index 0) is the steering axis: it starts on, spans ±kIntMax and defaults to
        // ±100000. The others span 0 to kAxisMax, start at 0 and start off.
        const bool x = i == 0;
        *switches[i] = new TAxisSwitch(axis, joystick);
        (*switches[i])->setObjectName(QStringLiteral("Enable") + axis);
        (*switches[i])->setChecked(x);
        *mins[i] = MakeSpin(joystick, QStringLiteral("eMin") + axis, x ? -kIntMax : 0, x ? kIntMax : kAxisMax,
                            x ? -100000 : 0);
        *maxs[i] = MakeSpin(joystick, QStringLiteral("eMax") + axis, x ? -kIntMax : 0, x ? kIntMax : kAxisMax,
                            x ? 100000 : 0);
        grid->addWidget(*switches[i], i + 1, 0);
        grid->addWidget(*mins[i], i + 1, 1);
        grid->addWidget(*maxs[i], i + 1, 2);
        TAxisSwitch *sw = *switches[i];
        QSpinBox *min = *mins[i];
        QSpinBox *max = *maxs[i];
        // Returning false vetoes each click, so X's switch never leaves the checked state it was
        // given.
        if (x) {
            sw->Changing = [] { return false; }; // the steering axis is always on
        } else {
            // Bounds are reset before the toggle is allowed.
            sw->Changing = [sw, min, max] {
                AxisEnableChanging(sw, min, max);
                return true;
            };
        }
    }

    auto *pid = new QGroupBox(QStringLiteral("PID Controller"), this);
    pid->setObjectName(QStringLiteral("gPID"));
    // Direction starts at index 1.
    cCtlDirection = MakeCombo(pid, "cCtlDirection", {QStringLiteral("Direct"), QStringLiteral("Reverse")}, 1);
    cPIDMode = MakeCombo(pid, "cPIDMode", {QStringLiteral("Automatic"), QStringLiteral("Manual")}, 0);
    edtKp = MakeDecimal(pid, "edtKp", 30);
    edtKi = MakeDecimal(pid, "edtKi", 10);
    edtKd = MakeDecimal(pid, "edtKd", 1);
    edtSampleTime = MakeDecimal(pid, "edtSampleTime", 1);
    auto *pidForm = new QFormLayout(pid);
    pidForm->addRow(QStringLiteral("Direction"), cCtlDirection);
    pidForm->addRow(QStringLiteral("Mode"), cPIDMode);
    pidForm->addRow(QStringLiteral("Kp"), edtKp);
    pidForm->addRow(QStringLiteral("Ki"), edtKi);
    pidForm->addRow(QStringLiteral("Kd"), edtKd);
    pidForm->addRow(QStringLiteral("Sample Time (ms)"), edtSampleTime);

    auto *encoder = new QGroupBox(QStringLiteral("Encoder"), this);
    encoder->setObjectName(QStringLiteral("gEncoder"));
    chkAbsEncoder = MakeCheck(encoder, "chkAbsEncoder", QStringLiteral("Absolute Encoder"), false);
    chkReverseEncoder = MakeCheck(encoder, "chkReverseEncoder", QStringLiteral("Reverse Encoder"), false);
    chkUseZ = MakeCheck(encoder, "chkUseZ", QStringLiteral("Use Z Index"), true);
    PPR = MakeSpin(encoder, QStringLiteral("PPR"), 0, kIntMax, 1000);
    auto *encForm = new QFormLayout(encoder);
    encForm->addRow(chkAbsEncoder);
    encForm->addRow(chkReverseEncoder);
    encForm->addRow(chkUseZ);
    encForm->addRow(QStringLiteral("PPR"), PPR);

    auto *ffb = new QGroupBox(QStringLiteral("FFB"), this);
    ffb->setObjectName(QStringLiteral("gFFB"));
    // The FFB rate starts at list position 3.
    cFFBFreq = MakeCombo(ffb, "cFFBFreq", FFBFreqLabels(), 3);
    auto *ffbForm = new QFormLayout(ffb);
    ffbForm->addRow(QStringLiteral("Refresh Rate"), cFFBFreq);

    btnHardwareApply = new QPushButton(QStringLiteral("Apply"), this);
    btnHardwareApply->setObjectName(QStringLiteral("btnHardwareApply"));
    btnHardwareSave = new QPushButton(QStringLiteral("Save"), this);
    btnHardwareSave->setObjectName(QStringLiteral("btnHardwareSave"));
    btnReconnectWheelBase = new QPushButton(QStringLiteral("Reconnect"), this);
    btnReconnectWheelBase->setObjectName(QStringLiteral("btnReconnectWheelBase"));
    btnPIDConfig = new QPushButton(QStringLiteral("PID Config"), this);
    btnPIDConfig->setObjectName(QStringLiteral("btnPIDConfig"));
    btnPIDConfig->setVisible(false);

    auto *col1 = new QVBoxLayout;
    col1->addWidget(pwm);
    col1->addWidget(motor);
    col1->addWidget(ffb);
    col1->addStretch(1);
    auto *col2 = new QVBoxLayout;
    col2->addWidget(joystick);
    col2->addWidget(encoder);
    col2->addStretch(1);
    auto *col3 = new QVBoxLayout;
    col3->addWidget(pid);
    col3->addStretch(1);
    auto *buttons = new QHBoxLayout;
    buttons->addWidget(btnReconnectWheelBase);
    buttons->addWidget(btnPIDConfig);
    buttons->addStretch(1);
    buttons->addWidget(btnHardwareApply);
    buttons->addWidget(btnHardwareSave);
    col3->addLayout(buttons);
    auto *outer = new QHBoxLayout(this);
    outer->addLayout(col1, 1);
    outer->addLayout(col2, 1);
    outer->addLayout(col3, 1);
    // Makes the min/max edits of the axes that start off read-only.
    UpdateAxisEdits();
}

// i must lie in 0 to 5; the array is indexed without a check.
TFrameHardware::Axis TFrameHardware::Axes(int i) const
{
    const Axis all[] = {{EnableX, eMinX, eMaxX},    {EnableY, eMinY, eMaxY},    {EnableZ, eMinZ, eMaxZ},
                        {EnableRX, eMinRX, eMaxRX}, {EnableRY, eMinRY, eMaxRY}, {EnableRZ, eMinRZ, eMaxRZ}};
    return all[i];
}

void TFrameHardware::AxisEnableChanging(QCheckBox *sw, QSpinBox *min, QSpinBox *max)
{
    // Runs before the toggle, so an unchecked switch is about to turn on: its max becomes kAxisMax
    // and its min is left as it is. Turning off sets both to 0, which matches ShowJoystickConfig
    // reading a max of 0 as off.
    if (!sw->isChecked()) {
        max->setValue(kAxisMax);
    } else {
        min->setValue(0);
        max->setValue(0);
    }
}

void TFrameHardware::UpdateAxisEdits()
{
    for (int i = 0; i < 6; ++i) {
        const Axis a = Axes(i);
        a.min->setReadOnly(!a.sw->isChecked());
        a.max->setReadOnly(!a.sw->isChecked());
    }
}

void TFrameHardware::ShowJoystickConfig(const TJoystickConfig &rec)
{
    const std::int32_t values[] = {rec.MinX,  rec.MaxX,  rec.MinY,  rec.MaxY,  rec.MinZ,  rec.MaxZ,
                                   rec.MinRX, rec.MaxRX, rec.MinRY, rec.MaxRY, rec.MinRZ, rec.MaxRZ};
    for (int i = 0; i < 6; ++i) {
        const Axis a = Axes(i);
        const QSignalBlocker b1(a.min), b2(a.max);
        // The spin box clamps to its range, so a reported negative MinY is shown as 0.
        a.min->setValue(values[2 * i]);
        a.max->setValue(values[2 * i + 1]);
    }
    // Set directly, not through a click: the changing rule would replace the reported bounds.
    for (int i = 1; i < 6; ++i) {
        const Axis a = Axes(i);
        const QSignalBlocker block(a.sw);
        // Y to RZ are on exactly when their max is non-zero; X's switch is not touched. A MaxY of
        // 0 leaves Y off with read-only edits.
        a.sw->setChecked(a.max->value() != 0);
    }
    UpdateAxisEdits();
}

TJoystickConfig TFrameHardware::ReadJoystickConfig() const
{
    TJoystickConfig r;
    // Same order as ShowJoystickConfig's values: min then max for each axis, from X to RZ.
    std::int32_t *fields[] = {&r.MinX,  &r.MaxX,  &r.MinY,  &r.MaxY,  &r.MinZ,  &r.MaxZ,
                              &r.MinRX, &r.MaxRX, &r.MinRY, &r.MaxRY, &r.MinRZ, &r.MaxRZ};
    for (int i = 0; i < 6; ++i) {
        *fields[2 * i] = Axes(i).min->value();
        *fields[2 * i + 1] = Axes(i).max->value();
    }
    return r;
}

void TFrameHardware::ShowMotorConfig(const TMotorConfig &rec)
{
    const auto modes = static_cast<int>(PWMModeLabels().size());
    // A mode at or beyond the label count has no list position and is shown as the unknown entry.
    SelectOrUnknown(cPWMMode, rec.PWMMode < modes ? std::optional<int>(rec.PWMMode) : std::nullopt,
                    rec.PWMMode);
    SelectOrUnknown(cPWMFreq, FindPWMFreqIndex(rec.PWMFrequency), rec.PWMFrequency);
    for (auto [box, value] : {std::pair{chkAbsEncoder, rec.AbsEncoder}, std::pair{chkUseZ, rec.UseZIndex},
                              std::pair{chkReverseEncoder, rec.ReverseEncoder}}) {
        const QSignalBlocker block(box);
        box->setChecked(value);
    }
    {
        const QSignalBlocker block(PPR);
        // PPR above the int range is shown as kIntMax, because the spin box holds an int.
        PPR->setValue(static_cast<int>(std::min<std::uint32_t>(rec.PPR, kIntMax)));
    }
    // The PID mode and direction are used directly as list positions; one that is out of range
    // becomes the unknown entry.
    SelectOrUnknown(cPIDMode, rec.PIDMode, rec.PIDMode);
    SelectOrUnknown(cCtlDirection, rec.CtrlDirection, rec.CtrlDirection);
    for (auto [edit, value] : {std::pair{edtKp, rec.Kp}, std::pair{edtKi, rec.Ki}, std::pair{edtKd, rec.Kd},
                               std::pair{edtSampleTime, rec.SamplingDuration}}) {
        const QSignalBlocker block(edit);
        edit->setValue(static_cast<double>(value));
    }
    SelectOrUnknown(cFFBFreq, FindFFBFreqIndex(rec.FFBFrequency), rec.FFBFrequency);
    SelectOrUnknown(cMotorController, FindControllerIndex(rec.Controller), rec.Controller);
    SelectOrUnknown(cPWMPeriod, FindPWMPeriodIndex(rec.PWMPeriod), rec.PWMPeriod);
}

TMotorConfig TFrameHardware::ReadMotorConfig() const
{
    TMotorConfig r;
    // Each list value is either the unknown entry's raw number or the mapped position, clamped to
    // the field's width.
    r.PWMMode = Narrow<std::uint8_t>(ListValue(cPWMMode, IndexToPWMMode));
    r.PWMFrequency = Narrow<std::uint16_t>(ListValue(cPWMFreq, IndexToPWMFreq));
    r.AbsEncoder = chkAbsEncoder->isChecked();
    r.UseZIndex = chkUseZ->isChecked();
    r.ReverseEncoder = chkReverseEncoder->isChecked();
    r.PPR = static_cast<std::uint32_t>(std::max(0, PPR->value()));
    // An empty list's position -1 maps to 0.
    r.PIDMode = Narrow<std::uint8_t>(ListValue(cPIDMode, [](int i) { return std::max(0, i); }));
    r.CtrlDirection = Narrow<std::uint8_t>(ListValue(cCtlDirection, [](int i) { return std::max(0, i); }));
    r.Kp = static_cast<float>(edtKp->value());
    r.Ki = static_cast<float>(edtKi->value());
    r.Kd = static_cast<float>(edtKd->value());
    r.SamplingDuration = static_cast<float>(edtSampleTime->value());
    r.FFBFrequency = Narrow<std::uint16_t>(ListValue(cFFBFreq, IndexToFFBFreq));
    // Controller positions start at value 1: position 0 is sent as 1.
    r.Controller = Narrow<std::uint8_t>(ListValue(cMotorController, [](int i) { return i + 1; }));
    r.PWMPeriod = Narrow<std::uint16_t>(ListValue(cPWMPeriod, IndexToPWMPeriod));
    return r;
}

void TFrameHardware::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // Spontaneous shows, which the window system sends, such as a restore from minimized, do not
    // emit Shown.
    if (!event->spontaneous())
        emit Shown();
}
