// The wheel base's profile reads inside the whole program: a reply is taken only by the read that
// asked for it, and a read given up ends the profile load that waited for it.
#include "MainWindow/MainFormWorld.h"
#include "Pages/WheelBaseWorld.h"
#include "support/ProcessUntil.h"

#include "Devices/uDevTypes.h"
#include "Devices/uWheelBase.h"
#include "Pages/fWheelBase.h"
#include "Pages/uDevicePage.h"

#include <QComboBox>
#include <QPushButton>
#include <QScopeGuard>
#include <QSlider>
#include <QTabWidget>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

// An ordinary base whose first two profiles differ; its re-ask clock is the test's.
class BaseRepliesTest : public MainFormWorld
{
protected:
    static constexpr std::int64_t T = TvDevice::ReplyTimeoutMs;

    TFrameBase *Base() const { return Find<TFrameBase>(QStringLiteral("FrameBase")); }
    TVirtualFirmware &Fw() const { return *m_base.Firmware; }

    // An Apply with a new overall gain goes out as exactly these two writes, once each.
    void ExpectAnApplySentOnce(const QString &profileWrite, const QString &effectsWrite)
    {
        Fw().ClearFrames();
        Base()->sOverall->setValue(66);
        Base()->btnApply->click();
        ASSERT_TRUE(WaitFor(effectsWrite));
        ASSERT_TRUE(ProcessUntilSteady([&] { return Frames().size(); }));
        EXPECT_EQ(Frames(), (QStringList{profileWrite, effectsWrite}));
    }

    // The page's defaults with an overall gain and a damper force of their own: what the page
    // writes back of it is byte for byte what it read.
    TWheelBaseConfig Profile(int overall) const
    {
        TWheelBaseConfig rec = Base()->BuildWheelBaseConfig();
        rec.TotalForceGain = static_cast<std::uint16_t>(overall * 100);
        return rec;
    }
    TUserEffectConfig Effects(int damperForce) const
    {
        TUserEffectConfig rec = Base()->BuildUserEffects();
        rec.DamperForce = static_cast<std::uint16_t>(damperForce);
        return rec;
    }

    // Plugs the base while the Base page shows: its first profile (slot 6) is loaded and written back.
    void Connect()
    {
        m_form->show();
        WheelBaseDevice->SetReplyClock([this] { return m_now.load(); });
        m_base = PlugFirmwareDevice(*m_backend, WheelBaseFirmware(0xA3D6));
        Fw().SetRecord(TWheelBaseKind::Profile, 6, Wire(Profile(11)));
        Fw().SetRecord(TWheelBaseKind::UserEffects, 6, Wire(Effects(1000)));
        Fw().SetRecord(TWheelBaseKind::Profile, 7, Wire(Profile(77)));
        Fw().SetRecord(TWheelBaseKind::UserEffects, 7, Wire(Effects(7000)));
        ASSERT_TRUE(WaitFor(QStringLiteral("W05@6")));
        ASSERT_TRUE(ProcessUntil([&] {
            return LoadingFlags.Value(QStringLiteral("Loading")) == QLatin1String("0") &&
                   Base()->sOverall->value() == 11 && Base()->btnApply->isEnabled() &&
                   WheelBaseDevice->AwaitedReplies().empty();
        }));
        // The last acknowledgements are still on their way once nothing is awaited.
        ASSERT_TRUE(WaitFor(QStringLiteral("Ack E1")));
        ASSERT_TRUE(WaitFor(QStringLiteral("Ack E2")));
        Fw().ClearFrames();
    }

    // The user picks a device profile in the list, which loads it from the base.
    void Pick(int index)
    {
        Base()->cProfiles->setCurrentIndex(index);
        Base()->LoadBaseProfile();
    }

    QStringList Frames() const
    {
        QStringList out;
        for (const auto &f : Fw().Frames())
            out << Describe(f);
        return out;
    }
    // The payloads of the frames described as `frame`, in order.
    QList<std::vector<std::uint8_t>> Payloads(const QString &frame) const
    {
        QList<std::vector<std::uint8_t>> out;
        for (const auto &f : Fw().Frames())
            if (Describe(f) == frame)
                out << f.Payload;
        return out;
    }
    bool WaitFor(const QString &frame, int count = 1) const
    {
        return ProcessUntil([&] { return Frames().count(frame) >= count; });
    }

    void ShowPage(const char *name)
    {
        m_form->PageControl()->setCurrentWidget(m_form->Page(name));
        ASSERT_TRUE(ProcessUntil([&] { return m_form->Page(name)->isVisible(); }));
    }

    std::atomic<std::int64_t> m_now{0};
    TFirmwareDevice m_base;
};

} // namespace

