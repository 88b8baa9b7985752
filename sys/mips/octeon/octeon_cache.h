// The Octeon platform's cache operations that the physical map calls, and the cache-error
// records and handlers that the cache-error vector and the trap handler call.
#pragma once

#include <cstdint>

#include "sys/sys/pcpu.h"

namespace torva {

struct trapframe;

// Synchronises this CPU's instruction cache with its data cache.
void Mips_SyncCache();
// Synchronises the caches of the CPUs of mask over a range.
void Mips_SyncIDCaches_selected(uint32_t mask, uint32_t va, uint32_t len);

// Per CPU: the last value of the data-cache error register (CacheErr select 1).
extern uint64_t octeon_dcache_err_last[MAXCPU];

// Nonzero when a cache error is pending on this CPU.
int octeon_cache_error_check();
// A cache error taken outside another exception; when it returns, the interrupted code resumes.
void octeon_cache_error_handler(trapframe *frame);
// A cache error taken while another exception was being handled: reported, then the board is
// reset.
[[noreturn]] void octeon_cache_error_nested();

} // namespace torva
