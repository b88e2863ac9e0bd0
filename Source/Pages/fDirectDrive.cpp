/*
 * Builds the Direct Drive page and keeps its controls in step with the base page m_base, which
 * holds the device. The page holds the steering and lock-angle sliders with their spin boxes, the
 * force and filter sliders, the user effects, the wheel picture, the base status and the profile
 * list. Records from the base arrive as bus events and are shown through m_chosen, so values the
 * user set during a load stay. Each record then marks its kind read, and the controls gated on
 * that kind are released. Buttons build a TDirectDriveConfig from the controls and hand it to
 * m_base or to the profile store.
 */
#include "Pages/fDirectDrive.h"

#include "Devices/uDeviceEventIntf.h"
#include "Foundation/Widgets/fInformationDialog.h"
#include "Foundation/Widgets/fInputBox.h"
#include "Foundation/uBrimConfigFile.h"
#include "Foundation/uLog.h"
#include "Foundation/uSettingKeys.h"
#include "Services/uGroupBoxEx.h"
#include "Services/uRangeSlider.h"
#include "Services/uSpinEdit.h"

#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QFormLayout>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QShowEvent>
#include <QSignalBlocker>
#include <QSlider>
#include <QSpinBox>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

// The lock slider and both angle spin boxes share this range and default.
constexpr int kAngleMin = 180;
constexpr int kAngleMax = 1080;
constexpr int kAngleDefault = 900;
// The upper end of the force range slider, which starts fully open at 0..kForceMax.
constexpr int kForceMax = 10000;

// A spin box that starts at the default angle; PairAngleInput later ties it to its slider.
QSpinBox *MakeAngleInput(QWidget *parent, const char *name)
{
    auto *edit = new TSpinEdit(parent);
    edit->setObjectName(QString::fromLatin1(name));
    edit->setRange(kAngleMin, kAngleMax);
    edit->setValue(kAngleDefault);
    return edit;
}

} // namespace

// A 16x16 disc: index 0, which LockControls uses for a held direct-drive base, is drawn green, and
// any other index is drawn grey.
QPixmap OnlinePicture(int index)
{
    QPixmap pix(16, 16);
    pix.fill(Qt::transparent);
    QPainter p(&pix);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(index == 0 ? QColor(0x30, 0xC0, 0x50) : QColor(0x80, 0x80, 0x80));
    p.drawEllipse(QRectF(2, 2, 12, 12));
    return pix;
}

QString MaxTorqueWarningText()
{
    return QStringLiteral(
        "Please be careful with this mode. It is dangerous and may cause injury. If you know "
        "what you are doing, press OK to confirm.");
}

