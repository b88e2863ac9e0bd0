#include "Devices/JvHidControllerClass.h"

#include "Devices/uDeviceConsts.h"
#include "Foundation/uLog.h"
#include "Foundation/uLogFileProvider.h"
#include "Foundation/uMainThread.h"
#include "Foundation/uWorkerThreads.h"
#include "Platform/HidPoller.h"
#include "Platform/HidrawBackend.h"
#include "Platform/ThreadName.h"

#include <QMetaObject>
#include <QScopeGuard>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <unordered_map>

TJvHidDeviceController *HIDCtl = nullptr;

namespace {

thread_local std::stop_token t_handlerStopToken;
std::atomic<long long> g_mainThreadId{0};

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

// Waits up to timeoutMs for a device thread whose stop was requested, then joins it; one that
// did not end in time, or the calling thread itself, is left to end on its own (it holds what it
// uses). Nothing is processed meanwhile.
void JoinWithin(std::thread &thread, TThreadEnd &end, int timeoutMs, const QString &what)
{
    if (!thread.joinable())
        return;
    if (thread.get_id() == std::this_thread::get_id()) {
        thread.detach();
        return;
    }
    if (end.WaitFor(1, timeoutMs)) {
        thread.join();
        return;
    }
    LogMsg(LogLevel::Warn,
           QStringLiteral("%1 did not stop within %2 ms; left to end on its own").arg(what).arg(timeoutMs),
           false);
    thread.detach();
}

} // namespace

std::stop_token CurrentHidStopToken()
{
    return t_handlerStopToken;
}

// ---------------------------------------------------------------------------------------------
// THidReportQueue

bool THidReportQueue::push(const std::uint8_t *data, std::size_t size)
{
    if (size == 0)
        return true;
    bool accepted = true;
    bool logFull = false;
    {
        std::lock_guard lock(m_mutex);
        const bool liveState = data[0] == LiveStateReportId;
        if (liveState && m_liveStateCount >= LiveStateKeep) {
            // Keep only the newest live-state reports: drop the oldest one.
            auto it = std::find_if(m_reports.begin(), m_reports.end(),
                                   [](const auto &r) { return r[0] == LiveStateReportId; });
            if (it != m_reports.end()) {
                m_reports.erase(it);
                --m_liveStateCount;
                ++m_thinned;
            }
        }
        if (m_reports.size() < MaxReports) {
            m_full = false;
            m_reports.emplace_back(data, data + size);
            if (liveState)
                ++m_liveStateCount;
        } else if (liveState) {
            ++m_thinned;
            return true;
        } else {
            ++m_droppedReplies;
            logFull = !m_full;
            m_full = true;
            accepted = false;
        }
    }
    if (logFull)
        LogMsg(LogLevel::Error,
               QStringLiteral("HID report queue full (%1 reports): replies are dropped until the handler "
                              "catches up")
                   .arg(MaxReports),
               false);
    if (accepted)
        m_cv.notify_one();
    return accepted;
}

bool THidReportQueue::pop(std::vector<std::uint8_t> &report, std::stop_token stop)
{
    std::unique_lock lock(m_mutex);
    if (!m_cv.wait(lock, stop, [&] { return !m_reports.empty(); }))
        return false;
    report = std::move(m_reports.front());
    m_reports.pop_front();
    if (report[0] == LiveStateReportId)
        --m_liveStateCount;
    return true;
}

std::size_t THidReportQueue::size() const
{
    std::lock_guard lock(m_mutex);
    return m_reports.size();
}

// ---------------------------------------------------------------------------------------------
// What the poller and the handler thread of one device share.

struct THidReadState
{
    THidReadState(const TJvHidDevicePtr &dev, std::shared_ptr<HidConnection> conn)
        : device(dev), connection(std::move(conn)), name(dev->ThreadName()),
          inputLen(dev->Caps().InputReportByteLength), fd(connection->readyFd()),
          // hidraw hands out a report whole or truncated to the buffer: leave room for any.
          buf(std::max<std::size_t>(inputLen, 64) + 1024, 0)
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
    std::vector<std::uint8_t> buf;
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

    THidPollThread()
    {
        m_thread = std::jthread([this, mark = TWorkerThreadMark()](std::stop_token stop) { Run(stop); });
    }

    ~THidPollThread()
    {
        m_thread.request_stop();
        m_poller.wake();
        if (std::this_thread::get_id() == m_thread.get_id())
            m_thread.detach();
        else
            m_thread.join();
    }

    void Add(const std::shared_ptr<THidReadState> &state)
    {
        {
            std::lock_guard lock(m_mutex);
            state->key = ++m_nextKey;
            m_states.emplace(state->key, state);
        }
        if (!m_poller.add(state->fd, state->key))
            LogMsg(LogLevel::Error,
                   QStringLiteral("%1: cannot wait for its reports: %2")
                       .arg(state->name, QString::fromUtf8(std::strerror(errno))),
                   false);
    }

