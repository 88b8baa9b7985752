// The clock tests' machine: memory booted, Giant and the sysctl tree ready; a timecounter whose
// count the test sets, so every figure is exact (virtual time).
#pragma once

#include <cstdint>

#include "sys/sys/timetc.h"
#include "tests/sys/kern/kern_sysctl_test.h"

namespace clocktest {

using namespace torva;

inline uint32_t fake_count;

inline uint32_t fake_get(struct timecounter *)
{
    return fake_count;
}

inline struct timecounter make_counter(const char *name, uint64_t freq, uint32_t mask, int quality)
{
    struct timecounter tc = {fake_get, nullptr, mask, freq, name, quality, nullptr, nullptr, {}};
    return tc;
}

// Uptime in nanoseconds (exact for the test counters' rates).
inline int64_t ns(const struct bintime &bt)
{
    return int64_t{bt.sec} * 1000000000 +
           static_cast<int64_t>((static_cast<unsigned __int128>(bt.frac) * 1000000000) >> 64);
}

inline int64_t uptime_ns()
{
    struct bintime bt;
    binuptime(&bt);
    return ns(bt);
}

} // namespace clocktest
