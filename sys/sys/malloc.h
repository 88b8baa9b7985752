// Malloc types: every allocation of kernel memory names one.
//
// A type is defined once by its owner with MALLOC_DEFINE and declared elsewhere with
// MALLOC_DECLARE. Each definition adds start-up and unload records that link the type into the
// list of all types and give it its statistics; the allocator itself lives in kern_malloc.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sys/sys/kernel.h"

namespace torva {

// Allocation flags, shared by malloc, the zone allocator and the mbuf allocators.
enum : int {
    M_NOWAIT = 0x0001, // may fail, never sleeps
    M_WAITOK = 0x0002, // may sleep, does not fail
    M_ZERO = 0x0100,   // zeroed memory
};

inline constexpr uint32_t M_MAGIC = 0x3454F8E9;

struct malloc_type_stats;

struct malloc_type {
    malloc_type *ks_next;         // next in the list of all types
    uint32_t ks_memuse_highwater; // highest bytes in use seen by the kernel-memory check
    uint32_t ks_magic;            // M_MAGIC
    const char *ks_shortdesc;     // printed as the type's name
    malloc_type_stats *ks_handle; // per-CPU statistics; null outside malloc_init..malloc_uninit
    int32_t ks_bloat_index;       // assigned on the first tracked allocation
};

void malloc_init(malloc_type *type);
void malloc_uninit(malloc_type *type);

// At least size bytes of the given type, or null (only without M_WAITOK).
void *malloc(unsigned long size, malloc_type *type, int flags);
// Returns memory to its type; null does nothing.
void free(void *addr, malloc_type *type);
// addr itself or a new block with the old contents; null on failure, the old block untouched.
void *realloc(void *addr, unsigned long size, malloc_type *type, int flags);
// As realloc, but frees the old block when the reallocation fails.
void *reallocf(void *addr, unsigned long size, malloc_type *type, int flags);

} // namespace torva

#define MALLOC_DEFINE(type, shortdesc, longdesc)                                                   \
    constinit ::torva::malloc_type type[1] = {                                                     \
        {nullptr, 0, ::torva::M_MAGIC, shortdesc, nullptr, -1}};                                   \
    SYSINIT(type##_init, ::torva::SI_SUB_KMEM, ::torva::SI_ORDER_SECOND, ::torva::malloc_init,     \
            type);                                                                                 \
    SYSUNINIT(type##_uninit, ::torva::SI_SUB_KMEM, ::torva::SI_ORDER_ANY,                          \
              ::torva::malloc_uninit, type)

#define MALLOC_DECLARE(type) extern ::torva::malloc_type type[1]

namespace torva {
MALLOC_DECLARE(M_TEMP);
MALLOC_DECLARE(M_DEVBUF);
} // namespace torva
