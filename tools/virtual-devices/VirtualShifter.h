#pragma once

#include "Platform/VirtualHidBackend.h"
#include "Platform/uVirtualFirmwareDevice.h"

// The emulated shifters of ZAVConfigVirtual: an H-pattern shifter (0xA3D7) whose lever goes through
// the eight gears one after the other, and a sequential one (0xA3D8) whose lever is pushed up and
// pulled down in turn. Each streams its position while asked to (the page's position request) and
// reports the gear it is in, decided from the gate lines it holds, as the device does.
TFirmwareDevice PlugHPatternShifter(VirtualHidBackend &backend);
TFirmwareDevice PlugSequentialShifter(VirtualHidBackend &backend);

// Moves the lever one step on: its position record and its live report.
void AnimateShifter(TFirmwareDevice &shifter, int step);
