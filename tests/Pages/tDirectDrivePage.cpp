// The Direct Drive page against the emulated direct-drive base: what crosses the wire, byte for
// byte, what the page shows, and its user profiles on a temporary AppDir.
#include "Devices/DeviceTestSupport.h"
#include "Pages/WheelBaseWorld.h"

#include "Devices/uWheelBase.h"
#include "Foundation/uBrimConfigFile.h"
#include "Foundation/uConfig.h"
#include "Foundation/uConsts.h"
#include "Pages/fDirectDrive.h"
#include "Pages/fHardware.h"
#include "Pages/fWheelBase.h"
#include "Platform/uVirtualFirmwareDevice.h"
#include "Services/uRangeSlider.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QSlider>
#include <QSpinBox>
#include <QStringEncoder>
#include <QTemporaryDir>

#include <chrono>
#include <thread>

namespace {

constexpr std::uint16_t kDirectDrivePid = 0xA3D5;

// The Base page (which owns the wheel-base object and handles its reports) with the Direct Drive
// page on it, a temporary AppDir and the emulated direct-drive base.
TDirectDriveConfig BaseRecord();

struct DirectDriveWorld : BaseWorld
{
    std::unique_ptr<TFrameDirectDrive> dd;
    std::vector<QString> torqueTexts;
    int torqueAnswer = 101;
    // Called inside the confirmation, as a reply arriving while it is open would.
    std::function<void()> whileConfirming;

    DirectDriveWorld()
    {
        dd = std::make_unique<TFrameDirectDrive>(page.get());
        dd->ConfirmMaxTorque = [this](const QString &text) {
            torqueTexts.push_back(text);
            if (whileConfirming)
                whileConfirming();
            return torqueAnswer;
        };
        dd->AskProfileName = [](const QString &, const QString &, QString &value) {
            value = QStringLiteral("Track");
            return true;
        };
    }
    ~DirectDriveWorld() { dd.reset(); }

    // The emulated direct-drive base, opened as the intake does, with this page's list as the wheel
    // base's profile selector (the tab's show handler without the read).
    void Open()
    {
        BaseWorld::Open(kDirectDrivePid);
        dd->BindProfileList();
    }

    // Opened, and the base's profile read for Profile 1: the page's controls are the base's.
    void OpenAndRead()
    {
        Open();
        base.Firmware->SetRecord(3, 6, Wire(BaseRecord()));
        dd->cProfiles->setCurrentIndex(0);
        ReadRecords([this] { return dd->chkEnableMaxTorque->isEnabled() && dd->btnApply->isEnabled(); });
    }

    // User profile n in the dd store, written as the files a user keeps.
    void WriteProfile(int n, const std::optional<QByteArray> &wheelbase,
                      const std::optional<QByteArray> &effects)
    {
        const QString folder = dir.filePath(QStringLiteral("profiles/dd/%1").arg(n));
        QDir().mkpath(folder);
        const auto write = [&](const char *name, const QByteArray &bytes) {
            QFile f(folder + "/" + name);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write(bytes);
        };
        if (wheelbase)
            write("wheelbase.json", *wheelbase);
        if (effects)
            write("usereffects.json", *effects);
        config->WriteInteger("DDUserProfiles", "Total",
                             std::max(n + 1, config->ReadInteger("DDUserProfiles", "Total", 0)));
        dd->FillProfileList();
    }
};

TDirectDriveConfig BaseRecord()
{
    TDirectDriveConfig r;
    r.QFactor = 0.5f;
    r.reserve0 = 7;
    r.SteeringLockAngle = 540;
    r.SteeringAngle = 720;
    r.StopForce = 2500;
    r.MinForce = 2000;
    r.MaxForce = 8000;
    r.OverAllFilterFc = 1200;
    r.DamperFilterFc = 300;
    r.InertiaFilterFc = 400;
    r.FrictionFilterFc = 500;
    r.TotalForceGain = 3050;
    r.ConstantGain = 7000;
    r.RampGain = 6000;
    r.SquareGain = 5000;
    r.SineGain = 4000;
    r.TriangleGain = 3000;
    r.SawtoothUpGain = 2000;
    r.SawtoothDownGain = 1000;
    r.SpringGain = 9000;
    r.DamperGain = 8000;
    r.InertiaGain = 100;
    r.FrictionGain = 0;
    r.EnableTelemetryFFB = true;
    r.ReverseForce = true;
    return r;
}

} // namespace

