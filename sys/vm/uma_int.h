// The zone allocator's records: zones, kegs, slabs and buckets, shared by the allocator and its
// statistics and debugging code.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sys/sys/malloc.h"
#include "sys/sys/mutex.h"
#include "sys/sys/pcpu.h"
#include "sys/vm/uma.h"

namespace torva {

struct uma_keg;
struct uma_bucket;

// A list link: the next element and the address of the previous element's next pointer.
template <class T> struct uma_link {
    T *next;
    T **prev;
};
template <class T> struct uma_list {
    T *first;
};

template <class T, uma_link<T> T::*L> inline void ulist_insert_head(uma_list<T> *h, T *e)
{
    (e->*L).next = h->first;
    if (h->first != nullptr) {
        (h->first->*L).prev = &(e->*L).next;
    }
    h->first = e;
    (e->*L).prev = &h->first;
}

template <class T, uma_link<T> T::*L> inline void ulist_remove(T *e)
{
    if ((e->*L).next != nullptr) {
        ((e->*L).next->*L).prev = (e->*L).prev;
    }
    *(e->*L).prev = (e->*L).next;
    (e->*L).next = nullptr;
    (e->*L).prev = nullptr;
}

inline constexpr int UMA_SLAB_SIZE = 4096;
inline constexpr int UMA_MAX_WASTE = UMA_SLAB_SIZE / 10; // 409
inline constexpr int BUCKET_MAX = 128;
inline constexpr int UMA_HASH_SIZE_INIT = 32;
// Seconds between runs of the zones' maintenance.
inline constexpr int UMA_TIMEOUT = 20;
// Slab hash tables larger than the first.
MALLOC_DECLARE(M_UMAHASH);
// Space the geometry counts for a slab header and each free-list entry.
inline constexpr int UMA_SLAB_HDR = 28;
inline constexpr int UMA_SLAB_ENTRY = 4;
inline constexpr int UMA_SLABREF_HDR = 32;
inline constexpr int UMA_SLABREF_ENTRY = 8;
inline constexpr uint8_t UMA_ITEM_ALLOCATED = 255; // free-list mark of the debugging checks

struct uma_bucket {
    uma_link<uma_bucket> ub_link;
    int16_t ub_cnt;     // items present
    int16_t ub_entries; // capacity
    int32_t ub_pad;
};
// The item pointers follow the bucket record.
inline void **bucket_items(uma_bucket *b)
{
    return reinterpret_cast<void **>(b + 1);
}

struct uma_cache {
    uma_bucket *uc_freebucket;
    uma_bucket *uc_allocbucket;
    uint64_t uc_allocs;
    uint64_t uc_frees;
};

struct uma_zone {
    const char *uz_name;
    mtx *uz_lock;
    uma_keg *uz_keg;
    uma_link<uma_zone> uz_link; // on the keg's list
    uma_list<uma_bucket> uz_full_bucket;
    uma_list<uma_bucket> uz_free_bucket;
    uma_ctor uz_ctor;
    uma_dtor uz_dtor;
    uma_init uz_init;
    uma_fini uz_fini;
    uint64_t uz_allocs;
    uint64_t uz_frees;
    uint64_t uz_fails;
    uint16_t uz_fills;
    uint16_t uz_count;
    uma_cache uz_cpu[MAXCPU];
};

struct uma_slab;

struct uma_hash {
    uma_slab **uh_slab_hash;
    int uh_hashsize;
    int uh_hashmask;
};

struct uma_keg {
    uma_link<uma_keg> uk_link;
    mtx uk_lock;
    uma_hash uk_hash;
    uma_list<uma_zone> uk_zones;
    uma_list<uma_slab> uk_part_slab;
    uma_list<uma_slab> uk_free_slab;
    uma_list<uma_slab> uk_full_slab;
    uint32_t uk_recurse;
    uint32_t uk_align;
    uint32_t uk_pages;
    uint32_t uk_free;
    uint32_t uk_size;
    uint32_t uk_rsize;
    uint32_t uk_maxpages;
    uma_init uk_init;
    uma_fini uk_fini;
    uma_alloc uk_allocf;
    uma_free uk_freef;
    void *uk_obj;
    uint32_t uk_kva;
    uma_zone *uk_slabzone;
    uint16_t uk_pgoff;
    uint16_t uk_ppera;
    uint16_t uk_ipers;
    uint32_t uk_flags;
};

// A slab header; its free list follows it: one byte per item, or for reference-counted kegs a
// next index and a 32-bit count per item.
struct uma_slab {
    union {
        uma_keg *us_keg;
        uintptr_t us_size; // a large allocation: its byte size
    };
    uma_link<uma_slab> us_link;
    uma_slab *us_hlink; // next in the hash chain
    uint8_t *us_data;   // the first item: the start of the slab's pages
    uint8_t us_flags;
    uint8_t us_freecount;
    uint8_t us_firstfree;
};

struct uma_slab_refcnt_entry {
    uint8_t us_item;
    uint32_t us_refcnt;
};

inline uint8_t *slab_freelist(uma_slab *s)
{
    return reinterpret_cast<uint8_t *>(s + 1);
}
inline uma_slab_refcnt_entry *slab_reflist(uma_slab *s)
{
    return reinterpret_cast<uma_slab_refcnt_entry *>(s + 1);
}
// The next free index after item i.
inline uint8_t &slab_next(uma_keg *k, uma_slab *s, int i)
{
    if ((k->uk_flags & UMA_ZONE_ITEMREFS) != 0) {
        return slab_reflist(s)[i].us_item;
    }
    return slab_freelist(s)[i];
}
// The bytes a header with n items really takes here.
inline size_t slab_hdr_bytes(uint32_t flags, int n)
{
    size_t bytes = sizeof(uma_slab) +
                   static_cast<size_t>(n) *
                       ((flags & UMA_ZONE_ITEMREFS) != 0 ? sizeof(uma_slab_refcnt_entry) : 1);
    return (bytes + alignof(uma_slab) - 1) & ~(alignof(uma_slab) - 1);
}

extern mtx uma_mtx;
extern uma_list<uma_keg> uma_kegs;
extern int uma_max_ipers;
extern int uma_max_ipers_ref;

// The slab of an item of a slab-hashed keg, or null.
uma_slab *hash_sfind(uma_hash *hash, uint8_t *data);

// The number of CPU records the allocator keeps: the highest CPU id + 1.
int uma_ncpus();

} // namespace torva
