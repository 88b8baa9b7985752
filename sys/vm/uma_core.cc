// The zone allocator.
//
// A zone hands out items of one size. Its items live in slabs (runs of kernel pages carved into
// equal items, with a header that keeps the slab's free list), and the slabs belong to a keg,
// which one or more zones of the same item size share. In front of the slabs every zone keeps, for
// each CPU, an allocation bucket and a free bucket of item pointers; the common allocation and free
// touch only those, inside a critical section. Full and empty spare buckets sit on the zone under
// the keg's lock.
//
// The allocator's own records come from internal zones (kegs, zones, off-page slab headers, slab
// hash tables and the four bucket sizes), which keep no per-CPU caches. Before kernel memory
// exists, one-page kegs take their pages from the boot pages handed over by the page start-up.
//
// In the sanitizer build a free item is poisoned from the moment it is freed until it is handed
// out again, so AddressSanitizer reports a use after free; the allocator unpoisons an item around
// every callback it runs on a free item.
#include <atomic>

#include "sys/kern/kern_timeout.h"
#include "sys/sys/callout.h"
#include "sys/sys/config_intrhook.h"
#include "sys/sys/kernel.h"
#include "sys/sys/kasan.h"
#include "sys/sys/malloc.h"
#include "sys/sys/pcpu.h"
#include "sys/sys/proc.h"
#include "sys/sys/synch.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/systm.h"
#include "sys/vm/uma.h"
#include "sys/vm/uma_int.h"
#include "sys/vm/vm_kern.h"
#include "sys/vm/vm_object.h"
#include "sys/vm/vm_page.h"