TEST(DirectDrivePage, ReplyIsShownAndApplySendsItBackByteForByte)
{
    DirectDriveWorld w;
    w.Open();
    TUserEffectConfig effects;
    effects.DamperForce = 4000;
    effects.FrictionGain = 2500;
    effects.EffectCoefficent = 77;
    effects.EnableSpring = true;
    w.base.Firmware->SetRecord(3, 6, Wire(BaseRecord()));
    w.base.Firmware->SetRecord(5, 6, Wire(effects));
    w.dd->cProfiles->setCurrentIndex(0);
    RequestBaseConfig(w.page->Base(), 6);
    ASSERT_TRUE(ProcessUntil([&] { return w.dd->sMaxLockAngle->value() == 540; }));
    ASSERT_TRUE(ProcessUntil([&] { return w.dd->userEffectCoefficient->value() == 77; }));
    ASSERT_TRUE(w.WaitFor("Ack E5")); // the chain is done before the frames are cleared

    EXPECT_EQ(w.dd->sMaxAngle->value(), 720);
    EXPECT_EQ(w.dd->sStopForce->value(), 2500);
    EXPECT_EQ(w.dd->sForceRange->Position1(), 2000);
    EXPECT_EQ(w.dd->sForceRange->Position2(), 8000);
    EXPECT_EQ(w.dd->sOverall->value(), 30); // 3050 div 100
    EXPECT_EQ(w.dd->sOverallFilter->value(), 1200);
    EXPECT_EQ(w.dd->sFrictionFilter->value(), 500);
    EXPECT_EQ(w.dd->sConstantGain->value(), 70);
    EXPECT_EQ(w.dd->sInertiaGain->value(), 1);
    EXPECT_TRUE(w.dd->chkReverseForce->isChecked());
    EXPECT_FALSE(w.dd->chkEnableMaxTorque->isChecked());
    EXPECT_EQ(w.dd->userFrictionGain->value(), 25);
    EXPECT_FALSE(w.dd->GroupUserDamper->isChecked());
    // Here the group check boxes do not disable the sliders.
    EXPECT_TRUE(w.dd->userDamperForce->isEnabled());
    EXPECT_TRUE(w.dd->userSpringForce->isEnabled());

    w.base.Firmware->ClearFrames();
    w.dd->btnApply->click();
    ASSERT_TRUE(w.WaitFor("W05@6"));
    EXPECT_EQ(w.Frames(), (QStringList{"W03@6", "W05@6"}));
    // The frame: 14 3E 06 01 03 00 00 32, the 50-byte record, the checksum.
    const auto writes = w.base.Firmware->FramesWith(0x01);
    ASSERT_EQ(writes.size(), 2u);
    const std::vector<std::uint8_t> head(writes[0].Bytes.begin(), writes[0].Bytes.begin() + 8);
    EXPECT_EQ(head, (std::vector<std::uint8_t>{0x14, 0x3E, 0x06, 0x01, 0x03, 0x00, 0x00, 0x32}));
    EXPECT_EQ(writes[1].Psize, 40);
    TDirectDriveConfig expected = BaseRecord();
    expected.QFactor = 0;
    expected.reserve0 = 0;
    expected.EnableTelemetryFFB = false;
    expected.TotalForceGain = 3000;
    EXPECT_EQ(writes[0].Payload, Wire(expected));
    EXPECT_EQ(GetRecord<TUserEffectConfig>(writes[1].Payload.data()), effects);
}

TEST(DirectDrivePage, MaxTorqueConfirmationTable)
{
    struct Row
    {
        const char *what;
        bool byReply;
        int answer;
        bool shownAfter;
        int asked;
    };
    const Row rows[] = {
        {"reply on, declined: the switch shows what the base has", true, 101, true, 1},
        {"reply on, confirmed", true, 100, true, 1},
        {"user on, declined: off again", false, 101, false, 1},
        {"user on, confirmed", false, 100, true, 1},
    };
    for (const Row &r : rows) {
        DirectDriveWorld w;
        w.torqueAnswer = r.answer;
        if (r.byReply) {
            TDirectDriveConfig rec = BaseRecord();
            rec.EnableMaxTorque = true;
            // Replies while the question is open (off, then on again) ask no second time.
            w.whileConfirming = [&] {
                TDirectDriveConfig off = rec;
                off.EnableMaxTorque = false;
                w.dd->UpdateDirectDriveUI(off);
                w.dd->UpdateDirectDriveUI(rec);
            };
            w.dd->UpdateDirectDriveUI(rec);
        } else {
            w.OpenAndRead();
            w.dd->chkEnableMaxTorque->click();
        }
        EXPECT_EQ(w.dd->chkEnableMaxTorque->isChecked(), r.shownAfter) << r.what;
        EXPECT_EQ(static_cast<int>(w.torqueTexts.size()), r.asked) << r.what;
        EXPECT_EQ(w.torqueTexts.front(), MaxTorqueWarningText()) << r.what;
        EXPECT_EQ(w.dd->BuildDirectDriveConfig().EnableMaxTorque, r.shownAfter) << r.what;
    }
    // Turning it off asks nothing, and a reply that keeps it on asks nothing either.
    DirectDriveWorld w;
    w.torqueAnswer = 100;
    w.OpenAndRead();
    w.dd->chkEnableMaxTorque->click();
    TDirectDriveConfig on = BaseRecord();
    on.EnableMaxTorque = true;
    w.dd->UpdateDirectDriveUI(on);
    w.dd->chkEnableMaxTorque->click();
    EXPECT_FALSE(w.dd->chkEnableMaxTorque->isChecked());
    EXPECT_EQ(w.torqueTexts.size(), 1u);
    EXPECT_TRUE(MaxTorqueWarningText().startsWith("Please be careful with this mode. It is dangerous"));
}

