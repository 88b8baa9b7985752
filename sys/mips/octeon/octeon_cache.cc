// The model's caches are coherent (cache operations are counted no-ops), so until the Octeon
// cache operations are built these synchronisations have nothing to do. The cache-error
// handlers stand in for the Octeon support's as well: the data-cache error register's low error
// bits are the only error looked at, nothing is counted or recorded beyond the vector's last
// value, and every error taken outside another exception counts as recoverable.
#include "sys/mips/octeon/octeon_cache.h"

#include "hw/cp0.h"
#include "sys/mips/platform/tvkvqnle/tvkvqnle_platform.h"
#include "sys/sys/systm.h"

namespace torva {

namespace {

// The data-cache error bits of the error register.
constexpr uint64_t DCACHE_ERROR_BITS = 0x17;

} // namespace

constinit uint64_t octeon_dcache_err_last[MAXCPU] = {};

void Mips_SyncCache() {}

void Mips_SyncIDCaches_selected(uint32_t, uint32_t, uint32_t) {}

int octeon_cache_error_check()
{
    uint64_t d = hw::dmfc0(hw::CP0_CACHEERR, 1);
    if ((d & DCACHE_ERROR_BITS) == 0) {
        return 0;
    }
    hw::dmtc0(hw::CP0_CACHEERR, 1, 0);
    return 1;
}

void octeon_cache_error_handler(trapframe *)
{
    hw::dmtc0(hw::CP0_CACHEERR, 1, 0);
}

void octeon_cache_error_nested()
{
    printf("Core%d: Nested Exception: Cache Error\n",
           static_cast<int>(hw::mfc0(hw::CP0_PRID, hw::CP0_SEL_EBASE) & 0x3ff));
    printf("CacheErr Exception, can't be handled\n");
    platform_cpu_reset();
}

} // namespace torva
