/*
 * Builds and runs the pedal page: device selector and axis chooser, shaping presets and chart,
 * calibration, per-axis enables, dead zones and four live bars. Decoded live reports are folded
 * into m_live by the report handler, and RepaintLive draws a snapshot only when its sequence is
 * newer than the one last shown. Replies are dispatched by kind: axes and dead-zone records are
 * shown through PostRecord, and each handled reply kind then calls SendQueue so the next queued
 * request goes out. Choosing an axis clears the chart and asks for that axis's curve under request
 * id ShapingBase + axis. The curve reply is matched by that id, not by the current selection.
 * Calibration is a two-click toggle that locks the axis, curve and preset controls until it ends
 * or the calibrated device is unplugged.
 */
#include "Pages/fPedal.h"

#include "Devices/uDeviceEventIntf.h"
#include "Devices/uPacketSender.h"
#include "Foundation/uBrimJson.h"
#include "Foundation/uConfig.h"
#include "Foundation/uLog.h"
#include "Foundation/uUtils.h"
#include "Pages/uShapingChart.h"
#include "Services/uGroupBoxEx.h"
#include "Services/uRangeSlider.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSlider>
#include <QSpinBox>
#include <QVBoxLayout>

#include <algorithm>

namespace {

// The bars in live-state order: RX, RY, RZ, Z (axis index - 1).
constexpr int AxisCount = 4;

// A value label with its object name set so it can be found by name; the 48-pixel minimum width
// leaves room for the calibration range numbers shown in it.
QLabel *MakeValue(const QString &name, const QString &text, QWidget *parent)
{
    auto *l = new QLabel(text, parent);
    l->setObjectName(name);
    l->setMinimumWidth(48);
    return l;
}

} // namespace

