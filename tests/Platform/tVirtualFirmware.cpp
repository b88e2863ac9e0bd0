/*
 * Tests a firmware emulated on its own thread, which parses the frames the host writes, acts on
 * them and answers through a report sink. ParseFirmwareFrame and FirmwareCrc are checked directly.
 * TVirtualFirmware is driven with Feed, and its replies are collected by Sink under a mutex and
 * condition variable; the tests wait on Sink, then inspect the listed frames, records and
 * counters. The table of KeepCase rows runs steps (frames, axis sweeps, replugs that build a new
 * firmware on the old one's flash) and compares fields of one read reply with what was sent or
 * with what was there before. The last test reaches the firmware through a virtual HID backend
 * connection.
 */
#include "Platform/uVirtualFirmware.h"
#include "Platform/uVirtualFirmwareDevice.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <thread>
#include <tuple>

namespace {

using Bytes = std::vector<std::uint8_t>;

// Collects what the firmware sends.
struct Sink
{
    std::mutex mutex;
    std::condition_variable cv;
    // Every report received, in arrival order. It is touched only under `mutex`, and `cv` is
    // notified after each append so that waiters recheck their predicate.
    std::vector<Bytes> reports;

    // The returned sink captures `this`, so the Sink must outlive every firmware it is handed to.
    TVirtualFirmware::ReportSink fn()
    {
        return [this](const Bytes &r) {
            std::lock_guard lock(mutex);
            reports.push_back(r);
            cv.notify_all();
        };
    }
    // True once at least `count` reports arrived in total since the Sink was made, not since the
    // call; false when timeoutMs passes first.
    bool waitFor(std::size_t count, int timeoutMs = 5000)
    {
        return waitUntil([&](const std::vector<Bytes> &all) { return all.size() >= count; }, timeoutMs);
    }
    // The predicate runs with the lock held, so it must not call back into this Sink.
    template <typename Pred> bool waitUntil(Pred done, int timeoutMs = 5000)
    {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return done(reports); });
    }
    // A copy taken under the lock, so callers can scan it while the firmware keeps appending.
    std::vector<Bytes> snapshot()
    {
        std::lock_guard lock(mutex);
        return reports;
    }
};

// Pads a frame with zeros to the output report length: 64 unless `len` is given, and 32 for the
// legacy interface.
Bytes Report(Bytes frame, std::size_t len = 64)
{
    frame.resize(len, 0);
    return frame;
}

// The payload length is byte 7 and the payload starts at byte 8; its CRC is appended low byte
// first. For a size-4 frame the CRC covers bytes 8..11 and lands at 12..15, which fits Psize 0x10
// = 8 + 4 + 4 in byte 1.
Bytes WithCrc(Bytes frame)
{
    const std::size_t size = frame[7];
    const auto crc = FirmwareCrc(frame.data() + 8, size);
    for (int i = 0; i < 4; ++i)
        frame.push_back(std::uint8_t(crc >> (8 * i)));
    return frame;
}

void Feed(TVirtualFirmware &fw, const Bytes &report)
{
    // Reaches the firmware the way a host's output report would.
    fw.ReceiveOutputReport(report.data(), report.size());
}

} // namespace

TEST(FirmwareCrc, CheckValues)
{
    const std::string abc = "abc", digits = "123456789";
    EXPECT_EQ(FirmwareCrc(reinterpret_cast<const std::uint8_t *>(abc.data()), abc.size()), 0xCA6598D0u);
    EXPECT_EQ(FirmwareCrc(reinterpret_cast<const std::uint8_t *>(digits.data()), digits.size()), 0x2DFD2D88u);
    // An empty input gives 0, and a null pointer with length 0 must be accepted.
    EXPECT_EQ(FirmwareCrc(nullptr, 0), 0u);
}

TEST(FirmwareFrame, AcceptsAndRefuses)
{
    const auto pedal = PedalFirmware();
    const auto base = WheelBaseFirmware();
    struct Case
    {
        const char *name;
        // Each case is judged against its own profile, since the same bytes can be valid for one
        // device and refused by another.
        const TFirmwareProfile &profile;
        Bytes report;
        bool valid;
    };
    // A read: action 0x00 in byte 3, type in byte 4, request id in byte 5, device code in byte 6,
    // no payload, and 0xFFFFFFFF in the checksum bytes.
    const Bytes read227{0x14, 0x0C, 0x06, 0x00, 0x03, 0xE3, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF};
    // An acknowledgement carries 0x90 in bytes 3 and 4 and the request id it acknowledges in byte
    // 5.
    const Bytes ackF2{0x14, 0x0C, 0x00, 0x90, 0x90, 0xF2, 0x08, 0x00, 0xFF, 0xFF, 0xFF, 0xFF};
    const Bytes axes = WithCrc({0x14, 0x10, 0x00, 0x01, 0xC0, 0x00, 0x08, 0x04, 1, 1, 0, 1});
    Bytes badCrc = axes;
    // Byte 12 is the CRC's low byte (8 header bytes + 4 payload bytes), so one flipped bit breaks
    // only the checksum.
    badCrc[12] ^= 1;
    // 52 payload bytes give Psize 0x40 = 8 + 52 + 4 = 64, which fills the report with no padding
    // left; the checksum is zero.
    Bytes telemetry = {0x14, 0x40, 0x00, 0x09, 0x04, 0x00, 0x00, 52};
    telemetry.resize(8 + 52, 7);
    telemetry.insert(telemetry.end(), {0, 0, 0, 0});
    Bytes padded = Report(read227);
    // The last padding byte made nonzero: padding must be all zeros.
    padded[63] = 1;
    const Bytes centerize{0x14, 0x0C, 0x06, 0x05, 0x00, 0x00, 0x00, 0x00, 0, 0, 0, 0};
    // The centre action has no payload. It is accepted with a zero checksum, but 0xFFFFFFFF, the
    // value a read carries, is refused for it.
    const Bytes centerizeFF{0x14, 0x0C, 0x06, 0x05, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF};
    // Device code 0xFF in byte 6 is accepted by the wheel-base profile and refused by the pedal
    // profile.
    const Bytes firstVersion{0x14, 0x0C, 0x0B, 0x00, 0x00, 0xE0, 0xFF, 0x00, 0xFF, 0xFF, 0xFF, 0xFF};

    const Case cases[] = {
        {"read request", base, Report(read227), true},
        {"acknowledgement", pedal, Report(ackF2), true},
        {"write with CRC", pedal, Report(axes), true},
        {"telemetry, checksum 0, Obj 0", pedal, Report(telemetry), true},
        {"empty action, checksum 0", base, Report(centerize), true},
        {"wheel-base first version read, Obj 0xFF", base, Report(firstVersion), true},
        {"bad CRC", pedal, Report(badCrc), false},
        {"empty action with 0xFFFFFFFF", base, Report(centerizeFF), false},
        {"read request for another device", pedal, Report(read227), false},
        {"Obj 0xFF on the pedals", pedal, Report(firstVersion), false},
        {"short report", pedal, Bytes(ackF2.begin(), ackF2.end() - 1), false},
        {"not padded to the output length", pedal, ackF2, false},
        {"report id", pedal, Report(Bytes{0x15, 0x0C, 0, 0x90, 0x90, 0xF2, 8, 0, 0xFF, 0xFF, 0xFF, 0xFF}),
         false},
        {"Psize disagrees with Size", pedal,
         Report(Bytes{0x14, 0x0D, 0, 0x90, 0x90, 0xF2, 8, 0, 0xFF, 0xFF, 0xFF, 0xFF}), false},
        {"padding not zero", base, padded, false},
    };
    for (const auto &c : cases) {
        // On a mismatch the parser's Error text is printed, showing why a frame was refused.
        const auto f = ParseFirmwareFrame(c.report.data(), c.report.size(), c.profile);
        EXPECT_EQ(f.Valid, c.valid) << c.name << ": " << f.Error.toStdString();
    }
}