TFrameDirectDrive::TFrameDirectDrive(TFrameBase *base, TDirectDriveHost host, QWidget *parent)
    : TDevicePage(parent), m_base(base), m_host(std::move(host))
{
    setObjectName(QStringLiteral("FrameDirectDrive"));
    // These are the default callbacks; chkEnableMaxTorqueSliderChange and bCalibrateClick treat an
    // answer of 100 as acceptance.
    ConfirmMaxTorque = [](const QString &text) { return ConfirmDialog(text, 10, 45, true); };
    AskProfileName = [](const QString &title, const QString &prompt, QString &value) {
        return ShowInputBox(title, prompt, value);
    };
    // CreateLayout makes the widgets that FillProfileList fills and ConnectLayout connects, so it
    // has to run first.
    CreateLayout();
    FillProfileList();
    ConnectLayout();
    ResetWheelPicture();

    // The end of a profile load writes this page's values back to a direct-drive base.
    m_base->SetDirectDriveProfileWriter([this](int index) {
        // Only what the base sent comes back to it.
        if (!RecordsRead({TWheelBaseKind::Profile, TWheelBaseKind::UserEffects}))
            return false;
        // Writes ShownValues for the loaded index through m_chosen. The callback returns false
        // without writing while either record kind is still unread.
        m_base->WriteBackLoad(*m_chosen, ShownValues(index));
        return true;
    });
    // What the user sets while a load runs stays over the load's records, as on the Base page.
    m_chosen = m_base->MakeChosenValues(this);
    // The lock angle, the force range and the max-torque switch are watched directly. The two
    // angle sliders are watched together with their paired spin boxes.
    m_chosen->Watch(ChosenControls({sMaxLockAngle, sForceRange, chkEnableMaxTorque}));
    m_chosen->WatchMover(sMaxAngle, AngleInput1);
    m_chosen->WatchMover(sMaxLockAngle, AngleInput2);
    auto &bus = EventBus::instance();
    m_configEvent = bus.subscribe<TDataEvent<TDirectDriveConfig>>(
        QStringLiteral("DirectDriveConfig"), ThreadMode::Main,
        [this](const TDataEvent<TDirectDriveConfig> &Data) {
            Guard(QStringLiteral("OnUserDirectDriveEvent"), [&] {
                // Each record is shown inside ShowRecord and then its kind is marked read;
                // RecordsRead checks these marks before the gated controls, the profile writer and
                // the profile buttons go ahead.
                m_chosen->ShowRecord([&] { UpdateDirectDriveUI(Data.Data()); });
                MarkRecordRead(TWheelBaseKind::Profile);
            });
        });
    m_effectEvent = bus.subscribe<TDataEvent<TUserEffectConfig>>(
        QStringLiteral("UserEffects"), ThreadMode::Main, [this](const TDataEvent<TUserEffectConfig> &Data) {
            Guard(QStringLiteral("OnUserEffectEvent"), [&] {
                m_chosen->ShowRecord([&] { UpdateDDUserEffectUI(Data.Data()); });
                MarkRecordRead(TWheelBaseKind::UserEffects);
            });
        });
    // A profile read given up: the record it was to fill is not the base's (the base page ends the
    // load).
    m_givenUp = bus.subscribe<TRequestGivenUp>(
        RequestGivenUpContext, ThreadMode::Main, [this](const TRequestGivenUp &up) {
            Guard(QStringLiteral("RequestGivenUp"), [&] {
                // Only give-ups for this page's base device count; a request id that
                // ProfileRecordOf maps to no profile record is ignored.
                if (up.Device == &Base())
                    if (const auto record = ProfileRecordOf(up.RequestID))
                        ForgetRecord(*record);
            });
        });
    // The base page holds the device: this page follows its presence.
    connect(m_base, &TDevicePage::DevicePresenceChanged, this, [this](bool held) {
        Guard(QStringLiteral("DirectDrivePresence"), [this, held] { ShowDevicePresence(held); });
    });
    // The base taken back (a reconnect, a resume): what this page shows is read again.
    connect(m_base, &TDevicePage::DeviceTakenBack, this, [this] {
        Guard(QStringLiteral("DirectDriveTakenBack"), [this] {
            // The records are read again only while the page is visible; a hidden page reads them
            // in ShowDirectDrivePage when it is next shown.
            if (isVisible())
                m_base->ReadProfileRecords(SelectedProfile());
        });
    });
    // Center and Calibrate follow the device's presence through EnableDeviceActions.
    SetDeviceActions({bCenterize, bCalibrate});
    // Each group shows the values of its own record; the profile buttons send both.
    using namespace TWheelBaseKind;
    std::vector<QWidget *> profile = CommonRecordControls();
    profile.insert(profile.end(), {AngleInput1, sButton3, sButton4, sMaxLockAngle, AngleInput2, sButton1,
                                   sButton2, sForceRange, chkEnableMaxTorque});
    GateOnRecords({Profile}, std::move(profile));
    GateOnRecords({UserEffects}, UserEffectControls());
    // Add saves them as a user profile: as Save, only what the base sent.
    GateOnRecords({Profile, UserEffects}, {btnApply, btnAddProfile});
    // The presence is shown as it stands now, without waiting for a DevicePresenceChanged signal.
    ShowDevicePresence(Base().HidDev() != nullptr);
    // The wheel turns with the base page's live state.
    RepaintOn(m_base->LiveWheel());
}

