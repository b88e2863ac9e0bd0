#pragma once

#include "Platform/HidBackend.h"

#include <QByteArray>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>

// HID devices without hardware, for tests and the developer build. A test plugs devices in,
// streams input reports into them, reads back every output report they received and makes
// them fail. Emulated firmware hooks in per device through VirtualFirmware.

class VirtualHidDevice;

// Command-level firmware of one emulated device. onOutputReport runs in the writing thread,
// inside the write, after the report was recorded; it answers by dev.injectInput(...). It must
// not call back into the writer's device object (that would wait on its own write lock).
class VirtualFirmware
{
public:
    virtual ~VirtualFirmware() = default;
    virtual void onOutputReport(const QByteArray &outputReport, VirtualHidDevice &dev) = 0;
    // The program opened (check-out) or closed (check-in, unplug) the device.
    virtual void onOpen(VirtualHidDevice &dev) {}
    virtual void onClose(VirtualHidDevice &dev) {}
};

// What a test plugs in. Ids and lengths as a real device would report them.
struct VirtualHidDeviceSpec
{
    std::uint16_t vendorId = 0x6699;
    std::uint16_t productId = 0x8000;
    std::uint16_t versionNumber = 0x0100;
    QString productName = QStringLiteral("Virtual device");
    QString vendorName = QStringLiteral("ZAV");
    QString serialNumber;
    std::uint16_t inputReportLength = 64; // report id byte included
    std::uint16_t outputReportLength = 64;
    bool hasReadWriteAccess = true;
};

class VirtualHidDevice : public std::enable_shared_from_this<VirtualHidDevice>
{
public:
    // The kernel keeps 64 reports per open file and drops new ones while that is full.
    static constexpr std::size_t KernelQueueDepth = 64;

    ~VirtualHidDevice();
    VirtualHidDevice(const VirtualHidDevice &) = delete;
    VirtualHidDevice &operator=(const VirtualHidDevice &) = delete;

    const HidDeviceInfo &info() const { return m_info; }
    bool isPluggedIn() const { return m_pluggedIn; }
    bool isOpen() const;
    int openCount() const { return m_openCount; }

    // Queues one input report (report id first) for the reader. Answers false when it was
    // dropped: not open, unplugged, or the 64-report queue is full.
    bool injectInput(const QByteArray &report);
    std::size_t pendingInputCount() const;
    std::size_t droppedInputCount() const { return m_droppedInputs; }

    // Every output report written to the device, in order, as written.
    std::vector<QByteArray> outputReports() const;
    std::size_t outputCount() const;
    void clearOutputs();
    // Waits until at least `count` output reports were recorded; false when the time ran out.
    bool waitForOutputs(std::size_t count, int timeoutMs) const;

    void setFirmware(std::shared_ptr<VirtualFirmware> firmware);
    std::shared_ptr<VirtualFirmware> firmware() const;

    // Failure switches: an errno value makes the next operations of that kind fail with it
    // (0 = work). failIdentify makes identify() throw "Device cannot be identified" that many
    // times (counted down).
    std::atomic<int> failRead{0};
    std::atomic<int> failWrite{0};
    std::atomic<int> failOpen{0};
    std::atomic<int> failIdentify{0};

    // A stalled device: writes wait until released, and fail with ETIMEDOUT after the USB
    // time-out (WriteStallTimeoutMs) as hidraw's do.
    static constexpr int WriteStallTimeoutMs = 5000;
    void stallWrites(bool stalled);
    // Writes waiting in a stall right now.
    int stalledWriters() const;

private:
    friend class VirtualHidBackend;
    friend class VirtualHidConnection;
    explicit VirtualHidDevice(HidDeviceInfo info);

    void unplug();
    void opened();
    void closed();
    int read(std::span<std::uint8_t> buf, int timeoutMs, int &error);
    int write(std::span<const std::uint8_t> report, int &error);
    int readyFd() const { return m_readyFd; }
    // With m_mutex held: the ready descriptor goes quiet when nothing waits to be read.
    void quietReadyLocked();
    void signalReady();

    HidDeviceInfo m_info;
    std::atomic<bool> m_pluggedIn{true};
    std::atomic<int> m_openCount{0};
    std::atomic<int> m_openConnections{0};
    std::atomic<std::size_t> m_droppedInputs{0};

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_cv;
    std::deque<QByteArray> m_inputs;
    // Readable while an input waits or the device is gone (an eventfd, as a hidraw node polls).
    int m_readyFd = -1;
    bool m_readySignalled = false;
    bool m_writesStalled = false;
    int m_stalledWriters = 0;
    std::vector<QByteArray> m_outputs;
    std::shared_ptr<VirtualFirmware> m_firmware;
};

class VirtualHidBackend : public HidBackend
{
public:
    VirtualHidBackend() = default;
    ~VirtualHidBackend() override = default;

    // Plugs a device in. It gets a new identity ("0003:6699:8000.000C", the suffix counts up for
    // every plug, as the kernel's does) and the lowest free "/dev/hidraw<N>" path, so a replug
    // reuses the node of the device it replaces. Raises the change notification.
    std::shared_ptr<VirtualHidDevice> plug(const VirtualHidDeviceSpec &spec);
    // Unplugs a device: its open connections fail reads and writes with ENODEV from now on.
    // Raises the change notification.
    void unplug(const std::shared_ptr<VirtualHidDevice> &dev);
    std::vector<std::shared_ptr<VirtualHidDevice>> devices() const;
    std::shared_ptr<VirtualHidDevice> find(const QString &deviceId) const;

    // Raises the change notification without a change, as a spurious udev event would.
    void notifyChange();

    std::vector<HidPnPInfo> enumerate() override;
    HidDeviceInfo identify(const HidPnPInfo &pnp) override;
    std::shared_ptr<HidConnection> open(const HidDeviceInfo &info) override;
    void setChangeHandler(ChangeHandler handler) override;

    // Calls made so far, for tests of what the transport asks the platform.
    int enumerateCount() const { return m_enumerateCount; }

private:
    mutable std::mutex m_mutex;
    std::vector<std::shared_ptr<VirtualHidDevice>> m_devices;
    unsigned m_connectionCounter = 0;
    std::atomic<int> m_enumerateCount{0};

    std::mutex m_handlerMutex; // held while the handler runs, so replacing it waits for the call
    ChangeHandler m_changeHandler;
};
