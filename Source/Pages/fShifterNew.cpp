#include "Pages/fShifterNew.h"

#include "Devices/uDeviceEventIntf.h"
#include "Devices/uPacketSender.h"
#include "Foundation/Widgets/fInformationDialog.h"
#include "Foundation/Widgets/uUtilsUi.h"
#include "Foundation/uBrimConfigFile.h"
#include "Foundation/uBrimJson.h"
#include "Foundation/uLog.h"
#include "Foundation/uMainThread.h"
#include "Foundation/uSettingKeys.h"
#include "Foundation/uUtils.h"
#include "Foundation/uWakeTimer.h"
#include "Pages/fLedPanel.h"
#include "Pages/uLedButtons.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPalette>
#include <QPointer>
#include <QPushButton>
#include <QShowEvent>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

using namespace ShifterGeometry;

namespace {

constexpr std::uint8_t ShifterObj = TObj::Shifter;
const QString LoadPosOnce = QStringLiteral("LoadPosOnce");
const QString WarningReceived = QStringLiteral("WarningReceived");
const QString Dash = QStringLiteral("- ");
constexpr std::uint32_t DiagPassColor = 0x008000; // dark green, 0x00BBGGRR

const QString CalibrationText = QStringLiteral(
    "Please follow the below instruction to calibrate your shifter.\r\n"
    "Step 1: Click on Calibrate button (it will turn into Finish)\r\n"
    "Step 2: Switch your shifter to the top-most, left-most, bottom-most, right-most positions "
    "(do it several times to ensure min and max positions can be found)\r\n"
    "Step 3: Click Finish when you're done\r\n"
    "Step 4: Adjust the gridlines to correct all gear positions.\r\n"
    "Step 5: Click Save to persist calibrated information to ROM");

const TCommandSpec &Spec(std::string_view identifier)
{
    return CommandSpec(TCmdDevice::Shifter, identifier);
}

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

void ShowIfChanged(QLabel *label, const QString &text)
{
    if (label->text() != text)
        label->setText(text);
}

} // namespace

// ---- TFrameShifter: the form ---------------------------------------------------------------------

TFrameShifter::TFrameShifter(QWidget *parent) : TDevicePage(parent)
{
    setObjectName(QStringLiteral("FrameShifter"));
    m_infoDialog = [](const QString &text, int h, int w, bool left) { ShowInfoDialog(text, h, w, left); };
    m_diagClock = [] { return MonotonicMs(); };
    CreateForm();

    TFamilySetup setup;
    setup.Type = TDeviceType::typShifter;
    setup.ProductIds = {ShifterIds, WheelBaseIds};
    setup.Selector = ShifterSelector;
    setup.Placeholder = QStringLiteral("Select Shifter");
    setup.VidPid = shifterVIDPID;
    setup.Obj = ShifterObj;
    const TCommandSpec &version = Spec("RFWVer");
    const TCommandSpec &config = Spec("RShifterConf");
    const TCommandSpec &pos = Spec("RShifterPos");
    setup.Chain = {{QStringLiteral("RFWVer"), version.RequestType, version.RequestID, version.ProfileID},
                   {QStringLiteral("RShifterConf"), config.RequestType, config.RequestID, config.ProfileID},
                   {QStringLiteral("RShifterPos"), pos.RequestType, pos.RequestID, pos.ProfileID}};
    setup.Global = &ShifterDevice;
    InitFamily(std::move(setup));
    RepaintOn(m_live);
    RepaintOn(m_pos);

    ConnectForm();
    // The options and the LED block show the configuration record; Save sends it back, and so does
    // the gate placement at the end of a calibration.
    GateOnRecords({TReqId::Config},
                  {comboInversionMode, FilterFactor, LedGroup, btnShifterSave, btnShifterCalibrate});
    EnableDeviceActions(DeviceHeld());

    for (QObject *component : findChildren<QObject *>())
        RegisterTimerInterval(objectName(), component);
}

TFrameShifter::~TFrameShifter()
{
    DetachDevice();
    if (m_diagState != TDiagState::Idle)
        DiagRunning = false;
}