TFrameDirectDrive::~TFrameDirectDrive()
{
    // Undoes the constructor's registrations with m_base and the bus and clears the profile
    // writer, so m_base no longer calls into this page. The base's profile list is bound back to
    // its own model if it still points at this page's model.
    StopRepaintOn(m_base->LiveWheel());
    m_configEvent.unsubscribe();
    m_effectEvent.unsubscribe();
    m_givenUp.unsubscribe();
    m_base->SetDirectDriveProfileWriter({});
    if (Base().Profiles() == &m_profileModel)
        m_base->BindProfiles(&m_base->ProfileModel());
}

void TFrameDirectDrive::CreateLayout()
{
    // -- steering: the steering angle and the lock angle
    auto *steering = new QGroupBox(QStringLiteral("Steering"), this);
    steering->setObjectName(QStringLiteral("gSteering"));
    CreateSteeringSlider(steering, 1081);
    sMaxLockAngle = MakeSlider(steering, "sMaxLockAngle", kAngleMin, kAngleMax, kAngleDefault, 90);
    sMaxLockAngle->setProperty("Tag", 1082);
    sButton3 = MakeButton(steering, "sButton3", QStringLiteral("-"));
    sButton4 = MakeButton(steering, "sButton4", QStringLiteral("+"));
    sButton1 = MakeButton(steering, "sButton1", QStringLiteral("-"));
    sButton2 = MakeButton(steering, "sButton2", QStringLiteral("+"));
    for (auto *b : {sButton1, sButton2, sButton3, sButton4}) {
        b->setFixedWidth(32);
        // Each click steps the angle once; holding the button does not repeat it.
        b->setAutoRepeat(false);
    }
    AngleInput1 = MakeAngleInput(steering, "AngleInput1");
    AngleInput2 = MakeAngleInput(steering, "AngleInput2");
    auto *steeringGrid = new QGridLayout(steering);
    steeringGrid->addWidget(new QLabel(QStringLiteral("Max Angle"), steering), 0, 0);
    steeringGrid->addWidget(sButton3, 0, 1);
    steeringGrid->addWidget(sMaxAngle, 0, 2);
    steeringGrid->addWidget(sButton4, 0, 3);
    steeringGrid->addWidget(AngleInput1, 0, 4);
    steeringGrid->addWidget(new QLabel(QStringLiteral("Lock Angle"), steering), 1, 0);
    steeringGrid->addWidget(sButton1, 1, 1);
    steeringGrid->addWidget(sMaxLockAngle, 1, 2);
    steeringGrid->addWidget(sButton2, 1, 3);
    steeringGrid->addWidget(AngleInput2, 1, 4);
    steeringGrid->setColumnStretch(2, 1);

    // -- force
    auto *force = new QGroupBox(QStringLiteral("Force Settings"), this);
    force->setObjectName(QStringLiteral("gForce"));
    CreateForceSliders(force);
    sForceRange = new TRangeSlider(force);
    sForceRange->setObjectName(QStringLiteral("sForceRange"));
    sForceRange->SetRange(0, kForceMax);
    // The upper end is set before the lower one, for the same reason as in ShowConfig.
    sForceRange->SetPosition2(kForceMax);
    sForceRange->SetPosition1(0);
    sForceRange->setProperty("Tag", 9997);
    auto *forceForm = new QFormLayout(force);
    AddSliderRow(forceForm, QStringLiteral("Overall Gain"), sOverall);
    AddSliderRow(forceForm, QStringLiteral("Stop Force"), sStopForce);
    forceForm->addRow(QStringLiteral("Force Range"), sForceRange);
    forceForm->addRow(chkReverseForce);

    // -- filters (no Q factor on this page); a click on the caption shows the filter hint
    GroupFilter = new TBrimGroupBox(QStringLiteral("Low-pass Filter"), this);
    GroupFilter->setObjectName(QStringLiteral("GroupFilter"));
    GroupFilter->SetCaptionIconShown(true);
    auto *filterForm = new QFormLayout(GroupFilter);
    CreateFilterSliders(GroupFilter, filterForm);

    // -- game effects (rolled up), user effects, wheel and profiles
    CreateGameEffects(this);
    QGroupBox *effectGroup = nullptr;
    // Here a group's tick is only the record's flag: its sliders stay enabled.
    QGroupBox *user = CreateUserEffectGroup(this, "sGroupBox13", false, &effectGroup);
    sGroupBox13 = qobject_cast<TBrimGroupBox *>(effectGroup);
    QGroupBox *wheel = CreateWheelGroup(this);
    bCalibrate = MakeButton(wheel, "bCalibrate", QStringLiteral("Calibrate"));
    bCenterize = MakeButton(wheel, "bCenterize", QStringLiteral("Center"));
    bWirelessSetup = MakeButton(wheel, "bWirelessSetup", QStringLiteral("Wireless"));
    bWirelessSetup->setEnabled(false);
    auto *wheelButtons = new QHBoxLayout;
    wheelButtons->addWidget(bCenterize);
    wheelButtons->addWidget(bCalibrate);
    wheelButtons->addWidget(bWirelessSetup);
    // The static_cast relies on CreateWheelGroup having given the group a QVBoxLayout.
    static_cast<QVBoxLayout *>(wheel->layout())->addLayout(wheelButtons);
    QGroupBox *profiles = CreateProfileGroup(this);

    // -- base status
    auto *status = new QGroupBox(QStringLiteral("Base Status"), this);
    status->setObjectName(QStringLiteral("gBaseStatus"));
    DDOnline = new QLabel(status);
    DDOnline->setObjectName(QStringLiteral("DDOnline"));
    DDOnline->setFixedSize(16, 16);
    chkEnableMaxTorque = new QCheckBox(status);
    chkEnableMaxTorque->setObjectName(QStringLiteral("chkEnableMaxTorque"));
    // A switch: a pill with a knob.
    chkEnableMaxTorque->setStyleSheet(QStringLiteral(
        "QCheckBox::indicator { width: 34px; height: 16px; border-radius: 8px; background: #808080; }"
        "QCheckBox::indicator:checked { background: #E04030; }"));
    auto *statusGrid = new QGridLayout(status);
    // Only the max-torque row is kept as a member. The other three rows are labels created with
    // fixed text and are not updated anywhere in this page.
    const std::pair<const char *, QWidget *> rows[] = {
        {"Max Torque Mode", chkEnableMaxTorque},
        {"Emergency Button", new QLabel(QStringLiteral("Released"), status)},
        {"Motor Temperature", new QLabel(QStringLiteral("100"), status)},
        {"Motor Error", new QLabel(QStringLiteral("0"), status)}};
    // The online disc sits in column 2 of the first row, beside the max-torque switch.
    statusGrid->addWidget(DDOnline, 0, 2);
    for (int r = 0; r < static_cast<int>(std::size(rows)); ++r) {
        statusGrid->addWidget(new QLabel(QString::fromLatin1(rows[r].first), status), r, 0);
        statusGrid->addWidget(rows[r].second, r, 1);
    }

    // -- banner
    QVBoxLayout *col1 = CreateLeftColumn(this, steering, force, GroupFilter);
    auto *col2 = new QVBoxLayout;
    col2->addWidget(user);
    col2->addWidget(btnGameEffects, 0, Qt::AlignLeft);
    col2->addWidget(status);
    col2->addStretch(1);
    auto *col3 = new QVBoxLayout;
    col3->addWidget(wheel);
    col3->addWidget(profiles);
    col3->addStretch(1);
    auto *outer = new QHBoxLayout(this);
    // Columns 1 and 2 share the extra width equally, while column 3 keeps its natural width.
    outer->addLayout(col1, 1);
    outer->addLayout(col2, 1);
    outer->addLayout(col3, 0);
    AnchorGameEffects(wheel);
}

