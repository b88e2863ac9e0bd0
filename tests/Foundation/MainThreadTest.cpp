/*
 * Tests SynchronizeOnMainThread, which hands a callable from a worker to the main thread and
 * blocks the worker until it ends, answering true. With a stop token, a stop before the call
 * starts answers false and the call never runs, while a stop during the call still waits for its
 * end.
 */
#include "Foundation/uMainThread.h"

#include "support/ProcessUntil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace std::chrono_literals;

TEST(MainThread, SynchronizeRunsOnTheMainThreadAndWaits)
{
    std::atomic<bool> ranOnMain{false};
    // -1 marks "not answered yet"; -2 would mean the call failed.
    std::atomic<int> answer{-1};
    std::thread worker([&] {
        int value = 0;
        const bool ok = SynchronizeOnMainThread([&] {
            ranOnMain = IsMainThread();
            value = 42;
        });
        answer = ok ? value : -2;
    });
    // The main thread must run events for the queued call to run; the worker stays blocked until
    // then.
    ASSERT_TRUE(ProcessUntil([&] { return answer.load() != -1; }));
    worker.join();
    EXPECT_TRUE(ranOnMain.load());
    EXPECT_EQ(answer.load(), 42);
}

TEST(MainThread, StopBeforeTheCallRunsAnswersGoneAndNeverRunsIt)
{
    std::stop_source stop;
    std::atomic<bool> ran{false};
    std::atomic<int> answer{-1};
    std::thread worker([&] { answer = SynchronizeOnMainThread([&] { ran = true; }, stop.get_token()); });
    stop.request_stop();
    // The test thread runs no events here, so the worker's return shows the stop alone ended its
    // wait.
    worker.join(); // ends without the main thread's help
    EXPECT_EQ(answer.load(), 0);
    QCoreApplication::processEvents();
    EXPECT_FALSE(ran.load());
}

// The caller's locals must outlive a call that has started, even when the stop comes meanwhile.
TEST(MainThread, StopWhileTheCallRunsWaitsForItsEnd)
{
    std::stop_source stop;
    std::atomic<bool> workerReturned{false};
    std::atomic<bool> returnedWhileRunning{false};
    std::atomic<int> answer{-1};
    std::thread worker([&] {
        const bool ok = SynchronizeOnMainThread(
            [&] {
                // The call stops itself, then waits up to 300 ms for the worker to return;
                // returnedWhileRunning false shows the worker stayed blocked.
                stop.request_stop();
                const auto deadline = std::chrono::steady_clock::now() + 300ms;
                while (!workerReturned.load() && std::chrono::steady_clock::now() < deadline)
                    std::this_thread::sleep_for(1ms);
                returnedWhileRunning = workerReturned.load();
            },
            stop.get_token());
        workerReturned = true;
        answer = ok ? 1 : 0;
    });
    ASSERT_TRUE(ProcessUntil([&] { return answer.load() != -1; }));
    worker.join();
    EXPECT_FALSE(returnedWhileRunning.load());
    EXPECT_EQ(answer.load(), 1);
}
