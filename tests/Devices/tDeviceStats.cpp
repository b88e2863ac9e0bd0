/*
 * Checks that TDeviceStats, read against an injected clock, counts messages and publishes a rate
 * only once a full second has passed since Reset. The count then restarts.
 */
#include "Devices/uDeviceStats.h"

#include <gtest/gtest.h>

#include <cstdint>

TEST(DeviceStats, RateOncePerSecond)
{
    std::int64_t now = 0;
    TDeviceStats stats([&] { return now; });
    stats.IncCounter();
    stats.CalcRate(); // stopwatch not running before the first Reset
    EXPECT_FALSE(stats.Available());

    stats.Reset();
    for (int i = 0; i < 300; ++i)
        stats.IncCounter();
    now = 900;
    stats.CalcRate();
    EXPECT_FALSE(stats.Available());
    EXPECT_EQ(stats.MsgCount(), 300);
    now = 1500;
    stats.CalcRate();
    EXPECT_TRUE(stats.Available());
    // 300 messages counted by the 1500 mark give a rate of 300, so the rate is the count taken
    // once the second is reached.
    EXPECT_EQ(stats.MsgRate(), 300);
    EXPECT_EQ(stats.MsgCount(), 0);
    EXPECT_EQ(stats.CycleValue(), 5000);
}
