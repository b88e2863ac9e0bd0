/*
 * Runs the motion platform page: a left column of actuator settings, a right column of round
 * actuator buttons with the platform commands, and a belt tensioner group, all tied to one motion
 * device family. Replies go through HandleReply, which decodes the configuration and tensioner
 * records and hands them to ShowMotionConfig and ShowTensionConfig. Live status reports are
 * decoded on the poller thread in HandleLiveReport, kept in m_live, and drawn later by RepaintLive
 * through ApplyMotionStatus. The Apply buttons rebuild records with ReadMotionConfig or
 * ReadTensionConfig and send them only when every required list has a choice. TimerMotionMon
 * refreshes labels and buttons while the page shows, and BlinkTimer flashes the border of the
 * selected actuator.
 */
#include "Pages/fMotion.h"

#include "Devices/JvHidControllerClass.h"
#include "Devices/uPacketSender.h"
#include "Foundation/uBrimJson.h"
#include "Foundation/uLog.h"
#include "Foundation/uUtils.h"
#include "Foundation/uWakeTimer.h"
#include "Services/uButtonDisabler.h"
#include "Services/uRangeSlider.h"

#include <QComboBox>
#include <QDoubleSpinBox>
#include <QEvent>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSlider>
#include <QSpinBox>
#include <QStyle>
#include <QTimer>
#include <QToolButton>
#include <QToolTip>
#include <QVBoxLayout>

#include <algorithm>

namespace {

// Reply kinds that HandleReply switches on; the same ConfigKind and TensionKind values gate the
// editors through GateOnRecords.
constexpr std::uint8_t VersionKind = 0;
constexpr std::uint8_t ConfigKind = 1;
constexpr std::uint8_t TensionKind = 2;
// Request id that HandleReply passes to SendQueue after a tensioner reply; the configuration reply
// uses TReqId::Config instead.
constexpr std::uint8_t TensionReqId = 0xC0;
constexpr int DefaultPPR = 2500;
constexpr int DefaultMaxPulsePerLoop = 2;
// These two are list indices, not values: they select entries of BeltPwmFrequencies and
// MotionPlatformTypes, and the tensioner record carries the index.
constexpr int DefaultBeltFrequency = 1; // "15 kHz"
constexpr int DefaultPlatformType = 7;  // "3DOF_4LINEAR_ACTUATORS"
// Upper limit of every u32 editor and the clamp bound in ToU32.
constexpr double MaxU32 = 4294967295.0; // exact in a double
// Side in pixels of both the indicator pixmap and the label that holds it.
constexpr int IndicatorSize = 20;

const QString StatusHint =
    QStringLiteral("The stats under each actuator: Stroke Step/Stroke Length/Stroke Max Pulse");

// An index of -1 leaves the list with no choice; ReadMotionConfig and ReadTensionConfig treat that
// as a missing field and refuse to build a record.
QComboBox *MakeList(const QString &name, const QStringList &items, int index, QWidget *parent)
{
    auto *c = new QComboBox(parent);
    c->setObjectName(name);
    c->addItems(items);
    c->setCurrentIndex(index);
    return c;
}

QSlider *MakeTrack(const QString &name, QWidget *parent)
{
    auto *s = new QSlider(Qt::Horizontal, parent);
    s->setObjectName(name);
    // Range 0..100 keeps every value inside the uint8 that the cutoff frequency fields are cast
    // to.
    s->setRange(0, 100);
    s->setPageStep(1);
    return s;
}

TRangeSlider *MakeRange(const QString &name, QWidget *parent)
{
    auto *r = new TRangeSlider(parent);
    r->setObjectName(name);
    r->SetRange(0, 100);
    // Upper thumb first, then lower, the same order ShowTensionConfig uses so the lower thumb is
    // never held back by the old upper one.
    r->SetPosition2(100);
    r->SetPosition1(0);
    return r;
}

// A u32 editor: QSpinBox stops at INT_MAX, a double holds every u32 exactly.
QDoubleSpinBox *MakeU32(const QString &name, double min, double value, QWidget *parent)
{
    auto *e = new QDoubleSpinBox(parent);
    e->setObjectName(name);
    // Zero decimals keeps the value whole, so ToU32's cast drops no fraction.
    e->setDecimals(0);
    e->setRange(min, MaxU32);
    e->setSingleStep(1);
    e->setValue(value);
    return e;
}

QPushButton *MakeButton(const QString &name, const QString &caption, QWidget *parent)
{
    auto *b = new QPushButton(caption, parent);
    b->setObjectName(name);
    return b;
}

std::uint32_t ToU32(const QDoubleSpinBox *e)
{
    // Clamping before the cast keeps the double inside the u32 range; 4294967295.0 becomes
    // 0xFFFFFFFF and a negative value becomes 0.
    return static_cast<std::uint32_t>(std::clamp(e->value(), 0.0, MaxU32));
}

// The online indicator's two pictures: 0 running (lime), 1 not running (grey).
QPixmap IndicatorPicture(int picture)
{
    QPixmap pm(IndicatorSize, IndicatorSize);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(QColor(0x30, 0x30, 0x30), 1));
    p.setBrush(picture == 0 ? QColor(0x00, 0xFF, 0x00) : QColor(0x80, 0x80, 0x80));
    // A 2-pixel inset on each side gives a 16-pixel circle inside the 20-pixel picture.
    p.drawEllipse(QRectF(2, 2, IndicatorSize - 4, IndicatorSize - 4));
    return pm;
}

} // namespace

// ---- records ------------------------------------------------------------------------------

std::optional<TMotionDevConfig> TMotionDevConfig::Decode(std::span<const std::uint8_t> bytes)
{
    // Decode and Encode delegate to the shared record templates; the record's Size fixes the byte
    // count.
    return DecodeRecord<TMotionDevConfig>(bytes);
}

std::array<std::uint8_t, TMotionDevConfig::Size> TMotionDevConfig::Encode() const
{
    return EncodeRecord(*this);
}

std::optional<TBeltTensionConfig> TBeltTensionConfig::Decode(std::span<const std::uint8_t> bytes)
{
    return DecodeRecord<TBeltTensionConfig>(bytes);
}

std::array<std::uint8_t, TBeltTensionConfig::Size> TBeltTensionConfig::Encode() const
{
    return EncodeRecord(*this);
}

std::optional<TMotionStatusReport> TMotionStatusReport::Decode(std::span<const std::uint8_t> bytes)
{
    // HandleLiveReport counts an empty result as a short report and logs it on the next monitor
    // tick.
    return DecodeRecord<TMotionStatusReport>(bytes);
}