// Builds the widgets into three columns (controls, chart with dead zones, bars), registers the
// pedal family with its refresh chain, wires the handlers and ties controls to the records they
// edit.
TFramePedal::TFramePedal(QWidget *parent) : TShapingPage(parent)
{
    setObjectName(QStringLiteral("FramePedal"));

    auto *deviceGroup =
        CreateDeviceGroup(this, QStringLiteral("gPedalDevice"), QStringLiteral("cPedalSelector"),
                          QStringLiteral("ePedalAttributes"), cPedalSelector, ePedalAttributes);
    // Index 0 is the "Select Axis" placeholder; indices 1 to 4 (throttle, brake, clutch,
    // handbrake) become m_axis and the axis number sent to the device.
    cPedalAxis = new QComboBox(deviceGroup);
    cPedalAxis->setObjectName(QStringLiteral("cPedalAxis"));
    cPedalAxis->addItems({QStringLiteral("Select Axis"), QStringLiteral("Throttle"), QStringLiteral("Brake"),
                          QStringLiteral("Clutch"), QStringLiteral("Handbrake")});
    // The axis goes under the selector: in one row the three leave the chart too little room at
    // the window's size.
    delete deviceGroup->layout();
    // The layout CreateDeviceGroup installed is deleted just before this line, because a widget
    // holds only one layout and Qt will not install a second over it.
    auto *deviceGrid = new QGridLayout(deviceGroup);
    deviceGrid->addWidget(cPedalSelector, 0, 0);
    deviceGrid->addWidget(ePedalAttributes, 0, 1);
    deviceGrid->addWidget(cPedalAxis, 1, 0);
    deviceGrid->setColumnStretch(0, 1);

    // The preset widgets are created into the base page's m_ members; they are copied into this
    // page's named fields below.
    auto *presetGroup = CreatePresetGroup(QStringLiteral("gPedalPresets"),
                                          {"cPedalPresets", "bRenamePPreset", "bAddPPreset", "bDeletePPreset",
                                           "bSavePedalPreset", "bLoadPedalPreset"});
    cPedalPresets = m_presetCombo;
    bRenamePPreset = m_renameButton;
    bAddPPreset = m_addButton;
    bDeletePPreset = m_deleteButton;
    bSavePedalPreset = m_saveButton;
    bLoadPedalPreset = m_loadButton;
    bConfigAxes = new QPushButton(QStringLiteral("Configure Axes"), presetGroup);
    bConfigAxes->setObjectName(QStringLiteral("bConfigAxes"));
    bConfigAxes->hide(); // the axes dialog is reached from the menus

    auto *barGroup = new QGroupBox(QStringLiteral("Axes"), this);
    barGroup->setObjectName(QStringLiteral("gPedalBars"));
    auto *barRow = new QHBoxLayout(barGroup);
    // Each entry ties a bar field to its object name and caption, in live-state order, so bar k
    // here is the bar that FeedBar(k) and BarPercent[k] drive.
    const struct
    {
        QProgressBar **bar;
        const char *name;
        const char *caption;
    } bars[] = {{&PedalRX, "PedalRX", "Throttle"},
                {&PedalRY, "PedalRY", "Brake"},
                {&PedalRZ, "PedalRZ", "Clutch"},
                {&PedalZ, "PedalZ", "Handbrake"}};
    // Each bar sits in its own column, stretched above its caption and centred.
    for (const auto &b : bars) {
        auto *column = new QVBoxLayout();
        *b.bar = MakeBar(QString::fromLatin1(b.name), Qt::Vertical);
        (*b.bar)->setMinimumHeight(160);
        column->addWidget(*b.bar, 1, Qt::AlignHCenter);
        column->addWidget(new QLabel(QString::fromLatin1(b.caption), barGroup), 0, Qt::AlignHCenter);
        barRow->addLayout(column);
    }

    PedalChart = CreateChart(QStringLiteral("PedalChart"));

    // A click on the caption's icon shows how to calibrate (the main window's hint).
    auto *calibGroup = new TBrimGroupBox(QStringLiteral("Calibration"), this);
    calibGroup->setObjectName(QStringLiteral("gPedalCalibration"));
    calibGroup->SetCaptionIconShown(true);
    bCalibPedal = new QPushButton(QStringLiteral("Calibrate"), calibGroup);
    bCalibPedal->setObjectName(QStringLiteral("bCalibPedal"));
    PedalAxisMin = MakeValue(QStringLiteral("PedalAxisMin"), QStringLiteral("0"), calibGroup);
    PedalAxisMax = MakeValue(QStringLiteral("PedalAxisMax"), QStringLiteral("0"), calibGroup);
    // The 0 to 65535 range keeps the typed values inside the uint16_t casts made in
    // bSetPedalMinMaxClick.
    edtSetPedalMin = new QSpinBox(calibGroup);
    edtSetPedalMin->setObjectName(QStringLiteral("edtSetPedalMin"));
    edtSetPedalMin->setRange(0, 65535);
    edtSetPedalMin->setValue(0);
    // The maximum starts at 65535, so the default manual range is the full span 0 to 65535.
    edtSetPedalMax = new QSpinBox(calibGroup);
    edtSetPedalMax->setObjectName(QStringLiteral("edtSetPedalMax"));
    edtSetPedalMax->setRange(0, 65535);
    edtSetPedalMax->setValue(65535);
    bSetPedalMinMax = new QPushButton(QStringLiteral("Set"), calibGroup);
    bSetPedalMinMax->setObjectName(QStringLiteral("bSetPedalMinMax"));
    auto *calibGrid = new QGridLayout(calibGroup);
    calibGrid->addWidget(bCalibPedal, 0, 0);
    calibGrid->addWidget(new QLabel(QStringLiteral("Min"), calibGroup), 0, 1);
    calibGrid->addWidget(PedalAxisMin, 0, 2);
    calibGrid->addWidget(new QLabel(QStringLiteral("Max"), calibGroup), 0, 3);
    calibGrid->addWidget(PedalAxisMax, 0, 4);
    // The spanning row separates the two ways to set the range: Calibrate by moving the pedal, or
    // type Min and Max and press Set.
    calibGrid->addWidget(new QLabel(QStringLiteral("--OR--"), calibGroup), 1, 0, 1, 5, Qt::AlignHCenter);
    calibGrid->addWidget(edtSetPedalMin, 2, 0, 1, 2);
    calibGrid->addWidget(edtSetPedalMax, 2, 2, 1, 2);
    calibGrid->addWidget(bSetPedalMinMax, 2, 4);

    auto *axesGroup = new QGroupBox(QStringLiteral("Configure Axes"), this);
    axesGroup->setObjectName(QStringLiteral("gConfigureAxes"));
    auto *axesGrid = new QGridLayout(axesGroup);
    const struct
    {
        QCheckBox **box;
        const char *name;
        const char *caption;
    } checks[] = {{&chkEnableRX, "chkEnableRX", "Enable Throttle"},
                  {&chkEnableRY, "chkEnableRY", "Enable Brake"},
                  {&chkEnableRZ, "chkEnableRZ", "Enable Clutch"},
                  {&chkEnableZ, "chkEnableZ", "Enable Handbrake"}};
    int row = 0;
    for (const auto &c : checks) {
        *c.box = new QCheckBox(QString::fromLatin1(c.caption), axesGroup);
        (*c.box)->setObjectName(QString::fromLatin1(c.name));
        // Places the four switches two per row: index 0 goes to (0,0), 1 to (0,1), 2 to (1,0), 3
        // to (1,1); Save then goes below, at (2,1).
        axesGrid->addWidget(*c.box, row / 2, row % 2);
        ++row;
    }
    bSaveAxes = new QPushButton(QStringLiteral("Save"), axesGroup);
    bSaveAxes->setObjectName(QStringLiteral("bSaveAxes"));
    axesGrid->addWidget(bSaveAxes, 2, 1);

    auto *dzGroup = new QGroupBox(QStringLiteral("Deadzone"), this);
    dzGroup->setObjectName(QStringLiteral("gDeadzone"));
    auto *dzGrid = new QGridLayout(dzGroup);
    const struct
    {
        TRangeSlider **range;
        const char *name;
        const char *caption;
    } zones[] = {{&RXDz, "RXDz", "Throttle"},
                 {&RYDz, "RYDz", "Brake"},
                 {&RZDz, "RZDz", "Clutch"},
                 {&ZDz, "ZDz", "Handbrake"}};
    row = 0;
    for (const auto &z : zones) {
        *z.range = TRangeSlider::CreatePercent(QString::fromLatin1(z.name), dzGroup);
        dzGrid->addWidget(new QLabel(QString::fromLatin1(z.caption), dzGroup), row, 0);
        dzGrid->addWidget(*z.range, row, 1);
        ++row;
    }
    // The brake limit is a single percent from 0 to 100, starting at 100, and is converted to raw
    // like the dead zones.
    RYLimit = new QSlider(Qt::Horizontal, dzGroup);
    RYLimit->setObjectName(QStringLiteral("RYLimit"));
    RYLimit->setRange(0, 100);
    RYLimit->setValue(100);
    dzGrid->addWidget(new QLabel(QStringLiteral("Brake Limit"), dzGroup), row, 0);
    dzGrid->addWidget(RYLimit, row, 1);
    ++row;
    bSaveDeadZone = new QPushButton(QStringLiteral("Save"), dzGroup);
    bSaveDeadZone->setObjectName(QStringLiteral("bSaveDeadZone"));
    bReloadDz = new QPushButton(QStringLiteral("Reload"), dzGroup);
    bReloadDz->setObjectName(QStringLiteral("bReloadDz"));
    auto *dzButtons = new QHBoxLayout();
    dzButtons->addWidget(bReloadDz);
    dzButtons->addWidget(bSaveDeadZone);
    dzGrid->addLayout(dzButtons, row, 1);

    // The left column stacks the device, preset, calibration and axes groups over a stretch; the
    // middle column gives the chart all spare height; the bars take the right edge.
    auto *left = new QVBoxLayout();
    left->addWidget(deviceGroup);
    left->addWidget(presetGroup);
    left->addWidget(calibGroup);
    left->addWidget(axesGroup);
    left->addStretch(1);
    auto *middle = new QVBoxLayout();
    middle->addWidget(PedalChart, 1);
    middle->addWidget(dzGroup);
    auto *outer = new QHBoxLayout(this);
    outer->addLayout(left);
    outer->addLayout(middle, 1);
    outer->addWidget(barGroup);

    // Both pedal and wheel-base product ids are accepted. On refresh the chain asks, in order, for
    // the firmware version, the axis switches and the dead zones.
    TFamilySetup setup;
    setup.Type = TDeviceType::typPedal;
    setup.ProductIds = {PedalIds, WheelBaseIds};
    setup.Selector = cPedalSelector;
    setup.Placeholder = QStringLiteral("Select Pedal");
    setup.VidPid = ePedalAttributes;
    setup.Obj = TObj::Pedals;
    setup.Chain = {ChainStep(TCmdDevice::Pedals, "RFWVer"), ChainStep(TCmdDevice::Pedals, "RPedalAxes"),
                   ChainStep(TCmdDevice::Pedals, "RPedalDz")};
    setup.Global = &PedalDevice;
    InitFamily(std::move(setup));
    RepaintOn(m_live);
    // The live state is set up with the configured graph sampling rate before any report arrives;
    // ShowNoDevice repeats this whenever the device goes away.
    const int rate = Config.GraphSamplingRate.load();
    m_live.Update([rate](TShapingLive<4> &s) { s.Init(rate); });

    // activated is emitted only for a user's choice, so the setCurrentIndex(0) in RefreshDevice
    // does not run cPedalAxisChange again.
    connect(cPedalAxis, &QComboBox::activated, this,
            [this] { Guard(QStringLiteral("cPedalAxisChange"), [this] { cPedalAxisChange(); }); });
    ConnectClick(bLoadPedalPreset, &TFramePedal::RequestPedalShaping);
    ConnectClick(bSavePedalPreset, &TFramePedal::bSavePedalPresetClick);
    ConnectClick(bCalibPedal, &TFramePedal::bCalibPedalClick);
    ConnectClick(bSaveAxes, &TFramePedal::bSaveAxesClick);
    ConnectClick(bSaveDeadZone, &TFramePedal::bSaveDeadZoneClick);
    ConnectClick(bReloadDz, &TFramePedal::bReloadDzClick);
    ConnectClick(bSetPedalMinMax, &TFramePedal::bSetPedalMinMaxClick);
    // The range rule runs once an edit is finished (Enter, focus out, an arrow step), not on every
    // keystroke: typing 60000 would otherwise pass through 6, 60 ... and end as the minimum + 1.
    for (QSpinBox *edit : {edtSetPedalMin, edtSetPedalMax}) {
        edit->setKeyboardTracking(false);
        // valueChanged also fires for the setValue in edtSetPedalMinMaxChange; that second pass
        // finds Max above Min and changes nothing.
        connect(edit, &QSpinBox::valueChanged, this, [this] {
            Guard(QStringLiteral("edtSetPedalMinMaxChange"), [this] { edtSetPedalMinMaxChange(); });
        });
    }

    // Save sends the chart's curve: the axis's own or a preset chosen for it.
    GateOnRecords({CurveRecord}, {bSavePedalPreset});
    // The axis switches and their Save open only after an axes reply has been shown, and the
    // dead-zone controls only after a dead-zone reply.
    GateOnRecords({TPedalKind::Axes}, {chkEnableRX, chkEnableRY, chkEnableRZ, chkEnableZ, bSaveAxes});
    GateOnRecords({TPedalKind::DeadZone}, {RXDz, RYDz, RZDz, ZDz, RYLimit, bSaveDeadZone});
    StartControlTimer();
    // Every child object, the page's layouts and widgets included, is registered under this page's
    // object name.
    for (QObject *component : findChildren<QObject *>())
        RegisterTimerInterval(objectName(), component);
}

