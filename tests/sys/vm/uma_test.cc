// The zone allocator on a booted machine: keg geometry, the order of the item callbacks, limits,
// secondary zones, draining, a stress of several CPUs, the statistics stream and text table, and
// the debugging callbacks and item checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "sys/sys/malloc.h"
#include "sys/sys/systm.h"
#include "sys/vm/uma.h"
#include "sys/vm/uma_dbg.h"
#include "sys/vm/uma_int.h"
#include "sys/mips/mips/pmap.h"
#include "sys/vm/vm_kern.h"
#include "sys/vm/vm_object.h"
#include "sys/vm/vm_page.h"
#include "tests/sys/vm/vm_test_util.h"

namespace {

using namespace torva;
using vmtest::run_booted;

TEST(KegGeometry, ItemsPerSlabAndHeaderPlacement)
{
    struct geometry_case {
        size_t size;
        int align;
        uint32_t flags;
        uint32_t rsize;
        int ipers;
        int ppera;
        bool offpage;
        bool hashed;
    };
    static const geometry_case cases[] = {
        {100, UMA_ALIGN_PTR, 0, 100, 39, 1, false, false},
        // 8 items leave 420 bytes: the headers go off the page and 9 items fit.
        {450, UMA_ALIGN_PTR, 0, 452, 9, 1, true, true},
        {450, UMA_ALIGN_PTR, UMA_ZONE_MALLOCSLAB, 452, 9, 1, true, false},
        {5, UMA_ALIGN_PTR, 0, 16, 203, 1, false, false},
        {40, 31, 0, 64, 59, 1, false, false},
        {5000, UMA_ALIGN_PTR, 0, 5000, 1, 2, true, true},
        {4096, UMA_ALIGN_PTR, UMA_ZONE_MALLOCSLAB, 4096, 1, 1, true, false},
    };
    run_booted(1, [] {
        EXPECT_EQ(uma_max_ipers, 9);
        EXPECT_EQ(uma_max_ipers_ref, 9);
        for (const geometry_case &c : cases) {
            uma_zone *z = uma_zcreate("geometry", c.size, nullptr, nullptr, nullptr, nullptr,
                                      c.align, c.flags);
            uma_keg *k = z->uz_keg;
            SCOPED_TRACE(c.size);
            EXPECT_EQ(k->uk_rsize, c.rsize);
            EXPECT_EQ(k->uk_ipers, c.ipers);
            EXPECT_EQ(k->uk_ppera, c.ppera);
            EXPECT_EQ((k->uk_flags & UMA_ZONE_HDR_OFFPAGE) != 0, c.offpage);
            EXPECT_EQ((k->uk_flags & UMA_ZONE_SLABHASH) != 0, c.hashed);
            EXPECT_EQ(z->uz_count, std::min(c.ipers, 128));
            // Items come back from the slab that holds them.
            void *a = uma_zalloc(z, M_WAITOK);
            void *b = uma_zalloc(z, M_WAITOK);
            ASSERT_NE(a, nullptr);
            ASSERT_NE(b, nullptr);
            EXPECT_NE(a, b);
            EXPECT_EQ(reinterpret_cast<uintptr_t>(a) & c.align, 0u);
            std::memset(a, 0x5a, c.size);
            std::memset(b, 0xa5, c.size);
            uma_zfree(z, a);
            uma_zfree(z, b);
            uma_zdestroy(z);
        }
    });
}

// The callbacks record what they saw.
std::vector<std::string> *events;

int ev_ctor(void *, int, void *arg, int)
{
    events->push_back(std::string("ctor ") + static_cast<const char *>(arg));
    return 0;
}
void ev_dtor(void *, int, void *arg)
{
    events->push_back(std::string("dtor ") + static_cast<const char *>(arg));
}
int ev_kinit(void *, int, int)
{
    events->push_back("keg init");
    return 0;
}
void ev_kfini(void *, int)
{
    events->push_back("keg fini");
}
int ev_zinit(void *, int, int)
{
    events->push_back("zone init");
    return 0;
}
void ev_zfini(void *, int)
{
    events->push_back("zone fini");
}

size_t count(const std::vector<std::string> &v, const std::string &what)
{
    return static_cast<size_t>(std::count(v.begin(), v.end(), what));
}

TEST(ZoneCallbacks, InitCtorDtorFiniOrder)
{
    run_booted(1, [] {
        std::vector<std::string> log;
        events = &log;
        // 1000-byte items: 4 per slab.
        uma_zone *z =
            uma_zcreate("callbacks", 1000, ev_ctor, ev_dtor, ev_kinit, ev_kfini, UMA_ALIGN_PTR, 0);
        uma_zone_set_zinit(z, ev_zinit);
        uma_zone_set_zfini(z, ev_zfini);
        ASSERT_EQ(z->uz_keg->uk_ipers, 4);
        char arg[] = "a";
        void *item = uma_zalloc_arg(z, arg, M_WAITOK);
        ASSERT_NE(item, nullptr);
        // Slabs were made (keg init once per item of each), items entered the cache (zone
        // init, after the slabs were ready), then the constructor ran on the one handed out.
        uma_keg *k = z->uz_keg;
        EXPECT_EQ(count(log, "keg init"), 4u * k->uk_pages);
        EXPECT_EQ(log.back(), "ctor a");
        size_t first_zinit = std::find(log.begin(), log.end(), "zone init") - log.begin();
        size_t last_kinit = std::find(log.rbegin(), log.rend(), "keg init").base() - log.begin();
        EXPECT_GE(first_zinit, last_kinit);
        size_t cached = count(log, "zone init");
        EXPECT_EQ(cached, 4u * k->uk_pages - k->uk_free);
        EXPECT_EQ(count(log, "ctor a"), 1u);
        EXPECT_EQ(count(log, "dtor a"), 0u);

        log.clear();
        char arg2[] = "b";
        uma_zfree_arg(z, item, arg2);
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0], "dtor b");

        // Draining leaves the per-CPU caches alone; destroying the zone sends every cached
        // item through the zone fini, then every item of the free slabs through the keg fini.
        log.clear();
        zone_drain(z);
        EXPECT_EQ(count(log, "zone fini"), 0u);
        log.clear();
        uint32_t items = 4u * k->uk_pages;
        uma_zdestroy(z);
        EXPECT_EQ(count(log, "zone fini"), cached);
        EXPECT_EQ(count(log, "keg fini"), items);
        EXPECT_EQ(log.back(), "keg fini");
        EXPECT_EQ(count(log, "dtor b"), 0u);
        events = nullptr;
    });
}

