#pragma once

#include "Platform/HidBackend.h"

#include <QByteArray>
#include <QString>

// What sysfs tells about one hidraw node, read without opening the node, and how it becomes the
// transport's device description. Kept apart from libudev so recorded sysfs files can test it.
struct HidrawSysfsRecord
{
    QString devNode;             // "/dev/hidraw3"
    QString hidSysName;          // the parent hid device: "0003:6699:8000.000B"
    QByteArray hidUevent;        // that device's uevent file: HID_ID=..., HID_NAME=..., HID_UNIQ=...
    QByteArray reportDescriptor; // its report_descriptor file
    // Of the USB device above it, when there is one (empty otherwise, e.g. Bluetooth).
    QString usbManufacturer;
    QString usbProduct;
    QString usbSerial;
    QString usbBcdDevice; // "0100"
    bool hasReadWriteAccess = false;
};

// One KEY=value line of a uevent file; empty when absent.
QString UeventValue(const QByteArray &uevent, const char *key);

// Builds the description. Throws EControllerError "Device cannot be identified" when the uevent
// has no usable HID_ID, "Device cannot be opened" when there is no device node.
HidDeviceInfo BuildHidrawDeviceInfo(const HidrawSysfsRecord &record);