// The device is detached while the page's members still exist.
TFramePedal::~TFramePedal()
{
    DetachDevice();
}

// Ignored while the page is hidden. After the base refresh, the axis returns to the placeholder
// and the preset list is loaded with an empty section. The chart is cleared and the curve record
// forgotten, which closes the Save gate until a curve arrives again.
void TFramePedal::RefreshDevice(bool Silent)
{
    if (!Showing())
        return;
    TShapingPage::RefreshDevice(Silent);
    // A new device: no axis, no curve until one is chosen.
    cPedalAxis->setCurrentIndex(0);
    m_axis = 0;
    LoadPresetNames(m_presets, QString());
    m_presets.SetItemIndex(ShapingPreset::None);
    PedalChart->ClearAll();
    ForgetRecord(CurveRecord);
    UpdateControlStates();
}

void TFramePedal::cPedalAxisChange()
{
    // std::max guards against -1, the index an empty combo box reports.
    const int axis = std::max(0, cPedalAxis->currentIndex());
    m_axis = axis;
    PedalChart->ClearAll();
    // Forgetting the curve record closes the Save gate, so a curve from the previous axis can't be
    // sent under the new one.
    ForgetRecord(CurveRecord);
    LoadPresetNames(m_presets, PresetSection());
    m_presets.SetItemIndex(ShapingPreset::None);
    // With the placeholder chosen, the three shared curve values are zeroed; for a real axis the
    // curve is requested, and its reply fills them in.
    if (axis <= 0) {
        PedalRBufCount = 0;
        PedalInitAxisMin = 0;
        PedalInitAxisMax = 0;
    } else {
        RequestPedalShaping();
    }
    UpdateControlStates();
}

