/*
 * Lists whole USB devices through libudev and watches for their arrival and removal.
 * EnumerateUsbDevices scans the usb subsystem once and keeps devices whose idVendor and idProduct
 * parse as four hex digits. UsbMonitor owns an Impl holding the udev context, a netlink monitor
 * filtered to usb_device, and an eventfd; the constructor builds them in that order and starts the
 * thread only when all succeed. Run waits on both descriptors, hands each classified event to the
 * handler, and returns when the destructor writes to the eventfd; the destructor then joins and
 * releases everything.
 */
#include "Platform/UsbScan.h"

#include "Foundation/uLog.h"
#include "Platform/ThreadName.h"

#include <QFile>

#include <libudev.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <thread>

std::optional<std::uint16_t> ParseUsbIdAttribute(const QString &text)
{
    const QString t = text.trimmed();
    // Length is checked after trimming: " 0483\n" passes, "483" and "04830" fail.
    if (t.size() != 4)
        return std::nullopt;
    // toUInt would also take a sign or a "0x" ("+fff", "0x12"), which no id attribute holds.
    for (const QChar c : t)
        if (!std::isxdigit(static_cast<unsigned char>(c.toLatin1())) || c.unicode() > 0x7F)
            return std::nullopt;
    bool ok = false;
    // With the digits checked, "df11" gives 0xDF11 = 57105; four hex digits never exceed 0xFFFF,
    // so the cast keeps the value.
    const uint value = t.toUInt(&ok, 16);
    if (!ok)
        return std::nullopt;
    return std::uint16_t(value);
}

std::vector<UsbDeviceIds> EnumerateUsbDevices()
{
    std::vector<UsbDeviceIds> result;
    udev *u = udev_new();
    if (!u)
        return result;
    udev_enumerate *e = udev_enumerate_new(u);
    // Each filter step and the scan must succeed; if any fails the list stays empty and what was
    // made is still released.
    if (e && udev_enumerate_add_match_subsystem(e, "usb") >= 0 &&
        udev_enumerate_add_match_property(e, "DEVTYPE", "usb_device") >= 0 &&
        udev_enumerate_scan_devices(e) >= 0) {
        udev_list_entry *entry;
        udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(e))
        {
            udev_device *dev = udev_device_new_from_syspath(u, udev_list_entry_get_name(entry));
            if (!dev)
                continue;
            const auto vid =
                ParseUsbIdAttribute(QString::fromLatin1(udev_device_get_sysattr_value(dev, "idVendor")));
            const auto pid =
                ParseUsbIdAttribute(QString::fromLatin1(udev_device_get_sysattr_value(dev, "idProduct")));
            // A device lacking either readable id is skipped.
            if (vid && pid)
                result.push_back({*vid, *pid});
            udev_device_unref(dev);
        }
    }
    if (e)
        udev_enumerate_unref(e);
    udev_unref(u);
    return result;
}

UsbEventKind ClassifyUsbEvent(const QString &action, const QString &devType)
{
    if (devType != QLatin1String("usb_device"))
        return UsbEventKind::None;
    if (action == QLatin1String("add"))
        return UsbEventKind::Arrival;
    if (action == QLatin1String("remove"))
        return UsbEventKind::Removal;
    return UsbEventKind::None;
}

struct UsbMonitor::Impl
{
    Handler handler;
    udev *u = nullptr;
    udev_monitor *monitor = nullptr;
    int wakeFd = -1;
    std::thread thread;

    void Run()
    {
        SetCurrentThreadName(QStringLiteral("usb monitor"));
        const int monitorFd = udev_monitor_get_fd(monitor);
        for (;;) {
            pollfd fds[2] = {{wakeFd, POLLIN, 0}, {monitorFd, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR)
                    continue;
                return;
            }
            // Any event on the wake descriptor, error flags included, ends the thread, even when a
            // device event is pending in the same wake-up.
            if (fds[0].revents)
                return;
            if (!(fds[1].revents & POLLIN))
                continue;
            udev_device *dev = udev_monitor_receive_device(monitor);
            if (!dev)
                continue;
            const UsbEventKind kind = ClassifyUsbEvent(QString::fromLatin1(udev_device_get_action(dev)),
                                                       QString::fromLatin1(udev_device_get_devtype(dev)));
            // The device is released before the handler runs, since only its action and type are
            // needed.
            udev_device_unref(dev);
            if (kind == UsbEventKind::None)
                continue;
            // Exceptions are logged and swallowed so a failing handler neither ends the monitor
            // thread nor reaches std::terminate.
            try {
                handler(kind);
            } catch (const std::exception &e) {
                LogException(QStringLiteral("USB monitor"), e);
            } catch (...) {
                LogMsg(LogLevel::Error, QStringLiteral("USB monitor: unknown exception"), false);
            }
        }
    }
};

UsbMonitor::UsbMonitor(Handler handler, const QString &udevControl) : m_impl(std::make_unique<Impl>())
{
    m_impl->handler = std::move(handler);
    m_impl->u = udev_new();
    // The netlink monitor is created only when the control path exists, so without a udev daemon
    // it stays null and everything after it is skipped.
    if (m_impl->u && ::access(QFile::encodeName(udevControl).constData(), F_OK) == 0)
        m_impl->monitor = udev_monitor_new_from_netlink(m_impl->u, "udev");
    if (m_impl->monitor &&
        udev_monitor_filter_add_match_subsystem_devtype(m_impl->monitor, "usb", "usb_device") >= 0 &&
        udev_monitor_enable_receiving(m_impl->monitor) >= 0) {
        m_impl->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    }
    if (m_impl->wakeFd >= 0)
        m_impl->thread = std::thread([impl = m_impl.get()] { impl->Run(); });
    else
        DebugLog(QStringLiteral("USB monitor not available: no USB arrival notices"));
}

UsbMonitor::~UsbMonitor()
{
    if (m_impl->thread.joinable()) {
        const std::uint64_t one = 1;
        // Writing 1 makes the eventfd readable, which Run takes as the stop request.
        [[maybe_unused]] auto n = ::write(m_impl->wakeFd, &one, sizeof one);
        m_impl->thread.join();
    }
    // Cleanup also runs when the thread never started, because each resource may exist without the
    // later ones.
    if (m_impl->wakeFd >= 0)
        ::close(m_impl->wakeFd);
    if (m_impl->monitor)
        udev_monitor_unref(m_impl->monitor);
    if (m_impl->u)
        udev_unref(m_impl->u);
}

bool UsbMonitor::active() const
{
    // True once the thread was started, and it stays true after Run returns on its own until the
    // destructor joins.
    return m_impl->thread.joinable();
}
