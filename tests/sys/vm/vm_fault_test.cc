// Page faults on real maps and objects: zero fill, copy-on-write (copied once, or the page moved
// up when nothing else sees the backing object), the refusals, wiring, clustered reads with the
// pre-mapping of neighbours, and the copy of a wired entry at fork.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "sys/kern/subr_param.h"
#include "sys/mips/octeon/octeon_machdep.h"
#include "sys/sys/proc.h"
#include "sys/vm/vm_fault.h"
#include "sys/vm/vm_kern.h"
#include "sys/vm/vm_map.h"
#include "sys/vm/vm_object.h"
#include "sys/vm/vm_page.h"
#include "sys/vm/uma.h"
#include "sys/vm/vm_pager.h"
#include "sys/vm/vmspace.h"
#include "tests/sys/vm/vm_test_util.h"

namespace {

using namespace torva;
using vmtest::run_booted;

constexpr uint32_t USER_END = 0x80000000;
constexpr uint32_t BASE = 0x10000000; // where the tests map their entries

uint32_t page_va(int n)
{
    return BASE + static_cast<uint32_t>(n) * PAGE_SIZE;
}

// A user address space of the running CPU's process: its map, the physical map behind it.
struct space {
    vmspace *vm = nullptr;
    vm_map *map = nullptr;

    space()
    {
        if (mapzone == nullptr) {
            vm_map_startup();
        }
        proc *p = curthread->td_proc;
        if (p->p_mtx.lock_object.lo_name == nullptr) {
            mtx_init(&p->p_mtx, "process lock", nullptr, MTX_DEF);
        }
        vm = new_space();
        map = &vm->vm_map;
        p->p_vmspace = vm;
    }
    ~space()
    {
        curthread->td_proc->p_vmspace = nullptr;
        free_space(vm);
    }

    static vmspace *new_space()
    {
        vmspace *vm = vmspace_alloc(0, USER_END);
        if (vm->vm_map.pmap == nullptr) {
            vm_map_init(&vm->vm_map, 0, USER_END);
            vm->vm_map.pmap = vmspace_pmap(vm);
        }
        return vm;
    }
    static void free_space(vmspace *vm)
    {
        // The entries go first: their objects own the pages the physical map still maps.
        vm_map_remove(&vm->vm_map, 0, USER_END);
        vmspace_free(vm);
    }
    space(const space &) = delete;
    space &operator=(const space &) = delete;

    pmap *pm() { return vm_map_pmap(map); }

    // Inserts [start, start + pages) over the object (its reference goes to the entry).
    vm_map_entry *insert(vm_object *object, uint64_t offset, uint32_t start, int pages,
                         uint8_t prot, uint8_t max, int cow)
    {
        vm_map_lock(map);
        int rv = vm_map_insert(map, object, offset, start,
                               start + static_cast<uint32_t>(pages) * PAGE_SIZE, prot, max, cow);
        vm_map_entry *entry = nullptr;
        if (rv == VMR_OK) {
            vm_map_lookup_entry(map, start, &entry);
        }
        vm_map_unlock(map);
        EXPECT_EQ(rv, VMR_OK);
        return entry;
    }

    vm_map_entry *entry_at(uint32_t va)
    {
        vm_map_entry *entry = nullptr;
        vm_map_lock(map);
        bool found = vm_map_lookup_entry(map, va, &entry) != 0;
        vm_map_unlock(map);
        return found ? entry : nullptr;
    }

