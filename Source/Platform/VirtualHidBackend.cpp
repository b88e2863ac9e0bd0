/*
 * Emulates hidraw devices in memory. VirtualHidBackend keeps the list of VirtualHidDevice objects
 * that plug and unplug edit, and answers enumerate, identify and open from it. Each open yields a
 * VirtualHidConnection that holds a shared reference to its device and forwards read, write and
 * the ready descriptor. A device's mutex guards its input queue, recorded outputs, stall state and
 * firmware, and one condition variable wakes readers, stalled writers and output waiters. An
 * eventfd mirrors pending input so pollers see it as on a real node.
 */
#include "Platform/VirtualHidBackend.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <set>

// An open file of a virtual device. Reads and writes go to the device; once the last
// reference goes the device counts as closed.
class VirtualHidConnection : public HidConnection
{
public:
    // Construction counts an open and destruction a close, so the connection's lifetime is the
    // file's open span; its shared pointer keeps the device alive after an unplug.
    explicit VirtualHidConnection(std::shared_ptr<VirtualHidDevice> dev) : m_dev(std::move(dev))
    {
        m_dev->opened();
    }
    ~VirtualHidConnection() override { m_dev->closed(); }

    int read(std::span<std::uint8_t> buf, int timeoutMs, int &error) override
    {
        return m_dev->read(buf, timeoutMs, error);
    }
    int write(std::span<const std::uint8_t> report, int &error) override
    {
        return m_dev->write(report, error);
    }
    int readyFd() const override { return m_dev->readyFd(); }

private:
    std::shared_ptr<VirtualHidDevice> m_dev;
};

VirtualHidDevice::VirtualHidDevice(HidDeviceInfo info) : m_info(std::move(info))
{
    m_readyFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

VirtualHidDevice::~VirtualHidDevice()
{
    if (m_readyFd >= 0)
        ::close(m_readyFd);
}

// Draining resets the eventfd counter to zero however many writes built it up; on a quiet
// descriptor the nonblocking read just fails.
void VirtualHidDevice::quietReadyLocked()
{
    std::uint64_t count;
    [[maybe_unused]] const auto r = ::read(m_readyFd, &count, sizeof count);
    m_readySignalled = false;
}

// Outside the lock: a waiting poller runs at once and should not find the lock taken.
void VirtualHidDevice::signalReady()
{
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto r = ::write(m_readyFd, &one, sizeof one);
}

void VirtualHidDevice::stallWrites(bool stalled)
{
    {
        std::lock_guard lock(m_mutex);
        m_writesStalled = stalled;
    }
    m_cv.notify_all();
}

int VirtualHidDevice::stalledWriters() const
{
    std::lock_guard lock(m_mutex);
    return m_stalledWriters;
}

bool VirtualHidDevice::isOpen() const
{
    return m_openConnections > 0;
}

bool VirtualHidDevice::injectInput(const QByteArray &report)
{
    bool signal = false;
    {
        std::lock_guard lock(m_mutex);
        // Example: with 64 reports queued a 65th is dropped and counted, as is any report while no
        // connection is open or after an unplug.
        if (!m_pluggedIn || m_openConnections == 0 || m_inputs.size() >= KernelQueueDepth) {
            ++m_droppedInputs;
            return false;
        }
        m_inputs.push_back(report);
        // Only the step from quiet to ready writes the eventfd, so a burst of reports signals
        // once.
        signal = !m_readySignalled;
        m_readySignalled = true;
    }
    // Woken after unlocking, so the reader does not wake into a held lock.
    m_cv.notify_all();
    if (signal)
        signalReady();
    return true;
}

std::size_t VirtualHidDevice::pendingInputCount() const
{
    std::lock_guard lock(m_mutex);
    return m_inputs.size();
}

std::vector<QByteArray> VirtualHidDevice::outputReports() const
{
    std::lock_guard lock(m_mutex);
    return m_outputs;
}

std::size_t VirtualHidDevice::outputCount() const
{
    std::lock_guard lock(m_mutex);
    return m_outputs.size();
}

void VirtualHidDevice::clearOutputs()
{
    std::lock_guard lock(m_mutex);
    m_outputs.clear();
}

bool VirtualHidDevice::waitForOutputs(std::size_t count, int timeoutMs) const
{
    std::unique_lock lock(m_mutex);
    return m_cv.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                         [&] { return m_outputs.size() >= count; });
}

void VirtualHidDevice::setFirmware(std::shared_ptr<VirtualFirmware> firmware)
{
    std::lock_guard lock(m_mutex);
    m_firmware = std::move(firmware);
}