TEST(DirectDrivePage, SelectingAUserProfileAppliesItWithoutRewritingItsFiles)
{
    TDirectDriveConfig fileRec = BaseRecord();
    fileRec.SteeringAngle = 450;
    TUserEffectConfig fileFx;
    fileFx.SpringGain = 6000;
    const QByteArray good = Trec4Json<TDirectDriveConfig>::Rec2J(fileRec).toUtf8();
    const QByteArray goodFx = Trec4Json<TUserEffectConfig>::Rec2J(fileFx).toUtf8();
    struct Row
    {
        const char *what;
        std::optional<QByteArray> wheelbase, effects;
        const char *logged;
        bool applied;
        int springGain; // shown afterwards
    };
    const Row rows[] = {
        {"both files good", good, goodFx, "1 Applying custom profile User 1", true, 60},
        {"only wheelbase.json", good, std::nullopt, "4 Profile not found or corrupted", false, 100},
        {"broken JSON", QByteArray("{"), goodFx, "3 Invalid or corrupted profile.", false, 100},
        {"bad user effects", good, QByteArray("nonsense"), "3 Invalid or corrupted profile.", false, 100},
    };
    for (const Row &r : rows) {
        DirectDriveWorld w;
        w.Open();
        w.WriteProfile(0, r.wheelbase, r.effects);
        DeviceLogCapture log;
        w.dd->cProfiles->setCurrentIndex(4);
        w.dd->cProfilesChange();
        EXPECT_EQ(log.Window().filter(r.logged).size(), 1)
            << r.what << ": " << log.Window().join('\n').toStdString();
        EXPECT_EQ(w.dd->userSpringGain->value(), r.springGain) << r.what;
        if (!r.applied) {
            QCoreApplication::processEvents();
            EXPECT_TRUE(w.Frames().isEmpty()) << r.what;
            EXPECT_EQ(w.dd->sMaxAngle->value(), 900) << r.what;
            continue;
        }
        EXPECT_EQ(w.dd->sMaxAngle->value(), 450) << r.what;
        // The store's reply is acknowledged once.
        ASSERT_TRUE(w.WaitFor("Ack FD")) << r.what;
        EXPECT_EQ(w.Frames(), (QStringList{"W03@10", "W05@10", "Save-10/FD", "Ack FD"})) << r.what;
        // The files stay as the user kept them: QFactor 0.5 is not lost by looking at the profile.
        QFile f(w.dir.filePath("profiles/dd/0/wheelbase.json"));
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        EXPECT_EQ(f.readAll(), good) << r.what;
        // The base got 0.0 all the same: the page has no Q factor.
        const auto sent = GetRecord<TDirectDriveConfig>(w.base.Firmware->Record(3, 10).data());
        EXPECT_EQ(sent.QFactor, 0.0f);
        EXPECT_EQ(sent.SteeringAngle, 450);
        EXPECT_EQ(w.config->Read(Keys::Profiles::ActiveProfile(true)), 4);
    }
}

// The base's profile read on the page that shows it: the Direct Drive page or the Base page.
void ReadTheBasesProfile(DirectDriveWorld &w, bool directDrive)
{
    if (directDrive)
        w.base.Firmware->SetRecord(3, 6, Wire(BaseRecord()));
    w.ReadRecords([&] { return (directDrive ? w.dd->btnApply : w.page->btnApply)->isEnabled(); });
}

