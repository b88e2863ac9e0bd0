#pragma once

// Shared by the files of the device objects (uDevTypes*.cpp) only.

#include "Devices/uRequestBook.h"

namespace DevTypesInternal {

inline TRequestBook &Book()
{
    return TRequestBook::Instance();
}

} // namespace DevTypesInternal
