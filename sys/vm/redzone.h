// Malloc red zones: with the boot switch debug.redzone on, every malloc block is enlarged so
// that 16 guard bytes sit on each side of the caller's data, with the requested size and the
// allocating call stack stored below the lower guard. The guards are checked when the block is
// freed, and the most recent blocks of each thread are checked again after every allocation and
// whenever the routing socket asks.
#pragma once

#include <cstdint>

#include "sys/sys/mutex.h"

namespace torva {

// Boot switch (loader tunable "debug.redzone").
extern int32_t debug_redzone;
// vm.redzone.panic: panic on a damaged guard (default 1).
extern int32_t redzone_panic;
// vm.redzone.extra_mem: bytes of live blocks spent on red zones.
extern uint32_t redzone_extra_mem;
extern mtx redzone_mem_history_lock;

inline constexpr uint8_t REDZONE_CHSUM_PATTERN = 0x42;
inline constexpr unsigned long REDZONE_FSIZE = 16;
inline constexpr int REDZONE_HISTORY = 50;

// The size a request of n bytes rounds up to below the caller's data.
unsigned long redzone_roundup(unsigned long n);
// The size of the underlying block for n requested bytes.
unsigned long redzone_size_ntor(unsigned long n);
// Writes the header and guards into the raw block and returns the caller's address.
void *redzone_setup(void *raw, unsigned long n);
// Checks both guards of a block being freed, printing both stacks for any damage (and panicking
// when vm.redzone.panic is set); the block's overhead leaves vm.redzone.extra_mem.
void redzone_check(void *addr);
// The requested size stored in the block, and the underlying block's start.
unsigned long redzone_get_size(void *addr);
void *redzone_addr_ntor(void *addr);

// The per-thread history of recent blocks.
void redzone_mem_add(void *addr);
void redzone_mem_free(void *addr);
void redzone_mem_check();

} // namespace torva