QString MotionStatus::Text(int status)
{
    static const char *const texts[] = {"INITIALIZING",  "RUNNING_TO_MIN_POS",
                                        "AT_MIN_POS",    "RUNNING_TO_OFFSET_POS",
                                        "AT_OFFSET_POS", "RUNNING",
                                        "IDLING",        "PARKING",
                                        "CALIBRATING",   "PARK",
                                        "CENTERING"};
    // Codes index the table directly: 5 gives RUNNING, 10 gives CENTERING, while 11 or any
    // negative code gives UNKNOWN.
    if (status < 0 || status >= int(std::size(texts)))
        return QStringLiteral("UNKNOWN");
    return QString::fromLatin1(texts[status]);
}

// The position in this list is the PulseFrequency value sent and shown; with twelve entries, a
// received index of 12 or more selects nothing.
QStringList MotionPulseFrequencies()
{
    return {"500 kHz", "400 kHz", "350 kHz", "300 kHz", "250 kHz", "200 kHz",
            "150 kHz", "125 kHz", "100 kHz", "75 kHz",  "50 kHz",  "25 kHz"};
}

// The position in this list is the MotionPlatformType value of the tensioner record.
QStringList MotionPlatformTypes()
{
    return {"1DOF_SINGLE_LINEAR_ACTUATOR",
            "1DOF_SINGLE_ROTATING_ACTUATOR",
            "2DOF_2LINEAR_ACTUATORS",
            "2DOF_2ROTATING_ACTUATORS",
            "3DOF_3LINEAR_ACTUATORS_1F2B",
            "3DOF_3LINEAR_ACTUATORS_2F1B",
            "3DOF_3ROTATING_ACTUATORS",
            "3DOF_4LINEAR_ACTUATORS",
            "4DOF_3DOF_4ACTUATORS_TL",
            "5DOF_3DOF_4ACTUATORS_SURGE_TL",
            "6DOF_3DOF_4ACTUATORS_SURGE_2TL",
            "6DOF_HEXAPOD_6LINEAR_ACTUATORS",
            "6DOF_HEXAPOD_6ROTATING_ACTUATORS",
            "6DOF_HORIZONTAL_CIRCULAR_ACTUATORS",
            "6DOF_HORIZONTAL_DOUBLE_CIRCULAR_ACTUATORS"};
}

// The position in this list is the BeltFrequency value of the tensioner record.
QStringList BeltPwmFrequencies()
{
    return {"20 kHz", "15 kHz", "10 kHz", "05 kHz"};
}

// ---- the round actuator button --------------------------------------------------------------

TActuatorButton::TActuatorButton(QWidget *parent) : QAbstractButton(parent)
{
    // Fixed 80 by 80 so the grid cells line up; the starting border is the palette's Mid colour,
    // the same one SetActuatorBlink restores.
    setFixedSize(80, 80);
    m_border = palette().color(QPalette::Mid);
}

void TActuatorButton::SetFill(const QColor &color)
{
    // Repaints only on a real change, so repeated status reports with the same states cause no
    // redraw.
    if (m_fill == color)
        return;
    m_fill = color;
    update();
}

void TActuatorButton::SetBorder(const QColor &color)
{
    // Red, the blink colour, is drawn two pixels wide and every other colour one; both colour and
    // width are compared so a change of either repaints.
    const int width = color == QColor(Qt::red) ? 2 : 1;
    if (m_border == color && m_borderWidth == width)
        return;
    m_border = color;
    m_borderWidth = width;
    update();
}

void TActuatorButton::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The inset adds half the pen width so the stroke stays inside the widget: 2.5 pixels for a
    // one-pixel pen, 3 for the red two-pixel pen.
    const qreal inset = 2 + m_borderWidth / 2.0;
    const QRectF circle = QRectF(rect()).adjusted(inset, inset, -inset, -inset);
    p.setPen(QPen(m_border, m_borderWidth));
    // The fill darkens while the button is held down, the only pressed feedback.
    p.setBrush(isDown() ? m_fill.darker(115) : m_fill);
    p.drawEllipse(circle);
    QFont f = font();
    f.setPixelSize(11);
    f.setBold(true);
    p.setFont(f);
    // Text is black only on fills lighter than 140; the grey, red and lime state fills all have
    // lightness 127 or 128 and get white text.
    p.setPen(m_fill.lightness() > 140 ? Qt::black : Qt::white);
    p.drawText(circle, Qt::AlignCenter | Qt::TextWordWrap, text());
}

// ---- the page ---------------------------------------------------------------------------------

QColor TFrameMotion::StateColor(int state)
{
    // Any state other than the three known ones returns an invalid colour, which SetActuatorState
    // uses to ignore the state.
    switch (state) {
    case ActuatorState::Unused:
        return QColor(0x80, 0x80, 0x80);
    case ActuatorState::NotReady:
        return QColor(0xFF, 0x00, 0x00);
    case ActuatorState::Ready:
        return QColor(0x00, 0xFF, 0x00);
    default:
        return {};
    }
}

// Same three states as StateColor; an unknown state gives an empty caption, though
// SetActuatorState never reaches it.
QString TFrameMotion::StateCaption(int state)
{
    switch (state) {
    case ActuatorState::Unused:
        return QStringLiteral("UNUSED");
    case ActuatorState::NotReady:
        return QStringLiteral("NOT READY");
    case ActuatorState::Ready:
        return QStringLiteral("READY");
    default:
        return {};
    }
}