TEST(VirtualFirmware, AnswersReadsStoresWritesRecordsAcks)
{
    Sink sink; // first, so the firmware thread has stopped before it goes
    TVirtualFirmware fw(PedalFirmware());
    fw.SetReportSink(sink.fn());
    // These four bytes become the payload of the version read's reply.
    fw.SetVersion({1, 2, 3, 4});

    // A read of type 0x00 with id 0xF1, answered with the version.
    Feed(fw, Report({0x14, 0x0C, 0x00, 0x00, 0x00, 0xF1, 0x08, 0x00, 0xFF, 0xFF, 0xFF, 0xFF}));
    // A write of record 0xC0 with the payload 1, 0, 1, 1; a write gets no reply.
    Feed(fw, Report(WithCrc({0x14, 0x10, 0x00, 0x01, 0xC0, 0x00, 0x08, 0x04, 1, 0, 1, 1})));
    // A read of 0xC0 with id 0xF7, answered with what the write stored.
    Feed(fw, Report({0x14, 0x0C, 0x00, 0x00, 0xC0, 0xF7, 0x08, 0x00, 0xFF, 0xFF, 0xFF, 0xFF}));
    // An acknowledgement of 0xF1, which is listed and not answered.
    Feed(fw, Report({0x14, 0x0C, 0x00, 0x90, 0x90, 0xF1, 0x08, 0x00, 0xFF, 0xFF, 0xFF, 0xFF}));
    Feed(fw, Report({0x14, 0x0C, 0x00, 0x00, 0xC1, 0xF8, 0x08, 0x00, 0xFF, 0xFF, 0xFF, 0xFE})); // bad

    ASSERT_TRUE(sink.waitFor(2));
    const auto reports = sink.snapshot();
    // Exactly two replies: the acknowledgement and the frame with the wrong checksum get none.
    ASSERT_EQ(reports.size(), 2u);
    // Reply layout: 0x41, the request type, the request id, then the payload, padded to 64.
    EXPECT_EQ(reports[0], Report({0x41, 0x00, 0xF1, 1, 2, 3, 4}));
    EXPECT_EQ(reports[1], Report({0x41, 0xC0, 0xF7, 1, 0, 1, 1}));

    const auto frames = fw.Frames();
    // All five frames are listed in the order fed, the invalid one included.
    ASSERT_EQ(frames.size(), 5u);
    EXPECT_FALSE(frames[4].Valid);
    const auto acks = fw.FramesWith(FirmwareAction::Ack);
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0].RequestID, 0xF1);
    EXPECT_EQ(acks[0].Obj, 8);
    // Record 0xC1, slot 0 was never written and reads as 18 zero bytes.
    EXPECT_EQ(fw.Record(0xC1, 0), Bytes(18, 0));
}

// A frame is listed once the firmware has acted on it, and its answer comes after it: whoever sees a
// write listed reads what it wrote, and whoever gets an answer finds the read that asked listed.
TEST(VirtualFirmware, AFrameIsListedOnceActedOnAndBeforeItsAnswer)
{
    // Each round feeds two frames, so 2 * kRounds frames are listed in the end.
    constexpr int kRounds = 500;
    Sink sink; // first, so the firmware thread has stopped before it goes
    TVirtualFirmware fw(PedalFirmware());
    std::atomic<int> answersBeforeTheirRead{0};
    // This wrapper runs whenever the firmware sends a reply. It checks at once (timeout 0) that a
    // valid read with the reply's id (byte 2) is already listed, and counts each reply that
    // arrives before its read.
    fw.SetReportSink([&, collect = sink.fn()](const Bytes &r) {
        const auto readListed = [&](const std::vector<TFirmwareFrame> &all) {
            // Searched from the newest frame, since request ids repeat every 200 rounds.
            return std::any_of(all.rbegin(), all.rend(), [&](const TFirmwareFrame &f) {
                return f.Valid && f.Action == FirmwareAction::Read && f.RequestID == r[2];
            });
        };
        if (!fw.WaitForFrames(readListed, 0))
            ++answersBeforeTheirRead;
        collect(r);
    });
    // Round i writes i (two bytes) into record C0, then reads it back with request id i % 200 + 1.
    std::atomic<int> unwrittenWhenListed{0};
    std::thread watcher([&] {
        for (int i = 1; i <= kRounds; ++i) {
            const auto writeListed = [&](const std::vector<TFirmwareFrame> &all) {
                // Once round i's write is listed there are at least 2i - 1 frames: i - 1 full
                // rounds plus that write. For i = 3 this waits for 5.
                return all.size() >= std::size_t(2 * i - 1);
            };
            if (!fw.WaitForFrames(writeListed, 10000))
                return;
            const Bytes rec = fw.Record(0xC0, 0);
            // The first two bytes, low byte first, hold the last round written. The value must be
            // at least i, not equal to it, because later rounds may already have written; round
            // 300 is stored as 0x2C, 0x01.
            if (rec.size() < 2 || (rec[0] | rec[1] << 8) < i)
                ++unwrittenWhenListed;
        }
    });
    for (int i = 1; i <= kRounds; ++i) {
        // Round i's write of record 0xC0: i low byte, i high byte, 1, 1, followed by its CRC.
        Feed(fw, Report(WithCrc({0x14, 0x10, 0x00, 0x01, 0xC0, 0x00, 0x08, 0x04, std::uint8_t(i),
                                 std::uint8_t(i >> 8), 1, 1})));
        // The request id cycles through 1..200: round 199 uses 200, round 200 uses 1 again.
        Feed(fw, Report({0x14, 0x0C, 0x00, 0x00, 0xC0, std::uint8_t(i % 200 + 1), 0x08, 0x00, 0xFF, 0xFF,
                         0xFF, 0xFF}));
    }
    // Joined before the checks, so every miss the watcher counted is in.
    watcher.join();
    ASSERT_TRUE(sink.waitFor(kRounds, 20000));
    EXPECT_EQ(fw.Frames().size(), std::size_t(2 * kRounds));
    EXPECT_EQ(unwrittenWhenListed, 0);
    EXPECT_EQ(answersBeforeTheirRead, 0);
}