int failing_ctor(void *, int, void *, int)
{
    return 1;
}

TEST(ZoneCallbacks, FailingConstructorYieldsNothing)
{
    run_booted(1, [] {
        uma_zone *z =
            uma_zcreate("failing", 64, failing_ctor, nullptr, nullptr, nullptr, UMA_ALIGN_PTR, 0);
        EXPECT_EQ(uma_zalloc(z, M_WAITOK), nullptr);
        EXPECT_EQ(z->uz_fails, 1u);
        EXPECT_EQ(uma_zone_get_cur(z), 0);
        uint64_t allocs = 0;
        uint64_t frees = 0;
        uma_zone_sumstat(z, nullptr, &allocs, &frees);
        EXPECT_EQ(allocs, frees);
    });
}

TEST(ZoneLimits, MaxRoundsUpToWholeSlabs)
{
    run_booted(1, [] {
        uma_zone *z =
            uma_zcreate("limited", 100, nullptr, nullptr, nullptr, nullptr, UMA_ALIGN_PTR, 0);
        uma_zone_set_max(z, 10);
        EXPECT_EQ(z->uz_keg->uk_maxpages, 1u);
        uma_zone_set_max(z, 39);
        EXPECT_EQ(z->uz_keg->uk_maxpages, 1u);
        uma_zone_set_max(z, 40);
        EXPECT_EQ(z->uz_keg->uk_maxpages, 2u);
        uma_zone_set_max(z, 10);
        std::vector<void *> items;
        void *p;
        while ((p = uma_zalloc(z, M_NOWAIT)) != nullptr) {
            items.push_back(p);
            ASSERT_LE(items.size(), 39u);
        }
        EXPECT_EQ(items.size(), 39u);
        EXPECT_NE(z->uz_keg->uk_flags & UMA_KEG_FULL, 0u);
        EXPECT_EQ(z->uz_keg->uk_pages, 1u);
        // A free to a full keg goes straight to the slab, where the next allocation finds it.
        uma_zfree(z, items.back());
        EXPECT_EQ(z->uz_keg->uk_free, 1u);
        items.back() = uma_zalloc(z, M_NOWAIT);
        EXPECT_NE(items.back(), nullptr);
        EXPECT_EQ(uma_zone_get_cur(z), 39);
        for (void *item : items) {
            uma_zfree(z, item);
        }
        EXPECT_EQ(uma_zone_get_cur(z), 0);
    });
}

