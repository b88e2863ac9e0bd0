/*
 * Holds what the pedal and handbrake pages share: building the chart, the preset group and the
 * bars, keeping control states current on a timer, sending the edited curve and taking device
 * replies. Reply handlers run off the GUI thread and hand copied records to lambdas given to
 * PostRecord or PostToPage, and those lambdas are what touch the widgets. Live values are averaged
 * in TSampler windows: UpdateAxisBar turns a full window into a bar percent, and UpdateChartTrace
 * yields the averages that RepaintTrace later pushes into the chart's trace. Preset clicks act on
 * the PresetSection and PresetId that each page supplies.
 */
#include "Pages/uShapingPage.h"

#include "Devices/uPacketSender.h"
#include "Devices/uWheelBase.h"
#include "Foundation/Widgets/fInputBox.h"
#include "Foundation/uBrimConfigFile.h"
#include "Foundation/uBrimJson.h"
#include "Foundation/uLog.h"
#include "Foundation/uSettingKeys.h"
#include "Foundation/uUtils.h"
#include "Foundation/uWakeTimer.h"
#include "Pages/uShapingChart.h"

#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineSeries>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>

#include <algorithm>

namespace {

// Interval of the control-state timer: five checks a second while it is awake.
constexpr int ControlStateMs = 200;

} // namespace

bool UpdateChartTrace(TSampler &window, std::uint16_t value, std::uint16_t &average)
{
    window.Add(value);
    if (!window.Full())
        return false;
    // The sum is 32-bit, so 65537 samples of 65535 still fit.
    std::uint32_t total = 0;
    for (std::uint16_t s : window.Samples)
        total += s;
    average = static_cast<std::uint16_t>(total / static_cast<std::uint32_t>(window.Length()));
    // Index goes back to 0 after every average, so the next samples begin refilling the window.
    window.Index = 0;
    return true;
}

int UpdateAxisBar(TSampler &window, std::uint16_t value)
{
    std::uint16_t average = 0;
    if (!UpdateChartTrace(window, value, average))
        return -1;
    // -1 is passed through while the window fills, so FeedBar keeps the last percent.
    return static_cast<int>(MapRangeInt(average, 0, 65535, 0, 100));
}

TShapingPage::TShapingPage(QWidget *parent) : TDevicePage(parent)
{
    AskName = [](const QString &title, const QString &prompt, QString &value) {
        return ShowInputBox(title, prompt, value);
    };
    // Starts empty; CreatePresetGroup loads the saved names.
    m_presets.SetItems({});
}

TShapingChart *TShapingPage::CreateChart(const QString &chartName)
{
    m_chart = new TShapingChart(this);
    m_chart->setObjectName(chartName);
    m_chart->SetupShapingChart(ShapingYMax);
    return m_chart;
}

QGroupBox *TShapingPage::CreatePresetGroup(const QString &groupName, const TPresetNames &names)
{
    auto *group = new QGroupBox(QStringLiteral("Shaping Presets"), this);
    group->setObjectName(groupName);
    m_presetCombo = new QComboBox(group);
    // Names come from the page, so each page's controls are distinct, and Guard labels are built
    // from them ("Change", "Click").
    m_presetCombo->setObjectName(QString::fromLatin1(names.Selector));
    m_presetCombo->setMinimumContentsLength(16);
    const auto button = [group](const char *name, const QString &caption) {
        auto *b = new QPushButton(caption, group);
        b->setObjectName(QString::fromLatin1(name));
        return b;
    };
    m_renameButton = button(names.Rename, QStringLiteral("Rename"));
    m_addButton = button(names.Add, QStringLiteral("Add"));
    m_deleteButton = button(names.Delete, QStringLiteral("Delete"));
    m_saveButton = button(names.Save, QStringLiteral("Save"));
    m_loadButton = button(names.Load, QStringLiteral("Load"));
    auto *grid = new QGridLayout(group);
    grid->addWidget(m_presetCombo, 0, 0, 1, 3);
    grid->addWidget(m_renameButton, 1, 0);
    grid->addWidget(m_addButton, 1, 1);
    grid->addWidget(m_deleteButton, 1, 2);
    grid->addWidget(m_loadButton, 2, 0);
    grid->addWidget(m_saveButton, 2, 1, 1, 2);

    // Names are loaded before None is selected and the model shown, so the combo opens on the full
    // list with None chosen.
    LoadPresetNames(m_presets, PresetSection());
    m_presets.SetItemIndex(ShapingPreset::None);
    ShowSelectorModel(m_presetCombo, &m_presets);
    // Only a user's choice loads the preset into the chart; a plain index change just refreshes
    // the controls.
    connect(&m_presets, &TDeviceSelector::Activated, this, [this](int) {
        Guard(m_presetCombo->objectName() + QStringLiteral("Change"), [this] { PresetsChange(); });
    });
    connect(&m_presets, &TDeviceSelector::ItemIndexChanged, this, [this](int) { UpdateControlStates(); });
    // Save and Load are not connected in this method.
    ConnectClick(m_addButton, &TShapingPage::AddPresetClick);
    ConnectClick(m_renameButton, &TShapingPage::RenamePresetClick);
    ConnectClick(m_deleteButton, &TShapingPage::DeletePresetClick);
    return group;
}