TEST(VirtualFirmware, WheelBaseAnswersStoreAndLoad)
{
    Sink sink; // first, so the firmware thread has stopped before it goes
    TVirtualFirmware fw(WheelBaseFirmware());
    fw.SetReportSink(sink.fn());
    // Store (action 0x03, type 0x07) with id 0xFE; its reply echoes type and id with no payload.
    Feed(fw, Report({0x14, 0x0C, 0x0B, 0x03, 0x07, 0xFE, 0x00, 0x00, 0, 0, 0, 0}));
    // Load (action 0x02) with id 0xFE; its reply must carry 0xFE as both the kind and the id.
    Feed(fw, Report({0x14, 0x0C, 0x06, 0x02, 0x00, 0xFE, 0x00, 0x00, 0, 0, 0, 0}));
    Feed(fw, Report({0x14, 0x0C, 0x06, 0x05, 0x00, 0x00, 0x00, 0x00, 0, 0, 0, 0})); // centre: no reply
    ASSERT_TRUE(sink.waitFor(2));
    const auto reports = sink.snapshot();
    EXPECT_EQ(reports[0], Report({0x41, 0x07, 0xFE}));
    EXPECT_EQ(reports[1], Report({0x41, 0xFE, 0xFE}));
    // The centre frame is listed once even though it gets no reply.
    EXPECT_EQ(fw.FramesWith(0x05).size(), 1u);
}

TEST(VirtualFirmware, WheelBaseVariants)
{
    Sink sink; // first, so the firmware thread has stopped before it goes
    // Interface 2: every reply one byte further on.
    TVirtualFirmware intf2(WheelBaseInterface2Firmware());
    intf2.SetReportSink(sink.fn());
    Feed(intf2, Report({0x14, 0x0C, 0x0B, 0x00, 0x00, 0xE0, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF}));
    ASSERT_TRUE(sink.waitFor(1));
    // With interface 2's lead byte the layout becomes 0x41, 0x00, type, id, payload. The version
    // 1, 0, 2, 7 is one that no SetVersion call set here.
    EXPECT_EQ(sink.snapshot()[0], Report({0x41, 0x00, 0x00, 0xE0, 1, 0, 2, 7}));

    // The legacy interface takes 32-byte reports only.
    TVirtualFirmware legacy(LegacyWheelBaseFirmware());
    // The same read padded to 64 is refused and padded to 32 is accepted; both are listed. No sink
    // is set for this firmware.
    Feed(legacy, Report({0x14, 0x0C, 0x0B, 0x00, 0x00, 0xE0, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF}));
    Feed(legacy, Report({0x14, 0x0C, 0x0B, 0x00, 0x00, 0xE0, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF}, 32));
    const auto frames = legacy.Frames();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_FALSE(frames[0].Valid);
    EXPECT_TRUE(frames[1].Valid);
    // The device spec built from this profile announces the same 32-byte output length.
    EXPECT_EQ(FirmwareDeviceSpec(LegacyWheelBaseFirmware()).outputReportLength, 32);
}

TEST(VirtualFirmware, DropsAndDelaysReplies)
{
    Sink sink; // first, so the firmware thread has stopped before it goes
    TVirtualFirmware fw(ButtonBoxFirmware());
    fw.SetReportSink(sink.fn());
    const Bytes version = Report({0x14, 0x0C, 0x00, 0x00, 0x00, 0xF1, 0x0B, 0x00, 0xFF, 0xFF, 0xFF, 0xFF});
    const Bytes conf = Report({0x14, 0x0C, 0x00, 0x00, 0x01, 0xF2, 0x0B, 0x00, 0xFF, 0xFF, 0xFF, 0xFF});

    // One reply dropped by count and one by request id; RepliesDropped counts both, giving 2.
    fw.DropNextReplies(1);
    fw.DropRepliesTo(0xF2);
    Feed(fw, version); // dropped: the next one
    Feed(fw, conf);    // dropped: its id
    Feed(fw, version); // answered
    ASSERT_TRUE(sink.waitFor(1));
    EXPECT_EQ(fw.RepliesDropped(), 2u);

    // The 0xF2 id is no longer dropped, so the next conf reply is subject only to the delay.
    fw.DropRepliesTo(0xF2, false);
    fw.SetReplyDelayMs(60'000); // held back far beyond the test
    Feed(fw, conf);
    fw.SendReport(Report({0x41, 0xAA}));
    // The version reply from before and the directly sent report arrive; the conf reply is still
    // held back.
    ASSERT_TRUE(sink.waitFor(2));
    const auto reports = sink.snapshot();
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[1][1], 0xAA) << "the delayed reply must not overtake";
}

TEST(VirtualFirmware, StreamsLiveReportsAndDebugText)
{
    Sink sink; // first, so the firmware thread has stopped before it goes
    TVirtualFirmware fw(PedalFirmware());
    fw.SetReportSink(sink.fn());
    fw.SetLiveData({0x10, 0x20});
    // Live reports keep going out until StopStream; five are awaited.
    fw.StartStream(1000);
    ASSERT_TRUE(sink.waitFor(5));
    fw.StopStream();
    const auto live = sink.snapshot();
    // Each live report is 0x01 followed by the live data and padded to 64: here 0x01, 0x10, 0x20,
    // zeros.
    for (const auto &r : live) {
        ASSERT_EQ(r.size(), 64u);
        EXPECT_EQ(r[0], 0x01);
        EXPECT_EQ(r[1], 0x10);
        EXPECT_EQ(r[2], 0x20);
    }
    EXPECT_GE(fw.LiveReportsSent(), 5u);

    // A live report already on its way when the stream stopped may still come first.
    const auto before = static_cast<std::ptrdiff_t>(sink.snapshot().size());
    const auto isText = [](const Bytes &r) { return r[0] == 0x41; };
    fw.SendDebugText("hi");
    ASSERT_TRUE(sink.waitUntil(
        [&](const std::vector<Bytes> &all) { return std::any_of(all.begin() + before, all.end(), isText); }));
    const auto all = sink.snapshot();
    const auto it = std::find_if(all.begin() + before, all.end(), isText);
    ASSERT_NE(it, all.end());
    // Debug text goes out as 0x41, 0x00, 0xCC, then its characters.
    EXPECT_EQ(Bytes(it->begin(), it->begin() + 5), (Bytes{0x41, 0x00, 0xCC, 'h', 'i'}));
}