// Slot 6's reads are answered late or not at all before the user loads slot 7: whatever still comes
// for slot 6 is neither shown nor written back, and slot 7 keeps its own record.
enum class Reask { Before, Never, After };
struct LateCase
{
    const char *name;
    std::size_t answeredBeforeSwitch; // replies the base sends before the user loads slot 7
    Reask reask;                      // slot 6's reads overdue before or after the switch
};
void PrintTo(const LateCase &c, std::ostream *os)
{
    *os << c.name;
}

class LateReplyTest : public BaseRepliesTest, public ::testing::WithParamInterface<LateCase>
{
};

TEST_P(LateReplyTest, NeverReachesTheSlotLoadedSince)
{
    const LateCase &c = GetParam();
    Connect();
    const auto slot7 = Fw().Record(TWheelBaseKind::Profile, 7);
    Fw().HoldReplies();
    Pick(0); // "Profile 1": slot 6
    ASSERT_TRUE(ProcessUntil([&] { return Fw().HeldReplies() == 4; })) << "Load-6 and three reads";
    if (c.reask == Reask::Before) {
        m_now = T;
        WheelBaseDevice->CheckReplyTimeouts();
        ASSERT_TRUE(ProcessUntil([&] { return Fw().HeldReplies() == 7; })) << "the reads asked again";
    }
    if (c.answeredBeforeSwitch > 0) {
        Fw().ReleaseReplies(c.answeredBeforeSwitch);
        ASSERT_TRUE(WaitFor(QStringLiteral("W05@6")));
        ASSERT_TRUE(ProcessUntil(
            [&] { return LoadingFlags.Value(QStringLiteral("Loading")) == QLatin1String("0"); }));
    }
    if (c.reask == Reask::After)
        m_now = T / 2;
    Pick(1); // "Profile 2": slot 7
    ASSERT_TRUE(WaitFor(QStringLiteral("R04/E5@7")));
    if (c.reask == Reask::After) {
        m_now = T;
        WheelBaseDevice->CheckReplyTimeouts();
    }
    Fw().ReleaseReplies();
    ASSERT_TRUE(WaitFor(QStringLiteral("W05@7")));
    ASSERT_TRUE(
        ProcessUntil([&] { return LoadingFlags.Value(QStringLiteral("Loading")) == QLatin1String("0"); }));

    EXPECT_EQ(Fw().Record(TWheelBaseKind::Profile, 7), slot7) << Frames().join(", ").toStdString();
    EXPECT_EQ(Base()->sOverall->value(), 77);
    EXPECT_EQ(Base()->userDamperForce->value(), 7000);
    EXPECT_EQ(Frames().count(QStringLiteral("R03/E3@6")), c.reask == Reask::Before ? 2 : 1)
        << "a read replaced by another slot's is not asked again";
}

INSTANTIATE_TEST_SUITE_P(BaseReplies, LateReplyTest,
                         ::testing::Values(LateCase{"LateWithReask", 4, Reask::Before},
                                           LateCase{"SwitchBeforeAnyAnswer", 0, Reask::Never},
                                           LateCase{"SwitchBetweenAskAndReask", 0, Reask::After}),
                         [](const auto &info) { return std::string(info.param.name); });

// While slot 6 is still being read, the user puts values of their own in its place: a profile of
// their own chosen (stored into slot 10), Apply or Save. What the base still sends for slot 6 is
// dropped, so it neither lands on the user's values nor is written back over them. The answer to the
// load still ends with its restart, which takes the base back to what it stored; the user's values
// follow it, so the page and the base end with them.
struct OvertakeCase
{
    const char *name;
    std::uint8_t slot;   // where the user's values go
    const char *written; // the frame that ends the user's action
    void (*act)(TFrameBase &page);
};
void PrintTo(const OvertakeCase &c, std::ostream *os)
{
    *os << c.name;
}

class LoadOvertakenTest : public BaseRepliesTest, public ::testing::WithParamInterface<OvertakeCase>
{
};