    // After it returns no report of this device is read or handed on by the poller.
    void Remove(const std::shared_ptr<THidReadState> &state)
    {
        {
            std::lock_guard lock(m_mutex);
            m_states.erase(state->key);
            std::erase_if(m_retries, [&](const Retry &r) { return r.state == state; });
        }
        m_poller.remove(state->fd);
        state->removed = true; // a drain in progress ends after its current report
        if (std::this_thread::get_id() == m_thread.get_id())
            return; // a handler of the poller itself
        // Waits for that report's handler, with a limit: a live handler stuck behind the GUI
        // thread (a full log-window queue) must not hold the GUI thread here in turn.
        std::unique_lock drain(state->drainMutex, std::defer_lock);
        if (!drain.try_lock_for(std::chrono::milliseconds(TJvHidDeviceController::StopTimeoutMs)))
            LogMsg(LogLevel::Warn,
                   state->name + QStringLiteral(": a live-state handler still runs; the device is let go"), false);
    }

    std::uint64_t Wakes() const { return m_wakes.load(std::memory_order_relaxed); }

private:
    using Clock = std::chrono::steady_clock;
    struct Retry
    {
        Clock::time_point due;
        std::shared_ptr<THidReadState> state;
    };

    void Run(std::stop_token stop)
    {
        SetCurrentThreadName(QStringLiteral("hid poller"));
        std::vector<std::uint64_t> ready;
        std::vector<std::shared_ptr<THidReadState>> batch;
        while (!stop.stop_requested()) {
            m_poller.wait(ready, NextRetryMs());
            if (stop.stop_requested())
                break;
            if (!ready.empty())
                m_wakes.fetch_add(1, std::memory_order_relaxed);
            {
                std::lock_guard lock(m_mutex);
                for (const std::uint64_t key : ready) {
                    const auto it = m_states.find(key);
                    if (it != m_states.end())
                        batch.push_back(it->second);
                }
            }
            for (const auto &state : batch) {
                try {
                    Drain(*state);
                } catch (const std::exception &e) {
                    LogException(QStringLiteral("HID poller ") + state->name, e);
                } catch (...) {
                    LogMsg(LogLevel::Error, QStringLiteral("HID poller: unknown exception"), false);
                }
            }
            batch.clear();
            RearmDueRetries();
            // Whatever arrives meanwhile waits in the kernel's buffer and is read in one go. A stop
            // is seen right after: the pause is short.
            if (!ready.empty())
                std::this_thread::sleep_for(std::chrono::milliseconds(TJvHidDeviceController::PollPauseMs));
        }
    }

    void Drain(THidReadState &st)
    {
        std::lock_guard lock(st.drainMutex);
        if (st.removed)
            return;
        const TJvHidDevicePtr dev = st.device.lock();
        if (!dev)
            return;
        // Waits inside a live-state handler end when this device stops.
        t_handlerStopToken = st.stop.get_token();
        const auto clearToken = qScopeGuard([] { t_handlerStopToken = {}; });
        std::shared_ptr<const TJvHidDataEvent> handler;
        // Handlers read fixed offsets: the bytes past a short report up to a full 64-byte report
        // plus the id are zero.
        const std::size_t zeroEnd = std::max<std::size_t>(st.inputLen, 65);
        for (int i = 0; i < MaxReportsPerDrain && !st.removed; ++i) {
            int error = 0;
            const int n = st.connection->read(st.buf, 0, error);
            if (n < 0) {
                ReadFailed(st, dev, error);
                return;
            }
            if (n == 0)
                return;
            st.failing = false;
            const std::size_t got = std::size_t(n);
            if (st.buf[0] != THidReportQueue::LiveStateReportId) {
                st.queue.push(st.buf.data(), got);
                continue;
            }
            if (got < zeroEnd)
                std::fill(st.buf.begin() + std::ptrdiff_t(got), st.buf.begin() + std::ptrdiff_t(zeroEnd), 0);
            if (!handler && !(handler = dev->DataHandler()))
                continue;
            const std::size_t size = std::max(got, st.inputLen);
            try {
                (*handler)(dev, st.buf[0], st.buf.data() + 1, std::uint16_t(std::min<std::size_t>(size - 1, 0xFFFF)));
            } catch (const std::exception &e) {
                LogException(QStringLiteral("HIDCtlDeviceData"), e);
            } catch (...) {
                LogMsg(LogLevel::Error, QStringLiteral("HIDCtlDeviceData: unknown exception"), false);
            }
        }
    }

