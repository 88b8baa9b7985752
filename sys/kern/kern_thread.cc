// Thread records: allocation from the thread zone with a kernel stack, process 0 and its first
// thread, thread exit and the start of a new thread.
#include <atomic>

#include "hw/fiber.h"
#include "sys/mips/mips/pcb.h"
#include "sys/mips/mips/vm_machdep.h"
#include "sys/kern/subr_param.h"
#include "sys/sys/filedesc.h"
#include "sys/sys/kernel.h"
#include "sys/sys/malloc.h"
#include "sys/sys/mutex.h"
#include "sys/sys/pcpu.h"
#include "sys/sys/proc.h"
#include "sys/sys/sched.h"
#include "sys/sys/sleepqueue.h"
#include "sys/sys/synch.h"
#include "sys/sys/systm.h"
#include "sys/sys/turnstile.h"
#include "sys/sys/ucred.h"
#include "sys/sys/umtx.h"
#include "sys/vm/uma.h"
#include "sys/vm/vm_kern.h"
#include "sys/vm/vm_page.h"
#include "sys/vm/vmspace.h"

namespace torva {

constinit proc proc0{};
constinit thread thread0{};
// Process 0's group and session.
constinit pgrp pgrp0{};
constinit session session0{};

namespace {

constinit uma_zone *thread_zone = nullptr;
constinit thread *zombie_threads = nullptr; // ended threads, through td_plist
constinit int32_t next_tid = 100000;

// Reserves the stack with one spare page so that it starts on an even page.
uint32_t kstack_alloc(thread *td, int pages)
{
    uint32_t bytes = static_cast<uint32_t>(pages + 1) * 4096;
    uint32_t va = kmem_alloc(kernel_map, bytes);
    if (va == 0) {
        return 0;
    }
    td->td_kstack_obj = va;
    td->td_kstack_pages = pages;
    td->td_kstack = (va & 0x1000) != 0 ? va + 4096 : va;
    return td->td_kstack;
}

} // namespace

void threadinit()
{
    // A machine starts with no ended threads to release.
    zombie_threads = nullptr;
    // Lock owner words keep flags in the low four bits of a thread's address: 16-byte alignment.
    thread_zone = uma_zcreate("THREAD", sizeof(thread), nullptr, nullptr, nullptr, nullptr, 15, 0);
}

thread *thread_alloc(int pages)
{
    thread_reap();
    if (pages == 0) {
        pages = KSTACK_PAGES;
    }
    auto *td = static_cast<thread *>(uma_zalloc(thread_zone, M_WAITOK | M_ZERO));
    if (td == nullptr) {
        return nullptr;
    }
    if (kstack_alloc(td, pages) == 0) {
        uma_zfree(thread_zone, td);
        return nullptr;
    }
    td->td_tid = std::atomic_ref<int32_t>(next_tid).fetch_add(1);
    td->td_sched = &td->td_kse;
    td->td_kse.ke_thread = td;
    td->td_oncpu = NOCPU;
    td->td_lastcpu = NOCPU;
    td->td_sleepqueue = sleepq_alloc();
    td->td_turnstile = turnstile_alloc();
    td->td_umtxq = umtxq_alloc();
    cpu_thread_setup(td);
    return td;
}

void thread_free(thread *td)
{
    cpu_thread_clean(td);
    if (td->td_sleepqueue != nullptr) {
        sleepq_free(td->td_sleepqueue);
    }
    if (td->td_turnstile != nullptr) {
        turnstile_free(td->td_turnstile);
    }
    if (td->td_umtxq != nullptr) {
        umtxq_free(td->td_umtxq);
    }
    if (td->td_ucred != nullptr) {
        crfree(td->td_ucred);
        td->td_ucred = nullptr;
    }
    if (td->td_fiber != nullptr) {
        hw::fiber_destroy(td->td_fiber);
    }
    if (td->td_kstack_obj != 0) {
        kmem_free(kernel_map, td->td_kstack_obj,
                  static_cast<uint32_t>(td->td_kstack_pages + 1) * 4096);
    }
    uma_zfree(thread_zone, td);
}

void thread_link(thread *td, ksegrp *kg)
{
    proc *p = kg->kg_proc;
    td->td_proc = p;
    td->td_ksegrp = kg;
    td->td_state = TDS_INACTIVE;
    td->td_plist = p->p_threads;
    p->p_threads = td;
    p->p_numthreads++;
}

void proc_linkup(proc *p, ksegrp *kg, thread *td)
{
    p->p_ksegrp = kg;
    kg->kg_proc = p;
    thread_link(td, kg);
    td->td_sched = &td->td_kse;
    td->td_kse.ke_thread = td;
}

void proc0_init(void *)
{
    procinit();
    threadinit();
    schedinit();
    sleepinit();
    vm_init2();
    proc *p = &proc0;
    thread *td = &thread0;
    p->p_pid = 0;
    p->p_flag = P_SYSTEM;
    p->p_sflag = PS_INMEM;
    p->p_state = PRS_NORMAL;
    __builtin_memcpy(p->p_comm, "swapper", sizeof("swapper"));
    p->p_ksegrp0.kg_pri_class = PRI_TIMESHARE;
    p->p_ksegrp0.kg_user_pri = PUSER;
    callout_init(&p->p_itcallout, 1);
    mtx_init(&p->p_mtx, "process lock", nullptr, MTX_DEF | MTX_DUPOK);
    td->td_tid = 0;
    td->td_state = TDS_RUNNING;
    td->td_priority = PVM;
    td->td_base_pri = PUSER;
    // Its address space: the kernel's page tables under an empty user map.
    pmap_pinit0(vmspace_pmap(&vmspace0));
    vm_map_init(&vmspace0.vm_map, 0, 0x80000000);
    vmspace0.vm_map.pmap = vmspace_pmap(&vmspace0);
    vmspace0.vm_refcnt = 1;
    p->p_vmspace = &vmspace0;
    // Process 0 in the tables: the first live process, the leader of session 0 and the only
    // member of group 0.
    __builtin_memset(static_cast<void *>(&session0), 0, sizeof(session0));
    mtx_init(&session0.s_mtx, "session", nullptr, MTX_DEF);
    session0.s_count = 1;
    session0.s_leader = p;
    __builtin_memset(static_cast<void *>(&pgrp0), 0, sizeof(pgrp0));
    mtx_init(&pgrp0.pg_mtx, "process group", nullptr, MTX_DEF | MTX_DUPOK);
    pgrp0.pg_session = &session0;
    p->p_pgrp = &pgrp0;
    pgrp0.pg_members = p;
    p->p_pglist_prev = &pgrp0.pg_members;
    p->p_pglist_next = nullptr;
    pgrp0.pg_hash_next = nullptr;
    pgrp0.pg_hash_prev = &PGRPHASH(0)->lh_first;
    PGRPHASH(0)->lh_first = &pgrp0;
    p->p_list_next = nullptr;
    p->p_list_prev = &allproc;
    allproc = p;
    p->p_hash_next = nullptr;
    p->p_hash_prev = &PIDHASH(0)->lh_first;
    PIDHASH(0)->lh_first = p;
    // Resource limits: none but the open files, the processes and the memory that can be
    // resident or locked.
    uihashinit();
    plimit *lim = lim_alloc();
    for (rlimit &rl : lim->pl_rlimit) {
        rl.rlim_cur = rl.rlim_max = static_cast<rlim_t>(RLIM_INFINITY);
    }
    lim->pl_rlimit[RLIMIT_NOFILE].rlim_cur = lim->pl_rlimit[RLIMIT_NOFILE].rlim_max = maxfiles;
    lim->pl_rlimit[RLIMIT_NPROC].rlim_cur = lim->pl_rlimit[RLIMIT_NPROC].rlim_max = maxproc;
    uint32_t freebytes = cnt.v_free_count * 4096u;
    lim->pl_rlimit[RLIMIT_RSS].rlim_max = freebytes;
    lim->pl_rlimit[RLIMIT_MEMLOCK].rlim_max = freebytes;
    lim->pl_rlimit[RLIMIT_MEMLOCK].rlim_cur = freebytes / 3;
    p->p_limit = lim;
    p->p_cpulimit = RLIM_INFINITY;
    // Its descriptor table; it is its own advisory-lock leader.
    p->p_fd = fdinit(nullptr);
    p->p_fdtol = nullptr;
    p->p_leader = p;
    // Its credential: the super-user's, in no jail, with the one group 0; thread 0 holds it too.
    ucred *cr = crget();
    cr->cr_ngroups = 1;
    cr->cr_uidinfo = uifind(0);
    cr->cr_ruidinfo = uifind(0);
    p->p_ucred = cr;
    td->td_ucred = crhold(cr);
}

SYSINIT(proc0, SI_SUB_INTRINSIC, SI_ORDER_FIRST, proc0_init, nullptr);

void thread_exit()
{
    thread *td = curthread;
    proc *p = td->td_proc;
    mtx_lock_spin(&sched_lock);
    cpu_thread_exit(td);
    // Unlink it from its process.
    for (thread **pp = &p->p_threads; *pp != nullptr; pp = &(*pp)->td_plist) {
        if (*pp == td) {
            *pp = td->td_plist;
            break;
        }
    }
    p->p_numthreads--;
    if (p->p_numthreads == 0) {
        p->p_state = PRS_ZOMBIE;
    }
    td->td_state = TDS_INACTIVE;
    PCPU_SET(deadthread, td);
    sched_exit(p, td);
    mi_switch(SW_VOL, nullptr);
    panic("thread_exit: returned");
}

void thread_stash(thread *td)
{
    // Called with sched_lock held: the thread is released later, by thread_reap.
    td->td_plist = zombie_threads;
    zombie_threads = td;
}

void thread_reap()
{
    mtx_lock_spin(&sched_lock);
    thread *list = zombie_threads;
    zombie_threads = nullptr;
    mtx_unlock_spin(&sched_lock);
    while (list != nullptr) {
        thread *td = list;
        list = td->td_plist;
        proc *p = td->td_proc;
        thread_free(td);
        if (p != nullptr && p->p_state == PRS_ZOMBIE && (p->p_flag & P_KTHREAD) != 0) {
            proc_free(p);
        }
    }
}

// Nothing stops or single-threads a process yet, so a thread never has to stop at a safe point.
int thread_suspend_check(int return_instead)
{
    (void)return_instead;
    return 0;
}

} // namespace torva
