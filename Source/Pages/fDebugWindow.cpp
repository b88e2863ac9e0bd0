/*
 * Builds the Debug tab's value labels and refreshes them from the shared wheel-base diagnostics
 * records. Each label is found later by its object name. The constructor lays out the groups and
 * registers the repaint timer with every record through WatchRecords. The timer stays closed until
 * a non-spontaneous show. On a tick that finds a mark, RepaintLive asks each record for anything
 * newer than the sequence this frame last saw and passes it to the matching Update method.
 * ShowNoDevice moves those seen sequences up to the records' current ones and puts the start text
 * back into every named label.
 */
#include "Pages/fDebugWindow.h"

#include "Devices/uDevTypes.h"
#include "Foundation/uBrimConfigFile.h"
#include "Foundation/uConfig.h"
#include "Foundation/uLog.h"
#include "Foundation/uSettingKeys.h"
#include "Foundation/uWakeTimer.h"
#include "Pages/uDevicePage.h"

#include <QCheckBox>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QShowEvent>
#include <QSignalBlocker>
#include <QTimer>
#include <QVBoxLayout>

#include <cmath>

namespace {

// The text a value label holds before any record arrives and again after ShowNoDevice;
// ShowNoDevice restores it only to labels that have an object name, so the unnamed captions keep
// their text.
const QString kStartText = QStringLiteral("0 ");

// One row of a value group: caption is the form's left-hand text, and name becomes the value
// label's object name, the key the Update methods later pass to ValueLabel.
struct TRow
{
    const char *caption;
    const char *name;
};

// A group of caption/value rows; the value labels start as "0 ".
QGroupBox *ValueGroup(QWidget *parent, const QString &title, std::initializer_list<TRow> rows)
{
    auto *box = new QGroupBox(title, parent);
    auto *form = new QFormLayout(box);
    for (const TRow &row : rows) {
        auto *value = new QLabel(kStartText, box);
        // The Update methods reach this label only through this name, so each name here must match
        // the one an Update method looks up.
        value->setObjectName(QString::fromLatin1(row.name));
        value->setMinimumWidth(70);
        value->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        form->addRow(QString::fromLatin1(row.caption), value);
    }
    return box;
}

// The biquad grid: rows by filter id, columns by coefficient; the overall row's last label is
// spelled o_fc.
constexpr const char *kBiquadRows[BiquadCount] = {"OverallLPF", "DamperLPF", "InertiaLPF", "FrictionLPF"};
// Indexed by filter id, in the same order as kBiquadRows; together with kBiquadColumns they form
// each cell's name, e.g. row 2 and column 7 give "i_" + "Q" = "i_Q".
constexpr const char *kBiquadPrefixes[BiquadCount] = {"o_", "d_", "i_", "f_"};
// The order matches the values array in UpdateBiquads, so column c of a row receives value c of
// the report.
constexpr const char *kBiquadColumns[] = {"a0", "a1", "a2", "b1", "b2", "z1", "z2", "Q", "Fc"};

// Builds the object name of one grid cell; only the overall row's last column is lowercased, so
// (0, 8) gives "o_fc" while (1, 8) gives "d_Fc". The constructor and UpdateBiquads both use this
// function, so the names they produce agree.
QString BiquadLabelName(int row, int column)
{
    QString column_ = QString::fromLatin1(kBiquadColumns[column]);
    if (row == 0 && column_ == QLatin1String("Fc"))
        column_ = QStringLiteral("fc");
    return QString::fromLatin1(kBiquadPrefixes[row]) + column_;
}

// An integer with the same trailing space as kStartText, e.g. 1234 gives "1234 ".
QString Int(long long v)
{
    return QString::number(v) + QLatin1Char(' ');
}

// Two decimals plus a trailing space, e.g. -3.456 gives "-3.46 ".
QString Force(double v)
{
    return DebugFloat(v) + QLatin1Char(' ');
}

// Lets a NaN field still show as a number; UpdateBiquads and UpdateEncoder pass -1 as the
// replacement.
float NanTo(float v, float replacement)
{
    return std::isnan(v) ? replacement : v;
}

} // namespace

