// The pager switch and its pagers (default, device, physical, dead), and the pool of physical
// buffers with its quotas.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "sys/mips/mips/pmap.h"
#include "sys/sys/buf.h"
#include "sys/sys/conf.h"
#include "sys/sys/lockmgr.h"
#include "sys/vm/vm_kern.h"
#include "sys/vm/vm_map.h"
#include "sys/vm/vm_object.h"
#include "sys/vm/vm_page.h"
#include "sys/vm/vm_pager.h"
#include "tests/sys/kern/sched/sched_test_util.h"

namespace {

using namespace torva;

uint8_t *bytes(vm_page *m)
{
    return static_cast<uint8_t *>(phys_ptr(VM_PAGE_TO_PHYS(m)));
}

// ---- the switch ---------------------------------------------------------------------------------

TEST(PagerSwitch, AllocateByType)
{
    struct alloc_case {
        int type;
        bool made;
    };
    const alloc_case cases[] = {
        {OBJT_DEFAULT, true}, {OBJT_SWAP, false}, {OBJT_VNODE, false},
        {OBJT_PHYS, true},    {OBJT_DEAD, false}, {PAGERTAB_SIZE, false},
    };
    schedtest::run(1, [&] {
        for (const alloc_case &c : cases) {
            SCOPED_TRACE(c.type);
            vm_object *o =
                vm_pager_allocate(c.type, nullptr, 3 * PAGE_SIZE + 1, VM_PROT_ALL, PAGE_SIZE);
            EXPECT_EQ(o != nullptr, c.made);
            if (o != nullptr) {
                EXPECT_EQ(o->type, c.type);
                EXPECT_EQ(o->size, 5u) << "pages up to the end of offset + size";
                EXPECT_EQ(o->ref_count, 1u);
                vm_object_deallocate(o);
            }
        }
        vm_object_tqh empty = {nullptr, &empty.tqh_first};
        int handle = 0;
        EXPECT_EQ(vm_pager_object_lookup(&empty, &handle), nullptr);
    });
}

TEST(PagerSwitch, DeadAndDefaultPagersAnswers)
{
    schedtest::run(1, [] {
        vm_object *o = vm_object_allocate(OBJT_DEFAULT, 4);
        VM_OBJECT_LOCK(o);
        vm_page *m = vm_page_alloc(o, 1, VM_ALLOC_NORMAL);
        ASSERT_NE(m, nullptr);
        std::memset(bytes(m), 0x5a, PAGE_SIZE);
        vm_page *pages[1] = {m};
        int before = -1;
        int after = -1;

        EXPECT_EQ(vm_pager_get_pages(o, pages, 1, 0), VM_PAGER_FAIL);
        EXPECT_FALSE(vm_pager_has_page(o, 1, &before, &after));

        // The dead pager: nothing to read, every write to be tried again, no page anywhere.
        o->type = OBJT_DEAD;
        EXPECT_EQ(vm_pager_get_pages(o, pages, 1, 0), VM_PAGER_FAIL);
        EXPECT_EQ(pages[0], m);
        EXPECT_EQ(bytes(m)[100], 0x5a) << "getpages touches no page";
        EXPECT_EQ(m->valid_bits, 0);
        int rtvals[6] = {-1, -1, -1, -1, -1, -1};
        vm_page *many[5] = {m, m, m, m, m};
        vm_pager_put_pages(o, many, 5, VM_PAGER_PUT_SYNC, rtvals);
        EXPECT_EQ(std::vector<int>(rtvals, rtvals + 6),
                  (std::vector<int>{VM_PAGER_AGAIN, VM_PAGER_AGAIN, VM_PAGER_AGAIN, VM_PAGER_AGAIN,
                                    VM_PAGER_AGAIN, -1}));
        EXPECT_FALSE(vm_pager_has_page(o, 1, &before, &after));
        EXPECT_EQ(before, 0);
        EXPECT_EQ(after, 0);
        EXPECT_FALSE(vm_pager_has_page(o, 1, nullptr, nullptr));
        EXPECT_EQ(dead_pager_alloc(nullptr, PAGE_SIZE, VM_PROT_ALL, 0), nullptr);
        o->type = OBJT_DEFAULT;

        mtx_lock(&vm_page_queue_mtx);
        vm_page_free(m);
        mtx_unlock(&vm_page_queue_mtx);
        VM_OBJECT_UNLOCK(o);
        vm_object_deallocate(o);
    });
}

// ---- the physical pager -------------------------------------------------------------------------

TEST(PhysPager, HaspageReportsTheSurrounding1024PageRun)
{
    struct haspage_case {
        uint64_t index;
        int before, after;
    };
    const haspage_case cases[] = {
        {1030, 6, 1017},
        {0, 0, 1023},
        {1023, 1023, 0},
        {1024, 0, 1023},
        {(1ull << 40) + 5, 5, 1018},
    };
    for (const haspage_case &c : cases) {
        int before = -1;
        int after = -1;
        EXPECT_TRUE(phys_pager_haspage(nullptr, c.index, &before, &after)) << c.index;
        EXPECT_EQ(before, c.before) << c.index;
        EXPECT_EQ(after, c.after) << c.index;
    }
}

TEST(PhysPager, NamedObjectsAreSharedAndGrow)
{
    schedtest::run(1, [] {
        int handle = 0;
        EXPECT_EQ(vm_pager_allocate(OBJT_PHYS, &handle, PAGE_SIZE, VM_PROT_ALL, 100), nullptr)
            << "an offset inside a page";
        vm_object *a = vm_pager_allocate(OBJT_PHYS, &handle, 4 * PAGE_SIZE, VM_PROT_ALL, 0);
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(a->handle, &handle);
        EXPECT_EQ(vm_pager_object_lookup(&phys_pager_object_list, &handle), a);
        vm_object *b = vm_pager_allocate(OBJT_PHYS, &handle, 6 * PAGE_SIZE, VM_PROT_ALL, 0);
        EXPECT_EQ(b, a);
        EXPECT_EQ(a->size, 6u);
        EXPECT_EQ(a->ref_count, 2u);
        vm_object *c = vm_pager_allocate(OBJT_PHYS, &handle, PAGE_SIZE, VM_PROT_ALL, 0);
        EXPECT_EQ(c, a);
        EXPECT_EQ(a->size, 6u) << "a smaller request leaves the size";
        vm_object *anon = vm_pager_allocate(OBJT_PHYS, nullptr, PAGE_SIZE, VM_PROT_ALL, 0);
        EXPECT_NE(anon, a);
        vm_object_deallocate(anon);
        for (int i = 0; i < 3; i++) {
            vm_object_deallocate(a);
        }
        EXPECT_EQ(vm_pager_object_lookup(&phys_pager_object_list, &handle), nullptr);
    });
}

TEST(PhysPager, GetpagesZeroFillsAndKeepsOnlyTheRequestedPageBusy)
{
    schedtest::run(1, [] {
        vm_object *o = vm_pager_allocate(OBJT_PHYS, nullptr, 4 * PAGE_SIZE, VM_PROT_ALL, 0);
        ASSERT_NE(o, nullptr);
        VM_OBJECT_LOCK(o);
        vm_page *pages[3];
        for (int i = 0; i < 3; i++) {
            pages[i] = vm_page_alloc(o, static_cast<uint64_t>(i), VM_ALLOC_NORMAL);
            ASSERT_NE(pages[i], nullptr);
            pages[i]->flags &= static_cast<uint16_t>(~PG_ZEROED);
            std::memset(bytes(pages[i]), 0xee, PAGE_SIZE);
        }
        // Page 2 already holds data.
        pages[2]->valid_bits = VM_PAGE_BITS_ALL;
        pages[2]->dirty_bits = VM_PAGE_BITS_ALL;
        EXPECT_EQ(vm_pager_get_pages(o, pages, 3, 1), VM_PAGER_OK);
        for (int i = 0; i < 3; i++) {
            SCOPED_TRACE(i);
            vm_page *m = pages[i];
            EXPECT_EQ(m->valid_bits, VM_PAGE_BITS_ALL);
            EXPECT_EQ(m->dirty_bits, 0);
            EXPECT_NE(m->flags & PG_UNQUEUED, 0);
            EXPECT_EQ((m->flags & PG_BUSY) != 0, i == 1);
            EXPECT_EQ(bytes(m)[PAGE_SIZE - 1], i == 2 ? 0xee : 0);
        }
        mtx_lock(&vm_page_queue_mtx);
        vm_page_wakeup(pages[1]);
        mtx_unlock(&vm_page_queue_mtx);
        VM_OBJECT_UNLOCK(o);
        uint32_t free_pages = cnt.v_free_count;
        vm_object_deallocate(o);
        EXPECT_EQ(cnt.v_free_count, free_pages + 3);
    });
}

// ---- the device pager ---------------------------------------------------------------------------

// A device whose memory is at 0x2000000 + offset, except the page at `refused`.
uint64_t refused = ~uint64_t{0};
int mmap_calls = 0;
int test_mmap(cdev *, uint32_t offset, uint64_t *paddr, int)
{
    mmap_calls++;
    if (offset == refused) {
        return -1;
    }
    *paddr = 0x2000000 + offset;
    return 0;
}

cdevsw test_sw = {.d_version = D_VERSION, .d_name = "vmdev", .d_mmap = test_mmap};

// A four-page object of a new device "vmdev<unit>" that refuses no page.
vm_object *four_device_pages(int unit, cdev **dev)
{
    std::string name = "vmdev" + std::to_string(unit);
    *dev = make_dev(&test_sw, unit, 0, 0, 0600, "%s", name.c_str());
    if (*dev == nullptr) {
        return nullptr;
    }
    refused = ~uint64_t{0};
    return vm_pager_allocate(OBJT_DEVICE, *dev, 4 * PAGE_SIZE, VM_PROT_READ, 0);
}

TEST(DevicePager, OneRefusedPageFailsTheWholeMapping)
{
    schedtest::run(1, [] {
        static cdevsw sw = {.d_version = D_VERSION, .d_name = "vmdev", .d_mmap = test_mmap};
        cdev *dev = make_dev(&sw, 0, 0, 0, 0600, "vmdev");
        ASSERT_NE(dev, nullptr);
        refused = 2 * PAGE_SIZE;
        mmap_calls = 0;
        EXPECT_EQ(vm_pager_allocate(OBJT_DEVICE, dev, 4 * PAGE_SIZE, VM_PROT_READ, 0), nullptr);
        EXPECT_EQ(mmap_calls, 3);
        EXPECT_EQ(vm_pager_object_lookup(&dev_pager_object_list, dev), nullptr);
        EXPECT_EQ(vm_pager_allocate(OBJT_DEVICE, dev, PAGE_SIZE, VM_PROT_READ, 1), nullptr);
        // Offsets past the driver's 32-bit page names would wrap onto its first pages.
        refused = 0;
        mmap_calls = 0;
        EXPECT_EQ(vm_pager_allocate(OBJT_DEVICE, dev, PAGE_SIZE, VM_PROT_READ, uint64_t{1} << 32),
                  nullptr);
        EXPECT_EQ(vm_pager_allocate(OBJT_DEVICE, dev, 2 * PAGE_SIZE, VM_PROT_READ,
                                    (uint64_t{1} << 32) - PAGE_SIZE),
                  nullptr);
        EXPECT_EQ(mmap_calls, 0);
        refused = 2 * PAGE_SIZE;

        // Without the refused page the range maps; a larger mapping grows the object.
        vm_object *o = vm_pager_allocate(OBJT_DEVICE, dev, 2 * PAGE_SIZE, VM_PROT_READ, 0);
        ASSERT_NE(o, nullptr);
        EXPECT_EQ(o->type, OBJT_DEVICE);
        EXPECT_EQ(o->size, 2u);
        refused = ~uint64_t{0};
        EXPECT_EQ(vm_pager_allocate(OBJT_DEVICE, dev, 5 * PAGE_SIZE, VM_PROT_READ, 0), o);
        EXPECT_EQ(o->size, 5u);
        EXPECT_EQ(vm_pager_allocate(OBJT_DEVICE, dev, PAGE_SIZE, VM_PROT_READ, 0), o);
        EXPECT_EQ(o->size, 5u);
        EXPECT_EQ(o->ref_count, 3u);
        for (int i = 0; i < 3; i++) {
            vm_object_deallocate(o);
        }
        EXPECT_EQ(vm_pager_object_lookup(&dev_pager_object_list, dev), nullptr);
        destroy_dev(dev);
    });
}

TEST(DevicePager, GetpagesPutsAFakePageAtTheDriversAddress)
{
    schedtest::run(1, [] {
        cdev *dev = nullptr;
        vm_object *o = four_device_pages(1, &dev);
        ASSERT_NE(o, nullptr);
        uint32_t free_pages = cnt.v_free_count;
        VM_OBJECT_LOCK(o);
        vm_page *pages[2] = {vm_page_alloc(o, 2, VM_ALLOC_NORMAL),
                             vm_page_alloc(o, 3, VM_ALLOC_NORMAL)};
        ASSERT_NE(pages[0], nullptr);
        ASSERT_NE(pages[1], nullptr);
        EXPECT_EQ(vm_pager_get_pages(o, pages, 2, 1), VM_PAGER_OK);
        vm_page *fake = pages[1];
        mtx_lock(&vm_page_queue_mtx);
        vm_page_wakeup(fake); // as the fault that asked for it does
        mtx_unlock(&vm_page_queue_mtx);
        EXPECT_EQ(VM_PAGE_TO_PHYS(fake), 0x2000000u + 3 * PAGE_SIZE);
        EXPECT_NE(fake->flags & PG_NOPHYS, 0);
        EXPECT_EQ(fake->valid_bits, VM_PAGE_BITS_ALL);
        EXPECT_EQ(vm_page_lookup(o, 3), fake);
        EXPECT_EQ(vm_page_lookup(o, 2), nullptr) << "the other page given is freed";
        EXPECT_EQ(o->resident_page_count, 1u);
        EXPECT_EQ(cnt.v_free_count, free_pages);

        // Asking again for the fake page only renews its address.
        vm_page *again[1] = {fake};
        EXPECT_EQ(vm_pager_get_pages(o, again, 1, 0), VM_PAGER_OK);
        EXPECT_EQ(again[0], fake);
        EXPECT_EQ(VM_PAGE_TO_PHYS(fake), 0x2000000u + 3 * PAGE_SIZE);
        mtx_lock(&vm_page_queue_mtx);
        vm_page_wakeup(fake);
        mtx_unlock(&vm_page_queue_mtx);
        EXPECT_TRUE(vm_pager_has_page(o, 100, nullptr, nullptr));
        VM_OBJECT_UNLOCK(o);
        vm_object_deallocate(o);
        EXPECT_EQ(vm_pager_object_lookup(&dev_pager_object_list, dev), nullptr);
        destroy_dev(dev);
    });
}

// Writing back a range of a submap where nothing is mapped touches no object: not even that of
// the entry before the hole, whose pages past its end stay where they are.
TEST(DevicePager, SyncOfAHoleInASubmapLeavesItsNeighboursObjectAlone)
{
    schedtest::run(1, [] {
        cdev *dev = nullptr;
        vm_object *o = four_device_pages(2, &dev);
        ASSERT_NE(o, nullptr);
        VM_OBJECT_LOCK(o);
        vm_page *past_end = vm_page_alloc(o, 2, VM_ALLOC_NORMAL);
        ASSERT_NE(past_end, nullptr);
        past_end->valid_bits = VM_PAGE_BITS_ALL;
        mtx_lock(&vm_page_queue_mtx);
        vm_page_wakeup(past_end);
        mtx_unlock(&vm_page_queue_mtx);
        VM_OBJECT_UNLOCK(o);

        uint32_t lo = 0;
        uint32_t hi = 0;
        vm_map *sub = kmem_suballoc(kernel_map, &lo, &hi, 4 * PAGE_SIZE);
        // The submap's entry names the submap's own addresses, so that its offsets are those
        // addresses.
        vm_map_lock(kernel_map);
        vm_map_entry *in_parent = nullptr;
        ASSERT_NE(vm_map_lookup_entry(kernel_map, lo, &in_parent), 0);
        in_parent->offset = lo;
        vm_map_unlock(kernel_map);
        vm_map_lock(sub);
        ASSERT_EQ(vm_map_insert(sub, o, 0, lo, lo + PAGE_SIZE, VM_PROT_READ, VM_PROT_READ, 0),
                  VMR_OK);
        vm_map_unlock(sub);
        EXPECT_EQ(vm_map_sync(kernel_map, lo + 2 * PAGE_SIZE, lo + 3 * PAGE_SIZE, false, true), VMR_OK);
        VM_OBJECT_LOCK(o);
        EXPECT_EQ(vm_page_lookup(o, 2), past_end);
        VM_OBJECT_UNLOCK(o);

        EXPECT_EQ(vm_map_remove(sub, lo, lo + PAGE_SIZE), VMR_OK);
        EXPECT_EQ(vm_pager_object_lookup(&dev_pager_object_list, dev), nullptr);
        destroy_dev(dev);
    });
}

// ---- physical buffers ---------------------------------------------------------------------------

constexpr int kBuffers = 256;
buf test_swbuf[kBuffers];

// The pool of 256 buffers set up as start-up does, over a pager submap of just its size.
void pbuf_setup()
{
    mtx_pool_setup_static(); // buffer locks take their interlocks from the pool
    std::memset(static_cast<void *>(test_swbuf), 0, sizeof(test_swbuf));
    swbuf = test_swbuf;
    nswbuf = kBuffers;
    uint32_t min = 0;
    uint32_t max = 0;
    pager_map = kmem_suballoc(kernel_map, &min, &max, kBuffers * PBUF_KVASIZE);
    ASSERT_NE(pager_map, nullptr);
    vm_pager_bufferinit();
}

int index_of(const buf *bp)
{
    return static_cast<int>(bp - test_swbuf);
}

TEST(PhysicalBuffers, StartUpQuotasWindowsAndReuse)
{
    schedtest::run(1, [] {
        pbuf_setup();
        EXPECT_EQ(cluster_pbuf_freecnt, 128);
        EXPECT_EQ(vnode_pbuf_freecnt, 129);
        EXPECT_EQ(pager_map->size, 32u << 20) << "32 MB reserved";
        EXPECT_NE(swapbkva, 0u);

        std::vector<buf *> taken;
        std::set<uint32_t> windows;
        for (int i = 0; i < kBuffers; i++) {
            buf *bp = getpbuf(nullptr);
            ASSERT_NE(bp, nullptr);
            EXPECT_EQ(bp->b_kvabase, swapbkva + static_cast<uint32_t>(index_of(bp)) * PBUF_KVASIZE);
            EXPECT_EQ(bp->b_data, bp->b_kvabase);
            EXPECT_EQ(bp->b_saveaddr, bp->b_kvabase);
            EXPECT_EQ(bp->b_kvasize, static_cast<int32_t>(PBUF_KVASIZE));
            EXPECT_EQ(lockstatus(&bp->b_lock, curthread), LK_EXCLUSIVE_STATUS);
            windows.insert(bp->b_kvabase);
            taken.push_back(bp);
        }
        EXPECT_EQ(windows.size(), static_cast<size_t>(kBuffers));
        EXPECT_EQ(index_of(taken.front()), kBuffers - 1) << "the last header set up is first out";
        int quota = 5;
        EXPECT_EQ(trypbuf(&quota), nullptr) << "no free buffer";
        EXPECT_EQ(quota, 5);
        for (buf *bp : taken) {
            relpbuf(bp, nullptr);
        }

        // A quota of 0 refuses at once and leaves the list as it was.
        buf *head = taken.back();
        quota = 0;
        EXPECT_EQ(trypbuf(&quota), nullptr);
        EXPECT_EQ(quota, 0);
        buf *bp = trypbuf(&cluster_pbuf_freecnt);
        EXPECT_EQ(bp, head);
        EXPECT_EQ(cluster_pbuf_freecnt, 127);

        // Released and taken again at once: the same header, the same window.
        bp->b_flags = B_PAGING;
        bp->b_error = 5;
        uint32_t window = bp->b_data;
        relpbuf(bp, &cluster_pbuf_freecnt);
        EXPECT_EQ(cluster_pbuf_freecnt, 128);
        buf *again = getpbuf(&vnode_pbuf_freecnt);
        EXPECT_EQ(again, bp);
        EXPECT_EQ(again->b_data, window);
        EXPECT_EQ(again->b_flags, 0u);
        EXPECT_EQ(again->b_error, 0);
        EXPECT_EQ(vnode_pbuf_freecnt, 128);
        relpbuf(again, &vnode_pbuf_freecnt);
    });
}

TEST(PhysicalBuffers, QuotaZeroSleepsEvenWithFreeBuffers)
{
    schedtest::run(2, [] {
        pbuf_setup();
        static int quota;
        static std::atomic<int> done;
        static buf *got;
        quota = 0;
        done = 0;
        got = nullptr;
        thread *td = schedtest::spawn(
            [](void *) {
                got = getpbuf(&quota);
                done++;
                relpbuf(got, &quota);
                done++;
            },
            nullptr, 1, "pbufq");
        ASSERT_NE(td, nullptr);
        auto asleep_on = [&](const char *wmesg) {
            const char *w = std::atomic_ref<const char *>(td->td_wmesg).load();
            return w != nullptr && std::string(w) == wmesg;
        };
        EXPECT_TRUE(schedtest::wait_until([&] { return asleep_on("wswbuf0"); }, 500));
        EXPECT_EQ(done.load(), 0);
        // A buffer given back against the quota lets it go on.
        buf *bp = getpbuf(nullptr);
        relpbuf(bp, &quota);
        schedtest::wait_count(&done, 2, 2000);
        EXPECT_EQ(got, bp) << "the buffer just released";
        EXPECT_EQ(quota, 1);
    });
}

TEST(PhysicalBuffers, NoQuotaSleepsOnlyWhenThePoolIsEmpty)
{
    schedtest::run(2, [] {
        pbuf_setup();
        static std::atomic<int> done;
        static buf *got;
        done = 0;
        got = nullptr;
        std::vector<buf *> taken;
        for (int i = 0; i < kBuffers; i++) {
            taken.push_back(getpbuf(nullptr));
        }
        thread *td = schedtest::spawn(
            [](void *) {
                got = getpbuf(nullptr);
                done++;
                relpbuf(got, nullptr);
                done++;
            },
            nullptr, 1, "pbufw");
        ASSERT_NE(td, nullptr);
        EXPECT_TRUE(schedtest::wait_until(
            [&] {
                const char *w = std::atomic_ref<const char *>(td->td_wmesg).load();
                return w != nullptr && std::string(w) == "wswbuf1";
            },
            500));
        EXPECT_EQ(bswneeded, 1);
        buf *last = taken.back();
        taken.pop_back();
        relpbuf(last, nullptr);
        schedtest::wait_count(&done, 2, 2000);
        EXPECT_EQ(got, last);
        EXPECT_EQ(bswneeded, 0);
        for (buf *bp : taken) {
            relpbuf(bp, nullptr);
        }
    });
}

} // namespace
