/*
 * Reads and writes HID reports off the GUI thread. One poller thread waits on the ready descriptor
 * of every registered device and reads up to MaxReportsPerDrain reports per wake. It passes each
 * report, with the device's THidReportQueue and a callback that calls the data handler on the
 * poller thread, to THidReadPath::HandOver. The device's own handler thread pops that queue. Each
 * device also has a writer thread that sends queued output reports one at a time under a shared
 * write mutex. Each side stops by requesting its stop source and then joining through a TThreadEnd
 * wait with a time limit.
 */
#include "Devices/JvHidControllerClass.h"

#include "Devices/JvHidControllerClassInternal.h"

#include "Foundation/uLog.h"
#include "Foundation/uLogFileProvider.h"
#include "Foundation/uMainThread.h"
#include "Foundation/uWorkerThreads.h"
#include "Platform/ThreadName.h"

#include <QScopeGuard>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace {

// Set for the whole life of a handler thread, and on the poller only while it drains one device,
// so CurrentHidStopToken gives waits inside a handler the stop of the device being handled; on any
// other thread it stays default-constructed and cannot stop.
thread_local std::stop_token t_handlerStopToken;

// Waits up to timeoutMs for a device thread whose stop was requested, then joins it; one that
// did not end in time, or the calling thread itself, is left to end on its own (it holds what it
// uses). Nothing is processed meanwhile.
void JoinWithin(std::thread &thread, TThreadEnd &end, int timeoutMs, const QString &what)
{
    // Already joined or detached: nothing to wait for.
    if (!thread.joinable())
        return;
    // A thread cannot join itself; std::thread::join would throw resource_deadlock_would_occur.
    if (thread.get_id() == std::this_thread::get_id()) {
        thread.detach();
        return;
    }
    // One, because each device thread calls Finished exactly once, as its last step.
    if (end.WaitFor(1, timeoutMs)) {
        thread.join();
        return;
    }
    LogMsg(LogLevel::Warn,
           QStringLiteral("%1 did not stop within %2 ms; left to end on its own").arg(what).arg(timeoutMs),
           false);
    // Detaching lets the late thread run on; it keeps its own shared_ptr to the state it uses.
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
    // An empty report is accepted and dropped; it also has no first byte to read as the report id.
    if (size == 0)
        return true;
    bool accepted = true;
    bool logFull = false;
    {
        std::lock_guard lock(m_mutex);
        const bool liveState = data[0] == LiveStateReportId;
        // Thinning before the capacity check: with the live-state count at LiveStateKeep, the
        // oldest live-state report goes, the count drops by one and the new one brings it back, so
        // the count never passes the limit.
        if (liveState && m_liveStateCount >= LiveStateKeep) {
            // Keep only the newest live-state reports: drop the oldest one.
            auto it = std::find_if(m_reports.begin(), m_reports.end(),
                                   [](const auto &r) { return r[0] == LiveStateReportId; });
            // Guards against the count disagreeing with the contents; nothing is erased then.
            if (it != m_reports.end()) {
                m_reports.erase(it);
                --m_liveStateCount;
                ++m_thinned;
            }
        }
        if (m_reports.size() < MaxReports) {
            // A report got in, so the next overflow logs again.
            m_full = false;
            m_reports.emplace_back(data, data + size);
            if (liveState)
                ++m_liveStateCount;
        } else if (liveState) {
            ++m_thinned;
            return true;
        } else {
            // Only the first refusal of a run of overflows is logged; m_full stays set until a
            // push succeeds.
            ++m_droppedReplies;
            logFull = !m_full;
            m_full = true;
            accepted = false;
        }
    }
    // Logging and notifying happen after the lock is released, so the handler thread is not held
    // on m_mutex meanwhile.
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
    // The stop-token overload returns the predicate's value, so this is false only when a stop was
    // requested and no report is waiting.
    if (!m_cv.wait(lock, stop, [&] { return !m_reports.empty(); }))
        return false;
    report = std::move(m_reports.front());
    m_reports.pop_front();
    // Keeps m_liveStateCount in step with push, which counts live-state reports on entry.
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
// THidPollThread: the one thread that reads every opened device.

THidPollThread::THidPollThread()
{
    m_thread = std::jthread([this, mark = TWorkerThreadMark()](std::stop_token stop) { Run(stop); });
}

// Stop first, then wake the poller so its wait returns and the loop sees the stop.
THidPollThread::~THidPollThread()
{
    m_thread.request_stop();
    m_poller.wake();
    // When destroyed on the poller thread itself, a join would deadlock, so the thread is
    // detached.
    if (std::this_thread::get_id() == m_thread.get_id())
        m_thread.detach();
    else
        m_thread.join();
}

void THidPollThread::Add(const std::shared_ptr<THidReadState> &state)
{
    {
        std::lock_guard lock(m_mutex);
        // Keys start at 1 and are never reused, so a key still in the poller's ready list after
        // Remove finds nothing in m_states.
        state->key = ++m_nextKey;
        m_states.emplace(state->key, state);
    }
    // The state stays registered even when the descriptor cannot be added; only the errno text is
    // logged.
    if (!m_poller.add(state->fd, state->key))
        LogMsg(LogLevel::Error,
               QStringLiteral("%1: cannot wait for its reports: %2")
                   .arg(state->name, QString::fromUtf8(std::strerror(errno))),
               false);
}

void THidPollThread::Remove(const std::shared_ptr<THidReadState> &state)
{
    {
        std::lock_guard lock(m_mutex);
        m_states.erase(state->key);
        // Dropping the pending retries keeps RearmDueRetries from putting the descriptor back into
        // the wait.
        std::erase_if(m_retries, [&](const Retry &r) { return r.state == state; });
    }
    m_poller.remove(state->fd);
    state->removed = true; // a drain in progress ends after its current report
    // On the poller thread drainMutex may already be held by this very thread in Drain, so it must
    // not be locked again.
    if (std::this_thread::get_id() == m_thread.get_id())
        return; // a handler of the poller itself
    // Waits for that report's handler, with a limit: a live handler stuck behind the GUI
    // thread (a full log-window queue) must not hold the GUI thread here in turn.
    std::unique_lock drain(state->drainMutex, std::defer_lock);
    // Taking drainMutex waits for a running Drain to finish; it is released at the end of the
    // scope. On time-out the removal still counts: removed is set, so a later drain does nothing.
    if (!drain.try_lock_for(std::chrono::milliseconds(TJvHidDeviceController::StopTimeoutMs)))
        LogMsg(LogLevel::Warn,
               state->name + QStringLiteral(": a live-state handler still runs; the device is let go"),
               false);
}

void THidPollThread::Run(std::stop_token stop)
{
    SetCurrentThreadName(QStringLiteral("hid poller"));
    std::vector<std::uint64_t> ready;
    std::vector<std::shared_ptr<THidReadState>> batch;
    while (!stop.stop_requested()) {
        // NextRetryMs bounds the wait so a device taken out after a read failure is put back on
        // time; -1 when no retry is pending.
        m_poller.wait(ready, NextRetryMs());
        if (stop.stop_requested())
            break;
        if (!ready.empty())
            m_wakes.fetch_add(1, std::memory_order_relaxed);
        {
            // Copies the states under the lock and drains without it, since ReadFailed takes
            // m_mutex; the shared_ptr copies also keep a state alive if Remove runs meanwhile.
            std::lock_guard lock(m_mutex);
            for (const std::uint64_t key : ready) {
                const auto it = m_states.find(key);
                if (it != m_states.end())
                    batch.push_back(it->second);
            }
        }
        for (const auto &state : batch) {
            // An exception from one device is logged, so the poller and the rest of the batch go
            // on.
            try {
                Drain(*state);
            } catch (const std::exception &e) {
                LogException(QStringLiteral("HID poller ") + state->name, e);
            } catch (...) {
                LogMsg(LogLevel::Error, QStringLiteral("HID poller: unknown exception"), false);
            }
        }
        batch.clear();
        // Runs on every pass, also after a wait that ended only by its time-out.
        RearmDueRetries();
        // Whatever arrives meanwhile waits in the kernel's buffer and is read in one go. A stop
        // is seen right after: the pause is short.
        if (!ready.empty())
            std::this_thread::sleep_for(std::chrono::milliseconds(TJvHidDeviceController::PollPauseMs));
    }
}

void THidPollThread::Drain(THidReadState &st)
{
    // Held for the whole drain; this is what Remove waits on.
    std::lock_guard lock(st.drainMutex);
    if (st.removed)
        return;
    // The device object is gone: its reports are left unread.
    const TJvHidDevicePtr dev = st.device.lock();
    if (!dev)
        return;
    // Waits inside a live-state handler end when this device stops.
    t_handlerStopToken = st.stop.get_token();
    const auto clearToken = qScopeGuard([] { t_handlerStopToken = {}; });
    std::shared_ptr<const TJvHidDataEvent> handler;
    const auto deliver = [&](std::uint8_t id, const std::uint8_t *data, std::uint16_t size) {
        // The handler is fetched on the first delivery and kept for the rest of the drain; while
        // none is set, each call asks again and drops the report.
        if (!handler && !(handler = dev->DataHandler()))
            return;
        try {
            (*handler)(dev, id, data, size);
        } catch (const std::exception &e) {
            LogException(QStringLiteral("HIDCtlDeviceData"), e);
        } catch (...) {
            LogMsg(LogLevel::Error, QStringLiteral("HIDCtlDeviceData: unknown exception"), false);
        }
    };
    // The cap bounds one device's turn; removed is checked before every read so Remove takes
    // effect after the current report.
    for (int i = 0; i < MaxReportsPerDrain && !st.removed; ++i) {
        int error = 0;
        const int n = st.connection->read(st.read.ReadSpace(), 0, error);
        // A negative count is an error; 0 means nothing more is ready now.
        if (n < 0) {
            ReadFailed(st, dev, error);
            return;
        }
        if (n == 0)
            return;
        // A successful read ends a failure run, so the next failure is logged again.
        st.failing = false;
        st.read.HandOver(std::size_t(n), st.queue, deliver);
    }
}

void THidPollThread::ReadFailed(THidReadState &st, const TJvHidDevicePtr &dev, int error)
{
    // Only the first failure of a run is logged.
    if (!st.failing)
        DebugLog(QStringLiteral("%1: read failed: %2").arg(st.name, QString::fromUtf8(std::strerror(error))));
    st.failing = true;
    m_poller.remove(st.fd);
    {
        std::lock_guard lock(m_mutex);
        const auto it = m_states.find(st.key);
        // A retry is scheduled only while the device is still registered; it holds the registry's
        // shared_ptr. For example, with ThreadSleepTime 50 the descriptor returns to the wait at
        // the first wake 50 ms or more from now.
        if (it != m_states.end())
            m_retries.push_back(
                {Clock::now() + std::chrono::milliseconds(dev->ThreadSleepTime()), it->second});
    }
    if (auto handler = dev->DataErrorHandler()) {
        // The handler runs later on the main thread and holds only a weak pointer, so a device
        // destroyed meanwhile gets no call.
        QueueOnMainThread([handler, weak = st.device, error] {
            if (auto d = weak.lock())
                (*handler)(d, error);
        });
    }
}

int THidPollThread::NextRetryMs()
{
    std::lock_guard lock(m_mutex);
    if (m_retries.empty())
        return -1;
    // The earliest due time among all pending retries.
    auto due = m_retries.front().due;
    for (const auto &r : m_retries)
        due = std::min(due, r.due);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(due - Clock::now()).count();
    // Truncation rounds down, so one is added to avoid waking just before the due time: 2.7 ms
    // left gives 2, then 3. Overdue gives 0; the wait never exceeds 10 s.
    return int(std::clamp<long long>(ms + 1, 0, 10000));
}

void THidPollThread::RearmDueRetries()
{
    std::vector<std::shared_ptr<THidReadState>> due;
    {
        std::lock_guard lock(m_mutex);
        if (m_retries.empty())
            return;
        const auto now = Clock::now();
        for (auto it = m_retries.begin(); it != m_retries.end();) {
            if (it->due <= now) {
                // Due retries are collected under the lock and re-added to the poller outside it.
                due.push_back(std::move(it->state));
                it = m_retries.erase(it);
            } else {
                ++it;
            }
        }
    }
    // A device removed since its retry was collected is not put back.
    for (const auto &state : due)
        if (!state->removed)
            m_poller.add(state->fd, state->key);
}

// ---------------------------------------------------------------------------------------------
// TJvHidDeviceReadThread: the read side of one device: its registration with the poller and its
// handler thread for the replies.

TJvHidDeviceReadThread::TJvHidDeviceReadThread(const TJvHidDevicePtr &dev,
                                               std::shared_ptr<HidConnection> connection,
                                               std::shared_ptr<THidPollThread> poll)
    : m_state(std::make_shared<THidReadState>(dev, std::move(connection))), m_poll(std::move(poll))
{
    // The handler thread holds its own shared_ptr to the state, so the state outlives this object
    // if the thread is detached.
    m_handler = std::thread([state = m_state, mark = TWorkerThreadMark()] { RunHandler(state); });
    m_poll->Add(m_state);
}

void TJvHidDeviceReadThread::Stop(int timeoutMs)
{
    // The stop comes first, so waits in the handler and in a poller delivery end before Remove
    // waits on drainMutex.
    m_state->stop.request_stop();
    if (m_poll) {
        m_poll->Remove(m_state);
        // Resetting m_poll makes a second Stop, from the destructor, skip Remove.
        m_poll.reset();
    }
    JoinWithin(m_handler, m_state->end, timeoutMs, m_state->name + QStringLiteral(": handler thread"));
}

void TJvHidDeviceReadThread::RunHandler(std::shared_ptr<THidReadState> state)
{
    const std::stop_token stop = state->stop.get_token();
    t_handlerStopToken = stop;
    // mid(3) drops the first three characters of the thread name before the prefix is added.
    SetCurrentThreadName(QStringLiteral("hidh") + state->name.mid(3));
    // From the thread that handles the device's reports, so the second id is that thread's.
    LogMsg(LogLevel::Info,
           QStringLiteral("Main thread Id: %1. HIDData thread Id: %2")
               .arg(g_mainThreadId.load())
               .arg(CurrentThreadId()),
           false);
    // A reader separate from the poller's st.read, so the two threads never share its buffer.
    THidReadPath reply(state->inputLen);
    std::vector<std::uint8_t> report;
    while (state->queue.pop(report, stop)) {
        try {
            TJvHidDevicePtr dev = state->device.lock();
            // The device object is gone: the handler thread ends.
            if (!dev)
                break;
            auto handler = dev->DataHandler();
            // Without a data handler the report is dropped.
            if (!handler)
                continue;
            reply.Deliver(report, [&](std::uint8_t id, const std::uint8_t *data, std::uint16_t size) {
                (*handler)(dev, id, data, size);
            });
        } catch (const std::exception &e) {
            LogException(QStringLiteral("HIDCtlDeviceData"), e);
        } catch (...) {
            LogMsg(LogLevel::Error, QStringLiteral("HIDCtlDeviceData: unknown exception"), false);
        }
    }
    t_handlerStopToken = {};
    // Must come last: JoinWithin joins only after this signal.
    state->end.Finished();
}

// ---------------------------------------------------------------------------------------------
// TJvHidDeviceWriteThread: the one thread that writes to a device.

TJvHidDeviceWriteThread::TJvHidDeviceWriteThread(const TJvHidDevice &dev,
                                                 std::shared_ptr<HidConnection> connection,
                                                 std::shared_ptr<std::mutex> writeMutex)
    : m_state(std::make_shared<State>())
{
    m_state->connection = std::move(connection);
    m_state->writeMutex = std::move(writeMutex);
    m_state->name = dev.ThreadName();
    m_state->outputLen = dev.Caps().OutputReportByteLength;
    m_thread = std::thread([state = m_state, mark = TWorkerThreadMark()] { Run(state); });
}

// False when stopped or when MaxQueuedWrites writes already wait; done is not called for a refused
// write.
bool TJvHidDeviceWriteThread::Post(const void *report, std::uint32_t size, TJvHidWriteDone done)
{
    Item item;
    // Zero-filled to at least the output report length: size 3 with outputLen 8 gives 8 bytes, the
    // last 5 zero; a longer report keeps its own size.
    item.report.assign(std::max<std::size_t>(size, m_state->outputLen), 0);
    std::memcpy(item.report.data(), report, size);
    item.size = size;
    item.done = std::move(done);
    {
        std::lock_guard lock(m_state->mutex);
        if (m_state->stop.stop_requested())
            return false;
        if (m_state->items.size() >= TJvHidDevice::MaxQueuedWrites) {
            // Logged once per run of refusals; a successful post clears full.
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

bool TJvHidDeviceWriteThread::WaitIdle(int timeoutMs) const
{
    std::unique_lock lock(m_state->mutex);
    // True once the queue is empty and no write or completion is running; false on time-out.
    return m_state->idle.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                  [&] { return m_state->items.empty() && !m_state->busy; });
}

void TJvHidDeviceWriteThread::Stop(int timeoutMs)
{
    m_state->stop.request_stop();
    JoinWithin(m_thread, m_state->end, timeoutMs, m_state->name + QStringLiteral(": writer thread"));
}

void TJvHidDeviceWriteThread::Finish(Item &item, TJvHidWriteResult result)
{
    // A write posted without a completion is skipped.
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

void TJvHidDeviceWriteThread::Run(std::shared_ptr<State> state)
{
    SetCurrentThreadName(QStringLiteral("hidw") + state->name.mid(3));
    const std::stop_token stop = state->stop.get_token();
    for (;;) {
        Item item;
        {
            std::unique_lock lock(state->mutex);
            // The loop ends only when the wait returns false: stop requested with nothing queued.
            if (!state->cv.wait(lock, stop, [&] { return !state->items.empty(); }))
                break;
            item = std::move(state->items.front());
            state->items.pop_front();
            // busy is set under the same lock as the pop, so WaitIdle never sees an empty queue
            // while an item is in flight.
            state->busy = true;
        }
        int error = 0;
        int written;
        {
            // The mutex is held only around the write; it is shared with whoever else holds this
            // mutex.
            std::lock_guard writeLock(*state->writeMutex);
            written = state->connection->write(item.report, error);
        }
        // Success means the whole padded buffer went out; a short write counts as failed.
        const bool ok = written == int(item.report.size());
        if (!ok)
            DebugLog(QStringLiteral("%1: write failed: %2")
                         .arg(state->name, written < 0 ? QString::fromUtf8(std::strerror(error))
                                                       : QStringLiteral("short write")));
        // The completion runs on the writer thread before busy is cleared, so WaitIdle returns
        // only after it.
        Finish(item, ok ? TJvHidWriteResult::Written : TJvHidWriteResult::Failed);
        std::lock_guard lock(state->mutex);
        state->busy = false;
        state->idle.notify_all();
    }
    // Items left over are taken out under the lock and completed as Cancelled without it.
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
    // Signals JoinWithin that the thread is done; nothing of state is touched after this.
    state->end.Finished();
}
