/*
 * Builds and wires the "Base" page of an ordinary wheel base, and also wires the Hardware page's
 * buttons when a Hardware page is given. The constructor first lays out the controls. It then
 * registers the page as the wheel-base device family and points the global WheelBaseDevice at that
 * device. After that it loads settings, binds the profile list, connects the signals and gates
 * each control on the records the base has sent. Button and timer handlers send commands through
 * Base(); a hardware save keeps m_hardwareSaving set, with its button off, until HardwareSaveDone,
 * which the save time-out also calls. Live positions land in m_live and are drawn on repaint only
 * when newer than m_liveSeen.
 */
#include "Pages/fWheelBase.h"

#include "Foundation/Widgets/fInformationDialog.h"
#include "Foundation/Widgets/fInputBox.h"
#include "Foundation/uBrimConfigFile.h"
#include "Foundation/uConfig.h"
#include "Foundation/uEventBus.h"
#include "Foundation/uLog.h"
#include "Foundation/uSettingKeys.h"
#include "Foundation/uUtils.h"
#include "Pages/fHardware.h"
#include "Pages/fWheelBaseInternal.h"
#include "Services/uGroupBoxEx.h"
#include "Services/uSpinEdit.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QEvent>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QShowEvent>
#include <QSlider>
#include <QSpinBox>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

// The donation picture: a heart and "Donate" on a warm badge.
QPixmap DonationPicture()
{
    // The badge is a fixed 110 by 30 pixels, and the transparent fill lets the rounded corners
    // show the page behind.
    constexpr int kWidth = 110;
    constexpr int kHeight = 30;
    QPixmap pix(kWidth, kHeight);
    pix.fill(Qt::transparent);
    QPainter p(&pix);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(QColor(0xB0, 0x70, 0x10), 1));
    p.setBrush(QColor(0xFF, 0xC4, 0x3A));
    // The 0.5 offset puts the 1-pixel pen on pixel centres, and the size minus 1 keeps the stroke
    // inside the pixmap.
    p.drawRoundedRect(QRectF(0.5, 0.5, kWidth - 1, kHeight - 1), 8, 8);
    QPainterPath heart;
    // The heart's path stays within x 4 to 34, left of the text box, which starts at x 34.
    heart.moveTo(19, 23);
    heart.cubicTo(4, 13, 9, 3, 19, 10);
    heart.cubicTo(29, 3, 34, 13, 19, 23);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0xD0, 0x20, 0x30));
    p.drawPath(heart);
    QFont font = p.font();
    font.setBold(true);
    font.setPixelSize(14);
    p.setFont(font);
    p.setPen(QColor(0x30, 0x20, 0x00));
    // The text box runs from x 34 with width 110 - 40 = 70, so it ends at x 104 and leaves a
    // 6-pixel right margin.
    p.drawText(QRect(34, 0, kWidth - 40, kHeight), Qt::AlignVCenter | Qt::AlignLeft,
               QStringLiteral("Donate"));
    return pix;
}

} // namespace

// ---- the Base page ----------------------------------------------------------------------------------

std::optional<std::pair<TvDevice *, std::uint8_t>> BootloaderTarget(int pageTag)
{
    TvDevice *dev = nullptr;
    std::uint8_t obj = 0;
    // Each known page tag maps to its global device pointer and Obj code, and an unknown tag
    // leaves dev null.
    switch (pageTag) {
    case PageTags::Base:
        dev = WheelBaseDevice;
        obj = TObj::WheelBase;
        break;
    case PageTags::Shifter:
        dev = ShifterDevice;
        obj = TObj::Shifter;
        break;
    case PageTags::Pedal:
        dev = PedalDevice;
        obj = TObj::Pedals;
        break;
    case PageTags::Handbrake:
        dev = HandbrakeDevice;
        obj = TObj::Handbrake;
        break;
    case PageTags::Adapter:
        dev = AdapterDevice;
        obj = TObj::Adapter;
        break;
    default:
        break;
    }
    // This also gives none when the matching global is still null, such as WheelBaseDevice before
    // a TFrameBase sets it or after its destructor clears it.
    if (!dev)
        return std::nullopt;
    return std::pair{dev, obj};
}

