// Process memory glue on the booted kernel: a cross-built program grows and shrinks its heap with
// the break call; the idle page-zeroing process ("pagezero") zeroes free pages up to its mark and
// starts again only below its lower one; the swapper, woken, looks again and goes back to sleep.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "sys/kern/subr_param.h"
#include "sys/sys/mutex.h"
#include "sys/sys/proc.h"
#include "sys/sys/resource.h"
#include "sys/sys/resourcevar.h"
#include "sys/sys/sched.h"
#include "sys/sys/sx.h"
#include "sys/sys/synch.h"
#include "sys/sys/sysctl.h"
#include "sys/vm/vm_glue.h"
#include "sys/vm/vm_kern.h"
#include "sys/vm/vm_page.h"
#include "sys/vm/vm_zeroidle.h"
#include "sys/vm/vmspace.h"
#include "tests/sys/user_harness.h"

namespace {

using namespace torva;

// ---- the heap program --------------------------------------------------------------------------

// The probe the heap program calls (usr/tests/heap/heap.c): 0 gives where its data segment
// starts, 1 where its break is.
constexpr int PROBE_SLOT = 212;

int heap_probe(thread *td, const void *uap, int32_t *retval)
{
    uint32_t which = static_cast<const uint32_t *>(uap)[0];
    vmspace *vm = td->td_proc->p_vmspace;
    uint32_t base = static_cast<uint32_t>(round_page(vm->vm_daddr));
    retval[0] = static_cast<int32_t>(
        which == 0 ? base : base + static_cast<uint32_t>(vm->vm_dsize) * PAGE_SIZE);
    return 0;
}

TEST(UserHeap, BreakGrowsAndShrinksTheHeap)
{
    usertest::call_installed probe{PROBE_SLOT, 1, heap_probe};
    usertest::outcome r = usertest::run({usertest::usr_program("heap")});
    ASSERT_EQ(r.exec_error, 0);
    EXPECT_TRUE(r.exited) << "signal " << r.signal << "\n" << r.out;
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "the break lies after the data start: yes\n"
                     "below the data start: -1 errno 22\n"
                     "at the end: 0\n"
                     "break moved: no\n"
                     "grow by 16 pages: 0\n"
                     "break now +16 pages\n"
                     "new pages read zero: yes\n"
                     "and keep what is written: yes\n"
                     "shrink to 8 pages and a byte: 0\n"
                     "break now +9 pages\n"
                     "grow back to 16 pages: 0\n"
                     "kept pages keep their data: yes\n"
                     "pages given back come back zeroed: yes\n"
                     "setrlimit data: 0\n"
                     "grow over the limit: -1 errno 12\n"
                     "shrink while over the limit: 0\n"
                     "grow past the limit: -1 errno 12\n"
                     "grow up to the limit: 0\n"
                     "break now +4 pages\n"
                     "first pages still hold their data: yes\n");
}

// ---- idle page zeroing -------------------------------------------------------------------------

proc *pagezero_proc()
{
    proc *found = nullptr;
    sx_slock(&allproc_lock);
    for (proc *p = allproc; p != nullptr; p = p->p_list_next) {
        if (std::strcmp(p->p_comm, "pagezero") == 0) {
            found = p;
        }
    }
    sx_sunlock(&allproc_lock);
    return found;
}

// Whether the zeroing thread sleeps for want of work.
bool pagezero_asleep(proc *p)
{
    mtx_lock_spin(&sched_lock);
    thread *td = p->p_threads;
    bool asleep = (td->td_inhibitors & TDI_SLEEPING) != 0 && td->td_wmesg != nullptr &&
                  std::strcmp(td->td_wmesg, "pgzero") == 0;
    mtx_unlock_spin(&sched_lock);
    return asleep;
}

// Waits (in virtual time) until the zeroing thread sleeps again after at least `after` pages.
void wait_for_pagezero_sleep(proc *p, int after)
{
    do {
        pause("wait", 5);
    } while (cnt_prezero < after || !pagezero_asleep(p));
}