// The shifter's position request starts a stream of position replies, each with the record as it
// is then, until the request id is acknowledged.
TEST(VirtualFirmware, PositionStreamRunsUntilAcknowledged)
{
    Sink sink; // first, so the firmware thread has stopped before it goes
    TVirtualFirmware fw(ShifterFirmware());
    fw.SetReportSink(sink.fn());
    // Record 2, slot 0: six 16-bit values, low byte first.
    fw.SetRecord(2, 0, {1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0});
    // A read of record 0x02 with id 0xF3 is answered over and over, not once; three replies are
    // awaited.
    Feed(fw, Report({0x14, 0x0C, 0x00, 0x00, 0x02, 0xF3, 0x06, 0x00, 0xFF, 0xFF, 0xFF, 0xFF}));
    ASSERT_TRUE(sink.waitFor(3));
    EXPECT_EQ(fw.ReplyStreams(), std::set<std::uint8_t>{0xF3});
    fw.SetRecord(2, 0, {9, 0, 9, 0, 3, 0, 4, 0, 5, 0, 6, 0});
    const std::size_t before = sink.snapshot().size();
    // Two more replies are awaited, so that the last one was built after the record changed even
    // if one was already on its way.
    ASSERT_TRUE(sink.waitFor(before + 2));
    EXPECT_EQ(sink.snapshot().back(), Report({0x41, 0x02, 0xF3, 9, 0, 9, 0, 3, 0, 4, 0, 5, 0, 6, 0}));
    EXPECT_EQ(sink.snapshot().front(), Report({0x41, 0x02, 0xF3, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0}));

    // Acknowledging 0xF3 ends the stream, and the stream must be gone by the time Feed returns.
    Feed(fw, Report({0x14, 0x0C, 0x00, 0x90, 0x90, 0xF3, 0x06, 0x00, 0xFF, 0xFF, 0xFF, 0xFF}));
    EXPECT_TRUE(fw.ReplyStreams().empty());
    // Replies go out in order: behind two version replies asked for after the acknowledgement no
    // position reply follows.
    const Bytes versionRead =
        Report({0x14, 0x0C, 0x00, 0x00, 0x00, 0xF1, 0x06, 0x00, 0xFF, 0xFF, 0xFF, 0xFF});
    Feed(fw, versionRead);
    Feed(fw, versionRead);
    const auto isVersion = [](const Bytes &r) { return r[1] == 0x00; };
    // Up to 500 rounds, each waiting at most 10 ms for one more report, until both version replies
    // are in.
    ASSERT_TRUE(sink.waitFor(1) && [&] {
        for (int i = 0; i < 500; ++i) {
            const auto all = sink.snapshot();
            if (std::count_if(all.begin(), all.end(), isVersion) == 2)
                return true;
            sink.waitFor(all.size() + 1, 10);
        }
        return false;
    }());
    const auto all = sink.snapshot();
    const auto first = std::find_if(all.begin(), all.end(), isVersion);
    // From the first version reply on there is nothing else, so no position reply followed the
    // acknowledgement.
    EXPECT_TRUE(std::all_of(first, all.end(), isVersion));

    // A read of another kind streams nothing.
    Feed(fw, Report({0x14, 0x0C, 0x00, 0x00, 0x01, 0xF2, 0x06, 0x00, 0xFF, 0xFF, 0xFF, 0xFF}));
    EXPECT_TRUE(fw.ReplyStreams().empty());
}

// While a calibration runs the device reports the range its axis went through, with the start's
// request type as the reply kind and its request id; the range follows the axis as it moves.
TEST(VirtualFirmware, CalibrationReportsTheRangeAsTheAxisSweeps)
{
    // Per case: the start (action 0x06) and finish (action 0x07) frames, the live report's length,
    // and the byte offset of the calibrated axis's 32-bit value.
    const struct
    {
        const char *name;
        TFirmwareProfile profile;
        Bytes start, finish;
        std::size_t liveSize, offset;
    } cases[] = {
        {"pedals, clutch", PedalFirmware(),
         Report({0x14, 0x0C, 0x03, 0x06, 0x2E, 0xFC, 0x08, 0x00, 0, 0, 0, 0}),
         Report({0x14, 0x0C, 0x03, 0x07, 0x00, 0xFC, 0x08, 0x00, 0, 0, 0, 0}), 16, 12},
        {"handbrake", HandbrakeFirmware(),
         Report({0x14, 0x0C, 0x00, 0x06, 0x1E, 0x00, 0x07, 0x00, 0, 0, 0, 0}),
         Report({0x14, 0x0C, 0x00, 0x07, 0x00, 0x00, 0x07, 0x00, 0, 0, 0, 0}), 4, 0},
        {"pedals behind a wheel base, handbrake axis", WheelBaseFirmware(),
         Report({0x14, 0x0C, 0x04, 0x06, 0x2E, 0xFC, 0x08, 0x00, 0, 0, 0, 0}),
         Report({0x14, 0x0C, 0x04, 0x07, 0x00, 0xFC, 0x08, 0x00, 0, 0, 0, 0}), 40, 24},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Sink sink; // first, so the firmware thread has stopped before it goes
        TVirtualFirmware fw(c.profile);
        fw.SetReportSink(sink.fn());
        // Puts v low byte first at the axis offset of an otherwise zero live report: 30000 =
        // 0x7530 becomes 0x30, 0x75, 0, 0.
        const auto live = [&](std::uint32_t v) {
            Bytes data(c.liveSize, 0);
            for (int i = 0; i < 4; ++i)
                data[c.offset + std::size_t(i)] = std::uint8_t(v >> (8 * i));
            fw.SetLiveData(data);
        };
        // The last calibration report so far carries min..max.
        const auto reports = [&](std::uint16_t min, std::uint16_t max) {
            // Kind and id are the start frame's bytes 4 and 5; min and max follow, low byte first,
            // each cut to 16 bits.
            const Bytes expected =
                Report({0x41, c.start[4], c.start[5], std::uint8_t(min), std::uint8_t(min >> 8),
                        std::uint8_t(max), std::uint8_t(max >> 8)});
            return sink.waitUntil(
                [&](const std::vector<Bytes> &all) { return !all.empty() && all.back() == expected; });
        };
        // The axis is at 30000 before the start, so the first range is 30000..30000.
        live(30000);
        Feed(fw, c.start);
        EXPECT_TRUE(fw.Calibrating());
        EXPECT_TRUE(reports(30000, 30000));
        live(21000);
        EXPECT_TRUE(reports(21000, 30000));
        live(25000); // inside the range: no change
        live(47000);
        EXPECT_TRUE(reports(21000, 47000));
        Feed(fw, c.finish);
        // The finish frame ends the calibration.
        EXPECT_FALSE(fw.Calibrating());
    }
}