// Sends the axis as the profile byte and ShapingBase + axis as the request id; for the brake (axis
// 2) the id is ShapingBase + 2, which HandleCurveReply turns back into axis 2.
void TFramePedal::RequestPedalShaping()
{
    const int axis = m_axis.load();
    // Without an axis the request id would be 242, the handbrake's and the configuration's id.
    if (axis < 1 || axis > 4)
        return;
    // The preset choice returns to None because the chart will now show the device's own curve.
    m_presets.SetItemIndex(ShapingPreset::None);
    const TCommandSpec &spec = CommandSpec(TCmdDevice::Pedals, "RPShaping");
    Device().Recv(static_cast<std::uint8_t>(axis), spec.RequestType, Obj(),
                  static_cast<std::uint8_t>(TPedalReqId::ShapingBase + axis), QStringLiteral("RPShaping"));
}

// Sends whatever curve the chart holds, the axis's own or a loaded preset, to the selected axis;
// with no axis it only warns.
void TFramePedal::bSavePedalPresetClick()
{
    const int axis = m_axis.load();
    if (axis <= 0) {
        LogMsg(LogLevel::Warn, QStringLiteral("No axis selected."), true);
        return;
    }
    SendShapingCurve(static_cast<std::uint8_t>(axis), QStringLiteral("Pedal"));
}

