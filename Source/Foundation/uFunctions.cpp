#include "Foundation/uFunctions.h"

#include <cstdint>

// The instance the device tables use.
template class TArrayUtils<std::uint32_t>;
