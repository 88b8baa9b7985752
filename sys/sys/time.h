// Binary time: whole seconds and a fraction of a second in units of 2^-64.
#pragma once

#include <cstdint>

namespace torva {

struct bintime {
    int32_t sec;
    uint64_t frac;
};

inline void bintime_add(bintime *bt, const bintime *bt2)
{
    uint64_t u = bt->frac;
    bt->frac += bt2->frac;
    if (u > bt->frac) {
        bt->sec++;
    }
    bt->sec += bt2->sec;
}

inline void bintime_sub(bintime *bt, const bintime *bt2)
{
    uint64_t u = bt->frac;
    bt->frac -= bt2->frac;
    if (u < bt->frac) {
        bt->sec--;
    }
    bt->sec -= bt2->sec;
}

// The time since the machine booted, read from the free-running counter.
void binuptime(bintime *bt);

} // namespace torva