    // The device stays out of the wait for one ThreadSleepTime slice, so a broken descriptor
    // does not keep the poller busy; the error goes to the main thread without waiting.
    void ReadFailed(THidReadState &st, const TJvHidDevicePtr &dev, int error)
    {
        if (!st.failing)
            DebugLog(
                QStringLiteral("%1: read failed: %2").arg(st.name, QString::fromUtf8(std::strerror(error))));
        st.failing = true;
        m_poller.remove(st.fd);
        {
            std::lock_guard lock(m_mutex);
            const auto it = m_states.find(st.key);
            if (it != m_states.end())
                m_retries.push_back(
                    {Clock::now() + std::chrono::milliseconds(dev->ThreadSleepTime()), it->second});
        }
        if (auto handler = dev->DataErrorHandler()) {
            QueueOnMainThread([handler, weak = st.device, error] {
                if (auto d = weak.lock())
                    (*handler)(d, error);
            });
        }
    }

    int NextRetryMs()
    {
        std::lock_guard lock(m_mutex);
        if (m_retries.empty())
            return -1;
        auto due = m_retries.front().due;
        for (const auto &r : m_retries)
            due = std::min(due, r.due);
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(due - Clock::now()).count();
        return int(std::clamp<long long>(ms + 1, 0, 10000));
    }

    void RearmDueRetries()
    {
        std::vector<std::shared_ptr<THidReadState>> due;
        {
            std::lock_guard lock(m_mutex);
            if (m_retries.empty())
                return;
            const auto now = Clock::now();
            for (auto it = m_retries.begin(); it != m_retries.end();) {
                if (it->due <= now) {
                    due.push_back(std::move(it->state));
                    it = m_retries.erase(it);
                } else {
                    ++it;
                }
            }
        }
        for (const auto &state : due)
            if (!state->removed)
                m_poller.add(state->fd, state->key);
    }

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
                           std::shared_ptr<THidPollThread> poll)
        : m_state(std::make_shared<THidReadState>(dev, std::move(connection))), m_poll(std::move(poll))
    {
        m_handler = std::thread([state = m_state, mark = TWorkerThreadMark()] { RunHandler(state); });
        m_poll->Add(m_state);
    }

    ~TJvHidDeviceReadThread() { Stop(TJvHidDeviceController::StopTimeoutMs); }

    std::stop_token StopToken() const { return m_state->stop.get_token(); }
    std::size_t Thinned() const { return m_state->queue.thinned(); }
    std::size_t DroppedReplies() const { return m_state->queue.droppedReplies(); }

    // Stops the reading and the handler thread and waits up to timeoutMs for it, processing
    // nothing: every wait in a handler ends on the stop token. From the handler thread itself, or
    // after the time ran out, the thread is left to end on its own.
    void Stop(int timeoutMs)
    {
        m_state->stop.request_stop();
        if (m_poll) {
            m_poll->Remove(m_state);
            m_poll.reset();
        }
        JoinWithin(m_handler, m_state->end, timeoutMs, m_state->name + QStringLiteral(": handler thread"));
    }