// The first click starts calibration. It marks both the page and the device as calibrating,
// relabels the button "Finish", locks the axis controls and sends ACalibrate for the axis. The
// next click ends the state and sends ACalibrateFin for the axis selected at that time.
void TFramePedal::bCalibPedalClick()
{
    const int axis = m_axis.load();
    if (axis <= 0) {
        LogMsg(LogLevel::Warn, QStringLiteral("Please select an axis to calibrate"), true);
        return;
    }
    TvDevice &dev = Device();
    if (!m_calibrating) {
        m_calibrating = true;
        // The calibrated device is remembered so CancelCalibration can tell whether that one left.
        m_calibDev = dev.HidDev();
        dev.Calibrating = true;
        bCalibPedal->setText(QStringLiteral("Finish"));
        UpdateControlStates();
        dev.Send(
            BuildFromSpec(CommandSpec(TCmdDevice::Pedals, "ACalibrate"), static_cast<std::uint8_t>(axis)),
            QStringLiteral("ACalibrate"), false);
    } else {
        // The calibrating state is cleared and the controls unlocked before the finish command is
        // sent.
        EndCalibration();
        dev.Send(
            BuildFromSpec(CommandSpec(TCmdDevice::Pedals, "ACalibrateFin"), static_cast<std::uint8_t>(axis)),
            QStringLiteral("ACalibrateFin"), false);
    }
}

// Clears the page's and the device's calibrating flags and drops the remembered device. Then it
// restores the caption and re-evaluates the controls.
void TFramePedal::EndCalibration()
{
    m_calibrating = false;
    m_calibDev.reset();
    Device().Calibrating = false;
    bCalibPedal->setText(QStringLiteral("Calibrate"));
    UpdateControlStates();
}

// When no device was remembered, any call made during calibration ends it; when one was, it ends
// only if that device is no longer plugged in.
void TFramePedal::CancelCalibration()
{
    // Another pedal set leaving is no reason to stop this calibration.
    if (!m_calibrating || (m_calibDev && m_calibDev->IsPluggedIn()))
        return;
    LogMsg(LogLevel::Info, QStringLiteral("Pedal calibration canceled."), true);
    EndCalibration();
}

// Resets the live state to a fresh one at the current sampling rate. Marking its sequence as
// already shown keeps RepaintLive from drawing the empty state over the placeholders set next.
void TFramePedal::ShowNoDevice()
{
    const int rate = Config.GraphSamplingRate.load();
    m_live.Update([rate](TShapingLive<4> &s) {
        s = TShapingLive<4>{};
        s.Init(rate);
    });
    m_liveShown = m_live.Sequence();
    ShowNoLiveValues({PedalRX, PedalRY, PedalRZ, PedalZ}, PedalAxisMin, PedalAxisMax);
}

// The switches are read in record order RX, RY, RZ, Z (throttle, brake, clutch, handbrake).
TAxesState TFramePedal::ReadAxes() const
{
    return {chkEnableRX->isChecked(), chkEnableRY->isChecked(), chkEnableRZ->isChecked(),
            chkEnableZ->isChecked()};
}

void TFramePedal::ShowAxes(const TAxesState &rec)
{
    chkEnableRX->setChecked(rec.RX);
    chkEnableRY->setChecked(rec.RY);
    chkEnableRZ->setChecked(rec.RZ);
    chkEnableZ->setChecked(rec.Z);
}

