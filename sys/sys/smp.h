// Multiprocessor state and the machine-independent operations on several CPUs: running a
// function on every CPU in step (rendezvous), stopping and restarting CPUs for the debugger.
#pragma once

#include <atomic>
#include <cstdint>

namespace torva {

struct mtx;
struct thread;

extern int mp_maxcpus;   // CPUs the kernel is built for
extern int mp_maxid;     // highest CPU id
extern int mp_ncpus;     // CPUs counted
extern int smp_active;   // number of secondary CPUs that were started
extern int smp_disabled; // the loader disabled SMP
extern int smp_cpus;     // CPUs online
extern int smp_started;  // nonzero once every CPU runs the scheduler
extern int forward_signal_enabled;
extern int forward_roundrobin_enabled;
extern uint32_t all_cpus;       // mask of the CPUs in use
extern uint32_t stopped_cpus;   // mask of the CPUs parked by stop_cpus
extern uint32_t started_cpus;   // mask of the CPUs restart_cpus releases
extern uint32_t idle_cpus_mask; // mask of the CPUs in their idle loop

// The CPU topology the scheduler builds its groups from: top-level groups, one per processor
// set, each with child groups of CPUs.
struct cpu_group {
    uint32_t cg_mask;    // the CPUs of the group
    int cg_count;        // how many
    int cg_children;     // child groups
    cpu_group *cg_child; // the first of them
};
struct cpu_top {
    int ct_count; // top-level groups
    cpu_group *ct_group;
};
// Set by the machine before the scheduler starts; null gives one group per CPU, all in set 0.
extern const cpu_top *smp_topology;

// Serialises the rendezvous.
extern mtx smp_ipi_mtx;

// Inter-processor interrupts.
enum : uint32_t {
    IPI_RENDEZVOUS = 0x02,
    IPI_AST = 0x04,
    IPI_STOP = 0x08,
    IPI_PLATFORM_RX = 0x10,
    IPI_RENDEZVOUS_SELECTED = 0x20,
};

// Posts ipi to the CPUs of mask, to every CPU in use, to every other one, to this one: the
// machine layer's delivery. A CPU that already has kinds pending gets no second interrupt.
void ipi_selected(uint32_t mask, uint32_t ipi);
void ipi_all(uint32_t ipi);
void ipi_all_but_self(uint32_t ipi);
void ipi_self(uint32_t ipi);

// A sense-reversing barrier for a number of CPUs; it can be reused at once.
struct smp_barrier_state {
    std::atomic<int> sense;
    std::atomic<int> count;
    int spare;
};
extern smp_barrier_state smp_rv_barrier;
void smp_barrier_init(smp_barrier_state *b);
void smp_barrier(smp_barrier_state *b, int n);

using smp_rv_fn = void (*)(void *arg);

// Runs setup, action and teardown (each may be null) on every CPU in step: every CPU finishes
// setup before any starts action, and action before any starts teardown. Before SMP start they
// run here only. They run with interrupts disabled and must not sleep.
void smp_rendezvous(smp_rv_fn setup, smp_rv_fn action, smp_rv_fn teardown, void *arg);
// The same on the CPUs of map and this CPU.
void smp_rendezvous_selected(uint32_t map, smp_rv_fn setup, smp_rv_fn action, smp_rv_fn teardown,
                             void *arg);
// The per-CPU parts, run by the handlers of IPI_RENDEZVOUS and IPI_RENDEZVOUS_SELECTED.
void smp_rendezvous_action();
void smp_rendezvous_action_selected();
// A function that does nothing, for callers that need one.
void smp_no_rendevous_barrier(void *arg);

// Stops the CPUs of map and waits until they are parked; with timed >= 1 gives up after 100,000
// polls ("timeout stopping cpus"). 1 when they stopped, 0 otherwise (and always 0 before SMP
// start).
int stop_cpus(uint32_t map);
int stop_cpus_timed(uint32_t map, int timed);
// Releases the stopped CPUs of map and waits until they run; 1, or 0 before SMP start.
int restart_cpus(uint32_t map);

// The start of the other CPUs. mp_setmaxid (first start-up phase) asks the machine for the
// highest CPU id; mp_start starts the CPUs the machine counts unless the loader disabled SMP.
void mp_setmaxid();
void mp_start();
// Nudges other CPUs: the CPU running td (not this one) to look at its signals, and every other
// CPU that runs a thread other than its idle one to reschedule (whose running thread is marked
// first). Only once SMP runs, outside cold start-up and panic, and while each is enabled.
// Called with sched_lock held.
void forward_signal(thread *td);
void forward_roundrobin();
// The machine layer's part: the highest id, the number of CPUs it can have (setting the boot
// CPU's state), the start of the others, and their announcement.
void cpu_mp_setmaxid();
int cpu_mp_probe();
void cpu_mp_start();
void cpu_mp_announce();

// Power management: one registered type with its function. ENXIO when another type is
// registered; the same type replaces the function. Suspend calls it with command 0 for states
// below 3.
inline constexpr unsigned POWER_PM_TYPE_NONE = 255;
using power_pm_fn_t = void (*)(unsigned long cmd, void *arg, int state);
int power_pm_register(unsigned type, power_pm_fn_t fn, void *arg);
unsigned power_pm_get_type();
void power_pm_suspend(int state);

// The system power profile. A change is stored, reported when booting verbosely, and announced
// to the "power_profile_change" handlers (called with their argument only).
inline constexpr int POWER_PROFILE_PERFORMANCE = 0;
inline constexpr int POWER_PROFILE_ECONOMY = 1;
int power_profile_get_state();
void power_profile_set_state(int state);

} // namespace torva