TFrameMotion::TFrameMotion(QWidget *parent) : TDevicePage(parent)
{
    setObjectName(QStringLiteral("FrameMotion"));

    auto *deviceGroup =
        CreateDeviceGroup(this, QStringLiteral("gMotionDevice"), QStringLiteral("cMotionSelector"),
                          QStringLiteral("MotionVIDPID"), cMotionSelector, MotionVIDPID);

    // Left: the actuator settings.
    auto *settings = new QGroupBox(QStringLiteral("Actuators"), this);
    settings->setObjectName(QStringLiteral("gMotionSettings"));
    QStringList counts;
    // Entries run from "1" to MotionActuators, so the list index is the actuator count minus one,
    // as ShowMotionConfig and ReadMotionConfig assume.
    for (int i = 1; i <= MotionActuators; ++i)
        counts << QString::number(i);
    cNumActuators = MakeList(QStringLiteral("cNumActuators"), counts, 0, settings);
    cActuatorType = MakeList(QStringLiteral("cActuatorType"), {"Linear", "Rotation"}, 0, settings);
    // No pulse frequency is chosen until a configuration arrives; until then Apply refuses the
    // motion record.
    motionPulseFreq = MakeList(QStringLiteral("motionPulseFreq"), MotionPulseFrequencies(), -1, settings);
    eActuatorStep = new QSpinBox(settings);
    eActuatorStep->setObjectName(QStringLiteral("eActuatorStep"));
    // 0..255 matches the uint8 that StepApplyClick casts the value to.
    eActuatorStep->setRange(0, 255);
    StepApply = new QToolButton(settings);
    StepApply->setObjectName(QStringLiteral("StepApply"));
    StepApply->setIcon(style()->standardIcon(QStyle::SP_DialogApplyButton));
    eActuatorLength = new QSpinBox(settings);
    eActuatorLength->setObjectName(QStringLiteral("eActuatorLength"));
    // 0..512 fits the uint16 that LengthApplyClick casts the value to.
    eActuatorLength->setRange(0, 512);
    LengthApply = new QToolButton(settings);
    LengthApply->setObjectName(QStringLiteral("LengthApply"));
    LengthApply->setIcon(style()->standardIcon(QStyle::SP_DialogApplyButton));
    // PPR must be at least 1 and Max Pulse per Loop at least 2; both use double spin boxes to
    // reach the full u32 range.
    eMotionPPR = MakeU32(QStringLiteral("eMotionPPR"), 1, DefaultPPR, settings);
    MaxPulsePerLoop = MakeU32(QStringLiteral("MaxPulsePerLoop"), 2, DefaultMaxPulsePerLoop, settings);
    MotionDz = MakeRange(QStringLiteral("MotionDz"), settings);
    sActuatorCutoffFrequency = MakeTrack(QStringLiteral("sActuatorCutoffFrequency"), settings);
    lblMotionDeviceStatus = new QLabel(QStringLiteral("UNKNOWN"), settings);
    lblMotionDeviceStatus->setObjectName(QStringLiteral("lblMotionDeviceStatus"));
    MotionOnline = new QLabel(settings);
    MotionOnline->setObjectName(QStringLiteral("MotionOnline"));
    MotionOnline->setPixmap(IndicatorPicture(1));
    MotionOnline->setFixedSize(IndicatorSize, IndicatorSize);
    // The page filters the indicator's events so a double click on it triggers
    // MotionOnlineDblClick.
    MotionOnline->installEventFilter(this);
    btnActuatorStatus = MakeButton(QStringLiteral("btnActuatorStatus"), QString(), settings);
    btnActuatorStatus->setIcon(style()->standardIcon(QStyle::SP_BrowserReload));
    btnApply0 = MakeButton(QStringLiteral("btnApply0"), QStringLiteral("Apply"), settings);

    auto *form = new QGridLayout(settings);
    int row = 0;
    // Caption in column 0, editor in column 1, and an optional apply button in column 2, one row
    // per call.
    auto addRow = [&](const QString &caption, QWidget *editor, QWidget *extra = nullptr) {
        form->addWidget(new QLabel(caption, settings), row, 0);
        form->addWidget(editor, row, 1);
        if (extra)
            form->addWidget(extra, row, 2);
        ++row;
    };
    addRow(QStringLiteral("Number of Actuators"), cNumActuators);
    addRow(QStringLiteral("Actuator Type"), cActuatorType);
    addRow(QStringLiteral("Pulse Frequency"), motionPulseFreq);
    addRow(QStringLiteral("Actuator Stroke Step"), eActuatorStep, StepApply);
    addRow(QStringLiteral("Actuator Stroke Length"), eActuatorLength, LengthApply);
    addRow(QStringLiteral("Pulse Per Revolution"), eMotionPPR);
    addRow(QStringLiteral("Max Pulse per Loop"), MaxPulsePerLoop);
    addRow(QStringLiteral("Dead Zone"), MotionDz);
    addRow(QStringLiteral("Smoothing"), sActuatorCutoffFrequency);
    auto *statusRow = new QHBoxLayout;
    statusRow->addWidget(lblMotionDeviceStatus, 1);
    statusRow->addWidget(MotionOnline);
    form->addWidget(new QLabel(QStringLiteral("Status:"), settings), row, 0);
    form->addLayout(statusRow, row, 1);
    ++row;
    auto *applyRow = new QHBoxLayout;
    applyRow->addStretch(1);
    applyRow->addWidget(btnActuatorStatus);
    applyRow->addWidget(btnApply0);
    // The refresh and Apply buttons span all three columns, pushed to the right by the stretch.
    form->addLayout(applyRow, row, 0, 1, 3);

    // Right: the nine actuators and the commands.
    gActuators = new QGroupBox(QStringLiteral("Actuator Status"), this);
    gActuators->setObjectName(QStringLiteral("gActuators"));
    auto *grid = new QGridLayout;
    // Each label close under its circle: the three rows then fit the window's default height.
    grid->setVerticalSpacing(2);
    // Button i goes to row (i/3)*2 and column i%3 with its label just below; for i = 4 that is
    // rows 2 and 3, column 1.
    for (int i = 0; i < MotionActuators; ++i) {
        auto *button = new TActuatorButton(gActuators);
        button->setObjectName(QStringLiteral("A%1").arg(i));
        // Button and label carry the same tag, ActuatorTag0 plus the index.
        button->setProperty("tag", ActuatorTag0 + i);
        auto *label = new QLabel(QStringLiteral("0/0"), gActuators);
        label->setObjectName(QStringLiteral("lblA%1").arg(i));
        label->setProperty("tag", ActuatorTag0 + i);
        label->setAlignment(Qt::AlignCenter);
        Actuators[static_cast<std::size_t>(i)].Button = button;
        ActuatorLabels[static_cast<std::size_t>(i)] = label;
        grid->addWidget(button, (i / 3) * 2, i % 3, Qt::AlignCenter);
        grid->addWidget(label, (i / 3) * 2 + 1, i % 3, Qt::AlignCenter);
    }
    EsImage1 = new QToolButton(gActuators);
    EsImage1->setObjectName(QStringLiteral("EsImage1"));
    EsImage1->setAutoRaise(true);
    EsImage1->setIcon(style()->standardIcon(QStyle::SP_MessageBoxInformation));
    EsImage1->setIconSize(QSize(24, 24));
    btnActuatorCalibrate =
        MakeButton(QStringLiteral("btnActuatorCalibrate"), QStringLiteral("Calibrate"), gActuators);
    btnActuatorCalibrate->setToolTip(QStringLiteral("Calibrate"));
    btnActuatorRun = MakeButton(QStringLiteral("btnActuatorRun"), QStringLiteral("Run"), gActuators);
    btnActuatorRun->setToolTip(QStringLiteral("Run"));
    // Always there while a device is held, whatever the Run button offers.
    btnActuatorStop = MakeButton(QStringLiteral("btnActuatorStop"), QStringLiteral("STOP"), gActuators);
    btnActuatorStop->setToolTip(QStringLiteral("Stop the platform"));
    btnActuatorStop->setStyleSheet(
        QStringLiteral("QPushButton#btnActuatorStop { background: #c62828; color: white; "
                       "font-weight: bold; padding: 4px 14px; }"
                       "QPushButton#btnActuatorStop:disabled { background: #6d4c4c; "
                       "color: #bbbbbb; }"));
    btnMotionSave = MakeButton(QStringLiteral("btnMotionSave"), QStringLiteral("Save"), gActuators);
    btnMotionSave->setToolTip(QStringLiteral("Save the running config"));
    btnActuatorPark = MakeButton(QStringLiteral("btnActuatorPark"), QStringLiteral("Park"), gActuators);
    // Park and Reconnect are hidden, though EnableDeviceActions still sets Park's enabled state.
    btnActuatorPark->setVisible(false);
    btnReconnect = MakeButton(QStringLiteral("btnReconnect"), QStringLiteral("Reconnect"), gActuators);
    btnReconnect->setVisible(false);
    auto *commands = new QHBoxLayout;
    commands->addWidget(EsImage1);
    commands->addStretch(1);
    for (QPushButton *b : {btnActuatorCalibrate, btnActuatorRun, btnActuatorStop, btnMotionSave,
                           btnActuatorPark, btnReconnect})
        commands->addWidget(b);
    auto *actuatorLayout = new QVBoxLayout(gActuators);
    actuatorLayout->addLayout(grid);
    actuatorLayout->addLayout(commands);

    // Right, below: the belt tensioner.
    gBeltTensioner = new QGroupBox(QStringLiteral("Enable Belt Tensioner "), this);
    gBeltTensioner->setObjectName(QStringLiteral("gBeltTensioner"));
    // Unticked at start; a checkable group disables its children while unticked.
    gBeltTensioner->setCheckable(true);
    gBeltTensioner->setChecked(false);
    cBeltTensionerCount = MakeList(QStringLiteral("cBeltTensionerCount"), {"1", "2"}, 0, gBeltTensioner);
    cBeltTensionerMode =
        MakeList(QStringLiteral("cBeltTensionerMode"), {"Position", "Torque"}, 0, gBeltTensioner);
    cBeltFrequency = MakeList(QStringLiteral("cBeltFrequency"), BeltPwmFrequencies(), DefaultBeltFrequency,
                              gBeltTensioner);
    cMotionPlatformType = MakeList(QStringLiteral("cMotionPlatformType"), MotionPlatformTypes(),
                                   DefaultPlatformType, gBeltTensioner);
    BeltMinMaxTorque = MakeRange(QStringLiteral("BeltMinMaxTorque"), gBeltTensioner);
    sTensionerCutoffFrequency = MakeTrack(QStringLiteral("sTensionerCutoffFrequency"), gBeltTensioner);
    auto *tension = new QGridLayout(gBeltTensioner);
    // Three rows, not six: six one under another do not fit under the actuators. The small lists
    // share the first row, the platform type has a row of its own, the two sliders the last.
    const auto caption = [&](const QString &text) { return new QLabel(text, gBeltTensioner); };
    tension->addWidget(caption(QStringLiteral("Number of Tensioners")), 0, 0);
    tension->addWidget(cBeltTensionerCount, 0, 1);
    tension->addWidget(caption(QStringLiteral("Mode")), 0, 2);
    tension->addWidget(cBeltTensionerMode, 0, 3);
    tension->addWidget(caption(QStringLiteral("PWM Frequency")), 0, 4);
    tension->addWidget(cBeltFrequency, 0, 5);
    tension->addWidget(caption(QStringLiteral("Platform Type")), 1, 0);
    tension->addWidget(cMotionPlatformType, 1, 1, 1, 5);
    tension->addWidget(caption(QStringLiteral("Min-Max Torque")), 2, 0);
    tension->addWidget(BeltMinMaxTorque, 2, 1, 1, 2);
    tension->addWidget(caption(QStringLiteral("Smoothing")), 2, 3);
    tension->addWidget(sTensionerCutoffFrequency, 2, 4, 1, 2);
    // The three editor columns share the spare width; caption columns keep their natural size.
    for (int column : {1, 3, 5})
        tension->setColumnStretch(column, 1);
    // Outside the group: a checkable group disables its children while unticked, and "off" must
    // still be appliable.
    btnConfigReload = MakeButton(QStringLiteral("btnConfigReload"), QString(), this);
    btnConfigReload->setIcon(style()->standardIcon(QStyle::SP_BrowserReload));
    btnApply = MakeButton(QStringLiteral("btnApply"), QStringLiteral("Apply"), this);
    // Beside the group, not under it, so that the right column fits the window's default height.
    auto *tensionButtons = new QVBoxLayout;
    tensionButtons->addStretch(1);
    tensionButtons->addWidget(btnConfigReload, 0, Qt::AlignRight);
    tensionButtons->addWidget(btnApply);
    auto *tensionRow = new QHBoxLayout;
    tensionRow->addWidget(gBeltTensioner, 1);
    tensionRow->addLayout(tensionButtons);

    // The left column keeps its natural width; the right one takes all spare width with stretch 1.
    auto *left = new QVBoxLayout;
    left->addWidget(deviceGroup);
    left->addWidget(settings);
    left->addStretch(1);
    auto *right = new QVBoxLayout;
    right->addWidget(gActuators);
    right->addLayout(tensionRow);
    right->addStretch(1);
    auto *outer = new QHBoxLayout(this);
    outer->addLayout(left);
    outer->addLayout(right, 1);

    // Every actuator starts unused and grey.
    SetActuatorState(ActuatorState::Unused);

    TimerMotionMon = new TWakeTimer(this);
    TimerMotionMon->setObjectName(QStringLiteral("TimerMotionMon"));
    TimerMotionMon->setInterval(MonitorMs);
    // Shown with a device, or with its last status not yet stale, the page follows the platform;
    // otherwise one tick after the user's input, a page change or a device coming or going, or a
    // short report to log, is enough.
    TimerMotionMon->SetWokenByActivity(true);
    // After each guarded monitor pass the timer idles when the page is hidden or when there is
    // neither a held device nor a fresh status.
    connect(TimerMotionMon, &QTimer::timeout, this, [this] {
        Guard(QStringLiteral("TimerMotionMonTimer"), [this] { TimerMotionMonTimer(); });
        const bool following = Device().HidDev() || StatusFresh();
        if (!Showing() || !following)
            TimerMotionMon->Idle();
    });
    // Started and stopped by SetActuatorBlink and by the monitor as the page shows or hides.
    BlinkTimer = new QTimer(this);
    BlinkTimer->setObjectName(QStringLiteral("BlinkTimer"));
    BlinkTimer->setInterval(BlinkMs);
    connect(BlinkTimer, &QTimer::timeout, this,
            [this] { Guard(QStringLiteral("BlinkTimer"), [this] { BlinkTimerTick(); }); });

    TFamilySetup setup;
    setup.Type = TDeviceType::typMotion;
    setup.ProductIds = {MotionIds};
    setup.Selector = cMotionSelector;
    setup.Placeholder = QStringLiteral("Select Motion Device");
    setup.VidPid = MotionVIDPID;
    setup.Obj = TObj::Motion;
    // Read in this order: firmware version, motion configuration, tensioner configuration; each
    // reply in HandleReply advances the chain.
    setup.Chain = {ChainStep(TCmdDevice::Motion, "RFWVer"), ChainStep(TCmdDevice::Motion, "RMotionConf"),
                   ChainStep(TCmdDevice::Motion, "RTensionConf")};
    setup.Global = &MotionDevice;
    InitFamily(std::move(setup));
    SetDeviceActions({btnActuatorRun, btnActuatorStop, btnActuatorStatus, btnConfigReload});
    // Each record's editors, and the Apply that sends it back.
    GateOnRecords({ConfigKind},
                  {cNumActuators, cActuatorType, motionPulseFreq, eActuatorStep, StepApply, eActuatorLength,
                   LengthApply, eMotionPPR, MaxPulsePerLoop, MotionDz, sActuatorCutoffFrequency, btnApply0});
    // The tensioner group and its Apply unlock only once a tensioner record has arrived.
    GateOnRecords({TensionKind}, {gBeltTensioner, btnApply});
    RepaintOn(m_live);

    // Wraps each click in Guard under a name; btnConfigReload reuses the status handler and its
    // name, so both buttons call RequestMotionInfo(false).
    auto onClick = [this](QAbstractButton *b, const char *where, void (TFrameMotion::*fn)()) {
        connect(b, &QAbstractButton::clicked, this,
                [this, where, fn] { Guard(QString::fromLatin1(where), [this, fn] { (this->*fn)(); }); });
    };
    onClick(btnActuatorStatus, "btnActuatorStatusClick", &TFrameMotion::btnActuatorStatusClick);
    onClick(btnConfigReload, "btnActuatorStatusClick", &TFrameMotion::btnActuatorStatusClick);
    onClick(StepApply, "StepApplyClick", &TFrameMotion::StepApplyClick);
    onClick(LengthApply, "LengthApplyClick", &TFrameMotion::LengthApplyClick);
    onClick(btnApply0, "btnApply0Click", &TFrameMotion::btnApply0Click);
    onClick(btnApply, "btnApplyClick", &TFrameMotion::btnApplyClick);
    onClick(btnMotionSave, "btnMotionSaveClick", &TFrameMotion::btnMotionSaveClick);
    onClick(btnActuatorCalibrate, "btnActuatorCalibrateClick", &TFrameMotion::btnActuatorCalibrateClick);
    onClick(btnActuatorRun, "btnActuatorRunClick", &TFrameMotion::btnActuatorRunClick);
    onClick(btnActuatorStop, "btnActuatorStopClick", &TFrameMotion::btnActuatorStopClick);
    onClick(btnActuatorPark, "btnActuatorParkClick", &TFrameMotion::btnActuatorParkClick);
    onClick(EsImage1, "EsImage1Click", &TFrameMotion::EsImage1Click);
    // Each actuator button selects its actuator; the index is captured by value per connection.
    for (int i = 0; i < MotionActuators; ++i)
        connect(Actuators[static_cast<std::size_t>(i)].Button, &QAbstractButton::clicked, this,
                [this, i] { Guard(QStringLiteral("SelectActuator"), [this, i] { SelectActuator(i); }); });

    // Blinks the first actuator; SetActuatorBlink starts BlinkTimer only if it is the selected
    // actuator and the page shows.
    SetActuatorBlink(0, true);
    UpdateRunButton();
    // One pass now fills labels and the Run button before the first tick; Wake then starts the
    // timer.
    TimerMotionMonTimer();
    TimerMotionMon->Wake();

    // Every child of the page is registered under the page's object name.
    for (QObject *component : findChildren<QObject *>())
        RegisterTimerInterval(objectName(), component);
}