// A keg backed by an object of its own: its slabs are the object's wired pages, one after the
// other in the range reserved for them, up to the count it was given; the kernel maps' memory is
// not touched, and a full keg refuses a no-wait allocation.
TEST(ZoneLimits, AnObjectBackedKegTakesItsPagesFromItsObject)
{
    run_booted(1, [] {
        uma_zone *z = uma_zcreate("object backed", 100, nullptr, nullptr, nullptr, nullptr,
                                  UMA_ALIGN_PTR, UMA_ZONE_VMPAGES);
        ASSERT_EQ(z->uz_keg->uk_ipers, 39);
        vm_object obj{};
        ASSERT_EQ(uma_zone_set_obj(z, &obj, 60), 1);
        uma_keg *k = z->uz_keg;
        EXPECT_EQ(k->uk_maxpages, 2u);
        EXPECT_EQ(k->uk_obj, &obj);
        EXPECT_NE(k->uk_kva, 0u);
        EXPECT_NE(k->uk_flags & UMA_ZONE_KEEPPAGES, 0u);
        EXPECT_EQ(obj.size, 2u);
        uint32_t kmem_in_use = kmem_map->size;
        std::vector<void *> items;
        void *p;
        while ((p = uma_zalloc(z, M_NOWAIT)) != nullptr) {
            items.push_back(p);
            ASSERT_LE(items.size(), 78u);
        }
        EXPECT_EQ(items.size(), 78u) << "two slabs of 39";
        EXPECT_EQ(kmem_map->size, kmem_in_use);
        EXPECT_EQ(obj.resident_page_count, 2u);
        for (uint64_t i = 0; i < 2; i++) {
            VM_OBJECT_LOCK(&obj);
            vm_page *m = vm_page_lookup(&obj, i);
            VM_OBJECT_UNLOCK(&obj);
            ASSERT_NE(m, nullptr);
            EXPECT_EQ(m->wire_count, 1);
            EXPECT_EQ(pmap_kextract(k->uk_kva + static_cast<uint32_t>(i) * PAGE_SIZE), m->pa);
        }
        for (void *item : items) {
            uint32_t va = ptr_kva(item);
            EXPECT_TRUE(va >= k->uk_kva && va < k->uk_kva + 2 * PAGE_SIZE);
            std::memset(item, 0xa5, 100);
        }
        for (void *item : items) {
            uma_zfree(z, item);
        }
        EXPECT_EQ(uma_zone_get_cur(z), 0);
    });
}