QString DebugFloat(double value)
{
    // Fixed notation and never exponent form: 0.5 gives "0.50", and 1e6 gives "1000000.00".
    return QString::number(value, 'f', 2);
}

TFrameDebug::TFrameDebug(std::shared_ptr<TWheelBaseDiagnostics> diagnostics, QWidget *parent)
    : QWidget(parent), m_diag(std::move(diagnostics))
{
    setObjectName(QStringLiteral("FrameDebug"));
    // With no diagnostics given, the frame gets an empty set of its own, so every later m_diag
    // dereference has a target.
    if (!m_diag)
        m_diag = std::make_shared<TWheelBaseDiagnostics>();

    gStatistics = new QGroupBox(QStringLiteral("Statistics"), this);
    gStatistics->setObjectName(QStringLiteral("gStatistics"));
    auto *wheel = ValueGroup(
        gStatistics, QStringLiteral("Wheel"),
        {{"X", "lblX"}, {"Y", "lblY"}, {"Z", "lblZ"}, {"RX", "lblRX"}, {"RY", "lblRY"}, {"RZ", "lblRZ"}});
    auto *encoder = ValueGroup(gStatistics, QStringLiteral("Encoder"),
                               {{"Current Pos", "lblCurrentPos"},
                                {"Max Pos", "lblMaxPos"},
                                {"Current Speed", "lblCurrentSpeed"},
                                {"Max Speed", "lblMaxSpeed"},
                                {"Max Accel.", "lblMaxAccel"},
                                {"Positive Z", "lblPositiveZ"},
                                {"Negative Z", "lblNegativeZ"},
                                {"PPR", "lblPPR"},
                                {"CPR", "lblCPR"}});
    auto *pwm = ValueGroup(gStatistics, QStringLiteral("PWM"),
                           {{"Mode", "lblPWMMode"}, {"Frequency", "lblPWMFreq"}, {"Period", "lblPWMPeriod"}});
    auto *calculated = ValueGroup(gStatistics, QStringLiteral("Calculated Parameters"),
                                  {{"Total Force", "lblTotalForce"},
                                   {"Total Force Gain", "lblTotalForceGain"},
                                   {"Stop Force", "lblStopForce"},
                                   {"User Force", "lblUserForce"}});
    auto *effects = ValueGroup(gStatistics, QStringLiteral("Effects"),
                               {{"Total Force", "lblFFBTotalForce"},
                                {"Constant Force", "lblFFBConstantForce"},
                                {"Spring Force", "lblFFBSpringForce"},
                                {"Damper Force", "lblFFBDamperForce"},
                                {"Inertia Force", "lblFFBInertiaForce"},
                                {"Friction Force", "lblFFBFrictionForce"},
                                {"Square Force", "lblFFBSquareForce"},
                                {"Triangle Force", "lblFFBTriangleForce"},
                                {"Sine Force", "lblFFBSineForce"},
                                {"Saw Up Force", "lblFFBSawUpForce"},
                                {"Saw Down Force", "lblFFBSawDownForce"},
                                {"Ramp Force", "lblFFBRampForce"}});

    auto *biquad = new QGroupBox(QStringLiteral("Biquad"), gStatistics);
    auto *grid = new QGridLayout(biquad);
    for (int c = 0; c < static_cast<int>(std::size(kBiquadColumns)); ++c)
        grid->addWidget(new QLabel(QString::fromLatin1(kBiquadColumns[c]), biquad), 0, c + 1, Qt::AlignRight);
    for (int r = 0; r < BiquadCount; ++r) {
        grid->addWidget(new QLabel(QString::fromLatin1(kBiquadRows[r]), biquad), r + 1, 0);
        for (int c = 0; c < static_cast<int>(std::size(kBiquadColumns)); ++c) {
            auto *value = new QLabel(kStartText, biquad);
            value->setObjectName(BiquadLabelName(r, c));
            value->setMinimumWidth(50);
            value->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
            grid->addWidget(value, r + 1, c + 1);
        }
    }

    chkDebugToFile = new QCheckBox(QStringLiteral("Log to file (logs/debug.log)"), gStatistics);
    chkDebugToFile->setObjectName(QStringLiteral("chkDebugToFile"));
    // The switch starts from the in-memory setting; LoadLogSwitch reads it again on each
    // non-spontaneous show.
    chkDebugToFile->setChecked(Config.EnableFileLog.load());
    // clicked is emitted only for a user's click and not for setChecked, so a switch brought in
    // line with the setting never writes the setting back.
    connect(chkDebugToFile, &QCheckBox::clicked, this, [this](bool checked) {
        TDevicePage::Guard(QStringLiteral("chkDebugToFileClick"),
                           [this, checked] { chkDebugToFileClick(checked); });
    });

    auto *col1 = new QVBoxLayout;
    col1->addWidget(wheel);
    col1->addWidget(pwm);
    col1->addStretch(1);
    auto *col2 = new QVBoxLayout;
    col2->addWidget(encoder);
    col2->addWidget(calculated);
    col2->addStretch(1);
    auto *col3 = new QVBoxLayout;
    col3->addWidget(effects);
    // Under the forces it writes to the log, in the shortest column: below the group the page
    // would run out of height at the window's size.
    col3->addWidget(chkDebugToFile);
    col3->addStretch(1);
    auto *top = new QHBoxLayout;
    top->addLayout(col1);
    top->addLayout(col2);
    top->addLayout(col3);
    auto *stats = new QVBoxLayout(gStatistics);
    stats->addLayout(top);
    stats->addWidget(biquad);

    // The statistics group stands centred on the page.
    auto *centre = new QHBoxLayout;
    centre->addStretch(1);
    centre->addWidget(gStatistics);
    centre->addStretch(1);
    auto *outer = new QVBoxLayout(this);
    outer->addLayout(centre);
    outer->addStretch(1);

    m_repaint = new TWakeTimer(this);
    m_repaint->setObjectName(QStringLiteral("DebugRepaintTimer"));
    m_repaint->setInterval(TDevicePage::LiveRepaintMs);
    // The timer is created closed. showEvent opens it and hideEvent closes it, which ties
    // repainting to the tab being shown.
    m_repaint->SetOpen(false);
    connect(m_repaint, &QTimer::timeout, this, [this] {
        // A tick repaints only if some record has marked the timer since the last TakeMark;
        // otherwise Idle is called, so a still stream of records costs no repaint.
        if (m_repaint->TakeMark())
            TDevicePage::Guard(QStringLiteral("DebugRepaint"), [this] { RepaintLive(); });
        else
            m_repaint->Idle();
    });
    // Called last, once m_repaint exists, because each record is handed that timer.
    WatchRecords(true);
}