// Unticking a user-effect group disables its sliders on the Base page, not on the Direct Drive
// page, where the tick is only the record's flag.
TEST(DirectDrivePage, GroupTicksLeaveTheSlidersEnabledUnlikeOnTheBasePage)
{
    for (const bool directDrive : {false, true}) {
        DirectDriveWorld w;
        directDrive ? w.Open() : w.BaseWorld::Open();
        ReadTheBasesProfile(w, directDrive);
        TBaseControls &c = directDrive ? static_cast<TBaseControls &>(*w.dd) : *w.page;
        const struct
        {
            QGroupBox *group;
            QSlider *force, *gain;
        } groups[] = {{c.GroupUserDamper, c.userDamperForce, c.userDamperGain},
                      {c.GroupUserFriction, c.userFrictionForce, c.userFrictionGain},
                      {c.GroupUserInertia, c.userInertiaForce, c.userInertiaGain},
                      {c.GroupUserSpring, c.userSpringForce, c.userSpringGain}};
        for (const auto &g : groups) {
            const std::string what =
                (directDrive ? "Direct Drive " : "Base ") + g.group->objectName().toStdString();
            g.group->setChecked(true);
            ASSERT_TRUE(g.group->isEnabled()) << what;
            g.group->setChecked(false);
            EXPECT_EQ(g.force->isEnabled(), directDrive) << what;
            EXPECT_EQ(g.gain->isEnabled(), directDrive) << what;
            g.group->setChecked(true);
            EXPECT_TRUE(g.force->isEnabled()) << what;
        }
    }
}

// Add keeps the page's values as a user profile: as with Save, only once they are the base's.
TEST(DirectDrivePage, AddWaitsForTheBasesRecordsOnBothPages)
{
    for (const bool directDrive : {false, true}) {
        SCOPED_TRACE(directDrive ? "Direct Drive" : "Base");
        DirectDriveWorld w;
        w.page->AskProfileName = w.dd->AskProfileName;
        QPushButton *add = directDrive ? w.dd->btnAddProfile : w.page->btnAddProfile;
        QComboBox *list = directDrive ? w.dd->cProfiles : w.page->cProfiles;
        directDrive ? w.Open() : w.BaseWorld::Open();
        EXPECT_FALSE(add->isEnabled()) << "the page's values are placeholders";
        add->click();
        EXPECT_EQ(list->count(), 4);
        EXPECT_FALSE(QDir(w.dir.filePath(directDrive ? "profiles/dd/0" : "profiles/base/0")).exists());

        ReadTheBasesProfile(w, directDrive);
        ASSERT_TRUE(add->isEnabled());
        add->click();
        EXPECT_EQ(list->count(), 5);
        EXPECT_EQ(list->itemText(4), "Track");
    }
}

// The end of a profile load writes the page's values back only when they are the base's, and the
// log says which of the two happened.
TEST(DirectDrivePage, TheLoadsWriteBackIsLoggedOnlyWhenItWrote)
{
    for (const bool directDrive : {false, true}) {
        SCOPED_TRACE(directDrive ? "Direct Drive" : "Base");
        DirectDriveWorld w;
        directDrive ? w.Open() : w.BaseWorld::Open();
        DeviceLogCapture log;
        w.page->Base().BeginProfileLoad(0, [] { return true; });
        w.page->Base().WriteLoadedProfile();
        w.page->Base().HidDev()->WaitForWrites(30000);
        EXPECT_TRUE(w.Frames().isEmpty());
        EXPECT_EQ(log.Window().filter("Writing profile data").size(), 0);
        EXPECT_EQ(log.Window().filter("3 Profile data not written").size(), 1);

        ReadTheBasesProfile(w, directDrive);
        log.Clear();
        w.page->Base().WriteLoadedProfile();
        EXPECT_TRUE(w.WaitFor("W05@6"));
        EXPECT_EQ(w.Frames(), (QStringList{"W03@6", "W05@6"}));
        EXPECT_EQ(log.Window().filter("1 Writing profile data").size(), 1);
        EXPECT_EQ(log.Window().filter("not written").size(), 0);
    }
}