std::shared_ptr<VirtualFirmware> VirtualHidDevice::firmware() const
{
    std::lock_guard lock(m_mutex);
    return m_firmware;
}

void VirtualHidDevice::unplug()
{
    {
        std::lock_guard lock(m_mutex);
        m_pluggedIn = false;
        m_inputs.clear();
        // Marked signalled so no later path writes again; the descriptor stays readable because
        // closed and read never drain it once the device is unplugged.
        m_readySignalled = true;
    }
    m_cv.notify_all();
    // A gone device polls readable for good, so the reader finds out.
    signalReady();
}

void VirtualHidDevice::opened()
{
    std::shared_ptr<VirtualFirmware> fw;
    {
        std::lock_guard lock(m_mutex);
        ++m_openCount;
        ++m_openConnections;
        fw = m_firmware;
    }
    // The firmware is copied under the lock and called outside it; the open already counts here,
    // so input it injects is accepted.
    if (fw)
        fw->onOpen(*this);
}

void VirtualHidDevice::closed()
{
    std::shared_ptr<VirtualFirmware> fw;
    {
        std::lock_guard lock(m_mutex);
        // Only the last close of a still-plugged device drops queued input and quiets the
        // descriptor.
        if (--m_openConnections == 0 && m_pluggedIn) {
            m_inputs.clear(); // the kernel drops a file's queue with the file
            quietReadyLocked();
        }
        fw = m_firmware;
        m_cv.notify_all();
    }
    if (fw)
        fw->onClose(*this);
}

int VirtualHidDevice::read(std::span<std::uint8_t> buf, int timeoutMs, int &error)
{
    if (const int e = failRead.load()) {
        error = e;
        return -1;
    }
    std::unique_lock lock(m_mutex);
    // A zero or negative timeout does not wait and only checks the queue once.
    if (timeoutMs > 0)
        m_cv.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                      [&] { return !m_pluggedIn || !m_inputs.empty(); });
    if (!m_pluggedIn) {
        error = ENODEV;
        return -1;
    }
    if (m_inputs.empty()) {
        quietReadyLocked();
        return 0;
    }
    const QByteArray report = m_inputs.front();
    m_inputs.pop_front();
    if (m_inputs.empty())
        quietReadyLocked();
    // A report longer than the buffer is cut: a 64-byte report read into 10 bytes returns 10 and
    // the rest is lost.
    const std::size_t n = std::min<std::size_t>(buf.size(), std::size_t(report.size()));
    std::memcpy(buf.data(), report.constData(), n);
    return int(n);
}

int VirtualHidDevice::write(std::span<const std::uint8_t> report, int &error)
{
    if (const int e = failWrite.load()) {
        error = e;
        return -1;
    }
    const QByteArray bytes(reinterpret_cast<const char *>(report.data()), qsizetype(report.size()));
    std::shared_ptr<VirtualFirmware> fw;
    {
        std::unique_lock lock(m_mutex);
        if (m_writesStalled) {
            // Counted and announced so a test can wait until a writer really blocks; each wake
            // re-checks release or unplug.
            ++m_stalledWriters;
            m_cv.notify_all();
            // Example: a stall never released fails the write with ETIMEDOUT after 5000 ms; an
            // unplug releases it into the ENODEV path below.
            const bool released = m_cv.wait_for(lock, std::chrono::milliseconds(WriteStallTimeoutMs),
                                                [&] { return !m_writesStalled || !m_pluggedIn; });
            --m_stalledWriters;
            if (!released) {
                error = ETIMEDOUT;
                return -1;
            }
        }
        if (!m_pluggedIn) {
            error = ENODEV;
            return -1;
        }
        // Recorded before the firmware sees it; the notify lets waitForOutputs count it.
        m_outputs.push_back(bytes);
        fw = m_firmware;
        m_cv.notify_all();
    }
    if (fw)
        fw->onOutputReport(bytes, *this);
    return int(report.size());
}