TFrameDebug::~TFrameDebug()
{
    // The records outlive this frame (the wheel base's device shares them).
    WatchRecords(false);
}

// Registers or unregisters the one repaint timer with the live, encoder, PWM, calculated and
// forces records and with every biquad record. The destructor calls it with false, so the shared
// records no longer hold a timer that is being destroyed.
void TFrameDebug::WatchRecords(bool on)
{
    // A generic lambda, because each record kind has its own type.
    const auto watch = [this, on](const auto &state) {
        on ? state.Watch(m_repaint) : state.Unwatch(m_repaint);
    };
    watch(m_diag->Live);
    watch(m_diag->Encoder);
    watch(m_diag->PWM);
    watch(m_diag->Calculated);
    for (const auto &biquad : m_diag->Biquads)
        watch(biquad);
    watch(m_diag->Forces);
}

QLabel *TFrameDebug::ValueLabel(const QString &name) const
{
    return findChild<QLabel *>(name);
}

void TFrameDebug::chkDebugToFileClick(bool checked)
{
    // The in-memory flag changes first; the choice is written to disk only when a config file is
    // open, and otherwise lasts for this run.
    Config.EnableFileLog = checked;
    if (TBrimConfig *config = ConfigFile())
        config->Write(Keys::Debug::LogToFile, checked);
}

void TFrameDebug::LoadLogSwitch()
{
    // Signals are blocked while the switch is set, so the setting is only read here and no handler
    // runs.
    const QSignalBlocker block(chkDebugToFile);
    chkDebugToFile->setChecked(Config.EnableFileLog.load());
}

