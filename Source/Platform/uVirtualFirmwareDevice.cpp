/*
 * Connects an emulated firmware to a virtual HID device. The binding passes each output report
 * written to the device into the firmware, and gives the firmware a sink that injects its input
 * reports back into the device. The binding holds the firmware only weakly, so once the firmware
 * is gone, output reports are ignored and Attach does nothing. PlugFirmwareDevice creates the
 * firmware, then the binding, then the device, in that order. ReplugFirmwareDevice unplugs the old
 * device and plugs in a new one that shares the old flash and keeps its version.
 */
#include "Platform/uVirtualFirmwareDevice.h"

TFirmwareBinding::TFirmwareBinding(std::shared_ptr<TVirtualFirmware> firmware)
    : m_firmware(std::move(firmware))
{}

void TFirmwareBinding::Attach(const std::shared_ptr<VirtualHidDevice> &dev)
{
    const auto firmware = m_firmware.lock();
    if (!firmware)
        return;
    // The sink holds the device weakly, so the firmware never keeps an unplugged device alive. The
    // loss counters are captured as shared pointers, so they stay valid even if the binding is
    // freed.
    std::weak_ptr<VirtualHidDevice> weak = dev;
    firmware->SetReportSink(
        [weak, lostReplies = m_lostReplies, lostLive = m_lostLive](const std::vector<std::uint8_t> &report) {
            const auto target = weak.lock();
            const QByteArray bytes(reinterpret_cast<const char *>(report.data()), qsizetype(report.size()));
            if (target && target->injectInput(bytes))
                return;
            // A report the device refuses, or any report sent after the device is gone, is
            // counted. Report id 1 counts as a lost live report; anything else, including an empty
            // report, counts as a lost reply.
            ++*(!report.empty() && report[0] == 0x01 ? lostLive : lostReplies);
        });
}

void TFirmwareBinding::onOutputReport(const QByteArray &outputReport, VirtualHidDevice &)
{
    if (const auto firmware = m_firmware.lock())
        firmware->ReceiveOutputReport(reinterpret_cast<const std::uint8_t *>(outputReport.constData()),
                                      std::size_t(outputReport.size()));
}

VirtualHidDeviceSpec FirmwareDeviceSpec(const TFirmwareProfile &profile)
{
    VirtualHidDeviceSpec spec;
    spec.vendorId = profile.VendorId;
    spec.productId = profile.ProductId;
    spec.productName = profile.ProductName;
    spec.inputReportLength = std::uint16_t(profile.InputLength);
    spec.outputReportLength = std::uint16_t(profile.OutputLength);
    return spec;
}

TFirmwareDevice PlugFirmwareDevice(VirtualHidBackend &backend, const TFirmwareProfile &profile,
                                   bool hasReadWriteAccess, std::shared_ptr<TFirmwareFlash> flash)
{
    TFirmwareDevice d;
    d.Firmware = std::make_shared<TVirtualFirmware>(profile, std::move(flash));
    d.Binding = std::make_shared<TFirmwareBinding>(d.Firmware);
    auto spec = FirmwareDeviceSpec(profile);
    spec.hasReadWriteAccess = hasReadWriteAccess;
    // Opening needs an enumeration first, which runs from the event loop after this returns, so
    // the firmware is in place before the device can be opened.
    d.Device = backend.plug(spec);
    d.Binding->Attach(d.Device);
    d.Device->setFirmware(d.Binding);
    return d;
}

TFirmwareDevice ReplugFirmwareDevice(VirtualHidBackend &backend, const TFirmwareDevice &device)
{
    backend.unplug(device.Device);
    // The old firmware's live stream is stopped, so it stops producing reports once its device is
    // unplugged.
    device.Firmware->StopStream();
    TFirmwareDevice again =
        PlugFirmwareDevice(backend, device.Firmware->Profile(), device.Device->info().HasReadWriteAccess,
                           device.Firmware->Flash());
    // The new firmware starts from the profile's version, so a version set on the old firmware
    // through SetVersion would otherwise be lost.
    again.Firmware->SetVersion(device.Firmware->Version());
    return again;
}