TEST(ZoneSecondary, SharesTheMastersItems)
{
    run_booted(1, [] {
        uma_zone *master =
            uma_zcreate("master", 200, nullptr, nullptr, nullptr, nullptr, UMA_ALIGN_PTR, 0);
        uma_zone *second = uma_zsecond_create("second", nullptr, nullptr, nullptr, nullptr, master);
        EXPECT_EQ(second->uz_keg, master->uz_keg);
        EXPECT_NE(master->uz_keg->uk_flags & UMA_ZONE_SHAREDKEG, 0u);
        void *a = uma_zalloc(master, M_WAITOK);
        void *b = uma_zalloc(second, M_WAITOK);
        // Each zone filled its own bucket (items per slab + 1) from the one keg.
        uma_keg *k = master->uz_keg;
        ASSERT_EQ(k->uk_ipers, 19);
        EXPECT_EQ(k->uk_pages * 19 - k->uk_free, 40u);
        EXPECT_NE(a, b);
        uma_zfree(second, b);
        uma_zfree(master, a);
        uma_zdestroy(second);
        EXPECT_EQ(master->uz_keg->uk_flags & UMA_ZONE_SHAREDKEG, 0u);
        uma_zdestroy(master);
    });
}

TEST(ZoneDrain, ReclaimKeepsBootSlabs)
{
    run_booted(1, [] {
        uma_zone *z =
            uma_zcreate("drained", 512, nullptr, nullptr, nullptr, nullptr, UMA_ALIGN_PTR, 0);
        std::vector<void *> items;
        for (int i = 0; i < 100; i++) {
            items.push_back(uma_zalloc(z, M_WAITOK));
        }
        for (void *item : items) {
            uma_zfree(z, item);
        }
        // The free buckets that filled up went to the zone's list; reclaim empties them and
        // gives back the slabs that became free (the per-CPU buckets stay).
        uint32_t free_pages = cnt.v_free_count;
        uint32_t pages = z->uz_keg->uk_pages;
        EXPECT_NE(z->uz_full_bucket.first, nullptr);
        uma_reclaim();
        EXPECT_EQ(z->uz_full_bucket.first, nullptr);
        EXPECT_LT(z->uz_keg->uk_pages, pages);
        EXPECT_EQ(z->uz_keg->uk_free_slab.first, nullptr);
        EXPECT_GT(cnt.v_free_count, free_pages);
        // The zone of zones lives on boot pages, which stay.
        uma_keg *zk = nullptr;
        for (uma_keg *k = uma_kegs.first; k != nullptr; k = k->uk_link.next) {
            if (std::strcmp(k->uk_zones.first->uz_name, "UMA Zones") == 0) {
                zk = k;
            }
        }
        ASSERT_NE(zk, nullptr);
        EXPECT_GT(zk->uk_pages, 0u);
    });
}

// Several CPUs allocate and free items of one zone at random; an item is never handed to two
// owners at once, and at the end every item is back.
TEST(ZoneStress, SeveralCpusNeitherLoseNorDoubleAnItem)
{
    constexpr unsigned NCPU = 4;
    run_booted(NCPU, [] {
        uma_zone *z =
            uma_zcreate("stress", 48, nullptr, nullptr, nullptr, nullptr, UMA_ALIGN_PTR, 0);
        static std::atomic<uint8_t> owner[1u << 20];
        for (auto &o : owner) {
            o.store(0);
        }
        auto slot = [](void *item) -> std::atomic<uint8_t> & {
            return owner[(ptr_kva(item) - kmembase) / 16];
        };
        std::atomic<int> done{0};
        std::atomic<int> errors{0};
        std::function<void()> work[NCPU];
        for (unsigned c = 0; c < NCPU; c++) {
            work[c] = [&, c] {
                std::mt19937 rng(c + 1);
                std::vector<void *> mine;
                for (int round = 0; round < 20000; round++) {
                    if (mine.size() < 300 && (mine.empty() || rng() % 3 != 0)) {
                        void *p = uma_zalloc(z, M_WAITOK);
                        uint8_t expect = 0;
                        if (p == nullptr ||
                            !slot(p).compare_exchange_strong(expect, static_cast<uint8_t>(c + 1))) {
                            errors++;
                            continue;
                        }
                        static_cast<uint32_t *>(p)[0] = c;
                        mine.push_back(p);
                    } else {
                        size_t i = rng() % mine.size();
                        void *p = mine[i];
                        mine[i] = mine.back();
                        mine.pop_back();
                        if (static_cast<uint32_t *>(p)[0] != c) {
                            errors++;
                        }
                        slot(p).store(0);
                        uma_zfree(z, p);
                    }
                }
                for (void *p : mine) {
                    slot(p).store(0);
                    uma_zfree(z, p);
                }
                done++;
            };
        }
        for (unsigned c = 1; c < NCPU; c++) {
            ASSERT_TRUE(vmtest::start_on(c, &work[c]));
        }
        work[0]();
        vmtest::wait_for(done, NCPU);
        EXPECT_EQ(errors.load(), 0);
        EXPECT_EQ(uma_zone_get_cur(z), 0);
        // Every item of every slab is free: in the slabs or in some bucket.
        int cachefree = 0;
        uint64_t allocs = 0;
        uint64_t frees = 0;
        uma_zone_sumstat(z, &cachefree, &allocs, &frees);
        EXPECT_EQ(allocs, frees);
        int inbuckets = 0;
        for (uma_bucket *b = z->uz_full_bucket.first; b != nullptr; b = b->ub_link.next) {
            inbuckets += b->ub_cnt;
        }
        uma_keg *k = z->uz_keg;
        EXPECT_EQ(k->uk_free + static_cast<uint32_t>(cachefree + inbuckets),
                  k->uk_pages * k->uk_ipers);
    });
}

