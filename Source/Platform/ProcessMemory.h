#pragma once

#include <cstdint>

// The calling process's memory use in kB, from the kernel's process status; 0 when unknown.
struct TProcessMemory
{
    std::uint64_t ResidentKb = 0; // VmRSS
    std::uint64_t VirtualKb = 0;  // VmSize
};
TProcessMemory ProcessMemoryUsage();
