// A booted machine with the scheduler running: memory, proc0 and thread0 (the test body, on
// CPU 0), sleep queues, idle threads on every CPU, the callout wheel with the clock software
// interrupt, the clock interrupt on every CPU, and the secondary CPUs in the scheduler.
// CPU 0 is alone in processor set 0; every other CPU is a group of its own in set 1.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <initializer_list>

#include "hw/ciu.h"
#include "hw/cp0.h"
#include "hw/cpu.h"
#include "hw/csr.h"
#include "hw/fiber.h"
#include "sys/kern/kern_idle.h"
#include "sys/kern/kern_timeout.h"
#include "sys/mips/mips/frame.h"
#include "sys/mips/mips/tick.h"
#include "sys/sys/callout.h"
#include "sys/sys/interrupt.h"
#include "sys/mips/mips/cpufunc.h"
#include "sys/mips/mips/pcb.h"
#include "sys/mips/mips/vm_machdep.h"
#include "sys/sys/config_intrhook.h"
#include "sys/sys/eventhandler.h"
#include "sys/sys/file.h"
#include "sys/sys/kthread.h"
#include "sys/sys/mutex.h"
#include "sys/sys/pcpu.h"
#include "sys/sys/proc.h"
#include "sys/sys/sched.h"
#include "sys/sys/sleepqueue.h"
#include "sys/sys/smp.h"
#include "sys/sys/synch.h"
#include "sys/sys/turnstile.h"
#include "tests/sys/vm/vm_test_util.h"

namespace torva {
extern int maxproc; // (sys/kern/subr_param.h, whose `tick` the tests' own helpers would hide)
}