std::shared_ptr<VirtualHidDevice> VirtualHidBackend::plug(const VirtualHidDeviceSpec &spec)
{
    std::shared_ptr<VirtualHidDevice> dev;
    {
        std::lock_guard lock(m_mutex);
        // Takes the smallest node number not in use: with hidraw0 and hidraw2 present, the new
        // device gets hidraw1.
        std::set<int> usedNodes;
        for (const auto &d : m_devices) {
            const QString path = d->info().PnPInfo.DevicePath;
            usedNodes.insert(path.mid(QStringLiteral("/dev/hidraw").size()).toInt());
        }
        int node = 0;
        while (usedNodes.count(node))
            ++node;
        ++m_connectionCounter;

        HidDeviceInfo info;
        // Example: vendor 0x6699, product 0x8000 and the twelfth plug give "0003:6699:8000.000C";
        // the counter never goes back, so a reused node still gets a fresh id.
        info.PnPInfo.DeviceID = QStringLiteral("0003:%1:%2.%3")
                                    .arg(spec.vendorId, 4, 16, QLatin1Char('0'))
                                    .arg(spec.productId, 4, 16, QLatin1Char('0'))
                                    .arg(m_connectionCounter, 4, 16, QLatin1Char('0'))
                                    .toUpper();
        info.PnPInfo.DevicePath = QStringLiteral("/dev/hidraw%1").arg(node);
        info.PnPInfo.FriendlyName = (spec.vendorName + QLatin1Char(' ') + spec.productName).trimmed();
        info.Attributes = {spec.vendorId, spec.productId, spec.versionNumber};
        info.Caps.InputReportByteLength = spec.inputReportLength;
        info.Caps.OutputReportByteLength = spec.outputReportLength;
        info.ProductName = spec.productName;
        info.VendorName = spec.vendorName;
        info.SerialNumber = spec.serialNumber;
        info.NumberedReports = true;
        info.HasReadWriteAccess = spec.hasReadWriteAccess;
        dev.reset(new VirtualHidDevice(std::move(info)));
        m_devices.push_back(dev);
    }
    notifyChange();
    return dev;
}

void VirtualHidBackend::unplug(const std::shared_ptr<VirtualHidDevice> &dev)
{
    {
        std::lock_guard lock(m_mutex);
        // A device not in the list, including one unplugged before, is ignored with no
        // notification.
        auto it = std::find(m_devices.begin(), m_devices.end(), dev);
        if (it == m_devices.end())
            return;
        m_devices.erase(it);
    }
    dev->unplug();
    notifyChange();
}

std::vector<std::shared_ptr<VirtualHidDevice>> VirtualHidBackend::devices() const
{
    std::lock_guard lock(m_mutex);
    return m_devices;
}

std::shared_ptr<VirtualHidDevice> VirtualHidBackend::find(const QString &deviceId) const
{
    std::lock_guard lock(m_mutex);
    for (const auto &d : m_devices)
        if (d->info().PnPInfo.DeviceID == deviceId)
            return d;
    return nullptr;
}

void VirtualHidBackend::notifyChange()
{
    std::lock_guard lock(m_handlerMutex);
    if (m_changeHandler)
        m_changeHandler();
}

std::vector<HidPnPInfo> VirtualHidBackend::enumerate()
{
    ++m_enumerateCount;
    std::lock_guard lock(m_mutex);
    std::vector<HidPnPInfo> result;
    for (const auto &d : m_devices)
        result.push_back(d->info().PnPInfo);
    return result;
}

HidDeviceInfo VirtualHidBackend::identify(const HidPnPInfo &pnp)
{
    auto dev = find(pnp.DeviceID);
    if (!dev)
        throw EControllerError(QStringLiteral("Device cannot be opened"), ENODEV);
    int remaining = dev->failIdentify.load();
    // Takes one failure by atomic decrement: with failIdentify 2, the next two calls throw EIO and
    // the third succeeds.
    while (remaining > 0 && !dev->failIdentify.compare_exchange_weak(remaining, remaining - 1)) {
    }
    if (remaining > 0)
        throw EControllerError(QStringLiteral("Device cannot be identified"), EIO);
    return dev->info();
}

std::shared_ptr<HidConnection> VirtualHidBackend::open(const HidDeviceInfo &info)
{
    auto dev = find(info.PnPInfo.DeviceID);
    if (!dev)
        throw EControllerError(QStringLiteral("Device cannot be opened"), ENODEV);
    // Checked in order: missing device (ENODEV), no read-write access (EACCES), then the failOpen
    // switch.
    if (!dev->info().HasReadWriteAccess)
        throw EControllerError(QStringLiteral("Device cannot be opened"), EACCES);
    if (const int e = dev->failOpen.load())
        throw EControllerError(QStringLiteral("Device cannot be opened"), e);
    return std::make_shared<VirtualHidConnection>(dev);
}

void VirtualHidBackend::setChangeHandler(ChangeHandler handler)
{
    std::lock_guard lock(m_handlerMutex);
    m_changeHandler = std::move(handler);
}