TEST_P(LoadOvertakenTest, TheRestartGoesOutAndTheUsersValuesStay)
{
    const OvertakeCase &c = GetParam();
    Connect();
    Base()->AskProfileName = [](const QString &, const QString &, QString &value) {
        value = QStringLiteral("Mine");
        return true;
    };
    Base()->sOverall->setValue(55);
    Base()->btnAddProfile->click();
    ASSERT_EQ(Base()->cProfiles->count(), 5);
    const auto slot6 = Fw().Record(TWheelBaseKind::Profile, 6);

    Fw().HoldReplies();
    Pick(0);
    ASSERT_TRUE(ProcessUntil([&] { return Fw().HeldReplies() == 4; })) << "Load-6 and three reads";
    c.act(*Base());
    ASSERT_TRUE(WaitFor(QString::fromLatin1(c.written)));
    const auto users = Fw().Record(TWheelBaseKind::Profile, c.slot);
    const auto usersEffects = Fw().Record(TWheelBaseKind::UserEffects, c.slot);
    ASSERT_EQ(GetRecord<TWheelBaseConfig>(users.data()).TotalForceGain, 5500);
    const QString profileWrite = QStringLiteral("W03@%1").arg(c.slot);
    const QString effectsWrite = QStringLiteral("W05@%1").arg(c.slot);
    const auto sent = Payloads(profileWrite) + Payloads(effectsWrite);
    ASSERT_EQ(sent.size(), 2);

    Fw().ReleaseReplies();
    // Its reply is read after those to slot 6's reads.
    RequestJoystickConfig(*WheelBaseDevice);
    ASSERT_TRUE(WaitFor(QStringLiteral("Ack E1")));
    ASSERT_TRUE(ProcessUntilSteady([&] { return std::pair(Frames().size(), Base()->sOverall->value()); }));
    const QStringList frames = Frames();
    const std::string trace = frames.join(", ").toStdString();
    // The answer to the load is acknowledged and followed by its restart.
    const QString restart = QStringLiteral("ARestart@%1").arg(c.slot);
    ASSERT_EQ(frames.count(restart), 1) << trace;
    const auto at = frames.indexOf(restart);
    EXPECT_GT(at, frames.indexOf(QStringLiteral("Ack FE"))) << trace;
    // Then the user's values once more, byte for byte what they sent, and nothing else of theirs.
    EXPECT_EQ(frames.count(profileWrite), 2) << trace;
    EXPECT_EQ(frames.count(effectsWrite), 2) << trace;
    EXPECT_GT(frames.lastIndexOf(profileWrite), at) << trace;
    EXPECT_GT(frames.lastIndexOf(effectsWrite), at) << trace;
    EXPECT_EQ(Payloads(profileWrite).last(), sent[0]);
    EXPECT_EQ(Payloads(effectsWrite).last(), sent[1]);
    // The base and the page end with them.
    EXPECT_EQ(Fw().Record(TWheelBaseKind::Profile, c.slot), users) << trace;
    EXPECT_EQ(Fw().Record(TWheelBaseKind::UserEffects, c.slot), usersEffects) << trace;
    EXPECT_EQ(Wire(Base()->BuildWheelBaseConfig()), users);
    EXPECT_EQ(Wire(Base()->BuildUserEffects()), usersEffects);
    EXPECT_EQ(Base()->sOverall->value(), 55);
    if (c.slot != 6) {
        EXPECT_EQ(Fw().Record(TWheelBaseKind::Profile, 6), slot6);
        EXPECT_FALSE(frames.contains(QStringLiteral("W03@6"))) << trace;
    }
    EXPECT_FALSE(frames.contains(QStringLiteral("Ack E3"))) << "slot 6's reply is not taken";
    EXPECT_EQ(LoadingFlags.Value(QStringLiteral("Loading")), QLatin1String("0"));

    // An Apply after that restart is sent once: what overtook the load went with it.
    ExpectAnApplySentOnce(profileWrite, effectsWrite);
}

INSTANTIATE_TEST_SUITE_P(BaseReplies, LoadOvertakenTest,
                         ::testing::Values(OvertakeCase{"UserProfileChosen", 10, "Save-10/FD",
                                                        [](TFrameBase &page) {
                                                            page.cProfiles->setCurrentIndex(4);
                                                            page.LoadBaseProfile();
                                                        }},
                                           OvertakeCase{"ApplyClicked", 6, "W05@6",
                                                        [](TFrameBase &page) {
                                                            page.sOverall->setValue(55);
                                                            page.btnApply->click();
                                                        }},
                                           OvertakeCase{"SaveClicked", 6, "Save-6/FD",
                                                        [](TFrameBase &page) {
                                                            page.sOverall->setValue(55);
                                                            page.btnSaveProfileClick();
                                                        }}),
                         [](const auto &info) { return std::string(info.param.name); });

// While a load reads the base, the user moves a control before the load's records are shown. The
// records leave it where the user put it and bring the rest of the profile; the load writes it back
// with the rest. Whether the base answers the "Load-" before the reads (its restart comes before that
// write-back) or after them (the write-back goes out again right behind the restart), the base keeps
// the user's value, and a later Apply sends it.
struct ChosenCase
{
    const char *name;
    void (*move)(TFrameBase &page);
    int overall;     // shown and kept at the end; slot 7 holds 77
    int damperForce; // slot 7 holds 7000
    bool loadAnsweredLast;
};
void PrintTo(const ChosenCase &c, std::ostream *os)
{
    *os << c.name;
}

