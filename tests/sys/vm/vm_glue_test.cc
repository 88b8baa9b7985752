// Kernel stacks of threads (sizes, placement, alternate stacks, release and return of their
// pages) and the checks and wiring of user ranges, on a booted memory system.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>

#include "sys/mips/mips/pcb.h"
#include "sys/mips/mips/pmap.h"
#include "sys/mips/mips/support.h"
#include "sys/mips/mips/vm_machdep.h"
#include "sys/sys/errno.h"
#include "sys/sys/proc.h"
#include "sys/sys/resource.h"
#include "sys/sys/resourcevar.h"
#include "sys/sys/sf_buf.h"
#include "sys/vm/vm_glue.h"
#include "sys/vm/vm_kern.h"
#include "sys/vm/vm_map.h"
#include "sys/vm/vm_object.h"
#include "sys/vm/vm_page.h"
#include "sys/vm/vmspace.h"
#include "tests/sys/vm/vm_test_util.h"

namespace {

using namespace torva;

constexpr uint32_t PG = PAGE_SIZE;

vm_page *page_of(thread *td, int i)
{
    VM_OBJECT_LOCK(td->td_kstack_obj);
    vm_page *m = vm_page_lookup(td->td_kstack_obj, static_cast<uint64_t>(i));
    VM_OBJECT_UNLOCK(td->td_kstack_obj);
    return m;
}

// Every page of the thread's stack: in its object at its index, wired, valid, and mapped at its
// place in the stack.
void expect_stack_pages(thread *td, const char *what)
{
    ASSERT_NE(td->td_kstack_obj, nullptr) << what;
    for (int i = 0; i < td->td_kstack_pages; i++) {
        vm_page *m = page_of(td, i);
        ASSERT_NE(m, nullptr) << what << " page " << i;
        EXPECT_GT(m->wire_count, 0) << what << " page " << i;
        EXPECT_EQ(m->valid_bits, VM_PAGE_BITS_ALL) << what << " page " << i;
        EXPECT_EQ(pmap_kextract(td->td_kstack + static_cast<uint32_t>(i) * PG), VM_PAGE_TO_PHYS(m))
            << what << " page " << i;
    }
}

TEST(KernelStacks, SizesAndAnEvenFirstPage)
{
    vmtest::run_booted(1, [] {
        struct {
            int asked;
            int pages;
        } const cases[] = {{0, 4}, {1, 4}, {2, 2}, {3, 3}, {4, 4}, {31, 31}, {32, 32}, {40, 32}};
        for (const auto &c : cases) {
            // Padding of 0 and 1 page before the stack: its reservation starts on an even page
            // in one case and on an odd one in the other.
            for (uint32_t pad = 0; pad < 2; pad++) {
                uint32_t padding = pad != 0 ? kmem_alloc_nofault(kernel_map, PG) : 0;
                auto td = std::make_unique<thread>();
                vm_thread_new(td.get(), c.asked);
                EXPECT_EQ(td->td_kstack_pages, c.pages) << "asked " << c.asked;
                EXPECT_EQ(td->td_kstack & PG, 0u) << "asked " << c.asked << " pad " << pad;
                expect_stack_pages(td.get(), "new");
                // The whole stack is usable memory.
                std::memset(kva_ptr(td->td_kstack), 0xa5,
                            static_cast<size_t>(td->td_kstack_pages) * PG);
                vm_thread_dispose(td.get());
                if (padding != 0) {
                    kmem_free(kernel_map, padding, PG);
                }
            }
        }
    });
}

TEST(KernelStacks, DisposingGivesThePagesAndTheAddressSpaceBack)
{
    vmtest::run_booted(1, [] {
        auto td = std::make_unique<thread>();
        // A first stack sets up whatever the kernel map needs once.
        vm_thread_new(td.get(), 8);
        vm_thread_dispose(td.get());
        uint32_t free_before = cnt.v_free_count;
        uint32_t map_before = kernel_map->size;
        for (int round = 0; round < 3; round++) {
            vm_thread_new(td.get(), 8);
            EXPECT_EQ(free_before - cnt.v_free_count, 8u);
            uint32_t ks = td->td_kstack;
            vm_thread_dispose(td.get());
            EXPECT_EQ(pmap_kextract(ks), 0u) << "the stack is no longer mapped";
            EXPECT_EQ(td->td_kstack_obj, nullptr);
        }
        EXPECT_EQ(cnt.v_free_count, free_before);
        EXPECT_EQ(kernel_map->size, map_before);
    });
}

TEST(KernelStacks, AnAlternateStackReplacesTheUsualOneUntilDisposed)
{
    vmtest::run_booted(1, [] {
        auto td = std::make_unique<thread>();
        vm_thread_new(td.get(), KSTACK_PAGES);
        uint32_t ks = td->td_kstack;
        vm_object *obj = td->td_kstack_obj;
        std::memset(kva_ptr(ks), 0x3c, PG);

        vm_thread_new_altkstack(td.get(), 12);
        EXPECT_EQ(td->td_kstack_pages, 12);
        EXPECT_NE(td->td_kstack, ks);
        EXPECT_EQ(td->td_altkstack, ks);
        EXPECT_EQ(td->td_altkstack_obj, obj);
        EXPECT_EQ(td->td_altkstack_pages, KSTACK_PAGES);
        expect_stack_pages(td.get(), "alternate");

        vm_thread_dispose_altkstack(td.get());
        EXPECT_EQ(td->td_kstack, ks);
        EXPECT_EQ(td->td_kstack_obj, obj);
        EXPECT_EQ(td->td_kstack_pages, KSTACK_PAGES);
        EXPECT_EQ(td->td_altkstack, 0u);
        EXPECT_EQ(td->td_altkstack_obj, nullptr);
        expect_stack_pages(td.get(), "usual again");
        EXPECT_EQ(static_cast<uint8_t *>(kva_ptr(ks))[PG - 1], 0x3c) << "the usual stack kept";
        vm_thread_dispose(td.get());
    });
}

TEST(KernelStacks, SwappedOutPagesStayInTheObjectAndComeBackWithTheirData)
{
    vmtest::run_booted(1, [] {
        proc p{};
        auto td = std::make_unique<thread>();
        td->td_proc = &p;
        vm_thread_new(td.get(), KSTACK_PAGES);
        for (int i = 0; i < KSTACK_PAGES; i++) {
            static_cast<uint8_t *>(kva_ptr(td->td_kstack))[i * PG + 7] =
                static_cast<uint8_t>(i + 1);
        }
        vm_page *pages[KSTACK_PAGES];
        for (int i = 0; i < KSTACK_PAGES; i++) {
            pages[i] = page_of(td.get(), i);
        }

        vm_thread_swapout(td.get());
        for (int i = 0; i < KSTACK_PAGES; i++) {
            EXPECT_EQ(page_of(td.get(), i), pages[i]);
            EXPECT_EQ(pages[i]->wire_count, 0) << "page " << i;
            EXPECT_EQ(pages[i]->dirty_bits, VM_PAGE_BITS_ALL) << "page " << i;
            EXPECT_EQ(pmap_kextract(td->td_kstack + static_cast<uint32_t>(i) * PG), 0u);
        }

        vm_thread_swapin(td.get());
        expect_stack_pages(td.get(), "swapped in");
        for (int i = 0; i < KSTACK_PAGES; i++) {
            EXPECT_EQ(static_cast<uint8_t *>(kva_ptr(td->td_kstack))[i * PG + 7], i + 1);
        }
        vm_thread_dispose(td.get());
    });
}

TEST(ImagePages, AResidentPageIsMappedAndHeldAndAnUnreadableOneIsNot)
{
    vmtest::run_booted(1, [] {
        sf_buf_init(nullptr);
        vm_object *obj = vm_object_allocate(OBJT_DEFAULT, 4);
        VM_OBJECT_LOCK(obj);
        vm_page *m = vm_page_grab(obj, 1, VM_ALLOC_NORMAL | VM_ALLOC_RETRY);
        m->valid_bits = VM_PAGE_BITS_ALL;
        std::memset(phys_ptr(VM_PAGE_TO_PHYS(m)), 0x5e, PG);
        mtx_lock(&vm_page_queue_mtx);
        vm_page_wakeup(m);
        mtx_unlock(&vm_page_queue_mtx);
        VM_OBJECT_UNLOCK(obj);

        int pinned = curthread->td_pinned;
        sf_buf *sf = vm_imgact_map_page(obj, PG + 100);
        ASSERT_NE(sf, nullptr);
        EXPECT_EQ(sf_buf_page(sf), m);
        EXPECT_EQ(static_cast<uint8_t *>(kva_ptr(sf_buf_kva(sf)))[PG - 1], 0x5e);
        EXPECT_EQ(m->hold_count, 1);
        EXPECT_EQ(m->busy, 0);
        EXPECT_EQ(m->flags & PG_BUSY, 0);
        EXPECT_EQ(curthread->td_pinned, pinned + 1);
        vm_imgact_unmap_page(sf);
        EXPECT_EQ(m->hold_count, 0);
        EXPECT_EQ(curthread->td_pinned, pinned);

        // Nothing backs page 2 of an anonymous object: no mapping, and no page left behind.
        uint32_t free_before = cnt.v_free_count;
        EXPECT_EQ(vm_imgact_map_page(obj, 2 * PG), nullptr);
        VM_OBJECT_LOCK(obj);
        EXPECT_EQ(vm_page_lookup(obj, 2), nullptr);
        VM_OBJECT_UNLOCK(obj);
        EXPECT_EQ(cnt.v_free_count, free_before);
        EXPECT_EQ(curthread->td_pinned, pinned);
        vm_object_deallocate(obj);
    });
}

// A stack page gone from its object, and a process out of memory, are fatal.
TEST(KernelStacksDeathTest, MissingPagesAndSwappedOutProcessesPanic)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto without_page_1 = [](void (*release)(thread *)) {
        auto td = std::make_unique<thread>();
        vm_thread_new(td.get(), KSTACK_PAGES);
        VM_OBJECT_LOCK(td->td_kstack_obj);
        vm_page *m = vm_page_lookup(td->td_kstack_obj, 1);
        mtx_lock(&vm_page_queue_mtx);
        vm_page_remove(m);
        mtx_unlock(&vm_page_queue_mtx);
        VM_OBJECT_UNLOCK(td->td_kstack_obj);
        release(td.get());
    };
    EXPECT_DEATH(vmtest::run_booted(1, [&] { without_page_1(vm_thread_dispose); }),
                 "vm_thread_dispose: kstack already missing\\?");
    EXPECT_DEATH(vmtest::run_booted(1, [&] { without_page_1(vm_thread_swapout); }),
                 "vm_thread_swapout: kstack already missing\\?");
    EXPECT_DEATH(vmtest::run_booted(1,
                                    [] {
                                        proc p{};
                                        p.p_sflag = PS_INMEM;
                                        faultin(&p);
                                        p.p_sflag = 0;
                                        faultin(&p);
                                    }),
                 "faultin: proc swapped out with NO_SWAPPING!");
}

