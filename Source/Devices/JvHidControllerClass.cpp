#include "Devices/JvHidControllerClass.h"

#include "Devices/uDeviceConsts.h"
#include "Foundation/uLog.h"
#include "Foundation/uLogFileProvider.h"
#include "Foundation/uMainThread.h"
#include "Platform/ThreadName.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QMetaObject>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

TJvHidDeviceController *HIDCtl = nullptr;

namespace {

thread_local std::stop_token t_handlerStopToken;
std::atomic<long long> g_mainThreadId{0};
// Main-thread waits for device threads in progress; they process events, and an enumeration
// that arrives meanwhile is put off until the wait is over.
int g_mainStopWaits = 0;

// Sleeps up to ms; ends early on stop. False when stopped.
bool SleepUnlessStopped(int ms, std::stop_token stop)
{
    std::mutex mutex;
    std::condition_variable_any cv;
    std::unique_lock lock(mutex);
    return !cv.wait_for(lock, stop, std::chrono::milliseconds(ms), [] { return false; });
}

} // namespace

std::stop_token CurrentHidStopToken()
{
    return t_handlerStopToken;
}

// ---------------------------------------------------------------------------------------------
// THidReportQueue

void THidReportQueue::push(const std::uint8_t *data, std::size_t size)
{
    if (size == 0)
        return;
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
                ++m_dropped;
            }
        }
        if (m_reports.size() >= MaxReports) {
            if (m_reports.front()[0] == LiveStateReportId)
                --m_liveStateCount;
            m_reports.pop_front();
            ++m_dropped;
        }
        m_reports.emplace_back(data, data + size);
        if (liveState)
            ++m_liveStateCount;
    }
    m_cv.notify_one();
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
// TJvHidDeviceReadThread: the reader and the handler thread of one device.

class TJvHidDeviceReadThread
{
public:
    // What both threads share; it outlives this object when the threads had to be left running.
    struct State
    {
        std::stop_source stop;
        THidReportQueue queue;
        std::mutex mutex;
        std::condition_variable cv;
        int finished = 0;
    };

    TJvHidDeviceReadThread(const TJvHidDevicePtr &dev, std::shared_ptr<HidConnection> connection)
        : m_state(std::make_shared<State>())
    {
        const std::weak_ptr<TJvHidDevice> weak = dev;
        const QString name = dev->ThreadName();
        const std::size_t inputLen = dev->Caps().InputReportByteLength;
        m_handler =
            std::thread([state = m_state, weak, name, inputLen] { RunHandler(state, weak, name, inputLen); });
        m_reader = std::thread([state = m_state, weak, connection, name, inputLen] {
            RunReader(state, weak, connection, name, inputLen);
        });
        m_readerId = m_reader.get_id();
        m_handlerId = m_handler.get_id();
    }

    ~TJvHidDeviceReadThread() { Stop(TJvHidDeviceController::StopTimeoutMs); }

    std::stop_token StopToken() const { return m_state->stop.get_token(); }
    std::size_t Dropped() const { return m_state->queue.dropped(); }
    bool IsOwnThread() const
    {
        const auto self = std::this_thread::get_id();
        return self == m_readerId || self == m_handlerId;
    }

    void RequestStop() { m_state->stop.request_stop(); }

    // Stops both threads and waits up to timeoutMs for them, processing events when on the main
    // thread. From one of its own threads, or after the time ran out, the threads are left to end
    // on their own: they hold what they use.
    void Stop(int timeoutMs)
    {
        m_state->stop.request_stop();
        if (!m_reader.joinable() && !m_handler.joinable())
            return;
        if (IsOwnThread()) {
            Detach();
            return;
        }
        const bool onMain = IsMainThread();
        if (onMain)
            ++g_mainStopWaits;
        QElapsedTimer elapsed;
        elapsed.start();
        std::unique_lock lock(m_state->mutex);
        while (m_state->finished < 2) {
            if (elapsed.elapsed() >= timeoutMs)
                break;
            m_state->cv.wait_for(lock, std::chrono::milliseconds(10));
            if (onMain && m_state->finished < 2) {
                lock.unlock();
                QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
                lock.lock();
            }
        }
        const bool done = m_state->finished >= 2;
        lock.unlock();
        if (onMain)
            --g_mainStopWaits;
        if (done) {
            m_reader.join();
            m_handler.join();
        } else {
            LogMsg(LogLevel::Warn,
                   QStringLiteral("HID device threads did not stop within %1 ms; left to end on their own")
                       .arg(timeoutMs),
                   false);
            Detach();
        }
    }

private:
    void Detach()
    {
        if (m_reader.joinable())
            m_reader.detach();
        if (m_handler.joinable())
            m_handler.detach();
    }

    static void Finished(const std::shared_ptr<State> &state)
    {
        std::lock_guard lock(state->mutex);
        ++state->finished;
        state->cv.notify_all();
    }