class ChosenDuringLoadTest : public BaseRepliesTest, public ::testing::WithParamInterface<ChosenCase>
{
};

TEST_P(ChosenDuringLoadTest, TheUsersMoveSurvivesTheLoadsRecordsAndRestart)
{
    const ChosenCase &c = GetParam();
    Connect();
    Fw().HoldReplies();
    Pick(1); // "Profile 2": slot 7
    ASSERT_TRUE(ProcessUntil([&] { return Fw().HeldReplies() == 4; })) << "Load-7 and three reads";
    c.move(*Base());
    if (c.loadAnsweredLast) {
        // The reads are answered first, and the load's write-back goes out before its restart.
        for (const char *ack : {"Ack E3", "Ack E4", "Ack E5"}) {
            Fw().ReleaseReplyAt(1);
            ASSERT_TRUE(WaitFor(QString::fromLatin1(ack))) << Frames().join(", ").toStdString();
        }
        ASSERT_TRUE(WaitFor(QStringLiteral("W05@7"))) << Frames().join(", ").toStdString();
    }
    Fw().ReleaseReplies();
    ASSERT_TRUE(WaitFor(QStringLiteral("ARestart@7"))) << Frames().join(", ").toStdString();
    ASSERT_TRUE(ProcessUntil([&] {
        const QStringList f = Frames();
        return LoadingFlags.Value(QStringLiteral("Loading")) == QLatin1String("0") &&
               f.lastIndexOf(QStringLiteral("W05@7")) > f.indexOf(QStringLiteral("ARestart@7"));
    })) << Frames().join(", ").toStdString();
    ASSERT_TRUE(ProcessUntilSteady([&] { return std::pair(Frames().size(), Base()->sOverall->value()); }));
    const QStringList frames = Frames();
    const std::string trace = frames.join(", ").toStdString();

    EXPECT_EQ(frames.count(QStringLiteral("ARestart@7")), 1) << trace;
    EXPECT_GT(frames.lastIndexOf(QStringLiteral("W03@7")), frames.indexOf(QStringLiteral("ARestart@7")))
        << trace;
    EXPECT_EQ(Base()->sOverall->value(), c.overall);
    EXPECT_EQ(Base()->userDamperForce->value(), c.damperForce);
    // The base ends with what the page shows, byte for byte.
    const auto profile = Fw().Record(TWheelBaseKind::Profile, 7);
    const auto effects = Fw().Record(TWheelBaseKind::UserEffects, 7);
    EXPECT_EQ(GetRecord<TWheelBaseConfig>(profile.data()).TotalForceGain, c.overall * 100) << trace;
    EXPECT_EQ(GetRecord<TUserEffectConfig>(effects.data()).DamperForce, c.damperForce) << trace;
    EXPECT_EQ(Wire(Base()->BuildWheelBaseConfig()), profile);
    EXPECT_EQ(Wire(Base()->BuildUserEffects()), effects);

    // An Apply now sends the user's value, once.
    Fw().ClearFrames();
    Base()->btnApply->click();
    ASSERT_TRUE(WaitFor(QStringLiteral("W05@7")));
    ASSERT_TRUE(ProcessUntilSteady([&] { return Frames().size(); }));
    EXPECT_EQ(Frames(), (QStringList{QStringLiteral("W03@7"), QStringLiteral("W05@7")}));
    EXPECT_EQ(Payloads(QStringLiteral("W03@7")).value(0), profile);
    EXPECT_EQ(Payloads(QStringLiteral("W05@7")).value(0), effects);
}

INSTANTIATE_TEST_SUITE_P(
    BaseReplies, ChosenDuringLoadTest,
    // The user drags the slider (a drag moves the slider's position).
    ::testing::Values(
        ChosenCase{"OverallMovedLoadAnsweredFirst",
                   [](TFrameBase &page) { page.sOverall->setSliderPosition(55); }, 55, 7000, false},
        ChosenCase{"OverallMovedLoadAnsweredLast",
                   [](TFrameBase &page) { page.sOverall->setSliderPosition(55); }, 55, 7000, true},
        ChosenCase{"DamperForceMovedLoadAnsweredLast",
                   [](TFrameBase &page) { page.userDamperForce->setSliderPosition(4000); }, 77, 4000, true}),
    [](const auto &info) { return std::string(info.param.name); });