void TFrameDirectDrive::ConnectLayout()
{
    // Every handler is wrapped in Guard under a name that identifies it.
    auto on = [this](auto *sender, auto signal, const char *where, auto fn) {
        connect(sender, signal, this, [where, fn] { Guard(QString::fromLatin1(where), fn); });
    };
    on(btnApply, &QPushButton::clicked, "btnApplyClick", [this] { btnApplyClick(); });
    on(btnSaveProfile, &QPushButton::clicked, "btnSaveProfileClick", [this] { btnSaveProfileClick(); });
    on(btnLoadProfile, &QPushButton::clicked, "btnLoadProfileClick", [this] { btnLoadProfileClick(); });
    on(btnAddProfile, &QPushButton::clicked, "btnAddProfileClick", [this] { btnAddProfileClick(); });
    on(btnRenameProfile, &QPushButton::clicked, "btnRenameProfileClick", [this] { btnRenameProfileClick(); });
    on(btnDeleteProfile, &QPushButton::clicked, "btnDeleteProfileClick", [this] { btnDeleteProfileClick(); });
    on(bCenterize, &QPushButton::clicked, "bCenterizeClick", [this] { bCenterizeClick(); });
    on(bCalibrate, &QPushButton::clicked, "bCalibrateClick", [this] { bCalibrateClick(); });
    on(bWirelessSetup, &QPushButton::clicked, "bWirelessSetupClick", [this] { bWirelessSetupClick(); });
    on(sButton3, &QPushButton::clicked, "sButton3Click", [this] { StepAngle(sMaxAngle, -1); });
    on(sButton4, &QPushButton::clicked, "sButton4Click", [this] { StepAngle(sMaxAngle, 1); });
    on(sButton1, &QPushButton::clicked, "sButton1Click", [this] { StepAngle(sMaxLockAngle, -1); });
    on(sButton2, &QPushButton::clicked, "sButton2Click", [this] { StepAngle(sMaxLockAngle, 1); });
    // The animate switch and the steering angle both redraw from the last live X, because either
    // one changes how the wheel is drawn.
    on(chkAnimate, &QCheckBox::toggled, "chkAnimateChange", [this] { RedrawWheel(); });
    on(sMaxAngle, &QSlider::valueChanged, "sMaxAngleChange", [this] { RedrawWheel(); });
    PairAngleInput(sMaxAngle, AngleInput1);
    PairAngleInput(sMaxLockAngle, AngleInput2);
    // A user's change of the switch; a reply's change calls the handler itself, and a value the
    // program puts back asks nothing.
    on(chkEnableMaxTorque, &QCheckBox::clicked, "chkEnableMaxTorqueSliderChange",
       [this] { chkEnableMaxTorqueSliderChange(false); });
    // currentIndexChanged also fires on programmatic changes, such as ShowDirectDrivePage's
    // setCurrentIndex, so the model always follows the box. activated, below, fires only on the
    // user's choice and runs the selection logic.
    connect(cProfiles, &QComboBox::currentIndexChanged, this,
            [this](int index) { m_profileModel.SetItemIndex(index); });
    on(cProfiles, &QComboBox::activated, "cProfilesChange", [this] { cProfilesChange(); });
    // The filter handles caption clicks on the two groups and a double-click on the wheel picture.
    for (QWidget *w : std::initializer_list<QWidget *>{GroupFilter, sGroupBox13, DstImg})
        w->installEventFilter(this);
}