namespace {

// A frame, a sweep of the emulated axis or a replug as one step of a case.
struct Step
{
    Bytes frame;                  // the host sends it
    std::vector<Bytes> live = {}; // the live report takes these in turn (the axis moves)
    // Neither: the device is unplugged and plugged in again.
};

// A step with neither a frame nor live data is the replug.
const Step Replug{};

// A payload-less command (calibration, load, restart): checksum 0.
Step Action(int profileId, int action, int type, int requestId, int obj)
{
    // Psize 12 with size 0 and a zero checksum; the action goes in byte 3 and the type in byte 4.
    return {Report({0x14, 0x0C, std::uint8_t(profileId), std::uint8_t(action), std::uint8_t(type),
                    std::uint8_t(requestId), std::uint8_t(obj), 0x00, 0, 0, 0, 0})};
}

// Live reports of `size` bytes whose 32-bit value at `offset` (the calibrated axis) takes the values
// in turn.
Step Sweep(std::size_t size, std::size_t offset, std::initializer_list<std::uint32_t> values)
{
    Step step;
    for (std::uint32_t v : values) {
        Bytes live(size, 0);
        // Each value is written low byte first at `offset`: Sweep(16, 8, {30000}) gives bytes
        // 8..11 = 0x30, 0x75, 0, 0.
        for (int i = 0; i < 4; ++i)
            live[offset + std::size_t(i)] = std::uint8_t(v >> (8 * i));
        step.live.push_back(live);
    }
    return step;
}

// A range as the calibrated range and the manual range carry it: Min, Max, low byte first.
Bytes Range(std::uint16_t min, std::uint16_t max)
{
    // Range(1000, 60000) gives 0xE8, 0x03, 0x60, 0xEA.
    return {std::uint8_t(min), std::uint8_t(min >> 8), std::uint8_t(max), std::uint8_t(max >> 8)};
}

Step Write(int profileId, int type, int obj, const Bytes &payload)
{
    // Psize is 8 + payload + 4, so a 52-byte record gives 64 and fills the report. The action is
    // 0x01, the request id 0, and the CRC follows.
    Bytes f{0x14,
            std::uint8_t(8 + payload.size() + 4),
            std::uint8_t(profileId),
            0x01,
            std::uint8_t(type),
            0x00,
            std::uint8_t(obj),
            std::uint8_t(payload.size())};
    f.insert(f.end(), payload.begin(), payload.end());
    return {Report(WithCrc(f))};
}

Step Store(int slot, int requestId)
{
    // Action 0x03, type 0x07, with the slot in byte 2 and the request id in byte 5; there is no
    // payload and the checksum is zero.
    return {Report(
        {0x14, 0x0C, std::uint8_t(slot), 0x03, 0x07, std::uint8_t(requestId), 0x00, 0x00, 0, 0, 0, 0})};
}

Bytes ReadRequest(int profileId, int type, int requestId, int obj)
{
    // Action 0x00 with 0xFFFFFFFF where the checksum goes, as every read here has.
    return Report({0x14, 0x0C, std::uint8_t(profileId), 0x00, std::uint8_t(type), std::uint8_t(requestId),
                   std::uint8_t(obj), 0x00, 0xFF, 0xFF, 0xFF, 0xFF});
}

// Bytes first, first + 1, ... (a record whose every field is told apart).
Bytes Pattern(std::size_t size, std::uint8_t first)
{
    Bytes b(size);
    for (std::size_t i = 0; i < size; ++i)
        b[i] = std::uint8_t(first + i);
    return b;
}

struct Field
{
    // A named byte range of a reply payload, used both to build records and to compare them.
    const char *name;
    std::size_t offset;
    std::size_t length;
};

// A zero record with the given fields taken from a pattern, as the program's builders send them.
Bytes Carrying(std::size_t size, std::initializer_list<Field> fields)
{
    // Each carried byte is 0xA0 plus its offset, so a byte landing elsewhere shows. TravelRanges
    // in 52 bytes carries 0xA4..0xCD at 4..45, and the rest stays zero.
    const Bytes pattern = Pattern(size, 0xA0);
    Bytes b(size, 0);
    for (const Field &f : fields)
        std::copy_n(pattern.begin() + std::ptrdiff_t(f.offset), f.length,
                    b.begin() + std::ptrdiff_t(f.offset));
    return b;
}

Bytes Slice(const Bytes &b, const Field &f)
{
    // A reply too short for the field gives an empty slice, which compares unequal to any expected
    // bytes.
    if (b.size() < f.offset + f.length)
        return {};
    return {b.begin() + std::ptrdiff_t(f.offset), b.begin() + std::ptrdiff_t(f.offset + f.length)};
}

// CalRpt, TravelRanges and ShapingTail cover the whole 52-byte curve record: 4 + 42 + 6.
const Field CalRpt{"CalRpt", 0, 4};
const Field TravelRanges{"TravelRanges", 4, 42};
const Field ShapingTail{"RBuf_Count, InitAxisMin, InitAxisMax", 46, 6};
const Field MotorRecord{"TMotorConfig", 0, 33};
const Field JoystickRecord{"TJoystickConfig", 0, 48};
const Field GeneralRecord{"TGeneralConfig", 0, 6};
// FOCLimits, FOCMeasured and FOCShunt cover the 34-byte FOC record: 12 + 18 + 4.
const Field FOCLimits{"MinPhaseVolLimit, MaxPhaseVolLimit, VolSensorAlign", 0, 12};
const Field FOCMeasured{"PolePairs .. LdLqDiff", 12, 18};
const Field FOCShunt{"ShuntResistor", 30, 4};
const Field ProfileRecord{"TWheelBaseConfig", 0, 50};
const Field ShifterRecord{"TShifterConfig", 0, 34};
const Field VersionRecord{"TVersionReport", 0, 4};

// One case: what the device holds as it came, what the host does, one read, and then the fields
// that must hold the bytes the host sent and those that must read as before; with `replugToo`, the
// same again after a replug.
struct KeepCase
{
    const char *name;
    // Builds the profile for `productId`, so one firmware kind can appear as different products.
    TFirmwareProfile (*profile)(std::uint16_t);
    std::uint16_t productId;
    std::vector<std::tuple<int, int, Bytes>> stored; // kind, slot, record
    std::vector<Step> steps;
    Bytes read;
    // Fields whose reply bytes must equal the given bytes exactly.
    std::vector<std::pair<Field, Bytes>> holds;
    // Fields compared with the same read made before any step; that read happens only when this
    // list is not empty.
    std::vector<Field> kept;
    bool replugToo = false;
    std::optional<std::uint8_t> storedObj = {}; // the device code of `stored` (none: the device's own)
};

std::vector<KeepCase> KeepCases()
{
    // Only the travel points carry bytes; the cases expect the device to take them and leave
    // CalRpt and the shaping tail unchanged.
    const Bytes curveUpload = Carrying(52, {TravelRanges});
    // Only the shaping tail carries bytes; CalRpt and the travel ranges must stay as they were.
    const Bytes prefsShaping = Carrying(52, {ShapingTail});
    const Bytes motor = Pattern(33, 0xA0);
    const Bytes profile = Pattern(50, 0xA0);
    // The limits and the shunt carry bytes, while the measured values are zero and must not
    // overwrite what the device holds.
    const Bytes foc = Carrying(34, {FOCLimits, FOCShunt});
    const Bytes shifter = Pattern(34, 0xA0);
    // Four curve records of kind 1 in slots 1..4, starting at 0x10..0x40, so a read from the wrong
    // slot shows.
    const std::vector<std::tuple<int, int, Bytes>> pedalCurves = {{1, 1, Pattern(52, 0x10)},
                                                                  {1, 2, Pattern(52, 0x20)},
                                                                  {1, 3, Pattern(52, 0x30)},
                                                                  {1, 4, Pattern(52, 0x40)}};
    // Slot 11 holds the motor, joystick, general and FOC records; the profile records of kind 0x03
    // sit in slots 6 and 7.
    const std::vector<std::tuple<int, int, Bytes>> baseRecords = {
        {0x02, 11, Pattern(33, 0x10)}, {0x01, 11, Pattern(48, 0x10)}, {0x06, 11, Pattern(6, 0x10)},
        {0xFD, 11, Pattern(34, 0x10)}, {0x03, 6, Pattern(50, 0x10)},  {0x03, 7, Pattern(50, 0x20)}};
    // In several cases the write names one index in byte 2 and the read another (the motor written
    // for 6 is read from 11), so the firmware decides which stored record an index reaches.
    return {
        {"PedalCurveUploadTakesThePointsOnly",
         PedalFirmware,
         0x8000,
         pedalCurves,
         {Write(2, 0x00, 8, curveUpload)},
         ReadRequest(2, 0x01, 0xF4, 8),
         {{TravelRanges, Slice(curveUpload, TravelRanges)}},
         {CalRpt, ShapingTail}},
        {"PedalPreferencesReachEveryAxisCurve",
         PedalFirmware,
         0x8000,
         pedalCurves,
         {Write(0, 0xF9, 8, prefsShaping)},
         ReadRequest(3, 0x01, 0xF5, 8),
         {{ShapingTail, Slice(prefsShaping, ShapingTail)}},
         {CalRpt, TravelRanges}},
        {"PedalCurveSurvivesAReplug",
         PedalFirmware,
         0x8000,
         pedalCurves,
         {Write(1, 0x00, 8, curveUpload), Replug},
         ReadRequest(1, 0x01, 0xF3, 8),
         {{TravelRanges, Slice(curveUpload, TravelRanges)}},
         {CalRpt, ShapingTail}},
        {"HandbrakeCurveUploadTakesThePointsOnly",
         HandbrakeFirmware,
         0xA3DE,
         {{1, 0, Pattern(52, 0x10)}},
         {Write(4, 0x00, 7, curveUpload)},
         ReadRequest(0, 0x01, 0xF2, 7),
         {{TravelRanges, Slice(curveUpload, TravelRanges)}},
         {CalRpt, ShapingTail}},
        {"HandbrakePreferencesReachTheCurve",
         HandbrakeFirmware,
         0xA3DE,
         {{1, 0, Pattern(52, 0x10)}},
         {Write(0, 0xF9, 7, prefsShaping)},
         ReadRequest(0, 0x01, 0xF2, 7),
         {{ShapingTail, Slice(prefsShaping, ShapingTail)}},
         {CalRpt, TravelRanges}},
        {"MotorWrittenForIndexPlus6IsReadFromSlot11",
         WheelBaseFirmware,
         0xA3D6,
         baseRecords,
         {Write(6, 0x02, 0, motor)},
         ReadRequest(11, 0x02, 0xE2, 0),
         {{MotorRecord, motor}},
         {}},
        {"MotorStoredIntoSlot11SurvivesAReplug",
         WheelBaseFirmware,
         0xA3D6,
         baseRecords,
         {Write(7, 0x02, 0, motor), Store(11, 254), Replug},
         ReadRequest(11, 0x02, 0xE2, 0),
         {{MotorRecord, motor}},
         {}},
        {"JoystickWrittenForIndexPlus6IsReadFromSlot11",
         WheelBaseFirmware,
         0xA3D6,
         baseRecords,
         {Write(9, 0x01, 0, Pattern(48, 0xA0))},
         ReadRequest(11, 0x01, 0xE1, 0),
         {{JoystickRecord, Pattern(48, 0xA0)}},
         {}},
        {"GeneralRecordIsOneForEveryIndex",
         WheelBaseFirmware,
         0xA3D6,
         baseRecords,
         {Write(8, 0x06, 0, Pattern(6, 0xA0))},
         ReadRequest(6, 0x06, 0xE6, 0),
         {{GeneralRecord, Pattern(6, 0xA0)}},
         {}},
        {"FOCWriteKeepsTheMeasuredValues",
         WheelBaseFirmware,
         0xA3D6,
         baseRecords,
         {Write(0, 0xFD, 0, foc)},
         ReadRequest(11, 0xFD, 0xE9, 0),
         {{FOCLimits, Slice(foc, FOCLimits)}, {FOCShunt, Slice(foc, FOCShunt)}},
         {FOCMeasured}},
        {"UserProfileStoredIntoSlot10SurvivesAReplug",
         WheelBaseFirmware,
         0xA3D6,
         baseRecords,
         {Write(10, 0x03, 0, profile), Store(10, 253), Replug},
         ReadRequest(10, 0x03, 0xE3, 0),
         {{ProfileRecord, profile}},
         {}},
        {"StoredProfileSurvivesAReplug",
         WheelBaseFirmware,
         0xA3D6,
         baseRecords,
         {Write(6, 0x03, 0, profile), Store(6, 253), Replug},
         ReadRequest(6, 0x03, 0xE3, 0),
         {{ProfileRecord, profile}},
         {}},
        {"ProfileWrittenButNotStoredIsGoneAfterAReplug",
         WheelBaseFirmware,
         0xA3D6,
         baseRecords,
         {Write(6, 0x03, 0, profile), Write(7, 0x03, 0, profile), Store(6, 253), Replug},
         ReadRequest(7, 0x03, 0xE3, 0),
         {},
         {ProfileRecord}},
        {"BaseAnswersTheShifterVersionRequest",
         WheelBaseFirmware,
         0xA3D5,
         baseRecords,
         {},
         ReadRequest(0, 0x00, 0xF1, 6),
         {{VersionRecord, {1, 0, 2, 7}}},
         {}},
        {"BaseKeepsTheShifterRecordWritten",
         WheelBaseFirmware,
         0xA3D5,
         baseRecords,
         {Write(0, 0x00, 6, shifter)},
         ReadRequest(0, 0x01, 0xF2, 6),
         {{ShifterRecord, shifter}},
         {}},

        // The manual range is the axis's calibrated range; the curve Save and the preferences'
        // write change the same record and leave it.
        {"PedalManualRangeIsWhatTheCurveReads",
         PedalFirmware,
         0x8000,
         pedalCurves,
         {Write(1, 0xC2, 8, Range(1000, 60000))},
         ReadRequest(1, 0x01, 0xF3, 8),
         {{CalRpt, Range(1000, 60000)}},
         {TravelRanges, ShapingTail},
         true},
        {"PedalManualRangeOfOneAxisLeavesTheOthers",
         PedalFirmware,
         0x8000,
         pedalCurves,
         {Write(1, 0xC2, 8, Range(1000, 60000)), Write(0, 0xC2, 8, Range(5, 6))},
         ReadRequest(2, 0x01, 0xF4, 8),
         {},
         {CalRpt, TravelRanges, ShapingTail},
         true},
        {"PedalManualRangeStaysThroughCurveSaveAndPreferences",
         PedalFirmware,
         0x8000,
         pedalCurves,
         {Write(3, 0xC2, 8, Range(1000, 60000)), Write(3, 0x00, 8, curveUpload),
          Write(0, 0xF9, 8, prefsShaping)},
         ReadRequest(3, 0x01, 0xF5, 8),
         {{CalRpt, Range(1000, 60000)},
          {TravelRanges, Slice(curveUpload, TravelRanges)},
          {ShapingTail, Slice(prefsShaping, ShapingTail)}},
         {},
         true},

        // A calibration's finish keeps the range the axis went through (the brake, RY at 8).
        {"PedalCalibrationKeepsTheSweptRange",
         PedalFirmware,
         0x8000,
         pedalCurves,
         {Action(2, 0x06, 0x2E, 0xFC, 8), Sweep(16, 8, {30000, 12000, 50000, 20000}),
          Action(2, 0x07, 0x00, 0xFC, 8)},
         ReadRequest(2, 0x01, 0xF4, 8),
         {{CalRpt, Range(12000, 50000)}},
         {TravelRanges, ShapingTail},
         true},
        {"PedalCalibrationWithoutFinishKeepsNothing",
         PedalFirmware,
         0x8000,
         pedalCurves,
         {Action(2, 0x06, 0x2E, 0xFC, 8), Sweep(16, 8, {30000, 12000}), Replug,
          Action(2, 0x07, 0x00, 0xFC, 8)},
         ReadRequest(2, 0x01, 0xF4, 8),
         {},
         {CalRpt}},
        {"HandbrakeCalibrationKeepsTheSweptRange",
         HandbrakeFirmware,
         0xA3DE,
         {{1, 0, Pattern(52, 0x10)}},
         {Action(0, 0x06, 0x1E, 0x00, 7), Sweep(4, 0, {40000, 70000, 3000}), Action(0, 0x07, 0x00, 0x00, 7)},
         ReadRequest(0, 0x01, 0xF2, 7),
         {{CalRpt, Range(3000, 65535)}},
         {TravelRanges, ShapingTail},
         true},

        // Pedals behind a wheel base: the base answers for them as the pedals would.
        {"BaseAnswersThePedalVersionRequest",
         WheelBaseFirmware,
         0xA3D6,
         baseRecords,
         {},
         ReadRequest(0, 0x00, 0xF1, 8),
         {{VersionRecord, {1, 0, 2, 7}}},
         {}},
        {"BaseKeepsThePedalDeadZones",
         WheelBaseFirmware,
         0xA3D6,
         baseRecords,
         {Write(0, 0xC1, 8, Pattern(18, 0xA0))},
         ReadRequest(0, 0xC1, 0xF8, 8),
         {{{"TDeadZone", 0, 18}, Pattern(18, 0xA0)}},
         {},
         true},
        {"BasePedalManualRangeIsWhatTheCurveReads",
         WheelBaseFirmware,
         0xA3D6,
         pedalCurves,
         {Write(4, 0xC2, 8, Range(700, 64000))},
         ReadRequest(4, 0x01, 0xF6, 8),
         {{CalRpt, Range(700, 64000)}},
         {TravelRanges, ShapingTail},
         true,
         8},
        {"BasePedalCalibrationKeepsTheSweptRange",
         WheelBaseFirmware,
         0xA3D6,
         pedalCurves,
         {Action(1, 0x06, 0x2E, 0xFC, 8), Sweep(40, 28, {9000, 61000, 4000}), Action(1, 0x07, 0x00, 0xFC, 8)},
         ReadRequest(1, 0x01, 0xF3, 8),
         {{CalRpt, Range(4000, 61000)}},
         {TravelRanges, ShapingTail},
         true,
         8},

        // Load and restart: the base goes back to what it stored; an apply alone is undone.
        {"ProfileAppliedIsUndoneByItsLoad",
         WheelBaseFirmware,
         0xA3D6,
         baseRecords,
         {Write(6, 0x03, 0, profile), Action(6, 0x02, 0x00, 0xFE, 0)},
         ReadRequest(6, 0x03, 0xE3, 0),
         {},
         {ProfileRecord}},
        {"LoadOfAnotherSlotLeavesTheApplyAlone",
         WheelBaseFirmware,
         0xA3D6,
         baseRecords,
         {Write(7, 0x03, 0, profile), Action(6, 0x02, 0x00, 0xFE, 0)},
         ReadRequest(7, 0x03, 0xE3, 0),
         {{ProfileRecord, profile}},
         {}},
        {"ProfileAppliedIsUndoneByARestart",
         WheelBaseFirmware,
         0xA3D6,
         baseRecords,
         {Write(7, 0x03, 0, profile), Action(6, 0xFF, 0x00, 0x00, 0)},
         ReadRequest(7, 0x03, 0xE3, 0),
         {},
         {ProfileRecord}},
        {"HardwareAppliedIsUndoneByARestart",
         WheelBaseFirmware,
         0xA3D6,
         baseRecords,
         {Write(6, 0x02, 0, motor), Action(6, 0xFF, 0x00, 0x00, 0)},
         ReadRequest(11, 0x02, 0xE2, 0),
         {},
         {MotorRecord}},
        {"UserProfileAppliedToAFreshSlotIsGoneAfterARestart",
         WheelBaseFirmware,
         0xA3D6,
         baseRecords,
         {Write(10, 0x03, 0, profile), Action(6, 0xFF, 0x00, 0x00, 0)},
         ReadRequest(10, 0x03, 0xE3, 0),
         {{ProfileRecord, Bytes(50, 0)}},
         {}},
        {"StoredProfileSurvivesLoadAndRestart",
         WheelBaseFirmware,
         0xA3D6,
         baseRecords,
         {Write(6, 0x03, 0, profile), Store(6, 253), Action(6, 0x02, 0x00, 0xFE, 0),
          Action(6, 0xFF, 0x00, 0x00, 0)},
         ReadRequest(6, 0x03, 0xE3, 0),
         {{ProfileRecord, profile}},
         {}},
        {"ShifterBehindTheBaseKeepsItsRecordOverARestart",
         WheelBaseFirmware,
         0xA3D5,
         baseRecords,
         {Write(0, 0x00, 6, shifter), Action(6, 0xFF, 0x00, 0x00, 0)},
         ReadRequest(0, 0x01, 0xF2, 6),
         {{ShifterRecord, shifter}},
         {}},
    };
}

// Googletest prints a failing parameter with this, showing the case name instead of a dump of its
// bytes.
void PrintTo(const KeepCase &c, std::ostream *os)
{
    *os << c.name;
}

// The device under one case; a replug makes a new firmware that starts from the old one's flash.
struct KeepWorld
{
    Sink sink; // first, so the firmware threads have stopped before it goes
    // The live firmware; Start replaces it, and the old one is destroyed only after the new one
    // exists.
    std::unique_ptr<TVirtualFirmware> fw;