// Each slider percent is converted to the device's raw value with PedalDeadZoneToRaw, the lower
// handle to Min and the upper to Max.
TDeadZone TFramePedal::ReadDeadZone() const
{
    TDeadZone rec;
    rec.RXMin = PedalDeadZoneToRaw(RXDz->Position1());
    rec.RXMax = PedalDeadZoneToRaw(RXDz->Position2());
    rec.RYMin = PedalDeadZoneToRaw(RYDz->Position1());
    rec.RYMax = PedalDeadZoneToRaw(RYDz->Position2());
    rec.RYLimit = PedalDeadZoneToRaw(RYLimit->value());
    rec.RZMin = PedalDeadZoneToRaw(RZDz->Position1());
    rec.RZMax = PedalDeadZoneToRaw(RZDz->Position2());
    rec.ZMin = PedalDeadZoneToRaw(ZDz->Position1());
    rec.ZMax = PedalDeadZoneToRaw(ZDz->Position2());
    return rec;
}

// Converts the raw values back to percents for the sliders. Signals are blocked only on RYLimit,
// so showing the device's value does not emit its valueChanged.
void TFramePedal::ShowDeadZone(const TDeadZone &rec)
{
    const auto show = [](TRangeSlider *r, std::uint16_t lo, std::uint16_t hi) {
        r->SetPositions(PedalDeadZoneToPercent(lo), PedalDeadZoneToPercent(hi));
    };
    show(RXDz, rec.RXMin, rec.RXMax);
    show(RYDz, rec.RYMin, rec.RYMax);
    show(RZDz, rec.RZMin, rec.RZMax);
    show(ZDz, rec.ZMin, rec.ZMax);
    const QSignalBlocker block(RYLimit);
    RYLimit->setValue(PedalDeadZoneToPercent(rec.RYLimit));
}

// The record is logged as JSON at debug level before the write command built from it is sent.
void TFramePedal::bSaveAxesClick()
{
    const TAxesState rec = ReadAxes();
    LogMsg(LogLevel::Debug, QStringLiteral("[SavePedalAxes]") + Trec4Json<TAxesState>::Rec2J(rec), false);
    Device().Send(BuildWriteFromSpec(CommandSpec(TCmdDevice::Pedals, "WPedalAxes"), rec),
                  QStringLiteral("WPedalAxes"), false);
}

void TFramePedal::bSaveDeadZoneClick()
{
    const TDeadZone rec = ReadDeadZone();
    LogMsg(LogLevel::Debug, QStringLiteral("[SavePedalDz]") + Trec4Json<TDeadZone>::Rec2J(rec), false);
    Device().Send(BuildWriteFromSpec(CommandSpec(TCmdDevice::Pedals, "WPedalDz"), rec),
                  QStringLiteral("WPedalDz"), false);
}

// Asks for the dead zones with the spec's own profile and request ids. The reply comes back as the
// DeadZone kind and is shown by ShowDeadZone.
void TFramePedal::bReloadDzClick()
{
    const TCommandSpec &spec = CommandSpec(TCmdDevice::Pedals, "RPedalDz");
    Device().Recv(spec.ProfileID, spec.RequestType, Obj(), spec.RequestID, QStringLiteral("RPedalDz"));
}

void TFramePedal::bSetPedalMinMaxClick()
{
    // Without an axis the range goes to axis 0, the placeholder no real axis uses.
    const int axis = std::max(0, m_axis.load());
    // A number still being typed (Set reached by keyboard) is what is sent: finish the edits first.
    edtSetPedalMin->interpretText();
    edtSetPedalMax->interpretText();
    // The casts can't truncate: both spin boxes are limited to 0 to 65535.
    TPedalCalibrationValue rec;
    rec.Min = static_cast<std::uint16_t>(edtSetPedalMin->value());
    rec.Max = static_cast<std::uint16_t>(edtSetPedalMax->value());
    LogMsg(LogLevel::Debug,
           QStringLiteral("[SetPedalMinMax]") + Trec4Json<TPedalCalibrationValue>::Rec2J(rec), false);
    Device().Send(BuildWriteFromSpec(CommandSpec(TCmdDevice::Pedals, "WPedalMinMax"), rec,
                                     static_cast<std::uint8_t>(axis)),
                  QStringLiteral("WPedalMinMax"), false);
}