// The base answered a read and the reader took its replies, but the page has not shown them yet when
// the user applies values of their own: what the base sent before the Apply is not shown over the
// user's values, and no load writes it back.
struct ShownLateCase
{
    const char *name;
    void (*read)(TFrameBase &page);
    std::size_t replies; // the read's replies
    const char *lastAck; // acknowledged once the reader has handled them all
};
void PrintTo(const ShownLateCase &c, std::ostream *os)
{
    *os << c.name;
}

class ShownLateTest : public BaseRepliesTest, public ::testing::WithParamInterface<ShownLateCase>
{
};

TEST_P(ShownLateTest, ARecordReadBeforeTheUsersApplyIsNotShownOverIt)
{
    const ShownLateCase &c = GetParam();
    Connect();
    Fw().HoldReplies();
    c.read(*Base());
    ASSERT_TRUE(ProcessUntil([&] { return Fw().HeldReplies() == c.replies; }));
    Fw().ReleaseReplies();
    // Without a turn of the GUI thread: the reader handles the replies, their showing waits.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!Frames().contains(QString::fromLatin1(c.lastAck)) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(Frames().contains(QString::fromLatin1(c.lastAck))) << Frames().join(", ").toStdString();
    Base()->sOverall->setValue(55);
    Base()->btnApply->click();
    ASSERT_TRUE(ProcessUntilSteady([&] { return std::pair(Frames().size(), Base()->sOverall->value()); }));
    const QStringList frames = Frames();
    const std::string trace = frames.join(", ").toStdString();
    EXPECT_EQ(Base()->sOverall->value(), 55) << trace;
    EXPECT_EQ(frames.count(QStringLiteral("W03@6")), 1) << trace;
    EXPECT_EQ(GetRecord<TWheelBaseConfig>(Fw().Record(TWheelBaseKind::Profile, 6).data()).TotalForceGain,
              5500)
        << trace;
    EXPECT_EQ(LoadingFlags.Value(QStringLiteral("Loading")), QLatin1String("0"));
}

INSTANTIATE_TEST_SUITE_P(BaseReplies, ShownLateTest,
                         ::testing::Values(ShownLateCase{"ProfileLoad",
                                                         [](TFrameBase &page) {
                                                             page.cProfiles->setCurrentIndex(0);
                                                             page.LoadBaseProfile();
                                                         },
                                                         4, "Ack E5"},
                                           ShownLateCase{"RecordsRead",
                                                         [](TFrameBase &page) { page.ReadProfileRecords(0); },
                                                         3, "Ack E5"}),
                         [](const auto &info) { return std::string(info.param.name); });

// A load started after the user's Apply replaces it: its restart is followed by its own write-back,
// not by the values it replaced.
TEST_F(BaseRepliesTest, ALoadAfterTheUsersValuesRestartsWithoutThem)
{
    Connect();
    Fw().HoldReplies();
    Pick(1); // slot 7
    ASSERT_TRUE(ProcessUntil([&] { return Fw().HeldReplies() == 4; })) << "Load-7 and three reads";
    Base()->sOverall->setValue(55);
    Base()->btnApply->click();
    ASSERT_TRUE(WaitFor(QStringLiteral("W05@7")));
    Pick(0); // slot 6, asked while slot 7's answer is still held
    ASSERT_TRUE(WaitFor(QStringLiteral("R04/E5@6")));
    Fw().ReleaseReplies();
    ASSERT_TRUE(WaitFor(QStringLiteral("W05@6")));
    ASSERT_TRUE(ProcessUntilSteady([&] { return std::pair(Frames().size(), Base()->sOverall->value()); }));
    const QStringList frames = Frames();
    const std::string trace = frames.join(", ").toStdString();
    EXPECT_EQ(frames.count(QStringLiteral("ARestart@6")), 1) << trace;
    EXPECT_EQ(frames.count(QStringLiteral("W03@7")), 1) << "the Apply is not sent again: " << trace;
    EXPECT_EQ(Base()->sOverall->value(), 11);
    EXPECT_EQ(GetRecord<TWheelBaseConfig>(Fw().Record(TWheelBaseKind::Profile, 6).data()).TotalForceGain,
              1100);
}

// A hardware store beside a load and the user's Apply: the request 254 answered last ends with its
// restart whichever went out first, and the hardware page's Save comes back.
class StoreBesideLoadTest : public BaseRepliesTest, public ::testing::WithParamInterface<bool>
{
};

