// Address spaces: the copy a forked child gets for each inheritance, the wired-entry copy, the
// segment and reservation accounting, the reference rules, sharers exiting, the debugger's
// printers, and random fork/write/exit runs checked against a byte model of every page.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "sys/mips/mips/pmap.h"
#include "sys/sys/proc.h"
#include "sys/vm/vm_fault.h"
#include "sys/vm/vm_kern.h"
#include "sys/vm/vm_map.h"
#include "sys/vm/vm_object.h"
#include "sys/vm/vm_page.h"
#include "sys/vm/vmspace.h"
#include "tests/sys/vm/vm_test_util.h"

namespace {

using namespace torva;

constexpr uint32_t USER_MAX = 0x80000000;

// Memory booted with the second VM step, and process 0's space for exiting processes.
void run_spaces(const std::function<void()> &body)
{
    vmtest::run_booted(1, [&] {
        if (mapentzone == nullptr) {
            vm_map_startup();
        }
        pmap_pinit0(vmspace_pmap(&vmspace0));
        vm_map_init(&vmspace0.vm_map, 0, USER_MAX);
        vmspace0.vm_map.pmap = vmspace_pmap(&vmspace0);
        vmspace0.vm_refcnt = 1;
        body();
    });
}

// Maps anonymous memory at [start, start + pages) with the inheritance.
void map_anon(vmspace *vm, uint32_t start, uint32_t pages, uint8_t inheritance, int cow = 0)
{
    vm_map *map = &vm->vm_map;
    uint32_t end = start + pages * PAGE_SIZE;
    vm_map_lock(map);
    ASSERT_EQ(vm_map_insert(map, nullptr, 0, start, end, VMP_ALL, VMP_ALL, cow), VMR_OK);
    vm_map_unlock(map);
    ASSERT_EQ(vm_map_inherit(map, start, end, inheritance), VMR_OK);
}

// Maps [start, start + pages) over a new object that holds a page at index 0 with every byte v,
// as a first touch leaves it; the page is entered in the space's page tables when enter is set.
vm_object *map_object(vmspace *vm, uint32_t start, uint32_t pages, uint8_t inheritance, uint8_t v,
                      bool enter = false)
{
    vm_object *object = vm_object_allocate(OBJT_DEFAULT, pages);
    VM_OBJECT_LOCK(object);
    vm_page *m = vm_page_alloc(object, 0, VM_ALLOC_NORMAL);
    EXPECT_NE(m, nullptr);
    std::memset(phys_ptr(VM_PAGE_TO_PHYS(m)), v, PAGE_SIZE);
    m->valid_bits = VM_PAGE_BITS_ALL;
    mtx_lock(&vm_page_queue_mtx);
    vm_page_wakeup(m);
    vm_page_activate(m);
    mtx_unlock(&vm_page_queue_mtx);
    VM_OBJECT_UNLOCK(object);
    vm_map *map = &vm->vm_map;
    uint32_t end = start + pages * PAGE_SIZE;
    vm_map_lock(map);
    EXPECT_EQ(vm_map_insert(map, object, 0, start, end, VMP_ALL, VMP_ALL, 0), VMR_OK);
    vm_map_unlock(map);
    EXPECT_EQ(vm_map_inherit(map, start, end, inheritance), VMR_OK);
    if (enter) {
        pmap_enter(vmspace_pmap(vm), start, m, VMP_ALL, 0);
    }
    return object;
}

vm_map_entry *entry_at(vmspace *vm, uint32_t va)
{
    vm_map_entry *e = nullptr;
    return vm_map_lookup_entry(&vm->vm_map, va, &e) != 0 ? e : nullptr;
}

TEST(SpaceFork, EachInheritanceGivesTheChildItsEntry)
{
    run_spaces([] {
        vmspace *parent = vmspace_alloc(0, USER_MAX);
        parent->vm_taddr = 0x400000;
        parent->vm_tsize = 2;
        parent->vm_daddr = 0x410000;
        parent->vm_dsize = 3;
        parent->vm_maxsaddr = 0x7fe00000;
        map_anon(parent, 0x400000, 2, INH_COPY);              // text, never touched
        map_object(parent, 0x410000, 3, INH_COPY, 0x5a);      // data, with a page
        map_anon(parent, 0x500000, 1, INH_SHARE);             // shared, never touched
        map_anon(parent, 0x600000, 2, INH_NONE);              // left out
        map_anon(parent, 0x700000, 4, INH_COPY, INS_RESERVE); // a reservation
        map_anon(parent, 0x7fff0000, 5, INH_COPY);            // the stack
        entry_at(parent, 0x7fff0000)->entry_flags |= ENT_GROWS_DOWN;

        vmspace *child = vmspace_fork(parent);
        EXPECT_EQ(child->vm_refcnt, 1);
        EXPECT_EQ(child->vm_map.nentries, parent->vm_map.nentries - 1);
        EXPECT_EQ(child->vm_map.size, parent->vm_map.size - 2 * PAGE_SIZE);
        EXPECT_EQ(child->vm_map.reserved_size, 4 * PAGE_SIZE);
        EXPECT_EQ(child->vm_map.version, 1u);
        // Segment sizes are rebuilt from what the child received; places are copied.
        EXPECT_EQ(child->vm_tsize, 2);
        EXPECT_EQ(child->vm_dsize, 3);
        EXPECT_EQ(child->vm_ssize, 5);
        EXPECT_EQ(child->vm_taddr, parent->vm_taddr);
        EXPECT_EQ(child->vm_daddr, parent->vm_daddr);
        EXPECT_EQ(child->vm_maxsaddr, parent->vm_maxsaddr);
        EXPECT_EQ(entry_at(child, 0x600000), nullptr);

        struct expectation {
            uint32_t va;
            bool same_object; // the child's entry has the parent's object (else none)
            uint32_t cow_flags; // ENT_COW | ENT_NEEDS_COPY on both, or 0
        };
        const expectation cases[] = {
            {0x400000, false, 0},
            {0x410000, true, ENT_COW | ENT_NEEDS_COPY},
            {0x500000, true, 0},
            {0x700000, false, 0},
            {0x7fff0000, false, 0},
        };
        for (const expectation &c : cases) {
            SCOPED_TRACE(c.va);
            vm_map_entry *pe = entry_at(parent, c.va);
            vm_map_entry *ce = entry_at(child, c.va);
            ASSERT_NE(pe, nullptr);
            ASSERT_NE(ce, nullptr);
            EXPECT_EQ(ce->start, pe->start);
            EXPECT_EQ(ce->end, pe->end);
            EXPECT_EQ(ce->wired_count, 0);
            if (c.same_object) {
                EXPECT_NE(ce->object, nullptr);
                EXPECT_EQ(ce->object, pe->object);
                EXPECT_EQ(ce->offset, pe->offset);
                EXPECT_EQ(ce->object->flags & OF_ONEMAPPING, 0);
            } else {
                EXPECT_EQ(ce->object, nullptr);
                EXPECT_EQ(ce->offset, 0u);
            }
            EXPECT_EQ(pe->entry_flags & (ENT_COW | ENT_NEEDS_COPY), c.cow_flags);
            EXPECT_EQ(ce->entry_flags & (ENT_COW | ENT_NEEDS_COPY), c.cow_flags);
        }
        vmspace_free(child);
        vmspace_free(parent);
    });
}

uint8_t *page_bytes(vm_page *m)
{
    return static_cast<uint8_t *>(phys_ptr(VM_PAGE_TO_PHYS(m)));
}

// Makes the space the running process's, active on this CPU (null: process 0's).
void run_on(vmspace *vm)
{
    curthread->td_proc->p_vmspace = vm != nullptr ? vm : &vmspace0;
    pmap_activate(curthread);
}

// The page a user access of kind prot at va of the space finds, after the fault handler has
// resolved it as the trap handler would (with the space the running process's, so neighbours
// are pre-mapped too); null when the fault fails or nothing is mapped.
vm_page *touch(vmspace *vm, uint32_t va, int prot)
{
    run_on(vm);
    if (vm_fault(&vm->vm_map, va, prot, prot == VMP_WRITE ? VMF_DIRTY : 0) != VMR_OK) {
        return nullptr;
    }
    uint64_t pa = pmap_extract(vmspace_pmap(vm), va);
    return pa != 0 ? PHYS_TO_VM_PAGE(pa) : nullptr;
}

// The running CPU's process, with its lock: faults count themselves in it.
void give_process_lock()
{
    proc *p = curthread->td_proc;
    if (p->p_mtx.lock_object.lo_name == nullptr) {
        mtx_init(&p->p_mtx, "process lock", nullptr, MTX_DEF);
    }
}

// A wired private entry is copied into the child at once: the child's own pages, with the
// parent's bytes, mapped and not wired; later writes on either side stay on that side.
TEST(SpaceFork, WiredPrivateEntryIsCopiedAtOnceAndUnwiredInTheChild)
{
    run_spaces([] {
        give_process_lock();
        constexpr uint32_t va = 0x1000000;
        constexpr uint32_t pages = 3;
        vmspace *parent = vmspace_alloc(0, USER_MAX);
        map_anon(parent, va, pages, INH_COPY);
        ASSERT_EQ(vm_map_wire(&parent->vm_map, va, va + pages * PAGE_SIZE, 0), VMR_OK);
        vm_map_entry *pe = entry_at(parent, va);
        ASSERT_NE(pe, nullptr);
        ASSERT_NE(pe->object, nullptr);
        for (uint32_t i = 0; i < pages; i++) {
            vm_page *m = touch(parent, va + i * PAGE_SIZE, VMP_WRITE);
            ASSERT_NE(m, nullptr);
            std::memset(page_bytes(m), 0x30 + static_cast<int>(i), PAGE_SIZE);
        }
        vmspace *child = vmspace_fork(parent);
        vm_map_entry *ce = entry_at(child, va);
        ASSERT_NE(ce, nullptr);
        EXPECT_EQ(ce->wired_count, 0);
        EXPECT_EQ(ce->entry_flags & (ENT_USER_WIRED | ENT_COW | ENT_NEEDS_COPY), 0u);
        EXPECT_EQ(pe->entry_flags & (ENT_COW | ENT_NEEDS_COPY), 0u);
        ASSERT_NE(ce->object, nullptr);
        EXPECT_NE(ce->object, pe->object);
        EXPECT_EQ(ce->object->backing_object, nullptr);
        EXPECT_EQ(ce->object->resident_page_count, pages);
        EXPECT_EQ(vmspace_wired_count(child), 0);
        for (uint32_t i = 0; i < pages; i++) {
            SCOPED_TRACE(i);
            uint32_t a = va + i * PAGE_SIZE;
            uint64_t pa = pmap_extract(vmspace_pmap(child), a);
            ASSERT_NE(pa, 0u) << "mapped without a fault";
            vm_page *copy = PHYS_TO_VM_PAGE(pa);
            EXPECT_EQ(copy->object, ce->object);
            EXPECT_EQ(copy->wire_count, 0);
            EXPECT_EQ(page_bytes(copy)[100], 0x30 + i);
            EXPECT_NE(PHYS_TO_VM_PAGE(pmap_extract(vmspace_pmap(parent), a)), copy);
        }
        // Each side writes its own pages; the other keeps what it had.
        vm_page *mine = touch(parent, va, VMP_WRITE);
        ASSERT_NE(mine, nullptr);
        page_bytes(mine)[100] = 0x77;
        vm_page *theirs = touch(child, va, VMP_WRITE);
        ASSERT_NE(theirs, nullptr);
        EXPECT_EQ(page_bytes(theirs)[100], 0x30);
        page_bytes(theirs)[200] = 0x66;
        EXPECT_EQ(page_bytes(touch(parent, va, VMP_READ))[200], 0x30);

        run_on(nullptr);
        vmspace_free(child);
        ASSERT_EQ(vm_map_unwire(&parent->vm_map, va, va + pages * PAGE_SIZE, 0), VMR_OK);
        vmspace_free(parent);
    });
}

// Random fork, write and exit of whole spaces, with every fault taken by the fault handler:
// each space's pages always read as a byte model of that space says, while collapse and bypass
// keep the shadow chains short.
TEST(SpaceFork, RandomForkWriteExitKeepBytesAndShortChains)
{
    run_spaces([] {
        give_process_lock();
        constexpr uint32_t va = 0x2000000;
        constexpr uint32_t pages = 6;
        struct space {
            vmspace *vm;
            std::vector<int> model; // each page's expected byte (0: never written, zeros)
        };
        auto objects = [] {
            int n = 0;
            for (vm_object *o = vm_object_list.tqh_first; o != nullptr;
                 o = o->object_list.tqe_next) {
                n++;
            }
            return n;
        };
        int objects_before = objects();
        uint32_t collapses = object_collapses;
        std::mt19937 rng(2026);
        std::vector<space> spaces;
        spaces.push_back({vmspace_alloc(0, USER_MAX), std::vector<int>(pages, 0)});
        map_anon(spaces[0].vm, va, pages, INH_COPY);
        int longest = 0;
        auto chain = [](vmspace *vm) {
            vm_map_entry *e = entry_at(vm, va);
            int n = 0;
            for (vm_object *o = e != nullptr ? e->object : nullptr; o != nullptr;
                 o = o->backing_object) {
                n++;
            }
            return n;
        };
        for (int step = 0; step < 1500; step++) {
            int op = static_cast<int>(rng() % 10);
            size_t who = rng() % spaces.size();
            if (op < 2 && spaces.size() < 6) {
                spaces.push_back({vmspace_fork(spaces[who].vm), spaces[who].model});
            } else if (op < 4 && spaces.size() > 1) {
                run_on(nullptr);
                vmspace_free(spaces[who].vm);
                spaces.erase(spaces.begin() + static_cast<long>(who));
            } else {
                uint32_t page = static_cast<uint32_t>(rng() % pages);
                int v = static_cast<int>(1 + rng() % 255);
                vm_page *m = touch(spaces[who].vm, va + page * PAGE_SIZE, VMP_WRITE);
                ASSERT_NE(m, nullptr) << "step " << step;
                std::memset(page_bytes(m), v, PAGE_SIZE);
                spaces[who].model[page] = v;
            }
            for (size_t s = 0; s < spaces.size(); s++) {
                longest = std::max(longest, chain(spaces[s].vm));
                for (uint32_t i = 0; i < pages; i++) {
                    vm_page *m = touch(spaces[s].vm, va + i * PAGE_SIZE, VMP_READ);
                    ASSERT_NE(m, nullptr) << "step " << step;
                    const uint8_t *b = page_bytes(m);
                    ASSERT_TRUE(b[0] == spaces[s].model[i] && b[PAGE_SIZE - 1] == spaces[s].model[i])
                        << "step " << step << " space " << s << " page " << i << " holds " << int(b[0])
                        << ", expected " << spaces[s].model[i];
                }
            }
        }
        run_on(nullptr);
        for (space &s : spaces) {
            vmspace_free(s.vm);
        }
        EXPECT_GT(object_collapses, collapses);
        EXPECT_LE(longest, 8);
        EXPECT_EQ(objects(), objects_before) << "every object freed";
    });
}

TEST(SpaceRefs, AcquireRefTakesOnlyALiveSpace)
{
    run_spaces([] {
        vmspace *live = vmspace_alloc(0, USER_MAX);
        vmspace dead{};
        dead.vm_refcnt = 0;
        struct row {
            const char *what;
            vmspace *space;
            vmspace *expected;
            int32_t refs_after;
        };
        const row rows[] = {
            {"no space", nullptr, nullptr, 0},
            {"a space whose last reference is gone", &dead, nullptr, 0},
            {"a live space", live, live, 2},
        };
        for (const row &r : rows) {
            SCOPED_TRACE(r.what);
            proc p{};
            p.p_vmspace = r.space;
            EXPECT_EQ(vmspace_acquire_ref(&p), r.expected);
            EXPECT_EQ(p.p_vmspace, r.space);
            if (r.space != nullptr) {
                EXPECT_EQ(r.space->vm_refcnt, r.refs_after);
            }
        }
        vmspace_free(live);
        vmspace_free(live);
    });
}

TEST(SpaceRefsDeathTest, FreeingAFreedSpacePanics)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(run_spaces([] {
                     vmspace dead{};
                     vmspace_free(&dead);
                 }),
                 "vmspace_free: attempt to free already freed vmspace");
}