void TFrameDebug::UpdateForces(const TFFBReport &rec)
{
    // Each label name is paired with its report field, and every label is looked up by name, so
    // the order of this list does not matter.
    const std::pair<const char *, float> values[] = {
        {"lblFFBConstantForce", rec.ConstantForce}, {"lblFFBRampForce", rec.RampForce},
        {"lblFFBSpringForce", rec.SpringForce},     {"lblFFBDamperForce", rec.DamperForce},
        {"lblFFBInertiaForce", rec.InertiaForce},   {"lblFFBFrictionForce", rec.FrictionForce},
        {"lblFFBSquareForce", rec.SquareForce},     {"lblFFBTriangleForce", rec.TriangleForce},
        {"lblFFBSineForce", rec.SineForce},         {"lblFFBSawUpForce", rec.SawUpForce},
        {"lblFFBSawDownForce", rec.SawDownForce},   {"lblFFBTotalForce", rec.TotalForce}};
    for (const auto &[name, value] : values)
        ValueLabel(QString::fromLatin1(name))->setText(Force(value));
}

// The report is taken by value, so the NaN replacement below changes only this copy.
void TFrameDebug::UpdateBiquads(TBiquadReport rec)
{
    for (float *v : {&rec.a0, &rec.a1, &rec.a2, &rec.b1, &rec.b2, &rec.z1, &rec.z2, &rec.Q, &rec.Fc})
        *v = NanTo(*v, -1.0f);
    // An id at or above BiquadCount has no row in the grid, and the report is dropped after the
    // NaN pass.
    if (rec.ID >= BiquadCount)
        return;
    const float values[] = {rec.a0, rec.a1, rec.a2, rec.b1, rec.b2, rec.z1, rec.z2, rec.Q, rec.Fc};
    for (int c = 0; c < static_cast<int>(std::size(values)); ++c)
        ValueLabel(BiquadLabelName(rec.ID, c))->setText(DebugFloat(values[c]));
}

void TFrameDebug::UpdateEncoder(TEncoderReport rec)
{
    // Only the current speed is checked for NaN; MaxSpeed and MaxAcceleration go to Force as they
    // come.
    rec.Speed = NanTo(rec.Speed, -1.0f);
    ValueLabel(QStringLiteral("lblCurrentPos"))->setText(Int(rec.CurrentPos));
    ValueLabel(QStringLiteral("lblMaxPos"))->setText(Int(rec.MaxPos));
    ValueLabel(QStringLiteral("lblCurrentSpeed"))->setText(Force(rec.Speed));
    ValueLabel(QStringLiteral("lblMaxSpeed"))->setText(Force(rec.MaxSpeed));
    ValueLabel(QStringLiteral("lblMaxAccel"))->setText(Force(rec.MaxAcceleration));
    ValueLabel(QStringLiteral("lblPositiveZ"))->setText(Int(rec.ZPositivePos));
    ValueLabel(QStringLiteral("lblNegativeZ"))->setText(Int(rec.ZNegativePos));
    ValueLabel(QStringLiteral("lblPPR"))->setText(Int(rec.PPR));
    ValueLabel(QStringLiteral("lblCPR"))->setText(Int(rec.CPR));
}

void TFrameDebug::UpdatePWM(const TPWMReport &rec)
{
    // A mode or frequency outside the lists shows its number instead of failing the report.
    ValueLabel(QStringLiteral("lblPWMMode"))->setText(PWMModeText(rec.Mode) + QLatin1Char(' '));
    // An empty result means the frequency is not in the list, and the label then shows
    // UnknownValueText of the raw number.
    const auto freq = FindPWMFreqIndex(rec.Frequency);
    ValueLabel(QStringLiteral("lblPWMFreq"))
        ->setText((freq ? PWMFreqLabels().at(*freq) : UnknownValueText(rec.Frequency)) + QLatin1Char(' '));
    ValueLabel(QStringLiteral("lblPWMPeriod"))->setText(Int(rec.Period));
}

