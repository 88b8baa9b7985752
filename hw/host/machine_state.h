// The machine's private state, shared by the host files of the model.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include <boost/context/detail/fcontext.hpp>

#include "hw/cpu.h"
#include "hw/fiber.h"
#include "hw/machine.h"
#include "hw/tlb.h"

namespace hw {

struct fiber {
    boost::context::detail::fcontext_t ctx = nullptr;
    // The saved context is complete: another CPU may resume the fiber.
    std::atomic<bool> resumable{false};
    void *map_base = nullptr; // the whole mapping, guard page included (null for a host context)
    size_t map_size = 0;
    void *stack_lo = nullptr; // the usable stack
    size_t stack_size = 0;
    fiber_fn fn = nullptr;
    void *arg = nullptr;
    const char *name = "";
    void *asan_fake_stack = nullptr;
    bool host = false;     // a CPU thread's own stack
    bool finished = false; // left for good: its CPU's host context releases it
};

struct cp0_state {
    uint32_t index = 0;
    uint32_t entrylo0 = 0, entrylo1 = 0;
    uint32_t pagemask = 0;
    uint64_t badvaddr = 0;
    uint32_t entryhi = 0;
    uint32_t status = 0;
    uint32_t cause = 0; // the software-visible bits; IP2..IP7 and TI live in `lines`
    uint64_t epc = 0;
    uint32_t ebase = 0;
    uint32_t config0 = 0;
    uint64_t watchlo[2] = {0, 0};
    uint32_t watchhi[2] = {0, 0};
    uint32_t perfctl = 0, perfcnt = 0;
    uint64_t cacheerr[2] = {0, 0};
    uint64_t errorepc = 0;
    // Count = (clock - count_base) mod 2^32.
    uint64_t count_base = 0;
    uint32_t compare = 0;
    tlb_unit tlb;
    // TLB writes since the machine started (never repeats a value for this CPU): a translation
    // cached from the TLB stays good while this is unchanged.
    uint64_t tlb_writes = 0;
    uint64_t cache_ops[32] = {}; // cache instructions issued, by op
};

// The floating-point unit's registers (hw/cp1.h).
struct cp1_state {
    uint32_t fpr[32] = {};
    uint32_t fcsr = 0;
};

struct cpu_state {
    cpu_local local{};
    unsigned index = 0;
    std::thread thread;

    cp0_state cp0;
    cp1_state cp1;
    // Hardware interrupt lines IP2..IP6 (Cause bits 10..14) driven by units, and the timer's
    // IP7 (bit 15); any CPU may change them.
    std::atomic<uint32_t> lines{0};
    // Interrupts taken, by line IP0..IP7 (each line that was pending and unmasked at an entry).
    std::atomic<uint64_t> taken[8] = {};
    // Error exceptions raised and not taken yet (ERROR_CACHE, ERROR_NMI), and the data-cache
    // error register value of the pending cache error.
    std::atomic<uint32_t> errors{0};
    std::atomic<uint64_t> cache_error_value{0};
    // The clock value at which Count next equals Compare; touched by this CPU, read by the
    // clock under the machine lock while the CPU waits.
    uint64_t timer_deadline = 0;

    // Fibers.
    fiber host;               // the CPU thread's own context
    fiber *current = nullptr; // the running fiber (or &host)
    unsigned spin_polls = 0;
    void *alt_stack = nullptr; // the signal stack of the CPU thread

    // Guarded by the machine lock.
    std::condition_variable cv;
    bool waiting = false; // in cpu_wait or idle between fibers
    bool wake = false;    // woken by a line, the clock or shutdown
    bool busy = false;    // running a started fiber
    cpu_entry_fn start_fn = nullptr;
    void *start_arg = nullptr;
    bool start_pending = false;
    bool start_body = false; // the pending start is the machine's body
};

struct machine_state {
    machine_config config;
    std::unique_ptr<cpu_state> cpus[MAX_CPUS];
    unsigned ncpus = 0;

    // The machine lock: waiting, waking, starting and the clock's jumps.
    std::mutex lock;
    std::condition_variable done_cv;
    bool body_done = false;
    std::atomic<bool> shutdown{false};
    fiber *body = nullptr; // the fiber started on CPU 0 by machine_run
    unsigned nwaiting = 0;
    int host_work = 0;

    // The clock.
    std::atomic<uint64_t> now{0};
    // The earliest timer deadline among waiting CPUs (UINT64_MAX when none).
    std::atomic<uint64_t> next_wake{UINT64_MAX};
    std::chrono::steady_clock::time_point real_start;
};

// The booted machine (null when none).
extern machine_state *the_machine;

inline cpu_state *this_cpu()
{
    return static_cast<cpu_state *>(local()->model);
}

// Shared by the host files.
void clock_reset(machine_state &m);
void clock_check_timer(cpu_state &c);
void clock_rearm_timer(cpu_state &c);
uint64_t clock_cycles_to_ns(uint64_t cycles);
// Recomputes next_wake and wakes the waiting CPUs whose timers are due; machine lock held.
void clock_wake_due(machine_state &m);
// Virtual time with every CPU waiting: jump to the next timer event; machine lock held.
void clock_jump_if_idle(machine_state &m);

uint32_t cp0_cause(const cpu_state &c);
void cp0_reset(cpu_state &c, const machine_config &config);
// True when an interrupt is pending and unmasked (enabled or not).
bool interrupt_pending(const cpu_state &c);
// Takes pending, unmasked, enabled interrupts through the kernel's entry (a safe point).
void take_interrupts(void *return_address);
// Error exceptions: the pending bits, true when one is pending, and the taking of pending ones at
// a safe point whose interrupted code is at epc (ERL set: none is taken).
inline constexpr uint32_t ERROR_CACHE = 1, ERROR_NMI = 2;
inline bool error_pending(const cpu_state &c)
{
    return c.errors.load(std::memory_order_acquire) != 0;
}
void take_error_exceptions(uint64_t epc);
// Wakes a CPU that waits; machine lock held.
void wake_cpu_locked(cpu_state &c);

// Leaves the running fiber for good during shutdown.
[[noreturn]] void fiber_abandon();
void fiber_init_host(cpu_state &c);
// Runs the fiber from the CPU thread's own context until a fiber ends on this CPU; returns
// true when the fiber that ended is the machine's body.
bool fiber_run_from_host(cpu_state &c, fiber *f);
void fiber_release_all();
void guard_install_thread(cpu_state &c);
void guard_remove_thread(cpu_state &c);
void guard_install_process();

// Units.
void csr_reset();
void ciu_reset(unsigned ncpus);
void uart_reset();
// The dump disk, when one is attached: its unit and thread at boot, both ended at shutdown.
void dump_disk_reset();
void dump_disk_fini();
// The block disk, likewise.
void block_disk_reset();
void block_disk_fini();

} // namespace hw
