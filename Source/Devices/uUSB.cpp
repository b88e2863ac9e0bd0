#include "Devices/uUSB.h"

#include "Devices/uDeviceConsts.h"
#include "Foundation/uLog.h"

#include <QMetaObject>

TUSBCtl::TUSBCtl(QObject *AOwner, bool watch) : QObject(AOwner)
{
    if (!watch)
        return;
    m_monitor = std::make_unique<UsbMonitor>([this](UsbEventKind kind) {
        // From the monitor thread to the main thread; dropped once this object is gone.
        QMetaObject::invokeMethod(
            this, [this, kind] { Deliver(kind); }, Qt::QueuedConnection);
    });
}

TUSBCtl::~TUSBCtl()
{
    m_monitor.reset(); // joins the monitor thread before the object goes
}

void TUSBCtl::Deliver(UsbEventKind kind)
{
    try {
        if (kind == UsbEventKind::Arrival)
            emit OnUSBArrival(this);
        else if (kind == UsbEventKind::Removal)
            emit OnUSBRemoval(this);
    } catch (const std::exception &e) {
        LogException(QStringLiteral("USBCtl"), e);
    }
}

bool IsDfuDevice(std::uint16_t vendorId, std::uint16_t productId)
{
    return vendorId == DfuVendorId && productId == DfuProductId;
}

int CountDfuDevices()
{
    int count = 0;
    for (const auto &ids : EnumerateUsbDevices())
        if (IsDfuDevice(ids.vendorId, ids.productId))
            ++count;
    return count;
}