void TFrameDebug::UpdateCalculated(const TCalculatedData &rec)
{
    ValueLabel(QStringLiteral("lblTotalForce"))->setText(Force(rec.TotalForce));
    ValueLabel(QStringLiteral("lblTotalForceGain"))->setText(Force(rec.TotalForceGain));
    ValueLabel(QStringLiteral("lblStopForce"))->setText(Force(rec.StopForce));
    ValueLabel(QStringLiteral("lblUserForce"))->setText(Force(rec.UserForce));
}

void TFrameDebug::UpdateLive(const TWheelBaseLive &live)
{
    ValueLabel(QStringLiteral("lblX"))->setText(Int(live.X));
    ValueLabel(QStringLiteral("lblY"))->setText(Int(live.Y));
    ValueLabel(QStringLiteral("lblZ"))->setText(Int(live.Z));
    ValueLabel(QStringLiteral("lblRX"))->setText(Int(live.RX));
    ValueLabel(QStringLiteral("lblRY"))->setText(Int(live.RY));
    ValueLabel(QStringLiteral("lblRZ"))->setText(Int(live.RZ));
}

void TFrameDebug::RepaintLive()
{
    // Each kind is painted only when TakeIfNewer returns true against this frame's own seen
    // sequence, which it receives by reference. Each biquad is checked on its own, against its own
    // slot in m_biquadSeen.
    if (TWheelBaseLive live; m_diag->Live.TakeIfNewer(live, m_liveSeen))
        UpdateLive(live);
    if (TEncoderReport rec; m_diag->Encoder.TakeIfNewer(rec, m_encoderSeen))
        UpdateEncoder(rec);
    if (TPWMReport rec; m_diag->PWM.TakeIfNewer(rec, m_pwmSeen))
        UpdatePWM(rec);
    if (TCalculatedData rec; m_diag->Calculated.TakeIfNewer(rec, m_calcSeen))
        UpdateCalculated(rec);
    for (int i = 0; i < BiquadCount; ++i)
        if (TBiquadReport rec; m_diag->Biquads[static_cast<std::size_t>(i)].TakeIfNewer(
                rec, m_biquadSeen[static_cast<std::size_t>(i)]))
            UpdateBiquads(rec);
    if (TFFBReport rec; m_diag->Forces.TakeIfNewer(rec, m_forcesSeen))
        UpdateForces(rec);
}

void TFrameDebug::ShowNoDevice()
{
    // Moving each seen sequence up to the record's current one makes the next RepaintLive skip
    // whatever the base sent before it went. The named labels are then reset, while the unnamed
    // captions in the forms and the grid keep their text.
    m_liveSeen = m_diag->Live.Sequence();
    m_encoderSeen = m_diag->Encoder.Sequence();
    m_pwmSeen = m_diag->PWM.Sequence();
    m_calcSeen = m_diag->Calculated.Sequence();
    for (std::size_t i = 0; i < m_biquadSeen.size(); ++i)
        m_biquadSeen[i] = m_diag->Biquads[i].Sequence();
    m_forcesSeen = m_diag->Forces.Sequence();
    for (QLabel *value : gStatistics->findChildren<QLabel *>())
        if (!value->objectName().isEmpty())
            value->setText(kStartText);
}

void TFrameDebug::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // Spontaneous show events come from the window system, such as restoring a minimized window,
    // and are skipped; a show from the program, such as a switch to this tab, runs the refresh.
    if (event->spontaneous())
        return;
    TDevicePage::Guard(QStringLiteral("TabDebugShow"), [this] {
        // The next version reply of the wheel base starts the profile load.
        if (WheelBaseDevice)
            WheelBaseDevice->RequestQ.SetValue(QStringLiteral("VersionOnly"), QStringLiteral("0"));
        LoadLogSwitch();
        // The pending mark is taken before the direct RepaintLive, so the first tick after opening
        // does not repaint for changes this call already painted.
        m_repaint->TakeMark();
        RepaintLive();
        m_repaint->SetOpen(true);
    });
}

void TFrameDebug::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    // Like showEvent, only a non-spontaneous hide closes the timer; minimizing the window leaves
    // it open.
    if (!event->spontaneous())
        m_repaint->SetOpen(false);
}