TEST(DirectDrivePage, SaveOfAUserProfileRewritesItsFilesAndStoresSlotTen)
{
    DirectDriveWorld w;
    w.OpenAndRead();
    w.base.Firmware->DropNextReplies(100);
    w.dd->btnAddProfileClick();
    ASSERT_EQ(w.dd->cProfiles->count(), 5);
    EXPECT_EQ(w.dd->cProfiles->itemText(4), "Track");
    EXPECT_EQ(w.config->ReadString("DDUserProfiles", "Name0", ""), "Track");
    EXPECT_TRUE(QFile::exists(w.dir.filePath("profiles/dd/0/usereffects.json")));
    EXPECT_EQ(w.dd->cProfiles->currentIndex(), 0) << "the selection does not move";

    w.dd->cProfiles->setCurrentIndex(4);
    w.dd->sMaxAngle->setValue(630);
    w.dd->btnSaveProfile->click();
    EXPECT_FALSE(w.dd->btnSaveProfile->isEnabled());
    ASSERT_TRUE(w.WaitFor("Save-10/FD"));
    EXPECT_EQ(w.Frames(), (QStringList{"W03@10", "W05@10", "Save-10/FD"}));
    TDirectDriveConfig rec;
    std::optional<TUserEffectConfig> fx;
    ASSERT_EQ(w.dd->Store().ReadProfileFiles(0, rec, fx), TProfileStore::TRead::Loaded);
    EXPECT_EQ(rec.SteeringAngle, 630);
    EXPECT_FALSE(SaveDelayElapsed.load());

    // A device profile stores its own slot.
    SaveDelayElapsed = true;
    w.base.Firmware->ClearFrames();
    w.dd->cProfiles->setCurrentIndex(1);
    w.dd->btnSaveProfileClick();
    ASSERT_TRUE(w.WaitFor("Save-7/FD"));
    EXPECT_EQ(w.Frames(), (QStringList{"W03@7", "W05@7", "Save-7/FD"}));

    // Delete: the entry, its folder and the names go; entry 0 is selected and not loaded.
    w.base.Firmware->ClearFrames();
    w.dd->cProfiles->setCurrentIndex(4);
    w.dd->LockControls();
    w.dd->btnDeleteProfile->click();
    EXPECT_EQ(w.dd->cProfiles->count(), 4);
    EXPECT_EQ(w.dd->cProfiles->currentIndex(), 0);
    EXPECT_FALSE(w.dd->btnDeleteProfile->isEnabled());
    EXPECT_FALSE(QDir(w.dir.filePath("profiles/dd/0")).exists());
    EXPECT_EQ(w.config->ReadInteger("DDUserProfiles", "Total", -1), 0);
    w.dd->btnDeleteProfileClick(); // a quick second click: nothing
    EXPECT_EQ(w.dd->cProfiles->count(), 4);
    QCoreApplication::processEvents();
    EXPECT_TRUE(w.Frames().isEmpty());
}

TEST(DirectDrivePage, LockControlsTable)
{
    struct Row
    {
        int index;
        bool saveDelayElapsed;
        bool rename, load, save, remove;
    };
    const Row rows[] = {{-1, true, false, false, false, false},
                        {0, true, true, true, true, false},
                        {3, false, true, true, false, false},
                        {4, true, true, true, true, true},
                        {4, false, true, true, false, true}};
    DirectDriveWorld w;
    w.config->WriteInteger("DDUserProfiles", "Total", 1);
    w.dd->FillProfileList();
    // Load and Save talk to the base: without one they stay disabled whatever the selection.
    const auto check = [&w, &rows](bool held) {
        for (const Row &r : rows) {
            w.dd->cProfiles->setCurrentIndex(r.index);
            SaveDelayElapsed = r.saveDelayElapsed;
            w.dd->LockControls();
            EXPECT_EQ(w.dd->btnRenameProfile->isEnabled(), r.rename) << r.index;
            EXPECT_EQ(w.dd->btnLoadProfile->isEnabled(), held && r.load) << r.index << " held " << held;
            EXPECT_EQ(w.dd->btnSaveProfile->isEnabled(), held && r.save) << r.index << " held " << held;
            EXPECT_EQ(w.dd->btnDeleteProfile->isEnabled(), r.remove) << r.index;
        }
    };
    check(false);
    // The online picture: 1 without a direct-drive base, 0 with one.
    EXPECT_EQ(w.dd->DDOnline->property("imageIndex").toInt(), 1);
    w.OpenAndRead();
    check(true);
    w.dd->LockControls();
    EXPECT_EQ(w.dd->DDOnline->property("imageIndex").toInt(), 0);
}

TEST(DirectDrivePage, AngleButtonsStepOncePerClickAndClamp)
{
    DirectDriveWorld w;
    w.OpenAndRead();
    w.dd->sMaxAngle->setValue(990);
    w.dd->sButton4->click();
    EXPECT_EQ(w.dd->sMaxAngle->value(), 1080);
    w.dd->sButton4->click();
    EXPECT_EQ(w.dd->sMaxAngle->value(), 1080);
    w.dd->sButton3->click();
    EXPECT_EQ(w.dd->sMaxAngle->value(), 990);
    w.dd->sMaxLockAngle->setValue(270);
    w.dd->sButton1->click();
    EXPECT_EQ(w.dd->sMaxLockAngle->value(), 180);
    w.dd->sButton2->click();
    EXPECT_EQ(w.dd->sMaxLockAngle->value(), 270);
    EXPECT_FALSE(w.dd->sButton4->autoRepeat());
    w.dd->AngleInput1->setValue(450);
    EXPECT_EQ(w.dd->sMaxAngle->value(), 450);
    w.dd->AngleInput2->setValue(360);
    EXPECT_EQ(w.dd->sMaxLockAngle->value(), 360);
    // The step follows Base/WheelAngleStep.
    w.config->WriteInteger("Base", "WheelAngleStep", 45);
    w.dd->sButton4->click();
    EXPECT_EQ(w.dd->sMaxAngle->value(), 495);
}

