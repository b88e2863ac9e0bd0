/*
 * Implements HidBackend over Linux hidraw. enumerate scans udev for hidraw devices, builds a sysfs
 * record for each and stores the whole set under m_mutex, keyed by the HID parent's sysname.
 * identify turns one stored record into HidDeviceInfo, so it finds only devices seen by the latest
 * enumerate. open returns a HidrawConnection that owns the node's descriptor. The constructor
 * starts a monitor thread that calls the change handler on udev hidraw events, or on every poll
 * tick when no udev daemon runs. It keeps going until the destructor signals the eventfd.
 */
#include "Platform/HidrawBackend.h"

#include "Foundation/uLog.h"
#include "Platform/ThreadName.h"
#include "Platform/uForkDrop.h"

#include <QFile>

#include <fcntl.h>
#include <libudev.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

QByteArray ReadSysfsFile(const QString &path)
{
    QFile file(path);
    // A file that cannot be read gives an empty array; an empty descriptor then parses to all-zero
    // lengths.
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

QString Attr(udev_device *dev, const char *name)
{
    if (!dev)
        return {};
    const char *value = udev_device_get_sysattr_value(dev, name);
    // Trimmed because sysfs values end with a newline.
    return value ? QString::fromUtf8(value).trimmed() : QString();
}

HidrawSysfsRecord RecordFromUdev(udev_device *hidraw)
{
    HidrawSysfsRecord rec;
    if (const char *node = udev_device_get_devnode(hidraw))
        rec.devNode = QString::fromUtf8(node);
    // The parents belong to the child and are freed with it.
    if (udev_device *hid = udev_device_get_parent_with_subsystem_devtype(hidraw, "hid", nullptr)) {
        rec.hidSysName = QString::fromUtf8(udev_device_get_sysname(hid));
        const QString sysPath = QString::fromUtf8(udev_device_get_syspath(hid));
        rec.hidUevent = ReadSysfsFile(sysPath + QStringLiteral("/uevent"));
        rec.reportDescriptor = ReadSysfsFile(sysPath + QStringLiteral("/report_descriptor"));
    }
    // For a device without a USB parent this is null, and Attr answers empty strings.
    udev_device *usb = udev_device_get_parent_with_subsystem_devtype(hidraw, "usb", "usb_device");
    rec.usbManufacturer = Attr(usb, "manufacturer");
    rec.usbProduct = Attr(usb, "product");
    rec.usbSerial = Attr(usb, "serial");
    rec.usbBcdDevice = Attr(usb, "bcdDevice");
    // Checks the permissions with access() instead of opening the node.
    rec.hasReadWriteAccess =
        !rec.devNode.isEmpty() && ::access(rec.devNode.toLocal8Bit().constData(), R_OK | W_OK) == 0;
    return rec;
}

class HidrawConnection : public HidConnection
{
public:
    HidrawConnection(int fd, bool numbered) : m_fd(fd), m_numbered(numbered) {}
    ~HidrawConnection() override { CloseDroppedAtFork(m_fd); }

    int read(std::span<std::uint8_t> buf, int timeoutMs, int &error) override
    {
        // Two bytes at least, so that one data byte still fits after the prepended 0 id.
        if (buf.size() < 2) {
            error = EINVAL;
            return -1;
        }
        pollfd pfd{m_fd, POLLIN, 0};
        const int ready = ::poll(&pfd, 1, timeoutMs);
        if (ready < 0) {
            // An interrupted poll counts as a time-out, and the caller simply reads again.
            if (errno == EINTR)
                return 0;
            error = errno;
            return -1;
        }
        if (ready == 0)
            return 0;
        // A hang-up or error on the node is reported as a device that has gone away.
        if (pfd.revents & (POLLERR | POLLHUP | POLLNVAL)) {
            error = ENODEV;
            return -1;
        }
        // Without report ids hidraw gives the data alone: put the 0 id in front, as every
        // report of the transport starts with its id.
        const std::size_t offset = m_numbered ? 0 : 1;
        const ssize_t n = ::read(m_fd, buf.data() + offset, buf.size() - offset);
        if (n < 0) {
            // Nothing to read after all, or an interrupted read, also counts as a time-out.
            if (errno == EAGAIN || errno == EINTR)
                return 0;
            error = errno;
            return -1;
        }
        if (n == 0)
            return 0;
        if (!m_numbered)
            buf[0] = 0;
        // An unnumbered 8-byte report answers 9, counting the 0 id.
        return int(n + offset);
    }

    // hidraw takes the report id first also without report ids (then 0) and strips it itself.
    int write(std::span<const std::uint8_t> report, int &error) override
    {
        // Retries only on EINTR; a short write is returned as its byte count.
        for (;;) {
            const ssize_t n = ::write(m_fd, report.data(), report.size());
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                error = errno;
            return int(n);
        }
    }

    int readyFd() const override { return m_fd; }

private:
    int m_fd;
    bool m_numbered;
};

} // namespace

