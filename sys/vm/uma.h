// The zone allocator: named zones of fixed-size items, carved from slabs of kernel pages, with a
// per-CPU cache of item buckets in front of every zone.
//
//   uma_zone *z = uma_zcreate("softc", sizeof(softc), nullptr, nullptr, nullptr, nullptr,
//                             UMA_ALIGN_PTR, 0);
//   auto *sc = static_cast<softc *>(uma_zalloc(z, M_WAITOK | M_ZERO));
//   ...
//   uma_zfree(z, sc);
//
// Callbacks: the constructor and destructor run on every allocation and free; the zone's init
// and fini when an item enters or leaves the per-CPU caches from a slab; the keg's init and fini
// once per item when its slab is made or destroyed.
#pragma once

#include <cstddef>
#include <cstdint>

namespace torva {

struct uma_zone;
struct uma_slab;
struct vm_object;
using uma_zone_t = uma_zone *;

using uma_ctor = int (*)(void *mem, int size, void *arg, int flags);
using uma_dtor = void (*)(void *mem, int size, void *arg);
using uma_init = int (*)(void *mem, int size, int flags);
using uma_fini = void (*)(void *mem, int size);
// A page supplier: bytes of wired kernel memory, the slab flags of where they came from.
using uma_alloc = void *(*)(uma_zone *zone, int bytes, uint8_t *pflag, int wait);
using uma_free = void (*)(void *item, int bytes, uint8_t pflag);

// Alignment masks.
inline constexpr int UMA_ALIGN_PTR = 3;
inline constexpr int UMA_ALIGN_LONG = 3;
inline constexpr int UMA_ALIGN_INT = 3;
inline constexpr int UMA_ALIGN_CACHE = 255;

// Zone creation flags and the keg's internal flags.
enum : uint32_t {
    UMA_ZONE_ZEROINIT = 0x00000002,
    UMA_ZONE_HDR_OFFPAGE = 0x00000008,
    UMA_ZONE_MALLOCSLAB = 0x00000010,
    UMA_ZONE_KEEPPAGES = 0x00000020,
    UMA_ZONE_OWNLOCKCLASS = 0x00000040,
    UMA_ZONE_VMPAGES = 0x00000080,
    UMA_ZONE_SLABHASH = 0x00000100,
    UMA_ZONE_SHAREDKEG = 0x00000200,
    UMA_ZONE_ITEMREFS = 0x00000400,
    UMA_ZONE_BIGBUCKET = 0x00000800,
    UMA_KEG_OWNALLOC = 0x10000000,
    UMA_KEG_INTERNAL = 0x20000000,
    UMA_KEG_FULL = 0x40000000,
    UMA_KEG_CACHEONLY = 0x80000000,
};

// Where a slab's pages came from.
enum : uint8_t {
    SLAB_BOOTPAGE = 0x01,
    SLAB_KMEM = 0x02,
    SLAB_OBJPAGES = 0x08,
    SLAB_LARGE = 0x20,
};

// Allocation flags of the allocator beyond those of malloc.
inline constexpr int M_ZEROFILL = 0x0100;
inline constexpr int M_NOPAGES = 0x0200;

uma_zone *uma_zcreate(const char *name, size_t size, uma_ctor ctor, uma_dtor dtor, uma_init uminit,
                      uma_fini fini, int align, uint32_t flags);
uma_zone *uma_zsecond_create(const char *name, uma_ctor ctor, uma_dtor dtor, uma_init zinit,
                             uma_fini zfini, uma_zone *master);
void uma_zdestroy(uma_zone *zone);

void *uma_zalloc_arg(uma_zone *zone, void *arg, int flags);
void uma_zfree_arg(uma_zone *zone, void *item, void *arg);
inline void *uma_zalloc(uma_zone *zone, int flags)
{
    return uma_zalloc_arg(zone, nullptr, flags);
}
inline void uma_zfree(uma_zone *zone, void *item)
{
    uma_zfree_arg(zone, item, nullptr);
}

// The slab-level paths: skip 0 runs destructor and fini, 1 skips the destructor, 2 both;
// statflags 1 counts a failure, 2 a free.
void *uma_zalloc_internal(uma_zone *zone, void *arg, int flags);
void uma_zfree_internal(uma_zone *zone, void *item, void *arg, int skip, int statflags);

void uma_zone_set_max(uma_zone *zone, int nitems);
// Backs the zone by the object with room for count items: its pages come from the object into
// kernel address space reserved for them. 1 on success, 0 without address space.
int uma_zone_set_obj(uma_zone *zone, vm_object *obj, int count);
int uma_zone_get_cur(uma_zone *zone);
uint32_t uma_zone_used(uma_zone *zone);
void uma_zone_set_init(uma_zone *zone, uma_init uminit);
void uma_zone_set_fini(uma_zone *zone, uma_fini fini);
void uma_zone_set_zinit(uma_zone *zone, uma_init zinit);
void uma_zone_set_zfini(uma_zone *zone, uma_fini zfini);
void uma_zone_set_allocf(uma_zone *zone, uma_alloc allocf);
void uma_zone_set_freef(uma_zone *zone, uma_free freef);
void uma_prealloc(uma_zone *zone, int items);
uint32_t *uma_find_refcnt(uma_zone *zone, void *item);

// Whole pages for malloc's large requests, and their release.
void *uma_large_malloc(int size, int wait);
void uma_large_free(uma_slab *slab);

void uma_reclaim();
void zone_drain(uma_zone *zone);
void zone_foreach(void (*fn)(uma_zone *zone));
// A zone's maintenance: a slab hash that the slabs outnumber grows to twice its size.
void zone_timeout(uma_zone *zone);

// Start-up: the boot pages (a kernel address), then kernel memory, then the maintenance callout.
void uma_startup(uint32_t bootmem, int npages);
void uma_startup2();
void uma_startup3();

// The slab that owns an item of a malloc-style or reference-counted zone, or a large
// allocation: found through the page record. Null when the page carries no slab.
uma_slab *vtoslab(const void *va);

// When set, M_WAITOK requests are turned into M_NOWAIT ones.
extern int nosleepwithlocks;

} // namespace torva
