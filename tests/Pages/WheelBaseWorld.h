#pragma once

// The wheel-base pages' test world: the Base and Hardware pages with the emulated wheel base, each
// frame the base received as a short text, and a record's wire bytes.

#include "Devices/DeviceTestSupport.h"

#include "Devices/uWheelBase.h"
#include "Foundation/uBrimConfigFile.h"
#include "Foundation/uConfig.h"
#include "Foundation/uConsts.h"
#include "Foundation/uRecordFields.h"
#include "Pages/fHardware.h"
#include "Pages/fWheelBase.h"
#include "Platform/uVirtualFirmware.h"
#include "Platform/uVirtualFirmwareDevice.h"

#include <QString>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

// One frame as a short text: "R03/E3@8", "Ack E3", "W03@8", "Save-6/FD", "Load-8/FE", "ARestart@8".
inline QString Describe(const TFirmwareFrame &f)
{
    const auto hex = [](int v) { return QStringLiteral("%1").arg(v, 2, 16, QLatin1Char('0')).toUpper(); };
    if (!f.Valid)
        return QStringLiteral("invalid: ") + f.Error;
    switch (f.Action) {
    case 0x00:
        return QStringLiteral("R%1/%2@%3").arg(hex(f.RequestType), hex(f.RequestID)).arg(f.ProfileID);
    case 0x90:
        return QStringLiteral("Ack ") + hex(f.RequestID);
    case 0x01:
        return QStringLiteral("W%1@%2").arg(hex(f.RequestType)).arg(f.ProfileID);
    case 0x03:
        return QStringLiteral("Save-%1/%2").arg(f.ProfileID).arg(hex(f.RequestID));
    case 0x02:
        return QStringLiteral("Load-%1/%2").arg(f.ProfileID).arg(hex(f.RequestID));
    case 0xFF:
        return QStringLiteral("ARestart@%1").arg(f.ProfileID);
    case 0x05:
        return QStringLiteral("ACenterize@%1").arg(f.ProfileID);
    case 0x06:
        return QStringLiteral("ACalibrate@%1").arg(f.ProfileID);
    default:
        return QStringLiteral("A%1").arg(hex(f.Action));
    }
}

template <WireRecord T> inline std::vector<std::uint8_t> Wire(const T &rec)
{
    std::vector<std::uint8_t> bytes(PayloadSizeOf<T>);
    PutRecord(rec, bytes.data());
    return bytes;
}

// The Base and Hardware pages with the emulated wheel base; reports go to the page as the intake
// hands them over (report 1 as live state, everything else as a reply).
struct BaseWorld : HidWorld
{
    QTemporaryDir dir;
    std::unique_ptr<TBrimConfig> config;
    std::atomic<bool> connecting{false};
    std::atomic<bool> waitingGeneral{false};
    std::atomic<int> ackCount{0};
    int theme = 0;
    std::unique_ptr<TFrameHardware> hw;
    std::unique_ptr<TFrameBase> page;
    TFirmwareDevice base;
    TJvHidDevicePtr hid;
    std::vector<QString> confirmTexts;
    int confirmAnswer = 101;

    BaseWorld()
    {
        SetAppDir(dir.path());
        config = std::make_unique<TBrimConfig>();
        config->SetPath(dir.filePath(QStringLiteral("ZAVConfig.ini")));
        SetConfigFile(config.get());
        LoadingFlags.Clear();
        SaveDelayElapsed = true;
        ctl->SetOnDeviceData([this](const TJvHidDevicePtr &dev, std::uint8_t id, const std::uint8_t *data,
                                    std::uint16_t size) {
            page->HandleWheelBaseReport(dev, id, data, size, id == 1 ? 0 : 1);
        });
        TWheelBaseHost host;
        host.WheelBaseConnecting = &connecting;
        host.AckCount = &ackCount;
        host.WaitingGeneralConfig = &waitingGeneral;
        host.ActiveTheme = [this] { return theme; };
        hw = std::make_unique<TFrameHardware>();
        page = std::make_unique<TFrameBase>(host, hw.get());
        page->Device().SetDelay([](int, std::stop_token) { return true; });
        page->ConfirmCalibration = [this](const QString &text) {
            confirmTexts.push_back(text);
            return confirmAnswer;
        };
    }

    ~BaseWorld()
    {
        // No report may reach the page once it goes: the handler is taken away first.
        ctl->SetOnDeviceData(nullptr);
        if (base.Firmware)
            base.Firmware->StopStream();
        page.reset();
        hw.reset();
        if (hid)
            ctl->CheckIn(hid);
        SetConfigFile(nullptr);
        SetCaptureSwitches(false, false, true);
        LoadingFlags.Clear();
        SaveDelayElapsed = true;
    }

    // Plugs the emulated base in and opens it as the intake does.
    void Open(std::uint16_t pid = 0xA3D6, std::array<std::uint8_t, 4> version = {1, 0, 2, 7})
    {
        base = PlugFirmwareDevice(*backend, WheelBaseFirmware(pid));
        base.Firmware->SetVersion(version);
        ctl->DeviceChange();
        ASSERT_TRUE(ctl->CheckOutByID(hid, 0x6699, pid));
        page->Base().SetHidDev(hid);
        page->Base().DirectDriveCheck();
        page->Base().SetVersion({version[0], version[1], version[2], version[3]});
    }

    QStringList Frames() const
    {
        QStringList out;
        for (const auto &f : base.Firmware->Frames())
            out << Describe(f);
        return out;
    }

    bool WaitFor(const QString &frame, int count = 1) const
    {
        return ProcessUntil([&] { return Frames().count(frame) >= count; });
    }

    // An input report as the base would send it (report id first, padded to 64 bytes).
    void Inject(std::vector<std::uint8_t> report) { base.Firmware->SendReport(std::move(report)); }
};

// A wheel at rest sends the same position over and over, which wakes no repaint: whatever else
// changes the picture (the steering angle, the animation switch, a theme switch) draws the wheel
// where it stands. `page` animates and shows `angle` at a steering angle of 900 degrees.
template <class Page> void ExpectTheWheelAtRestRedrawn(Page &page, int &theme, std::int64_t angle)
{
    page.sMaxAngle->setValue(450);
    EXPECT_EQ(page.PrevWheelPos(), angle / 2) << "a new steering angle";
    page.chkAnimate->setChecked(false);
    theme = 1;
    page.ThemeSwitched();
    EXPECT_EQ(page.PrevWheelPos(), 0) << "a theme switch without animation: the wheel stands straight";
    page.chkAnimate->setChecked(true);
    EXPECT_EQ(page.PrevWheelPos(), angle / 2) << "animation on";
    const int redraws = page.WheelRedraws();
    theme = 0;
    page.ThemeSwitched();
    EXPECT_EQ(page.PrevWheelPos(), angle / 2) << "a theme switch";
    EXPECT_EQ(page.WheelRedraws(), redraws + 1);
}