TFrameMotion::~TFrameMotion()
{
    // Releases the device before the widgets are destroyed.
    DetachDevice();
}

void TFrameMotion::btnActuatorStatusClick()
{
    RequestMotionInfo(false);
}

// ---- actuator states and the selection blink ----------------------------------------------------

void TFrameMotion::SetActuatorState(int actuator, int state)
{
    if (actuator < 0 || actuator >= MotionActuators)
        return;
    TActuator &a = Actuators[static_cast<std::size_t>(actuator)];
    const QColor color = StateColor(state);
    // An equal state is skipped as well, so the caption and fill change only on a real transition.
    if (!color.isValid() || a.State == state)
        return; // a state of 3 or more changes nothing
    a.State = state;
    a.Button->SetFill(color);
    a.Button->setText(StateCaption(state));
}

// Sets every actuator to one state, as ShowNoDevice and the constructor do with Unused.
void TFrameMotion::SetActuatorState(int state)
{
    for (int i = 0; i < MotionActuators; ++i)
        SetActuatorState(i, state);
}

// Takes the per-actuator states of a status report in index order.
void TFrameMotion::SetActuatorState(const std::array<std::uint8_t, MotionActuators> &states)
{
    for (int i = 0; i < MotionActuators; ++i)
        SetActuatorState(i, states[static_cast<std::size_t>(i)]);
}

