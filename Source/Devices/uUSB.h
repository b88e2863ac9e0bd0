#pragma once

#include "Platform/UsbScan.h"

#include <QObject>

#include <cstdint>
#include <memory>

// USB arrival and removal notifications. Events are raised on the main thread.
class TUSBCtl : public QObject
{
    Q_OBJECT

public:
    // Starts watching; a monitor may be left out for tests (then only Deliver raises events).
    explicit TUSBCtl(QObject *AOwner = nullptr, bool watch = true);
    ~TUSBCtl() override;

    // Raises the event for a classified USB event; None raises nothing. Main thread.
    void Deliver(UsbEventKind kind);

signals:
    void OnUSBArrival(TUSBCtl *Sender);
    void OnUSBRemoval(TUSBCtl *Sender);

private:
    std::unique_ptr<UsbMonitor> m_monitor;
};

// The STM32 DFU boot loader: vendor 0483, product DF11, compared as numbers.
bool IsDfuDevice(std::uint16_t vendorId, std::uint16_t productId);

// The number of present USB devices in DFU mode; 0 when they cannot be listed.
int CountDfuDevices();
