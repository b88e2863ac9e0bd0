#pragma once

#include "Platform/HidBackend.h"
#include "Platform/HidrawSysfs.h"

#include <QHash>

#include <atomic>
#include <mutex>
#include <thread>

struct udev;

// What a user who may not open a hidraw node does about it: install the udev rule shipped in
// packaging/ (the two commands of the README), then plug the device in again.
QString HidrawAccessHelp();

// HID over Linux hidraw. Enumeration and identification read udev and sysfs and open nothing;
// open() opens the node read/write. A monitor thread waits on the udev monitor and an eventfd
// (for stopping); without a udev daemon it polls every PollIntervalMs instead, which the
// controller's enumeration diff makes correct.
class HidrawBackend : public HidBackend
{
public:
    static constexpr int PollIntervalMs = 2000;

    HidrawBackend();
    ~HidrawBackend() override;

    std::vector<HidPnPInfo> enumerate() override;
    HidDeviceInfo identify(const HidPnPInfo &pnp) override;
    std::shared_ptr<HidConnection> open(const HidDeviceInfo &info) override;
    void setChangeHandler(ChangeHandler handler) override;

    // The udev monitor works (false: polling).
    bool monitoring() const { return m_monitoring; }

private:
    void RunMonitor();
    void RaiseChange();

    udev *m_udev = nullptr;
    std::mutex m_mutex;                          // guards the records of the last enumeration
    QHash<QString, HidrawSysfsRecord> m_records; // by DeviceID

    std::mutex m_handlerMutex; // held while the handler runs
    ChangeHandler m_handler;
    int m_wakeFd = -1;
    std::atomic<bool> m_monitoring{false};
    std::thread m_monitorThread;
};