namespace torva {

constinit mtx uma_mtx = {};
constinit uma_list<uma_keg> uma_kegs = {};
constinit int uma_max_ipers = 0;
constinit int uma_max_ipers_ref = 0;
constinit int nosleepwithlocks = 0;

MALLOC_DEFINE(M_UMAHASH, "UMAHash", "UMA Hash Buckets");

namespace {

constinit mtx uma_boot_pages_mtx = {};
constinit uint32_t uma_boot_next = 0; // kernel address of the next unused boot page
constinit int uma_boot_free = 0;      // boot pages left
constinit int booted = 0;
constinit int bucketdisable = 1;

// The internal zones. The zone of kegs and the zone of zones are static records.
constinit uma_keg masterkeg_k = {};
constinit uma_keg masterkeg_z = {};
constinit uma_zone masterzone_k = {};
constinit uma_zone masterzone_z = {};
constinit uma_zone *kegs = nullptr;
constinit uma_zone *zones = nullptr;
constinit uma_zone *slabzone = nullptr;
constinit uma_zone *slabrefzone = nullptr;
constinit uma_zone *hashzone = nullptr;

struct uma_bucket_zone {
    uma_zone *ubz_zone;
    const char *ubz_name;
    int ubz_entries;
};
constinit uma_bucket_zone bucket_zones[] = {
    {nullptr, "16 Bucket", 16},   {nullptr, "32 Bucket", 32}, {nullptr, "64 Bucket", 64},
    {nullptr, "128 Bucket", 128}, {nullptr, nullptr, 0},
};
// ceil(n / 16) to a row of bucket_zones.
constinit uint8_t bucket_size[(BUCKET_MAX / 16) + 1] = {0, 0, 1, 2, 2, 3, 3, 3, 3};

void *kva_item(uint32_t va)
{
    return kva_ptr(va);
}

vm_page *item_page(const void *item)
{
    return PHYS_TO_VM_PAGE(pmap_kextract(ptr_kva(item)));
}

int curcpu_id()
{
    return PCPU_GET(cpuid);
}

void bucket_enable()
{
    bucketdisable = cnt.v_free_count < cnt.v_free_min ? 1 : 0;
}

// Waiting for the keg to have room: asleep on the keg, its lock released meanwhile, until a free
// wakes one waiter.
void keg_wait(uma_keg *keg)
{
    msleep(keg, &keg->uk_lock, PVM, "zonelimit", 0);
}

// ---- page suppliers -------------------------------------------------------------------------

void *page_alloc(uma_zone *, int bytes, uint8_t *pflag, int wait)
{
    *pflag = SLAB_KMEM;
    uint32_t va = kmem_malloc(kmem_map, static_cast<uint32_t>(bytes), wait);
    if (va == 0) {
        return nullptr;
    }
    return kva_item(va);
}

void page_free(void *mem, int size, uint8_t flags)
{
    if ((flags & SLAB_KMEM) == 0) {
        panic("UMA: page_free used with invalid flags %d\n", flags);
    }
    kmem_free(kmem_map, ptr_kva(mem), static_cast<uint32_t>(size));
}

// The supplier of a keg backed by an object of its own (uma_zone_set_obj): wired pages of that
// object, mapped in the keg's reserved range at their index. It takes no map lock and never
// waits, so zones whose items are needed while the page queues are held (the physical map's
// pv entries) and the entries of the kernel maps themselves can use it.
void *obj_alloc(uma_zone *zone, int bytes, uint8_t *pflag, int)
{
    uma_keg *keg = zone->uz_keg;
    auto *object = static_cast<vm_object *>(keg->uk_obj);
    int npages = (bytes + static_cast<int>(PAGE_SIZE) - 1) / static_cast<int>(PAGE_SIZE);
    vm_page *taken[UMA_SLAB_SIZE / 16];
    if (npages > static_cast<int>(sizeof(taken) / sizeof(taken[0]))) {
        return nullptr;
    }
    VM_OBJECT_LOCK(object);
    // The keg never gives a page back, so the next index is one past the last page.
    uint64_t first = object->resident_page_count;
    uint32_t va = keg->uk_kva + static_cast<uint32_t>(first) * PAGE_SIZE;
    for (int i = 0; i < npages; i++) {
        vm_page *m = first + static_cast<uint64_t>(i) < object->size
                         ? vm_page_alloc(object, first + static_cast<uint64_t>(i),
                                         VM_ALLOC_INTERRUPT | VM_ALLOC_WIRED)
                         : nullptr;
        if (m == nullptr) {
            // A one-page slab has nothing to give back, and its supplier may be called with
            // the page-queue mutex held (the pv entries).
            if (i != 0) {
                pmap_qremove(va, i);
                mtx_lock(&vm_page_queue_mtx);
                while (i-- > 0) {
                    vm_page_unwire(taken[i], 0);
                    vm_page_free(taken[i]);
                }
                mtx_unlock(&vm_page_queue_mtx);
            }
            VM_OBJECT_UNLOCK(object);
            return nullptr;
        }
        taken[i] = m;
        pmap_qenter(va + static_cast<uint32_t>(i) * PAGE_SIZE, &m, 1);
    }
    VM_OBJECT_UNLOCK(object);
    *pflag = SLAB_OBJPAGES;
    return kva_item(va);
}

void *startup_alloc(uma_zone *zone, int bytes, uint8_t *pflag, int wait)
{
    mtx_lock(&uma_boot_pages_mtx);
    if (uma_boot_free > 0) {
        uint32_t va = uma_boot_next;
        uma_boot_next += PAGE_SIZE;
        uma_boot_free--;
        mtx_unlock(&uma_boot_pages_mtx);
        *pflag = SLAB_BOOTPAGE;
        return kva_item(va);
    }
    mtx_unlock(&uma_boot_pages_mtx);
    if (!booted) {
        panic("UMA: Increase vm.boot_pages");
    }
    zone->uz_keg->uk_allocf = page_alloc;
    return page_alloc(zone, bytes, pflag, wait);
}

// ---- slab hash ------------------------------------------------------------------------------

int hash_index(const uma_hash *hash, const uint8_t *data)
{
    return static_cast<int>((ptr_kva(data) >> PAGE_SHIFT) &
                            static_cast<uint32_t>(hash->uh_hashmask));
}

bool hash_alloc(uma_hash *hash)
{
    hash->uh_slab_hash = static_cast<uma_slab **>(uma_zalloc_internal(hashzone, nullptr, M_WAITOK));
    if (hash->uh_slab_hash == nullptr) {
        return false;
    }
    hash->uh_hashsize = UMA_HASH_SIZE_INIT;
    hash->uh_hashmask = UMA_HASH_SIZE_INIT - 1;
    for (int i = 0; i < UMA_HASH_SIZE_INIT; i++) {
        hash->uh_slab_hash[i] = nullptr;
    }
    return true;
}

// Frees a hash table: the first size came from hashzone, larger ones from M_UMAHASH.
void hash_free(uma_hash *hash)
{
    if (hash->uh_slab_hash == nullptr) {
        return;
    }
    if (hash->uh_hashsize == UMA_HASH_SIZE_INIT) {
        uma_zfree_internal(hashzone, hash->uh_slab_hash, nullptr, 0, 0);
    } else {
        free(hash->uh_slab_hash, M_UMAHASH);
    }
}

void hash_insert(uma_hash *hash, uma_slab *slab)
{
    int i = hash_index(hash, slab->us_data);
    slab->us_hlink = hash->uh_slab_hash[i];
    hash->uh_slab_hash[i] = slab;
}

void hash_remove(uma_hash *hash, uma_slab *slab)
{
    for (uma_slab **pp = &hash->uh_slab_hash[hash_index(hash, slab->us_data)]; *pp != nullptr;
         pp = &(*pp)->us_hlink) {
        if (*pp == slab) {
            *pp = slab->us_hlink;
            return;
        }
    }
}

// ---- slabs ----------------------------------------------------------------------------------

void set_slab_marks(uma_keg *keg, uma_slab *slab)
{
    if ((keg->uk_flags & (UMA_ZONE_MALLOCSLAB | UMA_ZONE_ITEMREFS)) == 0) {
        return;
    }
    for (int i = 0; i < keg->uk_ppera; i++) {
        vm_page *m = item_page(slab->us_data + i * PAGE_SIZE);
        m->object = reinterpret_cast<vm_object *>(slab);
        m->flags |= PG_ZONESLAB;
    }
}

void clear_slab_marks(uma_keg *keg, uma_slab *slab)
{
    if ((keg->uk_flags & (UMA_ZONE_MALLOCSLAB | UMA_ZONE_ITEMREFS)) == 0) {
        return;
    }
    // The pages of kernel memory go back to the object they belong to.
    vm_object *object = (slab->us_flags & SLAB_KMEM) != 0 ? kmem_object : nullptr;
    for (int i = 0; i < keg->uk_ppera; i++) {
        vm_page *m = item_page(slab->us_data + i * PAGE_SIZE);
        m->object = object;
        m->flags &= static_cast<uint16_t>(~PG_ZONESLAB);
    }
}

uint8_t *slab_item(uma_keg *keg, uma_slab *slab, int i)
{
    return slab->us_data + static_cast<size_t>(i) * keg->uk_rsize;
}

// Makes a slab for the zone's keg; called and returns with the keg lock held.
uma_slab *slab_zalloc(uma_zone *zone, int wait)
{
    uma_keg *keg = zone->uz_keg;
    mtx_unlock(&keg->uk_lock);
    uma_slab *slab = nullptr;
    if ((keg->uk_flags & UMA_ZONE_HDR_OFFPAGE) != 0) {
        slab = static_cast<uma_slab *>(uma_zalloc_internal(keg->uk_slabzone, nullptr, wait));
        if (slab == nullptr) {
            mtx_lock(&keg->uk_lock);
            return nullptr;
        }
    }
    if ((keg->uk_flags & UMA_ZONE_MALLOCSLAB) != 0) {
        wait &= ~M_ZEROFILL;
    } else {
        wait |= M_ZEROFILL;
    }
    uint8_t flags = 0;
    auto *mem = static_cast<uint8_t *>(
        keg->uk_allocf(zone, keg->uk_ppera * static_cast<int>(PAGE_SIZE), &flags, wait));
    if (mem == nullptr) {
        if ((keg->uk_flags & UMA_ZONE_HDR_OFFPAGE) != 0) {
            uma_zfree_internal(keg->uk_slabzone, slab, nullptr, 0, 0);
        }
        mtx_lock(&keg->uk_lock);
        return nullptr;
    }
    if ((keg->uk_flags & UMA_ZONE_HDR_OFFPAGE) == 0) {
        slab = reinterpret_cast<uma_slab *>(mem + keg->uk_pgoff);
    }
    slab->us_data = mem;
    set_slab_marks(keg, slab);
    slab->us_keg = keg;
    slab->us_link = {};
    slab->us_hlink = nullptr;
    slab->us_freecount = static_cast<uint8_t>(keg->uk_ipers);
    slab->us_firstfree = 0;
    slab->us_flags = flags;
    for (int i = 0; i < keg->uk_ipers; i++) {
        slab_next(keg, slab, i) = static_cast<uint8_t>(i + 1);
        if ((keg->uk_flags & UMA_ZONE_ITEMREFS) != 0) {
            slab_reflist(slab)[i].us_refcnt = 0;
        }
    }
    if (keg->uk_init != nullptr) {
        for (int i = 0; i < keg->uk_ipers; i++) {
            if (keg->uk_init(slab_item(keg, slab, i), static_cast<int>(keg->uk_size), wait) == 0) {
                continue;
            }
            if (keg->uk_fini != nullptr) {
                for (i--; i > -1; i--) {
                    keg->uk_fini(slab_item(keg, slab, i), static_cast<int>(keg->uk_size));
                }
            }
            clear_slab_marks(keg, slab);
            if ((keg->uk_flags & UMA_ZONE_HDR_OFFPAGE) != 0) {
                uma_zfree_internal(keg->uk_slabzone, slab, nullptr, 0, 0);
            }
            keg->uk_freef(mem, keg->uk_ppera * static_cast<int>(PAGE_SIZE), flags);
            mtx_lock(&keg->uk_lock);
            return nullptr;
        }
    }
    // Every item of the new slab is free.
    for (int i = 0; i < keg->uk_ipers; i++) {
        kasan_poison(slab_item(keg, slab, i), keg->uk_rsize);
    }
    mtx_lock(&keg->uk_lock);
    if ((keg->uk_flags & UMA_ZONE_SLABHASH) != 0) {
        hash_insert(&keg->uk_hash, slab);
    }
    keg->uk_pages += keg->uk_ppera;
    keg->uk_free += keg->uk_ipers;
    return slab;
}

// A slab with free items for the zone, or null; keg lock held.
uma_slab *uma_zone_slab(uma_zone *zone, int flags)
{
    uma_keg *keg = zone->uz_keg;
    if ((keg->uk_flags & UMA_KEG_INTERNAL) != 0 && keg->uk_recurse != 0 && zone != slabzone &&
        zone != slabrefzone) {
        return nullptr;
    }
    for (;;) {
        if (keg->uk_free != 0) {
            uma_slab *slab = keg->uk_part_slab.first;
            if (slab == nullptr) {
                slab = keg->uk_free_slab.first;
                ulist_remove<uma_slab, &uma_slab::us_link>(slab);
                ulist_insert_head<uma_slab, &uma_slab::us_link>(&keg->uk_part_slab, slab);
            }
            return slab;
        }
        if ((flags & M_NOPAGES) != 0) {
            return nullptr;
        }
        if (keg->uk_maxpages != 0 && keg->uk_pages >= keg->uk_maxpages) {
            keg->uk_flags |= UMA_KEG_FULL;
            if ((flags & M_NOWAIT) != 0) {
                return nullptr;
            }
            keg_wait(keg);
            continue;
        }
        keg->uk_recurse++;
        uma_slab *slab = slab_zalloc(zone, flags);
        keg->uk_recurse--;
        if (slab != nullptr) {
            ulist_insert_head<uma_slab, &uma_slab::us_link>(&keg->uk_part_slab, slab);
            return slab;
        }
        if ((flags & M_NOWAIT) != 0) {
            flags |= M_NOPAGES;
        }
    }
}

void *uma_slab_alloc(uma_zone *zone, uma_slab *slab)
{
    uma_keg *keg = zone->uz_keg;
    int freei = slab->us_firstfree;
    slab->us_firstfree = slab_next(keg, slab, freei);
    void *item = slab_item(keg, slab, freei);
    slab->us_freecount--;
    keg->uk_free--;
    if (slab->us_freecount == 0) {
        ulist_remove<uma_slab, &uma_slab::us_link>(slab);
        ulist_insert_head<uma_slab, &uma_slab::us_link>(&keg->uk_full_slab, slab);
    }
    return item;
}

// ---- buckets --------------------------------------------------------------------------------

uma_bucket *bucket_alloc(int entries, int bflags)
{
    if (bucketdisable) {
        return nullptr;
    }
    int idx = bucket_size[(entries + 15) / 16];
    uma_bucket_zone &ubz = bucket_zones[idx];
    auto *b = static_cast<uma_bucket *>(uma_zalloc_internal(ubz.ubz_zone, nullptr, bflags));
    if (b != nullptr) {
        b->ub_cnt = 0;
        b->ub_entries = static_cast<int16_t>(ubz.ubz_entries);
        b->ub_link = {};
    }
    return b;
}

void bucket_free(uma_bucket *b)
{
    int idx = bucket_size[(b->ub_entries + 15) / 16];
    uma_zfree_internal(bucket_zones[idx].ubz_zone, b, nullptr, 0, 0);
}

// Returns every item of a bucket to its slab (fini run, destructor skipped).
void bucket_drain(uma_zone *zone, uma_bucket *b)
{
    if (b == nullptr) {
        return;
    }
    while (b->ub_cnt > 0) {
        b->ub_cnt--;
        void *item = bucket_items(b)[b->ub_cnt];
        void *slab = nullptr;
        if ((zone->uz_keg->uk_flags & UMA_ZONE_MALLOCSLAB) != 0) {
            slab = vtoslab(item);
        }
        uma_zfree_internal(zone, item, slab, 1, 0);
    }
}

// Empties the zone's bucket lists; keg lock held.
void bucket_cache_drain(uma_zone *zone)
{
    uma_bucket *b;
    while ((b = zone->uz_full_bucket.first) != nullptr) {
        ulist_remove<uma_bucket, &uma_bucket::ub_link>(b);
        mtx_unlock(zone->uz_lock);
        bucket_drain(zone, b);
        bucket_free(b);
        mtx_lock(zone->uz_lock);
    }
    while ((b = zone->uz_free_bucket.first) != nullptr) {
        ulist_remove<uma_bucket, &uma_bucket::ub_link>(b);
        bucket_free(b);
    }
}

// Folds a CPU's counts into the zone totals; keg lock held.
void cache_fold(uma_zone *zone, uma_cache *cache)
{
    zone->uz_allocs += cache->uc_allocs;
    cache->uc_allocs = 0;
    zone->uz_frees += cache->uc_frees;
    cache->uc_frees = 0;
}

// Runs the zone's constructor on an item about to be handed out and zeroes it when asked: the
// item, or null (the item freed again) when the constructor fails.
void *construct_item(uma_zone *zone, void *item, void *udata, int flags)
{
    uma_keg *keg = zone->uz_keg;
    if (zone->uz_ctor != nullptr &&
        zone->uz_ctor(item, static_cast<int>(keg->uk_size), udata, flags) != 0) {
        uma_zfree_internal(zone, item, nullptr, 1, 1 | 2);
        return nullptr;
    }
    if ((flags & M_ZEROFILL) != 0) {
        __builtin_memset(item, 0, keg->uk_size);
    }
    return item;
}

// Leaves the critical section to take the zone lock, then enters it again: the running CPU's
// cache, which may be another CPU's than before.
uma_cache *lock_zone_cache(uma_zone *zone)
{
    critical_exit();
    mtx_lock(zone->uz_lock);
    critical_enter();
    return &zone->uz_cpu[curcpu_id()];
}

// Refills one of a CPU's bucket slots from the zone; zone lock held. The counts are folded, the
// bucket in *slot (if any) goes back to the zone's list spent, and the first bucket of the list
// ready takes its place. False when ready is empty (the slot is left empty).
bool cache_swap_bucket(uma_zone *zone, uma_cache *cache, uma_bucket **slot,
                       uma_list<uma_bucket> *spent, uma_list<uma_bucket> *ready)
{
    cache_fold(zone, cache);
    uma_bucket *bucket = *slot;
    if (bucket != nullptr) {
        *slot = nullptr;
        ulist_insert_head<uma_bucket, &uma_bucket::ub_link>(spent, bucket);
    }
    if ((bucket = ready->first) != nullptr) {
        ulist_remove<uma_bucket, &uma_bucket::ub_link>(bucket);
        *slot = bucket;
        return true;
    }
    return false;
}

// Fills a bucket for the zone; keg lock held. True when the zone has a full bucket afterwards.
bool uma_zalloc_bucket(uma_zone *zone, int flags)
{
    uma_keg *keg = zone->uz_keg;
    uma_bucket *bucket = zone->uz_free_bucket.first;
    if (bucket != nullptr) {
        ulist_remove<uma_bucket, &uma_bucket::ub_link>(bucket);
    } else {
        int bflags = flags & ~M_ZEROFILL;
        if ((keg->uk_flags & UMA_KEG_CACHEONLY) != 0) {
            bflags |= M_NOPAGES;
        }
        mtx_unlock(zone->uz_lock);
        bucket = bucket_alloc(zone->uz_count, bflags);
        mtx_lock(zone->uz_lock);
    }
    if (bucket == nullptr) {
        return false;
    }
    if (zone->uz_fills >= uma_ncpus()) {
        mtx_unlock(zone->uz_lock);
        bucket_free(bucket);
        mtx_lock(zone->uz_lock);
        return false;
    }
    zone->uz_fills++;
    int max = bucket->ub_entries < zone->uz_count ? bucket->ub_entries : zone->uz_count;
    int saved = bucket->ub_cnt;
    uma_slab *slab;
    while (bucket->ub_cnt < max && (slab = uma_zone_slab(zone, flags)) != nullptr) {
        while (slab->us_freecount != 0 && bucket->ub_cnt < max) {
            bucket_items(bucket)[bucket->ub_cnt++] = uma_slab_alloc(zone, slab);
        }
        // Only the first slab may wait.
        flags |= M_NOWAIT;
    }
    if (zone->uz_init != nullptr) {
        mtx_unlock(zone->uz_lock);
        int i;
        for (i = saved; i < bucket->ub_cnt; i++) {
            void *item = bucket_items(bucket)[i];
            kasan_unpoison(item, keg->uk_rsize);
            int err = zone->uz_init(item, static_cast<int>(keg->uk_size), flags);
            kasan_poison(item, keg->uk_rsize);
            if (err != 0) {
                break;
            }
        }
        if (i != bucket->ub_cnt) {
            for (int j = i; j < bucket->ub_cnt; j++) {
                uma_zfree_internal(zone, bucket_items(bucket)[j], nullptr, 2, 0);
            }
            bucket->ub_cnt = static_cast<int16_t>(i);
        }
        mtx_lock(zone->uz_lock);
    }
    zone->uz_fills--;
    if (bucket->ub_cnt != 0) {
        ulist_insert_head<uma_bucket, &uma_bucket::ub_link>(&zone->uz_full_bucket, bucket);
        return true;
    }
    mtx_unlock(zone->uz_lock);
    bucket_free(bucket);
    mtx_lock(zone->uz_lock);
    return false;
}

// ---- kegs and zones -------------------------------------------------------------------------

int zero_init(void *mem, int size, int)
{
    __builtin_memset(mem, 0, static_cast<size_t>(size));
    return 0;
}

void keg_geometry(uma_keg *keg)
{
    bool refs = (keg->uk_flags & UMA_ZONE_ITEMREFS) != 0;
    int hdr = refs ? UMA_SLABREF_HDR : UMA_SLAB_HDR;
    int per = refs ? UMA_SLABREF_ENTRY : UMA_SLAB_ENTRY;
    int size = static_cast<int>(keg->uk_size);
    if (size + per <= UMA_SLAB_SIZE - hdr) {
        int rsize = size < 16 ? 16 : size;
        if ((rsize & static_cast<int>(keg->uk_align)) != 0) {
            rsize =
                (rsize & ~static_cast<int>(keg->uk_align)) + static_cast<int>(keg->uk_align) + 1;
        }
        keg->uk_rsize = static_cast<uint32_t>(rsize);
        keg->uk_ppera = 1;
        int ipers = (UMA_SLAB_SIZE - hdr) / (rsize + per);
        int wastedspace = UMA_SLAB_SIZE - hdr - ipers * (rsize + per);
        if ((keg->uk_flags & (UMA_KEG_INTERNAL | UMA_KEG_CACHEONLY)) == 0 &&
            wastedspace >= UMA_MAX_WASTE && UMA_SLAB_SIZE / rsize > ipers) {
            ipers = UMA_SLAB_SIZE / rsize;
            keg->uk_flags |= UMA_ZONE_HDR_OFFPAGE;
            if ((keg->uk_flags & UMA_ZONE_MALLOCSLAB) == 0) {
                keg->uk_flags |= UMA_ZONE_SLABHASH;
            }
        }
        keg->uk_ipers = static_cast<uint16_t>(ipers);
    } else {
        keg->uk_ppera = static_cast<uint16_t>((keg->uk_size + PAGE_SIZE - 1) / PAGE_SIZE);
        keg->uk_ipers = 1;
        keg->uk_rsize = keg->uk_size;
        keg->uk_flags |= UMA_ZONE_HDR_OFFPAGE;
        if ((keg->uk_flags & UMA_ZONE_MALLOCSLAB) == 0) {
            keg->uk_flags |= UMA_ZONE_SLABHASH;
        }
    }
    if ((keg->uk_flags & UMA_ZONE_HDR_OFFPAGE) != 0) {
        keg->uk_slabzone = refs ? slabrefzone : slabzone;
        return;
    }
    // The header sits at the end of the page. Pointers here are wider than the target's, so a
    // header may take a few bytes more than the target's; the items per slab then shrink until
    // it fits.
    int ipers = keg->uk_ipers;
    while (ipers > 0 && static_cast<size_t>(ipers) * keg->uk_rsize +
                                slab_hdr_bytes(keg->uk_flags, ipers) + alignof(uma_slab) - 1 >
                            UMA_SLAB_SIZE) {
        ipers--;
    }
    int totsize = static_cast<int>(slab_hdr_bytes(keg->uk_flags, ipers));
    int pgoff = (UMA_SLAB_SIZE - totsize) & ~static_cast<int>(alignof(uma_slab) - 1);
    if (ipers == 0 || pgoff < ipers * static_cast<int>(keg->uk_rsize)) {
        printf("zone %s ipers %d rsize %d size %d\n", keg->uk_lock.lock_object.lo_name,
               keg->uk_ipers, keg->uk_rsize, keg->uk_size);
        panic("UMA slab won't fit.\n");
    }
    keg->uk_ipers = static_cast<uint16_t>(ipers);
    keg->uk_pgoff = static_cast<uint16_t>(pgoff);
}

void keg_setup(uma_keg *keg, const char *name, size_t size, uma_init uminit, uma_fini fini,
               int align, uint32_t flags)
{
    __builtin_memset(static_cast<void *>(keg), 0, sizeof(*keg));
    keg->uk_size = static_cast<uint32_t>(size);
    keg->uk_init = uminit;
    keg->uk_fini = fini;
    keg->uk_align = static_cast<uint32_t>(align);
    keg->uk_flags = flags;
    keg->uk_allocf = page_alloc;
    keg->uk_freef = page_free;
    if ((flags & UMA_ZONE_VMPAGES) != 0) {
        keg->uk_flags |= UMA_KEG_CACHEONLY;
    }
    if ((flags & UMA_ZONE_ZEROINIT) != 0) {
        keg->uk_init = zero_init;
    }
    mtx_init(&keg->uk_lock, name, (flags & UMA_ZONE_OWNLOCKCLASS) != 0 ? name : "UMA zone",
             MTX_DEF | MTX_DUPOK);
    keg_geometry(keg);
    if (keg->uk_ppera == 1 && !booted) {
        keg->uk_allocf = startup_alloc;
    }
    if ((keg->uk_flags & UMA_ZONE_SLABHASH) != 0) {
        hash_alloc(&keg->uk_hash);
    }
    mtx_lock(&uma_mtx);
    ulist_insert_head<uma_keg, &uma_keg::uk_link>(&uma_kegs, keg);
    mtx_unlock(&uma_mtx);
}

void zone_setup(uma_zone *zone, const char *name, uma_ctor ctor, uma_dtor dtor, uma_keg *keg)
{
    *zone = uma_zone{};
    zone->uz_name = name;
    zone->uz_ctor = ctor;
    zone->uz_dtor = dtor;
    zone->uz_keg = keg;
    zone->uz_lock = &keg->uk_lock;
    mtx_lock(&keg->uk_lock);
    ulist_insert_head<uma_zone, &uma_zone::uz_link>(&keg->uk_zones, zone);
    mtx_unlock(&keg->uk_lock);
    if ((keg->uk_flags & UMA_KEG_INTERNAL) != 0) {
        zone->uz_count = 0;
    } else if ((keg->uk_flags & UMA_ZONE_BIGBUCKET) != 0) {
        zone->uz_count = BUCKET_MAX;
    } else {
        zone->uz_count =
            static_cast<uint16_t>(keg->uk_ipers < BUCKET_MAX ? keg->uk_ipers : BUCKET_MAX);
    }
}

uma_zone *zone_create_internal(uma_zone *zone, uma_keg *keg, const char *name, size_t size,
                               int align, uint32_t flags)
{
    keg_setup(keg, name, size, zero_init, nullptr, align, flags | UMA_KEG_INTERNAL);
    zone_setup(zone, name, nullptr, nullptr, keg);
    return zone;
}

uma_zone *create_internal(const char *name, size_t size, int align)
{
    auto *keg = static_cast<uma_keg *>(uma_zalloc_internal(kegs, nullptr, M_WAITOK));
    auto *zone = static_cast<uma_zone *>(uma_zalloc_internal(zones, nullptr, M_WAITOK));
    return zone_create_internal(zone, keg, name, size, align, 0);
}

// Gives back the free slabs of a keg (not the boot slabs); called without locks.
void keg_drain(uma_zone *zone)
{
    uma_keg *keg = zone->uz_keg;
    if ((keg->uk_flags & UMA_ZONE_KEEPPAGES) != 0 || keg->uk_freef == nullptr) {
        return;
    }
    mtx_lock(&keg->uk_lock);
    if ((keg->uk_flags & UMA_KEG_INTERNAL) == 0) {
        bucket_cache_drain(zone);
    }
    uma_list<uma_slab> freeslabs = {};
    uma_slab *slab = keg->uk_free_slab.first;
    while (slab != nullptr) {
        uma_slab *n = slab->us_link.next;
        if ((slab->us_flags & SLAB_BOOTPAGE) == 0) {
            ulist_remove<uma_slab, &uma_slab::us_link>(slab);
            keg->uk_pages -= keg->uk_ppera;
            keg->uk_free -= keg->uk_ipers;
            if ((keg->uk_flags & UMA_ZONE_SLABHASH) != 0) {
                hash_remove(&keg->uk_hash, slab);
            }
            ulist_insert_head<uma_slab, &uma_slab::us_link>(&freeslabs, slab);
        }
        slab = n;
    }
    mtx_unlock(&keg->uk_lock);
    while ((slab = freeslabs.first) != nullptr) {
        ulist_remove<uma_slab, &uma_slab::us_link>(slab);
        if (keg->uk_fini != nullptr) {
            for (int i = 0; i < keg->uk_ipers; i++) {
                void *item = slab_item(keg, slab, i);
                kasan_unpoison(item, keg->uk_rsize);
                keg->uk_fini(item, static_cast<int>(keg->uk_size));
            }
        }
        clear_slab_marks(keg, slab);
        uint8_t *mem = slab->us_data;
        uint8_t flags = slab->us_flags;
        if ((keg->uk_flags & UMA_ZONE_HDR_OFFPAGE) != 0) {
            uma_zfree_internal(keg->uk_slabzone, slab, nullptr, 0, 0);
        }
        keg->uk_freef(mem, keg->uk_ppera * static_cast<int>(PAGE_SIZE), flags);
    }
}

} // namespace

int uma_ncpus()
{
    int n = 1;
    for (int i = 0; i < MAXCPU; i++) {
        if (pcpu_find(static_cast<unsigned>(i)) != nullptr) {
            n = i + 1;
        }
    }
    return n;
}

uma_slab *hash_sfind(uma_hash *hash, uint8_t *data)
{
    for (uma_slab *s = hash->uh_slab_hash[hash_index(hash, data)]; s != nullptr; s = s->us_hlink) {
        if (s->us_data == data) {
            return s;
        }
    }
    return nullptr;
}

uma_slab *vtoslab(const void *va)
{
    uint32_t kva = ptr_kva(va);
    if (!kva_is_mapped(kva)) {
        return nullptr;
    }
    uint64_t pa = pmap_kextract(kva);
    // The page number as the page array counts it: memory above the first 512 MB sits at a
    // shifted physical address.
    uint64_t pn = pa <= octeon_dram_above_512_end ? pa / PAGE_SIZE
                                                  : (pa - octeon_dram_second_256_shift) / PAGE_SIZE;
    if (pn < first_page || pn - first_page >= vm_page_array_size) {
        return nullptr;
    }
    vm_page *m = PHYS_TO_VM_PAGE(pa);
    if ((m->flags & PG_ZONESLAB) == 0) {
        return nullptr;
    }
    return reinterpret_cast<uma_slab *>(m->object);
}

// ---- start-up -------------------------------------------------------------------------------

void uma_startup(uint32_t bootmem, int npages)
{
    mtx_init(&uma_mtx, "UMA lock", nullptr, MTX_DEF);

    for (int s = 16;; s++) {
        if ((UMA_SLAB_SIZE - UMA_SLAB_HDR) / (s + UMA_SLAB_ENTRY) * (s + UMA_SLAB_ENTRY) <
            UMA_SLAB_SIZE - UMA_SLAB_HDR - UMA_MAX_WASTE) {
            uma_max_ipers = UMA_SLAB_SIZE / s;
            break;
        }
    }
    for (int s = 16;; s++) {
        if ((UMA_SLAB_SIZE - UMA_SLABREF_HDR) / (s + UMA_SLABREF_ENTRY) * (s + UMA_SLABREF_ENTRY) <
            UMA_SLAB_SIZE - UMA_SLABREF_HDR - UMA_MAX_WASTE) {
            uma_max_ipers_ref = UMA_SLAB_SIZE / s;
            break;
        }
    }

    mtx_init(&uma_boot_pages_mtx, "UMA boot pages", nullptr, MTX_DEF);
    uma_boot_next = bootmem;
    uma_boot_free = npages;

    kegs = zone_create_internal(&masterzone_k, &masterkeg_k, "UMA Kegs", sizeof(uma_keg), 31, 0);
    zones = zone_create_internal(&masterzone_z, &masterkeg_z, "UMA Zones", sizeof(uma_zone), 31, 0);

    slabzone = create_internal("UMA Slabs", slab_hdr_bytes(0, uma_max_ipers), UMA_ALIGN_PTR);
    slabrefzone = create_internal(
        "UMA RCntSlabs", slab_hdr_bytes(UMA_ZONE_ITEMREFS, uma_max_ipers_ref), UMA_ALIGN_PTR);
    hashzone = create_internal("UMA Hash", sizeof(uma_slab *) * UMA_HASH_SIZE_INIT, UMA_ALIGN_PTR);
    for (uma_bucket_zone *ubz = bucket_zones; ubz->ubz_entries != 0; ubz++) {
        ubz->ubz_zone = create_internal(ubz->ubz_name,
                                        sizeof(uma_bucket) +
                                            sizeof(void *) * static_cast<size_t>(ubz->ubz_entries),
                                        UMA_ALIGN_PTR);
    }
}

void uma_startup2()
{
    booted = 1;
    bucket_enable();
}

namespace {

constinit callout uma_callout{};

// Every UMA_TIMEOUT seconds: the bucket switch, and each zone's maintenance.
void uma_timeout(void *)
{
    bucket_enable();
    zone_foreach(zone_timeout);
    callout_reset(&uma_callout, UMA_TIMEOUT * hz, uma_timeout, nullptr);
}

void uma_startup3_sysinit(void *)
{
    uma_startup3();
}

} // namespace

void zone_timeout(uma_zone *zone)
{
    uma_keg *keg = zone->uz_keg;
    mtx_lock(&keg->uk_lock);
    if ((keg->uk_flags & UMA_ZONE_SLABHASH) == 0 || keg->uk_ppera == 0 ||
        static_cast<int>(keg->uk_pages / keg->uk_ppera) < keg->uk_hash.uh_hashsize) {
        mtx_unlock(&keg->uk_lock);
        return;
    }
    // The slabs outnumber the buckets: a table twice the size, allocated without the lock.
    int size = keg->uk_hash.uh_hashsize * 2;
    mtx_unlock(&keg->uk_lock);
    uma_hash newhash{};
    newhash.uh_slab_hash = static_cast<uma_slab **>(
        malloc(sizeof(uma_slab *) * static_cast<unsigned long>(size), M_UMAHASH, M_NOWAIT | M_ZERO));
    if (newhash.uh_slab_hash == nullptr) {
        return;
    }
    newhash.uh_hashsize = size;
    newhash.uh_hashmask = size - 1;
    mtx_lock(&keg->uk_lock);
    uma_hash old = keg->uk_hash;
    if (old.uh_hashsize >= size) {
        // Grown meanwhile: keep the table in use.
        mtx_unlock(&keg->uk_lock);
        hash_free(&newhash);
        return;
    }
    for (int i = 0; i < old.uh_hashsize; i++) {
        while (old.uh_slab_hash[i] != nullptr) {
            uma_slab *slab = old.uh_slab_hash[i];
            old.uh_slab_hash[i] = slab->us_hlink;
            hash_insert(&newhash, slab);
        }
    }
    keg->uk_hash = newhash;
    mtx_unlock(&keg->uk_lock);
    hash_free(&old);
}

void uma_startup3()
{
    callout_init(&uma_callout, CALLOUT_MPSAFE);
    callout_reset(&uma_callout, UMA_TIMEOUT * hz, uma_timeout, nullptr);
}

SYSINIT(uma_startup3, SI_SUB_VM_CONF, SI_ORDER_SECOND, uma_startup3_sysinit, nullptr);

// ---- zones ----------------------------------------------------------------------------------

uma_zone *uma_zcreate(const char *name, size_t size, uma_ctor ctor, uma_dtor dtor, uma_init uminit,
                      uma_fini fini, int align, uint32_t flags)
{
    auto *keg = static_cast<uma_keg *>(uma_zalloc_internal(kegs, nullptr, M_WAITOK));
    auto *zone = static_cast<uma_zone *>(uma_zalloc_internal(zones, nullptr, M_WAITOK));
    keg_setup(keg, name, size, uminit, fini, align, flags);
    zone_setup(zone, name, ctor, dtor, keg);
    return zone;
}

uma_zone *uma_zsecond_create(const char *name, uma_ctor ctor, uma_dtor dtor, uma_init zinit,
                             uma_fini zfini, uma_zone *master)
{
    auto *zone = static_cast<uma_zone *>(uma_zalloc_internal(zones, nullptr, M_WAITOK));
    uma_keg *keg = master->uz_keg;
    zone_setup(zone, name, ctor, dtor, keg);
    zone->uz_init = zinit;
    zone->uz_fini = zfini;
    mtx_lock(&keg->uk_lock);
    keg->uk_flags |= UMA_ZONE_SHAREDKEG;
    mtx_unlock(&keg->uk_lock);
    return zone;
}

void uma_zdestroy(uma_zone *zone)
{
    uma_keg *keg = zone->uz_keg;
    if ((keg->uk_flags & UMA_KEG_INTERNAL) == 0) {
        for (int cpu = 0; cpu < MAXCPU; cpu++) {
            uma_cache *cache = &zone->uz_cpu[cpu];
            bucket_drain(zone, cache->uc_allocbucket);
            bucket_drain(zone, cache->uc_freebucket);
            if (cache->uc_allocbucket != nullptr) {
                bucket_free(cache->uc_allocbucket);
            }
            if (cache->uc_freebucket != nullptr) {
                bucket_free(cache->uc_freebucket);
            }
            cache->uc_allocbucket = cache->uc_freebucket = nullptr;
        }
        mtx_lock(zone->uz_lock);
        bucket_cache_drain(zone);
        mtx_unlock(zone->uz_lock);
    }
    mtx_lock(&uma_mtx);
    // The keg goes with the last zone that uses it, whichever zone created it: the zones that
    // share a keg take their items from its slabs, so it must outlive every one of them.
    bool last = keg->uk_zones.first == zone && zone->uz_link.next == nullptr;
    if (last) {
        keg_drain(zone);
        ulist_remove<uma_keg, &uma_keg::uk_link>(keg);
    }
    mtx_unlock(&uma_mtx);
    mtx_lock(&keg->uk_lock);
    ulist_remove<uma_zone, &uma_zone::uz_link>(zone);
    if (!last && keg->uk_zones.first != nullptr && keg->uk_zones.first->uz_link.next == nullptr) {
        keg->uk_flags &= ~UMA_ZONE_SHAREDKEG;
    }
    mtx_unlock(&keg->uk_lock);
    if (last) {
        if (keg->uk_free != 0) {
            printf("Freed UMA keg was not empty (%d items).  Lost %d pages of memory.\n",
                   keg->uk_free, keg->uk_pages);
        }
        if ((keg->uk_flags & UMA_ZONE_SLABHASH) != 0) {
            hash_free(&keg->uk_hash);
        }
        mtx_destroy(&keg->uk_lock);
        uma_zfree_internal(kegs, keg, nullptr, 0, 0);
    }
    uma_zfree_internal(zones, zone, nullptr, 0, 0);
}

void *uma_zalloc_internal(uma_zone *zone, void *udata, int flags)
{
    uma_keg *keg = zone->uz_keg;
    mtx_lock(zone->uz_lock);
    uma_slab *slab = uma_zone_slab(zone, flags);
    if (slab == nullptr) {
        zone->uz_fails++;
        mtx_unlock(zone->uz_lock);
        return nullptr;
    }
    void *item = uma_slab_alloc(zone, slab);
    zone->uz_allocs++;
    mtx_unlock(zone->uz_lock);
    kasan_unpoison(item, keg->uk_rsize);
    if (zone->uz_init != nullptr &&
        zone->uz_init(item, static_cast<int>(keg->uk_size), flags) != 0) {
        uma_zfree_internal(zone, item, nullptr, 2, 1 | 2);
        return nullptr;
    }
    return construct_item(zone, item, udata, flags);
}

void *uma_zalloc_arg(uma_zone *zone, void *udata, int flags)
{
    if ((flags & M_NOWAIT) == 0 && nosleepwithlocks) {
        flags = (flags & ~M_WAITOK) | M_NOWAIT;
    }
    uma_keg *keg = zone->uz_keg;
    if ((keg->uk_flags & UMA_KEG_INTERNAL) != 0) {
        return uma_zalloc_internal(zone, udata, flags);
    }
    for (;;) {
        critical_enter();
        uma_cache *cache = &zone->uz_cpu[curcpu_id()];
        for (;;) {
            uma_bucket *bucket = cache->uc_allocbucket;
            if (bucket != nullptr && bucket->ub_cnt > 0) {
                bucket->ub_cnt--;
                void *item = bucket_items(bucket)[bucket->ub_cnt];
                cache->uc_allocs++;
                critical_exit();
                kasan_unpoison(item, keg->uk_rsize);
                return construct_item(zone, item, udata, flags);
            }
            if (cache->uc_freebucket != nullptr && cache->uc_freebucket->ub_cnt > 0) {
                cache->uc_allocbucket = cache->uc_freebucket;
                cache->uc_freebucket = bucket;
                continue;
            }
            break;
        }
        cache = lock_zone_cache(zone);
        uma_bucket *bucket = cache->uc_allocbucket;
        if ((bucket != nullptr && bucket->ub_cnt > 0) ||
            (cache->uc_freebucket != nullptr && cache->uc_freebucket->ub_cnt > 0)) {
            critical_exit();
            mtx_unlock(zone->uz_lock);
            continue;
        }
        if (cache_swap_bucket(zone, cache, &cache->uc_allocbucket, &zone->uz_free_bucket,
                              &zone->uz_full_bucket)) {
            critical_exit();
            mtx_unlock(zone->uz_lock);
            continue;
        }
        critical_exit();
        if (zone->uz_count < BUCKET_MAX) {
            zone->uz_count++;
        }
        bool filled = uma_zalloc_bucket(zone, flags);
        mtx_unlock(zone->uz_lock);
        if (filled) {
            continue;
        }
        return uma_zalloc_internal(zone, udata, flags);
    }
}

void uma_zfree_internal(uma_zone *zone, void *item, void *udata, int skip, int statflags)
{
    uma_keg *keg = zone->uz_keg;
    kasan_unpoison(item, keg->uk_rsize);
    if (skip < 1 && zone->uz_dtor != nullptr) {
        zone->uz_dtor(item, static_cast<int>(keg->uk_size), udata);
    }
    if (skip < 2 && zone->uz_fini != nullptr) {
        zone->uz_fini(item, static_cast<int>(keg->uk_size));
    }
    kasan_poison(item, keg->uk_rsize);
    mtx_lock(zone->uz_lock);
    if ((statflags & 1) != 0) {
        zone->uz_fails++;
    }
    if ((statflags & 2) != 0) {
        zone->uz_frees++;
    }
    uma_slab *slab;
    auto *mem = reinterpret_cast<uint8_t *>(reinterpret_cast<uintptr_t>(item) &
                                            ~static_cast<uintptr_t>(PAGE_MASK));
    if ((keg->uk_flags & UMA_ZONE_MALLOCSLAB) != 0) {
        slab = udata != nullptr ? static_cast<uma_slab *>(udata) : vtoslab(item);
    } else if ((keg->uk_flags & UMA_ZONE_SLABHASH) != 0) {
        slab = hash_sfind(&keg->uk_hash, mem);
    } else {
        slab = reinterpret_cast<uma_slab *>(mem + keg->uk_pgoff);
    }
    KASSERT(slab != nullptr);
    if (slab->us_freecount + 1 == keg->uk_ipers) {
        ulist_remove<uma_slab, &uma_slab::us_link>(slab);
        ulist_insert_head<uma_slab, &uma_slab::us_link>(&keg->uk_free_slab, slab);
    } else if (slab->us_freecount == 0) {
        ulist_remove<uma_slab, &uma_slab::us_link>(slab);
        ulist_insert_head<uma_slab, &uma_slab::us_link>(&keg->uk_part_slab, slab);
    }
    int freei = static_cast<int>((static_cast<uint8_t *>(item) - slab->us_data) / keg->uk_rsize);
    slab_next(keg, slab, freei) = slab->us_firstfree;
    slab->us_firstfree = static_cast<uint8_t>(freei);
    slab->us_freecount++;
    keg->uk_free++;
    if ((keg->uk_flags & UMA_KEG_FULL) != 0) {
        if (keg->uk_pages < keg->uk_maxpages) {
            keg->uk_flags &= ~UMA_KEG_FULL;
        }
        // While the machine is cold a sleep returns at once, so nobody sleeps on the keg.
        if (cold == 0) {
            wakeup_one(keg);
        }
    }
    mtx_unlock(zone->uz_lock);
}

void uma_zfree_arg(uma_zone *zone, void *item, void *udata)
{
    uma_keg *keg = zone->uz_keg;
    if (zone->uz_dtor != nullptr) {
        zone->uz_dtor(item, static_cast<int>(keg->uk_size), udata);
    }
    if ((keg->uk_flags & (UMA_KEG_FULL | UMA_KEG_INTERNAL)) != 0) {
        uma_zfree_internal(zone, item, udata, 1, 2);
        return;
    }
    kasan_poison(item, keg->uk_rsize);
    for (;;) {
        critical_enter();
        uma_cache *cache = &zone->uz_cpu[curcpu_id()];
        for (;;) {
            uma_bucket *bucket = cache->uc_freebucket;
            if (bucket != nullptr && bucket->ub_cnt < bucket->ub_entries) {
                bucket_items(bucket)[bucket->ub_cnt++] = item;
                cache->uc_frees++;
                critical_exit();
                return;
            }
            if (cache->uc_allocbucket != nullptr && bucket != nullptr &&
                cache->uc_allocbucket->ub_cnt < bucket->ub_cnt) {
                cache->uc_freebucket = cache->uc_allocbucket;
                cache->uc_allocbucket = bucket;
                continue;
            }
            break;
        }
        cache = lock_zone_cache(zone);
        uma_bucket *bucket = cache->uc_freebucket;
        if (bucket != nullptr && bucket->ub_cnt < bucket->ub_entries) {
            critical_exit();
            mtx_unlock(zone->uz_lock);
            continue;
        }
        if (cache_swap_bucket(zone, cache, &cache->uc_freebucket, &zone->uz_full_bucket,
                              &zone->uz_free_bucket)) {
            critical_exit();
            mtx_unlock(zone->uz_lock);
            continue;
        }
        critical_exit();
        mtx_unlock(zone->uz_lock);
        int bflags = M_NOWAIT;
        if ((keg->uk_flags & UMA_KEG_CACHEONLY) != 0) {
            bflags |= M_NOPAGES;
        }
        bucket = bucket_alloc(zone->uz_count, bflags);
        if (bucket != nullptr) {
            mtx_lock(zone->uz_lock);
            ulist_insert_head<uma_bucket, &uma_bucket::ub_link>(&zone->uz_free_bucket, bucket);
            mtx_unlock(zone->uz_lock);
            continue;
        }
        uma_zfree_internal(zone, item, udata, 1, 2);
        return;
    }
}

// ---- limits, callbacks and maintenance ------------------------------------------------------

void uma_zone_set_max(uma_zone *zone, int nitems)
{
    uma_keg *keg = zone->uz_keg;
    mtx_lock(zone->uz_lock);
    if (keg->uk_ppera > 1) {
        keg->uk_maxpages = static_cast<uint32_t>(nitems) * keg->uk_ppera;
    } else {
        keg->uk_maxpages = static_cast<uint32_t>(nitems / keg->uk_ipers);
        if (keg->uk_maxpages * keg->uk_ipers < static_cast<uint32_t>(nitems)) {
            keg->uk_maxpages++;
        }
    }
    mtx_unlock(zone->uz_lock);
}

int uma_zone_set_obj(uma_zone *zone, vm_object *obj, int count)
{
    uma_keg *keg = zone->uz_keg;
    int pages = (count + keg->uk_ipers - 1) / keg->uk_ipers;
    uint32_t kva = kmem_alloc_nofault(kernel_map, static_cast<uint32_t>(pages) * PAGE_SIZE);
    if (kva == 0) {
        return 0;
    }
    if (obj == nullptr) {
        obj = vm_object_allocate(OBJT_DEFAULT, static_cast<uint64_t>(pages));
    } else {
        __builtin_memset(static_cast<void *>(&obj->lock), 0, sizeof(obj->lock));
        mtx_init(&obj->lock, "vm object", "uma object", MTX_DEF | MTX_DUPOK);
        obj->paging_in_progress = 0;
        obj->resident_page_count = 0;
        obj->shadow_count = 0;
        _vm_object_allocate(OBJT_DEFAULT, static_cast<uint64_t>(pages), obj);
    }
    mtx_lock(zone->uz_lock);
    keg->uk_kva = kva;
    keg->uk_obj = obj;
    keg->uk_maxpages = static_cast<uint32_t>(pages);
    keg->uk_allocf = obj_alloc;
    keg->uk_flags |= UMA_ZONE_KEEPPAGES | UMA_KEG_OWNALLOC;
    mtx_unlock(zone->uz_lock);
    return 1;
}

int uma_zone_get_cur(uma_zone *zone)
{
    mtx_lock(zone->uz_lock);
    int64_t nitems = static_cast<int64_t>(zone->uz_allocs - zone->uz_frees);
    for (int i = 0; i < MAXCPU; i++) {
        if (pcpu_find(static_cast<unsigned>(i)) == nullptr) {
            continue;
        }
        nitems += static_cast<int64_t>(zone->uz_cpu[i].uc_allocs - zone->uz_cpu[i].uc_frees);
    }
    mtx_unlock(zone->uz_lock);
    return nitems < 0 ? 0 : static_cast<int>(nitems);
}

uint32_t uma_zone_used(uma_zone *zone)
{
    return static_cast<uint32_t>(zone->uz_allocs - zone->uz_frees);
}

void uma_zone_set_init(uma_zone *zone, uma_init uminit)
{
    mtx_lock(zone->uz_lock);
    zone->uz_keg->uk_init = uminit;
    mtx_unlock(zone->uz_lock);
}

void uma_zone_set_fini(uma_zone *zone, uma_fini fini)
{
    mtx_lock(zone->uz_lock);
    zone->uz_keg->uk_fini = fini;
    mtx_unlock(zone->uz_lock);
}

void uma_zone_set_zinit(uma_zone *zone, uma_init zinit)
{
    mtx_lock(zone->uz_lock);
    zone->uz_init = zinit;
    mtx_unlock(zone->uz_lock);
}

void uma_zone_set_zfini(uma_zone *zone, uma_fini zfini)
{
    mtx_lock(zone->uz_lock);
    zone->uz_fini = zfini;
    mtx_unlock(zone->uz_lock);
}

void uma_zone_set_allocf(uma_zone *zone, uma_alloc allocf)
{
    mtx_lock(zone->uz_lock);
    zone->uz_keg->uk_flags |= UMA_KEG_OWNALLOC;
    zone->uz_keg->uk_allocf = allocf;
    mtx_unlock(zone->uz_lock);
}

void uma_zone_set_freef(uma_zone *zone, uma_free freef)
{
    mtx_lock(zone->uz_lock);
    zone->uz_keg->uk_freef = freef;
    mtx_unlock(zone->uz_lock);
}

void uma_prealloc(uma_zone *zone, int items)
{
    uma_keg *keg = zone->uz_keg;
    mtx_lock(zone->uz_lock);
    int slabs = (items + keg->uk_ipers - 1) / keg->uk_ipers;
    while (slabs > 0) {
        uma_slab *slab = slab_zalloc(zone, M_WAITOK);
        if (slab == nullptr) {
            break;
        }
        ulist_insert_head<uma_slab, &uma_slab::us_link>(&keg->uk_free_slab, slab);
        slabs--;
    }
    mtx_unlock(zone->uz_lock);
}

uint32_t *uma_find_refcnt(uma_zone *zone, void *item)
{
    uma_keg *keg = zone->uz_keg;
    uma_slab *slab = vtoslab(item);
    KASSERT(slab != nullptr && (keg->uk_flags & UMA_ZONE_ITEMREFS) != 0);
    int idx = static_cast<int>((static_cast<uint8_t *>(item) - slab->us_data) / keg->uk_rsize);
    return &slab_reflist(slab)[idx].us_refcnt;
}

void *uma_large_malloc(int size, int wait)
{
    auto *slab = static_cast<uma_slab *>(uma_zalloc_internal(slabzone, nullptr, wait));
    if (slab == nullptr) {
        return nullptr;
    }
    uint8_t flags = 0;
    void *mem = page_alloc(nullptr, size, &flags, wait);
    if (mem == nullptr) {
        uma_zfree_internal(slabzone, slab, nullptr, 0, 1);
        return nullptr;
    }
    vm_page *m = item_page(mem);
    m->object = reinterpret_cast<vm_object *>(slab);
    m->flags |= PG_ZONESLAB;
    slab->us_data = static_cast<uint8_t *>(mem);
    slab->us_flags = flags | SLAB_LARGE;
    slab->us_size = static_cast<uintptr_t>(size);
    return mem;
}

void uma_large_free(uma_slab *slab)
{
    vm_page *m = item_page(slab->us_data);
    m->object = kmem_object;
    m->flags &= static_cast<uint16_t>(~PG_ZONESLAB);
    page_free(slab->us_data, static_cast<int>(slab->us_size), slab->us_flags);
    uma_zfree_internal(slabzone, slab, nullptr, 0, 0);
}

void zone_foreach(void (*fn)(uma_zone *zone))
{
    mtx_lock(&uma_mtx);
    for (uma_keg *keg = uma_kegs.first; keg != nullptr; keg = keg->uk_link.next) {
        for (uma_zone *zone = keg->uk_zones.first; zone != nullptr; zone = zone->uz_link.next) {
            fn(zone);
        }
    }
    mtx_unlock(&uma_mtx);
}

void zone_drain(uma_zone *zone)
{
    keg_drain(zone);
}

void uma_reclaim()
{
    bucket_enable();
    zone_foreach(zone_drain);
    zone_drain(slabzone);
    zone_drain(slabrefzone);
    for (uma_bucket_zone *ubz = bucket_zones; ubz->ubz_entries != 0; ubz++) {
        zone_drain(ubz->ubz_zone);
    }
}

// ---- Settings through the sysctl tree ----

SYSCTL_INT(_debug, OID_AUTO, nosleepwithlocks, CTLFLAG_RW, &nosleepwithlocks, 0,
           "Convert M_WAITOK to M_NOWAIT to avoid lock-held-across-sleep paths");

} // namespace torva
