/*
 * Checks that TSampler's window length follows the rate, held between 10 and 100 samples, and that
 * Add fills the window and wraps Index back to 0 once it is full.
 */
#include "Devices/uSampler.h"

#include <gtest/gtest.h>

#include <cstdint>

TEST(Sampler, WindowLengthAndFilling)
{
    struct Case
    {
        int rate;
        int length;
    };
    for (const auto c : {Case{5, 10}, Case{10, 10}, Case{40, 40}, Case{100, 100}, Case{400, 100}}) {
        TSampler s;
        s.Init(c.rate);
        EXPECT_EQ(s.Length(), c.length) << c.rate;
        EXPECT_EQ(s.Rate, c.rate) << c.rate;
        EXPECT_EQ(s.Index, 0);
    }
    TSampler s;
    s.Init(5);
    for (int i = 1; i <= 10; ++i)
        s.Add(static_cast<std::uint16_t>(i));
    EXPECT_EQ(s.Index, 10);
    EXPECT_TRUE(s.Full());
    s.Add(99);
    EXPECT_EQ(s.Index, 0);
    // The wrap leaves slot 9 holding the tenth value, 10.
    EXPECT_EQ(s.Samples[9], 10);
    s.Reset(123);
    EXPECT_EQ(s.Rate, 40);
    EXPECT_EQ(s.Length(), 40);
}