    // A firmware given the previous one's flash starts from what that one stored, which is what a
    // replug means here.
    void Start(TFirmwareProfile profile, std::shared_ptr<TFirmwareFlash> flash = {})
    {
        fw = std::make_unique<TVirtualFirmware>(std::move(profile), std::move(flash));
        fw->SetReportSink(sink.fn());
    }

    // The payload of the reply to a read request; empty when none came.
    Bytes Read(const Bytes &request)
    {
        const std::size_t before = sink.snapshot().size();
        // Zero, or one for a profile whose replies carry a lead byte, shifting type, id and
        // payload one byte on.
        const std::size_t lead = fw->Profile().ReplyLead;
        const auto answer = [&](const Bytes &r) {
            // A reply matches when its kind and id equal the request's bytes 4 and 5.
            return r[1 + lead] == request[4] && r[2 + lead] == request[5];
        };
        Feed(*fw, request);
        if (!sink.waitUntil([&](const std::vector<Bytes> &all) {
                return std::any_of(all.begin() + std::ptrdiff_t(before), all.end(), answer);
            }))
            return {};
        const auto all = sink.snapshot();
        const Bytes &r = *std::find_if(all.begin() + std::ptrdiff_t(before), all.end(), answer);
        // The payload runs to the end of the report, padding included, so field offsets index it
        // directly. No reply within the sink's default 5 s gives an empty result.
        return {r.begin() + std::ptrdiff_t(3 + lead), r.end()};
    }
};

class KeepsWhatFirmwareKeeps : public ::testing::TestWithParam<KeepCase>
{
};

} // namespace

