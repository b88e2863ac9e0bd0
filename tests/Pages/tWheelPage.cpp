/*
 * Integration tests for the wheel page: byte helpers build the records the simulated wheel answers
 * with and the frames the page should send, and each test compares the frames captured by the
 * firmware double, or the widgets' state, against them. RunChain brings the page to a fully read
 * wheel, and most page tests start from it. Captured frames are compared either by their 12-byte
 * heads, for requests and acks, or by their first 60 bytes, for a whole configuration write. Tests
 * that change process-wide hooks (the rate-limit callback, WheelBaseDevice) reset them before they
 * end.
 */
#include "ButtonBoxWorld.h"

#include "Devices/uWheelBase.h"
#include "Foundation/uWakeTimer.h"
#include "Pages/fLedPanel.h"
#include "Services/uRangeSlider.h"

#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QSlider>
#include <QTimer>

#include <QScopeGuard>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ostream>
#include <thread>

namespace {

// Expected 12-byte heads of outgoing frames; they are compared with Heads() of the captured
// frames, in the order the arrival chain sends them.
const std::vector<std::uint8_t> RFWVer =
    Bytes({0x14, 0x0C, 0x00, 0x00, 0x00, 0xF1, 0x0B, 0x00, 0xFF, 0xFF, 0xFF, 0xFF});
const std::vector<std::uint8_t> RWheelConf =
    Bytes({0x14, 0x0C, 0x00, 0x00, 0x01, 0xF2, 0x0B, 0x00, 0xFF, 0xFF, 0xFF, 0xFF});
const std::vector<std::uint8_t> RWheelPos =
    Bytes({0x14, 0x0C, 0x00, 0x00, 0x02, 0xB3, 0x0B, 0x00, 0xFF, 0xFF, 0xFF, 0xFF});
const std::vector<std::uint8_t> Ack241 =
    Bytes({0x14, 0x0C, 0x00, 0x90, 0x90, 0xF1, 0x0B, 0x00, 0xFF, 0xFF, 0xFF, 0xFF});
const std::vector<std::uint8_t> Ack242 =
    Bytes({0x14, 0x0C, 0x00, 0x90, 0x90, 0xF2, 0x0B, 0x00, 0xFF, 0xFF, 0xFF, 0xFF});
const std::vector<std::uint8_t> SaveWheel =
    Bytes({0x14, 0x0C, 0x00, 0x03, 0x00, 0xFD, 0x0B, 0x00, 0x00, 0x00, 0x00, 0x00});

// Writes v little-endian, low byte first: 1000 (0x03E8) becomes E8 03. The caller must make sure
// that at + 1 is inside b.
void PutU16(std::vector<std::uint8_t> &b, std::size_t at, std::uint16_t v)
{
    b[at] = static_cast<std::uint8_t>(v);
    b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

// A record as the wheel sends it: LED on, calibrated ends filled in, dead zones at 10 %..50 %
// (409..2047), ratios 30/70, shifting points 1000/3000.
std::vector<std::uint8_t> WheelRecord(bool combined = false)
{
    // 48 bytes, the length TSteeringWheelConfig::Decode needs. Byte 5 is LED brightness, byte 6 is
    // LED speed, and bytes 7..10 hold the effects word low byte first, as FieldsSitAtTheirOffsets
    // shows.
    std::vector<std::uint8_t> r(48, 0);
    r[0] = 1;
    r[1] = 0xFF; // red
    r[5] = 0x40;
    r[6] = 0x80;
    r[10] = 0x80; // effect bit 31
    PutU16(r, 11, 100);
    PutU16(r, 13, 3900);
    PutU16(r, 15, 1000);
    PutU16(r, 17, 110);
    PutU16(r, 19, 3910);
    PutU16(r, 21, 3000);
    // Byte 23 is the clutchCombine flag. A combined record makes the page show the combined clutch
    // group instead of the left and right ones.
    r[23] = combined ? 1 : 0;
    PutU16(r, 24, 120);
    PutU16(r, 26, 3920);
    PutU16(r, 28, 409);
    PutU16(r, 30, 2047);
    PutU16(r, 32, 30);
    PutU16(r, 34, 130);
    PutU16(r, 36, 3930);
    PutU16(r, 38, 409);
    PutU16(r, 40, 2047);
    PutU16(r, 42, 70);
    PutU16(r, 44, 409);
    PutU16(r, 46, 2047);
    return r;
}

// What the page writes back for WheelRecord(): the same, with the calibrated ends zeroed.
std::vector<std::uint8_t> WrittenRecord(bool combined = false)
{
    // Offsets 11, 13, 17, 19, 24, 26, 34 and 36 are the min/max pairs of the paddles and clutches
    // in the offset table of FieldsSitAtTheirOffsets. The dead-zone, ratio and shifting-point
    // fields are left as the wheel sent them.
    auto r = WheelRecord(combined);
    for (std::size_t at : {11, 13, 17, 19, 24, 26, 34, 36})
        PutU16(r, at, 0);
    return r;
}

// Header (8 bytes) + record (48) + CRC (4) = 60 bytes, which is why the tests compare Head(frame,
// 60) with this.
std::vector<std::uint8_t> WheelConfFrame(const std::vector<std::uint8_t> &record)
{
    std::vector<std::uint8_t> f = Bytes({0x14, 0x3C, 0x00, 0x01, 0xFA, 0x00, 0x0B, 0x30});
    f.insert(f.end(), record.begin(), record.end());
    // The CRC covers only the record, not the header, and is appended low byte first.
    const std::uint32_t crc = FirmwareCrc(record.data(), record.size());
    for (int i = 0; i < 4; ++i)
        f.push_back(static_cast<std::uint8_t>(crc >> (8 * i)));
    return f;
}

// The answer to "RWheelPos": Axis 0, positions 500..503, ends 1000..1007.
std::vector<std::uint8_t> PosRecord()
{
    // Byte 0 is the Axis, and 0 means every axis. Bytes 1..8 hold four positions and bytes 9..24
    // hold eight ends, matching the TWheelPosReport layout decoded in
    // LiveAndPositionReportsDecode.
    std::vector<std::uint8_t> r(25, 0);
    for (std::size_t i = 0; i < 4; ++i)
        PutU16(r, 1 + 2 * i, static_cast<std::uint16_t>(500 + i));
    for (std::size_t i = 0; i < 8; ++i)
        PutU16(r, 9 + 2 * i, static_cast<std::uint16_t>(1000 + i));
    return r;
}

// Plugs the wheel in while the page shows: the chain runs to its end and both replies are shown.
void RunChain(WheelWorld &w, bool combined = false)
{
    w.Plug({1, 0, 4, 2}, WheelRecord(combined), PosRecord());
    ASSERT_TRUE(w.WaitFrames(5));
    // The wait for key "242" to read "0" and the wait on the widgets below both have to pass.
    // Waiting for five frames only shows the requests went out, not that the replies were handled.
    ASSERT_TRUE(ProcessUntil([&] { return w.Dev().RequestQ.Value("242") == "0"; }));
    // RShifterMax reads "1007" only once the position reply, the last one in the chain, has been
    // shown.
    ASSERT_TRUE(
        ProcessUntil([&] { return w.page->Leds->EnableLED() && w.page->RShifterMax->text() == "1007"; }));
    w.Settle();
}

TEST(WheelRecords, FieldsSitAtTheirOffsets)
{
    TSteeringWheelConfig rec;
    // Each field gets 0x0101 plus 0x0102 per step (0x0101, 0x0203, 0x0305, ...), so low and high
    // bytes differ from field to field and from each other. A wrong offset or a swapped byte order
    // then shows up as a mismatch.
    std::uint16_t v = 0x0101;
    std::vector<std::pair<std::uint16_t *, std::size_t>> fields = {
        {&rec.lPaddleMin, 11},   {&rec.lPaddleMax, 13},   {&rec.lPaddle, 15},      {&rec.rPaddleMin, 17},
        {&rec.rPaddleMax, 19},   {&rec.rPaddle, 21},      {&rec.lClutchMin, 24},   {&rec.lClutchMax, 26},
        {&rec.lClutchDzMin, 28}, {&rec.lClutchDzMax, 30}, {&rec.lClutch, 32},      {&rec.rClutchMin, 34},
        {&rec.rClutchMax, 36},   {&rec.rClutchDzMin, 38}, {&rec.rClutchDzMax, 40}, {&rec.rClutch, 42},
        {&rec.cClutchDzMin, 44}, {&rec.cClutchDzMax, 46}};
    for (auto &[field, at] : fields) {
        *field = v;
        v = static_cast<std::uint16_t>(v + 0x0102);
    }
    rec.EnableLED = true;
    rec.FadeColor = 0x11223344;
    rec.LedBrightness = 5;
    rec.LedSpeed = 6;
    rec.LEDEffects = 0xA0B0C0D0;
    rec.clutchCombine = true;
    const auto bytes = rec.Encode();
    for (const auto &[field, at] : fields) {
        EXPECT_EQ(bytes[at], *field & 0xFF) << at;
        EXPECT_EQ(bytes[at + 1], *field >> 8) << at;
    }
    EXPECT_EQ(bytes[0], 1);
    // FadeColor 0x11223344 lands low byte first over bytes 1..4: 0x44 at byte 1 and 0x11 at byte
    // 4.
    EXPECT_EQ(bytes[1], 0x44);
    EXPECT_EQ(bytes[4], 0x11);
    EXPECT_EQ(bytes[5], 5);
    EXPECT_EQ(bytes[6], 6);
    // LEDEffects 0xA0B0C0D0 lands over bytes 7..10: 0xD0 at byte 7 and 0xA0 at byte 10.
    EXPECT_EQ(bytes[7], 0xD0);
    EXPECT_EQ(bytes[10], 0xA0);
    EXPECT_EQ(bytes[23], 1);
    EXPECT_EQ(TSteeringWheelConfig::Decode(bytes), rec);
    // A record one byte short of 48 must be refused.
    EXPECT_FALSE(TSteeringWheelConfig::Decode(std::span(bytes).first(47)));
}

TEST(WheelRecords, LiveAndPositionReportsDecode)
{
    const auto live =
        TSteeringWheelReport::Decode(Bytes({0x01, 0, 0, 0x80, 0x02, 0, 0, 0, 0x34, 0x12, 0xFF, 0x0F, 50, 0}));
    ASSERT_TRUE(live);
    EXPECT_EQ(live->Buttons.Buttons, 0x80000001u);
    EXPECT_EQ(live->Buttons.EncButtons, 2u);
    EXPECT_EQ(live->RX, 0x1234);
    EXPECT_EQ(live->RY, 4095);
    EXPECT_EQ(live->RZ, 50);
    // 13 bytes is one short of this 14-byte report, so Decode refuses it.
    EXPECT_FALSE(TSteeringWheelReport::Decode(std::vector<std::uint8_t>(13)));

    std::vector<std::uint8_t> pos(25);
    pos[0] = 11;
    for (std::size_t i = 0; i < 12; ++i)
        PutU16(pos, 1 + 2 * i, static_cast<std::uint16_t>(1000 + i));
    const auto rep = TWheelPosReport::Decode(pos);
    ASSERT_TRUE(rep);
    EXPECT_EQ(rep->Axis, 11);
    EXPECT_EQ(rep->lClutch, 1000);
    EXPECT_EQ(rep->rPaddle, 1003);
    EXPECT_EQ(rep->lClutchMin, 1004);
    EXPECT_EQ(rep->rPaddleMax, 1011);
}

TEST(WheelRecords, DeadZoneMapping)
{
    // Percent to raw over 0..4095: 20 % gives 819, and 50 % gives 2047 rather than 2048.
    const std::pair<int, int> toRaw[] = {{0, 0}, {20, 819}, {50, 2047}, {100, 4095}};
    for (const auto &[percent, raw] : toRaw)
        EXPECT_EQ(TFrameWheel::DeadZoneToRaw(percent), raw) << percent;
    // 2006 is 48.99 % and must give 49, so the conversion rounds to the nearest percent. 65535
    // lies past 4095 and must still stay at 100.
    const std::pair<int, int> toPercent[] = {{0, 0},     {819, 20},   {2047, 50},
                                             {2006, 49}, {4095, 100}, {65535, 100}};
    for (const auto &[raw, percent] : toPercent)
        EXPECT_EQ(TFrameWheel::DeadZoneToPercent(static_cast<std::uint16_t>(raw)), percent) << raw;
    // Refresh then Apply keeps every percentage.
    for (int p = 0; p <= 100; ++p)
        EXPECT_EQ(TFrameWheel::DeadZoneToPercent(TFrameWheel::DeadZoneToRaw(p)), p) << p;
}

TEST(WheelRecords, CalibrationProfileIsTagPlusWheelIdModulo256)
{
    EXPECT_EQ(TFrameWheel::CalibrationProfile(12, 0), 12);
    EXPECT_EQ(TFrameWheel::CalibrationProfile(12, 100), 112);
    // 13 + 250 = 263, and 263 mod 256 = 7.
    EXPECT_EQ(TFrameWheel::CalibrationProfile(13, 250), 7);
}

TEST(WheelPage, ArrivalRunsTheChainAndShowsTheRecord)
{
    WheelWorld w;
    SetCaptureSwitches(true, false, false);
    RunChain(w);
    const std::vector<std::vector<std::uint8_t>> expected = {RFWVer, Ack241, RWheelConf, Ack242, RWheelPos};
    // The chain sends its five requests and acks in exactly this order and nothing else.
    EXPECT_EQ(Heads(w.Frames()), expected);
    for (const auto &f : w.Frames())
        EXPECT_TRUE(f.Valid) << f.Error.toStdString();
    EXPECT_EQ(w.Dev().VersionString(), "1.0.4.2");
    // Shown as VID/PID in hex, each four digits.
    EXPECT_EQ(w.page->WheelVIDPID->text(), "6699/A3D9");
    EXPECT_EQ(w.page->cWheelSelector->itemText(0), "Select Wheel");
    // "RWheelPos" is never acknowledged: it stays pending.
    EXPECT_TRUE(w.Dev().Requests.Contains(0xB3));

    auto *p = w.page.get();
    EXPECT_EQ(p->LClutchDeadZone->Position1(), 10);
    EXPECT_EQ(p->LClutchDeadZone->Position2(), 50);
    EXPECT_EQ(p->CombineClutchDeadZone->Position2(), 50);
    EXPECT_EQ(p->LClutchCombineRatio->value(), 30);
    EXPECT_EQ(p->RClutchCombineRatio->value(), 70);
    EXPECT_EQ(p->LShiftingPos->value(), 1000);
    EXPECT_EQ(p->RShiftingPos->value(), 3000);
    // The position reply (Axis 0) came last: its ends and positions are shown.
    EXPECT_EQ(p->LClutchMin->text(), "1000");
    EXPECT_EQ(p->LClutchMax->text(), "1001");
    EXPECT_EQ(p->RClutchMin->text(), "1002");
    EXPECT_EQ(p->RClutchMax->text(), "1003");
    EXPECT_EQ(p->LShifterMin->text(), "1004");
    EXPECT_EQ(p->RShifterMax->text(), "1007");
    EXPECT_EQ(p->LClutchForce->value(), 500);
    EXPECT_EQ(p->RShifterForce->value(), 503);
    // The record's own ends, as the configuration shows them.
    p->ShowWheelConfig(*TSteeringWheelConfig::Decode(WheelRecord()));
    EXPECT_EQ(p->LClutchMin->text(), "120");
    EXPECT_EQ(p->RClutchMax->text(), "3930");
    EXPECT_EQ(p->LShifterMin->text(), "100");
    EXPECT_EQ(p->RShifterMax->text(), "3910");
    // The record is not combined, so the separate clutch groups show and the combined group stays
    // hidden.
    EXPECT_FALSE(p->GroupCombineClutch->isVisible());
    EXPECT_TRUE(p->GroupLeftClutch->isVisible());
    EXPECT_FALSE(p->Leds->findChild<QPushButton *>("btnLedApply")->isVisible());

    const QStringList trace = w.Trace();
    // The incoming record reply must be traced exactly once; a second handling of the same reply
    // would make it two.
    EXPECT_EQ(trace.filter("[A3D9][IN][WCONF]Header:[41 01 F2]").size(), 1) << trace.join('\n').toStdString();
}

// Refresh then Apply writes back what the wheel sent (calibrated ends as 0): nothing drifts.
TEST(WheelPage, RefreshThenApplyWritesTheSameRecord)
{
    WheelWorld w;
    RunChain(w);
    // Clears the chain's frames, so the Apply write is the only frame captured.
    w.box.Firmware->ClearFrames();
    w.page->btnWheelApply->click();
    ASSERT_TRUE(w.WaitFrames(1));
    ASSERT_EQ(w.Frames().size(), 1u);
    // The write carries the wheel's values with the calibrated ends zeroed, as built by
    // WrittenRecord.
    EXPECT_EQ(Head(w.Frames()[0], 60), WheelConfFrame(WrittenRecord()));
    EXPECT_TRUE(w.Frames()[0].Valid) << w.Frames()[0].Error.toStdString();

    // A second round through the wheel's own copy stays the same.
    w.box.Firmware->ClearFrames();
    // Sets a value the refresh must overwrite, so the wait below shows that the record really was
    // read again.
    w.page->LClutchCombineRatio->setValue(5); // put back by the refresh
    w.page->btnWheelRefreshClick();
    ASSERT_TRUE(w.WaitFrames(5));
    ASSERT_TRUE(ProcessUntil([&] { return w.page->LClutchCombineRatio->value() == 30; }));
    w.Settle();
    w.box.Firmware->ClearFrames();
    w.page->btnWheelSave->click();
    // Save first writes the record and then sends the save command.
    ASSERT_TRUE(w.WaitFrames(2));
    EXPECT_EQ(Head(w.Frames()[0], 60), WheelConfFrame(WrittenRecord()));
    EXPECT_EQ(Head(w.Frames()[1], 12), SaveWheel);
    // The save request stays queued under its key until the wheel acknowledges it.
    EXPECT_EQ(w.Dev().RequestQ.Value("253"), "1");
}

// The user has the wheel read again while the reply to its version request is claimed but not yet
// handled (the handler thread holds it): by choosing "Select Wheel" and then the same wheel, or by
// Refresh pressed twice. The reply of the request asked again since answers it; the older one shows
// nothing and takes nothing of it, so the chain reads the record and the controls come on.
struct HeldReplyCase
{
    const char *name;
    bool reselect; // false: Refresh, then Refresh again once the first reply is claimed
};

// gtest finds this overload through ADL and prints the case name in failure messages instead of
// raw bytes.
void PrintTo(const HeldReplyCase &c, std::ostream *os)
{
    *os << c.name;
}

class WheelVersionReplyHeld : public ::testing::TestWithParam<HeldReplyCase>
{
};

TEST_P(WheelVersionReplyHeld, TheNewerRequestReadsTheRecord)
{
    const HeldReplyCase &c = GetParam();
    WheelWorld w;
    RunChain(w);
    auto *p = w.page.get();
    TDeviceSelector &sel = p->SelectorModel();
    if (c.reselect) {
        // Choosing the placeholder at index 0 detaches the device and disables Apply.
        sel.SetItemIndex(0);
        sel.UserSelect(0);
        ASSERT_EQ(w.Dev().HidDev(), nullptr);
        ASSERT_FALSE(p->btnWheelApply->isEnabled());
    }
    // The record the wheel holds now: only a read after this shows it.
    w.box.Firmware->SetRecord(1, 0, WheelRecord(true));
    w.box.Firmware->ClearFrames();

    // The first version reply is held between its claim and its handling.
    std::atomic<int> claimed{0};
    std::atomic<bool> release{false};
    // The hook stalls only the first id 0x41 report whose first byte is 0. fetch_add makes later
    // matching reports pass at once. The callback returns false in every case, so it only delays.
    TDevicePage::SetRateLimitTest(
        [&](const TJvHidDevicePtr &, std::uint8_t id, const std::uint8_t *data, std::uint16_t size) {
            if (id == 0x41 && size >= 2 && data[0] == 0 && claimed.fetch_add(1) == 0) {
                claimed.notify_all();
                // Blocks the handler thread while it holds the claimed reply, until the test sets
                // release.
                release.wait(false);
            }
            return false;
        });
    // Releases the stalled thread on every exit, including an early return from a failed ASSERT,
    // so the handler thread is never left waiting.
    const auto letGo = qScopeGuard([&] {
        release = true;
        release.notify_all();
    });
    const auto waitClaimed = [&] {
        // Spins for up to 20 seconds. It returns false if no matching report was claimed in that
        // time.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (claimed.load() == 0 && std::chrono::steady_clock::now() < until)
            std::this_thread::yield();
        return claimed.load() > 0;
    };
    // Should the page read the wheel twice for one pick, the second read goes out only once the
    // first one's reply is in hand.
    QObject::connect(p, &TDevicePage::DeviceTakenBack, p, [&] { EXPECT_TRUE(waitClaimed()); });

    if (c.reselect) {
        sel.SetItemIndex(1);
        sel.UserSelect(1);
        ASSERT_TRUE(waitClaimed());
    } else {
        p->btnWheelRefreshClick();
        ASSERT_TRUE(waitClaimed());
        // The second Refresh is made while the first version reply is still held.
        p->btnWheelRefreshClick();
    }
    w.Settle();
    release = true;
    release.notify_all();

    ASSERT_TRUE(ProcessUntil([&] { return p->GroupCombineClutch->isVisibleTo(p); }, 10000))
        << "the record was read: " << ::testing::PrintToString(Heads(w.Frames()));
    ASSERT_TRUE(ProcessUntil([&] { return p->btnWheelApply->isEnabled() && p->btnWheelSave->isEnabled(); }));
    w.Settle();
    const auto heads = Heads(w.Frames());
    // Refresh twice asks for the version twice, while reselecting asks once. Either way the record
    // is read exactly once: the older reply triggers nothing.
    EXPECT_EQ(std::count(heads.begin(), heads.end(), RFWVer), c.reselect ? 1 : 2);
    EXPECT_EQ(std::count(heads.begin(), heads.end(), RWheelConf), 1);
    EXPECT_EQ(w.Dev().VersionString(), "1.0.4.2");
    // Clears the hook so later tests see incoming reports unhooked.
    TDevicePage::SetRateLimitTest({});
}

INSTANTIATE_TEST_SUITE_P(Table, WheelVersionReplyHeld,
                         ::testing::Values(HeldReplyCase{"PlaceholderThenTheSameWheel", true},
                                           HeldReplyCase{"RefreshTwice", false}),
                         [](const ::testing::TestParamInfo<HeldReplyCase> &info) {
                             // gtest uses these names as test-name suffixes, so they must be
                             // unique and contain only letters, digits or underscores.
                             return std::string(info.param.name);
                         });

TEST(WheelPage, CombinedClutchRecordAndButton)
{
    WheelWorld w;
    RunChain(w, true);
    auto *p = w.page.get();
    EXPECT_TRUE(p->GroupCombineClutch->isVisible());
    EXPECT_TRUE(p->GroupCombineClutch->isChecked());
    EXPECT_FALSE(p->GroupLeftClutch->isVisible());
    EXPECT_FALSE(p->GroupRightClutch->isVisible());

    // The user unticks: separate clutches and the Combine button again; nothing is sent.
    w.box.Firmware->ClearFrames();
    // setChecked does not emit clicked, so clicked is emitted by hand to act like the user
    // unticking the box.
    p->GroupCombineClutch->setChecked(false);
    emit p->GroupCombineClutch->clicked(false);
    EXPECT_TRUE(p->GroupLeftClutch->isVisible());
    EXPECT_TRUE(p->btnCombine->isVisible());
    EXPECT_FALSE(p->GroupCombineClutch->isVisible());
    p->btnCombine->click();
    EXPECT_TRUE(p->GroupCombineClutch->isVisible());
    EXPECT_TRUE(p->GroupCombineClutch->isChecked());
    EXPECT_FALSE(p->btnCombine->isVisible());
    w.Settle();
    // Switching the mode only changes the widgets; nothing reaches the wheel until Apply.
    EXPECT_TRUE(w.Frames().empty());
    // The mode reaches the wheel with the next Apply.
    p->btnWheelApply->click();
    ASSERT_TRUE(w.WaitFrames(1));
    EXPECT_EQ(Head(w.Frames()[0], 60), WheelConfFrame(WrittenRecord(true)));
}

TEST(WheelPage, LampsAndClutchBarsFollowTheLiveReport)
{
    WheelWorld w;
    RunChain(w);
    // Buttons bit 0, EncButtons bits 1 (lamp 33) and 20 (nothing), RX 1000, RY 2000, RZ 60.
    w.box.Firmware->SendReport(Bytes({0x01, 0x01, 0, 0, 0, 0x02, 0, 0x10, 0, 0xE8, 0x03, 0xD0, 0x07, 60, 0}));
    // Lamp n is at row n / 8 and column n % 8, so lamp 33 is at row 4, column 1. Lamps 32 and up
    // follow EncButtons, so bit 20 (lamp 52) is beyond the 48 lamps.
    auto lamp = [&](int n) { return w.page->Buttons[std::size_t(n / 8)][std::size_t(n % 8)]; };
    ASSERT_TRUE(
        ProcessUntil([&] { return lamp(33)->isLit() && w.page->pCombineClutchForce->value() == 60; }));
    for (int n = 0; n < 48; ++n)
        EXPECT_EQ(lamp(n)->isLit(), n == 0 || n == 33) << n;
    // The lamp text is its number counted from 1.
    EXPECT_EQ(lamp(33)->text(), "34");
    EXPECT_EQ(w.page->LClutchForce->value(), 1000);
    EXPECT_EQ(w.page->RClutchForce->value(), 2000);
}

// Kind-2 replies, asked for or not: which labels and bars each Axis changes.
struct PosCase
{
    int axis;
    std::vector<const char *> changed;
};

void PrintTo(const PosCase &c, std::ostream *os)
{
    *os << "Axis" << c.axis;
}

class WheelPosReplies : public ::testing::TestWithParam<PosCase>
{
};

TEST_P(WheelPosReplies, ShowOnlyTheirAxis)
{
    const PosCase &c = GetParam();
    WheelWorld w(false, false);
    w.Plug();
    w.page->SelectWheel(true);
    w.page->show();
    w.Settle();
    w.box.Firmware->ClearFrames();
    // Each of the 12 values is 0x0110 + i (272..283), all nonzero, so any label or bar the reply
    // touches no longer reads 0.
    std::vector<std::uint8_t> reply = {0x02, 0xB3, static_cast<std::uint8_t>(c.axis)};
    for (int i = 0; i < 12; ++i) {
        reply.push_back(static_cast<std::uint8_t>(0x10 + i));
        reply.push_back(0x01);
    }
    const auto hid = w.Dev().HidDev();
    // Delivers the reply from another thread, as a HID reader would, while the page's widgets live
    // on the test thread.
    std::thread reader([&] {
        w.page->HandleWheelReport(hid, 0x41, reply.data(), static_cast<std::uint16_t>(reply.size()));
    });
    reader.join();
    // The reply is in the page's state now: the next repaint shows it.
    auto *timer = w.page->findChild<TWakeTimer *>("LiveTimer");
    ASSERT_NE(timer, nullptr);
    // The reply only reaches the widgets on the live timer's next repaint, so the test waits until
    // the timer is unmarked and stopped.
    ASSERT_TRUE(ProcessUntil([&] { return !timer->Marked() && !timer->isActive(); }));

    const std::vector<const char *> labels = {"LClutchMin",  "LClutchMax",  "RClutchMin",  "RClutchMax",
                                              "LShifterMin", "LShifterMax", "RShifterMin", "RShifterMax"};
    const std::vector<const char *> bars = {"LClutchForce", "RClutchForce", "LShifterForce", "RShifterForce"};
    auto expectedChange = [&](const char *name) {
        return std::find_if(c.changed.begin(), c.changed.end(), [&](const char *n) {
                   return QLatin1String(n) == QLatin1String(name);
               }) != c.changed.end();
    };
    for (const char *name : labels)
        EXPECT_EQ(w.page->findChild<QLabel *>(name)->text() != "0", expectedChange(name)) << name;
    for (const char *name : bars)
        EXPECT_EQ(w.page->findChild<QProgressBar *>(name)->value() != 0, expectedChange(name)) << name;
    w.Settle();
    EXPECT_TRUE(w.Frames().empty()) << "no SendQueue follows a kind-2 reply";
}

INSTANTIATE_TEST_SUITE_P(
    Table, WheelPosReplies,
    ::testing::Values(PosCase{0,
                              {"LClutchMin", "LClutchMax", "RClutchMin", "RClutchMax", "LShifterMin",
                               "LShifterMax", "RShifterMin", "RShifterMax", "LClutchForce", "RClutchForce",
                               "LShifterForce", "RShifterForce"}},
                      PosCase{10, {"LClutchMin", "LClutchMax", "LClutchForce"}},
                      PosCase{11, {"LShifterMin", "LShifterMax", "LShifterForce"}},
                      PosCase{12, {"RClutchMin", "RClutchMax", "RClutchForce"}},
                      PosCase{13, {"RShifterMin", "RShifterMax", "RShifterForce"}}, PosCase{5, {}}),
    [](const ::testing::TestParamInfo<PosCase> &info) { return "Axis" + std::to_string(info.param.axis); });

TEST(WheelPage, CalibrationStartsAndFinishesWithTheWheelIdInTheProfile)
{
    WheelWorld w;
    RunChain(w);
    // The profile byte below is 112, which is CalibrationProfile(12, 100).
    w.page->Wheel().SetActiveWheelId(100);
    w.box.Firmware->ClearFrames();
    auto *p = w.page.get();
    p->btnRClutchCalib->click();
    EXPECT_TRUE(w.Dev().Calibrating.load());
    // While one calibration runs, only its own button stays enabled, so it can be clicked again to
    // finish.
    for (QPushButton *b : p->CalibButtons)
        EXPECT_EQ(b->isEnabled(), b == p->btnRClutchCalib) << b->objectName().toStdString();
    p->btnRClutchCalib->click();
    EXPECT_FALSE(w.Dev().Calibrating.load());
    for (QPushButton *b : p->CalibButtons)
        EXPECT_TRUE(b->isEnabled()) << b->objectName().toStdString();
    ASSERT_TRUE(w.WaitFrames(2));
    // Two frames, start and finish, differing only in byte 3 and both carrying the profile in byte
    // 2.
    const std::vector<std::vector<std::uint8_t>> expected = {
        Bytes({0x14, 0x0C, 112, 0x06, 0x00, 0x00, 0x0B, 0x00, 0, 0, 0, 0}),
        Bytes({0x14, 0x0C, 112, 0x07, 0x00, 0x00, 0x0B, 0x00, 0, 0, 0, 0})};
    EXPECT_EQ(Heads(w.Frames()), expected);
    for (const auto &f : w.Frames())
        EXPECT_TRUE(f.Valid) << f.Error.toStdString();
}

TEST(WheelPage, UnplugDuringCalibrationResetsWithoutSending)
{
    WheelWorld w;
    RunChain(w);
    auto *p = w.page.get();
    w.box.Firmware->ClearFrames();
    p->btnLShifterCalib->click();
    // The start frame must have gone out, so calibration is Running before the unplug.
    ASSERT_TRUE(w.WaitFrames(1));
    EXPECT_EQ(p->CalibState(), TFrameWheel::TCalibState::Running);
    w.backend->unplug(w.box.Device);
    ASSERT_TRUE(ProcessUntil([&] { return p->CalibState() == TFrameWheel::TCalibState::Idle; }));
    EXPECT_FALSE(w.Dev().Calibrating.load());
    // Idle again, and nothing to calibrate without a wheel.
    for (QPushButton *b : p->CalibButtons)
        EXPECT_FALSE(b->isEnabled()) << b->objectName().toStdString();
    // Only the start frame was sent; the finish frame is dropped once the device is gone.
    EXPECT_EQ(w.Frames().size(), 1u) << "no ACalibrateFin to a device that is gone";
}

TEST(WheelPage, UnknownSelectionShowsZerosAndSendsNothing)
{
    WheelWorld w;
    w.Plug();
    ASSERT_TRUE(w.WaitFrames(5));
    w.Settle();
    w.box.Firmware->ClearFrames();
    // A selector entry with no matching device behind it, at index 2 after the placeholder and the
    // plugged wheel.
    w.page->SelectorModel().Add("Gone [A3D9]");
    w.page->SelectorModel().SetItemIndex(2);
    w.page->SelectWheel(false);
    EXPECT_EQ(w.Dev().HidDev(), nullptr);
    // With no device, the VID/PID label falls back to zeros.
    EXPECT_EQ(w.page->WheelVIDPID->text(), "0000/0000");
    w.Settle();
    EXPECT_TRUE(w.Frames().empty());
}

// A wireless wheel entered in the device object's table is addressed through the wheel base.
TEST(WheelPage, WirelessWheelUsesTheBaseAndItsId)
{
    WheelWorld w(true, false);
    TFirmwareDevice baseFw = PlugFirmwareDevice(*w.backend, WheelBaseFirmware(0xA3D5));
    TJvHidDevicePtr baseHid;
    ASSERT_TRUE(ProcessUntil([&] {
        for (const auto &d : w.ctl->List())
            if (d->Attributes().ProductID == 0xA3D5)
                baseHid = d;
        return baseHid != nullptr;
    }));
    // A base device with wheel id 100, bound to the plugged base's HID. WheelBaseDevice is set to
    // it, so the page can route wireless wheels through it.
    TWheelBaseDevice base(TDeviceType::typWheelBase, nullptr, 100, false);
    base.SetHidDev(baseHid);
    WheelBaseDevice = &base;
    w.page->Wheel().InsertWheel(100);
    // The selector holds the placeholder plus the inserted wireless wheel.
    ASSERT_EQ(w.page->SelectorModel().Count(), 2);
    w.page->SelectorModel().SetItemIndex(1);
    w.page->SelectWheel(false);
    EXPECT_EQ(w.page->Wheel().ActiveWheelId(), 100);
    // The wheel is reached through the base's HID, not a HID of its own.
    EXPECT_EQ(w.Dev().HidDev(), baseHid);
    EXPECT_EQ(w.page->WheelVIDPID->text(), w.Dev().VPPair());
    // WheelBaseDevice points at the local base, so it is cleared before the base goes out of
    // scope.
    WheelBaseDevice = nullptr;
    base.SetHidDev(nullptr);
}

} // namespace
