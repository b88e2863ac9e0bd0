#include "Devices/uRateLimiter.h"
#include "support/ProcessUntil.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <thread>
#include <vector>

namespace {

struct RateLimiterTest : ::testing::Test
{
    std::uint64_t now = 1000;
    TRateLimiter limiter{nullptr, [this] { return now; }};

    void SetUp() override
    {
        limiter.SetEnabled(true);
        limiter.SetLimit(2);
        limiter.SetRate(1000);
    }
    bool CheckAt(std::uint64_t t)
    {
        now = t;
        return limiter.Check(0x8000, 0x41);
    }
};

} // namespace

TEST_F(RateLimiterTest, WindowLetsLimitPlusOneThrough)
{
    EXPECT_FALSE(CheckAt(1000));
    EXPECT_FALSE(CheckAt(1010));
    EXPECT_FALSE(CheckAt(1020));
    EXPECT_TRUE(CheckAt(1030));
    EXPECT_TRUE(CheckAt(1999));
}

TEST_F(RateLimiterTest, ExpiredButUnpurgedWindowPassesAndPurgeOpensNewWindow)
{
    for (auto t : {1000, 1010, 1020})
        EXPECT_FALSE(CheckAt(t));
    EXPECT_TRUE(CheckAt(1030));

    // The window has run its time, the purge has not come yet: no longer dropping.
    EXPECT_FALSE(CheckAt(2000));
    TLimit entry;
    ASSERT_TRUE(limiter.Lookup(TRateLimiter::GenID(0x8000, 0x41), entry));
    EXPECT_EQ(entry.FirstReceived, 1000u);
    EXPECT_EQ(entry.LastReceived, 2000u);

    limiter.PurgeExpired(1999);
    EXPECT_EQ(limiter.Count(), 1u);
    limiter.PurgeExpired(2000);
    EXPECT_EQ(limiter.Count(), 0u);

    for (auto t : {2005, 2010, 2015})
        EXPECT_FALSE(CheckAt(t));
    EXPECT_TRUE(CheckAt(2020));
}

TEST_F(RateLimiterTest, DisabledCountsNothing)
{
    limiter.SetEnabled(false);
    for (int i = 0; i < 10; ++i)
        EXPECT_FALSE(CheckAt(1000 + i));
    EXPECT_EQ(limiter.Count(), 0u);
}

TEST_F(RateLimiterTest, KeyIsTheSumSoPairsCollide)
{
    EXPECT_EQ(TRateLimiter::GenID(0xA3D5, 0x41 + 3 + 0xE3), TRateLimiter::GenID(0xA3D6, 0x41 + 2 + 0xE3));
    EXPECT_EQ(TRateLimiter::GenID(0xFFFFFFFFu, 2), 1u); // carry dropped
    now = 5;
    limiter.Check(0xA3D5, 0x41 + 3 + 0xE3);
    limiter.Check(0xA3D6, 0x41 + 2 + 0xE3);
    limiter.Check(0xA3D5, 0x41 + 3 + 0xE3);
    EXPECT_TRUE(limiter.Check(0xA3D6, 0x41 + 2 + 0xE3));
    EXPECT_EQ(limiter.Count(), 1u);
}

TEST_F(RateLimiterTest, NegativeRateNeverDropsAndPurgesAll)
{
    limiter.SetRate(-1);
    for (int i = 0; i < 5; ++i)
        EXPECT_FALSE(CheckAt(1000));
    limiter.PurgeExpired(1000);
    EXPECT_EQ(limiter.Count(), 0u);
}