void TFrameMotion::SelectActuator(int actuator)
{
    if (actuator < 0 || actuator >= MotionActuators)
        return;
    // Only a real change moves the blink: the old actuator stops and resets its border, then the
    // new one starts.
    if (actuator != SelectedActuator) {
        SetActuatorBlink(SelectedActuator, false);
        SelectedActuator = actuator;
        SetActuatorBlink(actuator, true);
    }
    // The editors are reloaded even when the same actuator is chosen again, which ShowMotionConfig
    // relies on after a refresh.
    const auto i = static_cast<std::size_t>(actuator);
    eActuatorStep->setValue(StrokeSteps[i]);
    eActuatorLength->setValue(StrokeLengths[i]);
}

void TFrameMotion::StepApplyClick()
{
    // Stores the value only in the page's array; nothing reaches the device until btnApply0 sends
    // a record built from StrokeSteps.
    StrokeSteps[static_cast<std::size_t>(SelectedActuator)] =
        static_cast<std::uint8_t>(eActuatorStep->value());
}

void TFrameMotion::LengthApplyClick()
{
    // Same as the step: the length waits in StrokeLengths until btnApply0 sends the motion record.
    StrokeLengths[static_cast<std::size_t>(SelectedActuator)] =
        static_cast<std::uint16_t>(eActuatorLength->value());
}

