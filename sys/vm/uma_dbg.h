// Zone statistics and debugging: the records of the zone-statistics stream, the exports behind
// vm.zone, vm.zone_stats and vm.zone_count, the debugger and console dumps, the pattern-filling
// debugging callbacks and the item checks against the slab structure.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sys/sys/edge.h"
#include "sys/vm/uma.h"

namespace torva {

inline constexpr uint32_t UMA_STREAM_VERSION = 1;
inline constexpr int UTH_MAX_NAME = 32;
inline constexpr uint32_t UTH_ZONE_SECONDARY = 0x00000001;

// The stream header of vm.zone_stats.
struct uma_stream_header {
    be32 ush_version;
    be32 ush_maxcpus; // per-CPU records per zone
    be32 ush_count;   // zones that follow
    be32 _ush_pad;
};
EDGE_RECORD(uma_stream_header, 16);

// One zone of the stream; its per-CPU records follow it.
struct uma_type_header {
    char uth_name[UTH_MAX_NAME];
    be32 uth_align;
    be32 uth_size;
    be32 uth_rsize;
    be32 uth_maxpages;
    be32 uth_limit;
    be32 uth_pages;
    be32 uth_keg_free;
    be32 uth_zone_free; // items in the zone's full spare buckets
    be32 uth_bucketsize;
    be32 uth_zone_flags;
    be64 uth_allocs;
    be64 uth_frees;
    be64 uth_fails;
    be64 _uth_reserved1[3];
};
EDGE_RECORD(uma_type_header, 120);
EDGE_OFFSET(uma_type_header, uth_align, 32);
EDGE_OFFSET(uma_type_header, uth_zone_flags, 68);
EDGE_OFFSET(uma_type_header, uth_allocs, 72);
EDGE_OFFSET(uma_type_header, uth_fails, 88);

struct uma_percpu_stat {
    be64 ups_allocs;
    be64 ups_frees;
    be64 ups_cache_free; // items in the CPU's two buckets
    be64 _ups_reserved[5];
};
EDGE_RECORD(uma_percpu_stat, 64);

// Sums the CPUs' bucket items and counts, with the zone's own totals added to the counts; any
// output may be null.
void uma_zone_sumstat(uma_zone *zone, int *cachefree, uint64_t *allocs, uint64_t *frees);

// The bodies of the sysctl handlers: the number of zones; the vm.zone text into buf (at most len
// bytes, NUL included) with its length in *used; the vm.zone_stats stream into buf, 0 or ENOMEM
// when it does not fit.
int uma_zone_count();
int uma_zone_text(char *buf, size_t len, size_t *used);
int uma_zone_stats(uint8_t *buf, size_t len, size_t *used);

// The debugger's "uma" and the console dumps.
void db_show_uma();
void uma_print_stats();
void uma_print_zone(uma_zone *zone);
void slab_print(uma_slab *slab);

// Debugging callbacks that fill free items with a pattern and check it on reuse.
int trash_ctor(void *mem, int size, void *arg, int flags);
void trash_dtor(void *mem, int size, void *arg);
int trash_init(void *mem, int size, int flags);
void trash_fini(void *mem, int size);
int mtrash_ctor(void *mem, int size, void *arg, int flags);
void mtrash_dtor(void *mem, int size, void *arg);
int mtrash_init(void *mem, int size, int flags);
void mtrash_fini(void *mem, int size);

// Item checks against the slab structure.
uma_slab *uma_dbg_getslab(uma_zone *zone, void *item);
void uma_dbg_alloc(uma_zone *zone, uma_slab *slab, void *item);
void uma_dbg_free(uma_zone *zone, uma_slab *slab, void *item);

} // namespace torva