// ---- user ranges -------------------------------------------------------------------------------

constexpr uint32_t RW = 0x00400000;    // 4 writable pages
constexpr uint32_t RO = RW + 4 * PG;   // 2 read-only pages
constexpr uint32_t HOLE = RO + 2 * PG; // 1 unmapped page
constexpr uint32_t AFTER = HOLE + PG;  // 1 writable page

struct user_space {
    vmspace *vm;
    proc *p;
    user_space()
    {
        p = curthread->td_proc;
        if (p->p_mtx.lock_object.lo_name == nullptr) {
            mtx_init(&p->p_mtx, "process lock", nullptr, MTX_DEF);
        }
        vm = vmtest::give_user_space(p, {{RW, RO, VMP_READ | VMP_WRITE},
                                         {RO, HOLE, VMP_READ},
                                         {AFTER, AFTER + PG, VMP_READ | VMP_WRITE}});
    }
    ~user_space()
    {
        p->p_vmspace = nullptr;
        p->p_limit = nullptr;
    }
    int32_t wired() const { return vm->vm_pmap.pm_stats.wired_count; }
    int32_t entry_wiring(uint32_t va)
    {
        vm_map_entry *e = nullptr;
        vm_map_lock_read(&vm->vm_map);
        int32_t w = vm_map_lookup_entry(&vm->vm_map, va, &e) != 0 ? e->wired_count : -2;
        vm_map_unlock_read(&vm->vm_map);
        return w;
    }
};