void TFrameMotion::SetActuatorBlink(int actuator, bool on)
{
    if (actuator < 0 || actuator >= MotionActuators)
        return;
    TActuator &a = Actuators[static_cast<std::size_t>(actuator)];
    a.BlinkEnabled = on;
    // One timer serves the selected actuator; it runs only while the page shows.
    if (actuator == SelectedActuator) {
        if (on && Showing())
            BlinkTimer->start();
        else if (!on)
            BlinkTimer->stop();
    }
    // Turning off restores the Mid border and sets BlinkPhase to 1, so the next blink starts with
    // red.
    if (!on) {
        PaintActuatorBorder(actuator, palette().color(QPalette::Mid));
        a.BlinkPhase = 1;
    }
}

void TFrameMotion::BlinkTimerTick()
{
    // Ticks queued during shutdown do nothing.
    if (ShuttingDown.load())
        return;
    TActuator &a = Actuators[static_cast<std::size_t>(SelectedActuator)];
    if (!a.Button)
        return;
    // Phase 1 paints red and moves to 0, phase 0 paints Mid and moves to 1, so the border changes
    // once per BlinkMs.
    if (a.BlinkPhase == 1) {
        PaintActuatorBorder(SelectedActuator, Qt::red);
        a.BlinkPhase = 0;
    } else {
        PaintActuatorBorder(SelectedActuator, palette().color(QPalette::Mid));
        a.BlinkPhase = 1;
    }
}

void TFrameMotion::PaintActuatorBorder(int actuator, const QColor &color)
{
    // Out-of-range indices are ignored, as SetActuatorBlink may pass the previous selection.
    if (actuator >= 0 && actuator < MotionActuators)
        Actuators[static_cast<std::size_t>(actuator)].Button->SetBorder(color);
}

// ---- live status ---------------------------------------------------------------------------------

void TFrameMotion::ApplyMotionStatus(const TMotionStatusReport &report)
{
    // States apply actuator by actuator, and MaxPulse is kept for the labels the monitor writes.
    SetActuatorState(report.ActuatorStates);
    ActuatorMaxPulse = report.MaxPulse;
    // The label and pixmap change only when the value differs from the last one shown.
    if (report.PlatformStatus != LastMotionStatus) {
        lblMotionDeviceStatus->setText(MotionStatus::Text(report.PlatformStatus));
        LastMotionStatus = report.PlatformStatus;
    }
    if (report.PlatformOnline != LastMotionOnline) {
        // Only an online value of 1 shows the lime picture; any other value shows grey.
        MotionOnline->setPixmap(IndicatorPicture(report.PlatformOnline == 1 ? 0 : 1));
        LastMotionOnline = report.PlatformOnline;
    }
    UpdateRunButton();
}

std::int64_t TFrameMotion::Now() const
{
    // An injected clock replaces MonotonicMs when set, so freshness can be checked against a
    // chosen time.
    return m_statusClock ? m_statusClock() : MonotonicMs();
}

bool TFrameMotion::StatusFresh() const
{
    const std::int64_t received = m_statusReceivedMs.load();
    // NoReportMs marks that no report came since the last reset; otherwise a report at most
    // StatusStaleMs old counts as fresh.
    return received != NoReportMs && Now() - received <= StatusStaleMs;
}

bool TFrameMotion::RunOffersStop() const
{
    // Unknown or stale counts as running: a click must never send "ARun" to a platform that may move.
    if (LastMotionOnline == NoStatus || !StatusFresh())
        return true;
    return Online();
}

void TFrameMotion::UpdateRunButton()
{
    const bool stop = RunOffersStop();
    // The null-icon check forces the first call to set text and icon, since the constructor gives
    // the Run button no icon.
    if (stop == m_runOffersStop && !btnActuatorRun->icon().isNull())
        return;
    m_runOffersStop = stop;
    btnActuatorRun->setText(stop ? QStringLiteral("Stop") : QStringLiteral("Run"));
    btnActuatorRun->setIcon(style()->standardIcon(stop ? QStyle::SP_MediaStop : QStyle::SP_MediaPlay));
}

void TFrameMotion::TimerMotionMonTimer()
{
    const bool showing = Showing();
    const TActuator &selected = Actuators[static_cast<std::size_t>(SelectedActuator)];
    // Keeps BlinkTimer in step with visibility, even while hidden, so a hidden page stops
    // blinking.
    if (selected.BlinkEnabled) {
        if (showing && !BlinkTimer->isActive())
            BlinkTimer->start();
        else if (!showing && BlinkTimer->isActive())
            BlinkTimer->stop();
    }
    // Logs only the new drops: with 7 dropped and 4 already logged, the message reports 3.
    const std::uint64_t dropped = m_shortReports.load();
    if (dropped != m_shortReportsLogged) {
        DebugLog(QStringLiteral("%1: %2 status report(s) shorter than %3 bytes dropped")
                     .arg(objectName())
                     .arg(dropped - m_shortReportsLogged)
                     .arg(TMotionStatusReport::Size));
        m_shortReportsLogged = dropped;
    }
    // Hidden pages stop here and leave labels and buttons as they were.
    if (!showing)
        return;

    // The panel numbers actuators from 1, the array from 0.
    ShowStatusPanel2(QStringLiteral("Actuator %1").arg(SelectedActuator + 1));
    for (std::size_t i = 0; i < MotionActuators; ++i)
        ActuatorLabels[i]->setText(
            QStringLiteral("%1/%2/%3").arg(StrokeSteps[i]).arg(StrokeLengths[i]).arg(ActuatorMaxPulse[i]));

    EnableDeviceActions(DeviceHeld());
    UpdateRunButton();
}

void TFrameMotion::EnableDeviceActions(bool held)
{
    TDevicePage::EnableDeviceActions(held);
    // While the save lock runs, Save keeps the disabled state ButtonDisabler gave it, but losing
    // the device still disables it at once.
    const bool saveLocked = m_saveLock.isValid() && m_saveLock.elapsed() < SaveLockMs;
    if (!saveLocked || !held)
        btnMotionSave->setEnabled(held);
    // Calibrate and Park stay disabled while the platform already reports calibrating or parking.
    btnActuatorCalibrate->setEnabled(held && LastMotionStatus != MotionStatus::Calibrating);
    btnActuatorPark->setEnabled(held && LastMotionStatus != MotionStatus::Parking);
}

void TFrameMotion::ShowNoDevice()
{
    // A status still waiting for the repaint is not shown any more.
    m_live.Reset();
    // Marking the current sequence as shown means RepaintLive draws nothing stored before the
    // reset.
    m_liveShown = m_live.Sequence();
    SetActuatorState(ActuatorState::Unused);
    // Zeroed max pulses make every label read step/length/0.
    ActuatorMaxPulse = {};
    for (std::size_t i = 0; i < MotionActuators; ++i)
        ActuatorLabels[i]->setText(
            QStringLiteral("%1/%2/%3").arg(StrokeSteps[i]).arg(StrokeLengths[i]).arg(ActuatorMaxPulse[i]));
    LastMotionStatus = NoStatus;
    lblMotionDeviceStatus->setText(MotionStatus::Text(NoStatus));
    LastMotionOnline = NoStatus;
    MotionOnline->setPixmap(IndicatorPicture(1));
    // No status at all: the Run button offers "Stop", as before the first report.
    m_statusReceivedMs = NoReportMs;
    UpdateRunButton();
}