    // The page mapped at va, or null.
    vm_page *mapped(uint32_t va)
    {
        uint64_t pa = pmap_extract(pm(), va);
        return pa != 0 ? PHYS_TO_VM_PAGE(pa) : nullptr;
    }
    bool writable(uint32_t va)
    {
        uint32_t *pte = pmap_pte(pm(), va);
        return pte != nullptr && (*pte & PTE_V) != 0 && (*pte & PTE_RO) == 0;
    }
};

uint8_t *bytes(vm_page *m)
{
    return static_cast<uint8_t *>(phys_ptr(VM_PAGE_TO_PHYS(m)));
}

// Gives the object a resident, valid page at pindex filled with fill.
vm_page *put_page(vm_object *object, uint64_t pindex, uint8_t fill)
{
    VM_OBJECT_LOCK(object);
    vm_page *m = vm_page_alloc(object, pindex, VM_ALLOC_NORMAL);
    EXPECT_NE(m, nullptr);
    std::memset(bytes(m), fill, PAGE_SIZE);
    m->valid_bits = VM_PAGE_BITS_ALL;
    vm_page_wakeup(m);
    mtx_lock(&vm_page_queue_mtx);
    vm_page_activate(m);
    mtx_unlock(&vm_page_queue_mtx);
    VM_OBJECT_UNLOCK(object);
    return m;
}

vm_page *resident(vm_object *object, uint64_t pindex)
{
    VM_OBJECT_LOCK(object);
    vm_page *m = vm_page_lookup(object, pindex);
    VM_OBJECT_UNLOCK(object);
    return m;
}

TEST(PageFault, ZeroFillMapsAZeroedPageOnce)
{
    run_booted(1, [] {
        space s;
        vm_map_entry *entry = s.insert(nullptr, 0, BASE, 4, VMP_ALL, VMP_ALL, 0);
        ASSERT_NE(entry, nullptr);
        uint32_t faults = cnt.v_vm_faults;
        uint32_t zfod = cnt.v_zfod;

        ASSERT_EQ(vm_fault(s.map, page_va(1), VMP_READ, 0), VMR_OK);
        // The look-up gave the entry its object; the page sits at the entry's index.
        ASSERT_NE(entry->object, nullptr);
        vm_page *m = resident(entry->object, 1);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(s.mapped(page_va(1)), m);
        EXPECT_EQ(m->valid_bits, VM_PAGE_BITS_ALL);
        EXPECT_EQ((m->flags & PG_BUSY), 0);
        EXPECT_EQ(m->queue, PQ_ACTIVE);
        for (uint32_t i = 0; i < PAGE_SIZE; i++) {
            ASSERT_EQ(bytes(m)[i], 0) << i;
        }
        EXPECT_EQ(cnt.v_zfod, zfod + 1);

        // A write to the same page finds it: no second zero fill, and now it is writable.
        std::memset(bytes(m), 0x5a, 16);
        ASSERT_EQ(vm_fault(s.map, page_va(1), VMP_WRITE, VMF_DIRTY), VMR_OK);
        EXPECT_EQ(s.mapped(page_va(1)), m);
        EXPECT_TRUE(s.writable(page_va(1)));
        EXPECT_EQ(bytes(m)[0], 0x5a);
        EXPECT_EQ(m->dirty_bits, VM_PAGE_BITS_ALL);
        EXPECT_NE((m->flags & PG_WRITEMAPPED), 0);
        EXPECT_EQ(cnt.v_zfod, zfod + 1);
        EXPECT_EQ(cnt.v_vm_faults, faults + 2);
        // Nothing else of the entry was made.
        EXPECT_EQ(entry->object->resident_page_count, 1u);
    });
}

// A private mapping of an object with content: reads map the object's page read-only; the first
// write gives the top object a page of its own with the same bytes; the next write finds it there.
// When the backing object has no other user, the page is moved up instead of copied.
TEST(PageFault, CopyOnWriteCopiesOnceOrMovesTheOnlyCopy)
{
    struct tcase {
        const char *name;
        bool backing_shared; // someone else holds the backing object when the page is written
    };
    const tcase cases[] = {{"shared backing object", true}, {"sole backing object", false}};
    run_booted(1, [&] {
        for (const tcase &c : cases) {
            SCOPED_TRACE(c.name);
            space s;
            vm_object *backing = vm_object_allocate(OBJT_DEFAULT, 4);
            vm_page *orig0 = put_page(backing, 0, 0x11);
            vm_page *orig1 = put_page(backing, 1, 0x22);
            vm_object_reference(backing); // the test's own, so that the first write must copy
            vm_map_entry *entry = s.insert(backing, 0, BASE, 4, VMP_ALL, VMP_ALL,
                                           INS_COPY_ON_WRITE);
            ASSERT_NE(entry, nullptr);

            // A read maps the backing page, read-only, and makes no shadow.
            ASSERT_EQ(vm_fault(s.map, page_va(0), VMP_READ, 0), VMR_OK);
            EXPECT_EQ(s.mapped(page_va(0)), orig0);
            EXPECT_FALSE(s.writable(page_va(0)));
            EXPECT_EQ(entry->object, backing);

            // The first write interposes a shadow and copies the page into it.
            uint32_t cow = cnt.v_cow_faults;
            uint32_t optim = cnt.v_cow_optim;
            ASSERT_EQ(vm_fault(s.map, page_va(0), VMP_WRITE, 0), VMR_OK);
            vm_object *top = entry->object;
            ASSERT_NE(top, backing);
            EXPECT_EQ(top->backing_object, backing);
            vm_page *copy = resident(top, 0);
            ASSERT_NE(copy, nullptr);
            EXPECT_NE(copy, orig0);
            EXPECT_EQ(s.mapped(page_va(0)), copy);
            EXPECT_TRUE(s.writable(page_va(0)));
            EXPECT_EQ(bytes(copy)[100], 0x11);
            EXPECT_EQ(resident(backing, 0), orig0);
            EXPECT_EQ(cnt.v_cow_faults, cow + 1);
            EXPECT_EQ(cnt.v_cow_optim, optim);

            // Written through the mapping, then faulted again: found in the top object.
            bytes(copy)[100] = 0x99;
            pmap_remove(s.pm(), page_va(0), page_va(1));
            ASSERT_EQ(vm_fault(s.map, page_va(0), VMP_WRITE, 0), VMR_OK);
            EXPECT_EQ(s.mapped(page_va(0)), copy);
            EXPECT_EQ(bytes(copy)[100], 0x99);
            EXPECT_EQ(bytes(orig0)[100], 0x11);
            EXPECT_EQ(cnt.v_cow_faults, cow + 1);

            // The second page: copied while the test still holds the backing object, moved
            // when the shadow is its only user. (Dropping the reference through
            // vm_object_deallocate would collapse the chain at once; the state the fault meets
            // is the one left when a collapse could not run while the other user went away.)
            if (!c.backing_shared) {
                VM_OBJECT_LOCK(backing);
                backing->ref_count--;
                VM_OBJECT_UNLOCK(backing);
                ASSERT_EQ(backing->ref_count, 1u);
                ASSERT_EQ(backing->shadow_count, 1u);
            }
            ASSERT_EQ(vm_fault(s.map, page_va(1), VMP_WRITE, 0), VMR_OK);
            vm_page *second = resident(top, 1);
            ASSERT_NE(second, nullptr);
            EXPECT_EQ(bytes(second)[7], 0x22);
            EXPECT_EQ(s.mapped(page_va(1)), second);
            EXPECT_EQ(cnt.v_cow_faults, cow + 2);
            if (c.backing_shared) {
                EXPECT_NE(second, orig1);
                EXPECT_EQ(resident(backing, 1), orig1);
                EXPECT_EQ(cnt.v_cow_optim, optim);
                vm_object_deallocate(backing);
            } else {
                EXPECT_EQ(second, orig1);
                EXPECT_EQ(resident(backing, 1), nullptr);
                EXPECT_EQ(cnt.v_cow_optim, optim + 1);
            }
        }
    });
}

// Faults that do not map anything.
TEST(PageFault, RefusedAndIgnoredFaults)
{
    struct tcase {
        const char *name;
        int object_pages; // the entry's object (0: anonymous)
        int entry_pages;
        uint8_t prot;
        int cow;
        int page; // faulted page of the entry
        int fault_type;
        int result;
    };
    const tcase cases[] = {
        {"index equal to the object's size", 2, 3, VMP_ALL, 0, 2, VMP_READ, VMR_PROT_FAILURE},
        {"index beyond the object's size", 2, 4, VMP_ALL, 0, 3, VMP_READ, VMR_PROT_FAILURE},
        {"last page of the object", 2, 3, VMP_ALL, 0, 1, VMP_READ, VMR_OK},
        {"write to a read-only entry", 0, 2, VMP_READ, 0, 0, VMP_WRITE, VMR_PROT_FAILURE},
        {"execute without execute", 0, 2, VMP_READ | VMP_WRITE, 0, 0, VMP_EXECUTE,
         VMR_PROT_FAILURE},
        {"fault-ignored entry", 0, 2, VMP_ALL, INS_FAULT_IGNORED, 1, VMP_WRITE, VMR_OK},
    };
    run_booted(1, [&] {
        for (const tcase &c : cases) {
            SCOPED_TRACE(c.name);
            space s;
            vm_object *object = c.object_pages != 0
                                    ? vm_object_allocate(OBJT_DEFAULT, c.object_pages)
                                    : nullptr;
            vm_map_entry *entry = s.insert(object, 0, BASE, c.entry_pages, c.prot, VMP_ALL,
                                           c.cow);
            ASSERT_NE(entry, nullptr);
            uint32_t free_pages = cnt.v_free_count;
            EXPECT_EQ(vm_fault(s.map, page_va(c.page), c.fault_type, 0), c.result);
            if (c.result != VMR_OK || (c.cow & INS_FAULT_IGNORED) != 0) {
                EXPECT_EQ(s.mapped(page_va(c.page)), nullptr);
                if (entry->object != nullptr) {
                    EXPECT_EQ(entry->object->resident_page_count, 0u);
                }
                EXPECT_GE(cnt.v_free_count, free_pages - 1); // at most a page-table page
            } else {
                EXPECT_NE(s.mapped(page_va(c.page)), nullptr);
            }
        }
    });
}

TEST(PageFault, UnmappedAddressIsBadAfterOneGrowthAttempt)
{
    run_booted(1, [] {
        space s;
        s.insert(nullptr, 0, BASE, 2, VMP_ALL, VMP_ALL, 0);
        EXPECT_EQ(vm_fault(s.map, page_va(8), VMP_READ, 0), VMR_BAD_ADDRESS);
        EXPECT_EQ(s.mapped(page_va(8)), nullptr);
    });
}

// A grow-down stack: a fault just below the mapped part grows it once and succeeds; one beyond
// what the stack may ever grow to fails.
TEST(PageFault, FaultBelowAStackGrowsIt)
{
    run_booted(1, [] {
        space s;
        constexpr uint32_t top = 0x7f000000;
        constexpr uint32_t max_size = 64 * PAGE_SIZE;
        constexpr uint32_t bottom = top - max_size;
        int32_t old_sgrowsiz = sgrowsiz;
        sgrowsiz = 4 * PAGE_SIZE;
        ASSERT_EQ(vm_map_stack(s.map, bottom, max_size, VMP_READ | VMP_WRITE, VMP_ALL,
                               INS_GROWS_DOWN),
                  VMR_OK);
        vm_map_entry *stack = nullptr;
        vm_map_lock(s.map);
        vm_map_lookup_entry(s.map, top - 1, &stack);
        vm_map_unlock(s.map);
        ASSERT_NE(stack, nullptr);
        uint32_t low = stack->start;
        ASSERT_GT(low, bottom);

        uint32_t va = low - PAGE_SIZE;
        ASSERT_EQ(vm_fault(s.map, va, VMP_WRITE, 0), VMR_OK);
        EXPECT_NE(s.mapped(va), nullptr);
        vm_map_entry *grown = s.entry_at(va);
        ASSERT_NE(grown, nullptr);
        EXPECT_LE(grown->start, va);

        EXPECT_EQ(grown->start, low - sgrowsiz);

        // Below what the stack may ever grow to the growth fails, and so does the fault.
        EXPECT_EQ(vm_fault(s.map, bottom - 16 * PAGE_SIZE, VMP_WRITE, 0), VMR_FAILURE);
        EXPECT_EQ(s.mapped(bottom - 16 * PAGE_SIZE), nullptr);
        sgrowsiz = old_sgrowsiz;
    });
}

// A user wiring of a private read-only mapping: the page is wired and mapped read-only, and the
// entry can never be made writable again (write leaves its maximum protection).
TEST(PageFault, UserWiringOfAReadOnlyPrivateMapping)
{
    run_booted(1, [] {
        space s;
        vm_object *backing = vm_object_allocate(OBJT_DEFAULT, 2);
        put_page(backing, 0, 0x33);
        vm_map_entry *entry = s.insert(backing, 0, BASE, 2, VMP_READ, VMP_ALL,
                                       INS_COPY_ON_WRITE);
        ASSERT_NE(entry, nullptr);
        // As the map's user wiring marks the entry before it faults the pages in.
        entry->entry_flags |= ENT_USER_WIRED;
        entry->wired_count = 1;

        ASSERT_EQ(vm_fault(s.map, page_va(0), VMP_READ | VMP_WRITE, VMF_USER_WIRE), VMR_OK);
        EXPECT_EQ(entry->max_protection & VMP_WRITE, 0);
        EXPECT_EQ(entry->protection, VMP_READ);
        vm_page *m = s.mapped(page_va(0));
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(bytes(m)[5], 0x33);
        EXPECT_FALSE(s.writable(page_va(0)));
        EXPECT_EQ(m->wire_count, 1);
        EXPECT_EQ(vm_map_protect(s.map, BASE, page_va(2), VMP_READ | VMP_WRITE, false),
                  VMR_PROT_FAILURE);

        vm_fault_unwire(s.map, BASE, page_va(1), 0);
        EXPECT_EQ(m->wire_count, 0);
        entry->wired_count = 0;
        entry->entry_flags &= ~ENT_USER_WIRED;
    });
}

// Wiring a range faults every page in and wires it; a failure part-way unwires what was done.
TEST(PageFault, WireRangeAndUnwindOnFailure)
{
    run_booted(1, [] {
        space s;
        vm_map_entry *entry = s.insert(nullptr, 0, BASE, 3, VMP_ALL, VMP_ALL, 0);
        ASSERT_NE(entry, nullptr);
        entry->wired_count = 1;
        ASSERT_EQ(vm_fault_wire(s.map, BASE, page_va(3), 0, 0), VMR_OK);
        // (The physical map's page-table page is wired too.)
        uint32_t wired = cnt.v_wire_count - 3;
        for (int i = 0; i < 3; i++) {
            vm_page *m = s.mapped(page_va(i));
            ASSERT_NE(m, nullptr);
            EXPECT_EQ(m->wire_count, 1);
            EXPECT_TRUE(s.writable(page_va(i)));
        }
        vm_fault_unwire(s.map, BASE, page_va(3), 0);
        EXPECT_EQ(cnt.v_wire_count, wired);
        EXPECT_EQ(s.mapped(page_va(0))->queue, PQ_ACTIVE);

        // Past the entry's end there is nothing to fault: the pages done are unwired again.
        ASSERT_EQ(vm_fault_wire(s.map, BASE, page_va(5), 0, 0), VMR_BAD_ADDRESS);
        EXPECT_EQ(cnt.v_wire_count, wired);
        for (int i = 0; i < 3; i++) {
            EXPECT_EQ(s.mapped(page_va(i))->wire_count, 0);
        }
        entry->wired_count = 0;
    });
}

// Pages of an object with a pager are read in clusters around the fault, as far as the entry
// and the pager allow; resident neighbours are then mapped without faults of their own.
TEST(PageFault, ClusteredReadAndPremappedNeighbours)
{
    run_booted(1, [] {
        space s;
        constexpr int pages = 64;
        vm_object *object =
            vm_pager_allocate(OBJT_PHYS, nullptr, pages * PAGE_SIZE, VMP_ALL, 0);
        ASSERT_NE(object, nullptr);
        vm_map_entry *entry = s.insert(object, 0, BASE, pages, VMP_ALL, VMP_ALL, 0);
        ASSERT_NE(entry, nullptr);

        // Page 20: 7 pages behind and 8 ahead, 16 in all, in one pager call.
        ASSERT_EQ(vm_fault(s.map, page_va(20), VMP_READ, 0), VMR_OK);
        EXPECT_EQ(object->resident_page_count, 16u);
        for (int i = 0; i < pages; i++) {
            EXPECT_EQ(resident(object, i) != nullptr, i >= 13 && i <= 28) << i;
        }
        EXPECT_EQ(entry->last_read_index, 20u + 16 - 7);
        // The eight neighbours within four pages were mapped too, and nothing farther.
        for (int i = 12; i <= 29; i++) {
            EXPECT_EQ(s.mapped(page_va(i)) != nullptr, i >= 16 && i <= 24) << i;
        }
        EXPECT_EQ(s.mapped(page_va(20)), resident(object, 20));

        // A fault where the last read ended is sequential: all 16 pages ahead.
        ASSERT_EQ(vm_fault(s.map, page_va(29), VMP_READ, 0), VMR_OK);
        EXPECT_EQ(object->resident_page_count, 32u);
        EXPECT_NE(resident(object, 44), nullptr);
        EXPECT_EQ(resident(object, 45), nullptr);

        // Near the entry's start and end the cluster stops at the entry.
        ASSERT_EQ(vm_fault(s.map, page_va(62), VMP_READ, 0), VMR_OK);
        EXPECT_NE(resident(object, 63), nullptr);
        EXPECT_NE(resident(object, 55), nullptr);
        EXPECT_EQ(resident(object, 54), nullptr);
    });
}

// ---- a recording pager, installed in the swap pager's empty slot -------------------------------

struct pager_call {
    uint64_t first; // index of the first page handed over
    int count;
    int reqpage;
    bool operator==(const pager_call &) const = default;
};

std::vector<pager_call> pager_calls;
int pager_result = VM_PAGER_OK;
int pager_before = -1; // what haspage reports around a page (-1: up to the object's ends)
int pager_after = -1;

// The byte every page the recording pager reads holds.
uint8_t pager_byte(uint64_t pindex)
{
    return static_cast<uint8_t>(0x80 | (pindex & 0x7f));
}

vm_object *recording_alloc(void *, uint64_t size, int, uint64_t offset)
{
    return vm_object_allocate(OBJT_SWAP, (offset + size + PAGE_SIZE - 1) / PAGE_SIZE);
}

void recording_dealloc(vm_object *) {}

// Reads every page handed over (a failure frees all but the requested one, which the fault
// handler frees); the requested page stays busy for the caller, the others are woken.
int recording_getpages(vm_object *object, vm_page **pages, int count, int reqpage)
{
    VM_OBJECT_LOCK_ASSERT(object, MA_OWNED);
    pager_calls.push_back({pages[0]->pindex, count, reqpage});
    mtx_lock(&vm_page_queue_mtx);
    for (int i = 0; i < count; i++) {
        vm_page *m = pages[i];
        if (pager_result == VM_PAGER_OK) {
            std::memset(bytes(m), pager_byte(m->pindex), PAGE_SIZE);
            m->valid_bits = VM_PAGE_BITS_ALL;
        }
        if (i == reqpage) {
            continue;
        }
        if (pager_result == VM_PAGER_OK) {
            vm_page_activate(m);
            vm_page_wakeup(m);
        } else {
            vm_page_free(m);
        }
    }
    mtx_unlock(&vm_page_queue_mtx);
    return pager_result;
}

void recording_putpages(vm_object *, vm_page **, int count, int, int *rtvals)
{
    for (int i = 0; i < count; i++) {
        rtvals[i] = VM_PAGER_FAIL;
    }
}

bool recording_haspage(vm_object *object, uint64_t pindex, int *before, int *after)
{
    if (before != nullptr) {
        *before = pager_before >= 0 ? pager_before : static_cast<int>(pindex);
    }
    if (after != nullptr) {
        *after = pager_after >= 0 ? pager_after : static_cast<int>(object->size - 1 - pindex);
    }
    return true;
}

constexpr pagerops recordingpagerops = {
    nullptr,           recording_alloc,   recording_dealloc, recording_getpages,
    recording_putpages, recording_haspage, nullptr,
};

// Installs the recording pager for the test's lifetime.
struct recording_pager {
    recording_pager()
    {
        pager_calls.clear();
        pager_result = VM_PAGER_OK;
        pager_before = -1;
        pager_after = -1;
        EXPECT_TRUE(vm_pager_test_hook_install(OBJT_SWAP, &recordingpagerops));
    }
    ~recording_pager() { EXPECT_TRUE(vm_pager_test_hook_install(OBJT_SWAP, nullptr)); }
    recording_pager(const recording_pager &) = delete;
    recording_pager &operator=(const recording_pager &) = delete;
};

TEST(PagerHook, OnlyEmptySlotsAndOnlyItsOwn)
{
    run_booted(1, [] {
        EXPECT_FALSE(vm_pager_test_hook_install(OBJT_DEFAULT, &recordingpagerops));
        EXPECT_FALSE(vm_pager_test_hook_install(OBJT_PHYS, nullptr));
        EXPECT_FALSE(vm_pager_test_hook_install(OBJT_VNODE, &recordingpagerops));
        EXPECT_FALSE(vm_pager_test_hook_install(OBJT_SWAP, nullptr));
        EXPECT_FALSE(vm_pager_test_hook_install(PAGERTAB_SIZE, &recordingpagerops));
        ASSERT_TRUE(vm_pager_test_hook_install(OBJT_SWAP, &recordingpagerops));
        EXPECT_FALSE(vm_pager_test_hook_install(OBJT_SWAP, &recordingpagerops));
        EXPECT_TRUE(vm_pager_test_hook_install(OBJT_SWAP, nullptr));
        EXPECT_EQ(pagertab[OBJT_SWAP], nullptr);
    });
}

// What one fault asks of the pager: at most 7 pages behind and 8 ahead (16 in all), fewer where
// the entry, the pager or resident pages end the cluster; a fault where the last read ended
// reads the whole window ahead. Each page read holds the pager's bytes.
TEST(PageFault, ReadAroundSeenThroughARecordingPager)
{
    struct tcase {
        const char *name;
        int entry_pages;
        int resident;     // a page already in the object (-1: none)
        int before, after; // what the pager says it has around a page (-1: everything)
        std::vector<int> faults;
        std::vector<pager_call> calls;
    };
    const tcase cases[] = {
        {"mid-entry", 64, -1, -1, -1, {20}, {{13, 16, 7}}},
        {"sequential after the first read", 64, -1, -1, -1, {20, 29}, {{13, 16, 7}, {29, 16, 0}}},
        // (An entry's last read starts at index 0, so a fault this near the start counts as
        // sequential: nothing behind, the whole window ahead.)
        {"near the entry's start", 64, -1, -1, -1, {2}, {{2, 11, 0}}},
        {"near the entry's end", 24, -1, -1, -1, {21}, {{14, 10, 7}}},
        {"the pager has two behind and one ahead", 64, -1, 2, 1, {20}, {{18, 4, 2}}},
        {"the pager has nothing around", 64, -1, 0, 0, {20}, {{20, 1, 0}}},
        {"a resident page ends the cluster behind", 64, 16, -1, -1, {20}, {{17, 12, 3}}},
        {"a resident page ends the cluster ahead", 64, 25, -1, -1, {20}, {{13, 12, 7}}},
    };
    run_booted(1, [&] {
        for (const tcase &c : cases) {
            SCOPED_TRACE(c.name);
            recording_pager rec;
            pager_before = c.before;
            pager_after = c.after;
            space s;
            vm_object *object =
                vm_pager_allocate(OBJT_SWAP, nullptr, 64 * PAGE_SIZE, VMP_ALL, 0);
            ASSERT_NE(object, nullptr);
            if (c.resident >= 0) {
                put_page(object, static_cast<uint64_t>(c.resident), 1);
            }
            vm_map_entry *entry = s.insert(object, 0, BASE, c.entry_pages, VMP_ALL, VMP_ALL, 0);
            ASSERT_NE(entry, nullptr);
            for (int f : c.faults) {
                ASSERT_EQ(vm_fault(s.map, page_va(f), VMP_READ, 0), VMR_OK);
                vm_page *m = s.mapped(page_va(f));
                ASSERT_NE(m, nullptr);
                EXPECT_EQ(bytes(m)[0], pager_byte(static_cast<uint64_t>(f)));
                EXPECT_EQ(bytes(m)[PAGE_SIZE - 1], pager_byte(static_cast<uint64_t>(f)));
            }
            EXPECT_EQ(pager_calls, c.calls);
            for (const pager_call &call : c.calls) {
                EXPECT_LE(call.count, 16);
                for (int i = 0; i < call.count; i++) {
                    vm_page *m = resident(object, call.first + static_cast<uint64_t>(i));
                    ASSERT_NE(m, nullptr) << call.first + i;
                    EXPECT_EQ(m->valid_bits, VM_PAGE_BITS_ALL);
                    EXPECT_EQ(m->flags & PG_BUSY, 0);
                    EXPECT_EQ(bytes(m)[9], pager_byte(m->pindex));
                }
            }
        }
    });
}

// After a fault, up to eight resident neighbours within four pages are mapped at once (without a
// fault or a pager call of their own); pages farther away, though read, wait for their fault.
TEST(PageFault, PremapsEightNeighboursSeenThroughARecordingPager)
{
    run_booted(1, [] {
        recording_pager rec;
        space s;
        vm_object *object = vm_pager_allocate(OBJT_SWAP, nullptr, 64 * PAGE_SIZE, VMP_ALL, 0);
        ASSERT_NE(object, nullptr);
        ASSERT_NE(s.insert(object, 0, BASE, 64, VMP_ALL, VMP_ALL, 0), nullptr);
        uint32_t faults = cnt.v_vm_faults;
        ASSERT_EQ(vm_fault(s.map, page_va(20), VMP_READ, 0), VMR_OK);
        ASSERT_EQ(pager_calls.size(), 1u);
        int premapped = 0;
        for (int i = 13; i <= 28; i++) {
            SCOPED_TRACE(i);
            vm_page *m = s.mapped(page_va(i));
            bool near = i >= 16 && i <= 24;
            EXPECT_EQ(m != nullptr, near);
            if (m != nullptr) {
                EXPECT_EQ(m, resident(object, static_cast<uint64_t>(i)));
                EXPECT_EQ(bytes(m)[0], pager_byte(static_cast<uint64_t>(i)));
                if (i != 20) {
                    EXPECT_FALSE(s.writable(page_va(i))) << "pre-mapped read-only";
                    premapped++;
                }
            }
        }
        EXPECT_EQ(premapped, 8);
        EXPECT_EQ(cnt.v_vm_faults, faults + 1);
        // A page read but not pre-mapped is found resident by its own fault: no pager call.
        ASSERT_EQ(vm_fault(s.map, page_va(13), VMP_READ, 0), VMR_OK);
        EXPECT_EQ(pager_calls.size(), 1u);
        EXPECT_EQ(s.mapped(page_va(13)), resident(object, 13));
    });
}

// A pager error in a user map fails the fault, says so, and leaves nothing behind.
TEST(PageFault, PagerErrorInAUserMapFailsTheFault)
{
    run_booted(1, [] {
        recording_pager rec;
        pager_result = VM_PAGER_ERROR;
        space s;
        vm_object *object = vm_pager_allocate(OBJT_SWAP, nullptr, 64 * PAGE_SIZE, VMP_ALL, 0);
        ASSERT_NE(object, nullptr);
        ASSERT_NE(s.insert(object, 0, BASE, 64, VMP_ALL, VMP_ALL, 0), nullptr);
        vmtest::console_capture cap;
        EXPECT_EQ(vm_fault(s.map, page_va(20), VMP_READ, 0), VMR_FAILURE);
        EXPECT_NE(cap.text.find("vm_fault: pager read error, pid "), std::string::npos);
        EXPECT_EQ(pager_calls.size(), 1u);
        EXPECT_EQ(s.mapped(page_va(20)), nullptr);
        EXPECT_EQ(object->resident_page_count, 0u);
    });
}

// In the kernel map a pager error does not fail the fault: it is said, and the page is taken as
// absent, so a zeroed page satisfies it.
TEST(PageFault, PagerErrorInTheKernelMapFallsThroughToAZeroPage)
{
    run_booted(1, [] {
        recording_pager rec;
        pager_result = VM_PAGER_ERROR;
        vm_object *object = vm_pager_allocate(OBJT_SWAP, nullptr, 64 * PAGE_SIZE, VMP_ALL, 0);
        ASSERT_NE(object, nullptr);
        uint32_t addr = VM_MIN_KERNEL_ADDRESS;
        ASSERT_EQ(vm_map_find(kernel_map, object, 0, &addr, 64 * PAGE_SIZE, true, VMP_ALL,
                              VMP_ALL, 0),
                  VMR_OK);
        vmtest::console_capture cap;
        uint32_t va = addr + 20 * PAGE_SIZE;
        EXPECT_EQ(vm_fault(kernel_map, va, VMP_READ, 0), VMR_OK);
        EXPECT_NE(cap.text.find("vm_fault: pager read error, pid "), std::string::npos);
        EXPECT_EQ(pager_calls.size(), 1u);
        uint64_t pa = pmap_kextract(va);
        ASSERT_NE(pa, 0u);
        vm_page *m = PHYS_TO_VM_PAGE(pa);
        for (int i = 0; i < static_cast<int>(PAGE_SIZE); i++) {
            ASSERT_EQ(bytes(m)[i], 0) << i;
        }
        EXPECT_EQ(vm_map_remove(kernel_map, addr, addr + 64 * PAGE_SIZE), VMR_OK);
    });
}

// Random access reads only the page; a wired fault maps no neighbours.
TEST(PageFault, RandomAccessAndWiringReadOnePage)
{
    struct tcase {
        const char *name;
        int advice;
        bool wire;
        unsigned resident;
        bool neighbours;
    };
    const tcase cases[] = {
        {"random advice", BEHAV_RANDOM, false, 1, false},
        {"wiring", BEHAV_NORMAL, true, 16, false},
    };
    run_booted(1, [&] {
        for (const tcase &c : cases) {
            SCOPED_TRACE(c.name);
            space s;
            vm_object *object = vm_pager_allocate(OBJT_PHYS, nullptr, 64 * PAGE_SIZE, VMP_ALL, 0);
            ASSERT_NE(object, nullptr);
            vm_map_entry *entry = s.insert(object, 0, BASE, 64, VMP_ALL, VMP_ALL, 0);
            ASSERT_NE(entry, nullptr);
            ASSERT_EQ(vm_map_madvise(s.map, BASE, page_va(64), c.advice), VMR_OK);
            if (c.wire) {
                entry->wired_count = 1;
            }
            ASSERT_EQ(vm_fault(s.map, page_va(20), VMP_READ,
                               c.wire ? VMF_CHANGE_WIRING : 0),
                      VMR_OK);
            EXPECT_EQ(object->resident_page_count, c.resident);
            EXPECT_EQ(s.mapped(page_va(19)) != nullptr, c.neighbours);
            if (c.wire) {
                EXPECT_EQ(s.mapped(page_va(20))->wire_count, 1);
                vm_fault_unwire(s.map, page_va(20), page_va(21), 0);
                entry->wired_count = 0;
            }
        }
    });
}

TEST(PageFault, FaultIgnoredAndBigTlbEntriesMapNothing)
{
    run_booted(1, [] {
        space s;
        vm_map_entry *entry = s.insert(nullptr, 0, BASE, 4, VMP_ALL, VMP_ALL, 0);
        ASSERT_NE(entry, nullptr);
        entry->entry_flags |= ENT_BTLB;
        proc *p = curthread->td_proc;
        p->p_flag2 |= 0x80; // a big-TLB process
        btlb_current_area = btlb_area{0x01000000, BASE, 4 * PAGE_SIZE};
        EXPECT_EQ(vm_fault(s.map, page_va(2), VMP_WRITE, 0), VMR_OK);
        EXPECT_EQ(s.mapped(page_va(2)), nullptr);
        // (The look-up gave the entry its object before the fault saw the flag.)
        ASSERT_NE(entry->object, nullptr);
        EXPECT_EQ(entry->object->resident_page_count, 0u);
        btlb_current_area = btlb_area{};
        p->p_flag2 &= ~0x80;
        entry->entry_flags &= ~ENT_BTLB;
    });
}

// At fork a wired private entry gets its own pages at once: copies of the source's, mapped with
// the entry's protection (a read-only entry whose maximum allows writing stays read-only).
TEST(PageFault, CopyOfAWiredEntry)
{
    struct {
        uint8_t prot;
        bool writable;
    } const cases[] = {{VMP_ALL, true}, {VMP_READ, false}};
    run_booted(1, [&cases] {
        for (auto const &c : cases) {
            space src;
            vm_object *backing = vm_object_allocate(OBJT_DEFAULT, 3);
            for (int i = 0; i < 3; i++) {
                put_page(backing, i, static_cast<uint8_t>(0x40 + i));
            }
            vm_map_entry *src_entry = src.insert(backing, 0, BASE, 3, c.prot, VMP_ALL, 0);
            ASSERT_NE(src_entry, nullptr);

            vmspace *dst_vm = space::new_space();
            vm_map *dst_map = &dst_vm->vm_map;
            vm_map_lock(dst_map);
            ASSERT_EQ(vm_map_insert(dst_map, nullptr, 0, BASE, page_va(3), c.prot, VMP_ALL, 0),
                      VMR_OK);
            vm_map_entry *dst_entry = nullptr;
            vm_map_lookup_entry(dst_map, BASE, &dst_entry);
            vm_map_unlock(dst_map);

            vm_fault_copy_entry(dst_map, src.map, dst_entry, src_entry);
            ASSERT_NE(dst_entry->object, nullptr);
            EXPECT_NE(dst_entry->object, backing);
            for (int i = 0; i < 3; i++) {
                vm_page *copy = resident(dst_entry->object, i);
                ASSERT_NE(copy, nullptr);
                EXPECT_NE(copy, resident(backing, i));
                EXPECT_EQ(bytes(copy)[11], 0x40 + i);
                EXPECT_EQ(PHYS_TO_VM_PAGE(pmap_extract(vmspace_pmap(dst_vm), page_va(i))), copy);
                uint32_t *pte = pmap_pte(vmspace_pmap(dst_vm), page_va(i));
                ASSERT_NE(pte, nullptr);
                EXPECT_EQ((*pte & PTE_RO) == 0, c.writable) << "prot " << int(c.prot);
                EXPECT_EQ(copy->queue, PQ_ACTIVE);
                EXPECT_EQ((copy->flags & PG_WRITEMAPPED) != 0, c.writable);
            }
            space::free_space(dst_vm);
        }
    });
}

using PageFaultDeathTest = ::testing::Test;

TEST(PageFaultDeathTest, NofaultEntryPanics)
{
    EXPECT_DEATH(run_booted(1,
                            [] {
                                space s;
                                s.insert(nullptr, 0, BASE, 1, VMP_ALL, VMP_ALL, INS_NOFAULT);
                                vm_fault(s.map, BASE, VMP_READ, 0);
                            }),
                 "vm_fault: fault on nofault entry, addr: 10000000");
}

} // namespace
