// Threads and processes: the fields the machine layer, critical sections, locks, the scheduler
// and sleep queues use. The process and thread subsystem extends these records with the rest of
// their fields.
#pragma once

#include <atomic>
#include <cstdint>

#include "sys/sys/callout.h"
#include "sys/sys/condvar.h"
#include "sys/sys/knlist.h"
#include "sys/sys/mutex.h"
#include "sys/sys/resourcevar.h"
#include "sys/sys/signal.h"
#include "sys/sys/time.h"

namespace hw {
struct fiber;
}

namespace torva {

struct pcb;
struct proc;
struct vm_object;
struct thread;
struct ksegrp;
struct sleepqueue;
struct turnstile;
struct trapframe;
struct runq;
struct ucred;
struct sigacts;
struct sysentvec;
struct umtxq;
struct pgrp;
struct sigio;
struct filedesc;
struct filedesc_to_leader;

// The machine part of a thread.
struct mdthread {
    int md_spinlock_count; // spin-lock sections entered and not yet left
    int md_saved_intr;     // the interrupt-enable bit saved when the count went from 0 to 1
    uint32_t md_upte[4];   // page-table entries of the kernel stack's four pages (low 30 bits)
    int md_flags;          // MDTD_FPUSED
    // Single-stepping: the planted break (0 when none) and the instruction it replaced; for
    // the detour around another thread's planted break, the second break and where to resume.
    uint32_t md_ss_addr;
    uint32_t md_ss_instr;
    uint32_t md_ss_addr2;
    uint32_t md_ss_result;
};

// The machine part of a process: the break planted for single-stepping one of its threads,
// shared by all of them under "ss lock" (set up at the first single-step).
struct mdproc {
    mtx md_ss_mtx;
    uint32_t md_ss_addr;
    uint32_t md_ss_instr;
};

inline constexpr int MDTD_FPUSED = 0x0001; // the thread has used the floating-point unit

// The scheduler's part of a thread.
struct kse {
    kse *ke_next; // run-queue link; also the hand-over list link
    kse *ke_prev;
    int ke_flags;
    thread *ke_thread;
    uint8_t ke_rqindex; // run-queue index (priority / 4)
    int ke_state;       // KES_*
    int ke_slptime;     // tick at which it went to sleep (0 when awake)
    int ke_slice;       // ticks left in the slice
    runq *ke_runq;      // the queue it is on or will go on
    uint8_t ke_cpu;     // the CPU it last ran on or is assigned to
    int ke_ltick;       // last tick of the %CPU window
    int ke_ftick;       // first tick of the %CPU window
    int ke_ticks;       // ticks counted in the window
    uint64_t ke_runticks;
};

enum : int {
    KEF_ASSIGNED = 0x0001, // handed to another CPU
    KEF_BOUND = 0x0002,    // bound to its CPU
    KEF_XFERABLE = 0x0004, // counted as transferable
    KEF_HOLD = 0x0008,     // do not migrate on the next add
    KEF_REMOVED = 0x0010,  // removed while being handed over
    KEF_INTERNAL = 0x0020, // internal add
    KEF_PREEMPTED = 0x0040,
    KEF_UCRIT = 0x0100,
    KEF_DIDRUN = 0x2000,
};

enum : int { KES_NOTQUEUED = 0, KES_ONRUNQ = 1 };

// A thread group: the scheduling class and the interactivity history.
struct ksegrp {
    proc *kg_proc;
    int kg_pri_class; // PRI_ITHD .. PRI_IDLE (bit 8: FIFO)
    int kg_user_pri;  // the time-sharing priority
    int kg_slptime;   // sleep time in ticks << 10
    int kg_runtime;   // run time in ticks << 10
    // Threads (sys/kern/kern_thread.cc), under the process lock: the link in the process's
    // group list, the group's threads (through td_kglist), their number, the number of
    // upcalls, and how many of its threads may run at once.
    ksegrp *kg_ksegrp;
    ksegrp **kg_ksegrp_prev; // null: not on the list
    thread *kg_threads;
    int kg_numthreads;
    int kg_numupcalls;
    int kg_concurrency;
};

enum : int { PRI_ITHD = 1, PRI_REALTIME = 2, PRI_TIMESHARE = 3, PRI_IDLE = 4, PRI_FIFO_BIT = 8 };

inline int PRI_BASE(int c)
{
    return c & ~(1 << PRI_FIFO_BIT);
}

enum : int {
    PRI_MIN_KERN = 64,
    PRI_MIN_REALTIME = 128,
    PRI_MIN_TIMESHARE = 160,
    PRI_MAX_TIMESHARE = 223,
    PRI_MIN_IDLE = 224,
    PRI_MAX_IDLE = 255,
    PRI_MAX = 255,
    PVM = 68,
    PUSER = 160,
};

// Thread states.
enum : int {
    TDS_INACTIVE = 0,
    TDS_INHIBITED = 1,
    TDS_CAN_RUN = 2,
    TDS_RUNQ = 3,
    TDS_RUNNING = 4,
};

// Thread flags (td_flags).
enum : int {
    TDF_BORROWING = 0x00000001, // running at a lent priority
    TDF_INPANIC = 0x00000002,   // the thread in panic
    TDF_SINTR = 0x00000008,     // the sleep is interruptible
    TDF_TIMEOUT = 0x00000010,   // the sleep timed out
    TDF_IDLETD = 0x00000020,    // an idle thread
    TDF_SLEEPABORT = 0x00000080,
    TDF_ASTPENDING = 0x00000800,
    TDF_TIMOFAIL = 0x00001000, // the time-out ran too late to end the sleep
    TDF_INTERRUPT = 0x00002000,
    TDF_NEEDRESCHED = 0x00010000,
    TDF_NEEDSIGCHK = 0x00020000, // a signal may be deliverable: check on the way to user mode
    TDF_XSIG = 0x00040000,       // stopped for the tracer with td_xsig; the tracer clears it
    TDF_BINDREQ = 0x00800000, // bind to td_bindcpu at the first add (thr_new's binding)
    // Threads (sys/kern/kern_thread.cc).
    TDF_BOUNDARY = 0x00000400,  // suspended at the user boundary
    TDF_THRWAKEUP = 0x00100000, // a thr_wake is pending
    TDF_DBSUSPEND = 0x00200000, // suspended by the debugger
};

// Inhibitors.
enum : int {
    TDI_SUSPENDED = 0x0001,
    TDI_SLEEPING = 0x0002,
    TDI_SWAPPED = 0x0004,
    TDI_IWAIT = 0x0010,
};

// Blocking on contested locks (turnstiles).
enum : int {
    TDF_TSNOBLOCK = 0x00000100, // woken before it blocked: do not block on the turnstile
    TDI_LOCK = 0x0008,          // blocked on a lock
};

inline constexpr uint8_t NOCPU = 0xff;

// Lock owner words keep flags in the low four bits of the owning thread's address, so every thread
// record (static, in an array or from the thread zone) is 16-byte aligned.
struct alignas(16) thread {
    proc *td_proc;             // the process the thread belongs to
    ksegrp *td_ksegrp;         // its thread group
    thread *td_plist;          // next thread of the process
    int32_t td_tid;            // thread id
    int td_flags;              // TDF_*
    int td_inhibitors;         // TDI_*
    int td_state;              // TDS_*
    int td_critnest;           // critical-section nesting
    uint8_t td_owepreempt;     // a preemption was owed while in a critical section
    int td_intr_nesting_level; // interrupts being handled on this thread
    uint8_t td_priority;       // the running priority
    uint8_t td_base_pri;       // the priority without lending
    int td_pinned;             // pinned to its CPU while non-zero
    uint8_t td_lastcpu;        // the CPU it last ran on
    uint8_t td_oncpu;          // the CPU it runs on, NOCPU when off
    uint8_t td_bindcpu;        // the requested CPU of TDF_BINDREQ
    int td_rqtick;             // tick of the last setrunqueue
    int td_runtick;            // tick at which it last started running
    // User-critical sections (under sched_lock): the thread's record in its process's
    // registered array (a user address, 0: none), the boosts it got, the ticks it spent
    // critical, the last tick it was seen critical, and while boosted (active) the class, the
    // priorities and the group's user priority to give back.
    uint32_t td_ucrit_addr;
    uint32_t td_ucrit_boosts;
    int td_ucrit_ticks;
    int td_ucrit_last;
    bool td_ucrit_active;
    int td_ucrit_class;
    uint8_t td_ucrit_pri;
    uint8_t td_ucrit_base_pri;
    int td_ucrit_user_pri;
    // Sleep.
    sleepqueue *td_sleepqueue; // its own sleep queue while awake
    thread *td_slpq_next;      // link in a blocked queue
    thread **td_slpq_prev;
    int td_sqqueue;             // the blocked queue it is on
    const void *td_wchan;       // the wait channel
    const char *td_wmesg;       // the wait message
    int td_intrval;             // the result of an interrupted sleep
    int td_swvoltick;           // tick of the last context switch
    int td_slptick;             // tick at which the current sleep began
    int td_slptimo;             // time-out of the current sleep in ticks (0: none)
    callout td_slpcallout;      // the time-out of its sleeps
    uint64_t td_swtch_cnt;      // context switches
    // Blocking on contested locks.
    turnstile *td_turnstile;   // its own turnstile while awake
    thread *td_lockq_next;     // link in a turnstile's blocked or pending queue
    thread *td_lockq_prev;
    int td_tsqueue;            // the blocked queue it is on
    turnstile *td_blocked;     // the turnstile it is blocked on
    const char *td_lockname;   // the name of the lock it waits for
    turnstile *td_contested;   // turnstiles of the locks it owns that have waiters
    // End of the lock-blocking fields.
    // Kernel stack and machine state.
    uint32_t td_kstack;       // kernel address of the stack (0: on the boot stack)
    vm_object *td_kstack_obj; // the object holding the stack's pages
    int td_kstack_pages;
    // The usual stack while an alternate one is in use (vm_thread_new_altkstack).
    uint32_t td_altkstack;
    vm_object *td_altkstack_obj;
    int td_altkstack_pages;
    pcb *td_pcb;         // the control block at the top of its kernel stack
    trapframe *td_frame; // the register frame
    kse *td_sched;       // its scheduler part
    kse td_kse;
    void (*td_kfunc)(void *); // a kernel process's function and argument
    void *td_kfuncarg;
    hw::fiber *td_fiber; // the host fiber the thread runs on
    mdthread td_md;
    // Held locks (mutexes, sx, rw and lockmgr locks).
    int td_locks; // locks the thread holds
    // End of held locks.
    ucred *td_ucred; // the credential it acts with (null: a kernel thread)
    int td_dupfd;    // the descriptor a descriptor device's open names (-1: none)
    int td_pflags;   // TDP_*: flags only the thread itself changes
    uint64_t td_sticks; // statistics ticks charged to it in system mode
    // Signals, under the process lock.
    sigset_t td_sigmask;    // the signals it blocks
    sigset_t td_oldsigmask; // the mask sigsuspend saved (valid with TDP_OLDMASK)
    sigset_t td_siglist;    // signals pending on it
    stack_t td_sigstk;      // its alternate signal stack (set with TDP_ALTSTACK)
    int td_xsig;            // the signal handed to the tracer (with TDF_XSIG)
    umtxq *td_umtxq;    // its place in user-mutex wait queues (threads from thread_alloc)
    // Threads (sys/kern/kern_thread.cc): the next thread of its group (process lock); its link
    // in its process's suspended list (sched_lock); its spare upcall thread (null: none).
    thread *td_kglist;
    thread *td_suspq_next;
    thread **td_suspq_prev;
    thread *td_standin;
    // The zombie that process 0 collects once this thread, its last, has been released (null:
    // its parent waits for it), under kse_zombie_lock.
    proc *td_reapproc;
};

// Private thread flags (td_pflags).
enum : int {
    TDP_OLDMASK = 0x0001,     // td_oldsigmask is to be restored when the handler is set up
    TDP_COWINPROGRESS = 0x0010, // a copy-on-write of a buffer is in progress
    TDP_ALTSTACK = 0x0020,    // an alternate signal stack is set
    TDP_DEADLKTREAT = 0x0040, // moving user data: shared lock-manager requests wait only for an
                              // exclusive holder
    TDP_ITHREAD = 0x0400,     // an interrupt thread
    TDP_SA = 0x0080,          // a thread of a scheduler-activation (KSE) process
    TDP_CAN_UNBIND = 0x0800,  // may be unbound from its upcall
    TDP_GEOM = 0x10000,       // has queued storage-framework work: waits until it is idle at exit
    TDP_NORUNNINGBUF = 0x40000, // never waits for running-I/O space (the buffer daemon, the syncer)
    TDP_INBDFLUSH = 0x100000,   // flushing dirty buffers for bdwrite: no recursive flush
};

// Whether td runs on a CPU now; read without the scheduler lock by lock waiters that spin while
// the owner runs.
inline bool thread_running(const thread *td)
{
    return std::atomic_ref<const int>(td->td_state).load(std::memory_order_relaxed) == TDS_RUNNING;
}

inline constexpr int MAXCOMLEN = 19;

// Process flags (p_flag).
enum : int {
    P_CONTROLT = 0x0002, // has a controlling terminal
    P_KTHREAD = 0x0004,  // a kernel process
    P_NOLOAD = 0x0008,   // not counted in the load
    P_PROFIL = 0x0020,   // being profiled
    P_STOPPROF = 0x0040, // its profiling is being stopped
    P_SYSTEM = 0x0200,   // a system process
    P_WEXIT = 0x2000,    // exiting
    P_EXEC = 0x4000,     // has executed a program
    // Stopped: by a signal, by its tracer, for single-threading.
    P_STOPPED_SIG = 0x20000,
    P_STOPPED_TRACE = 0x40000,
    P_STOPPED_SINGLE = 0x80000,
    P_STOPPED = P_STOPPED_SIG | P_STOPPED_TRACE | P_STOPPED_SINGLE,
    // Credentials.
    P_SUGID = 0x100,      // credentials changed since the last exec
    P_INEXEC = 0x4000000, // in the middle of an exec
    // Threads and single-threading (sys/kern/kern_thread.cc).
    P_HADTHREADS = 0x80,           // has had more than one thread
    P_SINGLE_EXIT = 0x400,         // single-threading: the other threads exit
    P_TRACED = 0x800,              // traced by a debugger
    P_WAITED = 0x1000,             // its stop has been reported to a waiting parent
    P_CONTINUED = 0x10000,         // continued, not yet reported to a waiting parent
    P_SA = 0x8000,                 // a scheduler-activation (KSE) process
    P_SINGLE_BOUNDARY = 0x400000,  // single-threading: the others stop at the user boundary
    P_STATCHILD = 0x8000000,       // a child changed state
};

// Second process flags (p_flag2).
enum : int {
    P2_WDOG_KEEPER = 0x0004, // keeps the hardware watchdog alive from its system calls
    P2_BTLB_EXEC = 0x0080,     // uses big-TLB wired mappings (kind 1)
    P2_BTLB_EXEC_ALL = 0x0100, // uses big-TLB wired mappings (kind 2)
    P2_POLICY_ENG = 0x0020,    // governed by the policy engine
};

// Process scheduling flags (p_sflag).
enum : int {
    PS_INMEM = 0x0001,
    PS_XCPU = 0x0002,      // over its CPU limit
    PS_ALRMPEND = 0x0020,  // the virtual interval timer expired
    PS_PROFPEND = 0x0040,  // the profiling interval timer expired
    PS_SWAPINREQ = 0x0100, // swap-in requested
    PS_SWAPPINGOUT = 0x0200, // being moved out
    PS_SWAPPINGIN = 0x4000,  // being moved in
    PS_KILLPEND = 0x10000, // to be killed on its way back to user mode
};

// The interval timers of a process (entries ITIMER_VIRTUAL and ITIMER_PROF serve the clock).
enum : int { ITIMER_REAL = 0, ITIMER_VIRTUAL = 1, ITIMER_PROF = 2 };

// Resource usage the statistics clock integrates (KiB x statistics ticks; maxrss in KiB), and
// the page faults the fault handler counts.
struct rusage_clock {
    int64_t ru_maxrss;
    int64_t ru_ixrss;
    int64_t ru_idrss;
    int64_t ru_isrss;
    int64_t ru_minflt; // faults served without reading from a pager
    int64_t ru_majflt; // faults that read from a pager
    int64_t ru_nsignals; // signals handed to handlers
};

// The profile of a profiled process.
struct uprof {
    uint32_t pr_base;  // the user buffer of counters
    uint32_t pr_size;  // its size in bytes
    uint32_t pr_off;   // the lowest program counter profiled
    uint32_t pr_scale; // the scale, 16.16 fixed point
};

// The process statistics the clocks keep.
struct pstats {
    itimerval p_timer[3]; // the interval timers, guarded by sched_lock
    rusage_clock p_ru;
    uprof p_prof;
    rusage p_cru{}; // the usage of its waited-for children
};

enum : int { PRS_NEW = 0, PRS_NORMAL = 1, PRS_ZOMBIE = 2 };

struct vmspace;
struct tty;
struct vnode;

// Process groups and sessions (sys/kern/kern_proc.cc). Lists are linked through a next pointer and
// a back-pointer to the previous link (null: not on the list), newest first.

inline constexpr int MAXLOGNAME = 65;       // a login name with its terminator
inline constexpr int SESS_LOGIN_SIZE = 68;  // the session's field, rounded to a word

// A session: one reference per process group of it. Its leader, terminal and terminal vnode are
// under proctree_lock; the login name under s_mtx.
struct session {
    int s_count;
    proc *s_leader;
    vnode *s_ttyvp;  // the controlling terminal's vnode (null at creation)
    tty *s_ttyp;     // the controlling terminal (null at creation)
    int32_t s_sid;   // the leader's process id
    char s_login[SESS_LOGIN_SIZE];
    mtx s_mtx;       // "session"
};

// A process group. Membership and the job-control count change under proctree_lock held
// exclusively (and the group's mutex); pg_jobc counts the members whose parent is in another group
// of the same session: 0 makes the group orphaned.
struct pgrp {
    pgrp *pg_hash_next;  // the group hash chain
    pgrp **pg_hash_prev;
    proc *pg_members;    // through p_pglist_next
    session *pg_session;
    sigio *pg_sigiolst;  // the SIGIO owner records naming the group
    int32_t pg_id;
    int32_t pg_jobc;
    mtx pg_mtx;          // "process group"
};

#define PGRP_LOCK(pg) mtx_lock(&(pg)->pg_mtx)
#define PGRP_UNLOCK(pg) mtx_unlock(&(pg)->pg_mtx)
#define SESS_LOCK(s) mtx_lock(&(s)->s_mtx)
#define SESS_UNLOCK(s) mtx_unlock(&(s)->s_mtx)

// A session's reference: taken for each group, and by code that keeps the session across a
// sleep; the last release gives up the controlling terminal and frees the session.
void sesshold(session *s);
void sessrele(session *s);

// A process's argument strings, shared by reference (counts under "struct pargs.ref").
struct pargs {
    uint32_t ar_ref;
    uint32_t ar_length;
    unsigned char ar_args[4]; // ar_length bytes (the record is allocated with room for them)
};
pargs *pargs_alloc(int len);
void pargs_free(pargs *pa);
void pargs_hold(pargs *pa);
void pargs_drop(pargs *pa);

struct proc {
    int32_t p_pid;
    char p_comm[MAXCOMLEN + 1];
    int p_flag;        // P_*
    int p_flag2 = 0;   // P2_*, under p_mtx
    int p_sflag;       // PS_*
    int p_state;       // PRS_*
    int p_nice;        // -20..20
    thread *p_threads; // its threads through td_plist
    int p_numthreads;
    ksegrp *p_ksegrp; // its one thread group
    vmspace *p_vmspace; // its address space (null for a process that has none yet)
    ksegrp p_ksegrp0;
    int p_sleep_delay_tol; // late-wake-up tolerance in ticks (0: no check)
    int p_rq_delay_tol;    // run-queue delay tolerance in ticks (0: no check)
    int p_swtime;          // length of its threads' last %CPU window, in ticks
    // The user-critical array (a user address, 0: none) and its count of records, wired while
    // registered; under p_mtx.
    uint32_t p_ucrit_addr;
    int p_ucrit_cnt;
    struct bintime p_runtime;     // time run on a CPU
    long p_nvcsw;          // voluntary context switches
    long p_nivcsw;         // involuntary context switches
    // CPU-time limit in seconds.
    uint64_t p_cpulimit = RLIM_INFINITY;
    // Signals, under the process lock.
    sigset_t p_siglist{};          // pending on the process: not yet given to a thread
    sigacts *p_sigacts = nullptr;  // its actions (null: a process that never runs user code)
    int p_sig = 0;                 // the signal of the last trap, and its code
    uint32_t p_code = 0;
    sysentvec *p_sysent = nullptr; // the system-call vector of its program
    uint8_t p_lock = 0;     // holds that keep it in memory (a fault in progress), under p_mtx
    mtx p_mtx;              // the process lock
    // The real interval timer: its value is the uptime of expiry. Guarded by p_mtx, as is its
    // callout.
    itimerval p_realtimer;
    callout p_itcallout;
    // What the clock interrupt charges and counts.
    pstats p_stats{};
    uint64_t p_uticks = 0; // statistics ticks in user mode
    uint64_t p_sticks = 0; // in system mode
    uint64_t p_iticks = 0; // in interrupts
    int p_profthreads = 0; // threads in the middle of charging a profiling tick
    proc *p_pptr = nullptr; // the parent
    // The process tree (under proctree_lock): its first child, and its next sibling.
    proc *p_children = nullptr;
    proc *p_sibling = nullptr;
    knlist p_klist{}; // its event notes
    uint16_t p_xstat = 0;   // the exit status, encoded as wait reports it
    mdproc p_md{};          // single-stepping
    // The process tables (sys/kern/kern_proc.cc): the link in allproc or zombproc (under
    // allproc_lock), in the process-id hash (under "p_hash"), and in its group's member list
    // with the group itself (under proctree_lock and the group's mutex).
    proc *p_list_next = nullptr;
    proc **p_list_prev = nullptr;
    proc *p_hash_next = nullptr;
    proc **p_hash_prev = nullptr;
    proc *p_pglist_next = nullptr;
    proc **p_pglist_prev = nullptr;
    pgrp *p_pgrp = nullptr;
    pargs *p_args = nullptr; // its argument strings, cached (a reference)
    cv p_pwait{};            // "ppwait": a parent waiting for a child to leave its address space
    // Limits and accounting: the limit set (shared after fork until changed), the user,
    // system and interrupt times last reported (microseconds), and the run-time record of
    // its waited-for children.
    plimit *p_limit = nullptr;
    uint64_t p_uu = 0;
    uint64_t p_su = 0;
    uint64_t p_iu = 0;
    rusage_ext p_crux{};
    // Descriptors: the table (under fdesc_mtx), the peer-leader record when the table is shared
    // with separate advisory-lock leaders, and the process on whose behalf its POSIX advisory
    // locks are held (itself unless it shares a table).
    filedesc *p_fd = nullptr;
    filedesc_to_leader *p_fdtol = nullptr;
    proc *p_leader = nullptr;
    // The SIGIO owner records naming the process (changed under p_mtx).
    sigio *p_sigiolst = nullptr;
    // Credentials: the process's credential (replaced, never edited, under p_mtx), its
    // executable's vnode, and the stop events tracing asks for with the process-file-system
    // flags that keep them across a credential change.
    ucred *p_ucred = nullptr;
    vnode *p_textvp = nullptr;
    int p_stops = 0;
    int p_pfsflags = 0;
    // Threads (sys/kern/kern_thread.cc), under p_mtx (the suspended list under sched_lock too):
    // its thread groups (through kg_ksegrp, p_ksegrp the first) and their number, the suspended
    // threads in the order they stopped, the thread that single-threads the process (null:
    // none), the threads suspended at the user boundary, the suspended threads, and the group
    // that process-scope threads share (null: none).
    ksegrp *p_ksegrps = nullptr;
    int p_numksegrps = 0;
    thread *p_suspended = nullptr;
    thread **p_suspended_tail = nullptr;
    thread *p_singlethread = nullptr;
    int p_boundary_count = 0;
    int p_suspcount = 0;
    ksegrp *p_procscopegrp = nullptr;
    // Process creation (sys/kern/kern_fork.cc): the signal its parent gets when it exits, the
    // accounting flags (AFORK until it executes a program), the uptime at which it was made,
    // the next process of its peer chain (processes made with RFTHREAD, under ppeers_lock;
    // p_leader is the chain's leader), and the trace facility's state (under ktrace_mtx).
    int p_sigparent = 0;
    uint16_t p_acflag = 0;
    timeval p_start{};
    proc *p_peers = nullptr;
    int p_traceflag = 0;
    vnode *p_tracevp = nullptr;
    ucred *p_tracecred = nullptr;
    // Exit and wait (sys/kern/kern_exit.cc): the thread that ended the process (or last stopped
    // for its tracer), the zombie's usage record (M_ZOMBIE, allocated when the exit begins), the
    // parent a tracer's attach saved (0: none), how many of its children another process traces,
    // and the lock manager's state (null: none).
    thread *p_xthread = nullptr;
    rusage *p_ru = nullptr;
    int32_t p_oppid = 0;
    int p_dbg_child = 0;
    void *p_nlminfo = nullptr;
};

// Process flag: the parent waits until the child executes a program or exits (vfork).
inline constexpr int P_PPWAIT = 0x0010;
// Accounting flag: forked and not yet executed a program.
inline constexpr uint16_t AFORK = 0x0001;
// Accounting flags: dumped core, killed by a signal.
inline constexpr uint16_t ACORE = 0x0008;
inline constexpr uint16_t AXSIG = 0x0010;
// Trace flag: children inherit the trace.
inline constexpr int KTRFAC_INHERIT = 0x40000000;

// The process table's size and its protection (sys/kern/kern_fork.cc): processes in existence,
// the last process id handed out, the modulus of random ids (0: sequential), the warning level
// in percent of maxproc, whether a run of refusals may go on without a panic, and the refusals
// by the full table in a row.
extern int nprocs;
extern int lastpid;
extern int randompid;
extern int torva_proc_overflow_percent;
extern int torva_hang_on_proc_overflow;
extern int torva_overflow_count;
// Process ids run from 0 to PID_MAX.
inline constexpr int PID_MAX = 99998;
inline constexpr int NO_PID = 99999;
// The init process (process 1), once it exists.
extern proc *initproc;

// Checks between a thread and a process: 0 when td may see, signal, reschedule, debug or wait
// for p, else an error (process locks as the callers hold them).
int p_cansee(thread *td, proc *p);
int p_cansignal(thread *td, proc *p, int signum);
int p_cansched(thread *td, proc *p);
int p_candebug(thread *td, proc *p);
int p_canwait(thread *td, proc *p);

// Process flag: the process has set a POSIX advisory lock.
inline constexpr int P_ADVLOCK = 0x0001;

// The session of a process: its group's.
#define p_session p_pgrp->pg_session

// The process tables (sys/kern/kern_proc.cc).
struct sx;
struct uma_zone;
// The parent/child tree and the group and session structure.
extern sx proctree_lock;
// allproc and zombproc.
extern sx allproc_lock;
extern proc *allproc;  // live processes, through p_list_next
extern proc *zombproc; // zombies, through p_list_next
// The process-id hash ("p_hash" guards it) and the group hash (proctree_lock).
struct proc_hash_head {
    proc *lh_first;
};
struct pgrp_hash_head {
    pgrp *lh_first;
};
extern proc_hash_head *pidhashtbl;
extern unsigned long pidhash;
extern pgrp_hash_head *pgrphashtbl;
extern unsigned long pgrphash;
extern mtx pidhash_mtx;
extern mtx ppeers_lock;
extern mtx pargs_ref_lock;
extern uma_zone *proc_zone;
inline proc_hash_head *PIDHASH(int32_t pid)
{
    return &pidhashtbl[static_cast<unsigned long>(pid) & pidhash];
}
inline pgrp_hash_head *PGRPHASH(int32_t pgid)
{
    return &pgrphashtbl[static_cast<unsigned long>(pgid) & pgrphash];
}
// The tables, locks and the process zone (start-up, before the first process is made).
void procinit();

// Look-ups. pfind: the process with that id (not one being made), with its lock held, or null.
// pid_exists: the same without the lock (a hint). zpfind: the zombie with that id, locked.
// pgfind: the group with that id, with its mutex held (the caller holds proctree_lock).
proc *pfind(int32_t pid);
proc *pid_exists(int32_t pid);
proc *zpfind(int32_t pid);
pgrp *pgfind(int32_t pgid);
// The group pgid, or p's own group when pgid is 0, with its mutex held; null when there is none.
// Takes proctree_lock shared for the look-up.
pgrp *pgfind_or_own(proc *p, int32_t pgid);
// Takes p out of the process-id hash (if it is in it), under "p_hash".
void proc_unhash(proc *p);
// Whether p is the current process or one of its descendants.
bool inferior(proc *p);

// Group and session membership (proctree_lock held exclusively). enterpgrp makes p the first
// member of the new group pgrp (with id pgid) and, when sess is given, of the new session sess;
// both are caller-allocated. enterthispgrp moves p into the existing group pgrp.
int enterpgrp(proc *p, int32_t pgid, pgrp *pgrp, session *sess);
int enterthispgrp(proc *p, pgrp *pgrp);
int leavepgrp(proc *p);
void pgdelete(pgrp *pgrp);
// Adjusts the job-control counts for p entering (1) or leaving (0) pgrp; a group whose count
// falls to 0 with a stopped member gets SIGHUP then SIGCONT to every member.
void fixjobc(proc *p, pgrp *pgrp, int entering);
// Prints every group of the hash with its members.
void pgrpdump();

// Process statistics blocks: zeroed, freed; pstats_fork clears the usage and timers of dst and
// copies the profile (p_prof) of src.
pstats *pstats_alloc();
void pstats_free(pstats *ps);
void pstats_fork(const pstats *src, pstats *dst);

// The process zone's hooks.
int proc_ctor(void *mem, int size, void *arg, int flags);
void proc_dtor(void *mem, int size, void *arg);
int proc_init(void *mem, int size, int flags);
void proc_fini(void *mem, int size);

#define PROC_LOCK(p) mtx_lock(&(p)->p_mtx)
#define PROC_UNLOCK(p) mtx_unlock(&(p)->p_mtx)

// Critical sections: no switch away from this CPU while one is held. They nest, and they do not
// disable interrupts.
void critical_enter();
void critical_exit();

// Process 0 and its first thread: the boot context of CPU 0.
extern proc proc0;
extern thread thread0;

// Thread records. thread_alloc gives a zeroed thread with a kernel stack of `pages` pages
// (0: the default) or null; thread_free releases one that is not running.
thread *thread_alloc(int pages);
void thread_free(thread *td);
// Links a new thread into its process and thread group.
void thread_link(thread *td, ksegrp *kg);
// Ends the running thread: it is switched away for good and reaped by the next switch on its CPU.
[[noreturn]] void thread_exit();
// Keeps a thread that ended for release (sched_lock held, after the switch away from it);
// thread_reap releases the kept threads, and the zombies process 0 collects with them.
void thread_stash(thread *td);
void thread_reap();
// The thread zone.
void threadinit();
// Links process p, its thread group kg and thread td to each other (td the group's first).
void proc_linkup(proc *p, ksegrp *kg, thread *td);
// Stops the running thread at a safe point while its process is being stopped or
// single-threaded (process lock held); with return_instead set it returns EINTR or ERESTART
// instead of stopping, which an interruptible sleep then returns. 0 when the thread may go on.
int thread_suspend_check(int return_instead);

// ---- Threads and thread groups (sys/kern/kern_thread.cc) ----

// The modes of thread_single: the others are suspended, exit, or stop at the user boundary.
enum : int { SINGLE_NO_EXIT = 0, SINGLE_EXIT = 1, SINGLE_BOUNDARY = 2 };

// Settings ("kern.threads").
extern int max_threads_per_proc;
extern int max_groups_per_proc;
extern int max_threads_hits;
extern int thr_scope;
extern int thr_concurrency;

// Thread groups from the "KSEGRP" zone: a zeroed group, and its release. ksegrp_stash keeps an
// emptied group for the next thread_reap. A process's first group is part of its record.
ksegrp *ksegrp_alloc();
void ksegrp_free(ksegrp *kg);
void ksegrp_stash(ksegrp *kg);
// Linking (process lock held): a group into its process, a thread out of its process and group,
// and a group out of its process.
void ksegrp_link(ksegrp *kg, proc *p);
void ksegrp_unlink(ksegrp *kg);
void thread_unlink(thread *td);
// The thread of p with that id, or null (process lock held).
thread *thread_find(proc *p, int32_t tid);
// Releases what the threads of a process being freed still hold, and reaps.
void thread_wait(proc *p);
// Suspension (sched_lock held): suspends td (it is put on the process's suspended list), resumes
// one, and resumes the threads of p as its stop state allows.
void thread_suspend_one(thread *td);
void thread_unsuspend_one(thread *td);
void thread_unsuspend(proc *p);
// Reports a stop to p's parent when every thread of p stopped by a signal is suspended
// (sched_lock held; it is released and taken again around the report).
void thread_stopped(proc *p);
// For a sleep about to begin: EINTR or ERESTART when another thread single-threads the process
// for exit or for the user boundary, the result of an interrupted sleep, else 0.
int thread_sleep_check(thread *td);
// Single-threading (process lock held): 0 once every other thread is quiet as the mode asks, 1
// when another thread already single-threads the process. thread_single_end resumes the others.
int thread_single(int mode);
void thread_single_end();
// Makes the process a plain single-threaded one again (after exit-mode single-threading).
void thread_unthread(thread *td);
// Start-up (phase of process 0, first): the thread zones, the scheduler's and the sleep queues'
// set-up, and process 0 with thread 0 as the swapper.
void proc0_init(void *dummy = nullptr);

// Makes a process (flags hold RFPROC) or changes the caller's sharing (they do not), as the fork
// flags of sys/sys/unistd.h say; the child's thread gets a kernel stack of `pages` pages (0: the
// default). 0 with the child in *procp (null when no process was made), -1 when the caller
// must restart (its single-threading was interrupted), or an error: EINVAL, EPERM (a big-TLB
// process), EAGAIN (the process table or the user's process limit, after a pause of hz/2).
int fork1(thread *td, int flags, int pages, proc **procp);

// What a new user thread runs in its first context before it enters user mode with frame.
void fork_return(thread *td, trapframe *frame);

// The start of a new thread: runs callout(arg, frame) with the scheduler lock released.
void fork_exit(void (*callout)(void *, trapframe *), void *arg, trapframe *frame);

// Kernel stack pages of a thread.
inline constexpr int KSTACK_PAGES = 4;

} // namespace torva
