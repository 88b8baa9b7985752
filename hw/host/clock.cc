// The model clock and the Count/Compare timer of every CPU.
#include <climits>

#include "hw/clock.h"
#include "hw/console.h"
#include "hw/cp0.h"
#include "hw/host/machine_state.h"

namespace hw {

namespace {

constexpr uint64_t WRAP = 1ull << 32;

machine_state &machine()
{
    if (the_machine == nullptr) {
        machine_panic("clock: no machine is booted");
    }
    return *the_machine;
}

uint64_t real_now(const machine_state &m)
{
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::steady_clock::now() - m.real_start)
                  .count();
    return static_cast<uint64_t>(static_cast<unsigned __int128>(ns) * m.config.clock_hz /
                                 1'000'000'000u);
}

} // namespace

uint64_t clock_now()
{
    machine_state &m = machine();
    if (m.config.mode == time_mode::real) {
        return real_now(m);
    }
    return m.now.load(std::memory_order_acquire);
}

uint64_t clock_hz()
{
    return machine().config.clock_hz;
}

time_mode clock_mode()
{
    return machine().config.mode;
}

uint64_t clock_cycles_to_ns(uint64_t cycles)
{
    return static_cast<uint64_t>(static_cast<unsigned __int128>(cycles) * 1'000'000'000u /
                                 machine().config.clock_hz);
}

void clock_advance(uint64_t cycles)
{
    machine_state &m = machine();
    if (m.config.mode == time_mode::real) {
        return;
    }
    uint64_t now = m.now.fetch_add(cycles, std::memory_order_acq_rel) + cycles;
    if (now >= m.next_wake.load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> g(m.lock);
        clock_wake_due(m);
    }
}

void host_work_begin()
{
    machine_state &m = machine();
    std::lock_guard<std::mutex> g(m.lock);
    m.host_work++;
}

void host_work_end()
{
    machine_state &m = machine();
    std::lock_guard<std::mutex> g(m.lock);
    if (--m.host_work < 0) {
        machine_panic("clock: host_work_end without host_work_begin");
    }
    clock_jump_if_idle(m);
}

void clock_reset(machine_state &m)
{
    m.now.store(0);
    m.next_wake.store(UINT64_MAX);
    m.real_start = std::chrono::steady_clock::now();
}

// Count's deadline: the first clock value after now at which Count equals Compare.
void clock_rearm_timer(cpu_state &c)
{
    uint64_t now = clock_now();
    uint32_t count = static_cast<uint32_t>(now - c.cp0.count_base);
    uint64_t diff = static_cast<uint32_t>(c.cp0.compare - count);
    if (diff == 0) {
        diff = WRAP;
    }
    c.timer_deadline = now + diff;
}

void clock_check_timer(cpu_state &c)
{
    uint64_t now = clock_now();
    if (now < c.timer_deadline) {
        return;
    }
    c.lines.fetch_or(CR_IP7, std::memory_order_acq_rel);
    // Count passes Compare again one wrap later.
    c.timer_deadline += ((now - c.timer_deadline) / WRAP + 1) * WRAP;
}

void clock_wake_due(machine_state &m)
{
    uint64_t now = m.config.mode == time_mode::real ? real_now(m) : m.now.load();
    uint64_t next = UINT64_MAX;
    for (unsigned i = 0; i < m.ncpus; i++) {
        cpu_state &c = *m.cpus[i];
        if (!c.waiting || !c.busy || (c.cp0.status & SR_IM7) == 0) {
            continue;
        }
        if (c.timer_deadline <= now) {
            wake_cpu_locked(c);
        } else if (c.timer_deadline < next) {
            next = c.timer_deadline;
        }
    }
    m.next_wake.store(next, std::memory_order_release);
}

void clock_jump_if_idle(machine_state &m)
{
    // Once the body has ended the machine is shutting down (the shutdown begins with the body's
    // end): CPUs left waiting then are no deadlock, and shutdown wakes them.
    if (m.config.mode != time_mode::virtual_time || m.shutdown || m.nwaiting < m.ncpus ||
        m.host_work > 0) {
        return;
    }
    // Every CPU waits: the next thing that can happen is the earliest timer of a CPU that
    // waits in a fiber with the timer line unmasked.
    uint64_t next = UINT64_MAX;
    bool any_busy = false;
    for (unsigned i = 0; i < m.ncpus; i++) {
        cpu_state &c = *m.cpus[i];
        if (c.wake || c.start_pending) {
            return; // a CPU is about to run
        }
        if (!c.busy) {
            continue;
        }
        any_busy = true;
        if ((c.cp0.status & SR_IM7) != 0 && c.timer_deadline < next) {
            next = c.timer_deadline;
        }
    }
    if (!any_busy) {
        return; // nothing runs: the machine is idle between fibers
    }
    if (next == UINT64_MAX) {
        machine_panic("machine: every CPU waits and no timer can wake one (deadlock)");
    }
    uint64_t now = m.now.load();
    if (next > now) {
        m.now.store(next, std::memory_order_release);
    }
    clock_wake_due(m);
}

} // namespace hw
