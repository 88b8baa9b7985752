// Threads and thread groups: their zones and ids, linking and unlinking, the deferred release of
// ended threads, process 0 and its first thread, thread exit, the start of a new thread,
// suspension at safe points and the single-threading that fork, exec and exit use.
#include <atomic>

#include "hw/fiber.h"
#include "sys/mips/mips/pcb.h"
#include "sys/mips/mips/vm_machdep.h"
#include "sys/kern/subr_param.h"
#include "sys/sys/errno.h"
#include "sys/sys/eventhandler.h"
#include "sys/sys/filedesc.h"
#include "sys/sys/imgact.h"
#include "sys/sys/resourcevar.h"
#include "sys/sys/kernel.h"
#include "sys/sys/malloc.h"
#include "sys/sys/mutex.h"
#include "sys/sys/pcpu.h"
#include "sys/sys/proc.h"
#include "sys/sys/sched.h"
#include "sys/sys/signalvar.h"
#include "sys/sys/sleepqueue.h"
#include "sys/sys/smp.h"
#include "sys/sys/synch.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/systm.h"
#include "sys/sys/turnstile.h"
#include "sys/sys/ucred.h"
#include "sys/sys/umtx.h"
#include "sys/sys/unr.h"
#include "sys/security/mac/mac_framework.h"
#include "sys/vm/uma.h"
#include "sys/vm/vm_glue.h"
#include "sys/vm/vm_kern.h"
#include "sys/vm/vm_page.h"
#include "sys/vm/vmspace.h"
#include "sys/kern/kern_exit.h"
#include "sys/sys/sx.h"

