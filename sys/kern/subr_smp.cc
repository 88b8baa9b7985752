// Multiprocessor state, CPU rendezvous, stopping and restarting CPUs, and the power-management
// registration.
#include "sys/sys/smp.h"

#include <bit>

#include "hw/cpu.h"
#include "sys/sys/config_intrhook.h"
#include "sys/sys/errno.h"
#include "sys/sys/eventhandler.h"
#include "sys/sys/kernel.h"
#include "sys/sys/mutex.h"
#include "sys/sys/pcpu.h"
#include "sys/sys/proc.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/systm.h"

namespace torva {

constinit int mp_maxcpus = MAXCPU;
constinit int mp_maxid = MAXCPU - 1;
constinit int mp_ncpus = 1;
constinit int smp_active = 0;
constinit int smp_disabled = 0;
constinit int smp_cpus = 1;
constinit int smp_started = 0;
constinit int forward_signal_enabled = 1;
constinit int forward_roundrobin_enabled = 1;
constinit uint32_t all_cpus = 0;
constinit uint32_t stopped_cpus = 0;
constinit uint32_t started_cpus = 0;
constinit uint32_t idle_cpus_mask = 0;

constinit mtx smp_ipi_mtx{};
constinit const cpu_top *smp_topology = nullptr;
constinit smp_barrier_state smp_rv_barrier{};

// Loader tunables.
TUNABLE_INT("kern.smp.disabled", &smp_disabled);

namespace {

// The rendezvous in progress, written under smp_ipi_mtx before the interrupts go out.
constinit smp_rv_fn smp_rv_setup_func = nullptr;
constinit smp_rv_fn smp_rv_action_func = nullptr;
constinit smp_rv_fn smp_rv_teardown_func = nullptr;
constinit void *smp_rv_func_arg = nullptr;
// Legacy counters, reset by every rendezvous of all CPUs.
constinit std::atomic<int> smp_rv_waiters[2]{};

// The selected rendezvous: its functions, the CPUs taking part, and the counts of CPUs that
// entered, left the action and finished.
constinit smp_rv_fn smp_rv_sel_setup_func = nullptr;
constinit smp_rv_fn smp_rv_sel_action_func = nullptr;
constinit smp_rv_fn smp_rv_sel_teardown_func = nullptr;
constinit void *smp_rv_sel_func_arg = nullptr;
constinit std::atomic<int> smp_rv_mpcpus_selected{0};
constinit std::atomic<int> smp_rv_entered{0};
constinit std::atomic<int> smp_rv_left{0};
constinit std::atomic<int> smp_rv_done{0};

constexpr int STOP_CPUS_POLLS = 100000;

std::atomic_ref<uint32_t> mask_ref(uint32_t &mask)
{
    return std::atomic_ref<uint32_t>(mask);
}

void run_here(smp_rv_fn setup, smp_rv_fn action, smp_rv_fn teardown, void *arg)
{
    if (setup != nullptr) {
        setup(arg);
    }
    if (action != nullptr) {
        action(arg);
    }
    if (teardown != nullptr) {
        teardown(arg);
    }
}

} // namespace

void mp_setmaxid()
{
    cpu_mp_setmaxid();
}

SYSINIT(cpu_mp_setmaxid, SI_SUB_TUNABLES, SI_ORDER_FIRST, mp_setmaxid, nullptr);

void mp_start()
{
    if (smp_disabled != 0 || cpu_mp_probe() <= 1) {
        mp_ncpus = 1;
        all_cpus = PCPU_GET(cpumask);
        return;
    }
    mtx_init(&smp_ipi_mtx, "smp rendezvous", nullptr, MTX_SPIN);
    cpu_mp_start();
    printf("Nimbrel/SMP: Multiprocessor System Detected: %d CPUs\n", mp_ncpus);
    cpu_mp_announce();
    smp_barrier_init(&smp_rv_barrier);
}

SYSINIT(cpu_mp, SI_SUB_CPU, SI_ORDER_SECOND, mp_start, nullptr);

void smp_barrier_init(smp_barrier_state *b)
{
    b->sense = 0;
    b->count = 0;
    b->spare = 0;
}

void smp_barrier(smp_barrier_state *b, int n)
{
    int sense = b->sense.load() == 0 ? 1 : 0;
    if (b->count.fetch_add(1) + 1 == n) {
        b->count.store(0);
        std::atomic_thread_fence(std::memory_order_seq_cst);
        b->sense.store(sense);
    } else {
        while (b->sense.load() != sense) {
            hw::spin_wait();
        }
    }
}

void smp_no_rendevous_barrier(void *) {}

void smp_rendezvous_action()
{
    // The functions are read once on entry: a CPU still finishing this rendezvous never sees the
    // next one's functions.
    smp_rv_fn setup = smp_rv_setup_func;
    smp_rv_fn action = smp_rv_action_func;
    smp_rv_fn teardown = smp_rv_teardown_func;
    void *arg = smp_rv_func_arg;
    if (setup != nullptr) {
        setup(arg);
    }
    smp_barrier(&smp_rv_barrier, mp_ncpus);
    if (action != nullptr) {
        action(arg);
    }
    smp_barrier(&smp_rv_barrier, mp_ncpus);
    if (teardown != nullptr) {
        teardown(arg);
    }
}

void smp_rendezvous(smp_rv_fn setup, smp_rv_fn action, smp_rv_fn teardown, void *arg)
{
    if (smp_started == 0) {
        run_here(setup, action, teardown, arg);
        return;
    }
    mtx_lock_spin(&smp_ipi_mtx);
    smp_rv_setup_func = setup;
    smp_rv_action_func = action;
    smp_rv_teardown_func = teardown;
    smp_rv_func_arg = arg;
    smp_rv_waiters[0] = 0;
    smp_rv_waiters[1] = 0;
    std::atomic_thread_fence(std::memory_order_seq_cst);
    ipi_all_but_self(IPI_RENDEZVOUS);
    smp_rendezvous_action();
    mtx_unlock_spin(&smp_ipi_mtx);
}

void smp_rendezvous_action_selected()
{
    smp_rv_fn setup = smp_rv_sel_setup_func;
    smp_rv_fn action = smp_rv_sel_action_func;
    smp_rv_fn teardown = smp_rv_sel_teardown_func;
    void *arg = smp_rv_sel_func_arg;
    int ncpus = smp_rv_mpcpus_selected.load();
    if (setup != nullptr) {
        setup(arg);
    }
    smp_rv_entered.fetch_add(1);
    while (smp_rv_entered.load() < ncpus) {
        hw::spin_wait();
    }
    if (action != nullptr) {
        action(arg);
    }
    smp_rv_left.fetch_add(1);
    while (smp_rv_left.load() < ncpus) {
        hw::spin_wait();
    }
    if (teardown != nullptr) {
        teardown(arg);
    }
    // Done with this rendezvous: the next one may reset the counters.
    smp_rv_done.fetch_add(1);
}

void smp_rendezvous_selected(uint32_t map, smp_rv_fn setup, smp_rv_fn action, smp_rv_fn teardown,
                             void *arg)
{
    if (smp_started == 0) {
        run_here(setup, action, teardown, arg);
        return;
    }
    mtx_lock_spin(&smp_ipi_mtx);
    // Every CPU of the previous selected rendezvous must be out of it before its counters and
    // functions are reused; a CPU that has only passed the last count may still be reading them.
    while (smp_rv_done.load() != smp_rv_mpcpus_selected.load()) {
        hw::spin_wait();
    }
    uint32_t self = PCPU_GET(cpumask);
    smp_rv_sel_setup_func = setup;
    smp_rv_sel_action_func = action;
    smp_rv_sel_teardown_func = teardown;
    smp_rv_sel_func_arg = arg;
    smp_rv_entered = 0;
    smp_rv_left = 0;
    smp_rv_done = 0;
    smp_rv_mpcpus_selected = std::popcount(map | self);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    ipi_selected(map & ~self, IPI_RENDEZVOUS_SELECTED);
    smp_rendezvous_action_selected();
    mtx_unlock_spin(&smp_ipi_mtx);
}

int stop_cpus_timed(uint32_t map, int timed)
{
    if (smp_started == 0) {
        return 0;
    }
    ipi_selected(map, IPI_STOP);
    int polls = 0;
    while ((mask_ref(stopped_cpus).load() & map) != map) {
        if (timed >= 1 && ++polls >= STOP_CPUS_POLLS) {
            printf("timeout stopping cpus\n");
            return 0;
        }
        hw::spin_wait();
    }
    return 1;
}

int stop_cpus(uint32_t map)
{
    return stop_cpus_timed(map, 0);
}

int restart_cpus(uint32_t map)
{
    if (smp_started == 0) {
        return 0;
    }
    std::atomic_thread_fence(std::memory_order_seq_cst);
    mask_ref(started_cpus).store(map);
    while ((mask_ref(stopped_cpus).load() & map) != 0) {
        hw::spin_wait();
    }
    return 1;
}

void forward_signal(thread *td)
{
    if (smp_started == 0 || cold != 0 || panicstr != nullptr || forward_signal_enabled == 0) {
        return;
    }
    if (td == curthread || td->td_oncpu == NOCPU) {
        return;
    }
    ipi_selected(1u << td->td_oncpu, IPI_AST);
}

void forward_roundrobin()
{
    if (smp_started == 0 || cold != 0 || panicstr != nullptr || forward_roundrobin_enabled == 0) {
        return;
    }
    uint32_t self = PCPU_GET(cpumask);
    uint32_t in_use = mask_ref(all_cpus).load();
    uint32_t stopped = mask_ref(stopped_cpus).load();
    uint32_t map = 0;
    for (pcpu *pc = cpuhead; pc != nullptr; pc = pc->pc_allcpu) {
        uint32_t id = pc->pc_cpumask;
        // Only CPUs in use: every CPU id has a record, also one that is not there.
        if (id == self || (id & in_use) == 0 || (id & stopped) != 0) {
            continue;
        }
        thread *td = pc->pc_curthread;
        if (td == nullptr || td == pc->pc_idlethread) {
            continue;
        }
        td->td_flags |= TDF_NEEDRESCHED;
        map |= id;
    }
    if (map != 0) {
        ipi_selected(map, IPI_AST);
    }
}

namespace {

constinit unsigned power_pm_type = POWER_PM_TYPE_NONE;
constinit power_pm_fn_t power_pm_fn = nullptr;
constinit void *power_pm_arg = nullptr;

} // namespace

int power_pm_register(unsigned type, power_pm_fn_t fn, void *arg)
{
    if (power_pm_type != POWER_PM_TYPE_NONE && power_pm_type != type) {
        return ENXIO;
    }
    power_pm_type = type;
    power_pm_fn = fn;
    power_pm_arg = arg;
    return 0;
}

unsigned power_pm_get_type()
{
    return power_pm_type;
}

void power_pm_suspend(int state)
{
    if (power_pm_fn != nullptr && state < 3) {
        power_pm_fn(0, power_pm_arg, state);
    }
}

namespace {
constinit int power_profile_state = POWER_PROFILE_PERFORMANCE;
} // namespace

int power_profile_get_state()
{
    return power_profile_state;
}

void power_profile_set_state(int state)
{
    if (state == power_profile_state) {
        return;
    }
    power_profile_state = state;
    if (bootverbose != 0) {
        printf("system power profile changed to '%s'\n", state != 0 ? "economy" : "performance");
    }
    eventhandler_invoke<void(void *)>("power_profile_change");
}

// ---- The multiprocessor settings through the sysctl tree ----

SYSCTL_NODE(_kern, OID_AUTO, smp, CTLFLAG_RD, nullptr, "Kernel SMP");
SYSCTL_INT(_kern_smp, OID_AUTO, maxcpus, CTLFLAG_RD, &mp_maxcpus, 0,
           "Max number of CPUs that the system was compiled for.");
SYSCTL_INT(_kern_smp, OID_AUTO, active, CTLFLAG_RW, &smp_active, 0,
           "Number of Auxillary Processors (APs) that were successfully started");
SYSCTL_INT(_kern_smp, OID_AUTO, disabled, CTLFLAG_RD, &smp_disabled, 0,
           "SMP has been disabled from the loader");
SYSCTL_INT(_kern_smp, OID_AUTO, cpus, CTLFLAG_RD, &smp_cpus, 0, "Number of CPUs online");
SYSCTL_INT(_kern_smp, OID_AUTO, forward_signal_enabled, CTLFLAG_RW, &forward_signal_enabled, 0,
           "Forwarding of a signal to a process on a different CPU");
SYSCTL_INT(_kern_smp, OID_AUTO, forward_roundrobin_enabled, CTLFLAG_RW, &forward_roundrobin_enabled,
           0, "Forwarding of roundrobin to all other CPUs");
SYSCTL_INT(_hw, 3, ncpu, CTLFLAG_RD, &mp_ncpus, 0, "Number of active CPUs");

} // namespace torva