// A Max below Min is pushed to Min + 1: Min 500 with Max 300 becomes Max 501. QSpinBox clamps to
// its range, so Min 65535 leaves Max at 65535.
void TFramePedal::edtSetPedalMinMaxChange()
{
    if (edtSetPedalMax->value() < edtSetPedalMin->value())
        edtSetPedalMax->setValue(edtSetPedalMin->value() + 1);
}

// Sets each control's enabled state from three inputs: whether a device is held, whether an axis
// is chosen, and the preset index, with calibration overriding them.
void TFramePedal::UpdateControlStates()
{
    const bool present = Device().HidDev() != nullptr;
    const bool axis = m_axis.load() > 0;
    const int preset = m_presets.ItemIndex();
    // The axis switches and the dead zones with their Save buttons follow their records (gates).
    // The manual range is typed for "Set" only: nothing to type it for without the pedals.
    for (QWidget *w : std::initializer_list<QWidget *>{bCalibPedal, bReloadDz, bSetPedalMinMax, bConfigAxes,
                                                       edtSetPedalMin, edtSetPedalMax})
        w->setEnabled(present);
    // Calibration holds the axis, its curve and its presets.
    cPedalAxis->setEnabled(present && !m_calibrating);
    bSavePedalPreset->setEnabled(GateOpen(bSavePedalPreset) && !m_calibrating);
    cPedalPresets->setEnabled(axis && !m_calibrating);
    // Load asks the pedals for the axis's curve: nothing to ask without them.
    bLoadPedalPreset->setEnabled(present && axis && !m_calibrating);
    bAddPPreset->setEnabled(axis);
    // Rename and Delete apply only to user presets, the indices at FirstUser and above.
    bRenamePPreset->setEnabled(preset >= ShapingPreset::FirstUser);
    bDeletePPreset->setEnabled(preset >= ShapingPreset::FirstUser);
    // The loop above enabled bConfigAxes whenever a device is held; calibration overrides that.
    if (m_calibrating)
        bConfigAxes->setEnabled(false);
}

// Decodes with the device's product id, or 0 without one, and drops reports that do not decode.
// Rate statistics count decoded reports only. The axis is read once so the whole update uses one
// value. The trace is fed only while an axis is chosen, and HasAxis records that for RepaintLive.
void TFramePedal::HandleLiveReport(const TJvHidDevicePtr &HidDev, std::span<const std::uint8_t> data)
{
    const auto rep = TPedal::Decode(data, HidDev ? HidDev->Attributes().ProductID : 0);
    if (!rep)
        return;
    Device().Stats.IncCounter();
    Device().Stats.CalcRate();
    const int axis = m_axis.load();
    m_live.Update([&rep, axis](TShapingLive<4> &s) {
        ++s.Reports;
        const std::array<std::uint32_t, AxisCount> values = {rep->RX, rep->RY, rep->RZ, rep->Z};
        for (std::size_t k = 0; k < values.size(); ++k)
            s.FeedBar(k, values[k]);
        s.HasAxis = axis > 0;
        if (s.HasAxis)
            s.FeedTrace(rep->Axis(axis));
    });
}

// Draws only a snapshot newer than m_liveShown. A bar whose percent is negative keeps its last
// value. Without an axis, either when the report was taken or now, the readout is emptied and the
// trace is not drawn.
void TFramePedal::RepaintLive()
{
    TShapingLive<4> live;
    // Nothing before the first live report (the state is only set up).
    if (!m_live.TakeIfNewer(live, m_liveShown) || live.Reports == 0)
        return;
    const std::array<QProgressBar *, AxisCount> barWidgets = {PedalRX, PedalRY, PedalRZ, PedalZ};
    for (std::size_t k = 0; k < barWidgets.size(); ++k)
        if (live.BarPercent[k] >= 0)
            barWidgets[k]->setValue(live.BarPercent[k]);
    const bool axisNow = m_axis.load() > 0;
    if (!live.HasAxis || !axisNow) {
        emit LiveReadout(QString());
        // Only while no axis is chosen: a report taken before the user chose one must not wipe
        // the range that axis's curve has brought meanwhile.
        if (!axisNow) {
            PedalAxisMin->setText(QStringLiteral("-"));
            PedalAxisMax->setText(QStringLiteral("-"));
        }
        return;
    }
    emit LiveReadout(QString::number(live.AxisValue));
    RepaintTrace(live.TracePushes, live.TraceRing);
}

