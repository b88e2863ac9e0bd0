/*
 * Resets one bar's running sum, shown value and sample window.
 */
#include "Devices/Widgets/uDevTypesUi.h"

void TBarContainer::Reset()
{
    Tmp = 0;
    Output = 0;
    Sampler.Reset();
}
