// What the user sets on either wheel-base page while a profile Load reads the base stays: the load's
// records leave it as set and its write-back sends it, on the Base page of an ordinary base and the
// Direct Drive page of a direct-drive base alike. Only the user's own actions count: a value the
// program sets meanwhile (a record, a setting read again, a range that clamps) is the profile's to
// replace.
#include "MainWindow/MainFormWorld.h"
#include "Pages/WheelBaseWorld.h"
#include "support/ProcessUntil.h"

#include "Devices/uDevTypes.h"
#include "Devices/uWheelBase.h"
#include "MainWindow/fSettings.h"
#include "Pages/fDirectDrive.h"
#include "Pages/fWheelBase.h"
#include "Services/uRangeSlider.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFile>
#include <QGroupBox>
#include <QMetaProperty>
#include <QPushButton>
#include <QSlider>
#include <QSpinBox>
#include <QTabWidget>
#include <QTest>
#include <QWheelEvent>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace {

constexpr int WaitMs = 20000;

// A base whose profile 1 (slot 6) and profile 2 (slot 7) differ in every value the cases touch.
class ChosenWorld : public MainFormWorld
{
public:
    TFrameBase *BasePage() const { return Find<TFrameBase>(QStringLiteral("FrameBase")); }
    TFrameDirectDrive *DDPage() const { return Find<TFrameDirectDrive>(QStringLiteral("FrameDirectDrive")); }
    TMainForm &Form() const { return *m_form; }
    TBaseControls *Page() const
    {
        return m_dd ? static_cast<TBaseControls *>(DDPage()) : static_cast<TBaseControls *>(BasePage());
    }
    TVirtualFirmware &Fw() const { return *m_plugged.Firmware; }

    // Slot 6: overall 11, damper 1000, angle 900; slot 7: overall 77, damper 7000, angle 450, spring off,
    // lock angle 630, force range 2000..8000. What the base held in a slot when it was plugged.
    std::vector<std::uint8_t> ProfileBytes(int slot) const { return m_profiles.at(slot - 6); }
    std::vector<std::uint8_t> EffectBytes(int slot) const { return m_effects.at(slot - 6); }
    std::vector<std::uint8_t> MakeProfileBytes(int slot) const
    {
        const bool second = slot == 7;
        auto fill = [&](auto rec) {
            rec.TotalForceGain = second ? 7700 : 1100;
            rec.SteeringAngle = second ? 450 : 900;
            rec.ReverseForce = false; // a tick by the user differs from both
            return rec;
        };
        if (m_dd) {
            TDirectDriveConfig rec = fill(DDPage()->BuildDirectDriveConfig());
            rec.SteeringLockAngle = second ? 630 : 900;
            rec.MinForce = second ? 2000 : 0;
            rec.MaxForce = second ? 8000 : 10000;
            return Wire(rec);
        }
        TWheelBaseConfig rec = fill(BasePage()->BuildWheelBaseConfig());
        rec.QFactor = second ? 0.5f : 0.7071f;
        return Wire(rec);
    }
    std::vector<std::uint8_t> MakeEffectBytes(int slot) const
    {
        TUserEffectConfig rec = Page()->BuildUserEffects();
        rec.DamperForce = slot == 7 ? 7000 : 1000;
        rec.EnableSpring = slot != 7;
        return Wire(rec);
    }
    std::vector<std::uint8_t> Shown() const
    {
        return m_dd ? Wire(DDPage()->BuildDirectDriveConfig()) : Wire(BasePage()->BuildWheelBaseConfig());
    }

    // The base plugged while its page shows; its profile 1 is loaded and written back.
    void Connect(bool directDrive)
    {
        m_dd = directDrive;
        m_form->show();
        ASSERT_NO_FATAL_FAILURE(ShowPage("TabBase"));
        m_plugged = PlugFirmwareDevice(*m_backend, WheelBaseFirmware(m_dd ? 0xA3D5 : 0xA3D6));
        for (int slot : {6, 7}) {
            m_profiles.push_back(MakeProfileBytes(slot));
            m_effects.push_back(MakeEffectBytes(slot));
            Fw().SetRecord(TWheelBaseKind::Profile, slot, ProfileBytes(slot));
            Fw().SetRecord(TWheelBaseKind::UserEffects, slot, EffectBytes(slot));
        }
        QWidget *page = m_form->Page(m_dd ? "TabDD" : "TabBase");
        ASSERT_TRUE(ProcessUntil(
            [&] {
                return m_form->PageControl()->currentWidget() == page &&
                       LoadingFlags.Value(QStringLiteral("Loading")) == QLatin1String("0") &&
                       Page()->sOverall->value() == 11 && Page()->btnApply->isEnabled() &&
                       WheelBaseDevice->AwaitedReplies().empty() &&
                       Frames().contains(QStringLiteral("W05@6"));
            },
            WaitMs));
        ASSERT_TRUE(WaitFor(QStringLiteral("Ack E1")));
        ASSERT_TRUE(WaitFor(QStringLiteral("Ack E2")));
        Fw().ClearFrames();
    }