    static void RunReader(std::shared_ptr<State> state, std::weak_ptr<TJvHidDevice> weak,
                          std::shared_ptr<HidConnection> connection, QString name, std::size_t inputLen)
    {
        const std::stop_token stop = state->stop.get_token();
        try {
            SetCurrentThreadName(name);
            LogMsg(LogLevel::Info,
                   QStringLiteral("Main thread Id: %1. HIDData thread Id: %2")
                       .arg(g_mainThreadId.load())
                       .arg(CurrentThreadId()),
                   false);
            // hidraw hands out a report whole or truncated to the buffer: leave room for any.
            std::vector<std::uint8_t> buf(std::max<std::size_t>(inputLen, 64) + 1024);
            bool failing = false;
            while (!stop.stop_requested()) {
                int sleepMs = 100;
                int pollingDelayMs = 0;
                if (auto dev = weak.lock()) {
                    sleepMs = dev->ThreadSleepTime();
                    pollingDelayMs = dev->PollingDelayTime();
                } else {
                    break;
                }
                std::fill(buf.begin(), buf.end(), 0);
                int error = 0;
                const int n = connection->read(buf, sleepMs, error);
                if (n < 0) {
                    if (!failing)
                        DebugLog(QStringLiteral("%1: read failed: %2")
                                     .arg(name, QString::fromUtf8(std::strerror(error))));
                    failing = true;
                    // Handed to the main thread without waiting: a reader never waits on it.
                    if (auto dev = weak.lock()) {
                        if (auto handler = dev->DataErrorHandler()) {
                            QueueOnMainThread([handler, weak, error] {
                                if (auto d = weak.lock())
                                    (*handler)(d, error);
                            });
                        }
                    }
                    SleepUnlessStopped(sleepMs, stop);
                    continue;
                }
                failing = false;
                if (n == 0)
                    continue;
                state->queue.push(buf.data(), std::size_t(n));
                if (pollingDelayMs > 0)
                    SleepUnlessStopped(pollingDelayMs, stop);
            }
        } catch (const std::exception &e) {
            LogException(QStringLiteral("HID reader ") + name, e);
        }
        Finished(state);
    }

    static void RunHandler(std::shared_ptr<State> state, std::weak_ptr<TJvHidDevice> weak, QString name,
                           std::size_t inputLen)
    {
        const std::stop_token stop = state->stop.get_token();
        t_handlerStopToken = stop;
        SetCurrentThreadName(QStringLiteral("hidh") + name.mid(3));
        // Handlers read fixed offsets: the buffer is zeroed and at least a full 64-byte report
        // plus the id long, also when the device sent less.
        std::vector<std::uint8_t> buf(std::max<std::size_t>(inputLen, 65));
        std::vector<std::uint8_t> report;
        while (state->queue.pop(report, stop)) {
            try {
                TJvHidDevicePtr dev = weak.lock();
                if (!dev)
                    break;
                auto handler = dev->DataHandler();
                if (!handler)
                    continue;
                const std::size_t size = std::max(report.size(), inputLen);
                if (buf.size() < size)
                    buf.resize(size);
                std::fill(buf.begin(), buf.end(), 0);
                std::copy(report.begin(), report.end(), buf.begin());
                (*handler)(dev, buf[0], buf.data() + 1,
                           std::uint16_t(std::min<std::size_t>(size - 1, 0xFFFF)));
            } catch (const std::exception &e) {
                LogException(QStringLiteral("HIDCtlDeviceData"), e);
            } catch (...) {
                LogMsg(LogLevel::Error, QStringLiteral("HIDCtlDeviceData: unknown exception"), false);
            }
        }
        t_handlerStopToken = {};
        Finished(state);
    }

    std::shared_ptr<State> m_state;
    std::thread m_reader;
    std::thread m_handler;
    std::thread::id m_readerId;
    std::thread::id m_handlerId;
};

// ---------------------------------------------------------------------------------------------
// TJvHidDevice

TJvHidDevice::TJvHidDevice(TJvHidDeviceController *controller, HidDeviceInfo info)
    : m_controller(controller), m_info(std::move(info)), m_hasReadWriteAccess(m_info.HasReadWriteAccess)
{}

TJvHidDevice::~TJvHidDevice()
{
    std::shared_ptr<TJvHidDeviceReadThread> thread;
    {
        std::lock_guard lock(m_mutex);
        thread = std::move(m_thread);
        m_connection.reset();
    }
    if (thread)
        thread->Stop(TJvHidDeviceController::StopTimeoutMs);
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
        std::lock_guard writeLock(m_writeMutex);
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

std::size_t TJvHidDevice::DroppedReports() const
{
    std::lock_guard lock(m_mutex);
    return m_thread ? m_thread->Dropped() : 0;
}

void TJvHidDevice::StartThreadIfQualifies()
{
    std::lock_guard lock(m_mutex);
    if (m_thread || !m_onData || !m_isPluggedIn || !m_isCheckedOut || !m_hasReadWriteAccess || !m_connection)
        return;
    m_thread = std::make_shared<TJvHidDeviceReadThread>(shared_from_this(), m_connection);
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

void TJvHidDevice::OpenConnection(HidBackend &backend)
{
    if (!m_hasReadWriteAccess)
        return;
    try {
        auto connection = backend.open(m_info);
        std::lock_guard lock(m_mutex);
        m_connection = std::move(connection);
    } catch (const EControllerError &e) {
        if (e.error() == EACCES || e.error() == EPERM)
            m_hasReadWriteAccess = false;
        LogMsg(LogLevel::Warn,
               QStringLiteral("%1 [%2]: %3")
                   .arg(PnPInfo().DevicePath, ThreadName(), QString::fromUtf8(e.what())),
               false);
    }
}

void TJvHidDevice::CloseConnection()
{
    std::lock_guard lock(m_mutex);
    m_connection.reset();
}

// ---------------------------------------------------------------------------------------------
// TJvHidDeviceController

TJvHidDeviceController::TJvHidDeviceController(std::shared_ptr<HidBackend> backend, QObject *owner)
    : QObject(owner), m_backend(std::move(backend))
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
    if (g_mainStopWaits > 0) {
        QTimer::singleShot(20, this, [this] {
            try {
                DeviceChange();
            } catch (const std::exception &e) {
                LogException(QStringLiteral("HIDCtl.DeviceChange"), e);
            }
        });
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

std::vector<TJvHidDevicePtr> TJvHidDeviceController::List() const
{
    std::lock_guard lock(m_mutex);
    return FList;
}
