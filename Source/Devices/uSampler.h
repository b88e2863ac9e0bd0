#pragma once

#include <cstdint>
#include <vector>

// A window of 16-bit samples, filled one at a time and averaged and emptied by its user once full.
struct TSampler
{
    static constexpr int MinLength = 10;
    static constexpr int MaxLength = 100;

    std::vector<std::uint16_t> Samples;
    std::uint16_t Rate = 0; // the requested window length
    int Index = 0;          // samples stored in the current window = the next write position

    // Rate := rate; a window of clamp(rate, 10, 100) zero samples.
    void Init(int rate);
    // Stores the sample while the window has room; a sample added to a full window is not stored
    // and Index goes back to 0.
    void Add(std::uint16_t sample);
    // Empties the window; a Rate below 10 becomes 40. `rate` is what the callers hand over (the
    // message rate) and is not used.
    void Reset(int rate = 0);
    int Length() const { return static_cast<int>(Samples.size()); }
    bool Full() const { return Index >= Length(); }
};