private:
    static void RunHandler(std::shared_ptr<THidReadState> state)
    {
        const std::stop_token stop = state->stop.get_token();
        t_handlerStopToken = stop;
        SetCurrentThreadName(QStringLiteral("hidh") + state->name.mid(3));
        // From the thread that handles the device's reports, so the second id is that thread's.
        LogMsg(LogLevel::Info,
               QStringLiteral("Main thread Id: %1. HIDData thread Id: %2")
                   .arg(g_mainThreadId.load())
                   .arg(CurrentThreadId()),
               false);
        // Handlers read fixed offsets: the buffer is zeroed and at least a full 64-byte report
        // plus the id long, also when the device sent less.
        std::vector<std::uint8_t> buf(std::max<std::size_t>(state->inputLen, 65));
        std::vector<std::uint8_t> report;
        while (state->queue.pop(report, stop)) {
            try {
                TJvHidDevicePtr dev = state->device.lock();
                if (!dev)
                    break;
                auto handler = dev->DataHandler();
                if (!handler)
                    continue;
                const std::size_t size = std::max(report.size(), state->inputLen);
                if (buf.size() < size)
                    buf.resize(size);
                std::fill(buf.begin(), buf.end(), 0);
                std::copy(report.begin(), report.end(), buf.begin());
                (*handler)(dev, buf[0], buf.data() + 1, std::uint16_t(std::min<std::size_t>(size - 1, 0xFFFF)));
            } catch (const std::exception &e) {
                LogException(QStringLiteral("HIDCtlDeviceData"), e);
            } catch (...) {
                LogMsg(LogLevel::Error, QStringLiteral("HIDCtlDeviceData: unknown exception"), false);
            }
        }
        t_handlerStopToken = {};
        state->end.Finished();
    }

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
                            std::shared_ptr<std::mutex> writeMutex)
        : m_state(std::make_shared<State>())
    {
        m_state->connection = std::move(connection);
        m_state->writeMutex = std::move(writeMutex);
        m_state->name = dev.ThreadName();
        m_state->outputLen = dev.Caps().OutputReportByteLength;
        m_thread = std::thread([state = m_state, mark = TWorkerThreadMark()] { Run(state); });
    }

    ~TJvHidDeviceWriteThread() { Stop(TJvHidDeviceController::StopTimeoutMs); }

    bool Post(const void *report, std::uint32_t size, TJvHidWriteDone done)
    {
        Item item;
        item.report.assign(std::max<std::size_t>(size, m_state->outputLen), 0);
        std::memcpy(item.report.data(), report, size);
        item.size = size;
        item.done = std::move(done);
        {
            std::lock_guard lock(m_state->mutex);
            if (m_state->stop.stop_requested())
                return false;
            if (m_state->items.size() >= TJvHidDevice::MaxQueuedWrites) {
                if (!m_state->full)
                    LogMsg(LogLevel::Error,
                           QStringLiteral("%1: %2 writes waiting; further writes are refused")
                               .arg(m_state->name)
                               .arg(m_state->items.size()),
                           false);
                m_state->full = true;
                return false;
            }
            m_state->full = false;
            m_state->items.push_back(std::move(item));
        }
        m_state->cv.notify_one();
        return true;
    }

    bool WaitIdle(int timeoutMs) const
    {
        std::unique_lock lock(m_state->mutex);
        return m_state->idle.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                      [&] { return m_state->items.empty() && !m_state->busy; });
    }

    // Stops the thread: writes still waiting are cancelled. A write in progress may hold it up to
    // the USB time-out; after timeoutMs it is left to end on its own.
    void Stop(int timeoutMs)
    {
        m_state->stop.request_stop();
        JoinWithin(m_thread, m_state->end, timeoutMs, m_state->name + QStringLiteral(": writer thread"));
    }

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

    static void Finish(Item &item, TJvHidWriteResult result)
    {
        if (!item.done)
            return;
        try {
            item.done(result);
        } catch (const std::exception &e) {
            LogException(QStringLiteral("HID write completion"), e);
        } catch (...) {
            LogMsg(LogLevel::Error, QStringLiteral("HID write completion: unknown exception"), false);
        }
    }

    static void Run(std::shared_ptr<State> state)
    {
        SetCurrentThreadName(QStringLiteral("hidw") + state->name.mid(3));
        const std::stop_token stop = state->stop.get_token();
        for (;;) {
            Item item;
            {
                std::unique_lock lock(state->mutex);
                if (!state->cv.wait(lock, stop, [&] { return !state->items.empty(); }))
                    break;
                item = std::move(state->items.front());
                state->items.pop_front();
                state->busy = true;
            }
            int error = 0;
            int written;
            {
                std::lock_guard writeLock(*state->writeMutex);
                written = state->connection->write(item.report, error);
            }
            const bool ok = written == int(item.report.size());
            if (!ok)
                DebugLog(QStringLiteral("%1: write failed: %2")
                             .arg(state->name, written < 0 ? QString::fromUtf8(std::strerror(error))
                                                           : QStringLiteral("short write")));
            Finish(item, ok ? TJvHidWriteResult::Written : TJvHidWriteResult::Failed);
            std::lock_guard lock(state->mutex);
            state->busy = false;
            state->idle.notify_all();
        }
        std::deque<Item> cancelled;
        {
            std::lock_guard lock(state->mutex);
            cancelled.swap(state->items);
        }
        for (auto &item : cancelled)
            Finish(item, TJvHidWriteResult::Cancelled);
        {
            std::lock_guard lock(state->mutex);
            state->busy = false;
            state->idle.notify_all();
        }
        state->end.Finished();
    }

    std::shared_ptr<State> m_state;
    std::thread m_thread;
};

// ---------------------------------------------------------------------------------------------
// TJvHidDevice

TJvHidDevice::TJvHidDevice(TJvHidDeviceController *controller, HidDeviceInfo info)
    : m_controller(controller), m_info(std::move(info)), m_hasReadWriteAccess(m_info.HasReadWriteAccess)
{}

TJvHidDevice::~TJvHidDevice()
{
    std::shared_ptr<TJvHidDeviceReadThread> thread;
    std::shared_ptr<TJvHidDeviceWriteThread> writer;
    {
        std::lock_guard lock(m_mutex);
        thread = std::move(m_thread);
        writer = std::move(m_writer);
        m_connection.reset();
    }
    if (thread)
        thread->Stop(TJvHidDeviceController::StopTimeoutMs);
    if (writer)
        writer->Stop(TJvHidDeviceController::StopTimeoutMs);
}

QString TJvHidDevice::ThreadName() const
{
    return QStringLiteral("hid %1:%2").arg(HexId(Attributes().VendorID), HexId(Attributes().ProductID));
}

