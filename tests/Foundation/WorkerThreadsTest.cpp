#include "Foundation/uWorkerThreads.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

using namespace std::chrono_literals;

// A worker counts from before it starts until its function object is gone, whichever thread ends it.
TEST(WorkerThreadsTest, AWorkerCountsUntilItsFunctionEnds)
{
    const int before = RunningWorkerThreads();
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::thread worker([mark = TWorkerThreadMark(), released] { released.wait(); });
    EXPECT_EQ(RunningWorkerThreads(), before + 1);
    // It cannot end before it is released: the wait gives up at its limit.
    EXPECT_FALSE(WaitForWorkerThreads(1ms));

    release.set_value();
    worker.join();
    EXPECT_EQ(RunningWorkerThreads(), before);
    if (before == 0) {
        EXPECT_TRUE(WaitForWorkerThreads(60s));
    }
}

// A mark moved on counts once; the moved-from one counts nothing.
TEST(WorkerThreadsTest, AMovedMarkCountsOnce)
{
    const int before = RunningWorkerThreads();
    {
        TWorkerThreadMark first;
        TWorkerThreadMark second(std::move(first));
        EXPECT_EQ(RunningWorkerThreads(), before + 1);
    }
    EXPECT_EQ(RunningWorkerThreads(), before);
}
