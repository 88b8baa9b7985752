// Kernel malloc: typed allocation over the zone allocator.
//
// Requests of up to 4096 bytes are served from 20 size zones, picked by one table lookup on the
// size rounded up to 16; larger requests take whole pages from the kernel memory map. free finds
// the zone (or the page run) of an address through the page record's slab, so callers pass only
// the address and the type. Each type keeps per-CPU statistics, written only by their own CPU
// inside a critical section.
//
// Boot memory: malloc works before the VM and the zone allocator are up. Until kmeminit has run,
// allocations come from a small static boot arena (first fit, under a spin flag, no statistics);
// free and realloc recognise arena blocks by their address for the rest of the system's life.
#include <atomic>

#include "hw/clock.h"
#include "sys/ddb/ddb.h"
#include "sys/kern/subr_param.h"
#include "sys/sys/kasan.h"
#include "sys/sys/kenv.h"
#include "sys/sys/kmem_limits.h"
#include "sys/sys/malloc.h"
#include "sys/sys/mutex.h"
#include "sys/sys/pcpu.h"
#include "sys/sys/proc.h"
#include "sys/sys/sbuf.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/systm.h"
#include "sys/vm/bloatometer.h"
#include "sys/vm/redzone.h"
#include "sys/vm/uma.h"
#include "sys/vm/uma_int.h"
#include "sys/vm/vm_kern.h"
#include "sys/vm/vm_page.h"

