#pragma once

#include "Platform/VirtualHidBackend.h"
#include "Platform/uVirtualFirmware.h"

#include <atomic>
#include <cstdint>
#include <memory>

// Puts emulated firmware behind a virtual HID device: output reports written to the device reach
// the firmware, and the firmware's input reports are queued on the device as a kernel would
// (64 reports; what does not fit, or comes while the device is closed, is lost and counted).
// The binding does not own the firmware: the firmware's thread may hold the last reference to the
// device, and a firmware freed from its own thread could not stop that thread.
class TFirmwareBinding : public VirtualFirmware
{
public:
    explicit TFirmwareBinding(std::shared_ptr<TVirtualFirmware> firmware);

    // Sends the firmware's input reports into dev from now on.
    void Attach(const std::shared_ptr<VirtualHidDevice> &dev);

    void onOutputReport(const QByteArray &outputReport, VirtualHidDevice &dev) override;

    // Input reports the device did not take: replies (report 0x41) and live state (report 1).
    std::uint64_t LostReplies() const { return m_lostReplies->load(); }
    std::uint64_t LostLiveReports() const { return m_lostLive->load(); }

private:
    std::weak_ptr<TVirtualFirmware> m_firmware;
    std::shared_ptr<std::atomic<std::uint64_t>> m_lostReplies =
        std::make_shared<std::atomic<std::uint64_t>>(0);
    std::shared_ptr<std::atomic<std::uint64_t>> m_lostLive = std::make_shared<std::atomic<std::uint64_t>>(0);
};

// One plugged-in virtual device with its firmware; the firmware lives as long as this does.
struct TFirmwareDevice
{
    std::shared_ptr<VirtualHidDevice> Device;
    std::shared_ptr<TVirtualFirmware> Firmware;
    std::shared_ptr<TFirmwareBinding> Binding;
};

// The virtual-device description a profile stands for.
VirtualHidDeviceSpec FirmwareDeviceSpec(const TFirmwareProfile &profile);

// Plugs a device described by the profile into the backend, with its firmware answering; the
// firmware starts from what the flash holds (none: a device fresh from the factory).
TFirmwareDevice PlugFirmwareDevice(VirtualHidBackend &backend, const TFirmwareProfile &profile,
                                   bool hasReadWriteAccess = true,
                                   std::shared_ptr<TFirmwareFlash> flash = {});

// Unplugs a device and plugs it in again, as a user pulls the cable and puts it back: a new device
// on the backend whose firmware (same profile, version and access) starts from the old one's flash,
// so what was stored is back and what was only written is gone.
TFirmwareDevice ReplugFirmwareDevice(VirtualHidBackend &backend, const TFirmwareDevice &device);
