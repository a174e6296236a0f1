#include "link/timings.h"

Timings &Timings::current()
{
    static Timings timings;
    return timings;
}
