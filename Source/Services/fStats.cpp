/*
 * Builds a fixed-size tool window with five rows, each holding a caption, a rate label and a
 * counter label, and refreshes them from per-row statistics sources. The timer starts when the
 * window is shown and stops when it is hidden, so labels change only while visible. Each tick
 * calls every row's source anew, so a device that appears later, or plug-in statistics set after
 * construction, show up on the next tick without rebuilding anything. Ticks are wrapped in
 * CatchAndLog under the "StatTimer:" prefix.
 */
#include "Services/fStats.h"

#include "Devices/uDevTypes.h"
#include "Foundation/Widgets/uUtilsUi.h"
#include "Foundation/uLog.h"
#include "Foundation/uUtils.h"

#include <QGridLayout>
#include <QLabel>
#include <QTimer>

namespace {

constexpr int kFormWidth = 311;
constexpr int kFormHeight = 150;

struct RowDef
{
    const char *caption;
    const char *rateName;
    const char *counterName;
};
// Row order must match the order of TStatsSources (base, shifter, pedal, handbrake, plug-ins); the
// two names become the object names of that row's value labels.
constexpr RowDef kRows[TFormStats::RowCount] = {
    {"Base Msg Rate", "BaseRate", "CurrentBaseCounter"},
    {"Shifter Msg Rate", "ShifterRate", "CurrentShifterCounter"},
    {"Pedal Msg Rate", "PedalRate", "CurrentPedalCounter"},
    {"Handbrake Msg Rate", "HandbrakeRate", "CurrentHandbrakeCounter"},
    {"Plugin Exec Rate", "PluginExecRate", "PluginExecCount"},
};

// A null device gives null stats, so its row is skipped on that tick and keeps its last texts.
const TDeviceStats *statsOf(const TvDevice *device)
{
    return device ? &device->Stats : nullptr;
}

} // namespace

// The plug-in source reads m_pluginStats through this on every call, so SetPluginStats takes
// effect on the next tick.
TFormStats::TFormStats(QWidget *parent)
    : TFormStats(TStatsSources{[] { return statsOf(WheelBaseDevice); }, [] { return statsOf(ShifterDevice); },
                               [] { return statsOf(PedalDevice); }, [] { return statsOf(HandbrakeDevice); },
                               [this] { return m_pluginStats; }},
                 parent)
{}

TFormStats::TFormStats(TStatsSources sources, QWidget *parent) : TForm(parent), m_sources(std::move(sources))
{
    setObjectName(QStringLiteral("FormStats"));
    setWindowTitle(QStringLiteral("Statistics"));
    setWindowFlags(Qt::Tool | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
    setFixedSize(kFormWidth, kFormHeight);

    auto *grid = new QGridLayout(this);
    for (int row = 0; row < RowCount; ++row) {
        grid->addWidget(new QLabel(QString::fromLatin1(kRows[row].caption), this), row, 0);
        // Each value label starts at "0", right-aligned, and carries its object name from kRows.
        const auto value = [this](const char *name) {
            auto *label = new QLabel(QStringLiteral("0"), this);
            label->setObjectName(QString::fromLatin1(name));
            label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
            return label;
        };
        m_rateLabels[row] = value(kRows[row].rateName);
        m_counterLabels[row] = value(kRows[row].counterName);
        grid->addWidget(m_rateLabels[row], row, 1);
        grid->addWidget(m_counterLabels[row], row, 2);
    }
    // The two value columns share any extra width equally; the caption column keeps its natural
    // width.
    grid->setColumnStretch(1, 1);
    grid->setColumnStretch(2, 1);

    m_statTimer = new QTimer(this);
    m_statTimer->setObjectName(QStringLiteral("StatTimer"));
    m_statTimer->setProperty("threadTimer", true);
    m_statTimer->setInterval(StatIntervalMs);
    connect(m_statTimer, &QTimer::timeout, this,
            [this] { CatchAndLog("StatTimer:", [this] { StatTimerTimer(); }); });
    RegisterTimerInterval(objectName(), m_statTimer);
}

void TFormStats::SetPluginStats(const TDeviceStats *stats)
{
    m_pluginStats = stats;
}

void TFormStats::showEvent(QShowEvent *event)
{
    TForm::showEvent(event);
    // Centering happens only on the first show, so a window the user moved stays where it was on
    // later shows.
    if (!m_centered) {
        m_centered = true;
        if (QWidget *owner = parentWidget())
            CenterWindow(this, owner);
    }
    FormShow();
}

void TFormStats::hideEvent(QHideEvent *event)
{
    FormClose();
    TForm::hideEvent(event);
}

void TFormStats::FormShow()
{
    m_statTimer->start();
}

void TFormStats::FormClose()
{
    m_statTimer->stop();
}

void TFormStats::StatTimerTimer()
{
    for (int row = 0; row < RowCount; ++row) {
        // An empty source function counts the same as one returning null.
        const TDeviceStats *stats = m_sources[row] ? m_sources[row]() : nullptr;
        if (stats == nullptr)
            continue;
        // The rate keeps its last text until one has been measured.
        if (stats->Available())
            m_rateLabels[row]->setText(QString::number(stats->MsgRate()));
        // The counter is written on every tick, even while the rate is not yet available.
        m_counterLabels[row]->setText(QString::number(stats->MsgCount()));
    }
}
