/*
 * Builds the handbrake page: a device selector, a preset group, a curve chart, a vertical force
 * bar and a calibration group, and registers the handbrake family so its selector, request chain
 * and device object are handled by the shared shaping page. HandleLiveReport decodes each live
 * report into m_live, and RepaintLive paints only when that state's sequence is newer than
 * m_liveShown. HandleReply routes replies by kind to the version, curve or calibration handling.
 * Calibration toggles over two clicks of one button, and CancelCalibration, when the handbrake is
 * removed, ends it without sending anything.
 */
#include "Pages/fHandbrake.h"

#include "Devices/uDeviceEventIntf.h"
#include "Devices/uPacketSender.h"
#include "Foundation/uConfig.h"
#include "Foundation/uLog.h"
#include "Foundation/uUtils.h"
#include "Pages/uShapingChart.h"
#include "Platform/uDebugger.h"

#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

namespace {

// Ids a developer's test controller answers to while a debugger is attached.
constexpr std::array<std::uint32_t, 1> TestModeHandbrakeIds = {0x028E};

} // namespace

TFrameHandbrake::TFrameHandbrake(QWidget *parent) : TShapingPage(parent)
{
    setObjectName(QStringLiteral("FrameHandbrake"));

    auto *deviceGroup =
        CreateDeviceGroup(this, QStringLiteral("gHandbrakeDevice"), QStringLiteral("cHandbrakeSelector"),
                          QStringLiteral("eHBAttributes"), cHandbrakeSelector, eHBAttributes);
    auto *presetGroup = CreatePresetGroup(QStringLiteral("gHandbrakePresets"),
                                          {"cHandbrakePresets", "bRenameHBPreset", "bAddHBPreset",
                                           "bDeleteHBPreset", "bSaveHandbrakePreset", "bLoadHBPreset"});
    // The shared preset group's widgets are copied into this page's named fields, so the handlers
    // and UpdateControlStates reach them by the page's own names.
    cHandbrakePresets = m_presetCombo;
    bRenameHBPreset = m_renameButton;
    bAddHBPreset = m_addButton;
    bDeleteHBPreset = m_deleteButton;
    bSaveHandbrakePreset = m_saveButton;
    bLoadHBPreset = m_loadButton;

    HBChart = CreateChart(QStringLiteral("HBChart"));
    pHBForceBar = MakeBar(QStringLiteral("pHBForceBar"), Qt::Vertical);
    pHBForceBar->setMinimumHeight(200);

    auto *calibGroup = new QGroupBox(QStringLiteral("Calibration"), this);
    calibGroup->setObjectName(QStringLiteral("gHandbrakeCalibration"));
    bCalibHandbrake = new QPushButton(QStringLiteral("Calibrate"), calibGroup);
    bCalibHandbrake->setObjectName(QStringLiteral("bCalibHandbrake"));
    HBRxMin = new QLabel(QStringLiteral("0"), calibGroup);
    HBRxMin->setObjectName(QStringLiteral("HBRxMin"));
    HBRxMax = new QLabel(QStringLiteral("0"), calibGroup);
    HBRxMax->setObjectName(QStringLiteral("HBRxMax"));
    auto *calibGrid = new QGridLayout(calibGroup);
    calibGrid->addWidget(bCalibHandbrake, 0, 0, 1, 4);
    calibGrid->addWidget(new QLabel(QStringLiteral("Min"), calibGroup), 1, 0);
    calibGrid->addWidget(HBRxMin, 1, 1);
    calibGrid->addWidget(new QLabel(QStringLiteral("Max"), calibGroup), 1, 2);
    calibGrid->addWidget(HBRxMax, 1, 3);

    auto *left = new QVBoxLayout();
    left->addWidget(deviceGroup);
    left->addWidget(presetGroup);
    left->addWidget(calibGroup);
    left->addStretch(1);
    auto *outer = new QHBoxLayout(this);
    outer->addLayout(left);
    outer->addWidget(HBChart, 1);
    outer->addWidget(pHBForceBar);

    TFamilySetup setup;
    setup.Type = TDeviceType::typHandbrake;
    // The test ids are added only while a debugger is attached; otherwise only HandbrakeIds select
    // a device.
    setup.ProductIds = {HandbrakeIds};
    if (IsDebuggerPresent())
        setup.ProductIds.push_back(TestModeHandbrakeIds);
    setup.Selector = cHandbrakeSelector;
    setup.Placeholder = QStringLiteral("Select Handbrake");
    setup.VidPid = eHBAttributes;
    setup.Obj = TObj::Handbrake;
    // The chain asks for the firmware version first, then the shaping curve; their answers come
    // back to HandleReply as the Version and Shaping kinds.
    setup.Chain = {ChainStep(TCmdDevice::Handbrake, "RFWVer"),
                   ChainStep(TCmdDevice::Handbrake, "RHBShaping")};
    setup.Global = &HandbrakeDevice;
    InitFamily(std::move(setup));
    RepaintOn(m_live);
    // The live trace is sized from the configured sampling rate at creation; ShowNoDevice reads
    // the rate again when it resets the state.
    const int rate = Config.GraphSamplingRate.load();
    m_live.Update([rate](TShapingLive<1> &s) { s.Init(rate); });

    ConnectClick(bLoadHBPreset, &TFrameHandbrake::bLoadHBPresetClick);
    ConnectClick(bSaveHandbrakePreset, &TFrameHandbrake::bSaveHandbrakePresetClick);
    ConnectClick(bCalibHandbrake, &TFrameHandbrake::bCalibHandbrakeClick);

    // Save sends the chart's curve: the handbrake's own or a preset chosen, never one left from
    // another device or a reply that did not come.
    GateOnRecords({CurveRecord}, {bSaveHandbrakePreset});
    StartControlTimer();
    for (QObject *component : findChildren<QObject *>())
        RegisterTimerInterval(objectName(), component);
}