struct counts {
    int zero;
    uint32_t free;
};

counts zero_and_free()
{
    mtx_lock_spin(&vm_page_queue_free_mtx);
    counts c{vm_page_zero_count, cnt.v_free_count};
    mtx_unlock_spin(&vm_page_queue_free_mtx);
    return c;
}

// Takes zeroed free pages and gives them back unzeroed until at most `target` free pages are
// known to be zero.
void unzero_pages_down_to(int target)
{
    std::vector<vm_page *> taken;
    while (zero_and_free().zero > target) {
        vm_page *m = vm_page_alloc(nullptr, 0, VM_ALLOC_NORMAL | VM_ALLOC_NOOBJ | VM_ALLOC_ZERO);
        ASSERT_NE(m, nullptr);
        taken.push_back(m);
    }
    mtx_lock(&vm_page_queue_mtx);
    for (vm_page *m : taken) {
        std::memset(phys_ptr(VM_PAGE_TO_PHYS(m)), 0x77, PAGE_SIZE);
        vm_page_free(m);
    }
    mtx_unlock(&vm_page_queue_mtx);
}

// Wakes the thread as any freed page does.
void free_one_page()
{
    vm_page *m = vm_page_alloc(nullptr, 0, VM_ALLOC_NORMAL | VM_ALLOC_NOOBJ);
    ASSERT_NE(m, nullptr);
    mtx_lock(&vm_page_queue_mtx);
    vm_page_free(m);
    mtx_unlock(&vm_page_queue_mtx);
}

int set_idlezero(int v)
{
    return kernel_sysctlbyname(curthread, "vm.idlezero_enable", nullptr, nullptr, &v, sizeof(v),
                               nullptr, 0);
}

// Pages the thread marked zero really are: a sample from every colour's free queue.
int nonzero_marked_pages()
{
    int bad = 0;
    mtx_lock_spin(&vm_page_queue_free_mtx);
    for (int colour = 0; colour < PQ_NUMCOLORS; colour++) {
        int seen = 0;
        for (vm_page *m = vm_page_queues[PQ_FREE + colour].pl.tqh_first; m != nullptr && seen < 16;
             m = m->q_link.tqe_next) {
            if ((m->flags & PG_ZEROED) == 0) {
                continue;
            }
            const auto *b = static_cast<const uint8_t *>(phys_ptr(VM_PAGE_TO_PHYS(m)));
            for (uint32_t i = 0; i < PAGE_SIZE; i++) {
                if (b[i] != 0) {
                    bad++;
                    break;
                }
            }
            seen++;
        }
    }
    mtx_unlock_spin(&vm_page_queue_free_mtx);
    return bad;
}

TEST(PageZeroing, AnIdleProcessThatZeroesNothingWhileSwitchedOff)
{
    usertest::in_kernel([] {
        proc *p = pagezero_proc();
        ASSERT_NE(p, nullptr);
        EXPECT_NE(p->p_flag & P_NOLOAD, 0) << "not counted in the load";
        EXPECT_EQ(p->p_threads->td_ksegrp->kg_pri_class, PRI_IDLE);
        // At idle priority it may not have run yet: it takes the loader's setting when it starts.
        while (!pagezero_asleep(p)) {
            pause("wait", 5);
        }
        EXPECT_EQ(idlezero_enable, 0) << "the test boards' setting";
        for (int i = 0; i < 20; i++) {
            free_one_page();
            pause("wait", 5);
        }
        EXPECT_EQ(cnt_prezero, 0);
        EXPECT_TRUE(pagezero_asleep(p));
    });
}

