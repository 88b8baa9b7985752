// The idle page-zeroing thread ("pagezero"): with idle processor time it zeroes free pages ahead
// of demand, so that an allocation that needs a zeroed page can often take one as it is.
//
// A run starts once fewer than two thirds of the free pages are known to be zero and stops when
// four fifths are; between runs the thread sleeps until a freed page finds it work, or for at
// most 300 seconds.
#include "sys/vm/vm_zeroidle.h"

#include "sys/kern/subr_param.h"
#include "sys/mips/mips/pmap.h"
#include "sys/sys/kernel.h"
#include "sys/sys/kthread.h"
#include "sys/sys/mutex.h"
#include "sys/sys/proc.h"
#include "sys/sys/sched.h"
#include "sys/sys/synch.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/systm.h"
#include "sys/vm/vm_page.h"

namespace torva {

constinit int idlezero_enable_default = 1;
constinit int idlezero_enable = 1;
constinit int idlezero_maxrun = 16;
constinit int cnt_prezero = 0;

TUNABLE_INT("vm.idlezero_enable", &idlezero_enable_default);
SYSCTL_INT(_vm, OID_AUTO, idlezero_enable, CTLFLAG_RW, &idlezero_enable, 0, "");
TUNABLE_INT("vm.idlezero_maxrun", &idlezero_maxrun);
SYSCTL_INT(_vm, OID_AUTO, idlezero_maxrun, CTLFLAG_RW, &idlezero_maxrun, 0,
           "Max # of pages to zero per run");

namespace {

// 1 once a run reached its upper mark; its address is the thread's sleep channel.
constinit int zero_state = 0;
// The thread sleeps and wants a wake-up when there is work (under the page-queue mutex).
constinit int wakeup_needed = 0;
// The free-queue colour the next page is taken from.
constinit int free_rover = 0;
// Colours advance by a step prime to their number.
constexpr int PQ_PRIME2 = 5;

constexpr int PAGEZERO_SLEEP_SECONDS = 300;

int zero_low_mark(uint32_t free)
{
    return static_cast<int>(2 * free / 3);
}

int zero_high_mark(uint32_t free)
{
    return static_cast<int>(4 * free / 5);
}

// Zeroes one free page of the rover's colour (if it is not zero already) and moves the rover on.
void zero_one_page()
{
    mtx_lock_spin(&vm_page_queue_free_mtx);
    zero_state = 0;
    vm_page *m = vm_pageq_find(PQ_FREE, free_rover, false);
    if (m != nullptr && (m->flags & PG_ZEROED) == 0) {
        vm_pageq_remove_nowakeup(m);
        mtx_unlock_spin(&vm_page_queue_free_mtx);
        // Off the free queues no allocator can take it while it is zeroed.
        pmap_zero_page_idle(m);
        mtx_lock_spin(&vm_page_queue_free_mtx);
        m->flags |= PG_ZEROED;
        vm_pageq_enqueue(PQ_FREE + m->color, m);
        vm_page_zero_count++;
        cnt_prezero++;
        if (vm_page_zero_count >= zero_high_mark(cnt.v_free_count)) {
            zero_state = 1;
        }
    }
    free_rover = (free_rover + PQ_PRIME2) & PQ_COLORMASK;
    mtx_unlock_spin(&vm_page_queue_free_mtx);
}

} // namespace

bool vm_page_zero_check()
{
    if (idlezero_enable == 0) {
        return false;
    }
    uint32_t free = cnt.v_free_count;
    if (zero_state != 0 && vm_page_zero_count >= zero_low_mark(free)) {
        return false;
    }
    return vm_page_zero_count < zero_high_mark(free);
}

void vm_page_zero_idle_wakeup()
{
    if (wakeup_needed != 0 && vm_page_zero_check()) {
        wakeup_needed = 0;
        wakeup(&zero_state);
    }
}

void vm_pagezero(void *)
{
    idlezero_enable = idlezero_enable_default;
    for (;;) {
        while (!vm_page_zero_check()) {
            mtx_lock(&vm_page_queue_mtx);
            wakeup_needed = 1;
            msleep(&zero_state, &vm_page_queue_mtx, PDROP, "pgzero", hz * PAGEZERO_SLEEP_SECONDS);
        }
        zero_one_page();
        // Without kernel preemption the thread gives way to any other that can run.
        if (sched_runnable() != 0) {
            mtx_lock_spin(&sched_lock);
            mi_switch(SW_VOL, nullptr);
            mtx_unlock_spin(&sched_lock);
        }
    }
}

void pagezero_start(void *)
{
    proc *p = nullptr;
    int error = kthread_create(vm_pagezero, nullptr, &p, RFSTOPPED, 0, "pagezero");
    if (error != 0) {
        panic("pagezero_start: error %d\n", error);
    }
    PROC_LOCK(p);
    p->p_flag |= P_NOLOAD;
    PROC_UNLOCK(p);
    thread *td = p->p_threads;
    mtx_lock_spin(&sched_lock);
    sched_class(td->td_ksegrp, PRI_IDLE);
    sched_prio(td, PRI_MAX_IDLE);
    td->td_state = TDS_CAN_RUN;
    setrunqueue(td, 0);
    mtx_unlock_spin(&sched_lock);
}

SYSINIT(pagezero, SI_SUB_KTHREAD_VM, SI_ORDER_ANY, pagezero_start, nullptr);

} // namespace torva
