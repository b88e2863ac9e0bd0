/*
 * Builds and runs the shifter page: a device selector, options with an LED panel, a calibration
 * grid with five draggable gate lines and two cursor pictures, gear-11/12 badges, stats readouts,
 * tips and action buttons. The constructor makes the widgets first, then registers the shifter
 * family (shifter and wheel-base product ids and a read chain of firmware version, configuration
 * and position), then wires signals and ties the options, LED block, Save and Calibrate to the
 * configuration record. Each gate is kept in m_gates, indexed by TGate, with its line, its raw and
 * grid readouts, a raw position derived from the grid position, and a moved flag. The monitor
 * timer wakes when the page is shown and idles when the page is hidden or no device is held; the
 * tips timer runs only while the page is shown.
 */
#include "Pages/fShifterNew.h"

#include "Foundation/Widgets/fInformationDialog.h"
#include "Foundation/uBrimConfigFile.h"
#include "Foundation/uSettingKeys.h"
#include "Foundation/uUtils.h"
#include "Foundation/uWakeTimer.h"
#include "Pages/fLedPanel.h"
#include "Pages/fShifterNewInternal.h"
#include "Pages/uLedButtons.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPalette>
#include <QPushButton>
#include <QShowEvent>
#include <QSpinBox>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

using namespace ShifterGeometry;
using namespace ShifterPageShared;

namespace {

// Makes a stats readout that starts at the caption for 0; the 44-pixel minimum width keeps its
// column from shrinking to the width of a short number.
QLabel *MakeReadout(const QString &name, QWidget *parent)
{
    auto *l = new QLabel(IntToCaption(0), parent);
    l->setObjectName(name);
    l->setMinimumWidth(44);
    return l;
}

QPixmap CursorPicture(const QColor &fill, const QColor &rim)
{
    QPixmap pm(CursorSize, CursorSize);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(rim, 2));
    p.setBrush(fill);
    p.drawEllipse(QRectF(1.5, 1.5, CursorSize - 3, CursorSize - 3));
    return pm;
}

// Draws the same kind of disc as the cursors, at the given size and in fixed greys, as the
// background of a gear badge.
QPixmap BadgePicture(int size)
{
    QPixmap pm(size, size);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(QColor(0x90, 0x90, 0x90), 2));
    p.setBrush(QColor(0x50, 0x50, 0x50));
    p.drawEllipse(QRectF(1.5, 1.5, size - 3, size - 3));
    return pm;
}

} // namespace

// ---- TFrameShifter: the form ---------------------------------------------------------------------

TFrameShifter::TFrameShifter(QWidget *parent) : TDevicePage(parent)
{
    // Every child registered at the end of the constructor is filed under this name.
    setObjectName(QStringLiteral("FrameShifter"));
    // The info dialog and the clock are stored as callables, and page code goes through these
    // members rather than calling ShowInfoDialog and MonotonicMs directly.
    m_infoDialog = [](const QString &text, int h, int w, bool left) { ShowInfoDialog(text, h, w, left); };
    m_diagClock = [] { return MonotonicMs(); };
    // Must run before InitFamily and ConnectForm: the family setup takes the selector and VID/PID
    // label made here, and ConnectForm connects these widgets.
    CreateForm();

    TFamilySetup setup;
    setup.Type = TDeviceType::typShifter;
    // Both shifter and wheel-base product ids are listed, so the selector can offer a shifter
    // reached through a wheel base.
    setup.ProductIds = {ShifterIds, WheelBaseIds};
    setup.Selector = ShifterSelector;
    setup.Placeholder = QStringLiteral("Select Shifter");
    setup.VidPid = shifterVIDPID;
    setup.Obj = ShifterObj;
    // After a device is picked, the chain reads the firmware version, then the configuration, then
    // the position.
    setup.Chain = {ChainStep(TCmdDevice::Shifter, "RFWVer"), ChainStep(TCmdDevice::Shifter, "RShifterConf"),
                   ChainStep(TCmdDevice::Shifter, "RShifterPos")};
    setup.Global = &ShifterDevice;
    InitFamily(std::move(setup));
    RepaintOn(m_live);
    RepaintOn(m_pos);

    ConnectForm();
    // The options and the LED block show the configuration record; Save sends it back, and so does
    // the gate placement at the end of a calibration.
    GateOnRecords({TReqId::Config},
                  {comboInversionMode, FilterFactor, LedGroup, btnShifterSave, btnShifterCalibrate});
    // Sets the device buttons to match whether a device is already held when the page is built.
    EnableDeviceActions(DeviceHeld());

    // Covers every child that exists at this point, including the timers made in CreateForm; an
    // object created later is not registered.
    for (QObject *component : findChildren<QObject *>())
        RegisterTimerInterval(objectName(), component);
}

