#pragma once

#include "Devices/JvHidControllerClass.h"
#include "Devices/uDevTypes.h"
#include "Devices/uDeviceManager.h"
#include "Devices/uPacketSender.h"
#include "Foundation/LogEventIntf.h"
#include "Foundation/uEventBus.h"
#include "Platform/VirtualHidBackend.h"
#include "support/ProcessUntil.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QStringList>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

// Status lines, log-window lines and debug trace lines as the device link writes them. The
// handlers it installs share the lines with it, so a call that ends after the capture (a world's
// handler thread still runs when a capture declared after the world goes) writes into live lines.
class DeviceLogCapture
{
public:
    DeviceLogCapture()
    {
        auto &bus = EventBus::instance();
        m_status =
            bus.subscribeChannel(QStringLiteral("Status"), ThreadMode::Posting,
                                 [lines = m_lines](const QString &text) { lines->Add(lines->status, text); });
        m_window =
            bus.subscribe<TLogEvent>(QString(), ThreadMode::Posting, [lines = m_lines](const TLogEvent &ev) {
                lines->Add(lines->window,
                           QStringLiteral("%1 %2").arg(ev.GetEventType()).arg(ev.GetText().trimmed()));
            });
        SetPacketTraceWriter([lines = m_lines](const QString &line) { lines->Add(lines->trace, line); });
    }
    ~DeviceLogCapture() { SetPacketTraceWriter({}); }

    QStringList Status() const { return m_lines->Get(m_lines->status); }
    // "<level> <text>" of every line that went to the log window.
    QStringList Window() const { return m_lines->Get(m_lines->window); }
    QStringList Trace() const { return m_lines->Get(m_lines->trace); }
    void Clear()
    {
        std::lock_guard lock(m_lines->mutex);
        m_lines->status.clear();
        m_lines->window.clear();
        m_lines->trace.clear();
    }

private:
    struct Lines
    {
        std::mutex mutex;
        QStringList status;
        QStringList window;
        QStringList trace;

        void Add(QStringList &to, const QString &line)
        {
            std::lock_guard lock(mutex);
            to << line;
        }
        QStringList Get(const QStringList &from)
        {
            std::lock_guard lock(mutex);
            return from;
        }
    };
    std::shared_ptr<Lines> m_lines = std::make_shared<Lines>();
    Subscription m_status;
    Subscription m_window;
};

inline QByteArray Padded(std::initializer_list<int> bytes, int length = 64)
{
    QByteArray r;
    for (int b : bytes)
        r.append(char(b));
    r.append(QByteArray(length - r.size(), '\0'));
    return r;
}

// A virtual HID world: backend, controller and device manager installed as the globals.
struct HidWorld
{
    std::shared_ptr<VirtualHidBackend> backend = std::make_shared<VirtualHidBackend>();
    std::unique_ptr<TJvHidDeviceController> ctl;
    std::unique_ptr<TDeviceManager> mgr;

    HidWorld()
    {
        ctl = std::make_unique<TJvHidDeviceController>(backend);
        mgr = std::make_unique<TDeviceManager>();
        mgr->SetVendorIds({VendorIds});
        HIDCtl = ctl.get();
        DeviceManager = mgr.get();
    }
    ~HidWorld()
    {
        for (const auto &dev : ctl->List()) {
            if (dev->IsCheckedOut()) {
                auto d = dev;
                ctl->CheckIn(d);
            }
        }
        DeviceManager = nullptr;
        HIDCtl = nullptr;
        mgr.reset();
        ctl.reset();
    }

    static VirtualHidDeviceSpec Spec(std::uint16_t pid, const QString &name = QStringLiteral("Virtual pedal"))
    {
        VirtualHidDeviceSpec spec;
        spec.productId = pid;
        spec.productName = name;
        return spec;
    }

    // Plugs a device in and lists it (not checked out).
    std::pair<std::shared_ptr<VirtualHidDevice>, TJvHidDevicePtr> Plug(const VirtualHidDeviceSpec &spec)
    {
        auto vdev = backend->plug(spec);
        ctl->DeviceChange();
        for (const auto &dev : ctl->List())
            if (dev->PnPInfo().DeviceID == vdev->info().PnPInfo.DeviceID)
                return {vdev, dev};
        ADD_FAILURE() << "plugged device not listed";
        return {vdev, nullptr};
    }

    // Plugs a device in and checks it out.
    std::pair<std::shared_ptr<VirtualHidDevice>, TJvHidDevicePtr> PlugOpen(const VirtualHidDeviceSpec &spec)
    {
        auto [vdev, listed] = Plug(spec);
        // Check out exactly this one: the first free of its ids may be another.
        TJvHidDevicePtr out;
        std::vector<TJvHidDevicePtr> parked;
        while (ctl->CheckOutByID(out, spec.vendorId, spec.productId)) {
            if (out == listed)
                break;
            parked.push_back(out);
            out.reset();
        }
        for (auto &p : parked)
            ctl->CheckIn(p);
        EXPECT_EQ(out, listed);
        return {vdev, out};
    }
};