void TFrameShifter::CreateForm()
{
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
    Leds->Fit(LedGroup->height(), LedGroup->width(), 3);
    if (TBrimConfig *config = ConfigFile()) {
        // Delimited entries "ColorA=BBGGRR" (hexadecimal 0x00BBGGRR); an entry that is no number is skipped.
        QList<QColor> colors;
        for (const QString &entry :
             config->Read(Keys::Shifter::CustomColors).split(QLatin1Char(','), Qt::SkipEmptyParts)) {
            const QString value = entry.section(QLatin1Char('='), -1).trimmed().remove(QLatin1Char('"'));
            bool ok = false;
            const std::uint32_t ref = value.toUInt(&ok, 16);
            if (ok)
                colors << ColorRefToQColor(ref);
        }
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
    optionsLayout->setRowStretch(4, 1);

    // Calibration: the grid with its lines, labels and cursors; the gear-11/12 badges below.
    GroupGrid = new QGroupBox(QStringLiteral("Calibration"), this);
    GroupGrid->setObjectName(QStringLiteral("GroupGrid"));
    ShifterGrid = new TShifterGrid(GroupGrid);
    ShifterGrid->setObjectName(QStringLiteral("ShifterGrid"));
    ShifterGrid->setFixedSize(DefaultGridSize, DefaultGridSize);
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
    X1 = makeLine(Qt::Vertical, "X1", 59, TGate::X1, shifterX1, gridX1);
    X2 = makeLine(Qt::Vertical, "X2", 112, TGate::X2, shifterX2, gridX2);
    X3 = makeLine(Qt::Vertical, "X3", 175, TGate::X3, shifterX3, gridX3);
    Y1 = makeLine(Qt::Horizontal, "Y1", 82, TGate::Y1, shifterY1, gridY1);
    Y2 = makeLine(Qt::Horizontal, "Y2", 164, TGate::Y2, shifterY2, gridY2);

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
    int row = 1;
    for (const auto &pair : rows) {
        for (int c = 0; c < 2; ++c) {
            auto *caption = new QLabel(QString::fromLatin1(pair[c].first), GroupStats);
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
    TimerShifterMon->setTimerType(Qt::PreciseTimer);
    TimerShifterMon->setInterval(MonitorMs);
    TimerTips = new QTimer(this);
    TimerTips->setObjectName(QStringLiteral("TimerTips"));
    TimerTips->setProperty("threadTimer", true);
    TimerTips->setInterval(FirstTipMs);
    m_diagTimer = new QTimer(this);
    m_diagTimer->setInterval(DiagTickMs);
}

void TFrameShifter::ConnectForm()
{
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
        connect(line, &TGateLine::DragBegin, this, [this, g](QPointF p) { BeginLineDrag(g, p); });
        connect(line, &TGateLine::DragMove, this, [this, g](QPointF p) {
            Guard(QStringLiteral("LineMouseMove"), [this, g, p] { LineDragMove(g, p); });
        });
        connect(line, &TGateLine::DragEnd, this, [this] { EndLineDrag(); });
    }
    connect(TimerShifterMon, &QTimer::timeout, this, [this] {
        Guard(QStringLiteral("TimerShifterMonTimer"), [this] { TimerShifterMonTimer(); });
        if (!Showing() || !Device().HidDev())
            TimerShifterMon->Idle();
    });
    connect(TimerTips, &QTimer::timeout, this,
            [this] { Guard(QStringLiteral("TimerTipsTimer"), [this] { TimerTipsTimer(); }); });
    connect(m_diagTimer, &QTimer::timeout, this,
            [this] { Guard(QStringLiteral("btnShifterDiagClick"), [this] { DiagTick(); }); });
}

TFrameShifter::TGateState &TFrameShifter::Gate(TGate g)
{
    return m_gates[static_cast<std::size_t>(g)];
}

TGates TFrameShifter::Gates() const
{
    TGates gates;
    for (TGate g : {TGate::X1, TGate::X2, TGate::X3, TGate::Y1, TGate::Y2})
        gates[g] = m_gates[static_cast<std::size_t>(g)].line->Position();
    return gates;
}

void TFrameShifter::MoveGate(TGate g, int position, bool moved)
{
    TGateState &gate = Gate(g);
    gate.line->SetPosition(position);
    gate.moved = moved;
}

int TFrameShifter::ShifterTypeIndex() const
{
    return std::max(0, ShifterType->currentIndex());
}

bool TFrameShifter::IsCalibrating() const
{
    return Device().Calibrating.load();
}

bool TFrameShifter::Suspended() const
{
    const std::atomic<bool> *flag = m_suspended.load();
    return flag && flag->load();
}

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
    if (event->spontaneous())
        return;
    if (!m_stopwatch.isValid())
        m_stopwatch.start();
    TimerShifterMon->Wake();
    // The tips change only where someone reads them.
    TimerTips->start();
}

void TFrameShifter::hideEvent(QHideEvent *event)
{
    TDevicePage::hideEvent(event);
    if (event->spontaneous())
        return;
    TimerShifterMon->Halt();
    TimerTips->stop();
}

// ---- selection and requests ----------------------------------------------------------------------

void TFrameShifter::SelectDevice(bool autoPick)
{
    const int target = SelectionTarget(autoPick);
    // A placement pending for the shifter held so far must not write its lines to another one.
    if (target != Device().PriorIndex())
        CancelAutoGrid(true);
    TDevicePage::SelectDevice(autoPick);
}

void TFrameShifter::RefreshDevice(bool Silent)
{
    if (!Showing())
        return;
    TvDevice &dev = Device();
    dev.RequestQ.SetValue(WarningReceived, QStringLiteral("0"));
    // Before the chain goes out: its position reply may come back at once.
    dev.RequestQ.SetValue(LoadPosOnce, QStringLiteral("1"));
    TDevicePage::RefreshDevice(Silent);
    const QSignalBlocker block(comboDebugStat);
    comboDebugStat->setCurrentIndex(0);
}

// ---- report handling (device threads) ------------------------------------------------------------

void TFrameShifter::HandleShifterReport(const TJvHidDevicePtr &HidDev, std::uint8_t ReportID,
                                        const std::uint8_t *Data, std::uint16_t Size)
{
    DeliverReport(HidDev, ReportID, Data, Size);
}

void TFrameShifter::HandleLiveReport(const TJvHidDevicePtr &, std::span<const std::uint8_t> data)
{
    if (Suspended())
        return;
    const auto report = TShifterReport::Decode(data);
    if (!report)
        return;
    TvDevice &dev = Device();
    dev.Stats.IncCounter();
    dev.Stats.CalcRate();
    m_diagDataOut.Mark();
    m_live.Store(*report);
}

void TFrameShifter::HandleReply(const TJvHidDevicePtr &HidDev, std::uint8_t kind,
                                std::span<const std::uint8_t> data)
{
    if (Suspended())
        return;
    TvDevice &dev = Device();
    if (ShifterReply::IsVersion(kind)) {
        m_diagDataIn.Mark();
        if (HasPayload(data, PayloadSizeOf<TVersionReport>, "version reply") &&
            dev.Requests.Contains(TReqId::FWVersion)) {
            const auto version = GetRecord<TVersionReport>(data.data() + PayloadBegin);
            TPacketLogger<TVersionReport>::Log(
                version, CaptureTag(HidDev, QStringLiteral("FWVER")), ReplyReportId, data.data(),
                static_cast<std::uint16_t>(data.size()), static_cast<int>(PayloadBegin), false);
            const std::uint32_t pid = HidDev ? HidDev->Attributes().ProductID : 0;
            dev.Requests.Remove(TReqId::FWVersion);
            if (IsIncompatibleShifterFirmware(version, pid)) {
                if (dev.RequestQ.Value(WarningReceived) == QLatin1String("0")) {
                    dev.RequestQ.SetValue(WarningReceived, QStringLiteral("1"));
                    PostLogEvent(
                        LogLevel::Warn,
                        QStringLiteral("This firmware is not compatible with UI 2+. Please use UI 1.x\r\n"),
                        LogColorRed, false, true);
                    dev.Ack(TReqId::FWVersion, ShifterObj);
                    // This shifter's configuration is never read: nothing of its chain may go
                    // out, neither to it nor, once the page moved on, to the next shifter.
                    dev.CmdQueue.Clear();
                    for (std::uint8_t id : {TReqId::Config, ShifterReply::PositionId}) {
                        dev.Requests.Remove(id);
                        dev.RequestQ.SetValue(QString::number(id), QString());
                    }
                    PostToPage([this, HidDev] {
                        if (Device().HidDev() == HidDev)
                            RefuseFirmware(SelectorModel().ItemIndex());
                    });
                    return;
                }
            } else {
                dev.SetVersion(version);
                dev.SetVersionString(version.ToString());
                PostToPage([this, version] { ShowVersion(version); });
            }
        }
        dev.SendQueue(TReqId::FWVersion, ShifterObj);
        return;
    }
    if (ShifterReply::IsConfig(kind)) {
        if (HasPayload(data, TShifterConfig::Size, "configuration reply")) {
            const TShifterConfig rec = *TShifterConfig::Decode(data.subspan(PayloadBegin));
            if (dev.Requests.Contains(TReqId::Config) || rec.Mode != m_lastShifterMode.load()) {
                TPacketLogger<TShifterConfig>::Log(
                    rec, CaptureTag(HidDev, QStringLiteral("SCONF")), ReplyReportId, data.data(),
                    static_cast<std::uint16_t>(data.size()), static_cast<int>(PayloadBegin), false);
                PostRecord(TReqId::Config, HidDev, [this, rec] { ShowConfigControls(rec); });
                // Decided here, before the chain's own position request goes out behind 242: whether
                // that reply is still awaited ("LoadPosOnce") is only true at this point.
                if (!dev.Calibrating.load())
                    AskPositionOnModeChange(rec.Mode);
                dev.Requests.Remove(TReqId::Config);
            }
        }
        // Also for a reply nobody waited for: the position request queued behind 242 must not stall.
        dev.SendQueue(TReqId::Config, ShifterObj);
        return;
    }
    if (ShifterReply::IsPosition(kind)) {
        if (!HasPayload(data, TShifterPosReport::Size, "position reply"))
            return;
        const TShifterPosReport rep = *TShifterPosReport::Decode(data.subspan(PayloadBegin));
        const bool once = dev.RequestQ.Value(LoadPosOnce) == QLatin1String("1");
        if (once)
            dev.Requests.Remove(ShifterReply::PositionId);
        if (dev.Calibrating.load())
            TPacketLogger<TShifterPosReport>::Log(
                rep, CaptureTag(HidDev, QStringLiteral("SPOST")), ReplyReportId, data.data(),
                static_cast<std::uint16_t>(data.size()), static_cast<int>(PayloadBegin), false);
        // A stream of positions: the repaint shows the latest.
        m_pos.Store(rep);
        if (once) {
            dev.RequestQ.SetValue(LoadPosOnce, QStringLiteral("0"));
            dev.Ack(ShifterReply::PositionId, ShifterObj);
        } else {
            // The stream's first reply answers its request; the rest are for the page on show.
            dev.TakeReply(ShifterReply::PositionId);
        }
    }
}

void TFrameShifter::RepaintLive()
{
    TShifterPosReport pos;
    const bool moved = m_pos.TakeIfNewer(pos, m_posShown);
    if (moved)
        ShowShifterPosition(pos);
    TShifterReport live;
    if (m_live.TakeIfNewer(live, m_liveShown)) {
        SetButtonState(live.Buttons);
        LogLiveReport(live);
    } else if (moved && m_autoGridPending && IsNeutral(m_live.Load().Buttons)) {
        // In neutral already, and a lever at rest repeats its buttons without a repaint: the
        // position that comes after them places the gates.
        PlaceGatesAutomatically();
    }
}

void TFrameShifter::LogLiveReport(const TShifterReport &report)
{
    if (!m_stopwatch.isValid()) {
        m_stopwatch.start();
        return;
    }
    if (m_stopwatch.elapsed() < LogEveryMs)
        return;
    LogMsg(LogLevel::Debug, QStringLiteral("[Shifter]") + Trec4Json<TShifterReport>::Rec2J(report), false);
    m_stopwatch.restart();
}

// ---- showing -------------------------------------------------------------------------------------

void TFrameShifter::ShowVersion(const TVersionReport &version)
{
    shifterFWVersion->setText(version.ToString());
}

void TFrameShifter::RefuseFirmware(int selectorIndex)
{
    // A refused shifter is not picked again by itself, and is let go: nothing of it shows and
    // nothing is sent to it.
    SetLastDevice(QString());
    std::erase_if(m_refused, [](const std::weak_ptr<TJvHidDevice> &w) { return w.expired(); });
    if (const TJvHidDevicePtr refused = Device().HidDev())
        m_refused.push_back(refused);
    TDeviceSelector &sel = SelectorModel();
    sel.SetItemIndex(selectorIndex + 1 < sel.Count() ? selectorIndex + 1 : 0);
    SelectDevice(false);
}

bool TFrameShifter::RefusedShifterPluggedIn() const
{
    return std::any_of(m_refused.begin(), m_refused.end(), [](const std::weak_ptr<TJvHidDevice> &w) {
        const TJvHidDevicePtr dev = w.lock();
        return dev && dev->IsPluggedIn();
    });
}

void TFrameShifter::ShowShifterConfig(const TShifterConfig &config)
{
    if (ShowConfigControls(config))
        AskPositionOnModeChange(config.Mode);
}

bool TFrameShifter::ShowConfigControls(const TShifterConfig &config)
{
    const std::pair<TGate, std::uint16_t> values[] = {{TGate::X1, config.X1},
                                                      {TGate::X2, config.X2},
                                                      {TGate::X3, config.X3},
                                                      {TGate::Y1, config.Y1},
                                                      {TGate::Y2, config.Y2}};
    for (const auto &[g, raw] : values) {
        TGateState &gate = Gate(g);
        gate.rawLabel->setText(IntToCaption(raw));
        gate.raw = raw;
        MoveGate(g, RawToGrid(raw, m_gridSize), false);
    }
    if (Device().Calibrating.load())
        return false;

    if (config.Mode < ShifterType->count())
        ShifterType->setCurrentIndex(config.Mode);
    if (GroupOptions->isEnabled()) {
        // "Switch Color on Press" is hidden here and keeps its state.
        const bool switchColor = Leds->chkSwitchColor->isChecked();
        Leds->ShowLed(config.EnableLED, static_cast<std::uint32_t>(config.FadeColor), config.LEDBrightness,
                      config.LEDSpeed, config.LEDEffects);
        {
            const QSignalBlocker block(Leds->chkSwitchColor);
            Leds->chkSwitchColor->setChecked(switchColor);
        }
        const QSignalBlocker blockAnalog(chkAnalogMode);
        chkAnalogMode->setChecked(config.AnalogMode);
        const QSignalBlocker blockInversion(comboInversionMode);
        if (config.InversionMode < comboInversionMode->count())
            comboInversionMode->setCurrentIndex(config.InversionMode);
        const QSignalBlocker blockFilter(FilterFactor);
        FilterFactor->setValue(config.FilterFactor);
    }
    return true;
}

void TFrameShifter::AskPositionOnModeChange(std::uint8_t mode)
{
    TvDevice &dev = Device();
    if (mode != m_lastShifterMode.load() && dev.RequestQ.Value(LoadPosOnce) != QLatin1String("1")) {
        dev.RequestQ.SetValue(LoadPosOnce, QStringLiteral("1"));
        const TCommandSpec &spec = Spec("RShifterPosA");
        dev.Recv(spec.ProfileID, spec.RequestType, ShifterObj, spec.RequestID,
                 QStringLiteral("RShifterPosA"));
    }
    m_lastShifterMode = mode;
}

void TFrameShifter::ShowShifterPosition(const TShifterPosReport &report)
{
    ShowIfChanged(ShifterX, IntToCaption(report.X));
    ShowIfChanged(ShifterY, IntToCaption(report.Y));
    m_curPosOnGrid = QPoint(PosToGrid(report.X, m_gridSize), PosToGrid(report.Y, m_gridSize));
    ShowIfChanged(GridX, IntToCaption(m_curPosOnGrid.x()));
    ShowIfChanged(GridY, IntToCaption(m_curPosOnGrid.y()));
    const int type = ShifterTypeIndex();
    const bool showX = type != ShifterMode::Sequential;
    const bool showY = type != ShifterMode::SequentialX1;
    ShowIfChanged(ASXmin, showX ? IntToCaption(report.ASxmin) : Dash);
    ShowIfChanged(ASXmax, showX ? IntToCaption(report.ASxmax) : Dash);
    ShowIfChanged(ASYmin, showY ? IntToCaption(report.ASymin) : Dash);
    ShowIfChanged(ASYmax, showY ? IntToCaption(report.ASymax) : Dash);
    if (Device().Calibrating.load())
        btnShifterCalibrate->setEnabled(FinishEnabled(type, report));
}

void TFrameShifter::HighlightGear(QLabel *label, bool on)
{
    // Repainted up to 50 times a second: the style sheet changes only with the state.
    const QVariant lit = label->property("lit");
    if (lit.isValid() && lit.toBool() == on)
        return;
    label->setProperty("lit", on);
    label->setStyleSheet(on ? QStringLiteral("color: #00FF00;") : QString());
}

void TFrameShifter::SetButtonState(std::uint16_t buttons)
{
    const bool wasLit = m_gear11Lit;
    TBrimConfig *config = ConfigFile();
    const int version = config ? config->Read(Keys::Shifter::Version) : Keys::Shifter::Version.Default();
    const TGearLamps lamps = GearLamps(ShifterTypeIndex(), version, buttons);
    for (std::size_t i = 2; i < 8; ++i)
        HighlightGear(lblGear[i], lamps.Gear[i]);
    HighlightGear(lblGear11, lamps.Gear11);
    HighlightGear(lblGear12, lamps.Gear12);
    m_gear11Lit = lamps.Gear11;

    if (IsNeutral(buttons) && m_autoGridPending)
        PlaceGatesAutomatically();

    if (version == 1 && lamps.Gear11 != wasLit) {
        ReloadShifter();
        const TCommandSpec &spec = Spec("RShifterConf");
        Device().Recv(spec.ProfileID, spec.RequestType, ShifterObj, spec.RequestID,
                      QStringLiteral("RShifterConf"));
    }

    ShowIfChanged(lblGear[0], lamps.Caption1);
    ShowIfChanged(lblGear[1], lamps.Caption2);
    HighlightGear(lblGear[0], lamps.Gear[0]);
    HighlightGear(lblGear[1], lamps.Gear[1]);
}

void TFrameShifter::UpdateOptionsEnabled()
{
    const bool enabled = GroupOptions->isEnabled();
    for (QWidget *w : GroupOptions->findChildren<QWidget *>(Qt::FindDirectChildrenOnly))
        if (ControlTag(w) != -1)
            w->setEnabled(enabled && GateOpen(w));
    chkAnalogMode->setEnabled(false);
    const bool gear12 = ShifterTypeIndex() != ShifterMode::SequentialX1;
    bg12->setEnabled(gear12);
    lblGear12->setEnabled(gear12);
}

void TFrameShifter::TimerShifterMonTimer()
{
    if (ShuttingDown.load() || Suspended() || !Showing())
        return;
    m_gridSize = ShifterGrid->width();
    const int type = ShifterTypeIndex();

    for (TGate g : {TGate::X1, TGate::X2, TGate::X3})
        Gate(g).line->setVisible(GateVisible(type, g));

    const bool hasDevice = Device().HidDev() != nullptr;
    if (chkTrails->isChecked()) {
        ShifterOnline->hide();
        ShifterOffline->hide();
        ShifterGrid->DrawTrail(hasDevice ? m_cursorOnline : m_cursorOffline,
                               QPoint(m_curPosOnGrid.x(), ClampInt(m_curPosOnGrid.y() - 15, 0, m_gridSize)));
    } else if (hasDevice) {
        if (comboDebugStat->currentIndex() == 1) {
            ShifterOnline->show();
            for (std::size_t i = 0; i < 8; ++i)
                HighlightGear(lblGear[i], false);
        } else {
            ShifterOnline->hide();
        }
        ShifterOffline->hide();
        ShifterOnline->move(m_curPosOnGrid);
    } else {
        ShifterOnline->hide();
        ShifterOffline->show();
        ShifterOffline->move(m_curPosOnGrid);
    }

    for (TGate g : {TGate::X1, TGate::X2, TGate::X3, TGate::Y1, TGate::Y2}) {
        const TGateState &gate = Gate(g);
        ShowIfChanged(gate.gridLabel, GateVisible(type, g) ? IntToCaption(gate.line->Position()) : Dash);
    }

    lblGear[0]->setVisible(true);
    lblGear[1]->setVisible(true);
    for (std::size_t i = 2; i < 8; ++i)
        lblGear[i]->setVisible(type == ShifterMode::HPattern);
    const auto positions =
        GearLabelPositions(type, Gates(), ShifterGrid->width(), ShifterGrid->height(), lblGear[0]->width());
    for (std::size_t i = 0; i < positions.size(); ++i)
        if (positions[i] && lblGear[i]->pos() != *positions[i])
            lblGear[i]->move(*positions[i]);
    // The gear-12 marker is enabled again once the type is no longer 2.
    if (type == ShifterMode::SequentialX1)
        UpdateOptionsEnabled();
    else if (!bg12->isEnabled() || !lblGear12->isEnabled()) {
        bg12->setEnabled(true);
        lblGear12->setEnabled(true);
    }

    const bool ledOn = Leds->chkEnableLED->isChecked() && GroupOptions->isEnabled();
    const auto enableLed = [ledOn](QWidget *w) {
        if (w->isEnabled() != ledOn)
            w->setEnabled(ledOn);
    };
    for (const LedEffectBox &effect : Leds->EffectBoxes())
        enableLed(effect.box);
    for (QWidget *w : std::initializer_list<QWidget *>{Leds->fadeColorSelector, Leds->lblBrightness,
                                                       Leds->sLEDBrightness, Leds->lblSpeed, Leds->sLEDSPeed})
        enableLed(w);
}

void TFrameShifter::TimerTipsTimer()
{
    if (!Showing())
        return;
    lblTips->setText(ShifterTip(static_cast<int>(m_random.bounded(ShifterTipCount))));
    TimerTips->setInterval(static_cast<int>(m_random.bounded(TipMinMs, TipMaxMs + 1)));
}

void TFrameShifter::ShifterGridMouseMove(QPoint pos)
{
    ShowStatusPanel2(QStringLiteral("%1/%2/%3").arg(pos.x()).arg(pos.y()).arg(m_gridSize));
}

void TFrameShifter::chkTrailsClick()
{
    ShifterGrid->ClearTrails();
}

// ---- dragging ------------------------------------------------------------------------------------

void TFrameShifter::BeginLineDrag(TGate gate, QPointF globalPos)
{
    FDragging = true;
    FMouseDownLocation = globalPos;
    const TGateLine *line = Gate(gate).line;
    FLineStartingLocation = QPoint(line->x(), line->y());
}

void TFrameShifter::LineDragMove(TGate gate, QPointF globalPos)
{
    if (!FDragging)
        return;
    const QPointF delta = globalPos - FMouseDownLocation;
    const bool vertical = Gate(gate).line->Orientation() == Qt::Vertical;
    const int proposed = vertical ? FLineStartingLocation.x() + static_cast<int>(delta.x())
                                  : FLineStartingLocation.y() + static_cast<int>(delta.y());
    MoveGate(gate, ClampGate(gate, proposed, Gates(), ShifterGrid->width(), ShifterGrid->height()), true);
}

void TFrameShifter::EndLineDrag()
{
    FDragging = false;
}

// ---- commands ------------------------------------------------------------------------------------

TShifterConfig TFrameShifter::ReadShifterConfig() const
{
    TShifterConfig rec;
    const int type = ShifterTypeIndex();
    rec.Mode = static_cast<std::uint8_t>(type);
    for (TGate g : {TGate::X1, TGate::X2, TGate::X3, TGate::Y1, TGate::Y2}) {
        const TGateState &gate = m_gates[static_cast<std::size_t>(g)];
        std::uint16_t value = 0;
        if (GateVisible(type, g))
            value = gate.moved ? GridToRaw(gate.line->Position(), m_gridSize) : gate.raw;
        switch (g) {
        case TGate::X1:
            rec.X1 = value;
            break;
        case TGate::X2:
            rec.X2 = value;
            break;
        case TGate::X3:
            rec.X3 = value;
            break;
        case TGate::Y1:
            rec.Y1 = value;
            break;
        case TGate::Y2:
            rec.Y2 = value;
            break;
        }
    }
    rec.EnableLED = Leds->EnableLED();
    rec.LEDEffects = Leds->LedEffectsMask();
    rec.AnalogMode = chkAnalogMode->isChecked();
    rec.InversionMode = static_cast<std::uint8_t>(std::max(0, comboInversionMode->currentIndex()));
    rec.FilterFactor = static_cast<std::uint8_t>(FilterFactor->value());
    rec.FadeColor = static_cast<std::int32_t>(Leds->FadeColor());
    rec.LEDBrightness = Leds->LedBrightness();
    rec.LEDSpeed = Leds->LedSpeed();
    return rec; // the sensor ranges and ModeChanged stay 0
}

void TFrameShifter::WriteShifterConfig()
{
    const TShifterConfig rec = ReadShifterConfig();
    LogMsg(LogLevel::Debug, QStringLiteral("[SaveShifter]") + Trec4Json<TShifterConfig>::Rec2J(rec), false);
    SendWrite(QStringLiteral("WShifterConf"), Spec("WShifterConf").RequestType, rec);
    {
        const QSignalBlocker block(comboDebugStat);
        comboDebugStat->setCurrentIndex(0);
    }
    Device().Ack(ShifterReply::PositionId, ShifterObj);
}

void TFrameShifter::ReloadShifter()
{
    Device().Send(BuildFromSpec(Spec("AReload")), QStringLiteral("AReload"), false);
}

void TFrameShifter::FactoryResetShifter()
{
    CancelAutoGrid(true);
    // The user is told only once the device has the frame. The writer thread reports back; the page
    // may be gone by then.
    Device().Send(
        BuildFromSpec(Spec("AFactoryReset")), QStringLiteral("AFactoryReset"), false,
        [page = QPointer<TFrameShifter>(this)](bool written) {
            if (!written)
                return;
            QueueOnMainThread([page] {
                if (page)
                    page->m_infoDialog(
                        QStringLiteral("Device has been reset. Please re-plug and do calibration again."), 0,
                        0, true);
            });
        });
}

void TFrameShifter::btnShifterSaveClick()
{
    CancelAutoGrid(false);
    WriteShifterConfig();
}

void TFrameShifter::btnShifterRefreshClick()
{
    if (!Device().Calibrating.load())
        RefreshShifter(false);
}

void TFrameShifter::btnFactoryResetClick()
{
    FactoryResetShifter();
    RefreshShifter(false);
}

void TFrameShifter::comboDebugStatChange()
{
    TvDevice &dev = Device();
    if (comboDebugStat->currentIndex() == 0) {
        dev.Ack(ShifterReply::PositionId, ShifterObj);
        m_streamKeptForPlacement = false;
    } else {
        const TCommandSpec &spec = Spec("RShifterPos");
        dev.Recv(spec.ProfileID, spec.RequestType, ShifterObj, spec.RequestID, QStringLiteral("RShifterPos"));
    }
}

// ---- calibration ---------------------------------------------------------------------------------

void TFrameShifter::SetCalibrationControlsEnabled(bool enabled)
{
    for (QWidget *w : std::initializer_list<QWidget *>{btnShifterSave, comboDebugStat, btnFactoryReset,
                                                       comboInversionMode})
        w->setEnabled(enabled && GateOpen(w));
}

void TFrameShifter::btnShifterCalibrateClick()
{
    TvDevice &dev = Device();
    const TCommandSpec &posSpec = Spec("RShifterPos");
    if (!dev.Calibrating.load()) {
        dev.Calibrating = true;
        m_autoGridPending = false;
        m_streamKeptForPlacement = false;
        m_rememberedStatIndex = comboDebugStat->currentIndex();
        m_calibDev = dev.HidDev();
        btnShifterCalibrate->setText(QStringLiteral("Finish"));
        m_infoDialog(CalibrationText, 80, 75, true);
        // The shifter may have gone while the dialog was open, which finished the calibration.
        if (!dev.Calibrating.load())
            return;
        SetCalibrationControlsEnabled(false);
        {
            const QSignalBlocker block(comboDebugStat);
            comboDebugStat->setCurrentIndex(1);
        }
        // A refresh's position reply still outstanding would otherwise end the stream at once.
        dev.RequestQ.SetValue(LoadPosOnce, QStringLiteral("0"));
        dev.Requests.Add(ShifterReply::PositionId);
        dev.Send(BuildFromSpec(Spec("ACalibrate")), QStringLiteral("ACalibrate"), false);
        dev.Recv(posSpec.ProfileID, posSpec.RequestType, ShifterObj, posSpec.RequestID,
                 QStringLiteral("RShifterPos"));
        return;
    }

    FinishCalibration(true);
}

void TFrameShifter::FinishCalibration(bool tellDevice)
{
    TvDevice &dev = Device();
    const TCommandSpec &posSpec = Spec("RShifterPos");
    dev.Calibrating = false;
    btnShifterCalibrate->setText(QStringLiteral("Calibrate"));
    btnShifterCalibrate->setEnabled(!IsDiagnosing() && GateOpen(btnShifterCalibrate));
    {
        const QSignalBlocker block(comboDebugStat);
        comboDebugStat->setCurrentIndex(m_rememberedStatIndex);
    }
    SetCalibrationControlsEnabled(true);
    dev.Requests.Remove(ShifterReply::PositionId);
    if (!tellDevice) {
        EnableDeviceActions(DeviceHeld());
        return;
    }
    dev.Send(BuildFromSpec(Spec("ACalibrateFin")), QStringLiteral("ACalibrateFin"), false);
    m_autoGridPending = true;
    m_posAtFinish = m_pos.Sequence();
    if (m_rememberedStatIndex == 0) {
        // The placement needs the lever's current position: the stream ends once it is done.
        m_streamKeptForPlacement = true;
    } else {
        dev.Recv(posSpec.ProfileID, posSpec.RequestType, ShifterObj, posSpec.RequestID,
                 QStringLiteral("RShifterPos"));
    }
}

void TFrameShifter::PlaceGatesAutomatically()
{
    // Only from a position reported after Finish.
    if (m_posShown <= m_posAtFinish)
        return;
    const int g = m_gridSize;
    const QPoint pos = m_curPosOnGrid;
    const auto gates = AutoGatePlacement(g, pos, ShifterOnline->width(), ShifterOnline->height());
    if (!gates)
        return;
    for (TGate gate : {TGate::X1, TGate::X2, TGate::X3, TGate::Y1, TGate::Y2})
        MoveGate(gate, (*gates)[gate], true);
    LogMsg(LogLevel::Debug, QStringLiteral("ShifterPosOnGrid: %1/%2 ").arg(pos.x()).arg(pos.y()), false);
    LogMsg(LogLevel::Debug, QStringLiteral("Grid Size: ") + QString::number(g), false);
    LogMsg(LogLevel::Debug,
           QStringLiteral("X1: %1, X2: %2, X3: %3 ").arg(gates->X1).arg(gates->X2).arg(gates->X3), false);
    m_autoGridPending = false;
    m_streamKeptForPlacement = false;
    m_calibDev.reset();
    WriteShifterConfig(); // ends the position stream
}

void TFrameShifter::CancelAutoGrid(bool endStream)
{
    m_autoGridPending = false;
    if (!IsCalibrating())
        m_calibDev.reset();
    if (m_streamKeptForPlacement && endStream)
        Device().Ack(ShifterReply::PositionId, ShifterObj);
    m_streamKeptForPlacement = false;
}

void TFrameShifter::CancelCalibration()
{
    // Only the shifter the calibration (or the placement after it) runs on.
    if (!m_calibDev || m_calibDev->IsPluggedIn())
        return;
    if (IsCalibrating()) {
        LogMsg(LogLevel::Info, QStringLiteral("Shifter calibration canceled."), true);
        FinishCalibration(false);
    }
    // The device is gone: nothing to stop, only nothing more to place.
    CancelAutoGrid(false);
}

void TFrameShifter::EnableDeviceActions(bool held)
{
    TDevicePage::EnableDeviceActions(held);
    btnShifterRefresh->setEnabled(held);
    if (!held) {
        for (QWidget *w :
             std::initializer_list<QWidget *>{btnShifterCalibrate, btnShifterSave, comboDebugStat,
                                              btnFactoryReset, comboInversionMode, btnShifterDiag})
            w->setEnabled(false);
        return;
    }
    // With a device the same rules as the main window's device monitor.
    const bool busy = IsCalibrating() || IsDiagnosing();
    if (!busy) {
        for (QWidget *w :
             std::initializer_list<QWidget *>{btnShifterCalibrate, btnShifterSave, comboDebugStat})
            w->setEnabled(GateOpen(w));
        comboInversionMode->setEnabled(ShifterTypeIndex() != ShifterMode::SequentialX1 &&
                                       GateOpen(comboInversionMode));
    }
    btnFactoryReset->setEnabled(!busy);
    btnShifterDiag->setEnabled(!busy);
    // The monitor idles while no shifter is held; it sets the LED controls and the cursor, so a
    // shifter held again or a record read wakes it.
    if (TimerShifterMon)
        TimerShifterMon->Wake();
}

void TFrameShifter::ShowNoDevice()
{
    // What the last reports left for the repaint is not shown any more.
    m_live.Reset();
    m_liveShown = m_live.Sequence();
    m_pos.Reset();
    m_posShown = m_pos.Sequence();
    for (QLabel *label : {ShifterX, ShifterY, GridX, GridY, ASXmin, ASXmax, ASYmin, ASYmax})
        label->setText(IntToCaption(0));
    for (TGateState &gate : m_gates)
        gate.rawLabel->setText(IntToCaption(0));
    shifterFWVersion->setText(QStringLiteral("0.0.0.0"));
    for (QLabel *gear : lblGear)
        HighlightGear(gear, false);
    HighlightGear(lblGear11, false);
    HighlightGear(lblGear12, false);
    m_gear11Lit = false;
    // The lever is nowhere: the offline cursor in the corner, as before any device.
    m_curPosOnGrid = QPoint(0, 0);
    ShifterOnline->hide();
    if (!chkTrails->isChecked()) {
        ShifterOffline->move(m_curPosOnGrid);
        ShifterOffline->show();
    }
}

// ---- diagnosis -----------------------------------------------------------------------------------

std::int64_t TFrameShifter::DiagNow() const
{
    return m_diagClock();
}

void TFrameShifter::DiagResult(const QString &caption, bool passed)
{
    PostLogEvent(LogLevel::Debug, caption, LogColorSilver, false, true);
    PostLogEvent(LogLevel::Debug, passed ? QStringLiteral("PASS\r\n") : QStringLiteral("FAIL\r\n"),
                 passed ? DiagPassColor : LogColorRed, true, true);
}

void TFrameShifter::btnShifterDiagClick()
{
    if (IsCalibrating() || IsDiagnosing())
        return;
    LogMsg(LogLevel::Debug, QStringLiteral("=====DIAG BEGIN====="), true);
    DiagRunning = true;
    btnShifterDiag->setEnabled(false);
    btnShifterCalibrate->setEnabled(false);

    const TJvHidDevicePtr dev = Device().HidDev();
    DiagResult(QStringLiteral("[DIAG]R/W Access - "), dev && dev->IsPluggedIn() && dev->HasReadWriteAccess());

    m_diagDataOut.Start();
    m_diagStartMs = DiagNow();
    m_diagState = TDiagState::DataOut;
    m_diagTimer->start();
}

bool TFrameShifter::SendDiagVersionRequest()
{
    // Each request counts its own reply: none is asked again. One that could not go out because
    // another device object's request of the id is out asks nothing, so it counts for nothing.
    const TCommandSpec &spec = Spec("RFWVer");
    if (Device().Probe(spec.ProfileID, spec.RequestType, ShifterObj, spec.RequestID, QStringLiteral("RFWVer"),
                       true) == TvDevice::TProbeSent::Busy)
        return false;
    ++m_diagSent;
    return true;
}

void TFrameShifter::DiagDataInResult()
{
    const QString caption = QStringLiteral("[DIAG]DataIn - ");
    const int notSent = TDiagCounter::Slots - m_diagSent;
    if (notSent == 0) {
        DiagResult(caption, m_diagDataIn.Passed());
        return;
    }
    // Only what the replies to the requests sent decide is reported as a result.
    const int came = m_diagDataIn.Marked();
    const bool passed = m_diagDataIn.Passed();
    const bool failed = !passed && came + notSent <= TDiagCounter::PassAbove;
    const QString result = passed   ? QStringLiteral("PASS")
                           : failed ? QStringLiteral("FAIL")
                                    : QStringLiteral("NOT ASKED");
    PostLogEvent(LogLevel::Debug, caption, LogColorSilver, false, true);
    PostLogEvent(LogLevel::Debug,
                 QStringLiteral("%1: %2 of %3 version requests sent, %4 %5 came; %6 not sent while another "
                                "device's request of the same id was out\r\n")
                     .arg(result)
                     .arg(m_diagSent)
                     .arg(TDiagCounter::Slots)
                     .arg(came)
                     .arg(came == 1 ? QStringLiteral("reply") : QStringLiteral("replies"))
                     .arg(notSent),
                 passed   ? DiagPassColor
                 : failed ? LogColorRed
                          : LogColorSilver,
                 true, true);
}

void TFrameShifter::DiagTick()
{
    const std::int64_t now = DiagNow();
    switch (m_diagState) {
    case TDiagState::Idle:
        m_diagTimer->stop();
        return;
    case TDiagState::DataOut:
        if (m_diagDataOut.Count() > 0 && now - m_diagStartMs < DiagWaitMs)
            return;
        m_diagDataOut.Stop();
        DiagResult(QStringLiteral("[DIAG]DataOut - "), m_diagDataOut.Passed());
        m_diagDataIn.Start();
        m_diagSent = 0;
        m_diagInStartMs = now;
        m_diagNextSendMs = now;
        m_diagState = TDiagState::DataInSending;
        [[fallthrough]];
    case TDiagState::DataInSending:
        if (now < m_diagNextSendMs)
            return;
        if (m_diagSent < TDiagCounter::Slots) {
            if (SendDiagVersionRequest()) {
                m_diagNextSendMs = now + DiagRequestGapMs;
                return;
            }
            // Not sent: tried again at the next tick, as long as the diagnosis may wait for it.
            if (now - m_diagInStartMs < DiagSendLimitMs)
                return;
        }
        m_diagStartMs = now;
        m_diagState = TDiagState::DataInWaiting;
        return;
    case TDiagState::DataInWaiting:
        if (m_diagDataIn.Marked() < m_diagSent && m_diagDataIn.Count() > 0 &&
            now - m_diagStartMs < DiagWaitMs)
            return;
        m_diagDataIn.Stop();
        DiagDataInResult();
        EndDiagnosis();
        return;
    }
}

void TFrameShifter::EndDiagnosis()
{
    m_diagTimer->stop();
    m_diagState = TDiagState::Idle;
    LogMsg(LogLevel::Debug, QStringLiteral("======DIAG END======"), true);
    DiagRunning = false;
    btnShifterDiag->setEnabled(true);
    btnShifterCalibrate->setEnabled(GateOpen(btnShifterCalibrate));
}
