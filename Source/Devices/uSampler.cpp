/*
 * Keeps a window of 16-bit samples whose length is the requested rate clamped to 10..100. Init(5)
 * gives 10 zeros and Init(250) gives 100. Add fills the window in order.
 */
#include "Devices/uSampler.h"

#include <algorithm>
#include <cstddef>

void TSampler::Init(int rate)
{
    Rate = static_cast<std::uint16_t>(rate);
    Samples.assign(static_cast<std::size_t>(std::clamp<int>(rate, MinLength, MaxLength)), 0);
    Index = 0;
}

void TSampler::Add(std::uint16_t sample)
{
    if (Index < Length()) {
        Samples[static_cast<std::size_t>(Index)] = sample;
        ++Index;
    } else {
        Index = 0;
    }
}

void TSampler::Reset(int)
{
    if (Rate < MinLength)
        Rate = 40;
    Samples.assign(static_cast<std::size_t>(std::clamp<int>(Rate, MinLength, MaxLength)), 0);
    Index = 0;
}