// Releases the device first. A diagnosis that is still running leaves the shared DiagRunning flag
// set, so it is cleared here.
TFrameShifter::~TFrameShifter()
{
    DetachDevice();
    if (m_diagState != TDiagState::Idle)
        DiagRunning = false;
}

void TFrameShifter::CreateForm()
{
    // CreateDeviceGroup hands back the selector and the VID/PID label through these two
    // out-parameters.
    QComboBox *selector = nullptr;
    QLabel *vidPid = nullptr;
    auto *deviceGroup =
        CreateDeviceGroup(this, QStringLiteral("GroupDevice"), QStringLiteral("ShifterSelector"),
                          QStringLiteral("shifterVIDPID"), selector, vidPid);
    ShifterSelector = selector;
    shifterVIDPID = vidPid;

    // Options.
    GroupOptions = new QGroupBox(QStringLiteral("Options"), this);
    GroupOptions->setObjectName(QStringLiteral("GroupOptions"));
    chkTrails = new QCheckBox(QStringLiteral("Display trails"), GroupOptions);
    chkTrails->setObjectName(QStringLiteral("chkTrails"));
    chkAnalogMode = new QCheckBox(QStringLiteral("Analog mode"), GroupOptions);
    chkAnalogMode->setObjectName(QStringLiteral("chkAnalogMode"));
    chkAnalogMode->setToolTip(QStringLiteral("Analog mode is enabled by default. Untick to use I2C mode"));
    // Disabled, so the analog/I2C state can only be shown, not changed here.
    chkAnalogMode->setEnabled(false);
    lblInversionMode = new QLabel(QStringLiteral("Inversion mode"), GroupOptions);
    lblInversionMode->setObjectName(QStringLiteral("lblInversionMode"));
    comboInversionMode = new QComboBox(GroupOptions);
    comboInversionMode->setObjectName(QStringLiteral("comboInversionMode"));
    comboInversionMode->addItems(
        {QStringLiteral("None"), QStringLiteral("X Only"), QStringLiteral("Y Only"), QStringLiteral("Both")});
    lblFilterFactor = new QLabel(QStringLiteral("Filtering factor"), GroupOptions);
    lblFilterFactor->setObjectName(QStringLiteral("lblFilterFactor"));
    FilterFactor = new QSpinBox(GroupOptions);
    FilterFactor->setObjectName(QStringLiteral("FilterFactor"));
    // The range 0..255 is the range of one byte; the value starts at 32 until a configuration is
    // shown.
    FilterFactor->setRange(0, 255);
    FilterFactor->setSingleStep(1);
    FilterFactor->setValue(32);
    FilterFactor->setToolTip(QStringLiteral("If you see noise, increase this value"));
    // The device monitor and the type rules own these three.
    for (QWidget *w : std::initializer_list<QWidget *>{lblInversionMode, chkAnalogMode, comboInversionMode})
        w->setProperty("Tag", -1);
    LedGroup = new QWidget(GroupOptions);
    LedGroup->setObjectName(QStringLiteral("LedGroup"));
    Leds = new TLedPanel(LedGroup);
    auto *ledLayout = new QVBoxLayout(LedGroup);
    ledLayout->setContentsMargins(0, 0, 0, 0);
    ledLayout->addWidget(Leds);
    // Bit 20 stays 0 on the shifter.
    Leds->chkSwitchColor->setVisible(false);
    // Sized from LedGroup's size at creation, before any layout has run.
    Leds->Fit(LedGroup->height(), LedGroup->width(), 3);
    // Without a configuration file, the colour selector keeps its own custom colours.
    if (TBrimConfig *config = ConfigFile()) {
        // Delimited entries "ColorA=BBGGRR" (hexadecimal 0x00BBGGRR); an entry that is no number is skipped.
        QList<QColor> colors;
        for (const QString &entry :
             config->Read(Keys::Shifter::CustomColors).split(QLatin1Char(','), Qt::SkipEmptyParts)) {
            // Keeps the text after the last '=', with spaces and quotes removed; for example
            // Color0="FF8000" gives FF8000, which parses to 0xFF8000. An entry without '=' is used
            // whole.
            const QString value = entry.section(QLatin1Char('='), -1).trimmed().remove(QLatin1Char('"'));
            bool ok = false;
            const std::uint32_t ref = value.toUInt(&ok, 16);
            if (ok)
                colors << ColorRefToQColor(ref);
        }
        // Replaces the selector's custom colours with the parsed list, which is empty if no entry
        // parsed.
        Leds->fadeColorSelector->setCustomColors(colors);
    }
    auto *optionsLayout = new QGridLayout(GroupOptions);
    optionsLayout->addWidget(chkTrails, 0, 0);
    optionsLayout->addWidget(chkAnalogMode, 0, 1);
    optionsLayout->addWidget(lblInversionMode, 1, 0);
    optionsLayout->addWidget(comboInversionMode, 1, 1);
    optionsLayout->addWidget(lblFilterFactor, 2, 0);
    optionsLayout->addWidget(FilterFactor, 2, 1);
    optionsLayout->addWidget(LedGroup, 3, 0, 1, 2);
    // The empty row 4 takes the spare height, so the options stay packed at the top.
    optionsLayout->setRowStretch(4, 1);

    // Calibration: the grid with its lines, labels and cursors; the gear-11/12 badges below.
    GroupGrid = new QGroupBox(QStringLiteral("Calibration"), this);
    GroupGrid->setObjectName(QStringLiteral("GroupGrid"));
    ShifterGrid = new TShifterGrid(GroupGrid);
    ShifterGrid->setObjectName(QStringLiteral("ShifterGrid"));
    ShifterGrid->setFixedSize(DefaultGridSize, DefaultGridSize);
    // Gear labels 1..8 sit on the grid; lblGear[i] holds gear i + 1. They ignore the mouse, so
    // clicks and drags reach the grid and the gate lines beneath them.
    for (int i = 0; i < 8; ++i) {
        auto *label = new QLabel(QString::number(i + 1), ShifterGrid);
        label->setObjectName(QStringLiteral("lblGear%1").arg(i + 1));
        label->setAlignment(Qt::AlignCenter);
        label->resize(GearLabelSize, GearLabelSize);
        QFont f = label->font();
        f.setBold(true);
        f.setPixelSize(18);
        label->setFont(f);
        label->setAttribute(Qt::WA_TransparentForMouseEvents);
        lblGear[static_cast<std::size_t>(i)] = label;
    }
    // Creates a gate line at a grid position and records its TGateState: the line, its two
    // readouts, the raw position given by GridToRaw for the current m_gridSize, and moved set to
    // false.
    const auto makeLine = [this](Qt::Orientation o, const char *name, int position, TGate g, QLabel *raw,
                                 QLabel *grid) {
        auto *line = new TGateLine(o, ShifterGrid);
        line->setObjectName(QString::fromLatin1(name));
        line->setToolTip(QString::fromLatin1(name));
        line->SetPosition(position);
        m_gates[static_cast<std::size_t>(g)] =
            TGateState{line, raw, grid, GridToRaw(position, m_gridSize), false};
        return line;
    };
    // The readouts must exist before makeLine runs, because each gate stores pointers to them.
    // They are parented to the page here and moved into GroupStats when the stats grid is built.
    shifterX1 = MakeReadout(QStringLiteral("shifterX1"), this);
    shifterX2 = MakeReadout(QStringLiteral("shifterX2"), this);
    shifterX3 = MakeReadout(QStringLiteral("shifterX3"), this);
    shifterY1 = MakeReadout(QStringLiteral("shifterY1"), this);
    shifterY2 = MakeReadout(QStringLiteral("shifterY2"), this);
    gridX1 = MakeReadout(QStringLiteral("gridX1"), this);
    gridX2 = MakeReadout(QStringLiteral("gridX2"), this);
    gridX3 = MakeReadout(QStringLiteral("gridX3"), this);
    gridY1 = MakeReadout(QStringLiteral("gridY1"), this);
    gridY2 = MakeReadout(QStringLiteral("gridY2"), this);
    // Starting grid positions in pixels: vertical lines at 59, 112 and 175, horizontal lines at 82
    // and 164.
    X1 = makeLine(Qt::Vertical, "X1", 59, TGate::X1, shifterX1, gridX1);
    X2 = makeLine(Qt::Vertical, "X2", 112, TGate::X2, shifterX2, gridX2);
    X3 = makeLine(Qt::Vertical, "X3", 175, TGate::X3, shifterX3, gridX3);
    Y1 = makeLine(Qt::Horizontal, "Y1", 82, TGate::Y1, shifterY1, gridY1);
    Y2 = makeLine(Qt::Horizontal, "Y2", 164, TGate::Y2, shifterY2, gridY2);

    // An orange disc and a grey disc with the same dark rim; both labels ignore the mouse, and at
    // first only the grey one is shown.
    m_cursorOnline = CursorPicture(QColor(0xFF, 0x8C, 0x00), QColor(0x30, 0x30, 0x30));
    m_cursorOffline = CursorPicture(QColor(0x80, 0x80, 0x80), QColor(0x30, 0x30, 0x30));
    ShifterOnline = new QLabel(ShifterGrid);
    ShifterOnline->setObjectName(QStringLiteral("ShifterOnline"));
    ShifterOnline->setPixmap(m_cursorOnline);
    ShifterOnline->resize(CursorSize, CursorSize);
    ShifterOnline->setAttribute(Qt::WA_TransparentForMouseEvents);
    ShifterOnline->hide();
    ShifterOffline = new QLabel(ShifterGrid);
    ShifterOffline->setObjectName(QStringLiteral("ShifterOffline"));
    ShifterOffline->setPixmap(m_cursorOffline);
    ShifterOffline->resize(CursorSize, CursorSize);
    ShifterOffline->setAttribute(Qt::WA_TransparentForMouseEvents);

    // Builds a fixed-size badge: a label showing the disc picture, and a caption label covering it
    // exactly. The caption label is returned through the reference, the background as the result.
    const auto makeBadge = [this](const char *bgName, const char *labelName, const QString &caption,
                                  QLabel *&label) {
        auto *bg = new QLabel(GroupGrid);
        bg->setObjectName(QString::fromLatin1(bgName));
        bg->setFixedSize(GearBadgeSize, GearBadgeSize);
        bg->setPixmap(BadgePicture(GearBadgeSize));
        label = new QLabel(caption, bg);
        label->setObjectName(QString::fromLatin1(labelName));
        label->setAlignment(Qt::AlignCenter);
        label->setGeometry(0, 0, GearBadgeSize, GearBadgeSize);
        QFont f = label->font();
        f.setBold(true);
        label->setFont(f);
        return bg;
    };
    bg11 = makeBadge("bg11", "lblGear11", QStringLiteral("11"), lblGear11);
    bg12 = makeBadge("bg12", "lblGear12", QStringLiteral("12"), lblGear12);

    ShifterType = new QComboBox(GroupGrid);
    ShifterType->setObjectName(QStringLiteral("ShifterType"));
    ShifterType->addItems(
        {QStringLiteral("H-Pattern"), QStringLiteral("Sequential"), QStringLiteral("Sequential")});
    // Read-only: the type is the device's, shown from its configuration.
    ShifterType->setFocusPolicy(Qt::NoFocus);
    // NoFocus keeps the keyboard out and this keeps the mouse out, so only code can change the
    // index.
    ShifterType->setAttribute(Qt::WA_TransparentForMouseEvents);
    btnShifterCalibrate = new QPushButton(QStringLiteral("Calibrate"), GroupGrid);
    btnShifterCalibrate->setObjectName(QStringLiteral("btnShifterCalibrate"));

    auto *badges = new QHBoxLayout;
    badges->addStretch(1);
    badges->addWidget(bg11);
    badges->addSpacing(12);
    badges->addWidget(bg12);
    badges->addStretch(1);
    auto *typeRow = new QHBoxLayout;
    typeRow->addWidget(ShifterType, 1);
    typeRow->addWidget(btnShifterCalibrate);
    auto *gridLayout = new QVBoxLayout(GroupGrid);
    gridLayout->addWidget(ShifterGrid, 0, Qt::AlignHCenter);
    gridLayout->addLayout(badges);
    gridLayout->addLayout(typeRow);
    gridLayout->addStretch(1);

    // Stats.
    GroupStats = new QGroupBox(QStringLiteral("Stats"), this);
    GroupStats->setObjectName(QStringLiteral("GroupStats"));
    comboDebugStat = new QComboBox(GroupStats);
    comboDebugStat->setObjectName(QStringLiteral("comboDebugStat"));
    // Index 0 is a placeholder, not a report.
    comboDebugStat->addItems({QStringLiteral("Select Report"), QStringLiteral("Shifter Configuration")});
    shifterFWVersion = new QLabel(QStringLiteral("0.0.0.0"), GroupStats);
    shifterFWVersion->setObjectName(QStringLiteral("shifterFWVersion"));
    ShifterX = MakeReadout(QStringLiteral("ShifterX"), GroupStats);
    ShifterY = MakeReadout(QStringLiteral("ShifterY"), GroupStats);
    GridX = MakeReadout(QStringLiteral("GridX"), GroupStats);
    GridY = MakeReadout(QStringLiteral("GridY"), GroupStats);
    ASXmin = MakeReadout(QStringLiteral("ASXmin"), GroupStats);
    ASXmin->setToolTip(QStringLiteral("ASX"));
    ASXmax = MakeReadout(QStringLiteral("ASXmax"), GroupStats);
    ASYmin = MakeReadout(QStringLiteral("ASYmin"), GroupStats);
    ASYmin->setToolTip(QStringLiteral("ASY"));
    ASYmax = MakeReadout(QStringLiteral("ASYmax"), GroupStats);
    auto *stats = new QGridLayout(GroupStats);
    stats->addWidget(comboDebugStat, 0, 0, 1, 2);
    stats->addWidget(shifterFWVersion, 0, 2, 1, 2, Qt::AlignRight);
    // Device values on the left, grid pixels on the right.
    const std::pair<const char *, QLabel *> rows[][2] = {
        {{"Shifter.X", ShifterX}, {"Grid.X", GridX}},     {{"Shifter.Y", ShifterY}, {"Grid.Y", GridY}},
        {{"Shifter.X1", shifterX1}, {"Grid.X1", gridX1}}, {{"Shifter.X2", shifterX2}, {"Grid.X2", gridX2}},
        {{"Shifter.X3", shifterX3}, {"Grid.X3", gridX3}}, {{"Shifter.Y1", shifterY1}, {"Grid.Y1", gridY1}},
        {{"Shifter.Y2", shifterY2}, {"Grid.Y2", gridY2}}, {{"Min.X", ASXmin}, {"Max.X", ASXmax}},
        {{"Min.Y", ASYmin}, {"Max.Y", ASYmax}},
    };
    // Row 0 holds the report selector and the firmware version, so the pairs start at row 1. Each
    // pair fills columns 0–1 and 2–3; for example the X1 pair, third in the list, lands in row 3.
    int row = 1;
    for (const auto &pair : rows) {
        for (int c = 0; c < 2; ++c) {
            auto *caption = new QLabel(QString::fromLatin1(pair[c].first), GroupStats);
            // Moves into GroupStats the readouts that were made with the page as their parent.
            pair[c].second->setParent(GroupStats);
            stats->addWidget(caption, row, 2 * c);
            stats->addWidget(pair[c].second, row, 2 * c + 1);
        }
        ++row;
    }

    GroupTips = new QGroupBox(QStringLiteral("Tips"), this);
    GroupTips->setObjectName(QStringLiteral("GroupTips"));
    lblTips = new QLabel(GroupTips);
    lblTips->setObjectName(QStringLiteral("lblTips"));
    lblTips->setWordWrap(true);
    lblTips->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    auto *tipsLayout = new QVBoxLayout(GroupTips);
    tipsLayout->addWidget(lblTips);

    btnShifterRefresh = new QPushButton(QStringLiteral("Refresh"), this);
    btnShifterRefresh->setObjectName(QStringLiteral("btnShifterRefresh"));
    btnShifterSave = new QPushButton(QStringLiteral("Save"), this);
    btnShifterSave->setObjectName(QStringLiteral("btnShifterSave"));
    btnShifterDiag = new QPushButton(QStringLiteral("Diagnose"), this);
    btnShifterDiag->setObjectName(QStringLiteral("btnShifterDiag"));
    btnFactoryReset = new QPushButton(QStringLiteral("Factory Reset"), this);
    btnFactoryReset->setObjectName(QStringLiteral("btnFactoryReset"));

    auto *left = new QVBoxLayout;
    left->addWidget(deviceGroup);
    left->addWidget(GroupOptions, 1);
    auto *right = new QVBoxLayout;
    right->addWidget(GroupStats);
    right->addWidget(GroupTips, 1);
    auto *columns = new QHBoxLayout;
    // The left column, the grid and the right column share the width in the ratio 4:3:3.
    columns->addLayout(left, 4);
    columns->addWidget(GroupGrid, 3);
    columns->addLayout(right, 3);
    auto *actions = new QHBoxLayout;
    for (QPushButton *b : {btnShifterRefresh, btnShifterSave, btnShifterDiag, btnFactoryReset})
        actions->addWidget(b);
    actions->addStretch(1);
    auto *outer = new QVBoxLayout(this);
    outer->addLayout(columns, 1);
    outer->addLayout(actions);

    // Shown with its device held the grid follows the lever at every tick; otherwise one tick after
    // the user's input, a page change or a device coming or going.
    TimerShifterMon = new TWakeTimer(this);
    TimerShifterMon->SetWokenByActivity(true);
    TimerShifterMon->setObjectName(QStringLiteral("TimerShifterMon"));
    TimerShifterMon->setProperty("threadTimer", true);
    // Precise timing, so the lever trace keeps the MonitorMs spacing between ticks.
    TimerShifterMon->setTimerType(Qt::PreciseTimer);
    TimerShifterMon->setInterval(MonitorMs);
    TimerTips = new QTimer(this);
    TimerTips->setObjectName(QStringLiteral("TimerTips"));
    TimerTips->setProperty("threadTimer", true);
    TimerTips->setInterval(FirstTipMs);
    // Drives the diagnosis: each timeout runs DiagTick every DiagTickMs.
    m_diagTimer = new QTimer(this);
    m_diagTimer->setInterval(DiagTickMs);
}

