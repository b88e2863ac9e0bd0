#pragma once

#include "Platform/VirtualHidBackend.h"
#include "Platform/uVirtualFirmwareDevice.h"

#include <cstdint>
#include <memory>
#include <vector>

// The emulated shifters of ZAVConfigVirtual: an H-pattern shifter (0xA3D7) whose lever goes through
// the eight gears one after the other, and a sequential one (0xA3D8) whose lever is pushed up and
// pulled down in turn. Each streams its position while asked to (the page's position request) and
// reports the gear it is in, decided from the gate lines it holds, as the device does.
// Each keeps what the page saved over an unplug and replug, in the flash it is given.
TFirmwareDevice PlugHPatternShifter(VirtualHidBackend &backend, const std::shared_ptr<TFirmwareFlash> &flash);
TFirmwareDevice PlugSequentialShifter(VirtualHidBackend &backend,
                                      const std::shared_ptr<TFirmwareFlash> &flash);

// The set-up the emulated shifters come with (a TShifterConfig of the mode), and a position record
// of the lever at rest in neutral: also those of the shifter behind the emulated wheel base.
std::vector<std::uint8_t> ShifterConfigRecord(std::uint8_t mode);
std::vector<std::uint8_t> ShifterRestingPosition();

// Moves the lever one step on: its position record and its live report.
void AnimateShifter(TFirmwareDevice &shifter, int step);
