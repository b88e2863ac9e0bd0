/*
 * Implements one listed HID interface: its connection, its reader thread (fed by the controller's
 * shared poller), its writer thread and its handler slots. OpenConnection creates the connection
 * and the writer together. The reader starts only when a data handler is set and the device is
 * checked out, plugged in, accessible and open. The connection, threads and handlers are guarded
 * by m_mutex; thread objects are moved out under the lock and stopped after it is released,
 * because Stop can wait up to StopTimeoutMs. Direct writes and the writer thread share
 * m_writeMutex, so they never overlap on the connection.
 */
#include "Devices/JvHidControllerClass.h"

#include "Devices/JvHidControllerClassInternal.h"

#include "Devices/uDeviceConsts.h"
#include "Foundation/uLog.h"
#include "Platform/HidrawBackend.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

// ---------------------------------------------------------------------------------------------
// TJvHidDevice

TJvHidDevice::TJvHidDevice(TJvHidDeviceController *controller, HidDeviceInfo info)
    : m_controller(controller), m_info(std::move(info)), m_hasReadWriteAccess(m_info.HasReadWriteAccess)
{}

// Uses the same move-out-then-stop pattern, so a device released without a check-in still stops
// its threads.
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

// A value outside the range is ignored and the old value stays.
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
    // A copy of the connection is taken, so a concurrent CloseConnection cannot free it during the
    // write.
    std::shared_ptr<HidConnection> connection;
    {
        std::lock_guard lock(m_mutex);
        connection = m_connection;
    }
    if (!connection)
        return false;
    // For example, ToWrite 5 with OutputReportByteLength 65 gives a 65-byte report with 60
    // trailing zeros. Success needs all 65 bytes written, and BytesWritten is then 5.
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
    // No writer exists when the device was never opened or is already closed, so the result is
    // false.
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
        // Detaches the device from the controller's data handler, so a later SetOnDeviceData no
        // longer replaces this one.
        m_usesControllerDataHandler = false;
    }
    ApplyDataHandler(handler ? std::make_shared<const TJvHidDataEvent>(std::move(handler)) : nullptr);
}

void TJvHidDevice::ApplyDataHandler(std::shared_ptr<const TJvHidDataEvent> handler)
{
    bool had;
    {
        std::lock_guard lock(m_mutex);
        // Read before the swap: threads start only on a change from none to a handler. A change
        // from one handler to another leaves running threads alone.
        had = static_cast<bool>(m_onData);
        m_onData = std::move(handler);
    }
    // Re-read under the lock, so a clear made meanwhile by another thread stops the threads.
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
    if (m_thread || !m_onData || !m_isPluggedIn || !m_isCheckedOut || !m_hasReadWriteAccess ||
        !m_connection || !m_controller)
        return;
    // m_thread set means the threads already run, so repeated calls do nothing.
    m_thread =
        std::make_shared<TJvHidDeviceReadThread>(shared_from_this(), m_connection, m_controller->m_poll);
    // Kept after StopThread drops m_thread, so StopToken still answers the last threads' token.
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
    // exchange lets only one caller per device object log the message, even when calls run
    // concurrently.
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
        // The writer is built outside the lock. It is published with the connection in one locked
        // step, and neither is set when open throws.
        auto writer = std::make_shared<TJvHidDeviceWriteThread>(*this, connection, m_writeMutex);
        std::lock_guard lock(m_mutex);
        m_connection = std::move(connection);
        m_writer = std::move(writer);
    } catch (const EControllerError &e) {
        if (e.error() == EACCES || e.error() == EPERM) {
            // Cleared, so StartThreadIfQualifies skips the device and later check-outs only report
            // the problem, which ReportAccessDenied logs once.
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
        // The writer is taken in the same locked step that drops the connection, then stopped
        // outside the lock. Its queued writes end as cancelled.
        writer = std::move(m_writer);
    }
    if (writer)
        writer->Stop(TJvHidDeviceController::StopTimeoutMs);
}
