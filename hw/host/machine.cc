// The machine: CPU threads, starting fibers on CPUs, the idle wait, the spin-wait hook, interrupt
// lines and the taking of interrupts at safe points.
#include <asm/prctl.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "hw/console.h"
#include "hw/cp0.h"
#include "hw/cpu.h"
#include "hw/fiber.h"
#include "hw/host/machine_state.h"
#include "hw/host/memory_state.h"
#include "hw/image.h"
#include "hw/machine.h"

namespace hw {

machine_state *the_machine = nullptr;

namespace {

// Polls of the spin-wait hook between two yields of the host processor.
constexpr unsigned SPIN_YIELD_POLLS = 64;

constinit std::atomic<exception_entry_fn> entry_fn{nullptr};
constinit std::atomic<error_entry_fn> cache_error_fn{nullptr};
constinit std::atomic<error_entry_fn> nmi_fn{nullptr};

// Held while the machine is made known and forgotten, so that machine_stop never reaches a
// machine being torn down.
std::mutex machine_run_lock;

// Machines booted in this process (the running one's number while one runs), and the number of
// the machine that owns the kernel's state (0: none yet).
constinit std::atomic<uint64_t> boot_number{0};
constinit std::atomic<uint64_t> kernel_state_owner{0};

machine_state &machine()
{
    if (the_machine == nullptr) {
        machine_panic("machine: no machine is booted");
    }
    return *the_machine;
}

void set_gs(cpu_local *block)
{
    if (syscall(SYS_arch_prctl, ARCH_SET_GS, reinterpret_cast<unsigned long>(block)) != 0) {
        machine_panic("machine: cannot set the per-CPU segment (arch_prctl)");
    }
}

// Stops the machine once its body has ended: every CPU leaves its wait and abandons the fiber it
// runs at its next safe point. Machine lock held.
void begin_shutdown_locked(machine_state &m)
{
    m.shutdown = true;
    for (unsigned i = 0; i < m.ncpus; i++) {
        // A machine stopped while it boots may not have all its CPUs yet.
        if (m.cpus[i] != nullptr) {
            wake_cpu_locked(*m.cpus[i]);
        }
    }
}

// The CPU thread: waits to be started, runs the fiber, and goes idle again, until shutdown.
void cpu_thread(cpu_state *c)
{
    set_gs(&c->local);
    guard_install_thread(*c);
    fiber_init_host(*c);
    machine_state &m = *the_machine;
    for (;;) {
        cpu_entry_fn fn;
        void *arg;
        {
            std::unique_lock<std::mutex> lk(m.lock);
            c->waiting = true;
            m.nwaiting++;
            clock_jump_if_idle(m);
            c->cv.wait(lk, [&] { return c->start_pending || m.shutdown; });
            c->waiting = false;
            c->wake = false;
            m.nwaiting--;
            if (m.shutdown) {
                break;
            }
            fn = c->start_fn;
            arg = c->start_arg;
            c->start_pending = false;
            c->busy = true;
        }
        fiber *f = fiber_create(fn, arg, "cpu start");
        if (f == nullptr) {
            machine_panic("machine: no memory for a fiber stack");
        }
        {
            std::lock_guard<std::mutex> g(m.lock);
            if (c->start_body) {
                c->start_body = false;
                m.body = f;
            }
        }
        bool body_ended = fiber_run_from_host(*c, f);
        // A fiber ended on this CPU (or was abandoned at shutdown).
        std::lock_guard<std::mutex> g(m.lock);
        c->busy = false;
        if (body_ended) {
            // The body's end is the machine's end: the shutdown begins here, before this CPU
            // goes idle, so that no CPU finds the machine waiting for ever in the meantime.
            begin_shutdown_locked(m);
            m.body_done = true;
            m.done_cv.notify_all();
        }
    }
    guard_remove_thread(*c);
}

void check_max_map_count()
{
    // Every isolated page of the mapped kernel segment costs the host two mappings.
    constexpr long wanted = 1048576;
    FILE *f = std::fopen("/proc/sys/vm/max_map_count", "r");
    if (f == nullptr) {
        return;
    }
    long have = 0;
    if (std::fscanf(f, "%ld", &have) != 1) {
        have = 0;
    }
    std::fclose(f);
    if (have < wanted) {
        std::fprintf(stderr,
                     "machine: vm.max_map_count is %ld; a full kernel map needs up to %ld host "
                     "mappings. Raise it with `sysctl -w vm.max_map_count=%ld` "
                     "(tools/bootstrap.sh does); until then mapping kernel pages may fail.\n",
                     have, wanted, wanted);
    }
}

} // namespace

bool on_cpu()
{
    unsigned long base = 0;
    return the_machine != nullptr && syscall(SYS_arch_prctl, ARCH_GET_GS, &base) == 0 && base != 0;
}

void machine_run(const machine_config &config, cpu_entry_fn entry, void *arg)
{
    if (the_machine != nullptr) {
        machine_panic("machine: a machine is already running");
    }
    if (config.ncpus < 1 || config.ncpus > MAX_CPUS) {
        machine_panic("machine: the number of CPUs must be 1 to 12");
    }
    if (config.clock_hz == 0) {
        machine_panic("machine: the clock rate must not be 0");
    }
    check_max_map_count();
    boot_number.fetch_add(1);
    auto m = std::make_unique<machine_state>();
    m->config = config;
    m->ncpus = config.ncpus;
    {
        std::lock_guard<std::mutex> g(machine_run_lock);
        the_machine = m.get();
    }
    clock_reset(*m);
    memory_init(config.dram_bytes);
    csr_reset();
    ciu_reset(config.ncpus);
    uart_reset();
    dump_disk_reset();
    block_disk_reset();
    guard_install_process();
    for (unsigned i = 0; i < m->ncpus; i++) {
        m->cpus[i] = std::make_unique<cpu_state>();
        cpu_state &c = *m->cpus[i];
        c.index = i;
        c.local.self = &c.local;
        c.local.index = i;
        c.local.model = &c;
        cp0_reset(c, config);
    }
    {
        std::lock_guard<std::mutex> g(m->lock);
        cpu_state &c0 = *m->cpus[0];
        c0.start_fn = entry;
        c0.start_arg = arg;
        c0.start_pending = true;
        c0.start_body = true;
    }
    for (unsigned i = 0; i < m->ncpus; i++) {
        m->cpus[i]->thread = std::thread(cpu_thread, m->cpus[i].get());
    }
    {
        std::unique_lock<std::mutex> lk(m->lock);
        m->done_cv.wait(lk, [&] { return m->body_done; });
    }
    for (unsigned i = 0; i < m->ncpus; i++) {
        m->cpus[i]->thread.join();
    }
    dump_disk_fini();
    block_disk_fini();
    fiber_release_all();
    memory_fini();
    set_exception_entry(nullptr);
    set_cache_error_entry(nullptr);
    set_nmi_entry(nullptr);
    std::lock_guard<std::mutex> g(machine_run_lock);
    the_machine = nullptr;
}

void machine_claim_kernel_state(const char *what)
{
    machine();
    uint64_t current = boot_number.load();
    uint64_t owner = 0;
    if (kernel_state_owner.compare_exchange_strong(owner, current) || owner == current) {
        return;
    }
    char text[512];
    std::snprintf(text, sizeof(text),
                  "machine: a second kernel boot in one process is refused (set up by an "
                  "earlier machine and released at its shutdown: %s); boot each kernel in a "
                  "process of its own",
                  what);
    machine_panic(text);
}

void machine_stop()
{
    std::lock_guard<std::mutex> g(machine_run_lock);
    machine_state *m = the_machine;
    if (m == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> lk(m->lock);
    begin_shutdown_locked(*m);
    m->body_done = true;
    m->done_cv.notify_all();
}

bool cpu_start(unsigned cpu, cpu_entry_fn entry, void *arg)
{
    machine_state &m = machine();
    if (cpu >= m.ncpus) {
        return false;
    }
    std::lock_guard<std::mutex> g(m.lock);
    cpu_state &c = *m.cpus[cpu];
    if (c.busy || c.start_pending || m.shutdown) {
        return false;
    }
    c.start_fn = entry;
    c.start_arg = arg;
    c.start_pending = true;
    wake_cpu_locked(c);
    return true;
}

bool cpu_busy(unsigned cpu)
{
    machine_state &m = machine();
    if (cpu >= m.ncpus) {
        return false;
    }
    std::lock_guard<std::mutex> g(m.lock);
    return m.cpus[cpu]->busy || m.cpus[cpu]->start_pending;
}

const machine_config &machine_configuration()
{
    return machine().config;
}

unsigned machine_ncpus()
{
    return machine().ncpus;
}

uint32_t machine_cpu_mask()
{
    return (1u << machine().ncpus) - 1;
}

void machine_reset()
{
    std::fflush(stdout);
    std::_Exit(EXIT_SUCCESS);
}

void wake_cpu_locked(cpu_state &c)
{
    c.wake = true;
    c.cv.notify_all();
}

uint64_t *scratch_word(uint64_t va)
{
    uint64_t off = va - SCRATCH_VA;
    if (va < SCRATCH_VA || off >= SCRATCH_WORDS * 8 || (off & 7) != 0) {
        char text[96];
        std::snprintf(text, sizeof(text), "scratch: 0x%016llx is not a scratch-memory word",
                      static_cast<unsigned long long>(va));
        machine_panic(text);
    }
    return &local()->scratch[off / 8];
}

void set_exception_entry(exception_entry_fn fn)
{
    entry_fn.store(fn);
}

exception_entry_fn exception_entry()
{
    return entry_fn.load();
}

bool interrupt_pending(const cpu_state &c)
{
    return (cp0_cause(c) & c.cp0.status & SR_INT_MASK) != 0;
}

namespace {

bool interrupt_deliverable(const cpu_state &c)
{
    return (c.cp0.status & (SR_IE | SR_EXL | SR_ERL)) == SR_IE && interrupt_pending(c);
}

uint64_t epc_of(void *return_address)
{
    // Kernel code runs on the host; the exception PC names the host code in the image range.
    if (return_address != nullptr && in_image(return_address)) {
        return static_cast<uint64_t>(
            static_cast<int64_t>(static_cast<int32_t>(image_kva(return_address))));
    }
    return 0;
}

} // namespace

void take_error_exceptions(uint64_t epc)
{
    for (;;) {
        cpu_state *c = this_cpu();
        if ((c->cp0.status & SR_ERL) != 0 || !error_pending(*c)) {
            return;
        }
        uint32_t pending = c->errors.load(std::memory_order_acquire);
        bool nmi = (pending & ERROR_NMI) != 0;
        c->errors.fetch_and(~(nmi ? ERROR_NMI : ERROR_CACHE), std::memory_order_acq_rel);
        error_entry_fn fn = (nmi ? nmi_fn : cache_error_fn).load();
        if (fn == nullptr) {
            machine_panic(nmi ? "machine: an NMI was taken with no NMI entry registered"
                              : "machine: a cache error was taken with no cache-error entry "
                                "registered");
        }
        if (!nmi) {
            c->cp0.cacheerr[1] = c->cache_error_value.load(std::memory_order_acquire);
        }
        c->cp0.errorepc = epc;
        c->cp0.status |= SR_ERL | (nmi ? SR_NMI | SR_BEV : 0);
        fn();
        // The eret, on whichever CPU the fiber now runs.
        this_cpu()->cp0.status &= ~SR_ERL;
    }
}

void raise_cache_error(unsigned cpu, uint64_t dcache_err)
{
    machine_state &m = machine();
    if (cpu >= m.ncpus) {
        machine_panic("machine: no such CPU for a cache error");
    }
    cpu_state &c = *m.cpus[cpu];
    c.cache_error_value.store(dcache_err, std::memory_order_release);
    c.errors.fetch_or(ERROR_CACHE, std::memory_order_acq_rel);
    std::lock_guard<std::mutex> g(m.lock);
    if (c.waiting) {
        wake_cpu_locked(c);
    }
}

void raise_nmi(unsigned cpu)
{
    machine_state &m = machine();
    if (cpu >= m.ncpus) {
        machine_panic("machine: no such CPU for an NMI");
    }
    cpu_state &c = *m.cpus[cpu];
    c.errors.fetch_or(ERROR_NMI, std::memory_order_acq_rel);
    std::lock_guard<std::mutex> g(m.lock);
    if (c.waiting) {
        wake_cpu_locked(c);
    }
}

void set_cache_error_entry(error_entry_fn fn)
{
    cache_error_fn.store(fn);
}

void set_nmi_entry(error_entry_fn fn)
{
    nmi_fn.store(fn);
}

void take_interrupts(void *return_address)
{
    take_error_exceptions(epc_of(return_address));
    for (;;) {
        cpu_state *c = this_cpu();
        if (!interrupt_deliverable(*c)) {
            return;
        }
        exception_entry_fn fn = entry_fn.load();
        if (fn == nullptr) {
            machine_panic("machine: an interrupt was taken with no exception entry registered");
        }
        uint32_t lines = cp0_cause(*c) & c->cp0.status & SR_INT_MASK;
        for (unsigned ip = 0; ip < 8; ip++) {
            if ((lines & (0x100u << ip)) != 0) {
                c->taken[ip].fetch_add(1, std::memory_order_relaxed);
            }
        }
        // Exception entry: EPC, Cause.ExcCode = 0 (interrupt), BD clear, EXL set.
        c->cp0.epc = epc_of(return_address);
        c->cp0.cause &= ~(CR_EXC_MASK | CR_BD);
        c->cp0.status |= SR_EXL;
        fn();
        // Return from exception on whichever CPU the fiber now runs.
        c = this_cpu();
        if ((c->cp0.status & SR_ERL) != 0) {
            c->cp0.status &= ~SR_ERL;
        } else {
            c->cp0.status &= ~SR_EXL;
        }
    }
}

uint64_t interrupts_taken(unsigned cpu, unsigned ip)
{
    machine_state &m = machine();
    if (cpu >= m.ncpus || ip > 7) {
        return 0;
    }
    return m.cpus[cpu]->taken[ip].load(std::memory_order_relaxed);
}

void set_interrupt_line(unsigned cpu, unsigned ip, bool level)
{
    machine_state &m = machine();
    if (cpu >= m.ncpus || ip < 2 || ip > 7) {
        machine_panic("machine: no such interrupt line");
    }
    cpu_state &c = *m.cpus[cpu];
    uint32_t bit = 0x100u << ip;
    if (level) {
        uint32_t old = c.lines.fetch_or(bit, std::memory_order_acq_rel);
        if ((old & bit) == 0) {
            std::lock_guard<std::mutex> g(m.lock);
            if (c.waiting) {
                wake_cpu_locked(c);
            }
        }
    } else {
        c.lines.fetch_and(~bit, std::memory_order_acq_rel);
    }
}

void spin_wait()
{
    machine_state &m = machine();
    clock_advance(SPIN_WAIT_CYCLES);
    cpu_state *c = this_cpu();
    clock_check_timer(*c);
    if (m.shutdown) {
        fiber_abandon();
    }
    take_interrupts(__builtin_return_address(0));
    c = this_cpu();
    if (++c->spin_polls >= SPIN_YIELD_POLLS) {
        c->spin_polls = 0;
        sched_yield();
    }
}

void cpu_wait()
{
    machine_state &m = machine();
    void *ra = __builtin_return_address(0);
    cpu_state *c = this_cpu();
    for (;;) {
        clock_check_timer(*c);
        if (interrupt_pending(*c) || error_pending(*c)) {
            break;
        }
        std::unique_lock<std::mutex> lk(m.lock);
        if (m.shutdown) {
            lk.unlock();
            fiber_abandon();
        }
        if (interrupt_pending(*c) || error_pending(*c)) {
            break;
        }
        c->waiting = true;
        c->wake = false;
        m.nwaiting++;
        // The clock wakes this CPU when its timer is due.
        if ((c->cp0.status & SR_IM7) != 0 && c->timer_deadline < m.next_wake.load()) {
            m.next_wake.store(c->timer_deadline);
        }
        clock_jump_if_idle(m);
        if (m.config.mode == time_mode::real && (c->cp0.status & SR_IM7) != 0) {
            uint64_t now = clock_now();
            if (c->timer_deadline > now) {
                auto until = std::chrono::steady_clock::now() +
                             std::chrono::nanoseconds(clock_cycles_to_ns(c->timer_deadline - now));
                c->cv.wait_until(lk, until, [&] { return c->wake || m.shutdown; });
            }
        } else {
            c->cv.wait(lk, [&] { return c->wake || m.shutdown; });
        }
        c->waiting = false;
        c->wake = false;
        m.nwaiting--;
    }
    take_interrupts(ra);
}

} // namespace hw
