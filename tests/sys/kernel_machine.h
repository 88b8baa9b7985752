// Per-CPU set-up shared by the kernel tests that run on the test machine: a per-CPU record with
// its own thread and process for each CPU, and a capture of the console.
#pragma once

#include <cstdint>

#include "hw/cpu.h"
#include "sys/sys/mutex.h"
#include "sys/sys/pcpu.h"
#include "sys/sys/proc.h"
#include "tests/sys/console_capture.h"

namespace ktest {

struct cpu_record {
    torva::pcpu pc;
    torva::thread td;
    torva::proc p;
};

static_assert(hw::MAX_CPUS == static_cast<unsigned>(torva::MAXCPU));
inline cpu_record cpu_records[torva::MAXCPU];

// Makes r the running CPU's per-CPU record, with r's own thread (of r's process) running.
inline void make_current(cpu_record &r)
{
    r.pc.pc_curthread = &r.td;
    r.td.td_proc = &r.p;
    // A process always has its lock (the fault handler counts faults under it).
    if (r.p.p_mtx.lock_object.lo_name == nullptr) {
        torva::mtx_init(&r.p.p_mtx, "process lock", nullptr, torva::MTX_DEF | torva::MTX_DUPOK);
    }
    *hw::scratch_word(torva::PCPU_SCRATCH_VA) = reinterpret_cast<uint64_t>(&r.pc);
}

} // namespace ktest