TFrameBase::TFrameBase(TWheelBaseHost host, TFrameHardware *hardware, QWidget *parent)
    : TDevicePage(parent), m_host(std::move(host)), m_hardware(hardware)
{
    setObjectName(QStringLiteral("FrameBase"));
    // With this default, Diagnostics() never returns an empty pointer.
    if (!m_host.Diagnostics)
        m_host.Diagnostics = std::make_shared<TWheelBaseDiagnostics>();
    ConfirmCalibration = [](const QString &text) { return ConfirmDialog(text, 25, 45, true); };
    AskProfileName = [](const QString &title, const QString &prompt, QString &value) {
        return ShowInputBox(title, prompt, value);
    };
    // The controls must exist before the family setup, ConnectLayout, the watchers and
    // GateBaseRecords use them.
    CreateLayout();

    TFamilySetup setup;
    setup.Type = TDeviceType::typWheelBase;
    // The intake opens wheel bases itself, so the object is not offered arrivals by product id.
    setup.MakeDevice = [](TDeviceSelector *) {
        // The graph sampling rate is read once, when the device object is made.
        return std::make_unique<TWheelBaseDevice>(TDeviceType::typWheelBase, nullptr,
                                                  Config.GraphSamplingRate.load());
    };
    InitFamily(std::move(setup));
    RepaintOn(m_live);
    Base().SetProductIds({WheelBaseIds, DirectDriveIds});
    // The end of a profile load writes the page's values back (GUI thread); a direct-drive base
    // is written from its own page.
    Base().SetProfileWriter([this](int index, bool directDrive) {
        if (directDrive)
            return m_ddProfileWriter && m_ddProfileWriter(index);
        // Only what the base sent comes back to it.
        if (!ProfileShown())
            return false;
        // For an ordinary base, the write-back sends the page's current values and lets m_chosen
        // repeat whatever the user changed during the load.
        WriteBackLoad(*m_chosen, ShownValues(index));
        return true;
    });
    // BootloaderTarget and the destructor read this global, so it must point at the live device
    // object.
    WheelBaseDevice = &Base();

    // Settings, profile binding and connections come after InitFamily because they go through
    // Base().
    LoadConfigs();
    BindProfiles(&m_profileModel);
    ConnectLayout();
    m_chosen = MakeChosenValues(this);
    // Min and max force and the Q factor are watched as single controls; the angle slider and its
    // input are watched as a pair through WatchMover.
    m_chosen->Watch(ChosenControls({sMinForce, sMaxForce, edtQFactor}));
    m_chosen->WatchMover(sMaxAngle, AngleInput);
    // All six timers are registered under "FrameBase", so setObjectName must run before this loop.
    for (QTimer *t : {&TimerIncAngle, &TimerDecAngle, &TimerSaveDelay, &TimerSaveTmout, &TimerBaseTmout,
                      &TimerWheelAngle})
        RegisterTimerInterval(objectName(), t);
    ResetWheelPicture();
    // Reconnect stays: it is the way to find a base again. Centre and calibrate send no values.
    SetDeviceActions({btnCenterize, btnCalibrate});
    GateBaseRecords();
    // Delivery in Main thread mode runs ReadGivenUp on the GUI thread, and the Guard tag names the
    // handler in its reports.
    m_givenUp = EventBus::instance().subscribe<TRequestGivenUp>(
        RequestGivenUpContext, ThreadMode::Main, [this](const TRequestGivenUp &up) {
            Guard(QStringLiteral("RequestGivenUp"), [&] { ReadGivenUp(up); });
        });
}