    // Loads "Profile 2" (slot 7) with its replies held, runs `meanwhile` once the four requests are
    // out, then lets the base answer; ends once the load's write-back and restart are through.
    void LoadProfile2(const std::function<void()> &meanwhile)
    {
        Fw().HoldReplies();
        Page()->cProfiles->setCurrentIndex(1);
        if (m_dd)
            DDPage()->cProfilesChange();
        else
            BasePage()->LoadBaseProfile();
        ASSERT_TRUE(ProcessUntil([&] { return Fw().HeldReplies() == 4; }, WaitMs)) << "Load-7, three reads";
        meanwhile();
        Fw().ReleaseReplies();
        ASSERT_TRUE(ProcessUntil(
            [&] {
                const QStringList f = Frames();
                return LoadingFlags.Value(QStringLiteral("Loading")) == QLatin1String("0") &&
                       f.contains(QStringLiteral("ARestart@7")) && f.contains(QStringLiteral("W05@7"));
            },
            WaitMs))
            << Frames().join(", ").toStdString();
        ASSERT_TRUE(ProcessUntilSteady([&] { return std::pair(Frames().size(), Shown()); }));
    }

    QStringList Frames() const
    {
        QStringList out;
        for (const auto &f : Fw().Frames())
            out << Describe(f);
        return out;
    }
    bool WaitFor(const QString &frame) const
    {
        return ProcessUntil([&] { return Frames().contains(frame); }, WaitMs);
    }

protected:
    bool m_dd = false;
    TFirmwareDevice m_plugged;
    std::vector<std::vector<std::uint8_t>> m_profiles, m_effects;
};

QVariant UserValue(const QWidget *control)
{
    return control->metaObject()->userProperty().read(control);
}

struct UserActionCase
{
    const char *name;
    bool directDrive;
    // The control the user works on (the one whose value is kept), and what the user does.
    std::function<QWidget *(ChosenWorld &)> control;
    std::function<void(ChosenWorld &)> act;
};
void PrintTo(const UserActionCase &c, std::ostream *os)
{
    *os << c.name;
}

class UserActionKeptTest : public ChosenWorld, public ::testing::WithParamInterface<UserActionCase>
{
};

} // namespace

// The user's move during the load is shown at the end and is what the base holds, byte for byte, with
// the rest of profile 2 around it.
TEST_P(UserActionKeptTest, TheUsersValueStaysAndTheBaseReceivesIt)
{
    const UserActionCase &c = GetParam();
    ASSERT_NO_FATAL_FAILURE(Connect(c.directDrive));
    QWidget *control = nullptr;
    QVariant chosen;
    ASSERT_NO_FATAL_FAILURE(LoadProfile2([&] {
        control = c.control(*this);
        const QVariant before = UserValue(control);
        c.act(*this);
        chosen = UserValue(control);
        ASSERT_NE(chosen, before) << "the action moved nothing";
    }));
    const std::string trace = Frames().join(", ").toStdString();
    if (chosen.typeId() == QMetaType::Double) // shown to the box's four decimals
        EXPECT_NEAR(UserValue(control).toDouble(), chosen.toDouble(), 1e-9) << trace;
    else
        EXPECT_EQ(UserValue(control), chosen) << trace;
    // The rest is profile 2's: the damper force, or the overall gain where the case moved the damper.
    if (control == Page()->userDamperForce)
        EXPECT_EQ(Page()->sOverall->value(), 77);
    else
        EXPECT_EQ(Page()->userDamperForce->value(), 7000);
    // The base ends with what the page shows, also after the load's restart.
    EXPECT_GT(Frames().lastIndexOf(QStringLiteral("W05@7")), Frames().indexOf(QStringLiteral("ARestart@7")))
        << trace;
    EXPECT_EQ(Fw().Record(TWheelBaseKind::Profile, 7), Shown()) << trace;
    EXPECT_EQ(Fw().Record(TWheelBaseKind::UserEffects, 7), Wire(Page()->BuildUserEffects())) << trace;
    EXPECT_TRUE(Fw().Record(TWheelBaseKind::Profile, 7) != ProfileBytes(7) ||
                Fw().Record(TWheelBaseKind::UserEffects, 7) != EffectBytes(7))
        << "the user's value went out";
}