void TJvHidDevice::SetPollingDelayTime(int ms)
{
    if (ms >= 0 && ms <= 10000)
        m_pollingDelayTime = ms;
}

void TJvHidDevice::SetThreadSleepTime(int ms)
{
    if (ms >= 10 && ms <= 10000)
        m_threadSleepTime = ms;
}

bool TJvHidDevice::WriteFile(const void *Report, std::uint32_t ToWrite, std::uint32_t &BytesWritten)
{
    BytesWritten = 0;
    if (!Report || ToWrite == 0 || !m_isCheckedOut || !m_isPluggedIn)
        return false;
    std::shared_ptr<HidConnection> connection;
    {
        std::lock_guard lock(m_mutex);
        connection = m_connection;
    }
    if (!connection)
        return false;
    std::vector<std::uint8_t> report(std::max<std::uint32_t>(ToWrite, Caps().OutputReportByteLength), 0);
    std::memcpy(report.data(), Report, ToWrite);
    int error = 0;
    int written;
    {
        std::lock_guard writeLock(*m_writeMutex);
        written = connection->write(report, error);
    }
    if (written != int(report.size())) {
        DebugLog(QStringLiteral("%1: write failed: %2")
                     .arg(ThreadName(), written < 0 ? QString::fromUtf8(std::strerror(error))
                                                    : QStringLiteral("short write")));
        return false;
    }
    BytesWritten = ToWrite;
    return true;
}

bool TJvHidDevice::PostWrite(const void *Report, std::uint32_t ToWrite, TJvHidWriteDone done)
{
    if (!Report || ToWrite == 0 || !m_isCheckedOut || !m_isPluggedIn)
        return false;
    std::shared_ptr<TJvHidDeviceWriteThread> writer;
    {
        std::lock_guard lock(m_mutex);
        writer = m_writer;
    }
    return writer && writer->Post(Report, ToWrite, std::move(done));
}

bool TJvHidDevice::WaitForWrites(int timeoutMs) const
{
    std::shared_ptr<TJvHidDeviceWriteThread> writer;
    {
        std::lock_guard lock(m_mutex);
        writer = m_writer;
    }
    return !writer || writer->WaitIdle(timeoutMs);
}

void TJvHidDevice::SetOnData(TJvHidDataEvent handler)
{
    {
        std::lock_guard lock(m_mutex);
        m_usesControllerDataHandler = false;
    }
    ApplyDataHandler(handler ? std::make_shared<const TJvHidDataEvent>(std::move(handler)) : nullptr);
}

void TJvHidDevice::ApplyDataHandler(std::shared_ptr<const TJvHidDataEvent> handler)
{
    bool had;
    {
        std::lock_guard lock(m_mutex);
        had = static_cast<bool>(m_onData);
        m_onData = std::move(handler);
    }
    if (!HasOnData())
        StopThread();
    else if (!had)
        StartThreadIfQualifies();
}

bool TJvHidDevice::HasOnData() const
{
    std::lock_guard lock(m_mutex);
    return static_cast<bool>(m_onData);
}

std::shared_ptr<const TJvHidDataEvent> TJvHidDevice::DataHandler() const
{
    std::lock_guard lock(m_mutex);
    return m_onData;
}

std::shared_ptr<const TJvHidDataErrorEvent> TJvHidDevice::DataErrorHandler() const
{
    std::lock_guard lock(m_mutex);
    return m_onDataError;
}

void TJvHidDevice::SetOnDataError(TJvHidDataErrorEvent handler)
{
    std::lock_guard lock(m_mutex);
    m_usesControllerDataErrorHandler = false;
    m_onDataError = handler ? std::make_shared<const TJvHidDataErrorEvent>(std::move(handler)) : nullptr;
}

void TJvHidDevice::SetOnUnplug(TJvHidPlugEvent handler)
{
    std::lock_guard lock(m_mutex);
    m_usesControllerUnplugHandler = false;
    m_onUnplug = std::move(handler);
}

bool TJvHidDevice::ReaderRunning() const
{
    std::lock_guard lock(m_mutex);
    return static_cast<bool>(m_thread);
}

std::stop_token TJvHidDevice::StopToken() const
{
    std::lock_guard lock(m_mutex);
    return m_stopToken;
}

std::size_t TJvHidDevice::ThinnedReports() const
{
    std::lock_guard lock(m_mutex);
    return m_thread ? m_thread->Thinned() : 0;
}

std::size_t TJvHidDevice::DroppedReplies() const
{
    std::lock_guard lock(m_mutex);
    return m_thread ? m_thread->DroppedReplies() : 0;
}

void TJvHidDevice::StartThreadIfQualifies()
{
    std::lock_guard lock(m_mutex);
    if (m_thread || !m_onData || !m_isPluggedIn || !m_isCheckedOut || !m_hasReadWriteAccess || !m_connection ||
        !m_controller)
        return;
    m_thread = std::make_shared<TJvHidDeviceReadThread>(shared_from_this(), m_connection, m_controller->m_poll);
    m_stopToken = m_thread->StopToken();
}