void TFrameBase::GateBaseRecords()
{
    // Each group shows the values of its own record; the profile buttons send both.
    using namespace TWheelBaseKind;
    // The Q_ASSERT catches a renamed group box in debug builds; in release builds findChild
    // returns null for a missing name.
    auto group = [](QWidget *page, const char *name) {
        auto *w = page->findChild<QWidget *>(QString::fromLatin1(name));
        Q_ASSERT(w);
        return w;
    };
    // The Profile record gates the common controls plus this page's angle and force controls.
    std::vector<QWidget *> profile = CommonRecordControls();
    profile.insert(profile.end(), {AngleInput, btnDecWheel, btnIncWheel, sMinForce, sMaxForce, edtQFactor});
    GateOnRecords({Profile}, std::move(profile));
    GateOnRecords({UserEffects}, UserEffectControls());
    // Add saves them as a user profile: as Save, only what the base sent.
    GateOnRecords({Profile, UserEffects}, {btnApply, btnAddProfile});
    // Without a Hardware page, only this page's gates are set.
    if (!m_hardware)
        return;
    GateOnRecords({Joystick}, {group(m_hardware, "gJoystick")});
    GateOnRecords({Motor}, {group(m_hardware, "gPWM"), group(m_hardware, "gMotor"), group(m_hardware, "gPID"),
                            group(m_hardware, "gEncoder"), group(m_hardware, "gFFB")});
    // Hardware Apply and Save need both the Joystick and the Motor records.
    GateOnRecords({Joystick, Motor}, {m_hardware->btnHardwareApply, m_hardware->btnHardwareSave});
}

void TFrameBase::EnableDeviceActions(bool held)
{
    // The base class runs first, then the profile buttons are recomputed with the new held state.
    TDevicePage::EnableDeviceActions(held);
    LockProfileButtons(SelectedProfile(), btnRenameProfile, btnLoadProfile, btnSaveProfile, btnDeleteProfile,
                       held, ProfileShown());
    // A store under way keeps its button off until its reply or time-out.
    if (m_hardware && m_hardwareSaving)
        m_hardware->btnHardwareSave->setEnabled(false);
}

bool TFrameBase::ProfileShown() const
{
    // This is true only when both the Profile and the UserEffects records have been read.
    return RecordsRead({TWheelBaseKind::Profile, TWheelBaseKind::UserEffects});
}

void TFrameBase::ShowNoDevice()
{
    // The wheel stands straight again; a position still waiting for the repaint is not drawn.
    m_live.Reset();
    // Taking the current sequence means RepaintLive finds nothing newer until a fresh report
    // arrives.
    m_liveSeen = m_live.Sequence();
    ResetWheelPicture();
}

TFrameBase::~TFrameBase()
{
    // Unsubscribing first stops a RequestGivenUp callback from reaching a page that is being
    // destroyed.
    m_givenUp.unsubscribe();
    DetachDevice();
    // The global is cleared only while it still names this page's device, so a page that took it
    // over keeps its own writer and profiles.
    if (WheelBaseDevice == &Base()) {
        Base().SetProfiles(nullptr);
        Base().SetProfileWriter({});
        WheelBaseDevice = nullptr;
    }
}

