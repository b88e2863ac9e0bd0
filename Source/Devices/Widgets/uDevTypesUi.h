#pragma once

#include "Devices/uSampler.h"

#include <cstdint>

class QProgressBar;

// A progress bar bound to a sample window: the window is filled with live values on the GUI
// thread, and once full its average is shown on the bar (the pedal and handbrake bars).
struct TBarContainer
{
    QProgressBar *Bar = nullptr;
    TSampler Sampler;
    std::uint16_t PrevPos = 0xFFFF; // no previous position yet
    std::uint32_t Tmp = 0;          // the running sum of a full window
    std::uint16_t Output = 0;       // the last value shown

    // Tmp and Output 0, the window emptied; PrevPos stays.
    void Reset();
};