void TFrameDirectDrive::FillProfileList()
{
    TFrameBase::LoadProfileNames(cProfiles, true);
    // Falls back to entry 0 when the box has no current entry (index -1).
    const int index = cProfiles->currentIndex() < 0 ? 0 : cProfiles->currentIndex();
    TFrameBase::ShowProfileItems(cProfiles, m_profileModel, TFrameBase::ProfileItems(cProfiles), index,
                                 m_store);
}

bool TFrameDirectDrive::eventFilter(QObject *watched, QEvent *event)
{
    // A release on either group only shows the hint, and the event then still goes to TDevicePage.
    // A double-click on the picture is consumed even when no OpenAnimationTest callback is set.
    if (event->type() == QEvent::MouseButtonRelease && (watched == GroupFilter || watched == sGroupBox13)) {
        if (m_host.ShowGroupHint)
            Guard(watched == GroupFilter ? QStringLiteral("GroupFilterClick")
                                         : QStringLiteral("sGroupBox13Click"),
                  [&] { m_host.ShowGroupHint(static_cast<QWidget *>(watched)); });
    } else if (event->type() == QEvent::MouseButtonDblClick && watched == DstImg) {
        if (m_host.OpenAnimationTest)
            Guard(QStringLiteral("DstImgDblClick"), [this] { m_host.OpenAnimationTest(); });
        return true;
    }
    return TDevicePage::eventFilter(watched, event);
}