// Two processes share a space and exit one after the other, in the order given.
class SpaceExit : public testing::TestWithParam<bool> {};

TEST_P(SpaceExit, TwoSharersLeaveItToTheLastOne)
{
    bool second_first = GetParam();
    run_spaces([second_first] {
        vmspace *vm = vmspace_alloc(0, USER_MAX);
        constexpr uint32_t va = 0x2000000;
        vm_object *object = map_object(vm, va, 1, INH_SHARE, 9, true);
        vm_object_reference(object); // kept to see the space let go of it
        std::array<proc, 2> procs{};
        for (proc &p : procs) {
            mtx_init(&p.p_mtx, "process lock", nullptr, MTX_DEF | MTX_DUPOK);
            p.p_vmspace = vm;
        }
        vm->vm_refcnt = 2;
        int32_t space0_refs = vmspace0.vm_refcnt;
        thread *td = curthread;
        proc *own = td->td_proc;
        proc *first = &procs[second_first ? 1 : 0];
        proc *second = &procs[second_first ? 0 : 1];

        td->td_proc = first;
        pmap_activate(td);
        vmspace_exit(td);
        EXPECT_EQ(first->p_vmspace, &vmspace0);
        EXPECT_EQ(vm->vm_refcnt, 1);
        EXPECT_EQ(object->ref_count, 2u);
        EXPECT_NE(pmap_extract(vmspace_pmap(vm), va), 0u);

        td->td_proc = second;
        pmap_activate(td);
        vmspace_exit(td);
        EXPECT_EQ(second->p_vmspace, &vmspace0);
        EXPECT_EQ(object->ref_count, 1u);
        EXPECT_EQ(vmspace0.vm_refcnt, space0_refs + 2);

        td->td_proc = own;
        pmap_activate(td);
        vm_object_deallocate(object);
    });
}

