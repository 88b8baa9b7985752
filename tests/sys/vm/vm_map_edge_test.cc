// Address maps: the edge cases of insertion, merging, big-TLB ranges, protection, inheritance,
// wiring, stack growth and synchronisation, as tables of cases over small maps.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "sys/kern/subr_param.h"
#include "sys/mips/mips/pcb.h"
#include "sys/mips/octeon/octeon_machdep.h"
#include "sys/sys/proc.h"
#include "sys/vm/uma.h"
#include "sys/vm/vm_map.h"
#include "sys/vm/vmspace.h"
#include "tests/sys/vm/vm_test_util.h"

namespace {

using namespace torva;

constexpr uint32_t PG = PAGE_SIZE;
constexpr uint32_t LO = 0x10000000;
constexpr uint32_t HI = LO + 64 * PG;

void setup()
{
    if (mapzone == nullptr) {
        vm_map_startup();
    }
    proc *p = curthread->td_proc;
    if (p->p_mtx.lock_object.lo_name == nullptr) {
        mtx_init(&p->p_mtx, "process lock", nullptr, MTX_DEF);
    }
}

// A user address space with its map set up, made the running process's for the test.
struct space {
    vmspace *vs;
    vm_map *map;
    proc *p;
    vmspace *old_vs;
    space()
    {
        setup();
        vs = vmspace_alloc(LO, HI);
        vm_map_init(&vs->vm_map, LO, HI);
        vs->vm_map.pmap = vmspace_pmap(vs);
        map = &vs->vm_map;
        p = curthread->td_proc;
        old_vs = p->p_vmspace;
        p->p_vmspace = vs;
    }
    ~space()
    {
        vm_map_lock(map);
        for (vm_map_entry *e = map->header.next; e != &map->header; e = e->next) {
            e->wired_count = (e->entry_flags & ENT_USER_WIRED) != 0 ? 1 : 0;
        }
        vm_map_unlock(map);
        vm_map_remove(map, LO, HI);
        p->p_vmspace = old_vs;
        p->p_flag2 = 0;
        if (vmspace_pmap(vs)->pm_active != 0) {
            pmap_activate(curthread);
        }
        vmspace_free(vs);
    }
    int insert(uint32_t s, uint32_t e, uint8_t prot = VMP_ALL, int cow = 0)
    {
        vm_map_lock(map);
        int rv = vm_map_insert(map, nullptr, 0, s, e, prot, VMP_ALL, cow);
        vm_map_unlock(map);
        return rv;
    }
    vm_map_entry *at(uint32_t va)
    {
        vm_map_entry *e;
        return vm_map_lookup_entry(map, va, &e) != 0 ? e : nullptr;
    }
};

struct range {
    uint32_t start;
    uint32_t end;
};

TEST(MapEdges, InsertionBoundsAndOverlaps)
{
    vmtest::run_booted(1, [] {
        struct tc {
            const char *what;
            range r;
            int want;
        };
        // Over one entry at [LO + 8, LO + 16) pages.
        const tc cases[] = {
            {"ends exactly at the upper bound", {HI - 4 * PG, HI}, VMR_OK},
            {"starts at the lower bound", {LO, LO + PG}, VMR_OK},
            {"start == end", {LO + 30 * PG, LO + 30 * PG}, VMR_BAD_ADDRESS},
            {"start above end", {LO + 31 * PG, LO + 30 * PG}, VMR_BAD_ADDRESS},
            {"below the lower bound", {LO - PG, LO + PG}, VMR_BAD_ADDRESS},
            {"beyond the upper bound", {HI - PG, HI + PG}, VMR_BAD_ADDRESS},
            {"overlaps the end by one page", {LO + 15 * PG, LO + 20 * PG}, VMR_NO_SPACE},
            {"overlaps the start by one page", {LO + 4 * PG, LO + 9 * PG}, VMR_NO_SPACE},
            {"inside", {LO + 9 * PG, LO + 10 * PG}, VMR_NO_SPACE},
            {"just after", {LO + 16 * PG, LO + 17 * PG}, VMR_OK},
        };
        for (const tc &c : cases) {
            space s;
            ASSERT_EQ(s.insert(LO + 8 * PG, LO + 16 * PG), VMR_OK);
            EXPECT_EQ(s.insert(c.r.start, c.r.end), c.want) << c.what;
            EXPECT_EQ(s.map->size, (c.want == VMR_OK ? c.r.end - c.r.start : 0) + 8 * PG)
                << c.what;
        }
    });
}

TEST(MapEdges, AdjacentAnonymousInsertsMergeAndRemergeAfterInherit)
{
    vmtest::run_booted(1, [] {
        space s;
        ASSERT_EQ(s.insert(LO, LO + 4 * PG), VMR_OK);
        ASSERT_EQ(s.insert(LO + 4 * PG, LO + 8 * PG), VMR_OK);
        EXPECT_EQ(s.map->nentries, 1);
        EXPECT_EQ(s.at(LO)->end, LO + 8 * PG);
        // A different protection keeps the next one apart.
        ASSERT_EQ(s.insert(LO + 8 * PG, LO + 9 * PG, VMP_READ), VMR_OK);
        EXPECT_EQ(s.map->nentries, 2);

        ASSERT_EQ(vm_map_inherit(s.map, LO + 4 * PG, LO + 8 * PG, INH_SHARE), VMR_OK);
        EXPECT_EQ(s.map->nentries, 3);
        EXPECT_EQ(s.at(LO)->inheritance, INH_COPY);
        EXPECT_EQ(s.at(LO + 4 * PG)->inheritance, INH_SHARE);
        // Equal again: the halves, which share one object now, become one entry.
        ASSERT_EQ(vm_map_inherit(s.map, LO + 4 * PG, LO + 8 * PG, INH_COPY), VMR_OK);
        EXPECT_EQ(s.map->nentries, 2);
        vm_map_entry *e = s.at(LO + 5 * PG);
        EXPECT_EQ(e->start, LO);
        EXPECT_EQ(e->end, LO + 8 * PG);
        EXPECT_EQ(e->offset, 0u);
    });
}

TEST(MapEdges, BigTlbInsertionsSplitAtTheAreaEnd)
{
    vmtest::run_booted(1, [] {
        struct tc {
            const char *what;
            range r;
            range btlb; // the part that becomes a big-TLB entry (empty: none)
        };
        // The area is pages [8, 16) of the map.
        const uint32_t a = LO + 8 * PG;
        const uint32_t b = LO + 16 * PG;
        const tc cases[] = {
            {"inside", {a + PG, b - PG}, {a + PG, b - PG}},
            {"straddling the end", {a + 4 * PG, b + 4 * PG}, {a + 4 * PG, b}},
            {"straddling the start", {a - 2 * PG, a + 2 * PG}, {0, 0}},
            {"covering the whole area and more", {a - 2 * PG, b + 2 * PG}, {0, 0}},
            {"outside", {b + PG, b + 3 * PG}, {0, 0}},
        };
        static pcb test_pcb;
        PCPU_SET(curpcb, &test_pcb);
        curthread->td_pcb = &test_pcb;
        for (const tc &c : cases) {
            space s;
            s.p->p_flag2 = P2_BTLB_EXEC;
            btlb_current_area = {0, a, b - a};
            // The area's memory, as the wired TLB entries would map it (pages of no object and
            // no map entry), holding old bytes.
            std::vector<vm_page *> area_pages;
            for (uint32_t va = a; va < b; va += PG) {
                vm_page *m = vm_page_alloc(nullptr, 0, VM_ALLOC_NORMAL | VM_ALLOC_NOOBJ);
                ASSERT_NE(m, nullptr);
                area_pages.push_back(m);
                pmap_enter(vmspace_pmap(s.vs), va, m, VM_PROT_ALL, 0);
                std::memset(phys_ptr(pmap_extract(vmspace_pmap(s.vs), va)), 0x5a, PG);
            }
            pmap_activate(curthread);
            ASSERT_EQ(s.insert(c.r.start, c.r.end), VMR_OK) << c.what;
            for (uint32_t va = a; va < b; va += PG) {
                auto *bytes = static_cast<uint8_t *>(phys_ptr(pmap_extract(vmspace_pmap(s.vs), va)));
                bool in = va >= c.btlb.start && va < c.btlb.end;
                EXPECT_EQ(bytes[PG - 1], in ? 0 : 0x5a) << c.what << " page " << (va - a) / PG;
            }
            uint32_t inside = 0;
            for (vm_map_entry *e = s.map->header.next; e != &s.map->header; e = e->next) {
                bool in_area = e->start >= c.btlb.start && e->end <= c.btlb.end;
                EXPECT_EQ((e->entry_flags & ENT_BTLB) != 0, in_area) << c.what << " " << e->start;
                if (in_area) {
                    inside += e->end - e->start;
                }
            }
            EXPECT_EQ(inside, c.btlb.end - c.btlb.start) << c.what;
            EXPECT_EQ(s.vs->btlb_pages, static_cast<int32_t>(inside / PG)) << c.what;
            EXPECT_EQ(s.map->size, c.r.end - c.r.start) << c.what;
            // Protection 0 is refused on the area; removal gives the pages back.
            if (inside != 0) {
                EXPECT_EQ(vm_map_protect(s.map, c.r.start, c.r.end, VMP_NONE, false),
                          VMR_PROT_FAILURE);
                vm_map_remove(s.map, c.r.start, c.r.end);
                EXPECT_EQ(s.vs->btlb_pages, 0) << c.what;
            }
            pmap_remove(vmspace_pmap(s.vs), a, b);
            for (vm_page *m : area_pages) {
                mtx_lock(&vm_page_queue_mtx);
                vm_page_free(m);
                mtx_unlock(&vm_page_queue_mtx);
            }
            btlb_current_area = {};
        }
    });
}

TEST(MapEdges, ProtectionAgainstTheMaximum)
{
    vmtest::run_booted(1, [] {
        struct tc {
            const char *what;
            uint8_t new_prot;
            bool set_max;
            int want;
            uint8_t prot;
            uint8_t max;
        };
        // The entry starts at read/write with maximum all.
        const tc cases[] = {
            {"raise within the maximum", VMP_ALL, false, VMR_OK, VMP_ALL, VMP_ALL},
            {"lower the maximum to read", VMP_READ, true, VMR_OK, VMP_READ, VMP_READ},
            {"lower the maximum to execute", VMP_EXECUTE, true, VMR_OK, VMP_NONE, VMP_EXECUTE},
            {"set the maximum above current", VMP_ALL, true, VMR_OK, VMP_READ | VMP_WRITE,
             VMP_ALL},
            {"none", VMP_NONE, false, VMR_OK, VMP_NONE, VMP_ALL},
        };
        for (const tc &c : cases) {
            space s;
            ASSERT_EQ(s.insert(LO, LO + 4 * PG, VMP_READ | VMP_WRITE), VMR_OK);
            EXPECT_EQ(vm_map_protect(s.map, LO + PG, LO + 2 * PG, c.new_prot, c.set_max), c.want)
                << c.what;
            vm_map_entry *e = s.at(LO + PG);
            EXPECT_EQ(e->protection, c.prot) << c.what;
            EXPECT_EQ(e->max_protection, c.max) << c.what;
            EXPECT_EQ(s.at(LO)->protection, VMP_READ | VMP_WRITE) << c.what;
        }
        // Above a lowered maximum: refused, nothing changes.
        space s;
        ASSERT_EQ(s.insert(LO, LO + 4 * PG, VMP_READ | VMP_WRITE), VMR_OK);
        ASSERT_EQ(vm_map_protect(s.map, LO, LO + 2 * PG, VMP_READ, true), VMR_OK);
        EXPECT_EQ(vm_map_protect(s.map, LO, LO + 4 * PG, VMP_WRITE, false), VMR_PROT_FAILURE);
        EXPECT_EQ(s.at(LO + 3 * PG)->protection, VMP_READ | VMP_WRITE);
        EXPECT_EQ(vm_map_inherit(s.map, LO, LO + 4 * PG, INH_DONATE_COPY), VMR_BAD_ARGUMENT);
        EXPECT_EQ(s.at(LO)->inheritance, INH_COPY);
    });
}

TEST(MapEdges, ProtectionOfASubmapIsRefusedBeforeAnyChange)
{
    vmtest::run_booted(1, [] {
        setup();
        vm_map *parent = vm_map_create(kernel_pmap, LO, HI);
        parent->system_map = 1;
        vm_map *sub = vm_map_create(kernel_pmap, LO + 4 * PG, LO + 8 * PG);
        sub->system_map = 1;
        vm_map_lock(parent);
        ASSERT_EQ(vm_map_insert(parent, nullptr, 0, LO, LO + 4 * PG, VMP_ALL, VMP_ALL, 0), VMR_OK);
        ASSERT_EQ(vm_map_insert(parent, nullptr, 0, LO + 4 * PG, LO + 8 * PG, VMP_READ, VMP_ALL, 0),
                  VMR_OK);
        vm_map_unlock(parent);
        ASSERT_EQ(vm_map_submap(parent, LO + 4 * PG, LO + 8 * PG, sub), VMR_OK);
        EXPECT_EQ(vm_map_protect(parent, LO, LO + 8 * PG, VMP_READ, false), VMR_BAD_ARGUMENT);
        vm_map_entry *e;
        ASSERT_EQ(vm_map_lookup_entry(parent, LO, &e), 1);
        EXPECT_EQ(e->protection, VMP_ALL);
        vm_map_remove(parent, LO, HI);
        uma_zfree(mapzone, sub);
        uma_zfree(mapzone, parent);
    });
}

TEST(MapEdges, WiringCounts)
{
    vmtest::run_booted(1, [] {
        struct op {
            bool wire;
            int flags;
            range r;
            int want;
        };
        struct tc {
            const char *what;
            std::vector<op> ops;
            std::vector<int32_t> wired; // entries' counts at pages 0, 4 and 12 afterwards
            std::vector<bool> user;
        };
        // Entries [0, 4), [4, 8) (read only) and, after a hole, [12, 16).
        const uint32_t U = VM_MAP_WIRE_USER;
        const uint32_t H = VM_MAP_WIRE_HOLESOK;
        const tc cases[] = {
            {"a hole fails and leaves the earlier wiring",
             {{true, 0, {LO, LO + 4 * PG}, VMR_OK},
              {true, U, {LO, LO + 16 * PG}, VMR_BAD_ADDRESS}},
             {1, 0, 0},
             {false, false, false}},
            {"holes allowed", {{true, U | H, {LO, LO + 16 * PG}, VMR_OK}}, {1, 1, 1}, {true, true, true}},
            {"a system wiring writes: a read-only entry fails it and the earlier wiring stays",
             {{true, 0, {LO, LO + 4 * PG}, VMR_OK},
              {true, 0, {LO, LO + 16 * PG}, VMR_PROT_FAILURE}},
             {1, 0, 0},
             {false, false, false}},
            {"an unmapped start", {{true, 0, {LO + 8 * PG, LO + 16 * PG}, VMR_BAD_ADDRESS}},
             {0, 0, 0}, {false, false, false}},
            {"user wiring counted once",
             {{true, U, {LO, LO + 8 * PG}, VMR_OK}, {true, U, {LO, LO + 8 * PG}, VMR_OK}},
             {1, 1, 0},
             {true, true, false}},
            {"user and system wirings add up",
             {{true, U, {LO, LO + 4 * PG}, VMR_OK}, {true, 0, {LO, LO + 4 * PG}, VMR_OK}},
             {2, 0, 0},
             {true, false, false}},
            {"system unwiring of a user-only wiring refused",
             {{true, U, {LO, LO + 4 * PG}, VMR_OK}, {false, 0, {LO, LO + 4 * PG}, VMR_BAD_ARGUMENT}},
             {1, 0, 0},
             {true, false, false}},
            {"system unwiring of an unwired entry refused",
             {{false, 0, {LO, LO + 4 * PG}, VMR_BAD_ARGUMENT}}, {0, 0, 0}, {false, false, false}},
            {"user unwiring leaves the system wiring",
             {{true, U, {LO, LO + 4 * PG}, VMR_OK},
              {true, 0, {LO, LO + 4 * PG}, VMR_OK},
              {false, U, {LO, LO + 4 * PG}, VMR_OK}},
             {1, 0, 0},
             {false, false, false}},
            {"user unwiring without a user wiring changes nothing",
             {{true, 0, {LO, LO + 4 * PG}, VMR_OK}, {false, U, {LO, LO + 4 * PG}, VMR_OK}},
             {1, 0, 0},
             {false, false, false}},
            {"a refused unwiring leaves every entry as it was",
             {{true, 0, {LO, LO + 4 * PG}, VMR_OK},
              {true, U, {LO + 4 * PG, LO + 8 * PG}, VMR_OK},
              {false, 0, {LO, LO + 8 * PG}, VMR_BAD_ARGUMENT}},
             {1, 1, 0},
             {false, true, false}},
        };
        for (const tc &c : cases) {
            space s;
            ASSERT_EQ(s.insert(LO, LO + 4 * PG), VMR_OK);
            ASSERT_EQ(s.insert(LO + 4 * PG, LO + 8 * PG, VMP_READ), VMR_OK);
            ASSERT_EQ(s.insert(LO + 12 * PG, LO + 16 * PG), VMR_OK);
            for (const op &o : c.ops) {
                int rv = o.wire ? vm_map_wire(s.map, o.r.start, o.r.end, static_cast<int>(o.flags))
                                : vm_map_unwire(s.map, o.r.start, o.r.end, static_cast<int>(o.flags));
                EXPECT_EQ(rv, o.want) << c.what;
            }
            const uint32_t probes[] = {LO, LO + 4 * PG, LO + 12 * PG};
            for (int i = 0; i < 3; i++) {
                vm_map_entry *e = s.at(probes[i]);
                ASSERT_NE(e, nullptr);
                EXPECT_EQ(e->wired_count, c.wired[i]) << c.what << " probe " << i;
                EXPECT_EQ((e->entry_flags & ENT_USER_WIRED) != 0, c.user[i]) << c.what << " probe " << i;
                EXPECT_EQ(e->entry_flags & (ENT_IN_TRANSITION | ENT_NEEDS_WAKEUP), 0u) << c.what;
            }
        }
    });
}

TEST(MapEdges, GrowDownStackGrowsInSteps)
{
    vmtest::run_booted(1, [] {
        struct tc {
            const char *what;
            uint32_t below; // pages below the stack's start at which the fault happens
            bool neighbour; // an entry ends 6 pages below the stack's start
            int want;
            uint32_t grown; // pages added
            uint32_t room;  // grow_room left, in pages
        };
        // Stack of at most 12 pages, 2 pages initially at [LO + 30, LO + 32) pages; sgrowsiz is 4
        // pages when it grows.
        const tc cases[] = {
            {"one page below", 1, false, VMR_OK, 4, 6},
            {"four pages below", 4, false, VMR_OK, 4, 6},
            {"five pages below", 5, false, VMR_OK, 8, 2},
            {"at the last page of the room", 10, false, VMR_OK, 10, 0},
            {"beyond the room", 11, false, VMR_NO_SPACE, 0, 10},
            {"rounded step capped by the gap", 5, true, VMR_OK, 6, 0},
            {"within the gap", 2, true, VMR_OK, 4, 6},
            {"at the lowest page of the gap", 6, true, VMR_OK, 6, 0},
        };
        int32_t old_sgrowsiz = sgrowsiz;
        sgrowsiz = 2 * PG;
        for (const tc &c : cases) {
            space s;
            const uint32_t top = LO + 32 * PG;
            const uint32_t bot = top - 2 * PG;
            ASSERT_EQ(vm_map_stack(s.map, top - 12 * PG, 12 * PG, VMP_ALL, VMP_ALL, INS_GROWS_DOWN),
                      VMR_OK);
            if (c.neighbour) {
                // Mapped later inside the stack's reservation.
                ASSERT_EQ(s.insert(LO + 20 * PG, bot - 6 * PG, VMP_READ), VMR_OK);
            }
            sgrowsiz = 4 * PG;
            EXPECT_EQ(vm_map_growstack(s.p, bot - c.below * PG + 100), c.want) << c.what;
            sgrowsiz = 2 * PG;
            vm_map_entry *lowest = s.at(bot - c.grown * PG);
            ASSERT_NE(lowest, nullptr) << c.what;
            if (c.grown != 0) {
                EXPECT_EQ(lowest->start, bot - c.grown * PG) << c.what;
                EXPECT_EQ(lowest->entry_flags & ENT_GROWS_DOWN, ENT_GROWS_DOWN) << c.what;
                EXPECT_EQ(s.at(bot)->entry_flags & ENT_GROWS_DOWN, 0u) << c.what;
            }
            EXPECT_EQ(lowest->grow_room, c.room * PG) << c.what;
        }
        sgrowsiz = old_sgrowsiz;
    });
}

TEST(MapEdges, EquidistantFaultGrowsTheGrowUpStack)
{
    vmtest::run_booted(1, [] {
        int32_t old_sgrowsiz = sgrowsiz;
        sgrowsiz = PG;
        struct tc {
            const char *what;
            uint32_t addr_page; // fault page between the up stack ending at 10 and the down one at 20
            bool up_grows;
        };
        const tc cases[] = {
            {"nearer the grow-up stack", 12, true},
            {"equidistant", 15, true},
            {"nearer the grow-down stack", 17, false},
        };
        for (const tc &c : cases) {
            space s;
            ASSERT_EQ(vm_map_stack(s.map, LO + 9 * PG, 8 * PG, VMP_ALL, VMP_ALL, INS_GROWS_UP), VMR_OK);
            ASSERT_EQ(vm_map_stack(s.map, LO + 13 * PG, 8 * PG, VMP_ALL, VMP_ALL, INS_GROWS_DOWN),
                      VMR_OK);
            ASSERT_EQ(s.at(LO + 9 * PG)->end, LO + 10 * PG);
            ASSERT_EQ(s.at(LO + 20 * PG)->start, LO + 20 * PG);
            uint32_t addr = LO + c.addr_page * PG;
            EXPECT_EQ(vm_map_growstack(s.p, addr), VMR_OK) << c.what;
            ASSERT_NE(s.at(addr), nullptr) << c.what;
            EXPECT_EQ(s.at(LO + 9 * PG)->end > LO + 10 * PG, c.up_grows) << c.what;
            EXPECT_EQ(s.at(addr)->start >= LO + 10 * PG &&
                          (s.at(addr)->entry_flags & ENT_GROWS_DOWN) != 0,
                      !c.up_grows)
                << c.what;
        }
        sgrowsiz = old_sgrowsiz;
    });
}

TEST(MapEdges, SyncWithAnEmptyRangeUsesTheWholeEntry)
{
    vmtest::run_booted(1, [] {
        struct tc {
            const char *what;
            uint32_t page;
            bool invalidate;
            int want;
        };
        // [0, 4) user-wired, [4, 8) not.
        const tc cases[] = {
            {"unmapped", 10, false, VMR_BAD_ADDRESS},
            {"last page of a user-wired entry, invalidating", 3, true, VMR_BAD_ARGUMENT},
            {"user-wired, not invalidating", 3, false, VMR_OK},
            {"ordinary entry, invalidating", 5, true, VMR_OK},
        };
        for (const tc &c : cases) {
            space s;
            ASSERT_EQ(s.insert(LO, LO + 4 * PG), VMR_OK);
            ASSERT_EQ(vm_map_wire(s.map, LO, LO + 4 * PG, VM_MAP_WIRE_USER), VMR_OK);
            ASSERT_EQ(s.insert(LO + 4 * PG, LO + 8 * PG, VMP_READ), VMR_OK);
            uint32_t va = LO + c.page * PG;
            EXPECT_EQ(vm_map_sync(s.map, va, va, false, c.invalidate), c.want) << c.what;
        }
    });
}

} // namespace
