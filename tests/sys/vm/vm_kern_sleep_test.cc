// Kernel memory that waits: kmem_alloc_wait asleep until another thread frees room in its map,
// a waiting kmem_malloc asleep until pages are freed, and a fault on the kernel map that finds no
// free page waiting for one and retrying. Run with the scheduler on one CPU, in virtual time.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <vector>

#include "sys/sys/malloc.h"
#include "sys/sys/synch.h"
#include "sys/vm/vm_fault.h"
#include "sys/vm/vm_kern.h"
#include "sys/vm/vm_map.h"
#include "sys/vm/vm_object.h"
#include "sys/vm/vm_page.h"
#include "sys/vm/vmspace.h"
#include "tests/sys/kern/sched/sched_test_util.h"

namespace {

using namespace torva;

bool asleep_on(const thread *td, const char *wmesg)
{
    const char *w = td->td_wmesg;
    return w != nullptr && std::strcmp(w, wmesg) == 0;
}

// Every free page, taken so that the next allocation finds none.
struct hoard {
    std::vector<vm_page *> pages;
    hoard()
    {
        while (vm_page *m = vm_page_alloc(nullptr, 0, VM_ALLOC_INTERRUPT | VM_ALLOC_NOOBJ)) {
            pages.push_back(m);
        }
    }
    // Gives n pages back (all when n is negative).
    void release(int n = -1)
    {
        mtx_lock(&vm_page_queue_mtx);
        while (!pages.empty() && n-- != 0) {
            vm_page_free(pages.back());
            pages.pop_back();
        }
        mtx_unlock(&vm_page_queue_mtx);
    }
    ~hoard() { release(); }
};

// A request for kernel memory made by a thread of its own, so that the test can watch it sleep.
struct request {
    vm_map *map = nullptr;
    uint32_t size = 0;
    std::atomic<int> go{0};
    std::atomic<int> done{0};
    uint32_t result = 0;
};

void alloc_wait_body(void *arg)
{
    auto *r = static_cast<request *>(arg);
    r->result = kmem_alloc_wait(r->map, r->size);
    r->done = 1;
}

TEST(KernelMemorySleep, AllocWaitSleepsUntilAnotherThreadFreesRoom)
{
    schedtest::run(1, [] {
        // A pageable submap of two pages, as the exec and pipe submaps are.
        uint32_t lo = 0;
        uint32_t hi = 0;
        vm_map *map = kmem_suballoc(kernel_map, &lo, &hi, 2 * PAGE_SIZE);
        uint32_t whole = kmem_alloc_wait(map, 2 * PAGE_SIZE);
        ASSERT_EQ(whole, lo);

        request r;
        r.map = map;
        r.size = PAGE_SIZE;
        thread *td = schedtest::spawn(alloc_wait_body, &r, 0, "kmawaiter");
        ASSERT_NE(td, nullptr);
        ASSERT_TRUE(schedtest::wait_until([&] { return asleep_on(td, "vmmaps"); }, 100));
        EXPECT_EQ(map->needs_wakeup, 1u);
        EXPECT_EQ(r.done.load(), 0);

        // A free without the wake-up leaves it asleep; the waking free lets it have the room.
        kmem_free_wakeup(map, whole + PAGE_SIZE, PAGE_SIZE);
        schedtest::wait_count(&r.done, 1, 100);
        EXPECT_EQ(r.result, whole + PAGE_SIZE);
        EXPECT_EQ(map->needs_wakeup, 0u);
        // Wired and zero-filled when it is handed out.
        EXPECT_TRUE(kva_is_mapped(r.result));
        EXPECT_EQ(static_cast<uint8_t *>(kva_ptr(r.result))[100], 0);
        kmem_free_wakeup(map, whole, 2 * PAGE_SIZE);
        EXPECT_EQ(map->nentries, 0);
    });
}

void malloc_wait_body(void *arg)
{
    auto *r = static_cast<request *>(arg);
    while (r->go.load() == 0) {
        tsleep(&r->go, 0, "go", 1);
    }
    r->result = kmem_malloc(r->map, r->size, M_WAITOK | M_ZERO);
    r->done = 1;
}

TEST(KernelMemorySleep, WaitingMallocSleepsForPagesAndKeepsItsRange)
{
    schedtest::run(1, [] {
        request r;
        r.map = kmem_map;
        r.size = 2 * PAGE_SIZE;
        // The thread (and its stack) is made while memory lasts.
        thread *td = schedtest::spawn(malloc_wait_body, &r, 0, "kmwaiter");
        ASSERT_NE(td, nullptr);
        int entries = 0;
        {
            hoard h;
            ASSERT_EQ(cnt.v_free_count, 0u);
            uint32_t used = kmem_map->size;
            uint32_t resident = kmem_object->resident_page_count;
            r.go = 1;
            ASSERT_TRUE(schedtest::wait_until([&] { return asleep_on(td, "vmwait"); }, 100));
            // Its range is in the map while it waits.
            EXPECT_EQ(kmem_map->size, used + 2 * PAGE_SIZE);
            entries = kmem_map->nentries;
            EXPECT_EQ(r.done.load(), 0);
            // One page is not enough: it takes it and waits for the second.
            h.release(1);
            ASSERT_TRUE(schedtest::wait_until(
                [&] {
                    return kmem_object->resident_page_count == resident + 1 &&
                           asleep_on(td, "vmwait");
                },
                100));
            EXPECT_EQ(r.done.load(), 0);
        }
        schedtest::wait_count(&r.done, 1, 100);
        ASSERT_NE(r.result, 0u);
        EXPECT_LE(kmem_map->nentries, entries);
        vm_map_entry *entry = nullptr;
        vm_map_lock(kmem_map);
        ASSERT_EQ(vm_map_lookup_entry(kmem_map, r.result, &entry), 1);
        vm_map_unlock(kmem_map);
        EXPECT_EQ(entry->object, kmem_object);
        EXPECT_EQ(entry->wired_count, 1);
        for (uint32_t off = 0; off < r.size; off += PAGE_SIZE) {
            EXPECT_TRUE(kva_is_mapped(r.result + off));
        }
        EXPECT_EQ(static_cast<uint8_t *>(kva_ptr(r.result))[r.size - 1], 0);
        kmem_free(kmem_map, r.result, r.size);
    });
}

struct fault_request {
    uint32_t va = 0;
    std::atomic<int> go{0};
    std::atomic<int> done{0};
    int result = -1;
};

// A page of a user space faulted in and dropped again: the physical map's reverse-mapping zone
// has a slab from then on, so entering the kernel map's page below takes no memory of its own.
void warm_pv_entries()
{
    constexpr uint32_t va = 0x10000000;
    vmspace *vm = vmspace_alloc(0, 0x80000000);
    uint32_t at = va;
    ASSERT_EQ(vm_map_find(&vm->vm_map, nullptr, 0, &at, PAGE_SIZE, false, VMP_ALL, VMP_ALL, 0),
              VMR_OK);
    ASSERT_EQ(vm_fault(&vm->vm_map, va, VMP_READ | VMP_WRITE, 0), VMR_OK);
    vm_map_remove(&vm->vm_map, 0, 0x80000000);
    vmspace_free(vm);
}

void fault_body(void *arg)
{
    auto *f = static_cast<fault_request *>(arg);
    while (f->go.load() == 0) {
        tsleep(&f->go, 0, "go", 1);
    }
    f->result = vm_fault(kernel_map, f->va, VMP_READ | VMP_WRITE, 0);
    f->done = 1;
}

TEST(KernelMemorySleep, KernelMapFaultWithoutFreePagesWaitsAndRetries)
{
    schedtest::run(1, [] {
        // A kernel-map range over an object with no page yet.
        vm_object *object = vm_object_allocate(OBJT_DEFAULT, 1);
        fault_request f;
        vm_map_lock(kernel_map);
        ASSERT_EQ(vm_map_findspace(kernel_map, vm_map_min(kernel_map), PAGE_SIZE, &f.va), 0);
        ASSERT_EQ(vm_map_insert(kernel_map, object, 0, f.va, f.va + PAGE_SIZE, VMP_ALL, VMP_ALL,
                                0),
                  VMR_OK);
        vm_map_unlock(kernel_map);

        warm_pv_entries();
        thread *td = schedtest::spawn(fault_body, &f, 0, "faulter");
        ASSERT_NE(td, nullptr);
        {
            hoard h;
            f.go = 1;
            ASSERT_TRUE(schedtest::wait_until([&] { return asleep_on(td, "pfault"); }, 100));
            EXPECT_EQ(f.done.load(), 0);
            EXPECT_EQ(object->resident_page_count, 0u);
            h.release(1);
            schedtest::wait_count(&f.done, 1, 100);
        }
        EXPECT_EQ(f.result, VMR_OK);
        ASSERT_TRUE(kva_is_mapped(f.va));
        EXPECT_EQ(object->resident_page_count, 1u);
        EXPECT_EQ(static_cast<uint8_t *>(kva_ptr(f.va))[PAGE_SIZE - 1], 0);
        vm_map_remove(kernel_map, f.va, f.va + PAGE_SIZE);
    });
}

} // namespace