void TFrameBase::CreateLayout()
{
    // -- steering
    auto *steering = new QGroupBox(QStringLiteral("Steering"), this);
    steering->setObjectName(QStringLiteral("gSteering"));
    // The slider and AngleInput share the upper limit of 1080, and EnablingTick keeps the input's
    // maximum equal to the slider's.
    CreateSteeringSlider(steering, 1080);
    AngleInput = new TSpinEdit(steering);
    AngleInput->setObjectName(QStringLiteral("AngleInput"));
    AngleInput->setRange(kAngleMin, 1080);
    AngleInput->setValue(kAngleDefault);
    btnDecWheel = MakeButton(steering, "btnDecWheel", QStringLiteral("-"));
    btnIncWheel = MakeButton(steering, "btnIncWheel", QStringLiteral("+"));
    btnCenterize = MakeButton(steering, "btnCenterize", QStringLiteral("Center"));
    btnCalibrate = MakeButton(steering, "btnCalibrate", QStringLiteral("Calibrate"));
    for (auto *b : {btnDecWheel, btnIncWheel})
        b->setFixedWidth(32);
    auto *angleRow = new QHBoxLayout;
    angleRow->addWidget(btnDecWheel);
    // A stretch of 1 gives the slider all spare width between the step buttons.
    angleRow->addWidget(sMaxAngle, 1);
    angleRow->addWidget(btnIncWheel);
    angleRow->addWidget(AngleInput);
    auto *actionRow = new QHBoxLayout;
    actionRow->addWidget(btnCenterize);
    actionRow->addWidget(btnCalibrate);
    auto *steeringBox = new QVBoxLayout(steering);
    steeringBox->addLayout(angleRow);
    steeringBox->addLayout(actionRow);

    // -- force
    auto *force = new QGroupBox(QStringLiteral("Force Settings"), this);
    force->setObjectName(QStringLiteral("gForce"));
    CreateForceSliders(force);
    // Min starts at 0 and max at kForceMax, so min never exceeds max at start; EnablingTick
    // enforces that rule afterwards.
    sMinForce = MakeSlider(force, "sMinForce", 0, kForceMax, 0);
    sMaxForce = MakeSlider(force, "sMaxForce", 0, kForceMax, kForceMax);
    auto *forceForm = new QFormLayout(force);
    AddSliderRow(forceForm, QStringLiteral("Overall"), sOverall);
    AddSliderRow(forceForm, QStringLiteral("Stop Force"), sStopForce);
    AddSliderRow(forceForm, QStringLiteral("Min Force"), sMinForce);
    AddSliderRow(forceForm, QStringLiteral("Max Force"), sMaxForce);
    forceForm->addRow(chkReverseForce);

    // -- filters
    // A click on the caption's icon shows the filter hint (the main window's).
    auto *filter = new TBrimGroupBox(QStringLiteral("Low-pass Filter"), this);
    filter->setObjectName(QStringLiteral("gFilter"));
    filter->SetCaptionIconShown(true);
    auto *filterForm = new QFormLayout(filter);
    CreateFilterSliders(filter, filterForm);
    edtQFactor = new TFloatSpinEdit(filter);
    edtQFactor->setObjectName(QStringLiteral("edtQFactor"));
    // Four decimals with a 0.0001 step allow Q values such as the default 0.7071 within 0 to 100.
    edtQFactor->setDecimals(4);
    edtQFactor->setSingleStep(0.0001);
    edtQFactor->setRange(0.0, 100.0);
    edtQFactor->setValue(0.7071);
    filterForm->addRow(QStringLiteral("Q Factor"), edtQFactor);

    // -- game effects (rolled up), user effects, wheel and profiles
    CreateGameEffects(this);
    QGroupBox *user = CreateUserEffectGroup(this, "GroupUserEffect", true);
    QGroupBox *wheel = CreateWheelGroup(this);
    QGroupBox *profiles = CreateProfileGroup(this);
    QVBoxLayout *col1 = CreateLeftColumn(this, steering, force, filter);
    auto *col2 = new QVBoxLayout;
    col2->addWidget(user);
    col2->addWidget(btnGameEffects, 0, Qt::AlignLeft);
    col2->addStretch(1);
    AnchorGameEffects(wheel);
    donateMe = new QLabel(this);
    donateMe->setObjectName(QStringLiteral("donateMe"));
    donateMe->setPixmap(DonationPicture());
    donateMe->setCursor(Qt::PointingHandCursor);

    auto *col3 = new QVBoxLayout;
    col3->addWidget(wheel);
    col3->addWidget(profiles);
    col3->addStretch(1);
    // The donation label sits below the stretch, so it is pinned to the bottom of the third
    // column.
    col3->addWidget(donateMe, 0, Qt::AlignHCenter);
    auto *outer = new QHBoxLayout(this);
    outer->addLayout(col1, 1);
    outer->addLayout(col2, 1);
    // Column 3 has stretch 0 and keeps its natural width, while columns 1 and 2 share the rest
    // equally.
    outer->addLayout(col3, 0);

    for (QTimer *t : {&TimerIncAngle, &TimerDecAngle})
        t->setInterval(AngleStepMs);
    TimerIncAngle.setObjectName(QStringLiteral("TimerIncAngle"));
    TimerDecAngle.setObjectName(QStringLiteral("TimerDecAngle"));
    TimerSaveDelay.setObjectName(QStringLiteral("TimerSaveDelay"));
    TimerSaveDelay.setInterval(SaveDelayMs);
    TimerSaveTmout.setObjectName(QStringLiteral("TimerSaveTmout"));
    TimerSaveTmout.setInterval(SaveTimeoutMs);
    TimerBaseTmout.setObjectName(QStringLiteral("TimerBaseTmout"));
    TimerBaseTmout.setInterval(ConnectTimeoutMs);
    TimerWheelAngle.setObjectName(QStringLiteral("TimerWheelAngle"));
    TimerWheelAngle.setInterval(WheelAngleMs);
    TimerWheelAngle.setProperty("threadTimer", true); // a periodic job: listed under its bare name
}