// ---- configuration -----------------------------------------------------------------------------

void TFrameMotion::ShowMotionConfig(const TMotionDevConfig &rec)
{
    // Blocked signals keep the loading from looking like user edits; the dead zone slider is not
    // blocked.
    const QSignalBlocker b1(cNumActuators), b2(motionPulseFreq), b3(cActuatorType);
    // A count of 1 selects index 0; a count of 0 gives -1 and selects nothing.
    cNumActuators->setCurrentIndex(int(rec.ActuatorCount) - 1);
    StrokeSteps = rec.StrokeStep;
    StrokeLengths = rec.StrokeLength;
    // An index past the list selects nothing, so Apply refuses until a frequency is chosen again.
    motionPulseFreq->setCurrentIndex(rec.PulseFrequency < motionPulseFreq->count() ? rec.PulseFrequency : -1);
    // The dead zone is symmetric: a DeadZone of 10 puts the thumbs at 10 and 90; each thumb moves
    // only if it differs.
    if (MotionDz->Position1() != rec.DeadZone)
        MotionDz->SetPosition1(rec.DeadZone);
    if (MotionDz->Position2() != 100 - rec.DeadZone)
        MotionDz->SetPosition2(100 - rec.DeadZone);
    eMotionPPR->setValue(rec.PPR);
    cActuatorType->setCurrentIndex(rec.ActuatorType < cActuatorType->count() ? rec.ActuatorType : -1);
    sActuatorCutoffFrequency->setValue(rec.CutoffFrequency);
    MaxPulsePerLoop->setValue(rec.MaxPulsePerLoop);
    // The editors follow the selected actuator: a small apply right after a refresh must not write
    // the zeros they showed before.
    SelectActuator(SelectedActuator);
}

void TFrameMotion::ShowTensionConfig(const TBeltTensionConfig &rec)
{
    const QSignalBlocker b1(gBeltTensioner);
    gBeltTensioner->setChecked(rec.BeltTensionerEnable);
    // Any index outside the list, negative included, selects nothing and so blocks Apply for that
    // field.
    auto show = [](QComboBox *c, int index) {
        const QSignalBlocker block(c);
        c->setCurrentIndex(index >= 0 && index < c->count() ? index : -1);
    };
    show(cBeltTensionerMode, rec.BeltTensionerMode);
    // The count is stored from 1, so 1 selects "1", 2 selects "2", and 0 or 3 select nothing.
    show(cBeltTensionerCount, int(rec.BeltTensionerCount) - 1);
    show(cBeltFrequency, rec.BeltFrequency);
    show(cMotionPlatformType, rec.MotionPlatformType);
    // Upper thumb first, so the lower one is never held back by the old upper one.
    BeltMinMaxTorque->SetPosition2(100);
    BeltMinMaxTorque->SetPosition1(rec.MinTorqueValue);
    BeltMinMaxTorque->SetPosition2(rec.MaxTorqueValue);
    sTensionerCutoffFrequency->setValue(rec.CutoffFrequency);
}

std::optional<TMotionDevConfig> TFrameMotion::ReadMotionConfig(QStringList *missing) const
{
    // Every missing field is collected before refusing, so the warning names them all at once.
    QStringList lacking;
    if (cActuatorType->currentIndex() < 0)
        lacking << QStringLiteral("Actuator Type");
    if (motionPulseFreq->currentIndex() < 0)
        lacking << QStringLiteral("Pulse Frequency");
    if (missing)
        *missing = lacking;
    if (!lacking.isEmpty())
        return std::nullopt;
    TMotionDevConfig rec;
    // The count is clamped: an unselected list (index -1) still sends a count of 1.
    rec.ActuatorCount =
        static_cast<std::uint8_t>(ClampInt(cNumActuators->currentIndex(), 0, cNumActuators->count() - 1) + 1);
    rec.StrokeStep = StrokeSteps;
    rec.StrokeLength = StrokeLengths;
    // Only the lower thumb is read; the upper thumb is assumed to mirror it at 100 minus the dead
    // zone.
    rec.DeadZone = static_cast<std::uint8_t>(MotionDz->Position1());
    rec.PPR = ToU32(eMotionPPR);
    rec.PulseFrequency = static_cast<std::uint8_t>(motionPulseFreq->currentIndex());
    rec.ActuatorType = static_cast<std::uint8_t>(cActuatorType->currentIndex());
    rec.CutoffFrequency = static_cast<std::uint8_t>(sActuatorCutoffFrequency->value());
    rec.MaxPulsePerLoop = ToU32(MaxPulsePerLoop);
    return rec;
}

std::optional<TBeltTensionConfig> TFrameMotion::ReadTensionConfig(QStringList *missing) const
{
    QStringList lacking;
    if (cBeltTensionerMode->currentIndex() < 0)
        lacking << QStringLiteral("Mode");
    if (cBeltFrequency->currentIndex() < 0)
        lacking << QStringLiteral("PWM Frequency");
    if (cMotionPlatformType->currentIndex() < 0)
        lacking << QStringLiteral("Platform Type");
    if (missing)
        *missing = lacking;
    if (!lacking.isEmpty())
        return std::nullopt;
    TBeltTensionConfig rec;
    // The tick box is read even while unticked, which is why the tensioner Apply sits outside the
    // group.
    rec.BeltTensionerEnable = gBeltTensioner->isChecked();
    rec.BeltTensionerMode = static_cast<std::uint8_t>(cBeltTensionerMode->currentIndex());
    // Clamped like the actuator count: index -1 becomes a count of 1.
    rec.BeltTensionerCount = static_cast<std::uint8_t>(
        ClampInt(cBeltTensionerCount->currentIndex(), 0, cBeltTensionerCount->count() - 1) + 1);
    rec.BeltFrequency = static_cast<std::uint8_t>(cBeltFrequency->currentIndex());
    rec.MinTorqueValue = static_cast<std::uint8_t>(BeltMinMaxTorque->Position1());
    rec.MaxTorqueValue = static_cast<std::uint8_t>(BeltMinMaxTorque->Position2());
    rec.CutoffFrequency = static_cast<std::uint8_t>(sTensionerCutoffFrequency->value());
    rec.MotionPlatformType = static_cast<std::uint8_t>(cMotionPlatformType->currentIndex());
    return rec;
}