void TFrameShifter::ConnectForm()
{
    // Connects a button to a member handler, run inside Guard under the handler's name string.
    const auto click = [this](QPushButton *b, const char *where, void (TFrameShifter::*fn)()) {
        connect(b, &QPushButton::clicked, this,
                [this, where, fn] { Guard(QString::fromLatin1(where), [this, fn] { (this->*fn)(); }); });
    };
    click(btnShifterSave, "btnShifterSaveClick", &TFrameShifter::btnShifterSaveClick);
    click(btnShifterRefresh, "btnShifterRefreshClick", &TFrameShifter::btnShifterRefreshClick);
    click(btnFactoryReset, "btnFactoryResetClick", &TFrameShifter::btnFactoryResetClick);
    click(btnShifterCalibrate, "btnShifterCalibrateClick", &TFrameShifter::btnShifterCalibrateClick);
    click(btnShifterDiag, "btnShifterDiagClick", &TFrameShifter::btnShifterDiagClick);
    // Only the user's choice: a refresh setting the index must not switch the stream.
    connect(comboDebugStat, &QComboBox::activated, this, [this](int) {
        Guard(QStringLiteral("comboDebugStatChange"), [this] { comboDebugStatChange(); });
    });
    connect(chkTrails, &QCheckBox::clicked, this,
            [this] { Guard(QStringLiteral("chkTrailsClick"), [this] { chkTrailsClick(); }); });
    connect(ShifterGrid, &TShifterGrid::MouseMoved, this, [this](QPoint pos) {
        Guard(QStringLiteral("ShifterGridMouseMove"), [this, pos] { ShifterGridMouseMove(pos); });
    });
    for (TGate g : {TGate::X1, TGate::X2, TGate::X3, TGate::Y1, TGate::Y2}) {
        TGateLine *line = Gate(g).line;
        // Only the drag move runs inside Guard; drag begin and drag end call the page directly.
        connect(line, &TGateLine::DragBegin, this, [this, g](QPointF p) { BeginLineDrag(g, p); });
        connect(line, &TGateLine::DragMove, this, [this, g](QPointF p) {
            Guard(QStringLiteral("LineMouseMove"), [this, g, p] { LineDragMove(g, p); });
        });
        connect(line, &TGateLine::DragEnd, this, [this] { EndLineDrag(); });
    }
    connect(TimerShifterMon, &QTimer::timeout, this, [this] {
        Guard(QStringLiteral("TimerShifterMonTimer"), [this] { TimerShifterMonTimer(); });
        // Checked after the tick has run, so the last tick still draws before the timer idles
        // until the next wake.
        if (!Showing() || !Device().HidDev())
            TimerShifterMon->Idle();
    });
    connect(TimerTips, &QTimer::timeout, this,
            [this] { Guard(QStringLiteral("TimerTipsTimer"), [this] { TimerTipsTimer(); }); });
    // Diagnosis ticks are labelled with the Diagnose button's handler name in Guard.
    connect(m_diagTimer, &QTimer::timeout, this,
            [this] { Guard(QStringLiteral("btnShifterDiagClick"), [this] { DiagTick(); }); });
}