void TJvHidDevice::StopThread()
{
    std::shared_ptr<TJvHidDeviceReadThread> thread;
    {
        std::lock_guard lock(m_mutex);
        thread = std::move(m_thread);
    }
    if (thread)
        thread->Stop(TJvHidDeviceController::StopTimeoutMs);
}

bool TJvHidDevice::ReportAccessDenied()
{
    if (m_accessDeniedReported.exchange(true))
        return false;
    const QString name = ProductName().isEmpty() ? ThreadName() : ProductName();
    LogMsg(LogLevel::Warn,
           QStringLiteral("%1 cannot be opened: this user has no permission for %2. %3")
               .arg(name, PnPInfo().DevicePath, HidrawAccessHelp()),
           true);
    return true;
}

void TJvHidDevice::OpenConnection(HidBackend &backend)
{
    if (!m_hasReadWriteAccess) {
        ReportAccessDenied();
        return;
    }
    try {
        auto connection = backend.open(m_info);
        auto writer = std::make_shared<TJvHidDeviceWriteThread>(*this, connection, m_writeMutex);
        std::lock_guard lock(m_mutex);
        m_connection = std::move(connection);
        m_writer = std::move(writer);
    } catch (const EControllerError &e) {
        if (e.error() == EACCES || e.error() == EPERM) {
            m_hasReadWriteAccess = false;
            ReportAccessDenied();
            return;
        }
        const QString reason =
            e.error() ? QString::fromLocal8Bit(std::strerror(e.error())) : QString::fromUtf8(e.what());
        LogMsg(LogLevel::Warn,
               QStringLiteral("%1 cannot be opened (%2 [%3]): %4")
                   .arg(ProductName(), PnPInfo().DevicePath, ThreadName(), reason),
               true);
    }
}

void TJvHidDevice::CloseConnection()
{
    std::shared_ptr<TJvHidDeviceWriteThread> writer;
    {
        std::lock_guard lock(m_mutex);
        m_connection.reset();
        writer = std::move(m_writer);
    }
    if (writer)
        writer->Stop(TJvHidDeviceController::StopTimeoutMs);
}

// ---------------------------------------------------------------------------------------------
// TJvHidDeviceController

TJvHidDeviceController::TJvHidDeviceController(std::shared_ptr<HidBackend> backend, QObject *owner)
    : QObject(owner), m_backend(std::move(backend)), m_poll(std::make_shared<THidPollThread>())
{
    g_mainThreadId = CurrentThreadId();
    m_backend->setChangeHandler([this] { PostDeviceChange(false); });
    PostDeviceChange(true);
}

TJvHidDeviceController::~TJvHidDeviceController()
{
    m_destroying = true;
    m_backend->setChangeHandler(nullptr);
    std::vector<TJvHidDevicePtr> devices;
    {
        std::lock_guard lock(m_mutex);
        FOnDeviceChange = nullptr;
        FOnDeviceUnplug = nullptr;
        FOnEnumerate = nullptr;
        devices.swap(FList);
    }
    for (const auto &dev : devices) {
        {
            std::lock_guard lock(dev->m_mutex);
            dev->m_onUnplug = nullptr;
        }
        dev->StopThread();
        dev->CloseConnection();
        if (dev->m_isCheckedOut)
            dev->m_isPluggedIn = false;
        dev->m_controller = nullptr;
    }
    m_poll.reset();
    if (HIDCtl == this)
        HIDCtl = nullptr;
}

void TJvHidDeviceController::SetOnArrival(TJvHidPlugEvent handler)
{
    std::lock_guard lock(m_mutex);
    FOnArrival = std::move(handler);
}

void TJvHidDeviceController::SetOnDeviceUnplug(TJvHidPlugEvent handler)
{
    std::vector<TJvHidDevicePtr> devices;
    {
        std::lock_guard lock(m_mutex);
        FOnDeviceUnplug = handler;
        devices = FList;
    }
    for (const auto &dev : devices) {
        std::lock_guard lock(dev->m_mutex);
        if (dev->m_usesControllerUnplugHandler && dev->m_isPluggedIn)
            dev->m_onUnplug = handler;
    }
}

void TJvHidDeviceController::SetOnRemoval(TJvHidPlugEvent handler)
{
    std::lock_guard lock(m_mutex);
    FOnRemoval = std::move(handler);
}

void TJvHidDeviceController::SetOnDeviceChange(TJvHidNotifyEvent handler)
{
    std::lock_guard lock(m_mutex);
    FOnDeviceChange = std::move(handler);
}

void TJvHidDeviceController::SetOnEnumerate(TJvHidEnumerateEvent handler)
{
    std::lock_guard lock(m_mutex);
    FOnEnumerate = std::move(handler);
}

