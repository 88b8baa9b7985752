// Blob memory managers: the physical store's size classes, tails sharing pages, the page queues,
// the quota, cursors reading in pieces, the cache of emptied pages, and the store against plain
// memory under random traffic.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <vector>

#include "sys/mips/mips/memmap.h"
#include "sys/sys/errno.h"
#include "sys/sys/malloc.h"
#include "sys/sys/memmgr.h"
#include "sys/sys/sf_buf.h"
#include "sys/vm/vm_object.h"
#include "sys/vm/vm_page.h"
#include "tests/sys/vm/vm_test_util.h"

namespace {

using namespace torva;

// Runs body on a booted machine with the physical store started.
void run_store(const std::function<void()> &body)
{
    vmtest::run_booted(1, [&] {
        sf_buf_init(nullptr);
        Maxmem = 0x8000; // 128 MiB
        phys_mem_alloc_init();
        ASSERT_NE(phys_mem_allocator.object, nullptr);
        body();
    });
}

std::vector<uint8_t> pattern(size_t len, unsigned seed)
{
    std::vector<uint8_t> v(len);
    for (size_t i = 0; i < len; i++) {
        v[i] = static_cast<uint8_t>(seed * 131 + i * 7 + (i >> 12));
    }
    return v;
}

phys_mem_handle *write_blob(const std::vector<uint8_t> &data)
{
    void *h = nullptr;
    EXPECT_EQ(phys_mem_write(data.data(), &h, data.size(), M_TEMP), 0);
    return static_cast<phys_mem_handle *>(h);
}

std::vector<uint8_t> read_whole(phys_mem_handle *h, size_t len)
{
    std::vector<uint8_t> out(len);
    void *cookie = phys_mem_read_cookie_init(h);
    EXPECT_EQ(phys_mem_read(&cookie, out.data(), len), 0);
    EXPECT_EQ(cookie, nullptr) << "reading the last chunk frees the cookie";
    return out;
}

int queue_length(const phys_mem_pageq &q)
{
    int n = 0;
    for (phys_mem_page *r = q.first; r != nullptr; r = r->next) {
        n++;
    }
    return n;
}

bool on_queue(const phys_mem_pageq &q, const phys_mem_page *rec)
{
    for (phys_mem_page *r = q.first; r != nullptr; r = r->next) {
        if (r == rec) {
            return true;
        }
    }
    return false;
}

phys_mem_class &class_of(uint16_t chunk)
{
    for (phys_mem_class &c : page_array) {
        if (c.chunk_size == chunk) {
            return c;
        }
    }
    ADD_FAILURE() << chunk;
    return page_array[0];
}

vm_page *lookup(uint32_t pindex)
{
    vm_object *o = phys_mem_allocator.object;
    VM_OBJECT_LOCK(o);
    vm_page *m = vm_page_lookup(o, pindex);
    VM_OBJECT_UNLOCK(o);
    return m;
}

TEST(PhysMemStore, SizeIsWholePagesPlusTheTailsChunk)
{
    run_store([] {
        struct {
            size_t len;
            size_t size;
        } cases[] = {
            {1, 64},       {64, 64},     {65, 128},     {100, 128},      {1024, 1024},
            {1025, 1312},  {1300, 1312}, {1312, 1312},  {1313, 2048},    {2048, 2048},
            {2049, 4096},  {4095, 4096}, {4096, 4096},  {4097, 4160},    {8192, 8192},
            {8193, 8256},  {9000, 9216}, {12288, 12288}, {12289 + 1311, 12288 + 1312},
        };
        for (const auto &c : cases) {
            EXPECT_EQ(phys_mem_size(c.len), c.size) << c.len;
            EXPECT_EQ(mem_mgr[1]->size(c.len), c.size) << c.len;
            EXPECT_EQ(mem_mgr[0]->size(c.len), c.len) << c.len;
        }
    });
}

TEST(PhysMemStore, TailsOfOneClassShareAPage)
{
    run_store([] {
        std::vector<std::vector<uint8_t>> data = {pattern(1100, 1), pattern(1200, 2),
                                                  pattern(1312, 3), pattern(1250, 4)};
        std::vector<phys_mem_handle *> h;
        for (const auto &d : data) {
            h.push_back(write_blob(d));
        }
        phys_mem_class &c1312 = class_of(1312);
        phys_mem_page *shared = h[0]->first->page;
        const uint16_t offsets[] = {0, 1312, 2624};
        for (int i = 0; i < 3; i++) {
            ASSERT_EQ(h[i]->first->next, nullptr) << "one chunk for a blob under a page";
            EXPECT_EQ(h[i]->first->page, shared) << i;
            EXPECT_EQ(h[i]->first->offset, offsets[i]) << i;
        }
        EXPECT_TRUE(on_queue(c1312.full, shared));
        EXPECT_NE(h[3]->first->page, shared) << "a fourth tail takes a new page";
        EXPECT_EQ(h[3]->first->offset, 0);
        EXPECT_TRUE(on_queue(c1312.partial, h[3]->first->page));

        auto small = pattern(1000, 5);
        phys_mem_handle *h1000 = write_blob(small);
        EXPECT_TRUE(on_queue(class_of(1024).partial, h1000->first->page));

        for (size_t i = 0; i < data.size(); i++) {
            EXPECT_EQ(read_whole(h[i], data[i].size()), data[i]) << i;
        }
        EXPECT_EQ(read_whole(h1000, small.size()), small);

        // The 64-byte class uses all 64 chunks of a page, lowest first.
        std::vector<phys_mem_handle *> tiny;
        for (unsigned i = 0; i < 65; i++) {
            tiny.push_back(write_blob(pattern(40, i)));
        }
        for (unsigned i = 0; i < 64; i++) {
            EXPECT_EQ(tiny[i]->first->page, tiny[0]->first->page) << i;
            EXPECT_EQ(tiny[i]->first->offset, 64 * i) << i;
        }
        EXPECT_TRUE(on_queue(class_of(64).full, tiny[0]->first->page));
        EXPECT_NE(tiny[64]->first->page, tiny[0]->first->page);
        for (unsigned i = 0; i < 65; i++) {
            EXPECT_EQ(read_whole(tiny[i], 40), pattern(40, i)) << i;
        }
    });
}

TEST(PhysMemStore, DeletingAChunkOfAFullPageMovesItToThePartialTail)
{
    run_store([] {
        phys_mem_class &c = class_of(1312);
        std::vector<phys_mem_handle *> h;
        for (int i = 0; i < 4; i++) {
            h.push_back(write_blob(pattern(1312, i)));
        }
        phys_mem_page *shared = h[0]->first->page;
        phys_mem_page *other = h[3]->first->page;
        ASSERT_EQ(c.partial.first, other);

        EXPECT_EQ(phys_mem_delete(h[0], 1312, M_TEMP), 0);
        EXPECT_FALSE(on_queue(c.full, shared));
        EXPECT_EQ(queue_length(c.partial), 2);
        EXPECT_EQ(c.partial.first, other);
        EXPECT_EQ(*c.partial.last, nullptr);
        EXPECT_EQ(other->next, shared) << "moved to the tail";
        EXPECT_EQ(shared->free_mask, 1u);

        // Once the other page is full, the next tail reuses the freed offset 0.
        h.push_back(write_blob(pattern(1312, 10)));
        h.push_back(write_blob(pattern(1312, 11)));
        EXPECT_EQ(h[5]->first->page, other);
        auto d = pattern(1312, 12);
        phys_mem_handle *again = write_blob(d);
        EXPECT_EQ(again->first->page, shared);
        EXPECT_EQ(again->first->offset, 0);
        EXPECT_TRUE(on_queue(c.full, shared));
        EXPECT_EQ(read_whole(h[1], 1312), pattern(1312, 1)) << "neighbours untouched";
        EXPECT_EQ(read_whole(again, 1312), d);

        // Emptying a page sends it to the cache.
        uint32_t cached = phys_mem_allocator.cached_count;
        phys_mem_delete(h[3], 1312, M_TEMP);
        phys_mem_delete(h[4], 1312, M_TEMP);
        phys_mem_delete(h[5], 1312, M_TEMP);
        EXPECT_EQ(phys_mem_allocator.cached_count, cached + 1);
        EXPECT_EQ(phys_mem_allocator.cached.first, other);
        EXPECT_FALSE(on_queue(c.partial, other));
        EXPECT_FALSE(on_queue(c.full, other));
    });
}

TEST(PhysMemStore, QuotaRefusalAllocatesNothing)
{
    run_store([] {
        vm_object *o = phys_mem_allocator.object;
        EXPECT_EQ(o->size, 64u * 1024 * 1024 / PAGE_SIZE);
        phys_mem_handle *one = write_blob(pattern(4096, 1));
        ASSERT_EQ(o->resident_page_count, 1u);
        uint32_t free_pages = cnt.v_free_count;
        uint32_t next = phys_mem_allocator.next_index;
        uint8_t byte = 0;
        void *h = &byte; // a sentinel: the handle variable must not be written
        size_t too_big = (o->size - o->resident_page_count + 1) * PAGE_SIZE;
        EXPECT_EQ(phys_mem_write(&byte, &h, too_big, M_TEMP), EDQUOT);
        EXPECT_EQ(h, &byte);
        EXPECT_EQ(cnt.v_free_count, free_pages);
        EXPECT_EQ(phys_mem_allocator.next_index, next);
        EXPECT_EQ(o->resident_page_count, 1u);
        EXPECT_EQ(read_whole(one, 4096), pattern(4096, 1));

        // Nothing to store: no handle, no error.
        EXPECT_EQ(phys_mem_write(&byte, &h, 0, M_TEMP), 0);
        EXPECT_EQ(h, nullptr);
        h = &byte;
        EXPECT_EQ(phys_mem_write(nullptr, &h, 10, M_TEMP), 0);
        EXPECT_EQ(h, nullptr);
    });
}

TEST(PhysMemStore, APageThatCannotBeHadFailsTheWholeWrite)
{
    run_store([] {
        // One page in the cache; then no free page may be taken from the VM.
        phys_mem_delete(write_blob(pattern(4096, 1)), 4096, M_TEMP);
        ASSERT_EQ(phys_mem_allocator.cached_count, 1u);
        uint32_t reserved = cnt.v_free_reserved;
        cnt.v_free_reserved = cnt.v_free_count;
        void *h = nullptr;
        auto d = pattern(2 * 4096 + 10, 2);
        EXPECT_EQ(phys_mem_write(d.data(), &h, d.size(), M_TEMP), ENOMEM);
        EXPECT_EQ(h, nullptr);
        EXPECT_EQ(phys_mem_allocator.cached_count, 1u) << "the page taken is given back";
        EXPECT_EQ(page_array[PHYS_MEM_NCLASSES - 1].full.first, nullptr);
        cnt.v_free_reserved = reserved;
        phys_mem_handle *ok = write_blob(d);
        EXPECT_EQ(read_whole(ok, d.size()), d);
        EXPECT_EQ(phys_mem_delete(nullptr, 10, M_TEMP), EINVAL);
    });
}

TEST(PhysMemStore, ACursorReadsWholePagesThenTheRest)
{
    run_store([] {
        struct {
            size_t len;
            std::vector<size_t> calls;
        } cases[] = {
            {8192, {4096, 4096}},
            {8192, {8192}},
            {8192 + 100, {4096, 4096, 100}},
            {8192 + 100, {8192, 100}},
            {8192 + 100, {8292}},
            {4096 + 3000, {4096, 3000}},
        };
        for (const auto &c : cases) {
            auto d = pattern(c.len, static_cast<unsigned>(c.len + c.calls.size()));
            phys_mem_handle *h = write_blob(d);
            void *cookie = phys_mem_read_cookie_init(h);
            std::vector<uint8_t> out(c.len, 0xee);
            size_t at = 0;
            for (size_t i = 0; i < c.calls.size(); i++) {
                ASSERT_NE(cookie, nullptr) << c.len << " call " << i;
                EXPECT_EQ(phys_mem_read(&cookie, out.data() + at, c.calls[i]), 0);
                at += c.calls[i];
            }
            EXPECT_EQ(cookie, nullptr) << c.len << ": the last call frees the cookie";
            EXPECT_EQ(out, d) << c.len;
            EXPECT_EQ(phys_mem_delete(h, c.len, M_TEMP), 0);
        }

        phys_mem_handle *h = write_blob(pattern(100, 1));
        void *cookie = phys_mem_read_cookie_init(h);
        uint8_t b[100];
        EXPECT_EQ(phys_mem_read(&cookie, b, 0), EINVAL);
        EXPECT_EQ(phys_mem_read(&cookie, nullptr, 100), EINVAL);
        phys_mem_read_cookie_destroy(cookie);

        // Plain memory: a null destination is refused, nothing is copied for length 0.
        void *plain = nullptr;
        auto d = pattern(50, 3);
        EXPECT_EQ(default_mem_write(d.data(), &plain, d.size(), M_TEMP), 0);
        void *cur = default_mem_read_init(plain);
        EXPECT_EQ(default_mem_read(&cur, nullptr, 10), EINVAL);
        uint8_t keep[4] = {9, 9, 9, 9};
        EXPECT_EQ(default_mem_read(&cur, keep, 0), 0);
        EXPECT_EQ(keep[0], 9);
        EXPECT_EQ(cur, plain);
        EXPECT_EQ(default_mem_delete(plain, d.size(), M_TEMP), 0);
        void *untouched = &keep;
        EXPECT_EQ(default_mem_write(d.data(), &untouched, 0, M_TEMP), 0);
        EXPECT_EQ(untouched, &keep);
    });
}

TEST(PhysMemStore, EmptiedPagesAreCachedUpToTheLimitThenReleased)
{
    run_store([] {
        // PHYS_MEM_CACHE_PAGES whole pages and a page holding one 100-byte tail.
        std::vector<phys_mem_handle *> pages;
        for (uint32_t i = 0; i < PHYS_MEM_CACHE_PAGES; i++) {
            pages.push_back(write_blob(pattern(4096, i)));
        }
        auto tail = pattern(100, 7);
        std::vector<uint8_t> full_page(4096, 0x5a);
        phys_mem_handle *neighbour = write_blob(pattern(128, 8));
        phys_mem_handle *h = write_blob(tail);
        ASSERT_EQ(h->first->page, neighbour->first->page);
        EXPECT_EQ(h->first->offset, 128);
        uint32_t tail_index = h->first->page->pindex;
        vm_page *m = lookup(tail_index);
        ASSERT_NE(m, nullptr);

        for (phys_mem_handle *p : pages) {
            phys_mem_delete(p, 4096, M_TEMP);
        }
        EXPECT_EQ(phys_mem_allocator.cached_count, PHYS_MEM_CACHE_PAGES);
        EXPECT_EQ(queue_length(phys_mem_allocator.cached), static_cast<int>(PHYS_MEM_CACHE_PAGES));
        EXPECT_EQ(phys_mem_allocator.released.first, nullptr);

        uint32_t free_pages = cnt.v_free_count;
        uint32_t resident = phys_mem_allocator.object->resident_page_count;
        phys_mem_delete(neighbour, 128, M_TEMP);
        phys_mem_delete(h, 100, M_TEMP);
        EXPECT_EQ(phys_mem_allocator.cached_count, PHYS_MEM_CACHE_PAGES);
        ASSERT_NE(phys_mem_allocator.released.first, nullptr);
        EXPECT_EQ(phys_mem_allocator.released.first->pindex, tail_index);
        EXPECT_EQ(lookup(tail_index), nullptr);
        EXPECT_EQ(phys_mem_allocator.object->resident_page_count, resident - 1);
        EXPECT_EQ(cnt.v_free_count, free_pages + 1);
        // Zeroed where the last chunk lay; the rest of the page as it was.
        std::vector<uint8_t> bytes(4096);
        ASSERT_EQ(phys_mem_page_access(m, bytes.data(), 4096, 0, PHYS_MEM_OP_READ), 0);
        EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 128, bytes.begin() + 256),
                  std::vector<uint8_t>(128, 0));
        EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 128), pattern(128, 8));

        // New pages come from the cache first, then from the released indexes, then fresh.
        uint32_t next = phys_mem_allocator.next_index;
        pages.clear();
        for (uint32_t i = 0; i < PHYS_MEM_CACHE_PAGES; i++) {
            pages.push_back(write_blob(pattern(4096, i + 1)));
        }
        EXPECT_EQ(phys_mem_allocator.cached_count, 0u);
        EXPECT_EQ(phys_mem_allocator.cached.first, nullptr);
        auto d = pattern(4096, 99);
        phys_mem_handle *reused = write_blob(d);
        EXPECT_EQ(reused->first->page->pindex, tail_index);
        EXPECT_EQ(phys_mem_allocator.released.first, nullptr);
        EXPECT_EQ(phys_mem_allocator.next_index, next);
        phys_mem_handle *fresh = write_blob(d);
        EXPECT_EQ(fresh->first->page->pindex, next);
        EXPECT_EQ(read_whole(reused, 4096), d);
        EXPECT_EQ(read_whole(pages.back(), 4096), pattern(4096, PHYS_MEM_CACHE_PAGES));
    });
}