void TFrameBase::ConnectLayout()
{
    // Every handler wired through `on` runs inside Guard under its `where` tag, and the signal's
    // arguments are dropped.
    auto on = [this](auto *sender, auto signal, const char *where, auto fn) {
        connect(sender, signal, this, [where, fn] { Guard(QString::fromLatin1(where), fn); });
    };
    on(btnApply, &QPushButton::clicked, "btnApplyClick", [this] { btnApplyClick(); });
    on(btnSaveProfile, &QPushButton::clicked, "btnSaveProfileClick", [this] { btnSaveProfileClick(); });
    on(btnLoadProfile, &QPushButton::clicked, "btnLoadProfileClick", [this] { btnLoadProfileClick(); });
    on(btnCenterize, &QPushButton::clicked, "btnCenterizeClick", [this] { btnCenterizeClick(); });
    on(btnCalibrate, &QPushButton::clicked, "btnCalibrateClick", [this] { btnCalibrateClick(); });
    on(btnIncWheel, &QPushButton::clicked, "btnIncWheelClick", [this] { StepAngle(1); });
    on(btnDecWheel, &QPushButton::clicked, "btnDecWheelClick", [this] { StepAngle(-1); });
    // For example, a press held 350 ms steps three times from the timer (at 100, 200 and 300 ms)
    // plus once from clicked on release, so four steps in all.
    connect(btnIncWheel, &QPushButton::pressed, &TimerIncAngle, qOverload<>(&QTimer::start));
    connect(btnIncWheel, &QPushButton::released, &TimerIncAngle, &QTimer::stop);
    connect(btnDecWheel, &QPushButton::pressed, &TimerDecAngle, qOverload<>(&QTimer::start));
    connect(btnDecWheel, &QPushButton::released, &TimerDecAngle, &QTimer::stop);
    on(&TimerIncAngle, &QTimer::timeout, "TimerIncAngleTimer", [this] { StepAngle(1); });
    on(&TimerDecAngle, &QTimer::timeout, "TimerDecAngleTimer", [this] { StepAngle(-1); });
    PairAngleInput(sMaxAngle, AngleInput);
    on(&TimerSaveDelay, &QTimer::timeout, "TimerSaveDelayTimer", [this] { TimerSaveDelayTimer(); });
    on(&TimerSaveTmout, &QTimer::timeout, "TimerSaveTmoutTimer", [this] { TimerSaveTmoutTimer(); });
    on(&TimerBaseTmout, &QTimer::timeout, "TimerBaseTmoutTimer", [this] { TimerBaseTmoutTimer(); });
    on(&TimerWheelAngle, &QTimer::timeout, "TimerWheelAngleTimer", [this] { TimerWheelAngleTimer(); });
    // The filter on DstImg starts and stops the angle readout; see eventFilter.
    DstImg->installEventFilter(this);
    // Only a user's click writes the setting, while toggled also fires on changes made by code and
    // just redraws.
    on(chkAnimate, &QCheckBox::clicked, "chkAnimateClick", [this] {
        if (TBrimConfig *config = ConfigFile())
            config->Write(Keys::General::AnimatedWheel, chkAnimate->isChecked());
    });
    on(chkAnimate, &QCheckBox::toggled, "chkAnimateChange", [this] { RedrawWheel(); });
    on(sMaxAngle, &QSlider::valueChanged, "sMaxAngleChange", [this] { RedrawWheel(); });
    on(btnAddProfile, &QPushButton::clicked, "btnAddProfileClick", [this] { btnAddProfileClick(); });
    on(btnRenameProfile, &QPushButton::clicked, "btnRenameProfileClick", [this] { btnRenameProfileClick(); });
    on(btnDeleteProfile, &QPushButton::clicked, "btnDeleteProfileClick", [this] { btnDeleteProfileClick(); });
    // Only a user's choice loads: `activated` is not raised when code sets the index.
    connect(cProfiles, &QComboBox::currentIndexChanged, this,
            [this](int index) { m_profileModel.SetItemIndex(index); });
    // Choosing the same entry again still raises activated, so it loads again.
    on(cProfiles, &QComboBox::activated, "cProfilesChange", [this] { LoadBaseProfile(); });

    if (m_hardware) {
        on(m_hardware->btnHardwareApply, &QPushButton::clicked, "btnHardwareApplyClick",
           [this] { ApplyHardwareConfig(); });
        on(m_hardware->btnHardwareSave, &QPushButton::clicked, "btnHardwareSaveClick",
           [this] { btnHardwareSaveClick(); });
        on(m_hardware->btnReconnectWheelBase, &QPushButton::clicked, "btnReconnectWheelBaseClick", [this] {
            if (m_host.ReconnectWheelBase)
                m_host.ReconnectWheelBase();
        });
        on(m_hardware, &TFrameHardware::Shown, "TabHardwareShow", [this] { ShowHardwarePage(); });
    }
}
// ---- buttons and timers ------------------------------------------------------------------------
void TFrameBase::btnCenterizeClick()
{
    // The centre command carries the selected profile index.
    SendCenterize(Base(), SelectedProfile());
}