TEST(DirectDrivePage, ProfileLoadEndsWithThisPagesValuesWrittenBack)
{
    DirectDriveWorld w;
    w.Open();
    w.base.Firmware->SetRecord(3, 8, Wire(BaseRecord()));
    w.dd->cProfiles->setCurrentIndex(2);
    w.dd->btnLoadProfile->click();
    ASSERT_TRUE(w.WaitFor("W05@8"));
    const QStringList frames = w.Frames();
    EXPECT_GT(frames.indexOf("W03@8"), frames.indexOf("Ack E5")) << frames.join(", ").toStdString();
    // Each awaited reply acknowledged once.
    for (const char *ack : {"Ack FE", "Ack E3", "Ack E4", "Ack E5"})
        EXPECT_EQ(frames.count(ack), 1) << ack;
    const auto back = GetRecord<TDirectDriveConfig>(w.base.Firmware->Record(3, 8).data());
    EXPECT_EQ(back.SteeringLockAngle, 540);
    EXPECT_EQ(back.MinForce, 2000);
    EXPECT_EQ(back.QFactor, 0.0f);
    EXPECT_EQ(w.config->Read(Keys::Profiles::ActiveProfile(true)), 2);
}

TEST(DirectDrivePage, LiveStateTurnsThisPagesWheelWhileAnimated)
{
    DirectDriveWorld w;
    w.Open();
    // The show handler reads profile 1: a 900 degree wheel.
    TDirectDriveConfig profile = BaseRecord();
    profile.SteeringAngle = 900;
    w.base.Firmware->SetRecord(3, 6, Wire(profile));
    w.dd->chkAnimate->setChecked(true);
    w.dd->show();
    ASSERT_TRUE(ProcessUntil([&] { return w.dd->sMaxLockAngle->value() == 540; }));
    std::vector<std::uint8_t> live(40, 0);
    PutU32LE(live.data() + 16, 0x800000);
    w.base.Firmware->SetLiveData(live);
    w.base.Firmware->StartStream(200);
    // 900 degrees: the full direct-drive range is half a turn to the left.
    ASSERT_TRUE(ProcessUntil([&] { return w.dd->PrevWheelPos() == -450; }));
    ExpectTheWheelAtRestRedrawn(*w.dd, w.theme, -450);
    w.base.Firmware->StopStream();
    EXPECT_EQ(w.page->PrevWheelPos(), 0) << "the Base page's picture stays";
}

// A user profile whose usereffects.json cannot be read is no profile to apply, on either page:
// choosing it says so and sends nothing, so the effects on screen never reach the base's slot 10.
TEST(UserProfilePages, AnUnreadableUserEffectsFileSendsNothing)
{
    TUserEffectConfig fileFx;
    fileFx.SpringGain = 6000;
    const QByteArray goodFx = Trec4Json<TUserEffectConfig>::Rec2J(fileFx).toUtf8();
    QByteArray corrupt = goodFx;
    corrupt.replace(':', '=');
    QByteArray binary;
    for (int i = 0; i < 512; ++i)
        binary += char(i % 256);
    const QByteArray utf16 = QStringEncoder(QStringEncoder::Utf16LE)(QString::fromUtf8(goodFx));
    const QByteArray nested = QByteArray(30000, '[') + QByteArray(30000, ']');
    struct Kind
    {
        const char *what;
        QByteArray bytes;
        qint64 size; // the file grown to this size (sparse), or 0
    };
    const Kind kinds[] = {
        {"corrupt", corrupt, 0},
        {"truncated", goodFx.left(goodFx.size() / 2), 0},
        {"binary", binary, 0},
        {"100 MB", goodFx, 100LL * 1024 * 1024},
        {"UTF-16 without a byte-order mark", utf16, 0},
        {"deeply nested", nested, 0},
        {"empty", QByteArray(), 0},
    };
    for (const bool directDrive : {false, true}) {
        for (const Kind &k : kinds) {
            const std::string what = std::string(directDrive ? "dd: " : "base: ") + k.what;
            DirectDriveWorld w;
            TBaseControls &page = directDrive ? static_cast<TBaseControls &>(*w.dd) : *w.page;
            if (directDrive) {
                w.Open();
                w.WriteProfile(0, Trec4Json<TDirectDriveConfig>::Rec2J(BaseRecord()).toUtf8(), k.bytes);
            } else {
                w.BaseWorld::Open();
                const QString folder = w.dir.filePath(QStringLiteral("profiles/base/0"));
                ASSERT_TRUE(QDir().mkpath(folder));
                for (const auto &[name, bytes] :
                     {std::pair{"wheelbase.json",
                                Trec4Json<TWheelBaseConfig>::Rec2J(TWheelBaseConfig{}).toUtf8()},
                      std::pair{"usereffects.json", k.bytes}}) {
                    QFile f(folder + "/" + name);
                    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
                    f.write(bytes);
                }
                w.config->WriteInteger("UserProfiles", "Total", 1);
                w.page->LoadConfigs();
            }
            if (k.size > 0) {
                QFile f(w.dir.filePath(
                    QStringLiteral("profiles/%1/0/usereffects.json").arg(directDrive ? "dd" : "base")));
                ASSERT_TRUE(f.resize(k.size)) << what;
            }
            const int angle = page.sMaxAngle->value();
            DeviceLogCapture log;
            page.cProfiles->setCurrentIndex(4);
            if (directDrive)
                w.dd->cProfilesChange();
            else
                w.page->LoadBaseProfile();
            EXPECT_EQ(log.Window().filter("3 Invalid or corrupted profile.").size(), 1)
                << what << ": " << log.Window().join('\n').toStdString();
            EXPECT_TRUE(log.Window().filter(ApplyingProfileText).isEmpty()) << what;
            EXPECT_EQ(page.userSpringGain->value(), 100) << what << ": the page keeps its values";
            EXPECT_EQ(page.sMaxAngle->value(), angle) << what;
            // A centring after it marks the end of whatever the choice sent: nothing else crossed.
            ASSERT_TRUE(SendCenterize(w.page->Base(), 4)) << what;
            ASSERT_TRUE(w.WaitFor(QStringLiteral("ACenterize@10"))) << what;
            EXPECT_EQ(w.Frames().join(' ').toStdString(), "ACenterize@10") << what;
        }
    }
}

