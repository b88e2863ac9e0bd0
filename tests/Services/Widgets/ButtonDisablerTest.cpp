/*
 * Tests TButtonDisabler, which disables a registered button and enables it again once its time has
 * passed, measured in ticks of 50 ms. The tests call Tick directly to count steps. From the cases,
 * a wait of ms needs ms divided by 50, rounded up, ticks, and at least one: 0 and 50 take 1, 51
 * takes 2, 5000 takes 100. Entries for deleted objects or non-buttons are dropped on the next
 * tick, and adding the same button twice throws.
 */
#include "Services/uButtonDisabler.h"

#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

// Ticks until the button is enabled; the number of ticks it took.
int TicksUntilEnabled(TButtonDisabler &d, QPushButton &b, int limit = 1000)
{
    // Returns the tick on which the button became enabled, or -1 if it was still disabled after
    // limit ticks.
    for (int tick = 1; tick <= limit; ++tick) {
        d.Tick();
        if (b.isEnabled())
            return tick;
    }
    return -1;
}

} // namespace

TEST(ButtonDisabler, EnablesAfterItsTime)
{
    const struct
    {
        int ms, ticks;
    } cases[] = {{0, 1}, {50, 1}, {51, 2}, {100, 2}, {101, 3}, {5000, 100}};
    for (const auto &c : cases) {
        TButtonDisabler d;
        QPushButton b;
        d.Add(&b, c.ms);
        EXPECT_FALSE(b.isEnabled());
        EXPECT_EQ(TicksUntilEnabled(d, b), c.ticks) << c.ms;
        // An entry is removed once its button is enabled.
        EXPECT_EQ(d.Count(), 0);
    }
}

// The 50 ms timer runs only while a button waits.
TEST(ButtonDisabler, TimerRunsOnlyWhileButtonsWait)
{
    TButtonDisabler d;
    EXPECT_FALSE(d.TimerActive());
    QPushButton b;
    d.Add(&b, 60);
    EXPECT_TRUE(d.TimerActive());
    // The real timer drives this test, so it waits up to ten seconds.
    EXPECT_TRUE(QTest::qWaitFor([&] { return b.isEnabled(); }, 10000));
    EXPECT_FALSE(d.TimerActive());
}

TEST(ButtonDisabler, EntriesAreIndependent)
{
    TButtonDisabler d;
    QPushButton slow, fast;
    d.Add(&slow, 5000);
    d.Add(&fast, 100);
    EXPECT_EQ(TicksUntilEnabled(d, fast), 2);
    EXPECT_FALSE(slow.isEnabled());
    // The slow entry had already used the 2 ticks of the fast one, so 98 more make its 100.
    EXPECT_EQ(TicksUntilEnabled(d, slow), 98); // 100 ticks in all
}

TEST(ButtonDisabler, SurvivesADeletedButton)
{
    TButtonDisabler d;
    QPushButton keep;
    auto *gone = new QPushButton;
    d.Add(gone, 100);
    d.Add(&keep, 100);
    delete gone;
    d.Tick();
    // The dead entry is dropped on the first tick after deletion, leaving one.
    EXPECT_EQ(d.Count(), 1);
    // keep needs 2 ticks for 100 ms, and one was already spent.
    EXPECT_EQ(TicksUntilEnabled(d, keep), 1);
    // A new object at a reused address is not a duplicate of the dead entry.
    auto *again = new QPushButton;
    // No exception here, even if the address is the one the deleted button had.
    d.Add(again, 50);
    delete again;
    d.Tick();
    EXPECT_EQ(d.Count(), 0);
}

TEST(ButtonDisabler, DuplicatesAndNonButtons)
{
    TButtonDisabler d;
    QPushButton b;
    d.Add(&b, 100);
    // The second Add throws, and the first registration with 100 ms stays in force.
    EXPECT_THROW(d.Add(&b, 5000), std::runtime_error);
    EXPECT_EQ(TicksUntilEnabled(d, b), 2); // the first registration stays

    QObject notAButton;
    // A non-button is counted at first and dropped on the next tick.
    d.Add(&notAButton, 50);
    EXPECT_EQ(d.Count(), 1);
    d.Tick();
    EXPECT_EQ(d.Count(), 0);
}

TEST(ButtonDisabler, GlobalInstanceRunsOnItsOwnTimer)
{
    // ButtonDisabler returns the same instance on each call, and it ticks on its own timer without
    // help from the test.
    TButtonDisabler &global = ButtonDisabler();
    EXPECT_EQ(&global, &ButtonDisabler());
    QPushButton b;
    global.Add(&b, 100);
    EXPECT_FALSE(b.isEnabled());
    EXPECT_TRUE(QTest::qWaitFor([&] { return b.isEnabled(); }, 5000));
}
