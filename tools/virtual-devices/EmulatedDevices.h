#pragma once

#include "Platform/VirtualHidBackend.h"
#include "Platform/uVirtualFirmwareDevice.h"

#include <QString>

#include <functional>
#include <memory>
#include <vector>

// The emulated devices of ZAVConfigVirtual, each as it came from the factory (firmware version,
// stored records with values of their own) and with the live state it streams. The fuzz seed
// writer (zav-fuzz-seeds) takes the devices' replies and live reports from them too.

// How often an emulated device's live state moves on a step.
inline constexpr int LivePatternMs = 150;

// One emulated device the tool can plug and unplug. Each device type adds its entry to
// EmulatedDevices().
struct EmulatedDevice
{
    QString menuText;
    QString objectName; // of its menu action
    // Plugs it in with its flash, which lives as long as the tool.
    std::function<TFirmwareDevice(VirtualHidBackend &, const std::shared_ptr<TFirmwareFlash> &)> plug;
    // Moves its live state on one step while plugged in (may be empty).
    std::function<void(TFirmwareDevice &, int step)> animate;
};

// Every emulated device, the wheel base of a variant: normal, dd (direct drive 0xA3D5), intf2
// (replies one byte further on) or legacy (a 32-byte interface beside the command interface).
std::vector<EmulatedDevice> EmulatedDevices(const QString &wheelBaseVariant);