TEST_P(KeepsWhatFirmwareKeeps, AfterTheSteps)
{
    const KeepCase &c = GetParam();
    KeepWorld w;
    // The profile is built for the case's product id.
    w.Start(c.profile(c.productId));
    for (const auto &[kind, slot, bytes] : c.stored)
        w.fw->SetStoredRecord(std::uint8_t(kind), std::uint8_t(slot), bytes, c.storedObj);
    const Bytes before = c.kept.empty() ? Bytes{} : w.Read(c.read);
    // Steps run in order: a frame is fed, a sweep sets each live report in turn, and a replug
    // rebuilds the firmware from its flash.
    for (const Step &step : c.steps) {
        if (!step.frame.empty())
            Feed(*w.fw, step.frame);
        else if (!step.live.empty())
            for (const Bytes &live : step.live)
                w.fw->SetLiveData(live);
        else
            w.Start(w.fw->Profile(), w.fw->Flash());
    }
    for (const char *when : {"after the steps", "after a replug"}) {
        const Bytes after = w.Read(c.read);
        ASSERT_FALSE(after.empty()) << "no reply to the read " << when;
        for (const auto &[field, bytes] : c.holds)
            EXPECT_EQ(Slice(after, field), bytes) << field.name << " must hold what was sent " << when;
        for (const Field &field : c.kept)
            EXPECT_EQ(Slice(after, field), Slice(before, field))
                << field.name << " must be as before " << when;
        // Without replugToo only the first read is checked; otherwise the device is replugged and
        // the same checks run again.
        if (!c.replugToo)
            break;
        w.Start(w.fw->Profile(), w.fw->Flash());
    }
}