// ---- records ---------------------------------------------------------------------------------------

TDirectDriveConfig TFrameDirectDrive::BuildDirectDriveConfig() const
{
    TDirectDriveConfig r;
    // BuildCommon fills the fields shared with the base page's record. ClampToWord fits each
    // control value into the record's word fields.
    BuildCommon(r);
    // No Q-factor control here: QFactor, reserve0 and EnableTelemetryFFB stay 0.
    r.SteeringLockAngle = ClampToWord(sMaxLockAngle->value());
    r.EnableMaxTorque = chkEnableMaxTorque->isChecked();
    r.MinForce = ClampToWord(sForceRange->Position1());
    r.MaxForce = ClampToWord(sForceRange->Position2());
    return r;
}

void TFrameDirectDrive::UpdateDirectDriveUI(const TDirectDriveConfig &ddConfig)
{
    // fromBase is true: the record comes from the base, so a refused warning leaves the switch on.
    ShowConfig(ddConfig, true);
}

void TFrameDirectDrive::ShowConfig(const TDirectDriveConfig &rec, bool fromBase)
{
    UpdateCommonUI(rec);
    sMaxLockAngle->setValue(rec.SteeringLockAngle);
    // The upper end first, so that a lower end above the old upper one is not cut.
    sForceRange->SetPosition2(rec.MaxForce);
    sForceRange->SetPosition1(rec.MinForce);
    // The second SetPosition2 covers the opposite case. With an old range of 6000..9000 and a
    // record of 1000..3000, the first call may be held back by the old lower end until
    // SetPosition1 lowers it.
    sForceRange->SetPosition2(rec.MaxForce);
    // The switch is set with signals blocked, and the warning runs only on an off-to-on change; a
    // record that keeps the switch on asks nothing again.
    const bool was = chkEnableMaxTorque->isChecked();
    {
        const QSignalBlocker block(chkEnableMaxTorque);
        chkEnableMaxTorque->setChecked(rec.EnableMaxTorque);
    }
    if (rec.EnableMaxTorque && !was)
        chkEnableMaxTorqueSliderChange(fromBase);
}

// ---- the max-torque switch ------------------------------------------------------------------------

void TFrameDirectDrive::chkEnableMaxTorqueSliderChange(bool fromBase)
{
    // Turning off asks nothing; a second reply while the question is open asks no second time.
    if (!chkEnableMaxTorque->isChecked() || m_confirming)
        return;
    // m_confirming is set only while the question is open; m_confirmations counts every time it
    // was asked.
    m_confirming = true;
    ++m_confirmations;
    // Without a confirm callback the answer is 0, which is handled like a refusal.
    const int answer = ConfirmMaxTorque ? ConfirmMaxTorque(MaxTorqueWarningText()) : 0;
    m_confirming = false;
    // An answer of 100 accepts, and the switch stays on.
    if (answer == 100)
        return;
    if (fromBase) {
        // The base is in the mode already: the switch keeps showing it; Apply or Save turns it off.
        LogMsg(LogLevel::Warn,
               QStringLiteral("Max Torque Mode stays on in the base until it is switched off and applied."),
               true);
        return;
    }
    // A user's refusal puts the switch back off, with its signals blocked.
    const QSignalBlocker block(chkEnableMaxTorque);
    chkEnableMaxTorque->setChecked(false);
}