void TFrameBase::btnCalibrateClick()
{
    const int index = SelectedProfile();
    // Nothing is sent when no profile is selected (-1) or no confirmation function is set.
    if (index < 0 || !ConfirmCalibration)
        return;
    // Only the answer 100 sends "ACalibrate"; any other answer cancels.
    if (ConfirmCalibration(CalibrationWarningText()) == 100)
        SendCalibrateCommand(Base(), index);
}

void TFrameBase::StepAngle(int direction)
{
    StepAngleSlider(sMaxAngle, direction, *m_chosen);
}

void TFrameBase::ApplyHardwareConfig()
{
    if (!m_hardware)
        return;
    const int index = SelectedProfile();
    // The joystick record goes first, then the motor record, both for the same profile index.
    SendJoystickConfig(Base(), index, m_hardware->ReadJoystickConfig());
    SendMotorConfig(Base(), index, m_hardware->ReadMotorConfig());
}

void TFrameBase::btnHardwareSaveClick()
{
    // Applying first makes the stored config the one on show. SaveDelayElapsed stays false until
    // TimerSaveDelay fires after SaveDelayMs (3000 ms).
    ApplyHardwareConfig();
    SaveDelayElapsed = false;
    TimerSaveDelay.start();
    Base().HardwareStoreSent();
    SendSaveCommand(Base(), HardwareSlot, TReqId::LoadOrHwStore);
    // The button lock and the 5000 ms time-out happen only with an open HID device and a Hardware
    // page; otherwise m_hardwareSaving stays false.
    if (Base().HidDev() && m_hardware) {
        m_hardwareSaving = true;
        m_hardware->btnHardwareSave->setEnabled(false);
        TimerSaveTmout.start();
    }
}

void TFrameBase::TimerSaveDelayTimer()
{
    // Stopping here makes the repeating timer act once per start.
    TimerSaveDelay.stop();
    SaveDelayElapsed = true;
}

void TFrameBase::TimerSaveTmoutTimer()
{
    TimerSaveTmout.stop();
    // If the save already finished, m_hardwareSaving is false and the time-out logs nothing.
    if (m_hardware && m_hardwareSaving) {
        LogMsg(LogLevel::Error, QStringLiteral("Timeout while saving data"), true);
        HardwareSaveDone();
    }
}

void TFrameBase::HardwareSaveDone()
{
    m_hardwareSaving = false;
    if (m_hardware)
        m_hardware->btnHardwareSave->setEnabled(GateOpen(m_hardware->btnHardwareSave));
}

void TFrameBase::TimerBaseTmoutTimer()
{
    TimerBaseTmout.stop();
    // exchange(false) both clears the flag and reports whether it was set, so the warning appears
    // at most once for each time the flag is set.
    if (m_host.WheelBaseConnecting && m_host.WheelBaseConnecting->exchange(false))
        LogMsg(LogLevel::Warn,
               QStringLiteral("Failed to received connecting packets from wheelbase after 3 seconds"), false);
}

