// Kernel-memory limits: a common ceiling per malloc type watched by the kernel process
// "vmkmemdaemon", the free space of the kernel memory map, and the veto checks that subsystems
// creating routing state call before they allocate.
//
// The limits are derived from the kernel memory map's size by kmeminit; the map keeps its free
// space current through vm_kmem_map_account on every allocation and free.
#pragma once

#include <cstdint>

#include "sys/sys/malloc.h"

namespace torva {

struct mtx;
// Guards the list of malloc types (kmemstatistics) and its count; the per-type check walks the
// list under it.
extern mtx malloc_mtx;

// Derived by kmeminit from the map's size S (declared with the map's size in malloc.h):
//   vm_mem_mt_max     the ceiling of any one malloc type, 7 * (S / 10); sysctl vm.vm_mem_mt_max
//   vm_kmem_map_free  the map's current free space in bytes; sysctl vm.kmem_map_free
//   vm_kmem_des_free  the free space below which the daemon drains the zone caches, S / 5

// Percentage of vm_mem_mt_max used by the largest type at the last check.
extern uint32_t vm_kmem_mt_used_max_percent;
// How often the daemon drained the zone caches, and the uptime (seconds) of the last time.
extern uint32_t tvq_kmem_reclaim_count;
extern int32_t t_tvq_kmem_reclaim_called;

// The smallest value vm.vm_mem_mt_max accepts: the checks work in KiB of it.
inline constexpr uint32_t VM_MEM_MT_MAX_MIN = 1024;

// Charges the kernel memory map's free space with delta bytes: negative for space the map hands
// out, positive for space given back. Called by the map's allocator for kmem_map only.
void vm_kmem_map_account(int64_t delta);

// Bytes of type in use over all CPUs (allocated minus freed, 0 when not positive).
uint64_t malloc_type_mem_used(malloc_type *type);
uint64_t get_type_mem_used(malloc_type *type);
// The type's use when it exceeds vm_mem_mt_max, else 0.
uint64_t malloc_type_mem_severe(malloc_type *type);

// One pass of the per-type check: high-water marks, the rate-limited report of types near or
// over the ceiling, and vm_kmem_mt_used_max_percent.
void malloc_check_kmem_types();

// The body of "vmkmemdaemon": the per-type check and, when the map runs short, a drain of the
// zone caches, once a second for ever.
[[noreturn]] void vm_kmemd();

// Veto checks: 0 when the caller may go on, else the error it refuses its operation with.
// ENOBUFS when the map's free space is below min(vm_kmem_size / 32, 10 MiB); with also_enomem,
// ENOMEM when it is below min(vm_kmem_size / 16, 20 MiB).
int kmem_map_severe(int also_enomem);
// ENOBUFS when free plus cached pages are below the severe free-page threshold, else
// kmem_map_severe(1).
int vm_map_veto();

} // namespace torva