TEST_P(StoreBesideLoadTest, TheRestartGoesOut)
{
    const bool storeFirst = GetParam();
    Connect();
    auto *hardwareSave = Base()->Hardware()->btnHardwareSave;
    const auto load = [&] {
        Pick(0);
        Base()->sOverall->setValue(55);
        Base()->btnApply->click();
        ASSERT_TRUE(WaitFor(QStringLiteral("W05@6")));
    };
    Fw().HoldReplies();
    if (!storeFirst)
        load();
    Base()->btnHardwareSaveClick();
    ASSERT_TRUE(WaitFor(QStringLiteral("Save-11/FE")));
    if (storeFirst)
        load();
    EXPECT_FALSE(hardwareSave->isEnabled());
    ASSERT_TRUE(ProcessUntil([&] { return Fw().HeldReplies() == 5; })) << "the store, the load, three reads";
    Fw().ReleaseReplies();
    Base()->TimerSaveDelayTimer();
    ASSERT_TRUE(WaitFor(QStringLiteral("ARestart@6"))) << Frames().join(", ").toStdString();
    ASSERT_TRUE(ProcessUntil([&] { return hardwareSave->isEnabled(); }));
    if (storeFirst) {
        ASSERT_TRUE(WaitFor(QStringLiteral("W05@6"), 2)) << Frames().join(", ").toStdString();
    }
    ASSERT_TRUE(ProcessUntilSteady([&] { return Frames().size(); }));
    const QStringList frames = Frames();
    EXPECT_EQ(frames.count(QStringLiteral("ARestart@6")), 1) << frames.join(", ").toStdString();
    EXPECT_EQ(Base()->sOverall->value(), 55);
    if (storeFirst) {
        // The load's own restart: the Apply that overtook it follows.
        EXPECT_GT(frames.lastIndexOf(QStringLiteral("W03@6")), frames.indexOf(QStringLiteral("ARestart@6")));
        EXPECT_EQ(GetRecord<TWheelBaseConfig>(Fw().Record(TWheelBaseKind::Profile, 6).data()).TotalForceGain,
                  5500);
    }
}

INSTANTIATE_TEST_SUITE_P(BaseReplies, StoreBesideLoadTest, ::testing::Bool(), [](const auto &info) {
    return std::string(info.param ? "StoreFirst" : "LoadFirst");
});

// The entry being loaded is deleted before the base answers, which selects entry 0: the load's
// write-back still goes to the slot it read, never to slot 6.
TEST_F(BaseRepliesTest, TheWriteBackGoesToTheSlotReadWhateverIsSelectedSince)
{
    Connect();
    Base()->AskProfileName = [](const QString &, const QString &, QString &value) {
        value = QStringLiteral("Mine");
        return true;
    };
    Base()->btnAddProfile->click();
    ASSERT_EQ(Base()->cProfiles->count(), 5);
    Fw().SetRecord(TWheelBaseKind::Profile, 10, Wire(Profile(33)));
    const auto slot6 = Fw().Record(TWheelBaseKind::Profile, 6);

    Base()->cProfiles->setCurrentIndex(4);
    Fw().HoldReplies();
    Base()->btnLoadProfileClick(); // Load reads the user profile's slot of the base
    ASSERT_TRUE(ProcessUntil([&] { return Fw().HeldReplies() == 4; })) << "Load-10 and three reads";
    Base()->btnDeleteProfileClick();
    ASSERT_EQ(Base()->cProfiles->currentIndex(), 0);

    Fw().ReleaseReplies();
    ASSERT_TRUE(WaitFor(QStringLiteral("W05@10"))) << Frames().join(", ").toStdString();
    ASSERT_TRUE(
        ProcessUntil([&] { return LoadingFlags.Value(QStringLiteral("Loading")) == QLatin1String("0"); }));
    EXPECT_EQ(Base()->sOverall->value(), 33);
    EXPECT_FALSE(Frames().contains(QStringLiteral("W03@6")));
    EXPECT_EQ(Fw().Record(TWheelBaseKind::Profile, 6), slot6);
}

// A profile read given up ends the load that waited for it: the record it was to fill counts as not
// read, and the next show of the page reads the profile again.
TEST_F(BaseRepliesTest, AGivenUpReadEndsTheLoadAndTheNextShowReadsAgain)
{
    Connect();
    Fw().DropRepliesTo(TWheelBaseReq::UserEffects);
    Pick(0);
    ASSERT_TRUE(WaitFor(QStringLiteral("Ack E5")));
    for (int asked = 1; asked <= 3; ++asked) {
        ASSERT_TRUE(ProcessUntil([&] { return Fw().RepliesDropped() == std::uint64_t(asked); }));
        m_now = asked * T;
        WheelBaseDevice->CheckReplyTimeouts();
    }
    EXPECT_EQ(LoadingFlags.Value(QStringLiteral("Loading")), QLatin1String("0"));
    m_form->TimerAppCtlTimer();
    EXPECT_FALSE(Base()->userDamperForce->isEnabled()) << "the user effects were not read";
    EXPECT_FALSE(Base()->btnApply->isEnabled());
    EXPECT_FALSE(Frames().contains(QStringLiteral("W03@6"))) << "nothing written back";

    Fw().DropRepliesTo(TWheelBaseReq::UserEffects, false);
    ShowPage("TabButtonBox");
    ShowPage("TabBase");
    ASSERT_TRUE(WaitFor(QStringLiteral("R05/E4@6"), 4)) << "read again";
    m_form->TimerAppCtlTimer();
    ASSERT_TRUE(ProcessUntil([&] { return Base()->btnApply->isEnabled(); }));
    EXPECT_TRUE(Base()->userDamperForce->isEnabled());
}

