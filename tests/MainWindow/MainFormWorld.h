#pragma once

#include "MainWindow/fMain.h"

#include "Devices/uDevTypesBookkeeping.h"
#include "Devices/uWheelBase.h"
#include "Foundation/uBrimConfigFile.h"
#include "Foundation/uConsts.h"
#include "Foundation/uLog.h"
#include "Foundation/uSettingKeys.h"
#include "Platform/VirtualHidBackend.h"
#include "Platform/uVirtualFirmwareDevice.h"

#include "support/ProcessUntil.h"

#include <QTabWidget>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

// The main window on the virtual backend, with its files in a temporary folder.
class MainFormWorld : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ShuttingDown = false;
        // A save's delay runs on the form's timer: a test that ends within it leaves the flag down,
        // and the next form's first profile load would wait for a timer that never runs.
        SaveDelayElapsed = true;
        SetAppDir(m_dir.path());
        m_backend = std::make_shared<VirtualHidBackend>();
        TMainForm::Options options;
        options.hidBackend = m_backend;
        options.exitProcess = [](int) {};
        m_form = std::make_unique<TMainForm>(options);
        // A load an earlier test left unfinished would hold the wheel-base reads back.
        LoadingFlags.Clear();
    }
    void TearDown() override
    {
        m_form.reset();
        ShuttingDown = false;
        SaveDelayElapsed = true;
        LoadingFlags.Clear();
    }

    // Shows a page as the user reaches it. The Direct Drive tab stays only while a direct-drive base
    // is held or the debug setting keeps it: without either, the next control tick (once a second)
    // hides it and goes back to the Base page, which a test on a slow machine meets mid-way.
    void ShowPage(const char *name)
    {
        QTabWidget *pages = m_form->PageControl();
        QWidget *page = m_form->Page(name);
        if (page == m_form->Page("TabDD"))
            ConfigFile()->Write(Keys::Debug::EnableDirectDriveTab, true);
        pages->setTabVisible(pages->indexOf(page), true);
        pages->setCurrentWidget(page);
        ASSERT_TRUE(ProcessUntil([&] { return page->isVisible(); }));
        // The tick such a machine sees before the test goes on: the page stays.
        m_form->TimerAppCtlTimer();
        ASSERT_EQ(pages->currentWidget(), page) << name;
        ASSERT_TRUE(page->isVisible()) << name;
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

    // One emulated device of every kind, plugged in the order the developer build plugs them: the
    // motion platform before the wheel base, which comes last.
    std::vector<TFirmwareDevice> PlugEveryDevice()
    {
        std::vector<TFirmwareDevice> devices;
        for (const TFirmwareProfile &profile :
             {ButtonBoxFirmware(), SteeringWheelFirmware(), PedalFirmware(), HandbrakeFirmware(),
              ShifterFirmware(0xA3D7), ShifterFirmware(0xA3D8), MotionFirmware(), AdapterFirmware(),
              WheelBaseFirmware(0xA3D6)})
            devices.push_back(PlugFirmwareDevice(*m_backend, profile));
        return devices;
    }

    QTemporaryDir m_dir;
    std::shared_ptr<VirtualHidBackend> m_backend;
    std::unique_ptr<TMainForm> m_form;
};