void *ua(uint64_t va)
{
    return reinterpret_cast<void *>(static_cast<uintptr_t>(va));
}

TEST(UserRanges, AccessFollowsTheMapOnly)
{
    vmtest::run_booted(1, [] {
        user_space s;
        struct {
            const char *what;
            uint64_t addr;
            size_t len;
            int prot;
            bool ok;
        } const cases[] = {
            {"writable pages, write", RW, 4 * PG, VM_PROT_WRITE, true},
            {"writable pages, read", RW + 10, 100, VM_PROT_READ, true},
            {"read-only pages, read", RO, 2 * PG, VM_PROT_READ, true},
            {"read-only pages, write", RO + PG, 4, VM_PROT_WRITE, false},
            {"running from writable into read-only, write", RO - 8, 16, VM_PROT_WRITE, false},
            {"running from writable into read-only, read", RO - 8, 16, VM_PROT_READ, true},
            {"running into the hole", HOLE - 4, 8, VM_PROT_READ, false},
            {"across the hole", RO, 4 * PG, VM_PROT_READ, false},
            {"past the map's end", 0x7ffff000, 2 * PG, VM_PROT_READ, false},
            {"wrapping the address space", 0xfffff000, 2 * PG, VM_PROT_READ, false},
            {"nothing mapped", 0x1000, 4, VM_PROT_READ, false},
        };
        for (const auto &c : cases) {
            EXPECT_EQ(useracc(ua(c.addr), c.len, c.prot), c.ok) << c.what;
        }
        // Nothing was faulted in to answer.
        EXPECT_EQ(s.vm->vm_pmap.pm_stats.resident_count, 0);
    });
}

