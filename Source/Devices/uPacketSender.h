#pragma once

#include "Devices/uPacketConsts.h"
#include "Foundation/uBrimJson.h"

#include <QString>

#include <cstdint>
#include <functional>

// Hex dump of a packet, every byte as two upper-case hex digits and a blank, groups in brackets:
//  - framed (sent frames): "[14][0C 0B 00 00 E0 FF 00][FF FF FF FF]": a new group starts before
//    the byte at payloadBegin, before byte 8 and before the checksum (byte data[7] + 8), once when
//    several coincide;
//  - split (received packets): "Header:[41 00 F1]Payload:[01 02 03 04]Junk:[...]": the header
//    value first, "]Payload:[" before payloadBegin, "]Junk:[" before payloadBegin + payloadSize.
// A group never ends with a blank.
QString FormatPacketDump(int header, const std::uint8_t *data, std::uint16_t count, int payloadBegin,
                         int payloadSize, bool framed);

// The capture switches: "Packets/CaptureRecvPkts" (Config.CapturePkts), "Packets/CaptureRawSendPkts"
// and "Packets/JSON" (default true). Sends and reply handlers on every handler thread read them, so
// they are cached atomics, not settings reads: LoadCaptureSwitches fills them from the store at
// start and after every settings reload (the main window's LoadConfigs).
bool CaptureRecvPkts();
bool CaptureRawSendPkts();
bool CapturePktsJson();
void SetCaptureSwitches(bool captureRecvPkts, bool captureRawSendPkts, bool json);
class TBrimConfig;
void LoadCaptureSwitches(const TBrimConfig &store);

// Where capture lines go: debug.log. Tests replace the writer to see the lines; an empty
// function restores the default. Replacing a writer waits until no call of it runs in another
// thread, however long that takes, so what it refers to may go right after; a writer must
// therefore never wait for the thread that replaces it. A writer that replaces itself keeps
// running on its own copy until its call returns.
using TPacketTraceWriter = std::function<void(const QString &line)>;
void SetPacketTraceWriter(TPacketTraceWriter writer);
void WritePacketTrace(const QString &line);

// Writes a received packet and its decoded record to debug.log while packet capture is on: the
// identifier and the split dump of the packet, then (with Packets/JSON) the identifier and the
// record as JSON.
template <WireRecord T> struct TPacketLogger
{
    // `Snd` is accepted for the callers' sake and not read.
    static void Log(const T &a, const QString &identifier, std::uint32_t ReportID, const void *Data,
                    std::uint16_t Size, int PayLoadBegin, bool Snd = false)
    {
        if (!CaptureRecvPkts())
            return;
        WritePacketTrace(identifier +
                         FormatPacketDump(static_cast<int>(ReportID), static_cast<const std::uint8_t *>(Data),
                                          Size, PayLoadBegin, static_cast<int>(PayloadSizeOf<T>), false));
        if (CapturePktsJson())
            WritePacketTrace(identifier + Trec4Json<T>::Rec2J(a));
    }
};
