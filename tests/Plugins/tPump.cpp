/*
 * Tests the telemetry engine's timer pump and its shared-memory blocks using callbacks that count
 * runs and sends. The pump tests install a script runner and a sender, start the engine and spin
 * the event loop until enough ticks have passed; TimerTick is also called directly to test a
 * single tick. The shared-memory tests create blocks by prefix and id, then read the global
 * pointers and the Config flag that a tick uses.
 */
#include "TelemetryTestSupport.h"

#include "Foundation/uConfig.h"

#include <QFileInfo>
#include <QThread>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include "support/ProcessUntil.h"

TEST_F(TelemetryTest, PumpTicksOnTheMainThreadUntilStopped)
{
    TTelemetryEngine engine;
    int scriptRuns = 0;
    int sends = 0;
    bool offMainThread = false;
    engine.SetScriptRunner([&] {
        ++scriptRuns;
        // Records whether any tick ran off the application's main thread.
        offMainThread |= QThread::currentThread() != qApp->thread();
    });
    engine.SetSender([&] { ++sends; });

    engine.Start();
    engine.Start(); // idempotent
    // The equal counts below show that each tick runs the script once and sends once.
    ASSERT_TRUE(ProcessUntil([&] { return sends >= 20; }));
    EXPECT_FALSE(offMainThread);
    EXPECT_EQ(scriptRuns, sends);
    EXPECT_TRUE(engine.Running());

    engine.Stop();
    engine.Stop();
    EXPECT_FALSE(engine.Running());
    // A tick queued before the stop does not run after it.
    QCoreApplication::processEvents();
    const int stoppedAt = sends;
    for (int i = 0; i < 20; ++i) {
        QCoreApplication::processEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(sends, stoppedAt);

    // The pump can be started again after Stop.
    engine.Start();
    ASSERT_TRUE(ProcessUntil([&] { return sends >= stoppedAt + 5; }));
}

TEST_F(TelemetryTest, SlowTicksNeverOverlapNorBurst)
{
    TTelemetryEngine engine;
    int inside = 0;
    int maxInside = 0;
    int runs = 0;
    engine.SetScriptRunner([&] {
        ++inside;
        maxInside = std::max(maxInside, inside);
        // Longer than several periods; events processed meanwhile must not start another tick.
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(5);
        while (std::chrono::steady_clock::now() < until)
            QCoreApplication::processEvents();
        --inside;
        ++runs;
    });
    engine.Start();
    ASSERT_TRUE(ProcessUntil([&] { return runs >= 10; }));
    engine.Stop();
    // A maximum of 1 means no tick began inside another, even while the runner processed events.
    EXPECT_EQ(maxInside, 1);
}

TEST_F(TelemetryTest, AFailingScriptStopsThePumpButTheTickStillSends)
{
    TTelemetryEngine engine;
    int sends = 0;
    // The runner stops the engine as a failing script does; that same tick must still send once.
    engine.SetScriptRunner([&] { engine.Stop(); });
    engine.SetSender([&] { ++sends; });
    engine.TimerTick();
    EXPECT_EQ(sends, 1);
    EXPECT_FALSE(engine.Running());
}

TEST_F(TelemetryTest, TestModeFillsTheTestBlockOnlyAndWithinRange)
{
    // Creates the test block so that TestTmReport points at it.
    ASSERT_TRUE(
        TTelemetry<TmHidReport>::CreateSharedData(QStringLiteral("$ZAVTEST"), 0, TestBlockSize, false));
    ASSERT_NE(TestTmReport, nullptr);
    TTelemetryEngine engine;

    // With the flag off, a tick leaves the test block all zero.
    Config.EnableTestSharedMem = false;
    engine.TimerTick();
    EXPECT_EQ(TmReportFromBytes(TestTmReport), TmHidReport{});

    Config.EnableTestSharedMem = true;
    bool changed = false;
    // Over 200 ticks at least one must change the block, and every field must stay an integer
    // within its range.
    for (int i = 0; i < 200; ++i) {
        engine.TimerTick();
        const TmHidReport r = TmReportFromBytes(TestTmReport);
        changed |= !(r == TmHidReport{});
        for (std::uint8_t b : {r.ReportID, r.GameID, r.Gear, r.PitLimiterOn, r.IsInPitLane})
            EXPECT_LE(b, 254);
        for (float f : {r.FinalFFB, r.Fuel, r.MaxFuel, r.Clutch, r.RPM, r.MaxRPM, r.SpeedKmh, r.TC, r.abs,
                        r.BrakeBias}) {
            EXPECT_GE(f, 0.0f);
            EXPECT_LE(f, 2147483647.0f);
            EXPECT_EQ(f, std::floor(f));
        }
        // Padding stays zero.
        EXPECT_EQ(TestTmReport[2] | TestTmReport[3] | TestTmReport[17] | TestTmReport[50] | TestTmReport[51],
                  0);
    }
    Config.EnableTestSharedMem = false;
    EXPECT_TRUE(changed);
    // Test mode leaves the live report untouched.
    EXPECT_EQ(TmReport, TmHidReport{});
}

TEST_F(TelemetryTest, BlockNamesAndAFailedBlock)
{
    // Creates $ZAVUDP0 up to UdpBlockCount - 1; each one is stored in UdpBlocks and backed by a
    // file.
    for (int i = 0; i < UdpBlockCount; ++i)
        ASSERT_TRUE(
            TTelemetry<TTmBytes>::CreateSharedData(QStringLiteral("$ZAVUDP"), i, TTmBytes::Size, true));
    for (int i = 0; i < UdpBlockCount; ++i) {
        EXPECT_NE(UdpBlocks[static_cast<std::size_t>(i)], nullptr);
        EXPECT_TRUE(QFileInfo::exists(SharedMemoryPath(QStringLiteral("$ZAVUDP%1").arg(i))));
    }
    // Id outside 0..9: created, stored nowhere.
    EXPECT_TRUE(TTelemetry<TTmBytes>::CreateSharedData(QStringLiteral("$ZAVUDP"), 10, TTmBytes::Size, true));
    // A name containing a slash cannot be created.
    EXPECT_FALSE(TTelemetry<TTmBytes>::CreateSharedData(QStringLiteral("no/block"), 1, TTmBytes::Size, true));
}