INSTANTIATE_TEST_SUITE_P(Table, KeepsWhatFirmwareKeeps, ::testing::ValuesIn(KeepCases()),
                         [](const ::testing::TestParamInfo<KeepCase> &info) {
                             // Names must be unique and plain identifiers; the case names are.
                             return std::string(info.param.name);
                         });

TEST(FirmwareBinding, AnswersThroughTheVirtualDevice)
{
    VirtualHidBackend backend;
    // Plugs an emulated pedal device into the backend; the returned parts give access to the
    // firmware, the device and the binding between them.
    auto d = PlugFirmwareDevice(backend, PedalFirmware());
    d.Firmware->SetVersion({2, 0, 1, 5});
    const auto info = backend.identify(backend.enumerate().at(0));
    // 0x8000 is the product id the pedal profile gives when the backend identifies the device.
    EXPECT_EQ(info.Attributes.ProductID, 0x8000);
    auto conn = backend.open(info);

    const auto request = Report({0x14, 0x0C, 0x00, 0x00, 0x00, 0xF1, 0x08, 0x00, 0xFF, 0xFF, 0xFF, 0xFF});
    int error = 0;
    ASSERT_EQ(conn->write(request, error), 64);
    std::array<std::uint8_t, 64> buf{};
    int n = 0;
    // Up to 50 reads of 100 each, until one returns data.
    for (int i = 0; i < 50 && n == 0; ++i)
        n = conn->read(buf, 100, error);
    ASSERT_EQ(n, 64);
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 7), (Bytes{0x41, 0x00, 0xF1, 2, 0, 1, 5}));
    // The device saw exactly the one output report written.
    EXPECT_EQ(d.Device->outputReports().size(), 1u);

    // Once the connection is closed, the binding counts a reply it cannot deliver instead of
    // queueing it.
    conn.reset(); // closed: what the firmware sends now is lost and counted
    d.Firmware->SendReport(Report({0x41, 0x00, 0xF1}));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Polled for up to 5 s, since the firmware sends from its own thread.
    while (d.Binding->LostReplies() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    EXPECT_EQ(d.Binding->LostReplies(), 1u);
}
