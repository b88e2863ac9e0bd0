/*
 * Checks that TBarContainer::Reset clears Tmp and Output and restarts the sampler's window at
 * index 0. PrevPos, which starts at 0xFFFF, and the Bar pointer are left as they were.
 */
#include "Devices/Widgets/uDevTypesUi.h"

#include <QProgressBar>

#include <gtest/gtest.h>

TEST(BarContainer, ResetEmptiesTheWindowAndKeepsThePosition)
{
    QProgressBar bar;
    TBarContainer c;
    c.Bar = &bar;
    EXPECT_EQ(c.PrevPos, 0xFFFF);
    c.Sampler.Init(5);
    for (int i = 0; i < 10; ++i)
        c.Sampler.Add(1000);
    c.Tmp = 10000;
    c.Output = 2;
    c.PrevPos = 7;

    c.Reset();
    EXPECT_EQ(c.Tmp, 0u);
    EXPECT_EQ(c.Output, 0);
    EXPECT_EQ(c.PrevPos, 7);
    EXPECT_EQ(c.Sampler.Index, 0);
    EXPECT_EQ(c.Sampler.Rate, 40);
    EXPECT_EQ(c.Sampler.Length(), 40);
    EXPECT_EQ(c.Bar, &bar);
}
