/*
 * Tests TMemCache with an injected clock: each lifetime counts from its SetValue, and expired
 * entries stay counted until Purge.
 */
#include "Foundation/uMemCache.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

TEST(MemCache, EntriesExpireAtTheirOwnLifetime)
{
    std::chrono::milliseconds now{0};
    // The clock reads the captured now, so the test moves time by hand.
    TMemCache cache([&] { return now; });
    cache.SetValue(QStringLiteral("CenterizeClick"), QStringLiteral("1"), 10000ms);
    cache.SetValue(QStringLiteral("ScanDFUDevices"), QStringLiteral("1"), 2000ms);

    now = 1999ms;
    EXPECT_TRUE(cache.Contains(QStringLiteral("ScanDFUDevices")));
    now = 2000ms;
    // Set at 0 with 2000 ms, so it expires at exactly 2000.
    EXPECT_FALSE(cache.Contains(QStringLiteral("ScanDFUDevices")));
    EXPECT_TRUE(cache.Contains(QStringLiteral("CenterizeClick")));
    EXPECT_EQ(cache.TryGetValue(QStringLiteral("CenterizeClick")).value(), QStringLiteral("1"));

    now = 10000ms;
    EXPECT_FALSE(cache.Contains(QStringLiteral("CenterizeClick")));
    // Expired entries still count until Purge.
    EXPECT_EQ(cache.Count(), 2);
    cache.Purge();
    EXPECT_EQ(cache.Count(), 0);
}
