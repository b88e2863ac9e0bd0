/*
 * Builds the steering-wheel page and connects it to one wheel device, which is either a wheel with
 * its own USB handle or a wireless wheel reached through the base. Live input reports are decoded
 * into m_live, and position replies are folded into m_pos with a counter for each axis group.
 * RepaintLive later takes only what is newer than what it last showed. A configuration reply is
 * handed to PostRecord, which shows it in the widgets; Apply and Save read those widgets back into
 * a record and send it. Calibration is a start/stop toggle whose state (m_calibState, m_calibTag,
 * m_calibDev) is shared by CalibButtonClick, EndCalibration, EnableDeviceActions and ShowNoDevice.
 */
#include "Pages/fWheel.h"

#include "Devices/uDeviceEventIntf.h"
#include "Devices/uDeviceManager.h"
#include "Devices/uPacketSender.h"
#include "Foundation/uConfig.h"
#include "Foundation/uLog.h"
#include "Foundation/uUtils.h"
#include "Pages/fLedPanel.h"
#include "Services/uRangeSlider.h"

#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSlider>
#include <QStyle>
#include <QVBoxLayout>

#include <algorithm>

namespace {

// Reply kinds that HandleReply dispatches on; ConfigKind also keys GateOnRecords and PostRecord,
// so the widgets it gates open once that record has been shown.
constexpr std::uint8_t VersionKind = 0;
constexpr std::uint8_t ConfigKind = 1;
constexpr std::uint8_t PosKind = 2;
// Top of the raw dead-zone scale used by both conversions below; raw values above it are clamped
// when converted to percent.
constexpr int DeadZoneRaw = 4095;
// Maximum of the separate clutch and paddle bars; the combined clutch bar uses 100 instead.
constexpr int PaddleRange = 4095;
constexpr int ClutchRange = 4095;
// Start value of both shifting-point sliders until a configuration record overwrites it.
constexpr int ShiftingPosDefault = 2048;

// The position groups of TWheelPosReport in TPosState::Seen order.
enum PosGroup { GLClutch, GLPaddle, GRClutch, GRPaddle };

// Progress bar running from 0 to max, starting at 0 and showing no text; ShowNoDevice later resets
// it to its minimum.
QProgressBar *MakeBar(const QString &name, int max, QWidget *parent)
{
    auto *bar = new QProgressBar(parent);
    bar->setObjectName(name);
    bar->setRange(0, max);
    bar->setValue(0);
    bar->setTextVisible(false);
    return bar;
}

// Horizontal slider from 0 to max, starting at value; used for combine ratios (0..100) and
// shifting points (0..PaddleRange).
QSlider *MakeTrack(const QString &name, int max, int value, QWidget *parent)
{
    auto *s = new QSlider(Qt::Horizontal, parent);
    s->setObjectName(name);
    s->setRange(0, max);
    s->setValue(value);
    return s;
}

// Stats value label that starts at "0", the same text ShowNoDevice puts back when no device is
// held.
QLabel *MakeValue(const QString &name, QWidget *parent)
{
    auto *l = new QLabel(QStringLiteral("0"), parent);
    l->setObjectName(name);
    l->setMinimumWidth(40);
    return l;
}

// A wheel rim with three spokes and a centre mark, in the theme's colours.
QPixmap DrawWheelPicture(const QColor &rim, const QColor &mark)
{
    // The rim is inset 14 px so its 18 px pen stays inside the pixmap: with size 250 the centre is
    // 125, the radius 111, and the outer pen edge lands at 125+111+9 = 245. The three spokes run
    // left, right and down, the hub has radius 34, and the mark is a 10×20 bar at the top centre.
    const int size = TFrameWheel::PictureSize;
    QPixmap pm(size, size);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    const QPointF c(size / 2.0, size / 2.0);
    p.setPen(QPen(rim, 18));
    p.drawEllipse(c, size / 2.0 - 14, size / 2.0 - 14);
    p.setPen(QPen(rim, 14, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(c, QPointF(14, size / 2.0));
    p.drawLine(c, QPointF(size - 14, size / 2.0));
    p.drawLine(c, QPointF(size / 2.0, size - 14));
    p.setPen(Qt::NoPen);
    p.setBrush(rim);
    p.drawEllipse(c, 34, 34);
    p.setBrush(mark);
    p.drawRect(QRectF(size / 2.0 - 5, 4, 10, 20));
    return pm;
}

} // namespace

// Field order and widths come from the BRIM_RECORD list in the header, whose static_assert ties
// them to Size (48).
std::optional<TSteeringWheelConfig> TSteeringWheelConfig::Decode(std::span<const std::uint8_t> bytes)
{
    return DecodeRecord<TSteeringWheelConfig>(bytes);
}

std::array<std::uint8_t, TSteeringWheelConfig::Size> TSteeringWheelConfig::Encode() const
{
    return EncodeRecord(*this);
}

// Inputs shorter than 14 bytes give no report. Buttons are decoded from the front of the span,
// then three little-endian u16 values are read at offsets 8, 10 and 12; for example bytes 8=0x34
// and 9=0x12 give RX = 0x1234 = 4660.
std::optional<TSteeringWheelReport> TSteeringWheelReport::Decode(std::span<const std::uint8_t> bytes)
{
    if (bytes.size() < Size)
        return std::nullopt;
    TSteeringWheelReport r;
    r.Buttons = *TButtonList::Decode(bytes);
    r.RX = static_cast<std::uint16_t>(bytes[8] | bytes[9] << 8);
    r.RY = static_cast<std::uint16_t>(bytes[10] | bytes[11] << 8);
    r.RZ = static_cast<std::uint16_t>(bytes[12] | bytes[13] << 8);
    return r;
}

std::optional<TWheelPosReport> TWheelPosReport::Decode(std::span<const std::uint8_t> bytes)
{
    return DecodeRecord<TWheelPosReport>(bytes);
}

std::uint16_t TFrameWheel::DeadZoneToRaw(int percent)
{
    // The percent is clamped to 0..100 before mapping, so out-of-range selector positions still
    // give a raw value inside 0..DeadZoneRaw.
    return static_cast<std::uint16_t>(MapRangeInt(std::clamp(percent, 0, 100), 0, 100, 0, DeadZoneRaw));
}

int TFrameWheel::DeadZoneToPercent(std::uint16_t raw)
{
    // Rounded: truncating both ways lost 1 % on every Refresh then Apply.
    const int v = std::min<int>(raw, DeadZoneRaw);
    // Adding half the divisor rounds to the nearest percent: raw 2047 gives (204700+2047)/4095 =
    // 50, and raw 4095 gives 100. Raw values above 4095 were clamped to 4095 first.
    return (v * 100 + DeadZoneRaw / 2) / DeadZoneRaw;
}

std::uint8_t TFrameWheel::CalibrationProfile(int tag, std::uint8_t wheelId)
{
    // Sum kept in one byte: tag 12 with wheel id 250 gives 262 & 0xFF = 6.
    return static_cast<std::uint8_t>((tag + wheelId) & 0xFF);
}

TFrameWheel::TFrameWheel(QWidget *parent) : TDevicePage(parent)
{
    setObjectName(QStringLiteral("FrameWheel"));

    // cWheelSelector and WheelVIDPID are passed in here and used again by the family setup and
    // SelectDevice below.
    auto *deviceGroup =
        CreateDeviceGroup(this, QStringLiteral("gWheelDevice"), QStringLiteral("cWheelSelector"),
                          QStringLiteral("WheelVIDPID"), cWheelSelector, WheelVIDPID);

    // Clutches: two separate groups or the combined one.
    auto *clutchPanel = new QWidget(this);
    clutchPanel->setObjectName(QStringLiteral("ClutchPanel"));
    // Builds one clutch group and writes each widget it creates into the caller's member through
    // the reference parameters; tag becomes the calibration button's "tag" property.
    auto clutchGroup = [&](QGroupBox *&group, const QString &name, const QString &caption, QProgressBar *&bar,
                           const QString &barName, TRangeSlider *&dz, const QString &dzName, QSlider *&ratio,
                           const QString &ratioName, QPushButton *&calib, const QString &calibName, int tag) {
        group = new QGroupBox(caption, clutchPanel);
        group->setObjectName(name);
        bar = MakeBar(barName, ClutchRange, group);
        dz = TRangeSlider::CreatePercent(dzName, group);
        ratio = MakeTrack(ratioName, 100, 100, group);
        calib = MakeCalibButton(calibName, QStringLiteral("Calibrate"), tag, group);
        auto *g = new QGridLayout(group);
        g->addWidget(bar, 0, 0, 1, 2);
        g->addWidget(new QLabel(QStringLiteral("Dead Zone"), group), 1, 0);
        g->addWidget(dz, 1, 1);
        g->addWidget(new QLabel(QStringLiteral("Combine Ratio"), group), 2, 0);
        g->addWidget(ratio, 2, 1);
        g->addWidget(calib, 3, 0, 1, 2);
    };
    // The left and right groups get the axis codes LClutch and RClutch as tags, so their buttons
    // calibrate those axes.
    clutchGroup(GroupLeftClutch, QStringLiteral("GroupLeftClutch"), QStringLiteral("Left Clutch"),
                LClutchForce, QStringLiteral("LClutchForce"), LClutchDeadZone,
                QStringLiteral("LClutchDeadZone"), LClutchCombineRatio, QStringLiteral("LClutchCombineRatio"),
                btnLClutchCalib, QStringLiteral("btnLClutchCalib"), TWheelAxis::LClutch);
    clutchGroup(GroupRightClutch, QStringLiteral("GroupRightClutch"), QStringLiteral("Right Clutch"),
                RClutchForce, QStringLiteral("RClutchForce"), RClutchDeadZone,
                QStringLiteral("RClutchDeadZone"), RClutchCombineRatio, QStringLiteral("RClutchCombineRatio"),
                btnRClutchCalib, QStringLiteral("btnRClutchCalib"), TWheelAxis::RClutch);
    // Combined-clutch group: checkable and starting unchecked. Its tick is what ReadWheelConfig
    // sends as clutchCombine, and its bar shows the live RZ value on a 0..100 scale.
    GroupCombineClutch = new QGroupBox(QStringLiteral("Combined Clutch"), clutchPanel);
    GroupCombineClutch->setObjectName(QStringLiteral("GroupCombineClutch"));
    GroupCombineClutch->setCheckable(true);
    GroupCombineClutch->setChecked(false);
    pCombineClutchForce = MakeBar(QStringLiteral("pCombineClutchForce"), 100, GroupCombineClutch);
    CombineClutchDeadZone =
        TRangeSlider::CreatePercent(QStringLiteral("CombineClutchDeadZone"), GroupCombineClutch);
    {
        auto *g = new QGridLayout(GroupCombineClutch);
        g->addWidget(pCombineClutchForce, 0, 0, 1, 2);
        g->addWidget(new QLabel(QStringLiteral("Dead Zone"), GroupCombineClutch), 1, 0);
        g->addWidget(CombineClutchDeadZone, 1, 1);
    }
    btnCombine = new QPushButton(QStringLiteral("Combine"), clutchPanel);
    btnCombine->setObjectName(QStringLiteral("btnCombine"));
    auto *clutchLayout = new QGridLayout(clutchPanel);
    clutchLayout->setContentsMargins(0, 0, 0, 0);
    clutchLayout->addWidget(GroupLeftClutch, 0, 0);
    clutchLayout->addWidget(GroupRightClutch, 0, 1);
    clutchLayout->addWidget(GroupCombineClutch, 1, 0, 1, 2);
    clutchLayout->addWidget(btnCombine, 2, 0, 1, 2, Qt::AlignHCenter);
    // Hidden until SetClutchMode(true) is called, either from a configuration record or from the
    // Combine button.
    GroupCombineClutch->setVisible(false);

    // Shift paddles.
    auto paddleGroup = [&](const QString &name, const QString &caption, QProgressBar *&bar,
                           const QString &barName, QSlider *&pos, const QString &posName, QPushButton *&calib,
                           const QString &calibName, int tag) {
        auto *group = new QGroupBox(caption, this);
        group->setObjectName(name);
        bar = MakeBar(barName, PaddleRange, group);
        pos = MakeTrack(posName, PaddleRange, ShiftingPosDefault, group);
        calib = MakeCalibButton(calibName, QStringLiteral("Calibrate"), tag, group);
        auto *g = new QGridLayout(group);
        g->addWidget(bar, 0, 0, 1, 2);
        g->addWidget(new QLabel(QStringLiteral("Shifting Pos"), group), 1, 0);
        g->addWidget(pos, 1, 1);
        g->addWidget(calib, 2, 0, 1, 2);
        return group;
    };
    auto *leftPaddle =
        paddleGroup(QStringLiteral("GroupLeftPaddle"), QStringLiteral("Left Paddle Shifter"), LShifterForce,
                    QStringLiteral("LShifterForce"), LShiftingPos, QStringLiteral("LShiftingPos"),
                    btnLShifterCalib, QStringLiteral("btnLShifterCalib"), TWheelAxis::LPaddle);
    auto *rightPaddle =
        paddleGroup(QStringLiteral("GroupRightPaddle"), QStringLiteral("Right Paddle Shifter"), RShifterForce,
                    QStringLiteral("RShifterForce"), RShiftingPos, QStringLiteral("RShiftingPos"),
                    btnRShifterCalib, QStringLiteral("btnRShifterCalib"), TWheelAxis::RPaddle);
    auto *paddleRow = new QHBoxLayout;
    paddleRow->addWidget(leftPaddle);
    paddleRow->addWidget(rightPaddle);

    // Stats.
    auto *stats = new QGroupBox(QStringLiteral("Stats"), this);
    stats->setObjectName(QStringLiteral("GroupStats"));
    auto *sg = new QGridLayout(stats);
    // Each entry pairs the address of a label member with its object name; the loop below creates
    // the label and stores it through that address.
    const std::array<std::pair<QLabel **, const char *>, 8> statLabels = {{{&LClutchMin, "LClutchMin"},
                                                                           {&LClutchMax, "LClutchMax"},
                                                                           {&RClutchMin, "RClutchMin"},
                                                                           {&RClutchMax, "RClutchMax"},
                                                                           {&LShifterMin, "LShifterMin"},
                                                                           {&LShifterMax, "LShifterMax"},
                                                                           {&RShifterMin, "RShifterMin"},
                                                                           {&RShifterMax, "RShifterMax"}}};
    const char *const statCaptions[] = {"LClutch Min.",  "LClutch Max.",  "RClutch Min.",  "RClutch Max.",
                                        "LShifter Min.", "LShifter Max.", "RShifter Min.", "RShifter Max."};
    for (int i = 0; i < 8; ++i) {
        *statLabels[std::size_t(i)].first =
            MakeValue(QString::fromLatin1(statLabels[std::size_t(i)].second), stats);
        // Two stats per row: entry i goes to row i/2, with its caption in column (i%2)*2 and its
        // value in the next column; for example i=5 (LShifterMax) lands in row 2, columns 2 and 3.
        sg->addWidget(new QLabel(QString::fromLatin1(statCaptions[i]), stats), i / 2, (i % 2) * 2);
        sg->addWidget(*statLabels[std::size_t(i)].first, i / 2, (i % 2) * 2 + 1);
    }

    // Tagged TWheelAxis::All, so one calibration covers every axis, and CalibrationProfile
    // receives 0 as its tag.
    btnCalibAll =
        MakeCalibButton(QStringLiteral("btnCalibAll"), QStringLiteral("Calibrate"), TWheelAxis::All, this);
    btnWheelRefresh = new QPushButton(QStringLiteral("Refresh"), this);
    btnWheelRefresh->setObjectName(QStringLiteral("btnWheelRefresh"));
    btnWheelApply = new QPushButton(QStringLiteral("Apply"), this);
    btnWheelApply->setObjectName(QStringLiteral("btnWheelApply"));
    btnWheelSave = new QPushButton(QStringLiteral("Save"), this);
    btnWheelSave->setObjectName(QStringLiteral("btnWheelSave"));
    auto *buttonRow = new QHBoxLayout;
    for (QPushButton *b : {btnCalibAll, btnWheelRefresh, btnWheelApply, btnWheelSave})
        buttonRow->addWidget(b);
    // Every loop that finds a calibration button by its "tag" property walks this array, so a
    // calibration button missing from it would never be enabled, disabled or reset.
    CalibButtons = {btnCalibAll, btnLClutchCalib, btnRClutchCalib, btnLShifterCalib, btnRShifterCalib};

    gWheelButton = new QGroupBox(QStringLiteral("Buttons"), this);
    gWheelButton->setObjectName(QStringLiteral("gWheelButton"));
    // 8 columns × 6 rows of 32 px lamps, which SetButtonState lights from the live report.
    CreateButtonGrid(gWheelButton, Buttons, GridColumns, GridRows, LampSize);

    LedGroup = new QWidget(this);
    LedGroup->setObjectName(QStringLiteral("LedGroup"));
    Leds = new TLedPanel(LedGroup);
    auto *ledLayout = new QVBoxLayout(LedGroup);
    ledLayout->setContentsMargins(0, 0, 0, 0);
    ledLayout->addWidget(Leds);
    // The page's Apply and Save serve the LED block too.
    Leds->ShowApplySave(false);

    GroupWheelImage = new QGroupBox(this);
    GroupWheelImage->setObjectName(QStringLiteral("GroupWheelImage"));
    DstImg = new QLabel(GroupWheelImage);
    DstImg->setObjectName(QStringLiteral("DstImg"));
    DstImg->setFixedSize(PictureSize, PictureSize);
    auto *imgLayout = new QHBoxLayout(GroupWheelImage);
    imgLayout->addWidget(DstImg, 0, Qt::AlignHCenter);
    // Draws the starting picture; DstImg has to exist before this call.
    SetTheme(0);

    auto *left = new QVBoxLayout;
    left->addWidget(deviceGroup);
    left->addWidget(clutchPanel);
    left->addLayout(paddleRow);
    left->addWidget(stats);
    left->addLayout(buttonRow);
    left->addStretch(1);
    // The LED block runs under the lamps and the picture: beside the picture its three columns of
    // effects would not have the room their captions need.
    auto *right = new QGridLayout;
    right->addWidget(gWheelButton, 0, 0);
    right->addWidget(GroupWheelImage, 0, 1, Qt::AlignTop);
    right->addWidget(LedGroup, 1, 0, 1, 2);
    right->setRowStretch(2, 1);
    auto *outer = new QHBoxLayout(this);
    outer->addLayout(left, 1);
    outer->addLayout(right);

    // Family description consumed by InitFamily. The chain reads the firmware version, then the
    // configuration record, then the positions, in that order. The VID/PID label keeps the
    // calibrating device while a calibration runs. MakeDevice reads GraphSamplingRate from Config
    // when the device is created.
    TFamilySetup setup;
    setup.Type = TDeviceType::typWheel;
    setup.ProductIds = {WheelIds};
    setup.Selector = cWheelSelector;
    setup.Placeholder = QStringLiteral("Select Wheel");
    setup.VidPid = WheelVIDPID;
    setup.Obj = TObj::Wheel;
    setup.Chain = {ChainStep(TCmdDevice::Wheel, "RFWVer"), ChainStep(TCmdDevice::Wheel, "RWheelConf"),
                   ChainStep(TCmdDevice::Wheel, "RWheelPos")};
    setup.KeepVidPidWhileCalibrating = true;
    setup.MakeDevice = [](TDeviceSelector *sel) {
        return std::make_unique<TvWheelDevice>(TDeviceType::typWheel, sel, Config.GraphSamplingRate.load());
    };
    // Wheel() casts Device() to TvWheelDevice, so WheelDevice can only be set once InitFamily has
    // run.
    InitFamily(std::move(setup));
    // A change of either live state wakes RepaintLive; without these calls stored reports would
    // never be shown.
    RepaintOn(m_live);
    RepaintOn(m_pos);
    WheelDevice = &Wheel();

    // Every calibration button shares one handler, which reads the button's tag to learn which
    // axis it belongs to; each click runs inside Guard under a name.
    for (QPushButton *b : CalibButtons)
        connect(b, &QPushButton::clicked, this,
                [this, b] { Guard(QStringLiteral("CalibButtonClick"), [this, b] { CalibButtonClick(b); }); });
    connect(btnWheelApply, &QPushButton::clicked, this,
            [this] { Guard(QStringLiteral("btnWheelApplyClick"), [this] { btnWheelApplyClick(); }); });
    connect(btnWheelSave, &QPushButton::clicked, this,
            [this] { Guard(QStringLiteral("btnWheelSaveClick"), [this] { btnWheelSaveClick(); }); });
    connect(btnWheelRefresh, &QPushButton::clicked, this,
            [this] { Guard(QStringLiteral("btnWheelRefreshClick"), [this] { btnWheelRefreshClick(); }); });
    connect(btnCombine, &QPushButton::clicked, this,
            [this] { Guard(QStringLiteral("btnCombineClick"), [this] { btnCombineClick(); }); });
    // Only the user's tick: code sets the box through SetClutchMode with signals blocked.
    connect(GroupCombineClutch, &QGroupBox::clicked, this, [this](bool ticked) {
        Guard(QStringLiteral("GroupCombineClutchCheckBoxChanged"),
              [this, ticked] { GroupCombineClutchCheckBoxChanged(ticked); });
    });

    // Refresh is enabled and disabled with the device; GateOnRecords below holds back the editing
    // widgets until a configuration record has been shown.
    SetDeviceActions({btnWheelRefresh});
    // What the configuration record fills, and Apply and Save, which send it back.
    GateOnRecords({ConfigKind}, {GroupCombineClutch, CombineClutchDeadZone, LClutchDeadZone, RClutchDeadZone,
                                 LClutchCombineRatio, RClutchCombineRatio, LShiftingPos, RShiftingPos,
                                 btnCombine, LedGroup, btnWheelApply, btnWheelSave});

    // Every child object of the page is registered under the page's object name.
    for (QObject *component : findChildren<QObject *>())
        RegisterTimerInterval(objectName(), component);
}

TFrameWheel::~TFrameWheel()
{
    // The device is detached first. The shared WheelDevice pointer is cleared only if it still
    // refers to this page's device, so a value set elsewhere is left alone.
    DetachDevice();
    if (WheelDevice == &Wheel())
        WheelDevice = nullptr;
}

TvWheelDevice &TFrameWheel::Wheel() const
{
    return static_cast<TvWheelDevice &>(Device());
}

// The "tag" property set here is how CalibButtonClick, EnableOtherCalibButtons, EndCalibration and
// EnableDeviceActions tell the buttons apart. The play icon is swapped for a stop icon while that
// button's calibration runs.
QPushButton *TFrameWheel::MakeCalibButton(const QString &name, const QString &caption, int tag,
                                          QWidget *parent)
{
    auto *b = new QPushButton(caption, parent);
    b->setObjectName(name);
    b->setProperty("tag", tag);
    b->setIcon(style()->standardIcon(QStyle::SP_MediaPlay));
    return b;
}

// The device is rebound only when the selected index differs from PriorIndex. A refresh follows
// whenever a HID device is held, even if the index did not change.
void TFrameWheel::SelectDevice(bool autoPick)
{
    TDeviceSelector &sel = SelectorModel();
    TvWheelDevice &dev = Wheel();
    ClearLetGo();
    sel.SetItemIndex(SelectionTarget(autoPick));
    const int index = sel.ItemIndex();
    if (dev.PriorIndex() != index) {
        TJvHidDevicePtr hid;
        // A selector entry that DeviceManager knows by its text is a wheel with its own HID
        // handle; any other entry is tried as a wireless wheel slot behind the base.
        const bool found = DeviceManager && DeviceManager->Get(sel.Text(), hid) && hid;
        // What the previous choice left queued would stall the new chain.
        dev.CmdQueue.Clear();
        dev.Requests.Clear();
        dev.RequestQ.Clear();
        dev.SetVersionString(QString());
        // Read before rebinding. While a calibration runs, the VID/PID label is left as it is,
        // matching KeepVidPidWhileCalibrating.
        const bool calibrating = dev.Calibrating.load();
        if (found) {
            dev.SetHidDev(hid);
            dev.Stats.Reset();
            // A directly attached wheel uses wheel id 0, which CalibrationProfile adds to the axis
            // tag.
            dev.SetActiveWheelId(0);
            SetLastDevice(sel.Text());
            if (!calibrating)
                WheelVIDPID->setText(dev.VPPair());
        } else {
            // Only the low byte of the selector index picks the wireless wheel slot.
            const auto wireless = dev.WheelAt(index & 0xFF);
            TJvHidDevicePtr base = WheelBaseDevice ? WheelBaseDevice->HidDev() : nullptr;
            // A wireless wheel speaks through the base's HID handle, with its own id made active.
            if (wireless && base) {
                dev.SetActiveWheelId(wireless->Id);
                dev.SetHidDev(base);
                SetLastDevice(sel.Text());
                if (!calibrating)
                    WheelVIDPID->setText(dev.VPPair());
            } else {
                // Without a wheel or a base there is no HID device, so the refresh at the end is
                // skipped and the label shows zeros.
                dev.SetHidDev(nullptr);
                WheelVIDPID->setText(QStringLiteral("0000/0000"));
            }
        }
        // Recorded so that choosing the same entry again skips all of the rebinding above.
        dev.SetPriorIndex(index);
        dev.DisableSelector();
        // Another wireless wheel behind the same base is another device.
        ForgetRecords();
    }
    if (dev.HidDev())
        RefreshDevice(false);
}

void TFrameWheel::SetButtonState(const TButtonList &report)
{
    // Both the plain and the encoder button bits light the lamp grid.
    SetLampStates(Buttons, report.Buttons, report.EncButtons);
}

void TFrameWheel::SetClutchMode(bool combined)
{
    // The separate groups and the Combine button show only in separate mode, and the combined
    // group only in combined mode.
    GroupLeftClutch->setVisible(!combined);
    GroupRightClutch->setVisible(!combined);
    btnCombine->setVisible(!combined);
    GroupCombineClutch->setVisible(combined);
    // Blocked so that setting the tick from code raises no signals of the group box.
    const QSignalBlocker block(GroupCombineClutch);
    GroupCombineClutch->setChecked(combined);
}

void TFrameWheel::ShowWheelConfig(const TSteeringWheelConfig &rec)
{
    // The LED panel fills its own widgets from the leading LED fields of the record.
    Leds->ShowLedBlock(rec);
    SetClutchMode(rec.clutchCombine);
    LClutchCombineRatio->setValue(rec.lClutch);
    RClutchCombineRatio->setValue(rec.rClutch);
    LShiftingPos->setValue(rec.lPaddle);
    RShiftingPos->setValue(rec.rPaddle);
    // Raw dead-zone ends become percent positions for the range selector, rounded by
    // DeadZoneToPercent, so Apply sends back the value it read.
    auto showDz = [](TRangeSlider *r, std::uint16_t lo, std::uint16_t hi) {
        r->SetPositions(DeadZoneToPercent(lo), DeadZoneToPercent(hi));
    };
    showDz(LClutchDeadZone, rec.lClutchDzMin, rec.lClutchDzMax);
    showDz(RClutchDeadZone, rec.rClutchDzMin, rec.rClutchDzMax);
    showDz(CombineClutchDeadZone, rec.cClutchDzMin, rec.cClutchDzMax);
    // The stats labels also receive calibrated ends from position replies; HandleReply keeps a
    // newer position reply on show after this record.
    LClutchMin->setText(QString::number(rec.lClutchMin));
    LClutchMax->setText(QString::number(rec.lClutchMax));
    RClutchMin->setText(QString::number(rec.rClutchMin));
    RClutchMax->setText(QString::number(rec.rClutchMax));
    LShifterMin->setText(QString::number(rec.lPaddleMin));
    LShifterMax->setText(QString::number(rec.lPaddleMax));
    RShifterMin->setText(QString::number(rec.rPaddleMin));
    RShifterMax->setText(QString::number(rec.rPaddleMax));
}

void TFrameWheel::ShowWheelPos(const TWheelPosReport &rep)
{
    // Axis All updates every group. Any other code updates only the matching group, and an unknown
    // code changes nothing.
    const bool all = rep.Axis == TWheelAxis::All;
    if (all || rep.Axis == TWheelAxis::LClutch) {
        LClutchMin->setText(QString::number(rep.lClutchMin));
        LClutchMax->setText(QString::number(rep.lClutchMax));
        LClutchForce->setValue(rep.lClutch);
    }
    if (all || rep.Axis == TWheelAxis::LPaddle) {
        LShifterMin->setText(QString::number(rep.lPaddleMin));
        LShifterMax->setText(QString::number(rep.lPaddleMax));
        LShifterForce->setValue(rep.lPaddle);
    }
    if (all || rep.Axis == TWheelAxis::RClutch) {
        RClutchMin->setText(QString::number(rep.rClutchMin));
        RClutchMax->setText(QString::number(rep.rClutchMax));
        RClutchForce->setValue(rep.rClutch);
    }
    if (all || rep.Axis == TWheelAxis::RPaddle) {
        RShifterMin->setText(QString::number(rep.rPaddleMin));
        RShifterMax->setText(QString::number(rep.rPaddleMax));
        RShifterForce->setValue(rep.rPaddle);
    }
}

TSteeringWheelConfig TFrameWheel::ReadWheelConfig() const
{
    TSteeringWheelConfig rec;
    // The LED panel writes the LED fields of the record, since the page's Apply and Save serve the
    // LED block too.
    Leds->ReadLedBlock(rec);
    rec.clutchCombine = GroupCombineClutch->isChecked();
    rec.lClutch = static_cast<std::uint16_t>(LClutchCombineRatio->value());
    rec.rClutch = static_cast<std::uint16_t>(RClutchCombineRatio->value());
    rec.lPaddle = static_cast<std::uint16_t>(LShiftingPos->value());
    rec.rPaddle = static_cast<std::uint16_t>(RShiftingPos->value());
    // Position1 and Position2 are the lower and upper percent ends, each scaled to 0..DeadZoneRaw.
    rec.lClutchDzMin = DeadZoneToRaw(LClutchDeadZone->Position1());
    rec.lClutchDzMax = DeadZoneToRaw(LClutchDeadZone->Position2());
    rec.rClutchDzMin = DeadZoneToRaw(RClutchDeadZone->Position1());
    rec.rClutchDzMax = DeadZoneToRaw(RClutchDeadZone->Position2());
    rec.cClutchDzMin = DeadZoneToRaw(CombineClutchDeadZone->Position1());
    rec.cClutchDzMax = DeadZoneToRaw(CombineClutchDeadZone->Position2());
    return rec; // the calibrated minima and maxima stay 0: the wheel keeps its own
}

void TFrameWheel::ApplyWheelConfig()
{
    // The record built from the widgets is sent as a "WheelConf" write.
    SendWrite(TCmdDevice::Wheel, "WheelConf", ReadWheelConfig());
}

void TFrameWheel::btnWheelApplyClick()
{
    ApplyWheelConfig();
}

void TFrameWheel::btnWheelSaveClick()
{
    // The widgets are written first and the store command is sent after, so Save stores what the
    // page currently shows.
    ApplyWheelConfig();
    SendStore(QStringLiteral("SaveWheel"));
}

void TFrameWheel::btnWheelRefreshClick()
{
    RefreshWheel(false);
}

void TFrameWheel::EnableOtherCalibButtons(int tag, bool enabled)
{
    // Enables or disables every calibration button except the one with the given tag.
    for (QPushButton *b : CalibButtons)
        if (b->property("tag").toInt() != tag)
            b->setEnabled(enabled);
}

void TFrameWheel::CalibButtonClick(QPushButton *button)
{
    TvWheelDevice &dev = Wheel();
    const int tag = button->property("tag").toInt();
    // The profile is built from the clicked button's tag and the active wheel id.
    const std::uint8_t profile = CalibrationProfile(tag, dev.ActiveWheelId());
    // Idle means this click starts a calibration. Otherwise the click ends the running one, and
    // only the running button is left enabled to do so.
    if (m_calibState == TCalibState::Idle) {
        m_calibState = TCalibState::Running;
        m_calibTag = tag;
        // The HID device is kept so that ShowNoDevice can tell whether the calibrated wheel has
        // gone away.
        m_calibDev = dev.HidDev();
        button->setIcon(style()->standardIcon(QStyle::SP_MediaStop));
        dev.Calibrating = true;
        EnableOtherCalibButtons(tag, false);
        dev.Send(BuildAction(profile, 0x06, 0, 0, Obj()), QStringLiteral("ACalibrate"), false);
    } else {
        // State is reset and the buttons are re-enabled before the finish action is sent.
        EndCalibration();
        dev.Send(BuildAction(profile, 0x07, 0, 0, Obj()), QStringLiteral("ACalibrateFin"), false);
    }
}

void TFrameWheel::EndCalibration()
{
    // Only the running calibration's button gets its play icon back, because it is the only one
    // that showed stop.
    for (QPushButton *b : CalibButtons)
        if (b->property("tag").toInt() == m_calibTag)
            b->setIcon(style()->standardIcon(QStyle::SP_MediaPlay));
    Wheel().Calibrating = false;
    m_calibState = TCalibState::Idle;
    // -1 matches no button's tag, so after this EnableDeviceActions enables every calibration
    // button while a device is held.
    m_calibTag = -1;
    m_calibDev.reset();
    EnableDeviceActions(DeviceHeld());
}

void TFrameWheel::EnableDeviceActions(bool held)
{
    // The base class handles the shared actions first; the calibration buttons are then set from
    // the held flag and the calibration state, and all of them are disabled when no device is
    // held.
    TDevicePage::EnableDeviceActions(held);
    // While an axis calibrates only its own button (the way to finish) stays enabled.
    for (QPushButton *b : CalibButtons)
        b->setEnabled(held &&
                      (m_calibState == TCalibState::Idle || b->property("tag").toInt() == m_calibTag));
}

void TFrameWheel::ShowNoDevice()
{
    // A calibration whose wheel went away ends here, with nothing sent to it.
    if (m_calibState == TCalibState::Running && (!m_calibDev || !m_calibDev->IsPluggedIn()))
        EndCalibration();
    // What the last reports left for the repaint is not shown any more.
    m_live.Reset();
    // m_liveResetShown records the sequence at reset, so that RepaintLive does not push the reset
    // values back onto the bars after a position reply.
    m_liveShown = m_liveResetShown = m_live.Sequence();
    m_pos.Reset();
    m_posShown = m_pos.Sequence();
    // Cleared so that the counts in the next position replies are compared against zero again.
    m_posGroupsShown = {};
    SetButtonState(TButtonList{});
    for (QProgressBar *bar : {LClutchForce, RClutchForce, pCombineClutchForce, LShifterForce, RShifterForce})
        bar->setValue(bar->minimum());
    for (QLabel *label :
         {LClutchMin, LClutchMax, RClutchMin, RClutchMax, LShifterMin, LShifterMax, RShifterMin, RShifterMax})
        label->setText(QStringLiteral("0"));
}

void TFrameWheel::btnCombineClick()
{
    // Switches to combined mode; the choice reaches the wheel only with the next Apply or Save.
    SetClutchMode(true);
}

void TFrameWheel::GroupCombineClutchCheckBoxChanged(bool ticked)
{
    // Unticking the combined group brings the separate clutch groups and the Combine button back.
    SetClutchMode(ticked);
}

void TFrameWheel::EsImage1Click()
{
    Leds->EsImage1Click();
}

void TFrameWheel::SetTheme(int theme)
{
    // Theme 0 draws a light grey rim and theme 1 a dark grey one, both with the same mark colour;
    // any other value keeps the current picture.
    if (theme == 0)
        DstImg->setPixmap(DrawWheelPicture(QColor(0xC8, 0xC8, 0xC8), QColor(0xE0, 0x40, 0x30)));
    else if (theme == 1)
        DstImg->setPixmap(DrawWheelPicture(QColor(0x40, 0x40, 0x40), QColor(0xE0, 0x40, 0x30)));
}

void TFrameWheel::HandleWheelReport(const TJvHidDevicePtr &HidDev, std::uint8_t ReportID,
                                    const std::uint8_t *Data, std::uint16_t Size)
{
    // The raw report goes to the base page's DeliverReport, which handles it from there.
    DeliverReport(HidDev, ReportID, Data, Size);
}

void TFrameWheel::HandleLiveReport(const TJvHidDevicePtr &, std::span<const std::uint8_t> data)
{
    // Reports shorter than 14 bytes are dropped; each decoded report is stored as the newest live
    // state.
    if (const auto rep = TSteeringWheelReport::Decode(data))
        m_live.Store(*rep);
}

void TFrameWheel::RepaintLive()
{
    bool posShown = false;
    TPosState pos;
    // Each group whose count differs from the count last shown is drawn alone, with Axis set to
    // that group's code. For example, a left-clutch reply followed by a right-paddle reply between
    // two repaints advances Seen[0] and Seen[3], and both groups are shown.
    if (m_pos.TakeIfNewer(pos, m_posShown)) {
        // Same order as PosGroup and TPosState::Seen.
        static constexpr std::uint8_t axes[] = {TWheelAxis::LClutch, TWheelAxis::LPaddle, TWheelAxis::RClutch,
                                                TWheelAxis::RPaddle};
        for (std::size_t g = 0; g < pos.Seen.size(); ++g) {
            if (pos.Seen[g] == m_posGroupsShown[g])
                continue;
            m_posGroupsShown[g] = pos.Seen[g];
            TWheelPosReport one = pos.Values;
            one.Axis = axes[g];
            ShowWheelPos(one);
            posShown = true;
        }
    }
    // The position reply and the live stream share the clutch bars. A stream that repeats itself
    // wakes no repaint, so after a position reply the last streamed values go back on top.
    TSteeringWheelReport live;
    bool showLive = m_live.TakeIfNewer(live, m_liveShown);
    // The last live values are reloaded only when nothing new streamed in, a position group was
    // just drawn over the clutch bars, and the stream has delivered something since the last
    // reset.
    if (!showLive && posShown && m_liveShown != m_liveResetShown) {
        live = m_live.Load();
        showLive = true;
    }
    if (showLive) {
        SetButtonState(live.Buttons);
        // QProgressBar::setValue does nothing when the value is unchanged.
        LClutchForce->setValue(live.RX);
        RClutchForce->setValue(live.RY);
        pCombineClutchForce->setValue(live.RZ);
    }
}

void TFrameWheel::HandleReply(const TJvHidDevicePtr &HidDev, std::uint8_t kind,
                              std::span<const std::uint8_t> data)
{
    // Version replies go to the base handler; replies with an unknown kind fall through every test
    // below and are ignored.
    if (kind == VersionKind) {
        HandleVersionReply(HidDev, data);
        return;
    }
    TvDevice &dev = Device();
    if (kind == ConfigKind) {
        if (!HasPayload(data, TSteeringWheelConfig::Size, "configuration reply"))
            return;
        // Only a reply to a pending configuration request is decoded, shown and logged; the
        // request is removed once the record has been posted.
        if (dev.Requests.Contains(TReqId::Config)) {
            const TSteeringWheelConfig rec = *TSteeringWheelConfig::Decode(data.subspan(PayloadBegin));
            TPacketLogger<TSteeringWheelConfig>::Log(
                rec, CaptureTag(HidDev, QStringLiteral("WCONF")), ReplyReportId, data.data(),
                static_cast<std::uint16_t>(data.size()), static_cast<int>(PayloadBegin), false);
            // The record and the position reply share the calibrated ends; a position reply read
            // after this record is the newer one and must stay on show, whichever repaint runs first.
            const std::uint64_t posBefore = m_pos.Sequence();
            // The closure runs later through PostRecord. It captures the position sequence as it
            // was when the record was read, so a position reply stored after that point is redrawn
            // over the record's calibrated ends.
            PostRecord(ConfigKind, HidDev, [this, rec, posBefore] {
                ShowWheelConfig(rec);
                if (m_pos.Sequence() != posBefore) {
                    // Shown again now: a repaint runs only when a state changes.
                    m_posShown = ~std::uint64_t{0};
                    // With the per-group counts cleared, every group whose count is nonzero
                    // differs from what was shown, so RepaintLive redraws each one.
                    m_posGroupsShown = {};
                    RepaintLive();
                }
            });
            dev.Requests.Remove(TReqId::Config);
        }
        // Also for a reply nobody waited for: "RWheelPos" queued behind 242 must not stall.
        dev.SendQueue(TReqId::Config, Obj());
        return;
    }
    if (kind == PosKind) {
        // Shown whether asked for or not (calibration progress); never acknowledged, but once one
        // came the request is answered and not asked again.
        if (!HasPayload(data, TWheelPosReport::Size, "position reply"))
            return;
        const TWheelPosReport rep = *TWheelPosReport::Decode(data.subspan(PayloadBegin));
        dev.TakeReply(data[1]);
        // Only the groups named by Axis take the reply's values and advance their counters, and
        // All advances all four. For example, Axis 11 (LPaddle) updates just the left paddle
        // fields and Seen[GLPaddle].
        m_pos.Update([&rep](TPosState &s) {
            const bool all = rep.Axis == TWheelAxis::All;
            if (all || rep.Axis == TWheelAxis::LClutch) {
                s.Values.lClutch = rep.lClutch;
                s.Values.lClutchMin = rep.lClutchMin;
                s.Values.lClutchMax = rep.lClutchMax;
                ++s.Seen[GLClutch];
            }
            if (all || rep.Axis == TWheelAxis::LPaddle) {
                s.Values.lPaddle = rep.lPaddle;
                s.Values.lPaddleMin = rep.lPaddleMin;
                s.Values.lPaddleMax = rep.lPaddleMax;
                ++s.Seen[GLPaddle];
            }
            if (all || rep.Axis == TWheelAxis::RClutch) {
                s.Values.rClutch = rep.rClutch;
                s.Values.rClutchMin = rep.rClutchMin;
                s.Values.rClutchMax = rep.rClutchMax;
                ++s.Seen[GRClutch];
            }
            if (all || rep.Axis == TWheelAxis::RPaddle) {
                s.Values.rPaddle = rep.rPaddle;
                s.Values.rPaddleMin = rep.rPaddleMin;
                s.Values.rPaddleMax = rep.rPaddleMax;
                ++s.Seen[GRPaddle];
            }
        });
    }
}