QProgressBar *TShapingPage::MakeBar(const QString &name, Qt::Orientation orientation)
{
    auto *bar = new QProgressBar(this);
    bar->setObjectName(name);
    bar->setRange(0, 100);
    bar->setValue(0);
    bar->setOrientation(orientation);
    return bar;
}

void TShapingPage::StartControlTimer()
{
    m_stateTimer = new TWakeTimer(this);
    m_stateTimer->setObjectName(QStringLiteral("ControlStateTimer"));
    m_stateTimer->setInterval(ControlStateMs);
    m_stateTimer->SetWokenByActivity(true);
    connect(m_stateTimer, &QTimer::timeout, this, [this] {
        Guard(QStringLiteral("UpdateControlStates"), [this] { UpdateControlStates(); });
        // Checked after the update, so the last state is applied before the timer idles.
        if (!isVisible() || !Device().HidDev())
            m_stateTimer->Idle();
    });
    m_stateTimer->Wake();
    // At once, so the controls are right before the first tick 200 ms later.
    UpdateControlStates();
}

void TShapingPage::PresetsChange()
{
    // When no curve comes back, the chart keeps its points and stays unmarked.
    if (auto points = FillShapingChart(m_presets, PresetId(), ShapingYMax, ShapingPoints)) {
        m_chart->SetPoints(*points);
        // Marks the chart as holding a curve to send.
        MarkRecordRead(CurveRecord);
    }
    UpdateControlStates();
}

void TShapingPage::AddPresetClick()
{
    // Unlike Rename and Delete, this returns without refreshing the controls.
    if (PresetSection().isEmpty())
        return;
    AddPreset(m_chart->Points(), m_presets, PresetSection(), PresetId(), AskName);
    UpdateControlStates();
}

void TShapingPage::RenamePresetClick()
{
    if (!PresetSection().isEmpty())
        RenamePreset(m_presets, PresetSection(), AskName);
    UpdateControlStates();
}

void TShapingPage::DeletePresetClick()
{
    if (!PresetSection().isEmpty())
        DeletePreset(m_presets, PresetSection(), PresetId());
    UpdateControlStates();
}

void TShapingPage::SendShapingCurve(std::uint8_t profile, const QString &identifier)
{
    const TCurvePoints points = m_chart->Points();
    // Rejects, for example, a chart emptied by ClearAll.
    if (points.size() != ShapingPoints) {
        LogMsg(LogLevel::Warn, QStringLiteral("Invalid number of chart points"), true);
        return;
    }
    const TShapingConfig rec = CurveToConfig(points);
    LogMsg(LogLevel::Debug,
           QStringLiteral("[Save") + identifier + QStringLiteral("]") + Trec4Json<TShapingConfig>::Rec2J(rec),
           false);
    // The curve is sent before the preset is saved; only user presets are saved, in slot index -
    // FirstUser, so FirstUser + 2 goes to slot 2.
    Device().Send(BuildShapingUpload(rec, profile, Obj()), identifier, false);
    const int index = m_presets.ItemIndex();
    if (index >= ShapingPreset::FirstUser && !PresetId().isEmpty())
        SaveChartPreset(points, index - ShapingPreset::FirstUser, PresetId());
}

void TShapingPage::HandleShapingVersionReply(const TJvHidDevicePtr &HidDev,
                                             std::span<const std::uint8_t> data)
{
    TvDevice &dev = Device();
    // The reply is parsed only when a version request is pending.
    if (dev.Requests.Contains(TReqId::FWVersion)) {
        // The version text as the wheel base's is made: a reply out of bounds is captured as
        // "[IN][INVALID]", one too short to read is logged as "ParseVersion-..." and leaves the text.
        QString text = dev.VersionString();
        // Without a device handle the product id passed is 0.
        const std::uint16_t pid = HidDev ? HidDev->Attributes().ProductID : 0;
        ParseVersionReport(pid, ReplyReportId, text, static_cast<std::uint16_t>(data.size()), data.data());
        // The record is set only when the whole payload is present; the text is stored either way.
        if (data.size() >= PayloadBegin + PayloadSizeOf<TVersionReport>)
            dev.SetVersion(GetRecord<TVersionReport>(data.data() + PayloadBegin));
        dev.SetVersionString(text);
        dev.Requests.Remove(TReqId::FWVersion);
    }
    // Also when nobody waited for it or it was unusable: the chain behind it must not stall.
    dev.SendQueue(TReqId::FWVersion, Obj());
}

