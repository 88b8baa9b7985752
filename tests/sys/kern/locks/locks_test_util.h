// Helpers of the lock tests: a per-CPU record and a thread for each CPU of the test machine,
// and a capture of the console.
#pragma once

#include <cstdint>
#include <new>

#include "hw/cp0.h"
#include "hw/cpu.h"
#include "tests/sys/kernel_machine.h"

namespace lockstest {

using ktest::console_capture;
using ktest::cpu_record;
using ktest::cpu_records;

// Gives the running CPU a fresh per-CPU record whose current thread is that CPU's own test
// thread.
inline torva::thread *attach_cpu()
{
    unsigned i = hw::cpu_index();
    cpu_record &r = cpu_records[i];
    // The records hold locks, which are not copied: made afresh in place.
    r.~cpu_record();
    new (&r) cpu_record{};
    r.pc.pc_cpuid = static_cast<int>(i);
    r.pc.pc_cpumask = 1u << i;
    r.p.p_pid = static_cast<int32_t>(100 + i);
    ktest::make_current(r);
    return &r.td;
}

inline bool interrupts_enabled()
{
    return (hw::mfc0(hw::CP0_STATUS) & hw::SR_IE) != 0;
}

inline void set_interrupts(bool on)
{
    uint32_t sr = hw::mfc0(hw::CP0_STATUS);
    hw::mtc0(hw::CP0_STATUS, on ? (sr | hw::SR_IE) : (sr & ~hw::SR_IE));
}

} // namespace lockstest