TEST(PageZeroing, ZeroesUpToFourFifthsAndStartsAgainBelowTwoThirds)
{
    usertest::in_kernel([] {
        proc *p = pagezero_proc();
        ASSERT_NE(p, nullptr);
        while (!pagezero_asleep(p)) {
            pause("wait", 5);
        }
        ASSERT_EQ(set_idlezero(1), 0);
        free_one_page();
        wait_for_pagezero_sleep(p, 1);
        counts c = zero_and_free();
        // (A page or two freed meanwhile by other threads may leave it just below.)
        EXPECT_GE(c.zero + 2, static_cast<int>(c.free * 4 / 5)) << c.zero << " of " << c.free;
        EXPECT_LE(c.zero, static_cast<int>(c.free * 4 / 5) + 2) << "stops at its mark";
        EXPECT_EQ(nonzero_marked_pages(), 0);

        // Between the marks a freed page finds no work.
        int zeroed = cnt_prezero;
        unzero_pages_down_to(static_cast<int>(c.free * 72 / 100));
        for (int i = 0; i < 10; i++) {
            free_one_page();
            pause("wait", 5);
        }
        EXPECT_EQ(cnt_prezero, zeroed);
        EXPECT_TRUE(pagezero_asleep(p));

        // Below two thirds it runs again, up to four fifths.
        unzero_pages_down_to(static_cast<int>(c.free * 60 / 100));
        free_one_page();
        wait_for_pagezero_sleep(p, zeroed + 1);
        c = zero_and_free();
        // (A page or two freed meanwhile by other threads may leave it just below.)
        EXPECT_GE(c.zero + 2, static_cast<int>(c.free * 4 / 5)) << c.zero << " of " << c.free;
        EXPECT_EQ(nonzero_marked_pages(), 0);

        // Switched off, it does not start again.
        ASSERT_EQ(set_idlezero(0), 0);
        zeroed = cnt_prezero;
        unzero_pages_down_to(static_cast<int>(c.free * 50 / 100));
        free_one_page();
        pause("wait", 20);
        EXPECT_EQ(cnt_prezero, zeroed);
    });
}

// ---- process 0's first limits ------------------------------------------------------------------

TEST(FirstLimits, StackDataAndResidentSizeOfProcessZero)
{
    usertest::in_kernel([] {
        const rlimit *rl = proc0.p_limit->pl_rlimit;
        EXPECT_EQ(rl[RLIMIT_STACK].rlim_cur, dflssiz);
        EXPECT_EQ(rl[RLIMIT_STACK].rlim_max, maxssiz);
        EXPECT_EQ(rl[RLIMIT_DATA].rlim_cur, dfldsiz);
        EXPECT_EQ(rl[RLIMIT_DATA].rlim_max, maxdsiz);
        EXPECT_EQ(rl[RLIMIT_RSS].rlim_max, INT64_MAX) << "no limit";
        // The free memory at start-up, in whole pages, and never less than 512 pages.
        EXPECT_EQ(rl[RLIMIT_RSS].rlim_cur % PAGE_SIZE, 0);
        EXPECT_GE(rl[RLIMIT_RSS].rlim_cur, 512 * int64_t{PAGE_SIZE});
        EXPECT_LE(rl[RLIMIT_RSS].rlim_cur, int64_t{cnt.v_page_count} * PAGE_SIZE);
    });
}

// ---- the swapper -------------------------------------------------------------------------------

TEST(Swapper, AKickMakesItLookAgainAndSleep)
{
    usertest::in_kernel([] {
        auto asleep = [] {
            mtx_lock_spin(&sched_lock);
            bool s = (thread0.td_inhibitors & TDI_IWAIT) != 0;
            mtx_unlock_spin(&sched_lock);
            return s;
        };
        ASSERT_TRUE(asleep());
        long switches = proc0.p_nvcsw;
        mtx_lock_spin(&sched_lock);
        kick_proc0();
        EXPECT_EQ(thread0.td_inhibitors & TDI_IWAIT, 0);
        mtx_unlock_spin(&sched_lock);
        while (!asleep()) {
            pause("wait", 1);
        }
        EXPECT_GT(proc0.p_nvcsw, switches) << "it ran and went back to sleep";
    });
}

} // namespace