namespace schedtest {

using namespace torva;

constexpr uint64_t XKPHYS = 0x8000000000000000ull;

// The board's CPU groups as the tests describe them: each group belongs to a processor set and
// has a mask of CPUs.
struct sched_group_desc {
    int set;
    uint32_t cpumask;
};
struct sched_topology {
    int ngroups;
    sched_group_desc groups[12];
};
inline sched_topology board_topology;

// The machine's topology of a description: a top-level group per set, a child group per group.
inline cpu_group board_sets[MAXCPU];
inline cpu_group board_groups[MAXCPU][MAXCPU];
inline cpu_top board_top;
inline const cpu_top *board_cpu_top(const sched_topology &t)
{
    board_top = cpu_top{0, board_sets};
    for (int s = 0; s < MAXCPU; s++) {
        board_sets[s] = cpu_group{0, 0, 0, board_groups[s]};
    }
    for (int i = 0; i < t.ngroups; i++) {
        const sched_group_desc &g = t.groups[i];
        cpu_group &set = board_sets[g.set];
        int count = __builtin_popcount(g.cpumask);
        board_groups[g.set][set.cg_children++] = cpu_group{g.cpumask, count, 0, nullptr};
        set.cg_mask |= g.cpumask;
        set.cg_count += count;
        if (g.set + 1 > board_top.ct_count) {
            board_top.ct_count = g.set + 1;
        }
    }
    return &board_top;
}
// The context each secondary CPU starts in before it enters the scheduler.
inline thread start_threads[MAXCPU];
inline std::atomic<int> ipis_taken[MAXCPU];

inline void arm_far_timer()
{
    hw::mtc0(hw::CP0_COMPARE, hw::mfc0(hw::CP0_COUNT) + 0x40000000u);
}

// The interrupt entry: the clock interrupt, then the mailbox acknowledged and its requests
// taken (a hand-over needs no work: the idle loop looks at its queues after the wait; a
// rendezvous runs its part here).
// Set by tests that turn the callout wheel by hand: the timer interrupt then only re-arms itself
// and wakes the threads that poll on hand_clock_chan.
inline std::atomic<bool> hand_clock{false};
inline int hand_clock_chan;

inline void interrupt_entry()
{
    unsigned core = hw::cpu_index();
    if ((hw::mfc0(hw::CP0_CAUSE) & hw::CR_IP7) != 0) {
        if (hand_clock.load()) {
            torva::mips_restart_timer();
            torva::wakeup(&hand_clock_chan);
        } else if (torva::clock_started != 0) {
            torva::trapframe frame{};
            frame.sr = hw::SR_IE;
            torva::thread *td = curthread;
            td->td_intr_nesting_level++;
            torva::clockintr(hw::CR_IP7, &frame);
            td->td_intr_nesting_level--;
        } else {
            arm_far_timer();
        }
    }
    uint64_t bits = hw::csr_read64(XKPHYS | hw::ciu_mbox_clr(core));
    if (bits != 0) {
        hw::csr_write64(XKPHYS | hw::ciu_mbox_clr(core), bits);
        pcpu *pc = cpuid_to_pcpu[core];
        uint32_t pending = std::atomic_ref<uint32_t>(pc->pc_pending_ipis).exchange(0);
        if ((pending & IPI_AST) != 0) {
            ipis_taken[core]++;
        }
        // Kernel mappings are shot down on every CPU.
        if ((pending & IPI_RENDEZVOUS) != 0) {
            smp_rendezvous_action();
        }
        if ((pending & IPI_RENDEZVOUS_SELECTED) != 0) {
            smp_rendezvous_action_selected();
        }
    }
}

inline void open_mailbox()
{
    hw::csr_write64(hw::ciu_int_en0(hw::cpu_index() * 2 + 1), hw::CIU_SUM0_MBOX);
    arm_far_timer();
}

// A secondary CPU enters the scheduler from its start context.
inline void secondary_entry(void *arg)
{
    auto *pc = static_cast<pcpu *>(arg);
    *hw::scratch_word(PCPU_SCRATCH_VA) = reinterpret_cast<uint64_t>(pc);
    thread *td = &start_threads[pc->pc_cpuid];
    *td = thread{};
    td->td_proc = &proc0;
    pc->pc_curthread = td;
    open_mailbox();
    torva::mips_start_timer();
    mtx_lock_spin(&sched_lock);
    cpu_throw(nullptr, choosethread());
}

// Makes the running fiber thread 0 of process 0 on CPU 0, as the machine start-up does before
// the start-up records run.
inline void link_thread0()
{
    static pcb thread0_pcb;
    proc_linkup(&proc0, &proc0.p_ksegrp0, &thread0);
    thread0.td_pcb = &thread0_pcb;
    thread0.td_frame = &thread0_pcb.pcb_regs;
    thread0.td_fiber = hw::fiber_self();
    thread0.td_oncpu = 0;
    PCPU_SET(curthread, &thread0);
    PCPU_SET(curpcb, &thread0_pcb);
}

// The callout wheel, laid out as start-up does.
alignas(16) inline unsigned char wheel_mem[256 << 10];
inline torva::intr_event *clock_swi_event;

// Like run(), on a machine whose CPU groups and processor sets are groups[0 .. ngroups).
inline void run_sets(unsigned ncpus, const sched_group_desc *groups, size_t ngroups,
                     const std::function<void()> &body)
{
    vmtest::run(ncpus, [&] {
        link_thread0();
        mutex_init();
        vmtest::boot_memory();
        init_turnstile0(); // as start-up gives thread 0 its turnstile
        // What process 0's limits and the per-user hash need: the mutex pool, their types and
        // the process count.
        mtx_pool_setup_dynamic();
        malloc_init(M_PLIMIT);
        malloc_init(M_UIDINFO);
        if (maxproc == 0) {
            maxproc = 1000;
        }
        proc0_init();
        filelistinit(); // the descriptor tables' lock, which process exit takes
        all_cpus = (1u << ncpus) - 1;
        mp_ncpus = static_cast<int>(ncpus);
        board_topology = sched_topology{};
        for (size_t i = 0; i < ngroups; i++) {
            board_topology.groups[board_topology.ngroups++] = groups[i];
        }
        smp_topology = board_cpu_top(board_topology);
        eventhandler_init(); // as start-up runs it before the scheduler's set-up
        sched_setup();
        idle_setup();
        mtx_init(&smp_ipi_mtx, "smp rendezvous", nullptr, MTX_SPIN);
        for (unsigned i = 0; i < ncpus; i++) {
            cpuid_to_pcpu[i]->pc_other_cpus = all_cpus & ~(1u << i);
        }
        ncallout = 1024;
        if (kern_timeout_callwheel_alloc(reinterpret_cast<uintptr_t>(wheel_mem)) -
                reinterpret_cast<uintptr_t>(wheel_mem) >
            sizeof(wheel_mem)) {
            return;
        }
        kern_timeout_callwheel_init();
        clock_swi_event = nullptr;
        if (swi_add(&clock_swi_event, "clock", softclock, nullptr, SWI_CLOCK, INTR_MPSAFE,
                    &softclock_ih) != 0) {
            return;
        }
        hw::set_exception_entry(interrupt_entry);
        open_mailbox();
        // The clocks, as start-up starts them: the timer on this CPU (each secondary starts its
        // own), interrupts on.
        cpu_initclocks();
        idle_cpus_mask = 0;
        for (unsigned i = 1; i < ncpus; i++) {
            ipis_taken[i] = 0;
            if (!hw::cpu_start(i, secondary_entry, cpuid_to_pcpu[i])) {
                return;
            }
        }
        while (std::atomic_ref<uint32_t>(idle_cpus_mask).load() != all_cpus - 1) {
            hw::spin_wait();
        }
        smp_started = 1;
        cold = 0;
        // The body runs as thread 0 does once the machine is up: interrupts on, every line
        // open, so CPU 0 answers other CPUs' rendezvous at its safe points.
        uint32_t saved_sr = torva::getsr();
        torva::set_intr_mask(0);
        torva::enableintr();
        body();
        torva::setsr(saved_sr);
        cold = 1;
        smp_started = 0;
    });
}

// CPU 0 alone in processor set 0; every other CPU a group of its own in set 1.
inline void run(unsigned ncpus, const std::function<void()> &body)
{
    sched_group_desc groups[MAXCPU];
    for (unsigned i = 0; i < ncpus; i++) {
        groups[i] = {i == 0 ? 0 : 1, 1u << i};
    }
    run_sets(ncpus, groups, ncpus, body);
}

inline void run_sets(unsigned ncpus, std::initializer_list<sched_group_desc> groups,
                     const std::function<void()> &body)
{
    run_sets(ncpus, groups.begin(), groups.size(), body);
}

// A kernel process running fn(arg), left stopped; bound to `cpu` from its first run when cpu
// is not negative. start() puts it on a run queue.
inline thread *make_thread(void (*fn)(void *), void *arg, int cpu, const char *name)
{
    proc *p = nullptr;
    if (kthread_create(fn, arg, &p, RFSTOPPED, 0, "%s", name) != 0) {
        return nullptr;
    }
    thread *td = p->p_threads;
    if (cpu >= 0) {
        td->td_flags |= TDF_BINDREQ;
        td->td_bindcpu = static_cast<uint8_t>(cpu);
    }
    return td;
}

inline void start(thread *td)
{
    mtx_lock_spin(&sched_lock);
    setrunqueue(td, 0);
    mtx_unlock_spin(&sched_lock);
}

// Lets n ticks pass at once, as if the clock had run that long: the tick count jumps and the
// clock software interrupt runs the callouts that fell due on the way.
inline void advance_ticks(int n)
{
    mtx_lock_spin(&torva::callout_lock);
    torva::ticks = static_cast<int>(static_cast<uint32_t>(torva::ticks) + static_cast<uint32_t>(n));
    mtx_unlock_spin(&torva::callout_lock);
    torva::swi_sched(torva::softclock_ih, 0);
}

// Sets the tick count (no callout may be pending across the jump): softclock has nothing to
// catch up.
inline void set_ticks(int t)
{
    mtx_lock_spin(&torva::callout_lock);
    torva::ticks = t;
    torva::softticks = t;
    mtx_unlock_spin(&torva::callout_lock);
}

// Sleeps a tick at a time until done() holds; false when `limit` ticks pass first.
template <class F> bool wait_until(F done, int limit = 2000)
{
    static int chan;
    int begin = torva::ticks_get();
    while (!done()) {
        if (torva::ticks_get() - begin > limit) {
            return false;
        }
        torva::tsleep(&chan, 0, "poll", 1);
    }
    return true;
}

// Sleeps on count a tick at a time until *count reaches want; a test failure when `limit` ticks
// pass first.
inline void wait_count(std::atomic<int> *count, int want, int limit)
{
    int begin = torva::ticks_get();
    while (count->load() < want) {
        torva::tsleep(count, 0, "wait", 1);
        ASSERT_LT(torva::ticks_get() - begin, limit) << "threads did not finish in virtual time";
    }
}

// Makes a kernel thread bound to cpu and starts it; null when it could not be made.
inline torva::thread *spawn(void (*fn)(void *), void *arg, int cpu, const char *name)
{
    torva::thread *td = make_thread(fn, arg, cpu, name);
    if (td != nullptr) {
        start(td);
    }
    return td;
}

// True while td is blocked on a contested lock.
inline bool blocked_on_lock(const torva::thread *td)
{
    return td != nullptr &&
           (std::atomic_ref<const int>(td->td_inhibitors).load() & torva::TDI_LOCK) != 0;
}

// A real-time kernel thread with a fixed priority, bound to `cpu`, left stopped.
inline torva::thread *rt_thread(void (*fn)(void *), void *arg, int cpu, int pri, const char *name)
{
    torva::thread *td = make_thread(fn, arg, cpu, name);
    if (td == nullptr) {
        return nullptr;
    }
    mtx_lock_spin(&torva::sched_lock);
    torva::sched_class(td->td_ksegrp, torva::PRI_REALTIME);
    torva::sched_prio(td, pri);
    mtx_unlock_spin(&torva::sched_lock);
    return td;
}

// Gives the CPU to any better or equal thread queued on it. Callers poll with it, so it also
// lets virtual time pass, as every spin loop does.
inline void yield_cpu()
{
    hw::spin_wait();
    mtx_lock_spin(&torva::sched_lock);
    torva::mi_switch(torva::SW_VOL, nullptr);
    mtx_unlock_spin(&torva::sched_lock);
}

// Keeps its CPU busy without giving it up until `release` is set: threads queued behind it
// there are runnable but not running, so waiters block on their locks instead of spinning.
struct hog {
    std::atomic<int> on{0};
    std::atomic<int> release{0};
    static void run(void *arg)
    {
        auto *h = static_cast<hog *>(arg);
        h->on = 1;
        while (h->release.load() == 0) {
            hw::spin_wait();
        }
        torva::kthread_exit(0);
    }
};

// The priority a hog runs at: better than every thread the tests make otherwise.
inline constexpr int HOG_PRI = 50;

} // namespace schedtest