namespace {

// Every kind of control on both pages, each moved by a user's input event.
std::vector<UserActionCase> UserActionCases()
{
    using W = ChosenWorld;
    auto page = [](W &w) { return w.Page(); };
    auto base = [](W &w) { return w.BasePage(); };
    auto dd = [](W &w) { return w.DDPage(); };
    std::vector<UserActionCase> cases;
    for (bool d : {false, true}) {
        cases.push_back({d ? "DDSliderKeys" : "BaseSliderKeys", d, [=](W &w) { return page(w)->sOverall; },
                         [=](W &w) { QTest::keyClick(page(w)->sOverall, Qt::Key_PageUp); }});
        cases.push_back({d ? "DDSliderWheel" : "BaseSliderWheel", d,
                         [=](W &w) { return page(w)->userDamperForce; },
                         [=](W &w) {
                             QSlider *s = page(w)->userDamperForce;
                             const QPointF at(s->width() / 2.0, s->height() / 2.0);
                             QWheelEvent wheel(at, s->mapToGlobal(at), QPoint(), QPoint(0, 120), Qt::NoButton,
                                               Qt::NoModifier, Qt::NoScrollPhase, false);
                             QApplication::sendEvent(s, &wheel);
                         }});
        cases.push_back({d ? "DDCheckBoxClicked" : "BaseCheckBoxClicked", d,
                         [=](W &w) { return page(w)->chkReverseForce; },
                         [=](W &w) { QTest::keyClick(page(w)->chkReverseForce, Qt::Key_Space); }});
        cases.push_back({d ? "DDGroupTickedByKey" : "BaseGroupTickedByKey", d,
                         [=](W &w) { return page(w)->GroupUserDamper; },
                         [=](W &w) { QTest::keyClick(page(w)->GroupUserDamper, Qt::Key_Space); }});
        cases.push_back({d ? "DDAngleTyped" : "BaseAngleTyped", d, [=](W &w) { return page(w)->sMaxAngle; },
                         [=](W &w) {
                             QSpinBox *box = d ? dd(w)->AngleInput1 : base(w)->AngleInput;
                             box->selectAll();
                             QTest::keyClicks(box, QStringLiteral("630"));
                         }});
        cases.push_back(
            {d ? "DDAngleStepButton" : "BaseAngleStepButton", d, [=](W &w) { return page(w)->sMaxAngle; },
             [=](W &w) { QTest::mouseClick(d ? dd(w)->sButton4 : base(w)->btnIncWheel, Qt::LeftButton); }});
    }
    cases.push_back({"BaseQFactorStepped", false, [=](W &w) { return base(w)->edtQFactor; },
                     [=](W &w) { QTest::keyClick(base(w)->edtQFactor, Qt::Key_Up); }});
    cases.push_back({"DDLockAngleStepped", true, [=](W &w) { return dd(w)->sMaxLockAngle; },
                     [=](W &w) { QTest::keyClick(dd(w)->AngleInput2, Qt::Key_Up); }});
    cases.push_back({"DDForceRangeDragged", true, [=](W &w) { return dd(w)->sForceRange; },
                     [=](W &w) {
                         TRangeSlider *r = dd(w)->sForceRange;
                         const int y = r->height() / 2;
                         QTest::mousePress(r, Qt::LeftButton, {}, QPoint(r->width() - 3, y));
                         QTest::mouseMove(r, QPoint(r->width() / 2, y));
                         QTest::mouseRelease(r, Qt::LeftButton, {}, QPoint(r->width() / 2, y));
                     }});
    cases.push_back({"DDMaxTorqueSwitchedOn", true, [=](W &w) { return dd(w)->chkEnableMaxTorque; },
                     [=](W &w) {
                         dd(w)->ConfirmMaxTorque = [](const QString &) { return 100; };
                         QTest::keyClick(dd(w)->chkEnableMaxTorque, Qt::Key_Space);
                     }});
    return cases;
}

} // namespace

INSTANTIATE_TEST_SUITE_P(ChosenDuringLoad, UserActionKeptTest, ::testing::ValuesIn(UserActionCases()),
                         [](const auto &info) { return std::string(info.param.name); });