bool TShapingPage::PostCurveReply(const TJvHidDevicePtr &HidDev, std::span<const std::uint8_t> data,
                                  const QString &tag, std::function<bool()> stillShown,
                                  std::atomic<std::uint16_t> *words[3], QLabel *minLabel, QLabel *maxLabel)
{
    if (!HasPayload(data, PayloadSizeOf<TShapingConfig>, "curve reply"))
        return false;
    const auto rec = GetRecord<TShapingConfig>(data.data() + PayloadBegin);
    TPacketLogger<TShapingConfig>::Log(rec, CaptureTag(HidDev, tag), ReplyReportId, data.data(),
                                       static_cast<std::uint16_t>(data.size()),
                                       static_cast<int>(PayloadBegin), false);
    // rec and the three word pointers are copied into the lambda, so it needs neither data nor the
    // caller's words array once this returns.
    PostRecord(
        CurveRecord, HidDev,
        [this, rec, w0 = words[0], w1 = words[1], w2 = words[2], minLabel, maxLabel] {
            m_chart->SetPoints(ConfigToCurve(rec));
            minLabel->setText(QString::number(rec.CalRpt.AxisMin));
            maxLabel->setText(QString::number(rec.CalRpt.AxisMax));
            *w0 = rec.RBuf_Count;
            *w1 = rec.InitAxisMin;
            *w2 = rec.InitAxisMax;
        },
        std::move(stillShown));
    return true;
}

void TShapingPage::PostCalibrationReply(const TJvHidDevicePtr &HidDev, std::span<const std::uint8_t> data,
                                        const QString &tag, QLabel *minLabel, QLabel *maxLabel)
{
    if (!HasPayload(data, PayloadSizeOf<TCalibrationReport>, "calibration reply"))
        return;
    const auto rec = GetRecord<TCalibrationReport>(data.data() + PayloadBegin);
    TPacketLogger<TCalibrationReport>::Log(rec, CaptureTag(HidDev, tag), ReplyReportId, data.data(),
                                           static_cast<std::uint16_t>(data.size()),
                                           static_cast<int>(PayloadBegin), false);
    // Unlike the curve reply, this posts with no stillShown check.
    PostToPage([rec, minLabel, maxLabel] {
        minLabel->setText(QString::number(rec.AxisMin));
        maxLabel->setText(QString::number(rec.AxisMax));
    });
}

void TShapingPage::ShowNoLiveValues(std::initializer_list<QProgressBar *> bars, QLabel *minLabel,
                                    QLabel *maxLabel)
{
    for (QProgressBar *bar : bars)
        bar->setValue(bar->minimum());
    m_chart->TraceSeries()->clear();
    // With m_traceShown at 0, the next RepaintTrace pushes up to 21 averages, the whole ring.
    m_traceShown = 0;
    minLabel->setText(QStringLiteral("0"));
    maxLabel->setText(QStringLiteral("0"));
    if (Showing())
        emit LiveReadout(QString());
}

void TShapingPage::EnableDeviceActions(bool held)
{
    TDevicePage::EnableDeviceActions(held);
    // At once, not on the next tick of the control timer.
    UpdateControlStates();
}

void TShapingPage::RepaintTrace(std::uint64_t pushes, const std::array<std::uint16_t, ShapingPoints> &ring)
{
    if (pushes == m_traceShown)
        return;
    // With m_traceShown 10 and pushes 13, fresh is 3 and ring[10], ring[11], ring[12] are pushed;
    // with 40 new, only the last 21 are, the ring holding no more.
    const std::uint64_t fresh = std::min<std::uint64_t>(pushes - m_traceShown, ShapingPoints);
    // Updated before the setting check, so with animation off the averages are dropped, not kept
    // for later.
    m_traceShown = pushes;
    const TBrimConfig *config = ConfigFile();
    // With no config file the trace is drawn.
    if (config && !config->Read(Keys::General::EnableGraphAnimationEffect))
        return;
    for (std::uint64_t k = fresh; k > 0; --k)
        m_chart->PushChartSample(ring[(pushes - k) % ShapingPoints]);
}