// Started, the purge timer ticks only while a window is open: a report counted on a device thread
// starts it, and the purge that empties the table stops it.
TEST_F(RateLimiterTest, TimerTicksOnlyWhileWindowsAreOpen)
{
    EXPECT_FALSE(limiter.Started());
    limiter.Start();
    EXPECT_TRUE(limiter.Started());
    EXPECT_FALSE(limiter.TimerActive()) << "nothing to purge";
    std::thread([this] { CheckAt(1000); }).join();
    ASSERT_TRUE(ProcessUntil([this] { return limiter.TimerActive(); }));
    now = 5000;
    ASSERT_TRUE(ProcessUntil([this] { return !limiter.TimerActive(); }));
    EXPECT_EQ(limiter.Count(), 0u);
    limiter.Stop();
    EXPECT_FALSE(limiter.Started());
    CheckAt(6000);
    ProcessUntil([] { return false; }, 50);
    EXPECT_FALSE(limiter.TimerActive()) << "stopped stays stopped";
}

// Check on four threads against a purge that runs all the while (also meant for a TSan build).
// While the windows last the purge keeps every one of them, and four threads sharing one key let
// exactly Limit + 1 reports through between them, as one thread alone would; once the clock has
// passed Rate the purge drops them all and the next round starts afresh. Each thread checks on
// until it has checked again after a purge that met every window full, so what is asserted is
// what purges made in the middle of the checks left; no time is assumed, only waited for.
TEST(RateLimiterThreads, CheckAgainstPurge)
{
    std::atomic<std::uint64_t> clock{1000};
    TRateLimiter limiter(nullptr, [&] { return clock.load(); });
    limiter.SetEnabled(true);
    constexpr int kLimit = 5;
    limiter.SetLimit(kLimit);
    limiter.SetRate(10);
    constexpr int kThreads = 4;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        std::atomic<int> sharedPassed{0};
        std::array<std::atomic<int>, kThreads> ownPassed{};
        const auto windowsFull = [&] {
            for (const auto &own : ownPassed)
                if (own.load() < kLimit + 1)
                    return false;
            return sharedPassed.load() >= kLimit + 1;
        };
        std::atomic<bool> stop{false};
        std::atomic<int> fullPurges{0};  // purges that began with every window full
        std::atomic<int> windowsLost{0}; // of those, purges after which a window was missing
        std::array<std::atomic<int>, kThreads> checksAfterPurge{};
        std::thread purger([&] {
            while (!stop) {
                const bool full = windowsFull();
                limiter.PurgeExpired();
                if (!full)
                    continue;
                if (limiter.Count() != 1u + kThreads)
                    ++windowsLost;
                ++fullPurges;
            }
        });
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                for (int i = 0; i < 20000 || checksAfterPurge[t] == 0; ++i) {
                    const bool afterPurge = fullPurges.load() > 0;
                    if (!limiter.Check(0x8000, 0x41))
                        ++sharedPassed;
                    if (!limiter.Check(0x9000 + t, 0))
                        ++ownPassed[t];
                    if (afterPurge)
                        ++checksAfterPurge[t];
                }
            });
        for (auto &th : threads)
            th.join();
        stop = true;
        purger.join();
        ASSERT_GT(fullPurges.load(), 0) << "set-up: the checks go on until a purge meets every window full";
        for (int t = 0; t < kThreads; ++t)
            ASSERT_GT(checksAfterPurge[t].load(), 0)
                << "set-up: thread " << t << " checks on after that purge";
        EXPECT_EQ(windowsLost.load(), 0) << "a purge amid the checks keeps every window that still runs";
        EXPECT_EQ(sharedPassed.load(), kLimit + 1) << "checks after the purges still drop";
        for (int t = 0; t < kThreads; ++t)
            EXPECT_EQ(ownPassed[t].load(), kLimit + 1) << t;
        EXPECT_EQ(limiter.Count(), 1u + kThreads);
        TLimit shared;
        ASSERT_TRUE(limiter.Lookup(TRateLimiter::GenID(0x8000, 0x41), shared));
        EXPECT_EQ(shared.Remaining, 0) << "dropped reports count nothing";

        clock += 10;
        limiter.PurgeExpired();
        EXPECT_EQ(limiter.Count(), 0u);
    }
}