void TJvHidDeviceController::SetOnDeviceCreateError(TJvHidDeviceCreateError handler)
{
    std::lock_guard lock(m_mutex);
    FOnDeviceCreateError = std::move(handler);
}

void TJvHidDeviceController::SetOnDeviceData(TJvHidDataEvent handler)
{
    auto shared = handler ? std::make_shared<const TJvHidDataEvent>(std::move(handler)) : nullptr;
    std::vector<TJvHidDevicePtr> devices;
    {
        std::lock_guard lock(m_mutex);
        FOnDeviceData = shared;
        devices = FList;
    }
    for (const auto &dev : devices) {
        bool uses;
        {
            std::lock_guard lock(dev->m_mutex);
            uses = dev->m_usesControllerDataHandler;
        }
        if (uses)
            dev->ApplyDataHandler(shared);
    }
}

void TJvHidDeviceController::SetOnDeviceDataError(TJvHidDataErrorEvent handler)
{
    auto shared = handler ? std::make_shared<const TJvHidDataErrorEvent>(std::move(handler)) : nullptr;
    std::vector<TJvHidDevicePtr> devices;
    {
        std::lock_guard lock(m_mutex);
        FOnDeviceDataError = shared;
        devices = FList;
    }
    for (const auto &dev : devices) {
        std::lock_guard lock(dev->m_mutex);
        if (dev->m_usesControllerDataErrorHandler)
            dev->m_onDataError = shared;
    }
}

int TJvHidDeviceController::Enumerate()
{
    TJvHidEnumerateEvent handler;
    std::vector<TJvHidDevicePtr> devices;
    {
        std::lock_guard lock(m_mutex);
        handler = FOnEnumerate;
        devices = FList;
    }
    if (!handler)
        return 0;
    int calls = 0;
    for (int i = 0; i < int(devices.size()); ++i) {
        if (!devices[i]->m_isPluggedIn)
            continue;
        ++calls;
        if (!handler(devices[i], i))
            break;
    }
    return calls;
}

bool TJvHidDeviceController::CheckOutByID(TJvHidDevicePtr &HidDev, int Vid, int Pid)
{
    HidDev.reset();
    {
        std::lock_guard lock(m_mutex);
        for (const auto &dev : FList) {
            if (dev->m_isCheckedOut || !dev->m_isPluggedIn)
                continue;
            if (dev->Attributes().VendorID != Vid || (Pid != -1 && dev->Attributes().ProductID != Pid))
                continue;
            dev->m_isCheckedOut = true;
            HidDev = dev;
            break;
        }
    }
    if (!HidDev)
        return false;
    HidDev->OpenConnection(*m_backend);
    HidDev->StartThreadIfQualifies();
    RecountDevices();
    return true;
}

void TJvHidDeviceController::CheckIn(TJvHidDevicePtr &HidDev)
{
    if (!HidDev)
        return;
    TJvHidDevicePtr dev = std::move(HidDev);
    HidDev.reset();
    dev->StopThread();
    dev->CloseConnection();
    dev->m_isCheckedOut = false;
    if (!dev->m_isPluggedIn) {
        std::lock_guard lock(m_mutex);
        FList.erase(std::remove(FList.begin(), FList.end(), dev), FList.end());
    }
    RecountDevices();
}

void TJvHidDeviceController::PostDeviceChange(bool firstRun)
{
    if (firstRun)
        FLParam = -1;
    if (m_changePosted.exchange(true))
        return;
    QMetaObject::invokeMethod(
        this,
        [this] {
            m_changePosted = false;
            try {
                DeviceChange();
            } catch (const std::exception &e) {
                LogException(QStringLiteral("HIDCtl.DeviceChange"), e);
            }
        },
        Qt::QueuedConnection);
}

void TJvHidDeviceController::DeviceChange()
{
    if (m_destroying)
        return;
    if (FInDeviceChange) {
        // Not passed over: the running enumeration goes once more when it ends.
        m_rerun = true;
        return;
    }
    FInDeviceChange = true;
    struct Reset
    {
        bool &flag;
        ~Reset() { flag = false; }
    } reset{FInDeviceChange};
    do {
        m_rerun = false;
        RunDeviceChange();
        FLParam = 0;
    } while (m_rerun && !m_destroying);
}