namespace torva {

MALLOC_DEFINE(M_TEMP, "temp", "misc temporary data buffers");
MALLOC_DEFINE(M_DEVBUF, "devbuf", "device driver memory");
MALLOC_DEFINE(M_CACHE, "cache", "dynamically allocated caches");

constinit malloc_type *kmemstatistics = nullptr;
constinit int kmemcount = 0;
constinit uint32_t vm_kmem_size = 0;
constinit uint32_t vm_kmem_size_max = 0;
constinit uint32_t vm_kmem_size_scale = 0;
constinit uint32_t kmembase = 0;
constinit uint32_t kmemlimit = 0;
constinit uint32_t vm_mem_mt_max = 0;
constinit uint32_t vm_kmem_map_free = 0;
constinit uint32_t vm_kmem_des_free = 0;

constinit malloc_zone kmemzones[] = {
    {16, "16", nullptr},     {32, "32", nullptr},     {48, "48", nullptr},
    {64, "64", nullptr},     {80, "80", nullptr},     {96, "96", nullptr},
    {120, "120", nullptr},   {128, "128", nullptr},   {160, "160", nullptr},
    {176, "176", nullptr},   {208, "208", nullptr},   {232, "232", nullptr},
    {240, "240", nullptr},   {248, "248", nullptr},   {256, "256", nullptr},
    {296, "296", nullptr},   {512, "512", nullptr},   {1024, "1024", nullptr},
    {2048, "2048", nullptr}, {4096, "4096", nullptr}, {0, nullptr, nullptr},
};
constinit uint8_t kmemsize[KMEM_ZSIZE + 1] = {};

constinit mtx malloc_mtx = {};

namespace {

constinit uma_zone *mt_zone = nullptr;
constinit int32_t t_malloc_fail = 0;
constinit bool kmem_ready = false;

int32_t uptime_seconds()
{
    return static_cast<int32_t>(hw::clock_now() / hw::clock_hz());
}

// ---- the boot arena -------------------------------------------------------------------------

constexpr size_t ARENA_SIZE = 16u << 20;
constexpr size_t ALIGN = 16;
constexpr uint32_t BLOCK_MAGIC = 0x4d414c4c;

struct alignas(ALIGN) block {
    size_t size; // bytes after the header
    block *next; // in the free list
    uint32_t magic;
    uint32_t free;
};
static_assert(sizeof(block) % ALIGN == 0);

alignas(ALIGN) constinit uint8_t arena[ARENA_SIZE];
constinit size_t arena_used = 0;
constinit block *free_list = nullptr;
constinit std::atomic_flag arena_lock = ATOMIC_FLAG_INIT;

struct arena_guard {
    arena_guard()
    {
        while (arena_lock.test_and_set(std::memory_order_acquire)) {
        }
    }
    ~arena_guard() { arena_lock.clear(std::memory_order_release); }
    arena_guard(const arena_guard &) = delete;
    arena_guard &operator=(const arena_guard &) = delete;
};

bool in_arena(const void *addr)
{
    auto p = reinterpret_cast<uintptr_t>(addr);
    auto base = reinterpret_cast<uintptr_t>(arena);
    return p >= base && p < base + ARENA_SIZE;
}

block *header_of(void *addr)
{
    return reinterpret_cast<block *>(addr) - 1;
}

void *arena_alloc(unsigned long size, int flags)
{
    size_t want = (size + ALIGN - 1) & ~(ALIGN - 1);
    if (want == 0) {
        want = ALIGN;
    }
    block *b = nullptr;
    if (want < ARENA_SIZE) {
        arena_guard g;
        for (block **pp = &free_list; *pp != nullptr; pp = &(*pp)->next) {
            block *f = *pp;
            if (f->size < want) {
                continue;
            }
            if (f->size >= want + sizeof(block) + ALIGN) {
                // The free tail keeps its header in what was the poisoned payload.
                auto *rest = reinterpret_cast<block *>(reinterpret_cast<uint8_t *>(f + 1) + want);
                kasan_unpoison(rest, sizeof(block));
                *rest = block{f->size - want - sizeof(block), f->next, BLOCK_MAGIC, 1};
                f->size = want;
                *pp = rest;
            } else {
                *pp = f->next;
            }
            f->free = 0;
            b = f;
            break;
        }
        if (b == nullptr && ARENA_SIZE - arena_used >= want + sizeof(block)) {
            b = reinterpret_cast<block *>(arena + arena_used);
            arena_used += want + sizeof(block);
            *b = block{want, nullptr, BLOCK_MAGIC, 0};
        }
    }
    if (b == nullptr) {
        if ((flags & M_WAITOK) != 0) {
            panic("malloc: boot arena exhausted (%lu bytes)", static_cast<uint32_t>(size));
        }
        return nullptr;
    }
    void *p = b + 1;
    kasan_unpoison(p, b->size);
    if ((flags & M_ZERO) != 0) {
        __builtin_memset(p, 0, b->size);
    }
    return p;
}

void arena_free(void *addr)
{
    block *b = header_of(addr);
    KASSERT(b->magic == BLOCK_MAGIC && b->free == 0);
    kasan_poison(addr, b->size);
    arena_guard g;
    b->free = 1;
    b->next = free_list;
    free_list = b;
}

// ---- statistics -----------------------------------------------------------------------------

void malloc_type_zone_allocated(malloc_type *type, unsigned long size, int zindx)
{
    critical_enter();
    malloc_type_stats *stats = type->ks_handle;
    if (stats != nullptr) {
        malloc_type_stats *mtsp = &stats[PCPU_GET(cpuid)];
        if (size > 0) {
            mtsp->mts_memalloced += size;
            mtsp->mts_numallocs++;
        }
        if (zindx != -1) {
            mtsp->mts_size |= 1ull << zindx;
        }
    }
    critical_exit();
}

// The slab that owns a block malloc handed out; panics for any other address.
uma_slab *owner_slab(void *addr)
{
    uma_slab *slab = ptr_in_window(addr) ? vtoslab(addr) : nullptr;
    if (slab == nullptr) {
        panic("free: address %p(%p) has not been allocated.\n", addr,
              reinterpret_cast<void *>(reinterpret_cast<uintptr_t>(addr) &
                                       ~static_cast<uintptr_t>(PAGE_MASK)));
    }
    return slab;
}

unsigned long slab_size(uma_slab *slab)
{
    if ((slab->us_flags & SLAB_LARGE) != 0) {
        return slab->us_size;
    }
    return slab->us_keg->uk_size;
}

} // namespace

void malloc_type_allocated(malloc_type *type, unsigned long size)
{
    if (size > 0) {
        malloc_type_zone_allocated(type, size, -1);
    }
}

void malloc_type_freed(malloc_type *type, unsigned long size)
{
    critical_enter();
    malloc_type_stats *stats = type->ks_handle;
    if (stats != nullptr) {
        malloc_type_stats *mtsp = &stats[PCPU_GET(cpuid)];
        mtsp->mts_memfreed += size;
        mtsp->mts_numfrees++;
    }
    critical_exit();
}

void *malloc(unsigned long size, malloc_type *type, int flags)
{
    if (!kmem_ready) {
        return arena_alloc(size, flags);
    }
    const unsigned long osize = size;
    if (debug_redzone != 0) {
        size = redzone_size_ntor(size);
    }
    void *va;
    if (size <= static_cast<unsigned long>(KMEM_ZMAX)) {
        unsigned long rounded =
            (size + KMEM_ZBASE - 1) & ~static_cast<unsigned long>(KMEM_ZBASE - 1);
        int indx = kmemsize[rounded >> KMEM_ZSHIFT];
        malloc_zone &kz = kmemzones[indx];
        va = uma_zalloc(kz.kz_zone, flags);
        if (va != nullptr && debug_bloatometer != 0) {
            // Under red zones the whole enlarged block is in use: no trailer lands inside it.
            bloatm_stat(type, va, indx, size, static_cast<unsigned long>(kz.kz_size),
                        indx > 0 ? static_cast<unsigned long>(kmemzones[indx - 1].kz_size) : 0);
        }
        malloc_type_zone_allocated(type, va != nullptr ? static_cast<unsigned long>(kz.kz_size) : 0,
                                   indx);
        if (va != nullptr && debug_bloatometer == 0) {
            // Bytes past the request are out of bounds until the block is resized (the
            // bloat-o-meter keeps its trailer there instead).
            kasan_poison(static_cast<uint8_t *>(va) + size, kz.kz_size - size);
        }
    } else {
        size = round_page(size);
        va = uma_large_malloc(static_cast<int>(size), flags);
        if (va != nullptr) {
            malloc_type_allocated(type, size);
        }
    }
    if (va == nullptr && (flags & M_WAITOK) == 0) {
        t_malloc_fail = uptime_seconds();
    }
    if (va != nullptr && debug_redzone != 0) {
        va = redzone_setup(va, osize);
        redzone_mem_add(va);
        if ((flags & M_ZERO) == 0) {
            __builtin_memset(va, 0x77, osize);
        }
    }
    return va;
}

void free(void *addr, malloc_type *type)
{
    if (addr == nullptr) {
        return;
    }
    if (in_arena(addr)) {
        arena_free(addr);
        return;
    }
    if (debug_redzone != 0) {
        redzone_check(addr);
        redzone_mem_free(addr);
        addr = redzone_addr_ntor(addr);
    }
    uma_slab *slab = owner_slab(addr);
    unsigned long size = slab_size(slab);
    if ((slab->us_flags & SLAB_LARGE) != 0) {
        if (debug_redzone != 0) {
            __builtin_memset(addr, 0x55, size);
        }
        uma_large_free(slab);
    } else {
        kasan_unpoison(addr, size);
        if (debug_redzone != 0) {
            __builtin_memset(addr, 0x55, size);
        }
        if (debug_bloatometer != 0 && size <= static_cast<unsigned long>(KMEM_ZMAX)) {
            bloatf_stat(addr, size, kmemsize[size >> KMEM_ZSHIFT], type->ks_bloat_index);
        }
        uma_zfree_arg(slab->us_keg->uk_zones.first, addr, slab);
    }
    malloc_type_freed(type, size);
}

void *realloc(void *addr, unsigned long size, malloc_type *type, int flags)
{
    if (addr == nullptr) {
        return malloc(size, type, flags);
    }
    unsigned long alloc;
    if (in_arena(addr)) {
        alloc = header_of(addr)->size;
        if (!kmem_ready && size <= alloc) {
            return addr;
        }
    } else if (debug_redzone != 0) {
        // Red zones fit the guards to the size asked for, so the data always moves.
        alloc = redzone_get_size(addr);
    } else {
        alloc = slab_size(owner_slab(addr));
        if (size <= alloc &&
            (size > alloc / 2 || alloc == static_cast<unsigned long>(KMEM_ZBASE))) {
            kasan_unpoison(addr, size);
            if (alloc <= static_cast<unsigned long>(KMEM_ZMAX)) {
                kasan_poison(static_cast<uint8_t *>(addr) + size, alloc - size);
            }
            return addr;
        }
    }
    void *newaddr = malloc(size, type, flags);
    if (newaddr == nullptr) {
        return nullptr;
    }
    kasan_unpoison(addr, alloc);
    __builtin_memcpy(newaddr, addr, size < alloc ? size : alloc);
    free(addr, type);
    return newaddr;
}

void *reallocf(void *addr, unsigned long size, malloc_type *type, int flags)
{
    void *n = realloc(addr, size, type, flags);
    if (n == nullptr) {
        free(addr, type);
    }
    return n;
}

unsigned long malloc_size_in_bucket(unsigned long size)
{
    if (size <= static_cast<unsigned long>(KMEM_ZMAX)) {
        unsigned long rounded =
            (size + KMEM_ZBASE - 1) & ~static_cast<unsigned long>(KMEM_ZBASE - 1);
        return static_cast<unsigned long>(kmemzones[kmemsize[rounded >> KMEM_ZSHIFT]].kz_size);
    }
    return round_page(size);
}

int malloc_last_fail()
{
    return uptime_seconds() - t_malloc_fail;
}

void kmeminit()
{
    mtx_init(&malloc_mtx, "malloc", nullptr, MTX_DEF);
    mtx_init(&redzone_mem_history_lock, "redzone_mem_history_lock", nullptr, MTX_SPIN);
    mtx_init(&bloato_lock, "Bloat_o_Meter_lock", nullptr, MTX_SPIN);
    if (kernel_map == nullptr) {
        // The VM is not started: malloc stays on its boot arena.
        return;
    }
    uint32_t page_count = cnt.v_page_count;
    // The mbuf-cluster limit is added here once the mbuf zones exist.
    uint64_t size = 0xC00000;
    vm_kmem_size_scale = 3;
    getenv_ulong("vm.kmem_size_scale", &vm_kmem_size_scale);
    if (vm_kmem_size_scale != 0 && size / PAGE_SIZE < page_count / vm_kmem_size_scale) {
        size = static_cast<uint64_t>(page_count / vm_kmem_size_scale) * PAGE_SIZE;
    }
    vm_kmem_size_max = 419430400;
    getenv_ulong("vm.kmem_size_max", &vm_kmem_size_max);
    if (vm_kmem_size_max != 0 && size > vm_kmem_size_max) {
        size = vm_kmem_size_max;
    }
    // The old name first, so the new one has the last word.
    uint32_t tunable_size = 0;
    if (getenv_ulong("kern.vm.kmem.size", &tunable_size)) {
        size = tunable_size;
        printf("kern.vm.kmem.size is now called vm.kmem_size!\n");
    }
    if (getenv_ulong("vm.kmem_size", &tunable_size)) {
        size = tunable_size;
    }
    if (size / (2 * PAGE_SIZE) > page_count) {
        size = static_cast<uint64_t>(page_count) * 2 * PAGE_SIZE;
    }
    vm_kmem_size = static_cast<uint32_t>(size);
    vm_mem_mt_max = (vm_kmem_size / 10) * 7;
    vm_kmem_map_free = vm_kmem_size;
    vm_kmem_des_free = vm_kmem_size / 5;
    init_param3(static_cast<int32_t>(vm_kmem_size / PAGE_SIZE));

    kmem_map = kmem_suballoc(kernel_map, &kmembase, &kmemlimit, vm_kmem_size);
    kmem_map->system_map = 1;
    uma_startup2();

    mt_zone = uma_zcreate("mt_zone", sizeof(malloc_type_stats) * MALLOC_STATS_CPUS, nullptr,
                          nullptr, nullptr, nullptr, UMA_ALIGN_PTR, UMA_ZONE_MALLOCSLAB);
    int s = 0;
    for (int indx = 0; kmemzones[indx].kz_size != 0; indx++) {
        int zsize = kmemzones[indx].kz_size;
        kmemzones[indx].kz_zone =
            uma_zcreate(kmemzones[indx].kz_name, static_cast<size_t>(zsize), nullptr, nullptr,
                        nullptr, nullptr, UMA_ALIGN_PTR, UMA_ZONE_MALLOCSLAB);
        for (; s <= zsize; s += KMEM_ZBASE) {
            kmemsize[s >> KMEM_ZSHIFT] = static_cast<uint8_t>(indx);
        }
    }
    kmem_ready = true;
}
SYSINIT(kmem, SI_SUB_KMEM, SI_ORDER_FIRST, kmeminit, nullptr);

void malloc_init(malloc_type *type)
{
    KASSERT(type->ks_magic == M_MAGIC);
    if (mt_zone != nullptr) {
        type->ks_handle = static_cast<malloc_type_stats *>(uma_zalloc(mt_zone, M_WAITOK | M_ZERO));
    }
    mtx_lock(&malloc_mtx);
    type->ks_next = kmemstatistics;
    kmemstatistics = type;
    kmemcount++;
    mtx_unlock(&malloc_mtx);
}

void malloc_uninit(malloc_type *type)
{
    mtx_lock(&malloc_mtx);
    malloc_type_stats *stats = type->ks_handle;
    type->ks_handle = nullptr;
    for (malloc_type **pp = &kmemstatistics; *pp != nullptr; pp = &(*pp)->ks_next) {
        if (*pp == type) {
            *pp = type->ks_next;
            kmemcount--;
            break;
        }
    }
    type->ks_next = nullptr;
    mtx_unlock(&malloc_mtx);
    if (stats == nullptr) {
        return;
    }
    int32_t allocs = 0;
    int32_t bytes = 0;
    for (int i = 0; i < MALLOC_STATS_CPUS; i++) {
        allocs += static_cast<int32_t>(static_cast<uint32_t>(stats[i].mts_numallocs) -
                                       static_cast<uint32_t>(stats[i].mts_numfrees));
        bytes += static_cast<int32_t>(static_cast<uint32_t>(stats[i].mts_memalloced) -
                                      static_cast<uint32_t>(stats[i].mts_memfreed));
    }
    if (allocs > 0 || bytes > 0) {
        printf("Warning: memory type %s leaked memory on destroy (%ld allocations, %ld bytes "
               "leaked).\n",
               type->ks_shortdesc, allocs, bytes);
    }
    uma_zfree(mt_zone, stats);
}

void db_show_malloc()
{
    db_printf("%18s %12s %12s %12s\n", "Type", "Allocs", "Frees", "Used");
    for (malloc_type *type = kmemstatistics; type != nullptr; type = type->ks_next) {
        uintmax_t allocs = 0;
        uintmax_t frees = 0;
        if (type->ks_handle != nullptr) {
            for (int i = 0; i < MALLOC_STATS_CPUS; i++) {
                allocs += type->ks_handle[i].mts_numallocs;
                frees += type->ks_handle[i].mts_numfrees;
            }
        }
        db_printf("%18s %12ju %12ju %12ju\n", type->ks_shortdesc, allocs, frees, allocs - frees);
    }
}

DB_SHOW_COMMAND(malloc, db_show_malloc_cmd)
{
    db_show_malloc();
}

// ---- Statistics through the sysctl tree ----

namespace {

struct type_totals {
    uint64_t memalloced, memfreed, numallocs, numfrees, size;
};

type_totals sum_stats(const malloc_type *type)
{
    type_totals t{};
    if (type->ks_handle == nullptr) {
        return t;
    }
    for (int i = 0; i < MALLOC_STATS_CPUS; i++) {
        const malloc_type_stats &s = type->ks_handle[i];
        t.memalloced += s.mts_memalloced;
        t.memfreed += s.mts_memfreed;
        t.numallocs += s.mts_numallocs;
        t.numfrees += s.mts_numfrees;
        t.size |= s.mts_size;
    }
    return t;
}

int sysctl_kern_malloc(sysctl_oid *, void *, int32_t, sysctl_req *req)
{
    mtx_lock(&malloc_mtx);
    int count = kmemcount;
    mtx_unlock(&malloc_mtx);
    int buflen = (count + 1) * 128;
    auto *buf =
        static_cast<char *>(malloc(static_cast<unsigned long>(buflen), M_TEMP, M_WAITOK | M_ZERO));
    sbuf sb{};
    sbuf_new(&sb, buf, buflen, SBUF_FIXEDLEN);
    mtx_lock(&malloc_mtx);
    sbuf_printf(&sb, "\n        Type  InUse MemUse HighUse Requests  Size(s)\n");
    int i = 0;
    for (malloc_type *type = kmemstatistics; type != nullptr && i < count;
         type = type->ks_next, i++) {
        type_totals t = sum_stats(type);
        if (t.numallocs == 0) {
            continue;
        }
        uint32_t inuse =
            t.numallocs > t.numfrees ? static_cast<uint32_t>(t.numallocs - t.numfrees) : 0;
        uint64_t bytes = t.memalloced > t.memfreed ? t.memalloced - t.memfreed : 0;
        auto kb = static_cast<uint32_t>((bytes + 1023) / 1024);
        sbuf_printf(&sb, "%13s%6lu%6luK       -%9llu", type->ks_shortdesc, inuse, kb,
                    static_cast<unsigned long long>(t.numallocs));
        bool first = true;
        for (int z = 0; z < 64 && kmemzones[z].kz_size != 0; z++) {
            if ((t.size & (1ull << z)) != 0) {
                sbuf_printf(&sb, "%s%s", first ? "  " : ",", kmemzones[z].kz_name);
                first = false;
            }
        }
        sbuf_printf(&sb, "\n");
    }
    sbuf_finish(&sb);
    mtx_unlock(&malloc_mtx);
    int error = SYSCTL_OUT(req, sbuf_data(&sb), static_cast<size_t>(sbuf_len(&sb)) + 1);
    sbuf_delete(&sb);
    free(buf, M_TEMP);
    return error;
}

void put_be(uint8_t *p, uint64_t v, int bytes)
{
    for (int i = bytes - 1; i >= 0; i--) {
        p[i] = static_cast<uint8_t>(v);
        v >>= 8;
    }
}

int sysctl_kern_malloc_stats(sysctl_oid *, void *, int32_t, sysctl_req *req)
{
    constexpr size_t HDR = 16;
    constexpr size_t NAME = 32;
    constexpr size_t REC = 64;
    constexpr size_t PER_TYPE = NAME + MALLOC_STATS_CPUS * REC;
    uint8_t *buf = nullptr;
    size_t buflen = 0;
    mtx_lock(&malloc_mtx);
    for (;;) {
        int n = kmemcount;
        mtx_unlock(&malloc_mtx);
        buflen = static_cast<size_t>(n) * PER_TYPE + 17;
        buf = static_cast<uint8_t *>(malloc(buflen, M_TEMP, M_WAITOK | M_ZERO));
        mtx_lock(&malloc_mtx);
        if (kmemcount <= n) {
            break;
        }
        free(buf, M_TEMP);
    }
    size_t used = 0;
    int error = 0;
    put_be(buf, 1, 4);
    put_be(buf + 4, MALLOC_STATS_CPUS, 4);
    put_be(buf + 8, static_cast<uint32_t>(kmemcount), 4);
    put_be(buf + 12, 0, 4);
    used = HDR;
    for (malloc_type *type = kmemstatistics; type != nullptr; type = type->ks_next) {
        if (buflen - used < PER_TYPE) {
            error = ENOMEM;
            break;
        }
        uint8_t *rec = buf + used;
        __builtin_memset(rec, 0, PER_TYPE);
        const char *name = type->ks_shortdesc;
        for (size_t k = 0; k < NAME - 1 && name[k] != '\0'; k++) {
            rec[k] = static_cast<uint8_t>(name[k]);
        }
        if (type->ks_handle != nullptr) {
            for (int c = 0; c < MALLOC_STATS_CPUS; c++) {
                const malloc_type_stats &st = type->ks_handle[c];
                uint8_t *o = rec + NAME + static_cast<size_t>(c) * REC;
                const uint64_t words[8] = {st.mts_memalloced,
                                           st.mts_memfreed,
                                           st.mts_numallocs,
                                           st.mts_numfrees,
                                           st.mts_size,
                                           0,
                                           0,
                                           0};
                for (int w = 0; w < 8; w++) {
                    put_be(o + w * 8, words[w], 8);
                }
            }
        }
        used += PER_TYPE;
    }
    mtx_unlock(&malloc_mtx);
    if (error == 0) {
        error = SYSCTL_OUT(req, buf, used);
    }
    free(buf, M_TEMP);
    return error;
}

} // namespace

SYSCTL_OID(_kern, OID_AUTO, malloc, CTLTYPE_STRING | CTLFLAG_RD, nullptr, 0, sysctl_kern_malloc,
           "A", "Malloc Stats");
SYSCTL_OID(_kern, OID_AUTO, malloc_stats, CTLTYPE_STRUCT | CTLFLAG_RD, nullptr, 0,
           sysctl_kern_malloc_stats, "S,malloc_type_stats", "Return malloc types");
SYSCTL_INT(_kern, OID_AUTO, malloc_count, CTLFLAG_RD, &kmemcount, 0,
           "Count of kernel malloc types");
SYSCTL_UINT(_vm, OID_AUTO, kmem_size, CTLFLAG_RD, &vm_kmem_size, 0, "Size of kernel memory");
SYSCTL_UINT(_vm, OID_AUTO, kmem_size_max, CTLFLAG_RD, &vm_kmem_size_max, 0,
            "Maximum size of kernel memory");
SYSCTL_UINT(_vm, OID_AUTO, kmem_size_scale, CTLFLAG_RD, &vm_kmem_size_scale, 0,
            "Scale factor for kernel memory size");

} // namespace torva