// Indexes m_gates by the enum value without a range check, so g must be one of the five gates.
TFrameShifter::TGateState &TFrameShifter::Gate(TGate g)
{
    return m_gates[static_cast<std::size_t>(g)];
}

// Takes the five positions from the line widgets themselves, in grid pixels, not from the stored
// raw values.
TGates TFrameShifter::Gates() const
{
    TGates gates;
    for (TGate g : {TGate::X1, TGate::X2, TGate::X3, TGate::Y1, TGate::Y2})
        gates[g] = m_gates[static_cast<std::size_t>(g)].line->Position();
    return gates;
}

// Moves the line and sets its moved flag; the gate's stored raw value is left unchanged.
void TFrameShifter::MoveGate(TGate g, int position, bool moved)
{
    TGateState &gate = Gate(g);
    gate.line->SetPosition(position);
    gate.moved = moved;
}

// currentIndex is -1 when nothing is selected; it is clamped to 0, the H-Pattern entry.
int TFrameShifter::ShifterTypeIndex() const
{
    return std::max(0, ShifterType->currentIndex());
}

bool TFrameShifter::IsCalibrating() const
{
    // Reads the device object's atomic Calibrating flag, not a flag kept by the page.
    return Device().Calibrating.load();
}

// Two loads: first the pointer to the flag, then the flag itself; a null pointer counts as not
// suspended.
bool TFrameShifter::Suspended() const
{
    const std::atomic<bool> *flag = m_suspended.load();
    return flag && flag->load();
}