TFrameHandbrake::~TFrameHandbrake()
{
    DetachDevice();
}

void TFrameHandbrake::ReloadPresetNames()
{
    LoadPresetNames(m_presets, PresetSection());
    // The Add, Rename and Delete enabling depends on the selected preset index, so it is evaluated
    // again after the list is refilled.
    UpdateControlStates();
}

void TFrameHandbrake::bLoadHBPresetClick()
{
    // Clears the preset selection, then asks the device for its stored curve; the answer arrives
    // in HandleReply as a Shaping kind.
    m_presets.SetItemIndex(ShapingPreset::None);
    const TCommandSpec &spec = CommandSpec(TCmdDevice::Handbrake, "RHBShaping");
    Device().Recv(spec.ProfileID, spec.RequestType, Obj(), spec.RequestID, QStringLiteral("RHBShaping"));
}

void TFrameHandbrake::bSaveHandbrakePresetClick()
{
    // Save is enabled only once the curve record is present, as set up by GateOnRecords in the
    // constructor.
    SendShapingCurve(HandbrakeShapingProfile, QStringLiteral("Handbrake"));
}

void TFrameHandbrake::bCalibHandbrakeClick()
{
    TvDevice &dev = Device();
    // First click: m_calibDev keeps the handbrake being calibrated, so that CancelCalibration can
    // tell whether the removed device is this one; the device is flagged Calibrating and the
    // button reads Finish.
    if (!m_calibrating) {
        m_calibrating = true;
        m_calibDev = dev.HidDev();
        dev.Calibrating = true;
        bCalibHandbrake->setText(QStringLiteral("Finish"));
        dev.Send(BuildFromSpec(CommandSpec(TCmdDevice::Handbrake, "ACalibrate")),
                 QStringLiteral("ACalibrate"), false);
    } else {
        // Second click: the local state goes back to idle first, then the finish command goes to
        // the same device object.
        EndCalibration();
        dev.Send(BuildFromSpec(CommandSpec(TCmdDevice::Handbrake, "ACalibrateFin")),
                 QStringLiteral("ACalibrateFin"), false);
    }
}

// Shared by Finish and by cancellation: clears the page's flag and the device's Calibrating flag,
// drops the held device pointer and restores the button's caption.
void TFrameHandbrake::EndCalibration()
{
    m_calibrating = false;
    m_calibDev.reset();
    Device().Calibrating = false;
    bCalibHandbrake->setText(QStringLiteral("Calibrate"));
}