uint32_t be32_at(const uint8_t *p)
{
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

uint64_t be64_at(const uint8_t *p)
{
    return (uint64_t{be32_at(p)} << 32) | be32_at(p + 4);
}

TEST(ZoneStats, StreamIsByteExact)
{
    run_booted(2, [] {
        uma_zone *z =
            uma_zcreate("VNODE", 100, nullptr, nullptr, nullptr, nullptr, UMA_ALIGN_PTR, 0);
        uma_zone_set_max(z, 50);
        void *a = uma_zalloc(z, M_WAITOK);
        void *b = uma_zalloc(z, M_WAITOK);
        uma_zfree(z, a);
        int nzones = uma_zone_count();
        size_t want = 16 + static_cast<size_t>(nzones) * (120 + 2 * 64);
        std::vector<uint8_t> buf(want + 17);
        size_t used = 0;
        ASSERT_EQ(uma_zone_stats(buf.data(), buf.size(), &used), 0);
        EXPECT_EQ(used, want);
        const uint8_t *p = buf.data();
        EXPECT_EQ(be32_at(p + 0), 1u);
        EXPECT_EQ(be32_at(p + 4), 2u);
        EXPECT_EQ(be32_at(p + 8), static_cast<uint32_t>(nzones));
        EXPECT_EQ(be32_at(p + 12), 0u);
        const uint8_t *rec = nullptr;
        for (int i = 0; i < nzones; i++) {
            const uint8_t *r = p + 16 + static_cast<size_t>(i) * (120 + 2 * 64);
            if (std::strcmp(reinterpret_cast<const char *>(r), "VNODE") == 0) {
                rec = r;
            }
        }
        ASSERT_NE(rec, nullptr);
        for (int i = 5; i < 32; i++) {
            EXPECT_EQ(rec[i], 0) << i;
        }
        EXPECT_EQ(be32_at(rec + 32), 3u);   // alignment mask
        EXPECT_EQ(be32_at(rec + 36), 100u); // size
        EXPECT_EQ(be32_at(rec + 40), 100u); // stride
        EXPECT_EQ(be32_at(rec + 44), 2u);   // page limit
        EXPECT_EQ(be32_at(rec + 48), 78u);  // item limit: 39 per slab
        // The first allocation filled one bucket with 40 items (items per slab + 1): two pages.
        EXPECT_EQ(z->uz_count, 40);
        EXPECT_EQ(be32_at(rec + 52), 2u);  // pages
        EXPECT_EQ(be32_at(rec + 56), 38u); // free in the slabs
        EXPECT_EQ(be32_at(rec + 60), 0u);
        EXPECT_EQ(be32_at(rec + 64), 0u);
        EXPECT_EQ(be32_at(rec + 68), 0u);
        // The free found no free bucket and folded the CPU's two allocations into the zone.
        EXPECT_EQ(be64_at(rec + 72), 2u);
        EXPECT_EQ(be64_at(rec + 80), 0u);
        EXPECT_EQ(be64_at(rec + 88), 0u);
        for (int i = 96; i < 120; i++) {
            EXPECT_EQ(rec[i], 0) << i;
        }
        const uint8_t *cpu0 = rec + 120;
        EXPECT_EQ(be64_at(cpu0 + 0), 0u);
        EXPECT_EQ(be64_at(cpu0 + 8), 1u);
        EXPECT_EQ(be64_at(cpu0 + 16), 39u); // 38 left in the alloc bucket, 1 in the free bucket
        for (int i = 24; i < 64; i++) {
            EXPECT_EQ(cpu0[i], 0) << i;
        }
        const uint8_t *cpu1 = cpu0 + 64;
        for (int i = 0; i < 64; i++) {
            EXPECT_EQ(cpu1[i], 0) << i;
        }
        // A buffer one byte short is refused.
        EXPECT_EQ(uma_zone_stats(buf.data(), want - 1, &used), ENOMEM);
        uma_zfree(z, b);
    });
}

TEST(ZoneStats, TextTableLines)
{
    run_booted(1, [] {
        uma_zone *z =
            uma_zcreate("VNODE", 100, nullptr, nullptr, nullptr, nullptr, UMA_ALIGN_PTR, 0);
        uma_zcreate("twelve_chars", 64, nullptr, nullptr, nullptr, nullptr, UMA_ALIGN_PTR, 0);
        void *a = uma_zalloc(z, M_WAITOK);
        std::vector<char> buf(16384);
        size_t used = 0;
        ASSERT_EQ(uma_zone_text(buf.data(), buf.size(), &used), 0);
        std::string text(buf.data());
        EXPECT_EQ(used, text.size() + 1);
        EXPECT_EQ(text.rfind("\nITEM            SIZE     LIMIT     USED    FREE  REQUESTS\n\n", 0),
                  0u);
        // The colon replaces the first space after the name: for a 12-character name the first
        // separator space.
        size_t at = text.find("\nVNODE:");
        ASSERT_NE(at, std::string::npos) << text;
        EXPECT_EQ(text.substr(at + 7, 8), "        ");
        unsigned size = 0, limit = 0, usedn = 0, freen = 0;
        unsigned long long requests = 0;
        ASSERT_EQ(std::sscanf(text.c_str() + at + 7, "%u, %u, %u, %u, %llu", &size, &limit, &usedn,
                              &freen, &requests),
                  5);
        // One bucket of 40 items was filled from two slabs of 39; one item is out.
        EXPECT_EQ(size, 100u);
        EXPECT_EQ(limit, 0u);
        EXPECT_EQ(usedn, 40u);
        EXPECT_EQ(freen, 77u);
        EXPECT_EQ(requests, 1u);
        EXPECT_NE(text.find("\ntwelve_chars:"), std::string::npos) << text;
        EXPECT_EQ(text.find("\ntwelve_chars :"), std::string::npos) << text;
        uma_zfree(z, a);
    });
}

TEST(ZoneDebug, TrashCallbacksReportTheFirstChangedWord)
{
    run_booted(1, [] {
        alignas(8) uint32_t item[8];
        EXPECT_EQ(trash_init(item, sizeof(item), 0), 0);
        for (uint32_t w : item) {
            EXPECT_EQ(w, 0xdeadc0deu);
        }
        item[2] = 0x1234;
        item[5] = 0x5678;
        vmtest::console_capture cap;
        EXPECT_EQ(trash_ctor(item, sizeof(item), nullptr, 0), 0);
        char want[128];
        std::snprintf(want, sizeof(want), "Memory modified after free %p(%d) val=%x @ %p\n",
                      static_cast<void *>(item), 32, 0x1234, static_cast<void *>(&item[2]));
        EXPECT_EQ(cap.text, want);
        // The malloc form keeps the last user's type outside the pattern.
        mtrash_init(item, sizeof(item), 0);
        *reinterpret_cast<malloc_type **>(&item[6]) = M_TEMP;
        EXPECT_EQ(mtrash_ctor(item, sizeof(item), nullptr, 0), 0);
    });
}

TEST(ZoneDebugDeathTest, ItemChecksPanic)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(run_booted(1,
                            [] {
                                alignas(8) uint32_t item[8];
                                mtrash_init(item, sizeof(item), 0);
                                *reinterpret_cast<malloc_type **>(&item[6]) = M_DEVBUF;
                                item[1] = 0;
                                mtrash_ctor(item, sizeof(item), nullptr, 0);
                            }),
                 "Most recently used by devbuf");
    EXPECT_DEATH(run_booted(1,
                            [] {
                                uma_zone *z = uma_zcreate("dup", 100, nullptr, nullptr, nullptr,
                                                          nullptr, UMA_ALIGN_PTR, 0);
                                void *a = uma_zalloc(z, M_WAITOK);
                                uma_dbg_alloc(z, nullptr, a);
                                uma_dbg_free(z, nullptr, a);
                                uma_dbg_free(z, nullptr, a);
                            }),
                 "Duplicate free of item 0x[0-9a-f]+ from zone 0x[0-9a-f]+\\(dup\\)");
    EXPECT_DEATH(run_booted(1,
                            [] {
                                uma_zone *z = uma_zcreate("unaligned", 100, nullptr, nullptr,
                                                          nullptr, nullptr, UMA_ALIGN_PTR, 0);
                                auto *a = static_cast<uint8_t *>(uma_zalloc(z, M_WAITOK));
                                uma_dbg_alloc(z, nullptr, a);
                                uma_dbg_free(z, nullptr, a + 4);
                            }),
                 "should be 0x");
}

} // namespace