void TFrameMotion::RefuseApply(const QStringList &missing)
{
    // With two fields missing the text reads "Nothing sent: choose Actuator Type, Pulse Frequency
    // first."
    ShowStatus(LogLevel::Warn,
               QStringLiteral("Nothing sent: choose %1 first.").arg(missing.join(QStringLiteral(", "))));
}

template <WireRecord T>
void TFrameMotion::ApplyRecord(const std::optional<T> &rec, const QStringList &missing, const QString &logTag,
                               const char *identifier)
{
    // An empty record means ReadMotionConfig or ReadTensionConfig found a missing choice, so only
    // the warning is shown.
    if (!rec) {
        RefuseApply(missing);
        return;
    }
    // The record is logged as JSON under its tag before the write is queued.
    LogMsg(LogLevel::Debug, logTag + Trec4Json<T>::Rec2J(*rec), false);
    SendWrite(TCmdDevice::Motion, identifier, *rec);
}

void TFrameMotion::btnApply0Click()
{
    QStringList missing;
    const auto rec = ReadMotionConfig(&missing);
    ApplyRecord(rec, missing, QStringLiteral("[SaveMotionConf]"), "WMotionConf");
}

void TFrameMotion::btnApplyClick()
{
    QStringList missing;
    const auto rec = ReadTensionConfig(&missing);
    ApplyRecord(rec, missing, QStringLiteral("[SaveTensionConf]"), "WTensionConf");
}

void TFrameMotion::btnMotionSaveClick()
{
    // Stores what the device runs; unapplied edits are not sent first (the button's hint says so).
    SendStore(QStringLiteral("SaveMotionConf"));
    // The lock timer lets EnableDeviceActions keep Save disabled for SaveLockMs.
    m_saveLock.start();
    ButtonDisabler().Add(btnMotionSave, SaveLockMs);
}

// ---- commands ------------------------------------------------------------------------------------

void TFrameMotion::SendActuatorCommand(const char *identifier)
{
    // The packet comes from the command table entry for the identifier; the identifier is also
    // passed to Send as the command's name.
    const TCommandSpec &spec = CommandSpec(TCmdDevice::Motion, identifier);
    Device().Send(BuildFromSpec(spec), QString::fromLatin1(identifier), false);
}

void TFrameMotion::btnActuatorCalibrateClick()
{
    SendActuatorCommand("ACalibrate");
}

void TFrameMotion::btnActuatorRunClick()
{
    // RunOffersStop is evaluated now rather than from the cached button state, so a stale status
    // sends AStop even if the caption still reads Run.
    SendActuatorCommand(RunOffersStop() ? "AStop" : "ARun");
}

void TFrameMotion::btnActuatorStopClick()
{
    SendActuatorCommand("AStop");
}

void TFrameMotion::btnActuatorParkClick()
{
    SendActuatorCommand("APark");
}

void TFrameMotion::MotionOnlineDblClick()
{
    TvDevice &dev = Device();
    // Only a held device is released and checked in; enumeration runs either way.
    if (TJvHidDevicePtr held = dev.HidDev()) {
        dev.SetHidDev(nullptr);
        // The handler thread never waits on this thread, so the check-in's join cannot deadlock.
        if (HIDCtl)
            HIDCtl->CheckIn(held);
        LogMsg(LogLevel::Info, QStringLiteral("Re-connecting Motion device..."), true);
    }
    // The main window's enumeration handler checks the motion device out anew.
    if (HIDCtl)
        HIDCtl->Enumerate();
}

void TFrameMotion::EsImage1Click()
{
    // The hint opens 10 pixels left of and below the icon's bottom-right corner and closes after
    // HintMs.
    const QPoint corner = EsImage1->mapToGlobal(EsImage1->contentsRect().bottomRight()) + QPoint(-10, 10);
    QToolTip::showText(corner, StatusHint, EsImage1, {}, HintMs);
}

bool TFrameMotion::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == MotionOnline && event->type() == QEvent::MouseButtonDblClick) {
        Guard(QStringLiteral("MotionOnlineDblClick"), [this] { MotionOnlineDblClick(); });
        // The double click is consumed so the base filter never sees it.
        return true;
    }
    return TDevicePage::eventFilter(watched, event);
}

// ---- reports -------------------------------------------------------------------------------------

void TFrameMotion::HandleMotionReport(const TJvHidDevicePtr &HidDev, std::uint8_t ReportID,
                                      const std::uint8_t *Data, std::uint16_t Size)
{
    // Raw reports go to the shared delivery, which routes them to HandleLiveReport or HandleReply.
    DeliverReport(HidDev, ReportID, Data, Size);
}

void TFrameMotion::HandleLiveReport(const TJvHidDevicePtr &, std::span<const std::uint8_t> data)
{
    // Poller thread: no logging here; the monitor reports the count.
    if (const auto report = TMotionStatusReport::Decode(data)) {
        m_live.Store(*report);
        // Every report renews the status, also one the same as the last: an idle platform repeats
        // itself and wakes no repaint.
        m_statusReceivedMs = Now();
    } else {
        // The monitor's next tick logs the count.
        m_shortReports.fetch_add(1);
        // Wakes the idle monitor so the drop is logged promptly.
        TimerMotionMon->Wake();
    }
}

void TFrameMotion::RepaintLive()
{
    TMotionStatusReport report;
    // Only a report newer than m_liveShown is taken, so repeats and reports from before
    // ShowNoDevice are skipped.
    if (m_live.TakeIfNewer(report, m_liveShown))
        ApplyMotionStatus(report);
}

void TFrameMotion::HandleReply(const TJvHidDevicePtr &HidDev, std::uint8_t kind,
                               std::span<const std::uint8_t> data)
{
    // No rate limit, no test of Requests: every reply advances the chain.
    switch (kind) {
    case VersionKind:
        HandleChainVersionReply(data, TReqId::FWVersion);
        return;
    case ConfigKind:
        // The record is decoded only after HasPayload confirms the length, past PayloadBegin.
        if (HasPayload(data, TMotionDevConfig::Size, "configuration reply")) {
            const TMotionDevConfig rec = *TMotionDevConfig::Decode(data.subspan(PayloadBegin));
            // The record is captured by value, so ShowMotionConfig sees a copy.
            PostRecord(ConfigKind, HidDev, [this, rec] { ShowMotionConfig(rec); });
        }
        // The queue advances whether or not the payload was complete.
        Device().SendQueue(TReqId::Config, Obj());
        return;
    case TensionKind:
        if (HasPayload(data, TBeltTensionConfig::Size, "tensioner reply")) {
            const TBeltTensionConfig rec = *TBeltTensionConfig::Decode(data.subspan(PayloadBegin));
            PostRecord(TensionKind, HidDev, [this, rec] { ShowTensionConfig(rec); });
        }
        // The tensioner request is re-queued with its own id, even after a short payload.
        Device().SendQueue(TensionReqId, Obj());
        return;
    default:
        return;
    }
}
