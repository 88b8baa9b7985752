// The bloat-o-meter's table, counters and tail trailers.
#include "sys/vm/bloatometer.h"

#include <atomic>

#include "sys/sys/kernel.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

namespace torva {

constinit int32_t debug_bloatometer = 0;
TUNABLE_INT("debug.bloatometer", &debug_bloatometer);
constinit mtx bloato_lock = {};
constinit bloat_record bloat_stats[BLOAT_TYPES] = {};

namespace {

// The type that finds the table full keeps this index and stays uncounted.
constexpr int32_t NO_ROOM = -2;
constinit int32_t mtype_index = 0;

void add(uint32_t &counter, uint32_t v)
{
    std::atomic_ref<uint32_t>(counter).fetch_add(v, std::memory_order_relaxed);
}

void sub(uint32_t &counter, uint32_t v)
{
    std::atomic_ref<uint32_t>(counter).fetch_sub(v, std::memory_order_relaxed);
}

uint32_t load_word(const uint8_t *p)
{
    uint32_t w;
    __builtin_memcpy(&w, p, sizeof(w));
    return w;
}

void store_word(uint8_t *p, uint32_t w)
{
    __builtin_memcpy(p, &w, sizeof(w));
}

} // namespace

void bloatm_stat(malloc_type *mtp, void *va, int zi, unsigned long size, unsigned long zsize,
                 unsigned long prev)
{
    std::atomic_ref<int32_t> index(mtp->ks_bloat_index);
    if (index.load(std::memory_order_acquire) == -1) {
        mtx_lock_spin(&bloato_lock);
        if (index.load(std::memory_order_relaxed) == -1) {
            if (mtype_index < BLOAT_TYPES) {
                bloat_stats[mtype_index].name = mtp->ks_shortdesc;
                index.store(mtype_index++, std::memory_order_release);
            } else {
                index.store(NO_ROOM, std::memory_order_release);
            }
        }
        mtx_unlock_spin(&bloato_lock);
    }
    int32_t rec = index.load(std::memory_order_acquire);
    bloat_bucket *b = rec >= 0 ? &bloat_stats[rec].buckets[zi] : nullptr;
    if (b != nullptr) {
        add(b->allocs, 1);
        add(b->in_use, 1);
    }
    if (zi == 0) {
        return;
    }
    auto *p = static_cast<uint8_t *>(va);
    unsigned long r = (size + 3) & ~3ul;
    if (r < zsize) {
        if (b != nullptr) {
            add(b->slack_bytes, static_cast<uint32_t>(zsize - r));
            if (r <= prev + (zsize - prev) / 4 + (zsize - prev) / 16) {
                add(b->bloated, 1);
            }
        }
        uint32_t trailer = BLOAT_TRAILER | static_cast<uint32_t>(r & 0xFFFF);
        store_word(p + r, trailer);
        unsigned long last = zsize - 4;
        for (unsigned long off = r + 4; off < last; off += 4) {
            store_word(p + off, BLOAT_PATTERN);
        }
        if (last > r) {
            store_word(p + last, trailer);
        }
    } else {
        store_word(p + zsize - 4, 0);
    }
}

void bloatf_stat(void *va, unsigned long zsize, int zi, int32_t rec)
{
    bloat_bucket *b = rec >= 0 && rec < BLOAT_TYPES ? &bloat_stats[rec].buckets[zi] : nullptr;
    if (b != nullptr) {
        sub(b->in_use, 1);
    }
    if (zi == 0) {
        return;
    }
    auto *p = static_cast<uint8_t *>(va);
    uint32_t w = load_word(p + zsize - 4);
    if ((w & 0xFFFF0000) != BLOAT_TRAILER) {
        return;
    }
    unsigned long r = w & 0xFFFF;
    if (r > zsize || (r <= zsize - 4 && load_word(p + r) != w)) {
        log(LOG_CRIT, "\nBloat-o-Meter: Overflow Detected. size %lx \n",
            static_cast<uint32_t>(zsize));
    }
    if (b != nullptr && r <= zsize) {
        sub(b->slack_bytes, static_cast<uint32_t>(zsize - r));
    }
}

} // namespace torva