namespace {

// The maintenance run doubles a slab hash that its slabs outnumber, and every item is still
// found through the new table (freeing looks the slab up by hash), also after a second doubling.
TEST(ZoneTimeout, SlabHashGrows)
{
    run_booted(1, [] {
        malloc_init(M_UMAHASH);
        uma_zone *z = uma_zcreate("hashed", 5000, nullptr, nullptr, nullptr, nullptr,
                                  UMA_ALIGN_PTR, 0);
        uma_keg *k = z->uz_keg;
        ASSERT_NE(k->uk_flags & UMA_ZONE_SLABHASH, 0u);
        ASSERT_EQ(k->uk_hash.uh_hashsize, UMA_HASH_SIZE_INIT);
        std::vector<void *> items;
        auto fill_to = [&](size_t n) {
            while (items.size() < n) {
                void *p = uma_zalloc(z, M_WAITOK);
                ASSERT_NE(p, nullptr);
                std::memset(p, 0x11, 5000);
                items.push_back(p);
            }
        };
        fill_to(20);
        zone_timeout(z);
        EXPECT_EQ(k->uk_hash.uh_hashsize, UMA_HASH_SIZE_INIT) << "fewer slabs than buckets";
        fill_to(40);
        zone_timeout(z);
        EXPECT_EQ(k->uk_hash.uh_hashsize, 2 * UMA_HASH_SIZE_INIT);
        EXPECT_EQ(k->uk_hash.uh_hashmask, 2 * UMA_HASH_SIZE_INIT - 1);
        fill_to(70);
        zone_timeout(z);
        EXPECT_EQ(k->uk_hash.uh_hashsize, 4 * UMA_HASH_SIZE_INIT);
        for (void *p : items) {
            uma_zfree(z, p);
        }
        uma_zdestroy(z);
    });
}

} // namespace