int grant_high_range(const void *addr, size_t, int)
{
    return reinterpret_cast<uintptr_t>(addr) >= 0x40000000 ? 1 : 0;
}

TEST(UserRanges, TheBoardHookIsAskedFirst)
{
    vmtest::run_booted(1, [] {
        user_space s;
        platform_useracc = grant_high_range;
        EXPECT_TRUE(useracc(ua(0x40000000), PG, VM_PROT_WRITE)) << "granted by the hook";
        EXPECT_TRUE(useracc(ua(RW), PG, VM_PROT_WRITE))
            << "refused by the hook, allowed by the map";
        EXPECT_FALSE(useracc(ua(HOLE), 4, VM_PROT_READ)) << "refused by both";
        platform_useracc = nullptr;
        EXPECT_FALSE(useracc(ua(0x40000000), PG, VM_PROT_WRITE));
    });
}

TEST(UserRanges, KernelAccessFollowsTheKernelMap)
{
    vmtest::run_booted(1, [] {
        uint32_t va = kmem_alloc(kernel_map, 2 * PG);
        ASSERT_NE(va, 0u);
        EXPECT_TRUE(kernacc(va, 2 * PG, VM_PROT_READ | VM_PROT_WRITE));
        EXPECT_FALSE(kernacc(va, 3 * PG, VM_PROT_READ)) << "past the allocation";
        EXPECT_FALSE(kernacc(vm_map_max(kernel_map) - PG, 2 * PG, VM_PROT_READ));
        EXPECT_FALSE(kernacc(0xfffff000u, 2 * PG, VM_PROT_READ));
        kmem_free(kernel_map, va, 2 * PG);
        EXPECT_FALSE(kernacc(va, PG, VM_PROT_READ)) << "freed";
    });
}