namespace {

struct ProgramCase
{
    const char *name;
    bool directDrive;
    // What the program sets during the load (never the user's).
    std::function<void(ChosenWorld &, TBaseControls &)> set;
};
void PrintTo(const ProgramCase &c, std::ostream *os)
{
    *os << c.name;
}

class ProgramChangeTest : public ChosenWorld, public ::testing::WithParamInterface<ProgramCase>
{
};

// A lower maximum angle after an outside edit of the settings file, read again.
void ReloadMaxAngle(int maximum)
{
    TBrimConfig *config = ConfigFile();
    config->Write(Keys::Base::WheelMaxAngle, 1080);
    QFile file(config->FullFileName());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    QByteArray text = file.readAll();
    file.close();
    text.replace("WheelMaxAngle=1080", "WheelMaxAngle=" + QByteArray::number(maximum));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(text);
    file.close();
    config->Reload();
}

} // namespace

// Whatever the program sets while the load runs, the load's records replace: the page ends on
// profile 2 and the base receives profile 2 unchanged.
TEST_P(ProgramChangeTest, TheProfilesRecordsReplaceIt)
{
    const ProgramCase &c = GetParam();
    ASSERT_NO_FATAL_FAILURE(Connect(c.directDrive));
    ASSERT_NO_FATAL_FAILURE(LoadProfile2([&] { c.set(*this, *Page()); }));
    const std::string trace = Frames().join(", ").toStdString();
    EXPECT_EQ(Page()->sMaxAngle->value(), 450);
    EXPECT_EQ(Page()->sOverall->value(), 77);
    EXPECT_EQ(Page()->userDamperForce->value(), 7000);
    EXPECT_FALSE(Page()->chkReverseForce->isChecked());
    EXPECT_FALSE(Page()->GroupUserSpring->isChecked());
    EXPECT_EQ(Fw().Record(TWheelBaseKind::Profile, 7), ProfileBytes(7)) << trace;
    EXPECT_EQ(Fw().Record(TWheelBaseKind::UserEffects, 7), EffectBytes(7)) << trace;
    // Nothing of the program's went out behind the restart.
    EXPECT_EQ(Frames().count(QStringLiteral("W05@7")), 1) << trace;
}

namespace {

std::vector<ProgramCase> ProgramCases()
{
    using W = ChosenWorld;
    std::vector<ProgramCase> cases;
    for (bool d : {false, true}) {
        cases.push_back({d ? "DDValuesSetByCode" : "BaseValuesSetByCode", d, [](W &, TBaseControls &p) {
                             p.sOverall->setValue(44);
                             p.userDamperForce->setValue(3000);
                             p.chkReverseForce->setChecked(true);
                             p.GroupUserSpring->setChecked(true);
                             p.sMaxAngle->setValue(1080);
                         }});
        // A reply the base sent before (a record of profile 1) shows while the load still reads.
        cases.push_back(
            {d ? "DDEarlierRecordShown" : "BaseEarlierRecordShown", d, [=](W &w, TBaseControls &) {
                 if (d) {
                     w.DDPage()->UpdateDirectDriveUI(GetRecord<TDirectDriveConfig>(w.ProfileBytes(6).data()));
                 } else {
                     w.BasePage()->UpdateWheelBaseUI(GetRecord<TWheelBaseConfig>(w.ProfileBytes(6).data()));
                 }
             }});
    }
    cases.push_back({"DDAngleBoxSetByCode", true, [=](W &w, TBaseControls &) {
                         w.DDPage()->AngleInput1->setValue(1000);
                         w.DDPage()->AngleInput2->setValue(1000);
                         w.DDPage()->sForceRange->SetPositions(100, 200);
                     }});
    cases.push_back({"BaseQFactorSetByCode", false, [=](W &w, TBaseControls &) {
                         w.BasePage()->edtQFactor->setValue(3.0);
                         w.BasePage()->AngleInput->setValue(1000);
                     }});
    // The maximum angle lowered below the shown 900: the slider clamps to it.
    cases.push_back({"BaseMaxAngleClampedBySettingsReload", false, [=](W &w, TBaseControls &p) {
                         ReloadMaxAngle(720);
                         ASSERT_TRUE(ProcessUntil([&] { return p.sMaxAngle->maximum() == 720; }, WaitMs));
                         ASSERT_EQ(p.sMaxAngle->value(), 720);
                     }});
    cases.push_back({"BaseMaxAngleClampedByPreferences", false, [=](W &w, TBaseControls &p) {
                         auto prefs = w.Form().CreatePreferencesForm();
                         prefs->show();
                         prefs->prefWheelMaxAngle->setValue(720);
                         prefs->btnOK->click();
                         ASSERT_EQ(p.sMaxAngle->value(), 720);
                     }});
    return cases;
}

} // namespace

INSTANTIATE_TEST_SUITE_P(ChosenDuringLoad, ProgramChangeTest, ::testing::ValuesIn(ProgramCases()),
                         [](const auto &info) { return std::string(info.param.name); });
