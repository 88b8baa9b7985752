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

// Use statistics of one type on one CPU, copied unchanged into the kern.malloc_stats stream.
struct malloc_type_stats {
    uint64_t mts_memalloced; // bytes allocated on this CPU
    uint64_t mts_memfreed;   // bytes freed on this CPU
    uint64_t mts_numallocs;  // allocations on this CPU
    uint64_t mts_numfrees;   // frees on this CPU
    uint64_t mts_size;       // bit i: size zone i served the type on this CPU
    uint64_t _mts_reserved1;
    uint64_t _mts_reserved2;
    uint64_t _mts_reserved3;
};
static_assert(sizeof(malloc_type_stats) == 64);
// Each type's statistics: one record per possible CPU.
inline constexpr int MALLOC_STATS_CPUS = 12;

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

// The kernel-memory start-up: sizes and carves the malloc map and makes the size zones. Until it
// has run (it needs the VM started), malloc serves requests from a small static boot arena.
void kmeminit();

// Charges memory obtained outside malloc to a type.
void malloc_type_allocated(malloc_type *type, unsigned long size);
void malloc_type_freed(malloc_type *type, unsigned long size);
// The bytes a request of size really takes.
unsigned long malloc_size_in_bucket(unsigned long size);
// Seconds since the last failed allocation that was not allowed to wait.
int malloc_last_fail();

// The list of initialised types (newest first) and its length, under malloc_mtx.
extern malloc_type *kmemstatistics;
extern int kmemcount;

// Size of the malloc map and its bounds, and the limits derived from it.
extern uint32_t vm_kmem_size;
extern uint32_t vm_kmem_size_max;
extern uint32_t vm_kmem_size_scale;
extern uint32_t kmembase;
extern uint32_t kmemlimit;
extern uint32_t vm_mem_mt_max;
extern uint32_t vm_kmem_map_free; // kept current by the kernel memory map (kmem_limits.h)
extern uint32_t vm_kmem_des_free;

// The size zones: item size, name, the zone made at start-up; ended by a zero row.
struct uma_zone;
struct malloc_zone {
    int kz_size;
    const char *kz_name;
    uma_zone *kz_zone;
};
inline constexpr int KMEM_ZSHIFT = 4;
inline constexpr int KMEM_ZBASE = 16;
inline constexpr int KMEM_ZMAX = 4096;
inline constexpr int KMEM_ZSIZE = KMEM_ZMAX >> KMEM_ZSHIFT;
extern malloc_zone kmemzones[];
extern uint8_t kmemsize[KMEM_ZSIZE + 1];

// The debugger's "show malloc".
void db_show_malloc();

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
MALLOC_DECLARE(M_CACHE);
} // namespace torva
