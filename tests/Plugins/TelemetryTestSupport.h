#pragma once

#include "Platform/SharedMemory.h"
#include "Plugins/uTelemetry.h"

#include <QCoreApplication>
#include <QString>

#include <gtest/gtest.h>

// Telemetry state is process-wide: every test starts from zero and gives its shared-memory blocks
// a name of its own, since test programs run in parallel.
class TelemetryTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        SetSharedMemoryPrefix(QStringLiteral("/zavtest%1_").arg(QCoreApplication::applicationPid()));
        ResetTelemetryState();
    }
    void TearDown() override
    {
        UnlinkSharedMemoryBlocks();
        ResetTelemetryState();
        SetSharedMemoryPrefix(QStringLiteral("/"));
    }
    static void ResetTelemetryState()
    {
        TmReport = {};
        TmRawData.clear();
        TmSendMode = 0;
        UdpBlocks.fill(nullptr);
        TestTmReport = nullptr;
        ClearUdpPatterns();
    }
};