QString HidrawAccessHelp()
{
    return QStringLiteral("Install the udev rule from packaging/ once: "
                          "sudo cp packaging/70-zav-devices.rules /etc/udev/rules.d/ and "
                          "sudo udevadm control --reload && sudo udevadm trigger, "
                          "then plug the device in again.");
}

std::shared_ptr<HidBackend> CreateHidrawBackend()
{
    return std::make_shared<HidrawBackend>();
}

HidrawBackend::HidrawBackend()
{
    // udev_new may fail; enumerate then finds nothing. Without the eventfd no monitor thread
    // starts and no change is ever raised.
    m_udev = udev_new();
    m_wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_wakeFd >= 0)
        m_monitorThread = std::thread([this] { RunMonitor(); });
}

HidrawBackend::~HidrawBackend()
{
    // Clearing the handler first waits until a running call has returned, so no callback outlives
    // the owner during teardown.
    setChangeHandler(nullptr);
    if (m_monitorThread.joinable()) {
        const std::uint64_t one = 1;
        // Makes the wake descriptor readable, which ends RunMonitor's loop.
        [[maybe_unused]] auto n = ::write(m_wakeFd, &one, sizeof one);
        m_monitorThread.join();
    }
    if (m_wakeFd >= 0)
        ::close(m_wakeFd);
    if (m_udev)
        udev_unref(m_udev);
}

std::vector<HidPnPInfo> HidrawBackend::enumerate()
{
    std::vector<HidPnPInfo> result;
    QHash<QString, HidrawSysfsRecord> records;
    if (m_udev) {
        udev_enumerate *e = udev_enumerate_new(m_udev);
        if (e && udev_enumerate_add_match_subsystem(e, "hidraw") >= 0 &&
            udev_enumerate_scan_devices(e) >= 0) {
            udev_list_entry *entry;
            udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(e))
            {
                udev_device *dev = udev_device_new_from_syspath(m_udev, udev_list_entry_get_name(entry));
                if (!dev)
                    continue;
                HidrawSysfsRecord rec = RecordFromUdev(dev);
                udev_device_unref(dev);
                // A hidraw node without a HID parent has no DeviceID and is left out.
                if (rec.hidSysName.isEmpty())
                    continue;
                result.push_back({rec.hidSysName, rec.devNode, UeventValue(rec.hidUevent, "HID_NAME")});
                records.insert(rec.hidSysName, std::move(rec));
            }
        }
        if (e)
            udev_enumerate_unref(e);
    }
    // Replaces the whole set, so devices that are gone stop being identifiable.
    std::lock_guard lock(m_mutex);
    m_records = std::move(records);
    return result;
}