// ---- profiles --------------------------------------------------------------------------------------

int TFrameDirectDrive::SelectedProfile() const
{
    // Returns -1 when the box has no current entry.
    return cProfiles->currentIndex();
}

TFrameBase::TValuesSender TFrameDirectDrive::ShownValues(int index) const
{
    return ValuesFor(Base(), index, BuildDirectDriveConfig());
}

void TFrameDirectDrive::btnApplyClick()
{
    // A load still reading the base must not put its values back over the user's.
    Base().SendUserValues(ShownValues(SelectedProfile()));
}

void TFrameDirectDrive::btnSaveProfileClick()
{
    StoreProfile(true);
}

void TFrameDirectDrive::StoreProfile(bool writeFiles)
{
    const TDeviceSelector *profiles = Base().Profiles();
    // The index comes from the base's profile selector when there is one, and otherwise from this
    // page's box. Save writes the profile files too; cProfilesChange stores the profile without
    // them.
    const TValuesSent sent = m_base->StoreSelectedProfile(
        profiles ? profiles->ItemIndex() : SelectedProfile(), btnSaveProfile,
        [this](int index) { return ShownValues(index); },
        writeFiles ? std::function<void(int)>([this](int n) { SaveFiles(n); }) : std::function<void(int)>());
    // The base holds what the page shows now and sent, whether or not a record of it had come.
    if (sent.Profile)
        MarkRecordRead(TWheelBaseKind::Profile);
    if (sent.UserEffects)
        MarkRecordRead(TWheelBaseKind::UserEffects);
}

void TFrameDirectDrive::SaveFiles(int n) const
{
    // Saves the current controls as the profile files for entry n.
    m_store.SaveProfileFiles(n, BuildDirectDriveConfig(), BuildDirectDriveUserEffects());
}

void TFrameDirectDrive::btnLoadProfileClick()
{
    const TDeviceSelector *profiles = Base().Profiles();
    // Uses the same index rule as StoreProfile; the records of the load come back through the bus
    // events.
    m_base->LoadProfileSettings(profiles ? profiles->ItemIndex() : SelectedProfile());
}

void TFrameDirectDrive::btnAddProfileClick()
{
    // The new profile's folder gets files built from the current controls.
    TFrameBase::AddProfile(cProfiles, m_profileModel, m_store, AskProfileName, [this](const QString &folder) {
        TProfileStore::WriteProfileFiles(folder, BuildDirectDriveConfig(), BuildDirectDriveUserEffects());
    });
}

void TFrameDirectDrive::btnRenameProfileClick()
{
    TFrameBase::RenameProfile(cProfiles, m_profileModel, m_store, AskProfileName);
}

void TFrameDirectDrive::btnDeleteProfileClick()
{
    TFrameBase::DeleteProfile(cProfiles, m_profileModel, m_store);
    LockControls(); // Delete goes off at once: the selection is back on entry 0
}

void TFrameDirectDrive::cProfilesChange()
{
    // The three callbacks load from the base, show a stored record with fromBase false (so a
    // refused warning turns the switch off), and store the profile without writing files.
    SelectProfile<TDirectDriveConfig>(
        m_store, [this] { btnLoadProfileClick(); },
        [this](const TDirectDriveConfig &rec) { ShowConfig(rec, false); }, [this] { StoreProfile(false); });
}

void TFrameDirectDrive::ShowDevicePresence(bool held)
{
    // Losing the device forgets every record, which locks the gated controls. The live sequence
    // then moves up to the current one, so an old position is not drawn after the base comes back.
    if (!held)
        ForgetRecords();
    EnableDeviceActions(held);
    if (!held) {
        // The base page dropped the live state; nothing of it is drawn here either.
        m_liveSeen = m_base->LiveWheel().Sequence();
        ResetWheelPicture();
    }
    LockControls();
}

