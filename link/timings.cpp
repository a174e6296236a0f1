// SPDX-License-Identifier: GPL-3.0-or-later
#include "link/timings.h"

// One static made with the defaults on first call; every caller shares it.
Timings &Timings::current()
{
    static Timings timings;
    return timings;
}
