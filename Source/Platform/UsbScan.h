#pragma once

#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

// USB devices as the system lists them (libudev, subsystem "usb", device type "usb_device"):
// the DFU scan and the USB arrival and removal notifications.

struct UsbDeviceIds
{
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
};

// A sysfs id attribute ("0483", "df11"): four hexadecimal digits, either case.
std::optional<std::uint16_t> ParseUsbIdAttribute(const QString &text);

// The present USB devices; empty when the system cannot list them.
std::vector<UsbDeviceIds> EnumerateUsbDevices();

enum class UsbEventKind { None, Arrival, Removal };

// Only whole USB devices count (device type "usb_device", not their interfaces), and only
// their "add" and "remove" actions.
UsbEventKind ClassifyUsbEvent(const QString &action, const QString &devType);

// Watches USB arrivals and removals on its own thread "usb monitor" (woken by an eventfd to stop)
// and calls the handler there. Without a udev daemon (its control socket missing) it starts no
// thread and reports nothing.
class UsbMonitor
{
public:
    using Handler = std::function<void(UsbEventKind kind)>;
    static constexpr const char *UdevControlPath = "/run/udev/control";

    // udevControl: where the udev daemon's control socket is looked for (tests give their own).
    explicit UsbMonitor(Handler handler, const QString &udevControl = QString::fromLatin1(UdevControlPath));
    ~UsbMonitor(); // stops and joins the thread
    UsbMonitor(const UsbMonitor &) = delete;
    UsbMonitor &operator=(const UsbMonitor &) = delete;

    bool active() const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};
