#pragma once

#include "MainWindow/fMain.h"

#include "Devices/uWheelBase.h"
#include "Foundation/uConsts.h"
#include "Foundation/uLog.h"
#include "Platform/VirtualHidBackend.h"
#include "Platform/uVirtualFirmwareDevice.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

// The main window on the virtual backend, with its files in a temporary folder.
class MainFormWorld : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ShuttingDown = false;
        SetAppDir(m_dir.path());
        m_backend = std::make_shared<VirtualHidBackend>();
        TMainForm::Options options;
        options.hidBackend = m_backend;
        options.exitProcess = [](int) {};
        m_form = std::make_unique<TMainForm>(options);
    }
    void TearDown() override
    {
        m_form.reset();
        ShuttingDown = false;
    }
    template <class T> T *Find(const QString &name) const { return m_form->findChild<T *>(name); }

    // A direct-drive base whose first profile holds these angles.
    TFirmwareDevice PlugDirectDriveBase(std::uint16_t steeringAngle, std::uint16_t lockAngle)
    {
        TFirmwareDevice plugged = PlugFirmwareDevice(*m_backend, WheelBaseFirmware(0xA3D5));
        TDirectDriveConfig profile;
        profile.SteeringAngle = steeringAngle;
        profile.SteeringLockAngle = lockAngle;
        std::vector<std::uint8_t> bytes(PayloadSizeOf<TDirectDriveConfig>);
        PutRecord(profile, bytes.data());
        plugged.Firmware->SetRecord(3, 6, bytes);
        return plugged;
    }

    QTemporaryDir m_dir;
    std::shared_ptr<VirtualHidBackend> m_backend;
    std::unique_ptr<TMainForm> m_form;
};