HidDeviceInfo HidrawBackend::identify(const HidPnPInfo &pnp)
{
    HidrawSysfsRecord rec;
    {
        std::lock_guard lock(m_mutex);
        const auto it = m_records.constFind(pnp.DeviceID);
        if (it == m_records.cend())
            throw EControllerError(QStringLiteral("Device cannot be identified"), ENODEV);
        // Copied under the lock so that parsing runs unlocked.
        rec = *it;
    }
    return BuildHidrawDeviceInfo(rec);
}

std::shared_ptr<HidConnection> HidrawBackend::open(const HidDeviceInfo &info)
{
    // The device is the program's: a process a plug-in forks must not keep it busy.
    const QByteArray path = info.PnPInfo.DevicePath.toLocal8Bit();
    const int fd = OpenDroppedAtFork([&] { return ::open(path.constData(), O_RDWR | O_CLOEXEC); });
    if (fd < 0)
        throw EControllerError(QStringLiteral("Device cannot be opened"), errno);
    return std::make_shared<HidrawConnection>(fd, info.NumberedReports);
}

void HidrawBackend::setChangeHandler(ChangeHandler handler)
{
    // Taking the mutex blocks while RaiseChange runs the old handler.
    std::lock_guard lock(m_handlerMutex);
    m_handler = std::move(handler);
}

void HidrawBackend::RaiseChange()
{
    std::lock_guard lock(m_handlerMutex);
    if (!m_handler)
        return;
    // Catching here keeps an exception from leaving the thread function, which would terminate the
    // program.
    try {
        m_handler();
    } catch (const std::exception &e) {
        LogException(QStringLiteral("HID monitor"), e);
    } catch (...) {
        LogMsg(LogLevel::Error, QStringLiteral("HID monitor: unknown exception"), false);
    }
}

void HidrawBackend::RunMonitor()
{
    SetCurrentThreadName(QStringLiteral("hid monitor"));
    // Without a running udev daemon (containers) the monitor would open but never hear anything.
    const bool udevRunning = ::access("/run/udev/control", F_OK) == 0;
    // A context of its own: libudev objects must not be used from two threads at once, and
    // enumerate() uses m_udev on the caller's thread.
    udev *monitorUdev = udevRunning ? udev_new() : nullptr;
    udev_monitor *monitor = monitorUdev ? udev_monitor_new_from_netlink(monitorUdev, "udev") : nullptr;
    // If the filter or receiving cannot be set up, the thread falls back to polling.
    if (monitor && (udev_monitor_filter_add_match_subsystem_devtype(monitor, "hidraw", nullptr) < 0 ||
                    udev_monitor_enable_receiving(monitor) < 0)) {
        udev_monitor_unref(monitor);
        monitor = nullptr;
    }
    m_monitoring = monitor != nullptr;
    if (!monitor)
        DebugLog(QStringLiteral("No udev monitor: looking for HID devices every %1 ms").arg(PollIntervalMs));
    const int monitorFd = monitor ? udev_monitor_get_fd(monitor) : -1;
    for (;;) {
        pollfd fds[2] = {{m_wakeFd, POLLIN, 0}, {monitorFd, POLLIN, 0}};
        // With a monitor the poll blocks until an event or a wake; without one, each time-out is a
        // poll tick.
        const int ready = ::poll(fds, monitor ? 2 : 1, monitor ? -1 : PollIntervalMs);
        // EINTR goes round again; any other poll failure ends the thread.
        if (ready < 0 && errno != EINTR)
            break;
        if (fds[0].revents)
            break;
        if (!monitor) {
            // In polling mode only a real time-out raises a change; an interruption just loops.
            if (ready == 0)
                RaiseChange();
            continue;
        }
        if (fds[1].revents & POLLIN) {
            // Drain what is there; the controller coalesces into one enumeration anyway.
            while (udev_device *dev = udev_monitor_receive_device(monitor))
                udev_device_unref(dev);
            RaiseChange();
        }
    }
    // The monitor is released before the context it was created from.
    if (monitor)
        udev_monitor_unref(monitor);
    if (monitorUdev)
        udev_unref(monitorUdev);
}