void TFrameBase::TimerWheelAngleTimer()
{
    // The panel shows the last drawn angle with a degree sign, for example 90 becomes "90°".
    ShowStatusPanel2(QString::number(FPrevWheelPos) + QChar(0x00B0));
}

void TFrameBase::EnablingTick()
{
    LockProfileButtons(SelectedProfile(), btnRenameProfile, btnLoadProfile, btnSaveProfile, btnDeleteProfile,
                       DeviceHeld(), ProfileShown());
    // With max 500 and min 600, min becomes 490; with max 5 the target -5 is clamped by the slider
    // to its minimum of 0.
    if (sMinForce->value() > sMaxForce->value())
        sMinForce->setValue(sMaxForce->value() - 10);
    // The spin box's maximum follows the slider's, so the two can be typed and dragged over the
    // same range.
    AngleInput->setMaximum(sMaxAngle->maximum());
    if (m_hardware)
        m_hardware->UpdateAxisEdits();
}

void TFrameBase::ShowBasePage()
{
    // The next version reply starts the profile load.
    Base().RequestQ.SetValue(QStringLiteral("VersionOnly"), QStringLiteral("0"));
    // The binding is taken back from the Direct Drive page, which binds its own model on show.
    BindProfiles(&m_profileModel);
    const int index = ReadActiveProfileIndex(false);
    // setCurrentIndex does not raise activated, so this shows the index without starting a load.
    cProfiles->setCurrentIndex(index);
    ReadProfileRecords(index);
}

void TFrameBase::ShowHardwarePage()
{
    Base().RequestQ.SetValue(QStringLiteral("VersionOnly"), QStringLiteral("0"));
    RequestJoystickConfig(Base());
    RequestMotorConfig(Base());
}

void TFrameBase::ReadRecordsAgain()
{
    // Each page is read again only while it is on show; hidden pages read on their next show.
    if (Showing())
        ReadProfileRecords(SelectedProfile());
    if (m_hardware && m_hardware->isVisible())
        ShowHardwarePage();
}

// ---- the wheel picture ---------------------------------------------------------------------------

void TFrameBase::DoWheelRotation(std::int64_t pos, int maxAngle)
{
    // The direct-drive flag and the active theme are passed through with every rotation.
    TBaseControls::DoWheelRotation(pos, maxAngle, Base().IsDirectDrive(), ActiveTheme());
}

void TFrameBase::ResetWheelPicture()
{
    TBaseControls::ResetWheelPicture(ActiveTheme());
}
void TFrameBase::RepaintLive()
{
    TWheelBaseLive live;
    // A repaint draws only when TakeIfNewer yields a snapshot newer than m_liveSeen, so an
    // unchanged position is not redrawn.
    if (m_live.TakeIfNewer(live, m_liveSeen))
        DrawWheelAt(live.X);
}

void TFrameBase::DrawWheelAt(std::int64_t pos)
{
    // Only ordinary bases with animation on turn this picture; a direct-drive base is left as is.
    if (chkAnimate->isChecked() && !Base().IsDirectDrive())
        DoWheelRotation(pos, sMaxAngle->value());
}

void TFrameBase::RedrawWheel()
{
    // This uses the last stored position even if it was already drawn, because a wheel at rest
    // sends nothing new.
    DrawWheelAt(m_live.Load().X);
}
// ---- show and hide ---------------------------------------------------------------------------------

void TFrameBase::showEvent(QShowEvent *event)
{
    TDevicePage::showEvent(event);
    // Spontaneous shows, such as restoring the window, do not reload; only a page switch reads the
    // profile again.
    if (!event->spontaneous())
        Guard(QStringLiteral("TabBaseShow"), [this] { ShowBasePage(); });
}

bool TFrameBase::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == DstImg) {
        // A page change under a still pointer brings no Leave: hiding stops the readout too, so it
        // never writes over another page's panel 2.
        if (event->type() == QEvent::Enter)
            TimerWheelAngle.start();
        else if (event->type() == QEvent::Leave || event->type() == QEvent::Hide)
            TimerWheelAngle.stop();
    }
    // Every event, including those for DstImg, is passed on to the base class unchanged.
    return TDevicePage::eventFilter(watched, event);
}
