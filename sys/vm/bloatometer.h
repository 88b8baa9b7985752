// The bloat-o-meter: with the boot switch debug.bloatometer on, malloc counts for each type and
// size zone the allocations, those still live, those much smaller than their zone, and the bytes
// wasted by rounding; the unused tail of each item gets a trailer and a fill pattern that free
// checks for writes past the requested length.
#pragma once

#include <cstdint>

#include "sys/sys/malloc.h"
#include "sys/sys/mutex.h"

namespace torva {

// Boot switch (loader tunable "debug.bloatometer").
extern int32_t debug_bloatometer;
extern mtx bloato_lock;

inline constexpr int BLOAT_TYPES = 300;
inline constexpr int BLOAT_ZONES = 20;
inline constexpr uint32_t BLOAT_TRAILER = 0xCAFE0000;
inline constexpr uint32_t BLOAT_PATTERN = 0xC01DC0FE;

struct bloat_bucket {
    uint32_t allocs;      // allocations counted since boot
    uint32_t in_use;      // allocations not yet freed
    uint32_t bloated;     // requests in the lowest 5/16 of the range the zone serves
    uint32_t slack_bytes; // bytes wasted by live allocations
};
struct bloat_record {
    bloat_bucket buckets[BLOAT_ZONES];
    const char *name;
};
extern bloat_record bloat_stats[BLOAT_TYPES];

// An allocation of size bytes from zone zi (items of zsize bytes, the next smaller zone prev).
void bloatm_stat(malloc_type *mtp, void *va, int zi, unsigned long size, unsigned long zsize,
                 unsigned long prev);
// A free of an item of zone zi, counted in record rec (negative: the type has no record).
void bloatf_stat(void *va, unsigned long zsize, int zi, int32_t rec);

} // namespace torva