TJvHidDevicePtr TJvHidDeviceController::CreateDevice(const TJvHidPnPInfo &pnp)
{
    for (int tries = 1;; ++tries) {
        try {
            HidDeviceInfo info = m_backend->identify(pnp);
            TJvHidDevicePtr dev(new TJvHidDevice(this, std::move(info)));
            std::lock_guard lock(m_mutex);
            dev->m_onData = FOnDeviceData;
            dev->m_usesControllerDataHandler = true;
            dev->m_onDataError = FOnDeviceDataError;
            dev->m_usesControllerDataErrorHandler = true;
            dev->m_onUnplug = FOnDeviceUnplug;
            dev->m_usesControllerUnplugHandler = true;
            dev->m_pollingDelayTime = m_devPollingDelayTime;
            dev->m_threadSleepTime = m_devThreadSleepTime;
            return dev;
        } catch (const EControllerError &) {
            TJvHidDeviceCreateError handler;
            {
                std::lock_guard lock(m_mutex);
                handler = FOnDeviceCreateError;
            }
            if (!handler)
                throw;
            bool Handled = false;
            bool RetryCreate = false;
            handler(*this, pnp, Handled, RetryCreate);
            if (!Handled)
                throw;
            if (!RetryCreate)
                return nullptr;
            if (tries >= MaxCreateTries) {
                LogMsg(LogLevel::Warn,
                       QStringLiteral("%1: device creation given up after %2 tries")
                           .arg(pnp.DevicePath)
                           .arg(tries),
                       false);
                return nullptr;
            }
        }
    }
}

void TJvHidDeviceController::RunDeviceChange()
{
    const std::vector<HidPnPInfo> present = m_backend->enumerate();

    std::vector<TJvHidDevicePtr> current;
    {
        std::lock_guard lock(m_mutex);
        current = FList;
    }
    auto listedAndPlugged = [&](const QString &id) {
        return std::any_of(current.begin(), current.end(),
                           [&](const auto &d) { return d->m_isPluggedIn && d->PnPInfo().DeviceID == id; });
    };

    // 1. The new devices. Interfaces already listed keep their object, so they are not identified
    //    again on every change.
    std::vector<TJvHidDevicePtr> arrivals;
    for (const auto &pnp : present) {
        if (listedAndPlugged(pnp.DeviceID))
            continue;
        if (auto dev = CreateDevice(pnp))
            arrivals.push_back(std::move(dev));
    }

    // 2. Removals, from the last listed device to the first. A device already found missing is
    //    not announced again.
    bool changed = false;
    for (int i = int(current.size()) - 1; i >= 0; --i) {
        const TJvHidDevicePtr &dev = current[i];
        if (!dev->m_isPluggedIn)
            continue;
        const QString id = dev->PnPInfo().DeviceID;
        const bool stillPresent =
            std::any_of(present.begin(), present.end(), [&](const auto &p) { return p.DeviceID == id; });
        if (stillPresent)
            continue;
        changed = true;
        UnplugDevice(dev);
        TJvHidPlugEvent onRemoval;
        {
            std::lock_guard lock(m_mutex);
            onRemoval = FOnRemoval;
        }
        if (onRemoval)
            onRemoval(dev);
        if (!dev->m_isCheckedOut) {
            std::lock_guard lock(m_mutex);
            FList.erase(std::remove(FList.begin(), FList.end(), dev), FList.end());
        }
    }

    // 3. Arrivals, appended in the platform's order.
    for (const auto &dev : arrivals) {
        changed = true;
        TJvHidPlugEvent onArrival;
        {
            std::lock_guard lock(m_mutex);
            FList.push_back(dev);
            onArrival = FOnArrival;
        }
        if (onArrival)
            onArrival(dev);
    }

    RecountDevices();

    TJvHidNotifyEvent onChange;
    {
        std::lock_guard lock(m_mutex);
        onChange = FOnDeviceChange;
    }
    if ((changed || FLParam == -1) && onChange)
        onChange(*this);
}

void TJvHidDeviceController::UnplugDevice(const TJvHidDevicePtr &dev)
{
    // Release first, then announce.
    dev->StopThread();
    dev->CloseConnection();
    dev->m_isPluggedIn = false;
    TJvHidPlugEvent onUnplug;
    {
        std::lock_guard lock(dev->m_mutex);
        onUnplug = std::move(dev->m_onUnplug);
        dev->m_onUnplug = nullptr;
    }
    if (onUnplug)
        onUnplug(dev);
}

void TJvHidDeviceController::RecountDevices()
{
    int checkedIn = 0, checkedOut = 0, unplugged = 0;
    std::lock_guard lock(m_mutex);
    for (const auto &dev : FList) {
        if (!dev->m_isCheckedOut)
            ++checkedIn;
        else
            ++checkedOut;
        if (!dev->m_isPluggedIn)
            ++unplugged;
    }
    m_numCheckedIn = checkedIn;
    m_numCheckedOut = checkedOut - unplugged;
    m_numUnplugged = unplugged;
}

std::uint64_t TJvHidDeviceController::PollerWakes() const
{
    return m_poll ? m_poll->Wakes() : 0;
}

std::vector<TJvHidDevicePtr> TJvHidDeviceController::List() const
{
    std::lock_guard lock(m_mutex);
    return FList;
}
