#pragma once

// What the wheel-base pages' tests read of the emulated base: each frame as a short text, and a
// record's wire bytes.

#include "Foundation/uRecordFields.h"
#include "Platform/uVirtualFirmware.h"

#include <QString>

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
