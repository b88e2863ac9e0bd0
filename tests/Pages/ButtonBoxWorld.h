#pragma once

#include "Devices/JvHidControllerClass.h"
#include "Devices/uDevTypes.h"
#include "Devices/uDeviceManager.h"
#include "Devices/uPacketSender.h"
#include "Foundation/uConsts.h"
#include "Foundation/uEventBus.h"
#include "Pages/fButtonBox.h"
#include "Pages/fWheel.h"
#include "Platform/VirtualHidBackend.h"
#include "Platform/uVirtualFirmwareDevice.h"
#include "support/ProcessUntil.h"

#include <QCoreApplication>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

inline std::vector<std::uint8_t> Bytes(std::initializer_list<int> list)
{
    std::vector<std::uint8_t> out;
    for (int b : list)
        out.push_back(static_cast<std::uint8_t>(b));
    return out;
}

// The first n bytes of a recorded frame (the rest of the 64-byte report is padding).
inline std::vector<std::uint8_t> Head(const TFirmwareFrame &frame, std::size_t n)
{
    return {frame.Bytes.begin(),
            frame.Bytes.begin() + static_cast<std::ptrdiff_t>(std::min(n, frame.Bytes.size()))};
}

// The heads of recorded frames, in order.
inline std::vector<std::vector<std::uint8_t>> Heads(const std::vector<TFirmwareFrame> &frames,
                                                    std::size_t n = 12)
{
    std::vector<std::vector<std::uint8_t>> out;
    for (const auto &f : frames)
        out.push_back(Head(f, n));
    return out;
}

// A device page against the virtual HID backend with its emulated device: the controller and the
// registry are the globals, arrivals, removals and reports go over the bus as the intake posts them.
template <class TPage, TDeviceType Type, TFirmwareProfile (*Profile)(std::uint16_t), std::uint16_t Pid>
struct DevicePageWorld
{
    QTemporaryDir dir;
    std::shared_ptr<VirtualHidBackend> backend = std::make_shared<VirtualHidBackend>();
    std::unique_ptr<TJvHidDeviceController> ctl;
    std::unique_ptr<TDeviceManager> mgr;
    std::unique_ptr<TPage> page;
    TFirmwareDevice box;
    mutable std::mutex traceMutex;
    QStringList trace;
    // Fills the emulated device's other records before its arrival is announced.
    std::function<void(TVirtualFirmware &)> Prepare;

    // routeReports: input reports reach the device object (false: tests hand reports to the page).
    explicit DevicePageWorld(bool routeReports = true, bool showPage = true)
    {
        SetAppDir(dir.path());
        ctl = std::make_unique<TJvHidDeviceController>(backend);
        mgr = std::make_unique<TDeviceManager>();
        mgr->SetVendorIds({VendorIds});
        HIDCtl = ctl.get();
        DeviceManager = mgr.get();
        ctl->SetOnArrival([](const TJvHidDevicePtr &dev) {
            EventBus::instance().post(TDeviceEvent(dev), ArrivalContext(Type));
        });
        ctl->SetOnRemoval([](const TJvHidDevicePtr &dev) {
            EventBus::instance().post(TDeviceEvent(dev), RemovalContext(Type));
        });
        if (routeReports) {
            ctl->SetOnDeviceData([](const TJvHidDevicePtr &dev, std::uint8_t id, const std::uint8_t *data,
                                    std::uint16_t size) {
                TvMessage msg;
                msg.MsgId = TvMessage::InputReport;
                msg.HidDev = dev;
                msg.ReportID = id;
                msg.Data = data;
                msg.Size = size;
                EventBus::instance().post(TDeviceMessage(msg), DataContext(Type));
            });
        }
        SetPacketTraceWriter([this](const QString &line) {
            std::lock_guard lock(traceMutex);
            trace << line;
        });
        page = std::make_unique<TPage>();
        // The protocol's waits (20 ms before an acknowledgement, QueueDelay before a chained
        // request) only slow the tests down.
        page->Device().SetDelay([](int, std::stop_token) { return true; });
        if (showPage)
            page->show();
    }

    ~DevicePageWorld()
    {
        page.reset();
        for (const auto &dev : ctl->List()) {
            if (dev->IsCheckedOut()) {
                auto d = dev;
                ctl->CheckIn(d);
            }
        }
        SetPacketTraceWriter({});
        SetCaptureSwitches(false, false, true);
        TDevicePage::SetRateLimitTest({});
        DeviceManager = nullptr;
        HIDCtl = nullptr;
        mgr.reset();
        ctl.reset();
    }

    TvDevice &Dev() const { return page->Device(); }

    // Plugs the emulated device in and waits until its name is in the selector.
    // config and second: the records the device answers for kinds 1 and 2.
    void Plug(std::array<std::uint8_t, 4> version = {1, 2, 3, 4}, std::vector<std::uint8_t> config = {},
              std::vector<std::uint8_t> second = {})
    {
        box = PlugFirmwareDevice(*backend, Profile(Pid));
        box.Firmware->SetVersion(version);
        if (!config.empty())
            box.Firmware->SetRecord(1, 0, config);
        if (!second.empty())
            box.Firmware->SetRecord(2, 0, second);
        if (Prepare)
            Prepare(*box.Firmware);
        ASSERT_TRUE(ProcessUntil([&] { return page->SelectorModel().Count() == 2; }));
    }

    std::vector<TFirmwareFrame> Frames() const { return box.Firmware->Frames(); }

    // What the program asked and wrote, without acknowledgements: the acknowledgement of a reply
    // that came before an action may still be on its way when the action's frames go out.
    std::vector<TFirmwareFrame> Sent() const
    {
        auto frames = Frames();
        std::erase_if(frames,
                      [](const TFirmwareFrame &f) { return f.Valid && f.Action == FirmwareAction::Ack; });
        return frames;
    }

    bool WaitSent(std::size_t count) const
    {
        return ProcessUntil([&] { return Sent().size() >= count; });
    }

    // Frames go out on the device's writer thread: waits until what was handed over is through.
    void Settle() const
    {
        if (const auto dev = page->Device().HidDev()) {
            ASSERT_TRUE(dev->WaitForWrites(30000));
        }
    }

    bool WaitFrames(std::size_t count) const
    {
        return ProcessUntil([&] { return box.Firmware->Frames().size() >= count; });
    }

    QStringList Trace() const
    {
        std::lock_guard lock(traceMutex);
        return trace;
    }
};

using ButtonBoxWorld = DevicePageWorld<TFrameButtonBox, TDeviceType::typButtonBox, ButtonBoxFirmware, 0xA3DC>;
using WheelWorld = DevicePageWorld<TFrameWheel, TDeviceType::typWheel, SteeringWheelFirmware, 0xA3D9>;
