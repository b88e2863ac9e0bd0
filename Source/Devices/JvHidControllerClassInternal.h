#pragma once

// The threads behind the HID transport and what they share; included only by the
// JvHidControllerClass files.

#include "Devices/JvHidControllerClass.h"
#include "Platform/HidPoller.h"

#include <QString>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <unordered_map>
#include <vector>

// The id of the thread that created the controller, named in each handler thread's first log line.
inline std::atomic<long long> g_mainThreadId{0};

// Counts the end of a device thread; Stop waits for it with a time limit.
struct TThreadEnd
{
    std::mutex mutex;
    std::condition_variable cv;
    int finished = 0;

    void Finished()
    {
        std::lock_guard lock(mutex);
        ++finished;
        cv.notify_all();
    }
    bool WaitFor(int count, int timeoutMs)
    {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return finished >= count; });
    }
};

// ---------------------------------------------------------------------------------------------
// What the poller and the handler thread of one device share.

struct THidReadState
{
    THidReadState(const TJvHidDevicePtr &dev, std::shared_ptr<HidConnection> conn)
        : device(dev), connection(std::move(conn)), name(dev->ThreadName()),
          inputLen(dev->Caps().InputReportByteLength), fd(connection->readyFd()), read(inputLen)
    {}

    std::stop_source stop;
    const std::weak_ptr<TJvHidDevice> device;
    const std::shared_ptr<HidConnection> connection;
    const QString name;
    const std::size_t inputLen;
    const int fd;
    THidReportQueue queue;
    TThreadEnd end;

    // The poller's side: drainMutex is held while the poller reads this device.
    std::timed_mutex drainMutex;
    std::atomic<bool> removed{false};
    THidReadPath read;
    bool failing = false;
    std::uint64_t key = 0;
};

// ---------------------------------------------------------------------------------------------
// THidPollThread: the one thread that reads every opened device.

class THidPollThread
{
public:
    // A device that keeps its descriptor ready cannot hold the poller longer than this per wake.
    static constexpr int MaxReportsPerDrain = 256;

    THidPollThread();
    ~THidPollThread();

    void Add(const std::shared_ptr<THidReadState> &state);

    // After it returns no report of this device is read or handed on by the poller.
    void Remove(const std::shared_ptr<THidReadState> &state);

    std::uint64_t Wakes() const { return m_wakes.load(std::memory_order_relaxed); }

private:
    using Clock = std::chrono::steady_clock;
    struct Retry
    {
        Clock::time_point due;
        std::shared_ptr<THidReadState> state;
    };

    void Run(std::stop_token stop);
    void Drain(THidReadState &st);

    // The device stays out of the wait for one ThreadSleepTime slice, so a broken descriptor
    // does not keep the poller busy; the error goes to the main thread without waiting.
    void ReadFailed(THidReadState &st, const TJvHidDevicePtr &dev, int error);

    int NextRetryMs();
    void RearmDueRetries();

    HidPoller m_poller;
    std::mutex m_mutex; // the registrations and retries
    std::unordered_map<std::uint64_t, std::shared_ptr<THidReadState>> m_states;
    std::vector<Retry> m_retries;
    std::uint64_t m_nextKey = 0;
    std::atomic<std::uint64_t> m_wakes{0};
    std::jthread m_thread; // last: started after everything above exists
};

// ---------------------------------------------------------------------------------------------
// TJvHidDeviceReadThread: the read side of one device: its registration with the poller and its
// handler thread for the replies.

class TJvHidDeviceReadThread
{
public:
    TJvHidDeviceReadThread(const TJvHidDevicePtr &dev, std::shared_ptr<HidConnection> connection,
                           std::shared_ptr<THidPollThread> poll);

    ~TJvHidDeviceReadThread() { Stop(TJvHidDeviceController::StopTimeoutMs); }

    std::stop_token StopToken() const { return m_state->stop.get_token(); }
    std::size_t Thinned() const { return m_state->queue.thinned(); }
    std::size_t DroppedReplies() const { return m_state->queue.droppedReplies(); }

    // Stops the reading and the handler thread and waits up to timeoutMs for it, processing
    // nothing: every wait in a handler ends on the stop token. From the handler thread itself, or
    // after the time ran out, the thread is left to end on its own.
    void Stop(int timeoutMs);

private:
    static void RunHandler(std::shared_ptr<THidReadState> state);

    std::shared_ptr<THidReadState> m_state;
    std::shared_ptr<THidPollThread> m_poll;
    std::thread m_handler;
};

// ---------------------------------------------------------------------------------------------
// TJvHidDeviceWriteThread: the one thread that writes to a device.

class TJvHidDeviceWriteThread
{
public:
    TJvHidDeviceWriteThread(const TJvHidDevice &dev, std::shared_ptr<HidConnection> connection,
                            std::shared_ptr<std::mutex> writeMutex);

    ~TJvHidDeviceWriteThread() { Stop(TJvHidDeviceController::StopTimeoutMs); }

    bool Post(const void *report, std::uint32_t size, TJvHidWriteDone done);
    bool WaitIdle(int timeoutMs) const;

    // Stops the thread: writes still waiting are cancelled. A write in progress may hold it up to
    // the USB time-out; after timeoutMs it is left to end on its own.
    void Stop(int timeoutMs);

private:
    struct Item
    {
        std::vector<std::uint8_t> report; // padded to the output report length
        std::uint32_t size = 0;
        TJvHidWriteDone done;
    };
    struct State
    {
        std::stop_source stop;
        std::mutex mutex;
        std::condition_variable_any cv;
        std::deque<Item> items;
        bool busy = false; // a write or its completion runs
        std::condition_variable_any idle;
        bool full = false;
        std::shared_ptr<HidConnection> connection;
        std::shared_ptr<std::mutex> writeMutex;
        QString name;
        std::size_t outputLen = 0;
        TThreadEnd end;
    };

    static void Finish(Item &item, TJvHidWriteResult result);
    static void Run(std::shared_ptr<State> state);

    std::shared_ptr<State> m_state;
    std::thread m_thread;
};
