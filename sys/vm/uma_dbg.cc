// Zone statistics and debugging: the text table and the binary stream of every zone, the debugger
// and console dumps, the pattern-filling callbacks and the item checks.
#include "sys/vm/uma_dbg.h"

#include "sys/sys/errno.h"
#include "sys/sys/malloc.h"
#include "sys/sys/pcpu.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/systm.h"
#include "sys/vm/uma_int.h"
#include "sys/vm/vm_kern.h"
#include "sys/vm/vm_page.h"

namespace torva {

namespace {

constexpr uint32_t uma_junk = 0xdeadc0de;

bool cpu_present(int i)
{
    return pcpu_find(static_cast<unsigned>(i)) != nullptr;
}

int bucket_count(const uma_bucket *b)
{
    return b != nullptr ? b->ub_cnt : 0;
}

int full_bucket_items(uma_zone *zone)
{
    int n = 0;
    for (uma_bucket *b = zone->uz_full_bucket.first; b != nullptr; b = b->ub_link.next) {
        n += b->ub_cnt;
    }
    return n;
}

// True when the zone shares its keg and is not the keg's first zone.
bool secondary(uma_zone *zone)
{
    uma_keg *keg = zone->uz_keg;
    return (keg->uk_flags & UMA_ZONE_SHAREDKEG) != 0 && keg->uk_zones.first != zone;
}

} // namespace

void uma_zone_sumstat(uma_zone *zone, int *cachefree, uint64_t *allocs, uint64_t *frees)
{
    int cf = 0;
    uint64_t a = 0;
    uint64_t f = 0;
    for (int i = 0; i < MAXCPU; i++) {
        if (!cpu_present(i)) {
            continue;
        }
        uma_cache *cache = &zone->uz_cpu[i];
        cf += bucket_count(cache->uc_allocbucket) + bucket_count(cache->uc_freebucket);
        a += cache->uc_allocs;
        f += cache->uc_frees;
    }
    a += zone->uz_allocs;
    f += zone->uz_frees;
    if (cachefree != nullptr) {
        *cachefree = cf;
    }
    if (allocs != nullptr) {
        *allocs = a;
    }
    if (frees != nullptr) {
        *frees = f;
    }
}

int uma_zone_count()
{
    int count = 0;
    mtx_lock(&uma_mtx);
    for (uma_keg *keg = uma_kegs.first; keg != nullptr; keg = keg->uk_link.next) {
        for (uma_zone *z = keg->uk_zones.first; z != nullptr; z = z->uz_link.next) {
            count++;
        }
    }
    mtx_unlock(&uma_mtx);
    return count;
}

int uma_zone_text(char *buf, size_t len, size_t *used)
{
    static constexpr char header[] =
        "\nITEM            SIZE     LIMIT     USED    FREE  REQUESTS\n\n";
    constexpr size_t LINE = 128;
    int cnt_zones = uma_zone_count();
    size_t off = 0;
    auto put = [&](const char *s, size_t n) {
        for (size_t i = 0; i < n && off + 1 < len; i++) {
            buf[off++] = s[i];
        }
    };
    put(header, sizeof(header) - 1 - (cnt_zones == 0 ? 1 : 0));
    int lines = 0;
    mtx_lock(&uma_mtx);
    for (uma_keg *keg = uma_kegs.first; keg != nullptr && lines < cnt_zones;
         keg = keg->uk_link.next) {
        for (uma_zone *z = keg->uk_zones.first; z != nullptr && lines < cnt_zones;
             z = z->uz_link.next) {
            mtx_lock(z->uz_lock);
            int cachefree = 0;
            uint64_t allocs = z->uz_allocs;
            if ((keg->uk_flags & UMA_KEG_INTERNAL) == 0) {
                uma_zone_sumstat(z, &cachefree, &allocs, nullptr);
            }
            uint32_t limit = keg->uk_ipers * keg->uk_maxpages;
            uint32_t usedn = (keg->uk_pages / keg->uk_ppera) * keg->uk_ipers - keg->uk_free;
            uint32_t freen = keg->uk_free + static_cast<uint32_t>(cachefree) +
                             static_cast<uint32_t>(full_bucket_items(z));
            char line[LINE];
            int n = snprintf(line, LINE, "%-12.12s  %6.6u, %8.8u, %6.6u, %6.6u, %8.8llu\n",
                             z->uz_name, keg->uk_size, limit, usedn, freen,
                             static_cast<unsigned long long>(allocs));
            mtx_unlock(z->uz_lock);
            // The space after the name becomes a colon.
            size_t namelen = 0;
            while (namelen < 12 && line[namelen] != '\0' && z->uz_name[namelen] != '\0') {
                namelen++;
            }
            line[namelen] = ':';
            put(line, n < static_cast<int>(LINE) ? static_cast<size_t>(n) : LINE - 1);
            lines++;
        }
    }
    mtx_unlock(&uma_mtx);
    if (len > 0) {
        buf[off] = '\0';
    }
    *used = off + 1;
    return 0;
}

int uma_zone_stats(uint8_t *buf, size_t len, size_t *used)
{
    int count = uma_zone_count();
    int ncpus = uma_ncpus();
    size_t off = 0;
    auto append = [&](const void *rec, size_t n) {
        if (off + n > len) {
            return false;
        }
        __builtin_memcpy(buf + off, rec, n);
        off += n;
        return true;
    };
    uma_stream_header ush = {};
    ush.ush_version = UMA_STREAM_VERSION;
    ush.ush_maxcpus = static_cast<uint32_t>(ncpus);
    ush.ush_count = static_cast<uint32_t>(count);
    if (!append(&ush, sizeof(ush))) {
        return ENOMEM;
    }
    mtx_lock(&uma_mtx);
    for (uma_keg *keg = uma_kegs.first; keg != nullptr; keg = keg->uk_link.next) {
        for (uma_zone *z = keg->uk_zones.first; z != nullptr; z = z->uz_link.next) {
            mtx_lock(z->uz_lock);
            uma_type_header uth = {};
            for (int i = 0; i < UTH_MAX_NAME - 1 && z->uz_name[i] != '\0'; i++) {
                uth.uth_name[i] = z->uz_name[i];
            }
            uth.uth_align = keg->uk_align;
            uth.uth_size = keg->uk_size;
            uth.uth_rsize = keg->uk_rsize;
            uth.uth_maxpages = keg->uk_maxpages;
            uth.uth_limit = keg->uk_ppera > 1 ? keg->uk_maxpages / keg->uk_ppera
                                              : keg->uk_ipers * keg->uk_maxpages;
            uth.uth_pages = keg->uk_pages;
            uth.uth_keg_free = keg->uk_free;
            uth.uth_zone_free = static_cast<uint32_t>(full_bucket_items(z));
            uth.uth_zone_flags = secondary(z) ? UTH_ZONE_SECONDARY : 0;
            uth.uth_allocs = z->uz_allocs;
            uth.uth_frees = z->uz_frees;
            uth.uth_fails = z->uz_fails;
            bool ok = append(&uth, sizeof(uth));
            for (int i = 0; ok && i < ncpus; i++) {
                uma_percpu_stat ups = {};
                if ((keg->uk_flags & UMA_KEG_INTERNAL) == 0 && cpu_present(i)) {
                    uma_cache *cache = &z->uz_cpu[i];
                    ups.ups_allocs = cache->uc_allocs;
                    ups.ups_frees = cache->uc_frees;
                    ups.ups_cache_free = static_cast<uint64_t>(bucket_count(cache->uc_allocbucket) +
                                                               bucket_count(cache->uc_freebucket));
                }
                ok = append(&ups, sizeof(ups));
            }
            mtx_unlock(z->uz_lock);
            if (!ok) {
                mtx_unlock(&uma_mtx);
                return ENOMEM;
            }
        }
    }
    mtx_unlock(&uma_mtx);
    *used = off;
    return 0;
}

void db_show_uma()
{
    printf("%18s %12s %12s %12s %8s\n", "Zone", "Allocs", "Frees", "Used", "Cache");
    for (uma_keg *keg = uma_kegs.first; keg != nullptr; keg = keg->uk_link.next) {
        for (uma_zone *z = keg->uk_zones.first; z != nullptr; z = z->uz_link.next) {
            int cachefree = 0;
            uint64_t allocs = z->uz_allocs;
            uint64_t frees = z->uz_frees;
            if ((keg->uk_flags & UMA_KEG_INTERNAL) == 0) {
                uma_zone_sumstat(z, &cachefree, &allocs, &frees);
            }
            if (!secondary(z)) {
                cachefree += static_cast<int>(keg->uk_free);
            }
            cachefree += full_bucket_items(z);
            printf("%18s %12ju %12ju %12ju %8d\n", z->uz_name, static_cast<uintmax_t>(allocs),
                   static_cast<uintmax_t>(frees), static_cast<uintmax_t>(allocs - frees),
                   cachefree);
        }
    }
}

void slab_print(uma_slab *slab)
{
    printf("slab: keg %p, data %p, freecount %d, firstfree %d\n", static_cast<void *>(slab->us_keg),
           static_cast<void *>(slab->us_data), slab->us_freecount, slab->us_firstfree);
}

void uma_print_zone(uma_zone *zone)
{
    uma_keg *keg = zone->uz_keg;
    printf("%s(%p) size %d(%d) flags %d ipers %d ppera %d out %d free %d\n", zone->uz_name,
           static_cast<void *>(zone), keg->uk_size, keg->uk_rsize, keg->uk_flags, keg->uk_ipers,
           keg->uk_ppera, (keg->uk_ipers * keg->uk_pages) - keg->uk_free, keg->uk_free);
    printf("Part slabs:\n");
    for (uma_slab *s = keg->uk_part_slab.first; s != nullptr; s = s->us_link.next) {
        slab_print(s);
    }
    printf("Free slabs:\n");
    for (uma_slab *s = keg->uk_free_slab.first; s != nullptr; s = s->us_link.next) {
        slab_print(s);
    }
    printf("Full slabs:\n");
    for (uma_slab *s = keg->uk_full_slab.first; s != nullptr; s = s->us_link.next) {
        slab_print(s);
    }
    for (int i = 0; i < MAXCPU; i++) {
        if (!cpu_present(i)) {
            continue;
        }
        uma_cache *cache = &zone->uz_cpu[i];
        printf("CPU %d Cache:\n", i);
        printf("alloc: %p(%d), free: %p(%d)\n", static_cast<void *>(cache->uc_allocbucket),
               bucket_count(cache->uc_allocbucket), static_cast<void *>(cache->uc_freebucket),
               bucket_count(cache->uc_freebucket));
    }
}

void uma_print_stats()
{
    zone_foreach(uma_print_zone);
}

// ---- pattern callbacks ----------------------------------------------------------------------

namespace {

void fill_words(void *mem, int words)
{
    auto *p = static_cast<uint32_t *>(mem);
    for (int i = 0; i < words; i++) {
        p[i] = uma_junk;
    }
}

// The first word that lost the pattern, reported; true when there was one.
bool check_words(void *mem, int size, int words)
{
    auto *p = static_cast<uint32_t *>(mem);
    for (int i = 0; i < words; i++) {
        if (p[i] != uma_junk) {
            printf("Memory modified after free %p(%d) val=%x @ %p\n", mem, size, p[i],
                   static_cast<void *>(&p[i]));
            return true;
        }
    }
    return false;
}

// A malloc-style item keeps the type of its last user in its last pointer-sized slot, outside
// the pattern.
int mtrash_words(int size)
{
    return (size - static_cast<int>(sizeof(malloc_type *))) / 4;
}

malloc_type **mtrash_type(void *mem, int size)
{
    return reinterpret_cast<malloc_type **>(static_cast<uint8_t *>(mem) + mtrash_words(size) * 4);
}

void mtrash_check(void *mem, int size)
{
    if (size < static_cast<int>(sizeof(malloc_type *))) {
        return;
    }
    if (check_words(mem, size, mtrash_words(size))) {
        malloc_type *ksp = *mtrash_type(mem, size);
        panic("Most recently used by %s\n", ksp != nullptr ? ksp->ks_shortdesc : "none");
    }
}

} // namespace

int trash_ctor(void *mem, int size, void *, int)
{
    check_words(mem, size, size / 4);
    return 0;
}

void trash_dtor(void *mem, int size, void *)
{
    fill_words(mem, size / 4);
}

int trash_init(void *mem, int size, int)
{
    fill_words(mem, size / 4);
    return 0;
}

void trash_fini(void *mem, int size)
{
    check_words(mem, size, size / 4);
}

int mtrash_ctor(void *mem, int size, void *, int)
{
    mtrash_check(mem, size);
    return 0;
}

void mtrash_dtor(void *mem, int size, void *)
{
    if (size >= static_cast<int>(sizeof(malloc_type *))) {
        fill_words(mem, mtrash_words(size));
    }
}

int mtrash_init(void *mem, int size, int)
{
    if (size >= static_cast<int>(sizeof(malloc_type *))) {
        fill_words(mem, mtrash_words(size));
        *mtrash_type(mem, size) = nullptr;
    }
    return 0;
}

void mtrash_fini(void *mem, int size)
{
    mtrash_check(mem, size);
}

// ---- item checks ----------------------------------------------------------------------------

uma_slab *uma_dbg_getslab(uma_zone *zone, void *item)
{
    uma_keg *keg = zone->uz_keg;
    if ((keg->uk_flags & UMA_ZONE_MALLOCSLAB) != 0) {
        return vtoslab(item);
    }
    auto *mem = reinterpret_cast<uint8_t *>(reinterpret_cast<uintptr_t>(item) &
                                            ~static_cast<uintptr_t>(PAGE_MASK));
    if ((keg->uk_flags & UMA_ZONE_HDR_OFFPAGE) != 0) {
        return hash_sfind(&keg->uk_hash, mem);
    }
    return reinterpret_cast<uma_slab *>(mem + keg->uk_pgoff);
}

void uma_dbg_alloc(uma_zone *zone, uma_slab *slab, void *item)
{
    uma_keg *keg = zone->uz_keg;
    if (slab == nullptr) {
        slab = uma_dbg_getslab(zone, item);
        if (slab == nullptr) {
            panic("uma: item %p did not belong to zone %s\n", item, zone->uz_name);
        }
    }
    int freei = static_cast<int>((static_cast<uint8_t *>(item) - slab->us_data) / keg->uk_rsize);
    slab_next(keg, slab, freei) = UMA_ITEM_ALLOCATED;
}

void uma_dbg_free(uma_zone *zone, uma_slab *slab, void *item)
{
    uma_keg *keg = zone->uz_keg;
    if (slab == nullptr) {
        slab = uma_dbg_getslab(zone, item);
        if (slab == nullptr) {
            panic("uma: Freed item %p did not belong to zone %s\n", item, zone->uz_name);
        }
    }
    auto offset = static_cast<uint8_t *>(item) - slab->us_data;
    int freei = static_cast<int>(offset / keg->uk_rsize);
    if (freei >= keg->uk_ipers) {
        panic("zone: %s(%p) slab %p freelist %d out of range 0-%d\n", zone->uz_name,
              static_cast<void *>(zone), static_cast<void *>(slab), freei, keg->uk_ipers - 1);
    }
    if (static_cast<uint32_t>(freei) * keg->uk_rsize != static_cast<uint64_t>(offset)) {
        printf("zone: %s(%p) slab %p freed address %p unaligned.\n", zone->uz_name,
               static_cast<void *>(zone), static_cast<void *>(slab), item);
        panic("should be %p\n",
              static_cast<void *>(slab->us_data + static_cast<size_t>(freei) * keg->uk_rsize));
    }
    if (slab_next(keg, slab, freei) != UMA_ITEM_ALLOCATED) {
        printf("Slab at %p, freei %d = %d.\n", static_cast<void *>(slab), freei,
               slab_next(keg, slab, freei));
        panic("Duplicate free of item %p from zone %p(%s)\n", item, static_cast<void *>(zone),
              zone->uz_name);
    }
    slab_next(keg, slab, freei) = 0;
}

// ---- The zone tables through the sysctl tree ----

namespace {

int sysctl_vm_zone(sysctl_oid *, void *, int32_t, sysctl_req *req)
{
    int count = uma_zone_count();
    size_t len = count > 0 ? static_cast<size_t>(count) * 128 : 128;
    auto *buf = static_cast<char *>(malloc(len, M_TEMP, M_WAITOK | M_ZERO));
    size_t used = 0;
    int error = uma_zone_text(buf, len, &used);
    if (error == 0) {
        error = SYSCTL_OUT(req, buf, used);
    }
    free(buf, M_TEMP);
    return error;
}

int sysctl_vm_zone_stats(sysctl_oid *, void *, int32_t, sysctl_req *req)
{
    for (;;) {
        int count = uma_zone_count();
        size_t len =
            static_cast<size_t>(count) * (120 + 64 * static_cast<size_t>(uma_ncpus())) + 17;
        auto *buf = static_cast<uint8_t *>(malloc(len, M_TEMP, M_WAITOK | M_ZERO));
        size_t used = 0;
        int error = uma_zone_stats(buf, len, &used);
        if (error == ENOMEM && uma_zone_count() > count) {
            free(buf, M_TEMP);
            continue;
        }
        if (error == 0) {
            error = SYSCTL_OUT(req, buf, used);
        }
        free(buf, M_TEMP);
        return error;
    }
}

int sysctl_vm_zone_count(sysctl_oid *, void *, int32_t, sysctl_req *req)
{
    return sysctl_out_word(req, static_cast<uint32_t>(uma_zone_count()));
}

} // namespace

SYSCTL_OID(_vm, OID_AUTO, zone, CTLTYPE_STRING | CTLFLAG_RD, nullptr, 0, sysctl_vm_zone, "A",
           "Zone Info");
SYSCTL_OID(_vm, OID_AUTO, zone_stats, CTLTYPE_STRUCT | CTLFLAG_RD, nullptr, 0, sysctl_vm_zone_stats,
           "s,struct uma_type_header", "Zone Stats");
SYSCTL_OID(_vm, OID_AUTO, zone_count, CTLTYPE_INT | CTLFLAG_RD, nullptr, 0, sysctl_vm_zone_count,
           "I", "Number of UMA zones");

} // namespace torva