// Slot 6's record reply is claimed, then held before it is handled while the user loads slot 7. It
// answers a request over since: the page never shows it, and ends with slot 7's record.
TEST_F(BaseRepliesTest, ARecordClaimedBeforeTheUserLoadsAnotherSlotIsNeverShown)
{
    Connect();
    Fw().SetRecord(TWheelBaseKind::Profile, 6, Wire(Profile(22)));

    std::atomic<int> claimed{0};
    std::atomic<bool> release{false};
    std::atomic<int> shownAfter{-1};
    TDevicePage::SetRateLimitTest(
        [&](const TJvHidDevicePtr &, std::uint8_t id, const std::uint8_t *data, std::uint16_t size) {
            if (id != 0x41 || size < 2)
                return false;
            if (data[0] == TWheelBaseKind::Profile && data[1] == 0xE3 && claimed.fetch_add(1) == 0) {
                claimed.notify_all();
                release.wait(false);
            } else if (claimed.load() > 0 && shownAfter.load() < 0) {
                // The next reply: whatever the held one posted to the page is painted by now.
                QMetaObject::invokeMethod(
                    Base(), [&] { shownAfter = Base()->sOverall->value(); }, Qt::BlockingQueuedConnection);
            }
            return false;
        });
    const auto letGo = qScopeGuard([&] {
        release = true;
        release.notify_all();
        TDevicePage::SetRateLimitTest({});
    });

    Pick(0);
    ASSERT_TRUE(ProcessUntil([&] { return claimed.load() > 0; })) << Frames().join(", ").toStdString();
    Pick(1);
    ASSERT_TRUE(WaitFor(QStringLiteral("Load-7/FE")));
    release = true;
    release.notify_all();

    ASSERT_TRUE(WaitFor(QStringLiteral("W05@7"))) << Frames().join(", ").toStdString();
    ASSERT_TRUE(ProcessUntil([&] {
        return LoadingFlags.Value(QStringLiteral("Loading")) == QLatin1String("0") &&
               Base()->sOverall->value() == 77;
    }));
    EXPECT_EQ(shownAfter.load(), 11) << "slot 6's reply over since was shown";
    EXPECT_FALSE(Frames().contains(QStringLiteral("W03@6")));
}

// The answer to a load is claimed, then held before it is handled, while the user loads again (the
// same slot or another) and applies values of their own, before or after that answer is handled.
// Each answer restarts the base, and the one to the newer load is acknowledged and restarts it: the
// Apply goes out again right behind that restart, so the base and the page end with it.
struct NewerLoadCase
{
    const char *name;
    int second;         // the list entry loaded while the first load's answer is held
    bool applyBeforeIt; // the Apply comes before the first load's answer is handled
};
void PrintTo(const NewerLoadCase &c, std::ostream *os)
{
    *os << c.name;
}

class NewerLoadTest : public BaseRepliesTest, public ::testing::WithParamInterface<NewerLoadCase>
{
};