namespace torva {

constinit proc proc0{};
constinit thread thread0{};
// Process 0's group and session.
constinit pgrp pgrp0{};
constinit session session0{};

namespace {

constinit uma_zone *thread_zone = nullptr;
constinit uma_zone *ksegrp_zone = nullptr;
// Ended threads (through td_plist) and emptied groups (through kg_ksegrp) waiting for
// thread_reap, under kse_zombie_lock.
constinit mtx kse_zombie_lock{};
constinit thread *zombie_threads = nullptr;
constinit ksegrp *zombie_ksegrps = nullptr;
// Thread ids: [100000, 0x7fffffff], above every process id, under "TID lock".
constinit mtx tid_lock{};
constinit unrhdr *tid_unrhdr = nullptr;
constexpr uint32_t TID_MIN = 100000;
constexpr uint32_t TID_MAX = 0x7fffffff;
constinit int thread_debug = 0;

// The scheduler's part of a thread, as new.
void sched_newthread(thread *td)
{
    td->td_kse = kse{};
    td->td_sched = &td->td_kse;
    td->td_kse.ke_thread = td;
}

// What a thread record keeps from its zone's init to its fini: its kernel stack with the
// machine state at its top, and its sleep queue, turnstile and user-mutex queue.
struct thread_keep {
    uint32_t kstack;
    vm_object *kstack_obj;
    int kstack_pages;
    pcb *pcb_;
    trapframe *frame;
    mdthread md;
    sleepqueue *sq;
    turnstile *ts;
    umtxq *uq;
};

thread_keep keep_of(const thread *td)
{
    return {td->td_kstack, td->td_kstack_obj, td->td_kstack_pages, td->td_pcb, td->td_frame,
            td->td_md,     td->td_sleepqueue, td->td_turnstile,    td->td_umtxq};
}

void restore(thread *td, const thread_keep &k)
{
    td->td_kstack = k.kstack;
    td->td_kstack_obj = k.kstack_obj;
    td->td_kstack_pages = k.kstack_pages;
    td->td_pcb = k.pcb_;
    td->td_frame = k.frame;
    td->td_md = k.md;
    td->td_sleepqueue = k.sq;
    td->td_turnstile = k.ts;
    td->td_umtxq = k.uq;
}

int thread_ctor(void *mem, int, void *, int)
{
    auto *td = static_cast<thread *>(mem);
    // Everything but what the item keeps starts zeroed.
    thread_keep k = keep_of(td);
    __builtin_memset(static_cast<void *>(td), 0, sizeof(*td));
    restore(td, k);
    sched_newthread(td);
    td->td_state = TDS_INACTIVE;
    td->td_oncpu = NOCPU;
    td->td_lastcpu = NOCPU;
    td->td_tid = alloc_unr(tid_unrhdr);
    if (td->td_tid < 0) {
        panic("thread_ctor: out of thread ids");
    }
    // It has not run yet: its first context holds the scheduler lock.
    td->td_critnest = 1;
    eventhandler_invoke<void(void *, thread *)>("thread_ctor", td);
    return 0;
}

void thread_dtor(void *mem, int, void *)
{
    auto *td = static_cast<thread *>(mem);
    eventhandler_invoke<void(void *, thread *)>("thread_dtor", td);
    free_unr(tid_unrhdr, static_cast<uint32_t>(td->td_tid));
    td->td_tid = -1;
    sched_newthread(td);
}

int thread_init(void *mem, int, int)
{
    auto *td = static_cast<thread *>(mem);
    __builtin_memset(static_cast<void *>(td), 0, sizeof(*td));
    vm_thread_new(td, KSTACK_PAGES);
    cpu_thread_setup(td);
    td->td_sleepqueue = sleepq_alloc();
    td->td_turnstile = turnstile_alloc();
    td->td_umtxq = umtxq_alloc();
    eventhandler_invoke<void(void *, thread *)>("thread_init", td);
    sched_newthread(td);
    return 0;
}

void thread_fini(void *mem, int)
{
    auto *td = static_cast<thread *>(mem);
    eventhandler_invoke<void(void *, thread *)>("thread_fini", td);
    sleepq_free(td->td_sleepqueue);
    turnstile_free(td->td_turnstile);
    umtxq_free(td->td_umtxq);
    td->td_sleepqueue = nullptr;
    td->td_turnstile = nullptr;
    td->td_umtxq = nullptr;
    vm_thread_dispose(td);
}

int ksegrp_ctor(void *mem, int, void *, int)
{
    __builtin_memset(mem, 0, sizeof(ksegrp));
    return 0;
}

// Puts kg on its process's group list without touching its own lists.
void ksegrp_insert(ksegrp *kg, proc *p)
{
    kg->kg_proc = p;
    kg->kg_ksegrp = p->p_ksegrps;
    if (p->p_ksegrps != nullptr) {
        p->p_ksegrps->kg_ksegrp_prev = &kg->kg_ksegrp;
    }
    p->p_ksegrps = kg;
    kg->kg_ksegrp_prev = &p->p_ksegrps;
    p->p_numksegrps++;
}

// The suspended list of a process, whose tail pointer is set on first use.
thread **suspended_tail(proc *p)
{
    if (p->p_suspended_tail == nullptr || p->p_suspended == nullptr) {
        p->p_suspended_tail = &p->p_suspended;
    }
    return p->p_suspended_tail;
}

bool is_suspended(const thread *td)
{
    return (td->td_inhibitors & TDI_SUSPENDED) != 0;
}

// Sleeping interruptibly (or swapped out while so).
bool sleeps_interruptibly(const thread *td)
{
    return (td->td_flags & TDF_SINTR) != 0 &&
           (td->td_inhibitors & (TDI_SLEEPING | TDI_SWAPPED)) != 0;
}

// The process is stopped only for single-threading.
bool only_single(const proc *p)
{
    return (p->p_flag & P_STOPPED) == P_STOPPED_SINGLE;
}

// How many threads single-threading in mode still waits for, the caller included.
int remaining_for(const proc *p, int mode)
{
    switch (mode) {
    case SINGLE_EXIT:
        return p->p_numthreads;
    case SINGLE_BOUNDARY:
        return p->p_numthreads - p->p_boundary_count;
    default:
        return p->p_numthreads - p->p_suspcount;
    }
}

} // namespace

constinit int max_threads_per_proc = 1500;
constinit int max_groups_per_proc = 1500;
constinit int max_threads_hits = 0;
constinit int thr_scope = 0;
constinit int thr_concurrency = 0;

SYSCTL_NODE(_kern, OID_AUTO, threads, CTLFLAG_RW, nullptr, "thread allocation");
SYSCTL_INT(_kern_threads, OID_AUTO, max_threads_per_proc, CTLFLAG_RW, &max_threads_per_proc, 0,
           "Limit on threads per proc");
SYSCTL_INT(_kern_threads, OID_AUTO, max_groups_per_proc, CTLFLAG_RW, &max_groups_per_proc, 0,
           "Limit on thread groups per proc");
SYSCTL_INT(_kern_threads, OID_AUTO, max_threads_hits, CTLFLAG_RD, &max_threads_hits, 0, "");
SYSCTL_INT(_kern_threads, OID_AUTO, thr_concurrency, CTLFLAG_RW, &thr_concurrency, 0,
           "a concurrency value if not default");
SYSCTL_INT(_kern_threads, OID_AUTO, thr_scope, CTLFLAG_RW, &thr_scope, 0,
           "sys or proc scope scheduling");
SYSCTL_INT(_kern_threads, OID_AUTO, debug, CTLFLAG_RW, &thread_debug, 0, "thread debug");

void threadinit()
{
    // A machine starts with no ended threads or groups to release.
    zombie_threads = nullptr;
    zombie_ksegrps = nullptr;
    mtx_init(&kse_zombie_lock, "kse zombie lock", nullptr, MTX_SPIN);
    mtx_init(&tid_lock, "TID lock", nullptr, MTX_DEF);
    tid_unrhdr = new_unrhdr(TID_MIN, TID_MAX, &tid_lock);
    // Lock owner words keep flags in the low four bits of a thread's address: 16-byte alignment.
    thread_zone = uma_zcreate("THREAD", sizeof(thread), thread_ctor, thread_dtor, thread_init,
                              thread_fini, 15, 0);
    ksegrp_zone = uma_zcreate("KSEGRP", sizeof(ksegrp), ksegrp_ctor, nullptr, nullptr, nullptr,
                              15, 0);
}

thread *thread_alloc(int pages)
{
    thread_reap();
    auto *td = static_cast<thread *>(uma_zalloc(thread_zone, M_WAITOK));
    if (td == nullptr) {
        return nullptr;
    }
    // A kernel process may ask for a stack of another size than the zone's: an alternate stack,
    // which the thread keeps until it is freed.
    if (pages != 0) {
        vm_thread_new_altkstack(td, pages);
        cpu_thread_setup(td);
    }
    return td;
}

void thread_free(thread *td)
{
    cpu_thread_clean(td);
    if (td->td_ucred != nullptr) {
        crfree(td->td_ucred);
        td->td_ucred = nullptr;
    }
    if (td->td_fiber != nullptr) {
        hw::fiber_destroy(td->td_fiber);
        td->td_fiber = nullptr;
    }
    // Back to the zone with the zone's stack.
    if (td->td_altkstack_obj != nullptr) {
        vm_thread_dispose_altkstack(td);
        cpu_thread_setup(td);
    }
    uma_zfree(thread_zone, td);
}

ksegrp *ksegrp_alloc()
{
    return static_cast<ksegrp *>(uma_zalloc(ksegrp_zone, M_WAITOK));
}

void ksegrp_free(ksegrp *kg)
{
    // A process's first group is part of its record.
    if (kg->kg_proc != nullptr && kg == &kg->kg_proc->p_ksegrp0) {
        return;
    }
    uma_zfree(ksegrp_zone, kg);
}

void thread_stash(thread *td)
{
    mtx_lock_spin(&kse_zombie_lock);
    td->td_plist = zombie_threads;
    zombie_threads = td;
    mtx_unlock_spin(&kse_zombie_lock);
}

void ksegrp_stash(ksegrp *kg)
{
    // A process's first group goes with its record, never through the zombie list.
    if (kg->kg_proc != nullptr && kg == &kg->kg_proc->p_ksegrp0) {
        return;
    }
    mtx_lock_spin(&kse_zombie_lock);
    kg->kg_ksegrp = zombie_ksegrps;
    zombie_ksegrps = kg;
    mtx_unlock_spin(&kse_zombie_lock);
}

void thread_reap()
{
    if (std::atomic_ref<thread *>(zombie_threads).load(std::memory_order_relaxed) == nullptr &&
        std::atomic_ref<ksegrp *>(zombie_ksegrps).load(std::memory_order_relaxed) == nullptr) {
        return;
    }
    // An ending thread stashes its emptied group and switches away under sched_lock, and its
    // scheduler part looks at the group until then: the lists are taken under sched_lock too.
    mtx_lock_spin(&sched_lock);
    mtx_lock_spin(&kse_zombie_lock);
    thread *tds = zombie_threads;
    ksegrp *kgs = zombie_ksegrps;
    zombie_threads = nullptr;
    zombie_ksegrps = nullptr;
    mtx_unlock_spin(&kse_zombie_lock);
    mtx_unlock_spin(&sched_lock);
    while (tds != nullptr) {
        thread *td = tds;
        tds = td->td_plist;
        // Process 0 never waits: a zombie of its own goes with its last thread.
        proc *z = td->td_reapproc;
        td->td_reapproc = nullptr;
        thread_free(td);
        if (z != nullptr) {
            bool held = sx_xholder(&proctree_lock) == curthread;
            if (!held) {
                sx_xlock(&proctree_lock);
            }
            proc_reap(&thread0, z);
            if (!held) {
                sx_xunlock(&proctree_lock);
            }
        }
    }
    while (kgs != nullptr) {
        ksegrp *kg = kgs;
        kgs = kg->kg_ksegrp;
        ksegrp_free(kg);
    }
}

void thread_wait(proc *p)
{
    for (thread *td = p->p_threads; td != nullptr; td = td->td_plist) {
        if (td->td_standin != nullptr) {
            thread_free(td->td_standin);
            td->td_standin = nullptr;
        }
        cpu_thread_clean(td);
        if (td->td_ucred != nullptr) {
            crfree(td->td_ucred);
            td->td_ucred = nullptr;
        }
    }
    thread_reap();
}

void ksegrp_link(ksegrp *kg, proc *p)
{
    kg->kg_threads = nullptr;
    kg->kg_numthreads = 0;
    kg->kg_numupcalls = 0;
    kg->kg_ksegrp = nullptr;
    kg->kg_ksegrp_prev = nullptr;
    ksegrp_insert(kg, p);
}

void ksegrp_unlink(ksegrp *kg)
{
    proc *p = kg->kg_proc;
    if (kg->kg_ksegrp_prev != nullptr) {
        *kg->kg_ksegrp_prev = kg->kg_ksegrp;
        if (kg->kg_ksegrp != nullptr) {
            kg->kg_ksegrp->kg_ksegrp_prev = kg->kg_ksegrp_prev;
        }
        kg->kg_ksegrp = nullptr;
        kg->kg_ksegrp_prev = nullptr;
        p->p_numksegrps--;
    }
    if (p->p_procscopegrp == kg) {
        p->p_procscopegrp = nullptr;
    }
}

void thread_link(thread *td, ksegrp *kg)
{
    proc *p = kg->kg_proc;
    // A group made by a creator that does not link groups joins the list with its first thread.
    if (kg->kg_ksegrp_prev == nullptr) {
        ksegrp_insert(kg, p);
    }
    td->td_state = TDS_INACTIVE;
    td->td_proc = p;
    td->td_ksegrp = kg;
    td->td_flags = 0;
    td->td_inhibitors = 0;
    callout_init(&td->td_slpcallout, CALLOUT_MPSAFE);
    td->td_plist = p->p_threads;
    p->p_threads = td;
    p->p_numthreads++;
    td->td_kglist = kg->kg_threads;
    kg->kg_threads = td;
    kg->kg_numthreads++;
}

void thread_unlink(thread *td)
{
    proc *p = td->td_proc;
    for (thread **pp = &p->p_threads; *pp != nullptr; pp = &(*pp)->td_plist) {
        if (*pp == td) {
            *pp = td->td_plist;
            p->p_numthreads--;
            break;
        }
    }
    ksegrp *kg = td->td_ksegrp;
    if (kg != nullptr) {
        for (thread **pp = &kg->kg_threads; *pp != nullptr; pp = &(*pp)->td_kglist) {
            if (*pp == td) {
                *pp = td->td_kglist;
                kg->kg_numthreads--;
                break;
            }
        }
    }
    td->td_plist = nullptr;
    td->td_kglist = nullptr;
}

thread *thread_find(proc *p, int32_t tid)
{
    for (thread *td = p->p_threads; td != nullptr; td = td->td_plist) {
        if (td->td_tid == tid) {
            return td;
        }
    }
    return nullptr;
}

void proc_linkup(proc *p, ksegrp *kg, thread *td)
{
    p->p_ksegrps = nullptr;
    p->p_numksegrps = 0;
    p->p_threads = nullptr;
    p->p_numthreads = 0;
    p->p_suspended = nullptr;
    p->p_suspended_tail = &p->p_suspended;
    p->p_suspcount = 0;
    p->p_boundary_count = 0;
    p->p_singlethread = nullptr;
    p->p_procscopegrp = nullptr;
    p->p_ksegrp = kg;
    ksegrp_link(kg, p);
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
    mtx_init(&p->p_mtx, "process lock", nullptr, MTX_DEF | MTX_DUPOK);
    td->td_tid = alloc_unr(tid_unrhdr);

    // Process 0 in the tables: the first live process, the leader of session 0 and the only
    // member of group 0.
    p->p_list_next = nullptr;
    p->p_list_prev = &allproc;
    allproc = p;
    p->p_hash_next = nullptr;
    p->p_hash_prev = &PIDHASH(0)->lh_first;
    PIDHASH(0)->lh_first = p;
    __builtin_memset(static_cast<void *>(&pgrp0), 0, sizeof(pgrp0));
    mtx_init(&pgrp0.pg_mtx, "process group", nullptr, MTX_DEF | MTX_DUPOK);
    p->p_pgrp = &pgrp0;
    pgrp0.pg_hash_next = nullptr;
    pgrp0.pg_hash_prev = &PGRPHASH(0)->lh_first;
    PGRPHASH(0)->lh_first = &pgrp0;
    pgrp0.pg_members = p;
    p->p_pglist_prev = &pgrp0.pg_members;
    p->p_pglist_next = nullptr;
    pgrp0.pg_session = &session0;
    __builtin_memset(static_cast<void *>(&session0), 0, sizeof(session0));
    mtx_init(&session0.s_mtx, "session", nullptr, MTX_DEF);
    session0.s_count = 1;
    session0.s_leader = p;

    // The swapper: a system process in memory, of the null vector.
    p->p_sysent = &null_sysvec;
    p->p_flag = P_SYSTEM;
    p->p_sflag = PS_INMEM;
    p->p_state = PRS_NORMAL;
    p->p_nice = 0;
    p->p_peers = nullptr;
    p->p_leader = p;
    __builtin_memcpy(p->p_comm, "swapper", sizeof("swapper"));
    callout_init(&p->p_itcallout, 1);
    td->td_state = TDS_RUNNING;
    td->td_priority = PVM;
    td->td_base_pri = PUSER;
    callout_init(&td->td_slpcallout, 1);
    p->p_ksegrp0.kg_pri_class = PRI_TIMESHARE;
    p->p_ksegrp0.kg_user_pri = PUSER;

    // Its credential: the super-user's, in no jail, with the one group 0; thread 0 holds it too.
    uihashinit();
    ucred *cr = crget();
    cr->cr_ngroups = 1;
    cr->cr_uidinfo = uifind(0);
    cr->cr_ruidinfo = uifind(0);
    mac_create_proc0(cr);
    p->p_ucred = cr;
    td->td_ucred = crhold(cr);

    // The default signal actions; a descriptor table of its own, with no leader record.
    p->p_sigacts = sigacts_alloc();
    siginit(p);
    p->p_fd = fdinit(nullptr);
    p->p_fdtol = nullptr;

    // Resource limits: none but the open files, the processes and the memory that can be
    // resident or locked.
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

    // Its address space: the kernel's page tables under an empty user map.
    pmap_pinit0(vmspace_pmap(&vmspace0));
    vmspace0.vm_refcnt = 1;
    p->p_vmspace = &vmspace0;
    vm_map_init(&vmspace0.vm_map, null_sysvec.sv_minuser, null_sysvec.sv_maxuser);
    vmspace0.vm_map.pmap = vmspace_pmap(&vmspace0);

    // Process 0 counts as one process of the super-user.
    chgproccnt(cr->cr_ruidinfo, 1, 0);
}

SYSINIT(proc0, SI_SUB_INTRINSIC, SI_ORDER_FIRST, proc0_init, nullptr);

void thread_exit()
{
    thread *td = curthread;
    proc *p = td->td_proc;
    mtx_assert(&p->p_mtx, MA_OWNED);
    mtx_assert(&sched_lock, MA_OWNED);
    if (td->td_standin != nullptr) {
        thread_stash(td->td_standin);
        td->td_standin = nullptr;
    }
    cpu_thread_exit(td);
    sched_exit(p, td);
    if ((p->p_flag & P_HADTHREADS) != 0) {
        if (p->p_numthreads <= 1) {
            panic("thread_exit: Last thread exiting on its own");
        }
        thread_unlink(td);
        mtx_unlock_spin(&sched_lock);
        eventhandler_invoke<void(void *, thread *)>("process_thread_exit", td);
        mtx_lock_spin(&sched_lock);
        // The single thread waits for the others to be suspended or gone.
        thread *single = p->p_singlethread;
        if (only_single(p) && single != nullptr && p->p_numthreads == p->p_suspcount &&
            is_suspended(single)) {
            thread_unsuspend_one(single);
        }
        ksegrp *kg = td->td_ksegrp;
        if (kg != nullptr && kg->kg_numthreads == 0) {
            kg->kg_concurrency = 0;
            ksegrp_unlink(kg);
            ksegrp_stash(kg);
        }
    } else {
        // The last thread of a process that exit1 made a zombie. It is released like the
        // others once it has switched away (its process's collector passes through sched_lock
        // before freeing the process); process 0, which never waits, collects its zombies as
        // their last threads are released.
        thread_unlink(td);
        if (p->p_numthreads == 0 && p->p_state == PRS_ZOMBIE && p->p_pptr == &proc0) {
            td->td_reapproc = p;
        }
        // A group made for a thread that outlived the process's first group goes with it.
        ksegrp *kg = td->td_ksegrp;
        if (kg != nullptr && kg->kg_numthreads == 0 && kg != &p->p_ksegrp0) {
            ksegrp_unlink(kg);
            ksegrp_stash(kg);
        }
    }
    PROC_UNLOCK(p);
    PCPU_SET(deadthread, td);
    td->td_state = TDS_INACTIVE;
    mi_switch(SW_VOL, nullptr);
    panic("thread_exit: returned");
}

// ---- Suspension at safe points and single-threading ----

void thread_suspend_one(thread *td)
{
    proc *p = td->td_proc;
    p->p_suspcount++;
    td->td_inhibitors |= TDI_SUSPENDED;
    td->td_state = TDS_INHIBITED;
    thread **tail = suspended_tail(p);
    td->td_suspq_next = nullptr;
    td->td_suspq_prev = tail;
    *tail = td;
    p->p_suspended_tail = &td->td_suspq_next;
}

void thread_unsuspend_one(thread *td)
{
    proc *p = td->td_proc;
    if (td->td_suspq_prev != nullptr) {
        *td->td_suspq_prev = td->td_suspq_next;
        if (td->td_suspq_next != nullptr) {
            td->td_suspq_next->td_suspq_prev = td->td_suspq_prev;
        } else {
            p->p_suspended_tail = td->td_suspq_prev;
        }
    }
    td->td_suspq_next = nullptr;
    td->td_suspq_prev = nullptr;
    td->td_inhibitors &= ~TDI_SUSPENDED;
    if (td->td_inhibitors == 0 && td->td_state == TDS_INHIBITED) {
        td->td_state = TDS_CAN_RUN;
    }
    p->p_suspcount--;
    setrunnable(td);
}

void thread_unsuspend(proc *p)
{
    if ((p->p_flag & P_STOPPED) == 0) {
        while (p->p_suspended != nullptr) {
            thread_unsuspend_one(p->p_suspended);
        }
    } else if (only_single(p) && p->p_numthreads == p->p_suspcount) {
        // Everyone else is quiet: only the single thread goes on.
        thread *single = p->p_singlethread;
        if (single != nullptr && is_suspended(single)) {
            thread_unsuspend_one(single);
        }
    }
}

void thread_stopped(proc *p)
{
    int n = p->p_suspcount;
    if (p == curthread->td_proc) {
        n++;
    }
    if ((p->p_flag & P_STOPPED_SIG) == 0 || n != p->p_numthreads) {
        return;
    }
    mtx_unlock_spin(&sched_lock);
    p->p_flag &= ~P_WAITED;
    proc *parent = p->p_pptr;
    if (parent != nullptr) {
        PROC_LOCK(parent);
        parent->p_flag |= P_STATCHILD;
        wakeup(parent);
        if (parent->p_sigacts == nullptr || (parent->p_sigacts->ps_flag & PS_NOCLDSTOP) == 0) {
            psignal(parent, SIGCHLD);
        }
        PROC_UNLOCK(parent);
    }
    mtx_lock_spin(&sched_lock);
}

int thread_suspend_check(int return_instead)
{
    thread *td = curthread;
    proc *p = td->td_proc;
    for (;;) {
        if ((p->p_flag & P_STOPPED) == 0 &&
            ((p->p_flag & P_TRACED) == 0 || (td->td_flags & TDF_DBSUSPEND) == 0)) {
            return 0;
        }
        if (only_single(p) && p->p_singlethread == td) {
            return 0;
        }
        if ((p->p_flag & P_SINGLE_EXIT) != 0 && return_instead != 0) {
            return EINTR;
        }
        if ((p->p_flag & P_SINGLE_BOUNDARY) != 0 && (p->p_flag & P_STOPPED_SINGLE) != 0 &&
            (p->p_flag & (P_STOPPED_SIG | P_STOPPED_TRACE)) == 0 && return_instead != 0) {
            return ERESTART;
        }
        mtx_lock_spin(&sched_lock);
        thread_stopped(p);
        if ((p->p_flag & P_SINGLE_EXIT) != 0 && p->p_singlethread != td) {
            thread_exit();
        }
        thread_suspend_one(td);
        if (return_instead == 0) {
            p->p_boundary_count++;
            td->td_flags |= TDF_BOUNDARY;
        }
        thread *single = p->p_singlethread;
        if (only_single(p) && single != nullptr && p->p_numthreads == p->p_suspcount &&
            is_suspended(single)) {
            thread_unsuspend_one(single);
        }
        PROC_UNLOCK(p);
        mi_switch(SW_INVOL, nullptr);
        if (return_instead == 0) {
            p->p_boundary_count--;
            td->td_flags &= ~TDF_BOUNDARY;
        }
        mtx_unlock_spin(&sched_lock);
        PROC_LOCK(p);
    }
}

int thread_sleep_check(thread *td)
{
    proc *p = td->td_proc;
    if ((p->p_flag & P_HADTHREADS) == 0) {
        return 0;
    }
    if (p->p_singlethread != nullptr && p->p_singlethread != td) {
        if ((p->p_flag & P_SINGLE_EXIT) != 0) {
            return EINTR;
        }
        if ((p->p_flag & P_SINGLE_BOUNDARY) != 0) {
            return ERESTART;
        }
    }
    if ((td->td_flags & TDF_INTERRUPT) != 0) {
        return td->td_intrval;
    }
    return 0;
}

int thread_single(int mode)
{
    thread *td = curthread;
    proc *p = td->td_proc;
    if ((p->p_flag & P_HADTHREADS) == 0) {
        return 0;
    }
    if (p->p_singlethread != nullptr && p->p_singlethread != td) {
        return 1;
    }
    if (mode == SINGLE_EXIT) {
        p->p_flag |= P_SINGLE_EXIT;
        p->p_flag &= ~P_SINGLE_BOUNDARY;
    } else {
        p->p_flag &= ~P_SINGLE_EXIT;
        if (mode == SINGLE_BOUNDARY) {
            p->p_flag |= P_SINGLE_BOUNDARY;
        } else {
            p->p_flag &= ~P_SINGLE_BOUNDARY;
        }
    }
    p->p_flag |= P_STOPPED_SINGLE;
    mtx_lock_spin(&sched_lock);
    p->p_singlethread = td;
    int remaining = remaining_for(p, mode);
    while (remaining != 1) {
        if (only_single(p)) {
            for (thread *td2 = p->p_threads; td2 != nullptr; td2 = td2->td_plist) {
                if (td2 == td) {
                    continue;
                }
                td2->td_flags |= TDF_ASTPENDING;
                if (td2->td_state == TDS_INHIBITED) {
                    switch (mode) {
                    case SINGLE_EXIT:
                        td2->td_flags &= ~TDF_DBSUSPEND;
                        if (is_suspended(td2)) {
                            thread_unsuspend_one(td2);
                        }
                        if (sleeps_interruptibly(td2)) {
                            sleepq_abort(td2, EINTR);
                        }
                        break;
                    case SINGLE_BOUNDARY:
                        if (is_suspended(td2) && (td2->td_flags & TDF_BOUNDARY) == 0) {
                            thread_unsuspend_one(td2);
                        }
                        if (sleeps_interruptibly(td2)) {
                            sleepq_abort(td2, ERESTART);
                        }
                        break;
                    default:
                        if (!is_suspended(td2) && sleeps_interruptibly(td2)) {
                            thread_suspend_one(td2);
                        }
                        break;
                    }
                } else if (td2->td_state == TDS_RUNNING) {
                    // Into the kernel, where it stops at the next safe point.
                    forward_signal(td2);
                }
            }
            remaining = remaining_for(p, mode);
            if (remaining == 1) {
                break;
            }
        }
        // Wait until the others are quiet (or the stop of the whole process ends).
        thread_stopped(p);
        thread_suspend_one(td);
        PROC_UNLOCK(p);
        mi_switch(SW_VOL, nullptr);
        mtx_unlock_spin(&sched_lock);
        PROC_LOCK(p);
        mtx_lock_spin(&sched_lock);
        remaining = remaining_for(p, mode);
    }
    if (mode == SINGLE_EXIT) {
        p->p_singlethread = nullptr;
        p->p_flag &= ~(P_STOPPED_SINGLE | P_SINGLE_EXIT);
        thread_unthread(td);
    }
    mtx_unlock_spin(&sched_lock);
    return 0;
}

void thread_single_end()
{
    thread *td = curthread;
    proc *p = td->td_proc;
    p->p_flag &= ~(P_STOPPED_SINGLE | P_SINGLE_EXIT | P_SINGLE_BOUNDARY);
    mtx_lock_spin(&sched_lock);
    p->p_singlethread = nullptr;
    p->p_procscopegrp = nullptr;
    if (p->p_numthreads > 1 && (p->p_flag & P_STOPPED) == 0) {
        while (p->p_suspended != nullptr) {
            thread_unsuspend_one(p->p_suspended);
        }
    }
    mtx_unlock_spin(&sched_lock);
}

void thread_unthread(thread *td)
{
    proc *p = td->td_proc;
    p->p_flag &= ~(P_SA | P_HADTHREADS);
    td->td_pflags &= ~(TDP_SA | TDP_CAN_UNBIND);
    if (td->td_standin != nullptr) {
        thread_stash(td->td_standin);
        td->td_standin = nullptr;
    }
    if (td->td_ksegrp != nullptr) {
        td->td_ksegrp->kg_concurrency = 1;
    }
}

} // namespace torva