void TFrameDirectDrive::LockControls()
{
    const bool held = Base().HidDev() != nullptr;
    TFrameBase::LockProfileButtons(SelectedProfile(), btnRenameProfile, btnLoadProfile, btnSaveProfile,
                                   btnDeleteProfile, held,
                                   RecordsRead({TWheelBaseKind::Profile, TWheelBaseKind::UserEffects}));
    // The index is 0 only for a held direct-drive base. The pixmap is redrawn only when the index
    // changes or when none is set yet, as on the first call.
    const int online = held && Base().IsDirectDrive() ? 0 : 1;
    if (DDOnline->property("imageIndex").toInt() != online || DDOnline->pixmap().isNull()) {
        DDOnline->setProperty("imageIndex", online);
        DDOnline->setPixmap(OnlinePicture(online));
    }
}

// ---- other controls ---------------------------------------------------------------------------------

void TFrameDirectDrive::StepAngle(QSlider *slider, int direction)
{
    // The step goes through m_chosen, like any other change the user makes.
    TFrameBase::StepAngleSlider(slider, direction, *m_chosen);
}

void TFrameDirectDrive::bCenterizeClick()
{
    const TDeviceSelector *profiles = Base().Profiles();
    SendCenterize(Base(), profiles ? profiles->ItemIndex() : SelectedProfile());
}

void TFrameDirectDrive::bCalibrateClick()
{
    const int index = SelectedProfile();
    // Nothing happens without a selected profile or a confirm callback, and only an answer of 100
    // sends the calibration.
    if (index < 0 || !m_base->ConfirmCalibration)
        return;
    if (m_base->ConfirmCalibration(CalibrationWarningText()) == 100)
        SendCalibrateCommand(Base(), index);
}

void TFrameDirectDrive::bWirelessSetupClick()
{
    // With no wireless frame nothing happens; otherwise this page hides and the wireless frame
    // shows.
    if (!m_wirelessFrame)
        return;
    hide();
    m_wirelessFrame->show();
}

// ---- show and live state ---------------------------------------------------------------------------

void TFrameDirectDrive::ShowDirectDrivePage()
{
    // Asks the base for its version, binds the profile list, selects the active profile read from
    // m_base and requests that profile's records.
    Base().RequestQ.SetValue(QStringLiteral("VersionOnly"), QStringLiteral("0"));
    BindProfileList();
    const int index = m_base->ReadActiveProfileIndex(true);
    cProfiles->setCurrentIndex(index);
    m_base->ReadProfileRecords(index);
}

void TFrameDirectDrive::showEvent(QShowEvent *event)
{
    TDevicePage::showEvent(event);
    // Spontaneous shows, such as restoring a minimized window, start no new read.
    if (!event->spontaneous())
        Guard(QStringLiteral("TabDDShow"), [this] { ShowDirectDrivePage(); });
}

void TFrameDirectDrive::RepaintLive()
{
    TWheelBaseLive live;
    // Draws only when the live state is newer than the sequence this page saw last, which
    // TakeIfNewer updates by reference.
    if (m_base->LiveWheel().TakeIfNewer(live, m_liveSeen))
        DrawWheelAt(live.X);
}

void TFrameDirectDrive::DrawWheelAt(std::int64_t pos)
{
    // The picture turns only when the animate switch is on and the base is a direct-drive base.
    if (chkAnimate->isChecked() && Base().IsDirectDrive())
        DoWheelRotation(pos, sMaxAngle->value(), true, m_base->ActiveTheme());
}

void TFrameDirectDrive::RedrawWheel()
{
    // Ignores the seen sequence and redraws at the latest position, for a change of the angle
    // slider or of the animate switch.
    DrawWheelAt(m_base->LiveWheel().Load().X);
}
