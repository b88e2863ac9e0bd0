/*
 * Checks that a TLiveState marks each TWakeTimer watching it when a value is stored or updated,
 * including from another thread. It checks that a timer stops being marked once it unwatches, and
 * that storing an equal value marks nothing. TakeIfNewer still reports every store.
 */
#include "Devices/uLiveState.h"

#include "support/ProcessUntil.h"

#include <gtest/gtest.h>

#include <thread>

TEST(LiveState, StoresMarkTheirWatchersUntilTheyUnwatch)
{
    TLiveState<int> state;
    TWakeTimer page, borrower;
    for (TWakeTimer *t : {&page, &borrower}) {
        t->setInterval(1000);
        state.Watch(t);
    }
    // The store runs on another thread, so the test waits with ProcessUntil for both timers to
    // become active rather than checking at once.
    std::thread([&] { state.Store(1); }).join();
    ASSERT_TRUE(ProcessUntil([&] { return page.isActive() && borrower.isActive(); }));
    EXPECT_TRUE(page.TakeMark());
    EXPECT_TRUE(borrower.TakeMark());
    state.Unwatch(&borrower);
    page.Idle();
    borrower.Idle();
    std::thread([&] { state.Update([](int &v) { ++v; }); }).join();
    ASSERT_TRUE(ProcessUntil([&] { return page.isActive(); }));
    // One more round of events gives any late wake of the unwatched timer a chance to show before
    // it is checked.
    QCoreApplication::processEvents();
    EXPECT_FALSE(borrower.isActive());
    EXPECT_FALSE(borrower.Marked());
    // Store(1) followed by the increment from Update leaves 2.
    EXPECT_EQ(state.Load(), 2);
}

TEST(LiveState, TheSameStateStreamedAgainWakesNoRepaint)
{
    TLiveState<int> state;
    TWakeTimer page;
    page.setInterval(1000);
    state.Watch(&page);
    state.Store(0); // the first store marks, whatever it holds
    EXPECT_TRUE(page.TakeMark());
    state.Store(0);
    EXPECT_FALSE(page.Marked());
    state.Store(5);
    EXPECT_TRUE(page.TakeMark());
    // The reader still sees every store as new.
    int out = 0;
    std::uint64_t seen = 0;
    EXPECT_TRUE(state.TakeIfNewer(out, seen));
    EXPECT_EQ(out, 5);
    state.Store(5);
    // An equal value stored again still counts as newer for TakeIfNewer, while the watcher stays
    // unmarked.
    EXPECT_TRUE(state.TakeIfNewer(out, seen));
    EXPECT_FALSE(page.Marked());
    QCoreApplication::processEvents();
}