void TFrameHandbrake::CancelCalibration()
{
    // Another handbrake leaving is no reason to stop this calibration.
    if (!m_calibrating || (m_calibDev && m_calibDev->IsPluggedIn()))
        return;
    LogMsg(LogLevel::Info, QStringLiteral("Handbrake calibration canceled."), true);
    EndCalibration();
}

void TFrameHandbrake::ShowNoDevice()
{
    // The state is replaced by a fresh one and then m_liveShown is moved to its sequence, so
    // RepaintLive finds nothing newer and does not paint the reset state over the no-value
    // display.
    const int rate = Config.GraphSamplingRate.load();
    m_live.Update([rate](TShapingLive<1> &s) {
        s = TShapingLive<1>{};
        s.Init(rate);
    });
    m_liveShown = m_live.Sequence();
    ShowNoLiveValues({pHBForceBar}, HBRxMin, HBRxMax);
}

void TFrameHandbrake::UpdateControlStates()
{
    // Calibrate, the preset list and Load need a present device; Add needs an index above 0, and
    // Rename and Delete need a user preset. For example, at index 0 Add is disabled, and at any
    // index below FirstUser Rename and Delete are disabled.
    const bool present = Device().HidDev() != nullptr;
    const int preset = m_presets.ItemIndex();
    bCalibHandbrake->setEnabled(present);
    cHandbrakePresets->setEnabled(present);
    bLoadHBPreset->setEnabled(present);
    bAddHBPreset->setEnabled(preset > 0);
    bRenameHBPreset->setEnabled(preset >= ShapingPreset::FirstUser);
    bDeleteHBPreset->setEnabled(preset >= ShapingPreset::FirstUser);
}

void TFrameHandbrake::HandleLiveReport(const TJvHidDevicePtr &, std::span<const std::uint8_t> data)
{
    const auto rep = THandbrake::Decode(data);
    // A report that does not decode is dropped before it reaches the rate statistics.
    if (!rep)
        return;
    Device().Stats.IncCounter();
    Device().Stats.CalcRate();
    // The counter, bar and trace change in one Update, so a repaint sees all of them from the same
    // report.
    m_live.Update([&rep](TShapingLive<1> &s) {
        ++s.Reports;
        s.FeedBar(0, rep->RX);
        s.HasAxis = true;
        s.FeedTrace(rep->RX);
    });
}

void TFrameHandbrake::RepaintLive()
{
    TShapingLive<1> live;
    // Nothing is painted when no newer state exists, or when the state has had no report yet, as
    // right after ShowNoDevice.
    if (!m_live.TakeIfNewer(live, m_liveShown) || live.Reports == 0)
        return;
    // A negative percent leaves the bar at its previous value.
    if (live.BarPercent[0] >= 0)
        pHBForceBar->setValue(live.BarPercent[0]);
    emit LiveReadout(QString::number(live.AxisValue));
    RepaintTrace(live.TracePushes, live.TraceRing);
}

void TFrameHandbrake::HandleReply(const TJvHidDevicePtr &HidDev, std::uint8_t kind,
                                  std::span<const std::uint8_t> data)
{
    TvDevice &dev = Device();
    switch (kind) {
    case THandbrakeKind::Version:
    case THandbrakeKind::VersionAlt:
        HandleShapingVersionReply(HidDev, data);
        return;
    case THandbrakeKind::Shaping:
    case THandbrakeKind::ShapingAlt:
        // A curve reply goes into the three shared atomics only while a Config request is pending.
        // Once PostCurveReply accepts it the request is removed, so later shaping replies leave
        // those values alone.
        if (dev.Requests.Contains(TReqId::Config)) {
            static std::atomic<std::uint16_t> *words[3] = {&HandbrakeRBufCount, &HandbrakeInitAxisMin,
                                                           &HandbrakeInitAxisMax};
            if (PostCurveReply(
                    HidDev, data, QStringLiteral("HCONF"), [] { return true; }, words, HBRxMin, HBRxMax))
                dev.Requests.Remove(TReqId::Config);
        }
        // The queue is pumped after every shaping reply, whether or not it was accepted.
        dev.SendQueue(TReqId::Config, Obj());
        return;
    case THandbrakeKind::Calibration:
        PostCalibrationReply(HidDev, data, QStringLiteral("HCALIB"), HBRxMin, HBRxMax);
        return;
    // Other kinds are ignored.
    default:
        return;
    }
}
