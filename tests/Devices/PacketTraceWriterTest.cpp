#include "Devices/uPacketSender.h"

#include <QStringList>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;

// A one-way signal with a generous limit, so a fault fails the test instead of hanging it.
class Latch
{
public:
    void Open()
    {
        std::lock_guard lock(m_mutex);
        m_open = true;
        m_changed.notify_all();
    }
    bool Wait()
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, 30s, [this] { return m_open; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_open = false;
};

// Stands for a test's capture object: installs a writer into itself, uninstalls it when destroyed.
struct Capture
{
    QStringList lines;
    std::atomic<bool> writerEnded{false};
};

} // namespace

// A handler thread still inside the writer when its owner uninstalls it and goes away: the
// uninstall waits for that call, however long it runs, so the call never writes into freed memory.
// The parameter is how long the call goes on after the replacement is in, in ms; 6000 outlasts
// the 5 s after which the uninstall used to give up and return.
class PacketTraceWriterHold : public ::testing::TestWithParam<int>
{
};

TEST_P(PacketTraceWriterHold, UninstallWaitsForACallRunningInAnotherThread)
{
    auto *capture = new Capture;
    Latch entered, release;
    SetPacketTraceWriter([capture, &entered, &release](const QString &line) {
        if (line != QStringLiteral("late line"))
            return; // a probe below, before the replacement is in
        entered.Open();
        release.Wait();
        capture->lines << line;
        capture->writerEnded = true;
    });
    std::thread handler([] { WritePacketTrace(QStringLiteral("late line")); });
    ASSERT_TRUE(entered.Wait());

    std::atomic<bool> probed{false};
    std::atomic<bool> endedBeforeUninstallReturned{false};
    std::thread owner([&] {
        // The next owner's writer replaces this one; then this one's owner is destroyed.
        SetPacketTraceWriter([&probed](const QString &) { probed = true; });
        endedBeforeUninstallReturned = capture->writerEnded.load();
        delete capture;
    });
    // Once the replacement takes new lines, the old writer is out; only then is the running call
    // let go.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!probed && std::chrono::steady_clock::now() < deadline) {
        WritePacketTrace(QStringLiteral("probe"));
        std::this_thread::yield();
    }
    EXPECT_TRUE(probed.load());
    // The running call's length is the case under test, not a wait for a result.
    std::this_thread::sleep_for(std::chrono::milliseconds(GetParam()));
    release.Open();
    handler.join();
    owner.join();
    SetPacketTraceWriter({});
    EXPECT_TRUE(endedBeforeUninstallReturned.load());
}

INSTANTIATE_TEST_SUITE_P(CallLength, PacketTraceWriterHold, ::testing::Values(0, 6000),
                         [](const auto &info) { return std::to_string(info.param) + "ms"; });

// A writer may uninstall itself from inside its own call.
TEST(PacketTraceWriter, AWriterMayUninstallItself)
{
    int calls = 0;
    SetPacketTraceWriter([&calls](const QString &) {
        ++calls;
        SetPacketTraceWriter({});
    });
    WritePacketTrace(QStringLiteral("one"));
    WritePacketTrace(QStringLiteral("two")); // to debug.log
    EXPECT_EQ(calls, 1);
}