TEST(PhysMemStore, AgreesWithPlainMemoryUnderRandomTraffic)
{
    run_store([] {
        std::mt19937 rng(20261217);
        struct blob {
            void *phys;
            void *plain;
            size_t len;
        };
        std::map<int, blob> live;
        int next_id = 0;
        auto check = [](const blob &b, std::mt19937 &r) {
            std::vector<uint8_t> want(b.len);
            void *cur = mem_mgr[0]->read_init(b.plain);
            ASSERT_EQ(mem_mgr[0]->read(&cur, want.data(), b.len), 0);
            std::vector<uint8_t> got(b.len, 0xee);
            void *cookie = mem_mgr[1]->read_init(b.phys);
            size_t whole = b.len / 4096;
            size_t at = 0;
            if (whole > 0 && r() % 2 == 0) { // page by page, then the rest
                for (size_t k = 0; k < whole && cookie != nullptr; k++, at += 4096) {
                    ASSERT_EQ(mem_mgr[1]->read(&cookie, got.data() + at, 4096), 0);
                }
            }
            if (at < b.len) {
                ASSERT_EQ(mem_mgr[1]->read(&cookie, got.data() + at, b.len - at), 0);
            }
            EXPECT_EQ(cookie, nullptr);
            ASSERT_EQ(got, want) << b.len;
        };
        for (int step = 0; step < 1500; step++) {
            unsigned op = rng() % 10;
            if (op < 5 || live.empty()) {
                size_t len;
                switch (rng() % 4) {
                case 0:
                    len = 1 + rng() % 200;
                    break;
                case 1:
                    len = 1 + rng() % 4096;
                    break;
                case 2:
                    len = 4096 * (1 + rng() % 3);
                    break;
                default:
                    len = 1 + rng() % (3 * 4096 + 2000);
                    break;
                }
                auto d = pattern(len, rng());
                blob b{nullptr, nullptr, len};
                ASSERT_EQ(mem_mgr[1]->write(d.data(), &b.phys, len, M_TEMP), 0);
                ASSERT_EQ(mem_mgr[0]->write(d.data(), &b.plain, len, M_TEMP), 0);
                live[next_id++] = b;
            } else {
                auto it = live.begin();
                std::advance(it, rng() % live.size());
                check(it->second, rng);
                if (op < 9) {
                    ASSERT_EQ(mem_mgr[1]->del(it->second.phys, it->second.len, M_TEMP), 0);
                    ASSERT_EQ(mem_mgr[0]->del(it->second.plain, it->second.len, M_TEMP), 0);
                    live.erase(it);
                }
            }
        }
        for (auto &[id, b] : live) {
            check(b, rng);
            ASSERT_EQ(mem_mgr[1]->del(b.phys, b.len, M_TEMP), 0);
            mem_mgr[0]->del(b.plain, b.len, M_TEMP);
        }
        // Everything deleted: every page used is cached, no class holds a page.
        for (const phys_mem_class &c : page_array) {
            EXPECT_EQ(c.partial.first, nullptr) << c.chunk_size;
            EXPECT_EQ(c.full.first, nullptr) << c.chunk_size;
        }
        EXPECT_EQ(phys_mem_allocator.cached_count, phys_mem_allocator.next_index);
        EXPECT_EQ(phys_mem_allocator.object->resident_page_count, phys_mem_allocator.next_index);
    });
}

} // namespace