TEST_P(NewerLoadTest, TheAnswerToTheOlderLoadLeavesTheNewerOnesRestart)
{
    const NewerLoadCase &c = GetParam();
    Connect();
    const int slot = 6 + c.second;

    // Each answer to a load is held after its claim until the test lets that many through.
    std::atomic<int> claimed{0};
    std::atomic<int> allowed{0};
    TDevicePage::SetRateLimitTest(
        [&](const TJvHidDevicePtr &, std::uint8_t id, const std::uint8_t *data, std::uint16_t size) {
            if (id != 0x41 || size < 2 || data[1] != TReqId::LoadOrHwStore)
                return false;
            const int n = claimed.fetch_add(1) + 1;
            claimed.notify_all();
            for (int now = allowed.load(); now < n; now = allowed.load())
                allowed.wait(now);
            return false;
        });
    const auto letGo = qScopeGuard([&] {
        allowed = 1000;
        allowed.notify_all();
        TDevicePage::SetRateLimitTest({});
    });
    const auto let = [&](int n) {
        allowed = n;
        allowed.notify_all();
    };

    Pick(0);
    ASSERT_TRUE(ProcessUntil([&] { return claimed.load() == 1; })) << Frames().join(", ").toStdString();
    Pick(c.second);
    ASSERT_TRUE(WaitFor(QStringLiteral("Load-%1/FE").arg(slot), c.second == 0 ? 2 : 1));
    ASSERT_TRUE(WaitFor(QStringLiteral("R04/E5@%1").arg(slot), c.second == 0 ? 2 : 1));
    const auto apply = [&] {
        Base()->sOverall->setValue(55);
        Base()->btnApply->click();
        ASSERT_TRUE(WaitFor(QStringLiteral("W05@%1").arg(slot)));
    };
    if (c.applyBeforeIt)
        apply();
    let(1);
    ASSERT_TRUE(WaitFor(QStringLiteral("ARestart@%1").arg(slot))) << Frames().join(", ").toStdString();
    if (!c.applyBeforeIt)
        apply();
    const QString profileWrite = QStringLiteral("W03@%1").arg(slot);
    const QString effectsWrite = QStringLiteral("W05@%1").arg(slot);
    const auto users = Payloads(profileWrite).last();
    const auto usersEffects = Payloads(effectsWrite).last();
    ASSERT_EQ(GetRecord<TWheelBaseConfig>(users.data()).TotalForceGain, 5500);
    let(2);
    // Each answer restarts the base; the newer load's own "Load-" of the same slot is answered by
    // the older one's reply, which its ask joined.
    const QString restart = QStringLiteral("ARestart@%1").arg(slot);
    const int restarts = c.second == 0 ? 1 : 2;
    ASSERT_TRUE(WaitFor(restart, restarts)) << Frames().join(", ").toStdString();
    EXPECT_TRUE(ProcessUntil([&] {
        const QStringList f = Frames();
        return f.lastIndexOf(profileWrite) > f.lastIndexOf(restart) &&
               f.lastIndexOf(effectsWrite) > f.lastIndexOf(restart);
    })) << "the Apply after the last restart: "
        << Frames().join(", ").toStdString();
    ASSERT_TRUE(ProcessUntil([&] { return WheelBaseDevice->AwaitedReplies().empty(); }));
    ASSERT_TRUE(ProcessUntilSteady([&] { return std::pair(Frames().size(), Base()->sOverall->value()); }));

    const QStringList frames = Frames();
    const std::string trace = frames.join(", ").toStdString();
    EXPECT_EQ(frames.count(restart), restarts) << trace;
    EXPECT_EQ(frames.count(QStringLiteral("Ack FE")), 1) << trace;
    // The last answer is acknowledged and restarts the base; the Apply follows, byte for byte.
    const auto lastRestart = frames.lastIndexOf(restart);
    EXPECT_GT(lastRestart, frames.lastIndexOf(QStringLiteral("Ack FE"))) << trace;
    EXPECT_GT(frames.lastIndexOf(QStringLiteral("Ack FE")),
              frames.lastIndexOf(QStringLiteral("Load-%1/FE").arg(slot)))
        << trace;
    EXPECT_GT(frames.lastIndexOf(profileWrite), lastRestart) << trace;
    EXPECT_GT(frames.lastIndexOf(effectsWrite), lastRestart) << trace;
    EXPECT_EQ(Payloads(profileWrite).last(), users);
    EXPECT_EQ(Payloads(effectsWrite).last(), usersEffects);
    EXPECT_EQ(Fw().Record(TWheelBaseKind::Profile, static_cast<std::uint8_t>(slot)), users) << trace;
    EXPECT_EQ(Fw().Record(TWheelBaseKind::UserEffects, static_cast<std::uint8_t>(slot)), usersEffects)
        << trace;
    EXPECT_EQ(Base()->sOverall->value(), 55);
    EXPECT_EQ(LoadingFlags.Value(QStringLiteral("Loading")), QLatin1String("0"));

    // What overtook the newer load went with its restart: an Apply now is sent once.
    ExpectAnApplySentOnce(profileWrite, effectsWrite);
}

INSTANTIATE_TEST_SUITE_P(BaseReplies, NewerLoadTest,
                         ::testing::Values(NewerLoadCase{"OtherSlotApplyWhileHeld", 1, true},
                                           NewerLoadCase{"OtherSlotApplyAfterIt", 1, false},
                                           NewerLoadCase{"SameSlotApplyWhileHeld", 0, true},
                                           NewerLoadCase{"SameSlotApplyAfterIt", 0, false}),
                         [](const auto &info) { return std::string(info.param.name); });