TEST(UserRanges, RefusedWiringWiresNothing)
{
    vmtest::run_booted(1, [] {
        user_space s;
        int saved_max = vm_page_max_wired;
        plimit limits{};
        plimit *lim = &limits;
        for (rlimit &rl : lim->pl_rlimit) {
            rl.rlim_cur = rl.rlim_max = static_cast<rlim_t>(RLIM_INFINITY);
        }
        s.p->p_limit = lim;
        struct {
            const char *what;
            uint64_t addr;
            size_t len;
            int max_wired;
            rlim_t memlock;
            int error;
        } const cases[] = {
            {"the end wraps", 0xfffff000, 2 * PG, 1000, RLIM_INFINITY, EINVAL},
            {"more pages than may be wired", RW, 4 * PG, 3, RLIM_INFINITY, ENOMEM},
            {"an unaligned buffer touching 2 pages, 1 allowed", RW + PG - 4, 8, 1, RLIM_INFINITY,
             ENOMEM},
            {"over the locked-memory limit", RW, 4 * PG, 1000, 3 * PG, ENOMEM},
            {"a hole in the range", RO, 4 * PG, 1000, RLIM_INFINITY, EFAULT},
        };
        for (const auto &c : cases) {
            vm_page_max_wired = c.max_wired;
            lim->pl_rlimit[RLIMIT_MEMLOCK].rlim_cur = c.memlock;
            EXPECT_EQ(vslock(ua(c.addr), c.len), c.error) << c.what;
            EXPECT_EQ(s.wired(), 0) << c.what;
            EXPECT_EQ(s.entry_wiring(RW), 0) << c.what;
            EXPECT_EQ(s.entry_wiring(RO), 0) << c.what;
        }
        vm_page_max_wired = saved_max;
        s.p->p_limit = nullptr;
    });
}

TEST(UserRanges, WiringCountsAgainstTheLimitAndUnwiringGivesBack)
{
    vmtest::run_booted(1, [] {
        user_space s;
        // Wiring touches the pages as user accesses do, with the thread's control block.
        static pcb control{};
        pcb *saved_pcb = curthread->td_pcb;
        curthread->td_pcb = &control;
        PCPU_SET(curpcb, &control);
        pmap_activate(curthread);
        plimit limits{};
        plimit *lim = &limits;
        for (rlimit &rl : lim->pl_rlimit) {
            rl.rlim_cur = rl.rlim_max = static_cast<rlim_t>(RLIM_INFINITY);
        }
        lim->pl_rlimit[RLIMIT_MEMLOCK].rlim_cur = 3 * PG;
        s.p->p_limit = lim;

        ASSERT_EQ(vslock(ua(RW + 8), PG), 0) << "two pages";
        EXPECT_EQ(s.wired(), 2);
        // Wired words are reached without a fault, for writing too, at both ends.
        for (uint32_t va : {RW + 8, RW + PG + 4}) {
            EXPECT_TRUE(suword_wired(ua(va), 0x12345678u + va)) << va;
            uint32_t v = 0;
            EXPECT_TRUE(fuword_wired(ua(va), &v)) << va;
            EXPECT_EQ(v, 0x12345678u + va);
        }
        EXPECT_EQ(vslock(ua(RW + 2 * PG), 2 * PG), ENOMEM) << "2 more would pass the limit";
        EXPECT_EQ(vslock(ua(RW + 2 * PG), PG), 0) << "1 more reaches it";
        EXPECT_EQ(s.wired(), 3);
        vsunlock(ua(RW + 8), PG);
        EXPECT_EQ(s.wired(), 1);
        vsunlock(ua(RW + 2 * PG), PG);
        EXPECT_EQ(s.wired(), 0);
        s.p->p_limit = nullptr;
        curthread->td_pcb = saved_pcb;
        PCPU_SET(curpcb, saved_pcb);
    });
}

} // namespace