// A profile load's records are taken by the reader but not yet shown when the user picks a user
// profile of their own: they are dropped, being older than the user's values. The page shows the
// user's profile, which the base holds now, so Save and Apply come on as after a read, and nothing
// of the load is written back. On the Base page and on the Direct Drive page, which take the base's
// records the same way.
TEST(UserProfilePages, AUserProfileOverALoadNotYetShownLeavesSaveOn)
{
    TUserEffectConfig fileFx;
    fileFx.SpringGain = 6000;
    const QByteArray fxJson = Trec4Json<TUserEffectConfig>::Rec2J(fileFx).toUtf8();
    for (const bool directDrive : {false, true}) {
        SCOPED_TRACE(directDrive ? "Direct Drive" : "Base");
        DirectDriveWorld w;
        TBaseControls &page = directDrive ? static_cast<TBaseControls &>(*w.dd) : *w.page;
        QPushButton *save = directDrive ? w.dd->btnSaveProfile : w.page->btnSaveProfile;
        QPushButton *apply = directDrive ? w.dd->btnApply : w.page->btnApply;
        if (directDrive) {
            w.Open();
            TDirectDriveConfig rec = BaseRecord();
            rec.TotalForceGain = 4200;
            w.WriteProfile(0, Trec4Json<TDirectDriveConfig>::Rec2J(rec).toUtf8(), fxJson);
            w.base.Firmware->SetRecord(TWheelBaseKind::Profile, 6, Wire(BaseRecord()));
        } else {
            w.BaseWorld::Open();
            TWheelBaseConfig rec = w.page->BuildWheelBaseConfig();
            rec.TotalForceGain = 4200;
            const QString folder = w.dir.filePath(QStringLiteral("profiles/base/0"));
            ASSERT_TRUE(QDir().mkpath(folder));
            for (const auto &[name, bytes] :
                 {std::pair{"wheelbase.json", Trec4Json<TWheelBaseConfig>::Rec2J(rec).toUtf8()},
                  std::pair{"usereffects.json", fxJson}}) {
                QFile f(folder + "/" + name);
                ASSERT_TRUE(f.open(QIODevice::WriteOnly));
                f.write(bytes);
            }
            w.config->WriteInteger("UserProfiles", "Total", 1);
            w.page->LoadConfigs();
            rec.TotalForceGain = 1100;
            w.base.Firmware->SetRecord(TWheelBaseKind::Profile, 6, Wire(rec));
        }
        w.base.Firmware->SetRecord(TWheelBaseKind::UserEffects, 6, Wire(TUserEffectConfig{}));
        ASSERT_EQ(page.cProfiles->count(), 5);

        w.base.Firmware->HoldReplies();
        page.cProfiles->setCurrentIndex(0);
        directDrive ? w.dd->btnLoadProfileClick() : w.page->btnLoadProfileClick();
        ASSERT_TRUE(ProcessUntil([&] { return w.base.Firmware->HeldReplies() == 4; }))
            << "Load-6, three reads";
        w.base.Firmware->ReleaseReplies();
        // Without a turn of the GUI thread: the reader takes the replies, their showing waits.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!w.Frames().contains(QStringLiteral("Ack E5")) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_TRUE(w.Frames().contains(QStringLiteral("Ack E5"))) << w.Frames().join(", ").toStdString();

        page.cProfiles->setCurrentIndex(4);
        directDrive ? w.dd->cProfilesChange() : w.page->LoadBaseProfile();
        ASSERT_TRUE(w.WaitFor(QStringLiteral("Ack FD")));
        ASSERT_TRUE(ProcessUntilSteady([&] { return std::pair(w.Frames().size(), page.sOverall->value()); }));
        // The store's three seconds are over.
        w.page->TimerSaveDelayTimer();
        directDrive ? w.dd->LockControls() : w.page->EnablingTick();

        const std::string trace = w.Frames().join(", ").toStdString();
        EXPECT_EQ(page.sOverall->value(), 42) << trace;
        EXPECT_EQ(page.userSpringGain->value(), 60) << trace;
        const auto stored = w.base.Firmware->Record(TWheelBaseKind::Profile, 10);
        EXPECT_EQ(directDrive ? GetRecord<TDirectDriveConfig>(stored.data()).TotalForceGain
                              : GetRecord<TWheelBaseConfig>(stored.data()).TotalForceGain,
                  4200)
            << trace;
        EXPECT_FALSE(w.Frames().contains(QStringLiteral("W03@6")))
            << "nothing of the load written back: " << trace;
        EXPECT_TRUE(save->isEnabled());
        EXPECT_TRUE(apply->isEnabled());
    }
}