// Theme 0 takes the palette's tooltip base colour and theme 1 red; any other value keeps X1's
// colour. X1's colour is then copied to the other four lines, so all five always match.
void TFrameShifter::SetTheme(int theme)
{
    if (theme == 0)
        X1->SetLineColor(QApplication::palette().color(QPalette::ToolTipBase));
    else if (theme == 1)
        X1->SetLineColor(QColor(Qt::red));
    for (TGateLine *line : {X2, X3, Y1, Y2})
        line->SetLineColor(X1->LineColor());
}

void TFrameShifter::showEvent(QShowEvent *event)
{
    TDevicePage::showEvent(event);
    // Spontaneous show events come from the window system, for example when a minimised window is
    // restored. Only a non-spontaneous show, such as a page switch, starts the timers.
    if (event->spontaneous())
        return;
    // Started on the first real show only; later shows keep it running.
    if (!m_stopwatch.isValid())
        m_stopwatch.start();
    TimerShifterMon->Wake();
    // The tips change only where someone reads them.
    TimerTips->start();
}

void TFrameShifter::hideEvent(QHideEvent *event)
{
    TDevicePage::hideEvent(event);
    // Mirrors showEvent: only a non-spontaneous hide halts the monitor and stops the tips.
    if (event->spontaneous())
        return;
    TimerShifterMon->Halt();
    TimerTips->stop();
}