// Routes each reply kind to its handler. Any other kind is ignored without advancing the queue.
void TFramePedal::HandleReply(const TJvHidDevicePtr &HidDev, std::uint8_t kind,
                              std::span<const std::uint8_t> data)
{
    TvDevice &dev = Device();
    switch (kind) {
    case TPedalKind::Version:
    case TPedalKind::VersionAlt:
        HandleShapingVersionReply(HidDev, data);
        return;
    case TPedalKind::Shaping:
    case TPedalKind::ShapingAlt:
        HandleCurveReply(HidDev, data);
        return;
    case TPedalKind::Calibration:
        PostCalibrationReply(HidDev, data, QStringLiteral("PCALIB"), PedalAxisMin, PedalAxisMax);
        return;
    case TPedalKind::Axes:
        // A record is shown only while its request is pending and the payload is long enough. It
        // is decoded from PayloadBegin, logged, posted to the GUI by kind, and the request is
        // removed.
        if (dev.Requests.Contains(TPedalReqId::Axes) &&
            HasPayload(data, PayloadSizeOf<TAxesState>, "axes reply")) {
            const auto rec = GetRecord<TAxesState>(data.data() + PayloadBegin);
            TPacketLogger<TAxesState>::Log(rec, CaptureTag(HidDev, QStringLiteral("PAXES")), ReplyReportId,
                                           data.data(), static_cast<std::uint16_t>(data.size()),
                                           static_cast<int>(PayloadBegin), false);
            PostRecord(TPedalKind::Axes, HidDev, [this, rec] { ShowAxes(rec); });
            dev.Requests.Remove(TPedalReqId::Axes);
        }
        // The queue is advanced even when the reply was unexpected or too short, so the refresh
        // chain does not stall.
        dev.SendQueue(TPedalReqId::Axes, Obj());
        return;
    case TPedalKind::DeadZone:
        if (dev.Requests.Contains(TPedalReqId::DeadZone) &&
            HasPayload(data, PayloadSizeOf<TDeadZone>, "dead-zone reply")) {
            const auto rec = GetRecord<TDeadZone>(data.data() + PayloadBegin);
            TPacketLogger<TDeadZone>::Log(rec, CaptureTag(HidDev, QStringLiteral("PDZCONF")), ReplyReportId,
                                          data.data(), static_cast<std::uint16_t>(data.size()),
                                          static_cast<int>(PayloadBegin), false);
            PostRecord(TPedalKind::DeadZone, HidDev, [this, rec] { ShowDeadZone(rec); });
            dev.Requests.Remove(TPedalReqId::DeadZone);
        }
        dev.SendQueue(TPedalReqId::DeadZone, Obj());
        return;
    default:
        return;
    }
}

// The request id at data[1] names the axis: ShapingBase + 3 gives axis 3, the clutch.
void TFramePedal::HandleCurveReply(const TJvHidDevicePtr &HidDev, std::span<const std::uint8_t> data)
{
    TvDevice &dev = Device();
    if (data.size() < PayloadBegin)
        return;
    const std::uint8_t reqId = data[1];
    // The axis the request named, not the one selected now: the user may have moved on since.
    const int axis = reqId - TPedalReqId::ShapingBase;
    try {
        if (axis >= 1 && axis <= 4 && dev.Requests.Contains(reqId)) {
            // PostCurveReply fills these three shared values. The lambda tells it whether the axis
            // named by the reply is still the selected one.
            static std::atomic<std::uint16_t> *words[3] = {&PedalRBufCount, &PedalInitAxisMin,
                                                           &PedalInitAxisMax};
            // The request is removed only when PostCurveReply reports success, so it stays pending
            // otherwise.
            if (PostCurveReply(
                    HidDev, data, QStringLiteral("PCONF"), [this, axis] { return m_axis.load() == axis; },
                    words, PedalAxisMin, PedalAxisMax))
                dev.Requests.Remove(reqId);
        }
    } catch (const std::exception &e) {
        // Logged and acknowledged all the same, so the chain goes on.
        LogMsg(LogLevel::Error, QStringLiteral("ParseConf-") + QString::fromUtf8(e.what()), true);
    }
    // A reply carrying ShapingBase itself (axis 0) sets that id's request-queue value to "0"
    // before the queue advances.
    if (reqId == TPedalReqId::ShapingBase)
        dev.RequestQ.SetValue(QString::number(TPedalReqId::ShapingBase), QStringLiteral("0"));
    dev.SendQueue(reqId, Obj());
}