INSTANTIATE_TEST_SUITE_P(Orders, SpaceExit, testing::Bool());

TEST(SpaceDebugger, VmsAndMapPrintTheSpace)
{
    run_spaces([] {
        vmspace *vm = vmspace_alloc(0, USER_MAX);
        vm->vm_tsize = 2;
        vm->vm_taddr = 0x400000;
        vm->vm_dsize = 3;
        vm->vm_daddr = 0x410000;
        vm->vm_ssize = 32;
        vm->vm_maxsaddr = 0x3fbff000;
        map_object(vm, 0x400000, 2, INH_COPY, 1, true);
        vmspace *child = vmspace_fork(vm);
        // The page and the page-table page under it, and what a big-TLB range adds.
        vm->btlb_pages = 3;
        int resident = vmspace_pmap(vm)->pm_stats.resident_count + 3;
        ASSERT_GE(resident, 4);
        ktest::console_capture cap;
        vms(vm, true);
        EXPECT_EQ(vms_resident, static_cast<uint32_t>(resident));
        EXPECT_EQ(vms_wired, 0u);
        char resident_line[64];
        std::snprintf(resident_line, sizeof(resident_line), "\tresident=%10d (%6d pages)\n",
                      resident * 4096, resident);
        const char *lines[] = {
            resident_line,
            "\twired   =         0 (     0 pages)\n",
            "\ttext    =      8192 (     2 pages); start =",
            "\tdata    =     12288 (     3 pages); start =",
            "\tstack   =    131072 (    32 pages); bottom=",
        };
        for (const char *line : lines) {
            EXPECT_NE(cap.text.find(line), std::string::npos) << line;
        }
        cap.text.clear();
        vm->btlb_pages = 0;
        vm_map_print(&vm->vm_map, true);
        EXPECT_NE(cap.text.find("Task map "), std::string::npos);
        EXPECT_NE(cap.text.find("nentries=1, version="), std::string::npos);
        EXPECT_NE(cap.text.find("  map entry "), std::string::npos);
        EXPECT_NE(cap.text.find("   prot=7/7/copy, object="), std::string::npos);
        EXPECT_NE(cap.text.find(", copy (needed)\n"), std::string::npos);
        vmspace_free(child);
        vmspace_free(vm);
    });
}

} // namespace