// A user profile picked on a base the user may not read or write: its values cannot go out, so the
// page counts no record of the base as read, and Save and Apply stay off; on a base the user may
// write, the same pick sends both records and turns them on. On the Base page and on the Direct
// Drive page.
TEST(UserProfilePages, AUserProfileWhoseValuesDidNotGoOutCountsNoRecordRead)
{
    for (const bool directDrive : {false, true}) {
        for (const bool access : {true, false}) {
            SCOPED_TRACE(std::string(directDrive ? "Direct Drive" : "Base") +
                         (access ? ", read and write access" : ", no access"));
            DirectDriveWorld w;
            TBaseControls &page = directDrive ? static_cast<TBaseControls &>(*w.dd) : *w.page;
            QPushButton *save = directDrive ? w.dd->btnSaveProfile : w.page->btnSaveProfile;
            QPushButton *apply = directDrive ? w.dd->btnApply : w.page->btnApply;
            // Opened as the intake does, with or without the user's access to the device.
            const std::uint16_t pid = directDrive ? kDirectDrivePid : 0xA3D6;
            w.base = PlugFirmwareDevice(*w.backend, WheelBaseFirmware(pid), access);
            w.ctl->DeviceChange();
            ASSERT_TRUE(w.ctl->CheckOutByID(w.hid, 0x6699, pid));
            ASSERT_EQ(w.hid->HasReadWriteAccess(), access);
            w.page->Base().SetHidDev(w.hid);
            w.page->Base().DirectDriveCheck();
            w.page->Base().SetVersion({1, 0, 2, 7});
            const QByteArray fx = Trec4Json<TUserEffectConfig>::Rec2J(TUserEffectConfig{}).toUtf8();
            if (directDrive) {
                w.dd->BindProfileList();
                w.WriteProfile(0, Trec4Json<TDirectDriveConfig>::Rec2J(BaseRecord()).toUtf8(), fx);
            } else {
                const QString folder = w.dir.filePath(QStringLiteral("profiles/base/0"));
                ASSERT_TRUE(QDir().mkpath(folder));
                for (const auto &[name, bytes] :
                     {std::pair{"wheelbase.json",
                                Trec4Json<TWheelBaseConfig>::Rec2J(w.page->BuildWheelBaseConfig()).toUtf8()},
                      std::pair{"usereffects.json", fx}}) {
                    QFile f(folder + "/" + name);
                    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
                    f.write(bytes);
                }
                w.config->WriteInteger("UserProfiles", "Total", 1);
                w.page->LoadConfigs();
            }
            ASSERT_EQ(page.cProfiles->count(), 5);

            page.cProfiles->setCurrentIndex(4);
            directDrive ? w.dd->cProfilesChange() : w.page->LoadBaseProfile();
            if (access) {
                ASSERT_TRUE(w.WaitFor(QStringLiteral("Ack FD")));
            }
            w.page->TimerSaveDelayTimer();
            directDrive ? w.dd->LockControls() : w.page->EnablingTick();

            const std::string trace = w.Frames().join(", ").toStdString();
            EXPECT_EQ(save->isEnabled(), access) << trace;
            EXPECT_EQ(apply->isEnabled(), access) << trace;
            if (!access) {
                EXPECT_TRUE(w.Frames().isEmpty()) << trace;
            }
        }
    }
}
