// A machine booted through the multiprocessor start as the kernel boots: the boot loader enters
// the kernel's secondary start on every CPU but 0 at once, CPU 0 runs start-up in its order (the
// highest CPU id, memory, the multiprocessor start, the scheduler, the idle threads) and releases
// the secondary CPUs late; the body then runs as thread 0.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>

#include "hw/cpu.h"
#include "hw/machine.h"
#include "hw/machine_fixture.h"
#include "sys/kern/kern_idle.h"
#include "sys/mips/mips/exception.h"
#include "sys/mips/mips/mp_machdep.h"
#include "sys/mips/platform/tvkvqnle/tvkvqnle_platform.h"
#include "sys/sys/config_intrhook.h"
#include "sys/sys/eventhandler.h"
#include "sys/sys/mutex.h"
#include "sys/sys/pcpu.h"
#include "sys/sys/proc.h"
#include "sys/sys/sched.h"
#include "sys/sys/sleepqueue.h"
#include "sys/sys/smp.h"
#include "sys/sys/systm.h"
#include "tests/sys/kern/sched/sched_test_util.h"
#include "tests/sys/vm/vm_test_util.h"

namespace mptest {

using namespace torva;

struct boot_options {
    uint32_t btlb_cpumap = 0; // the board's big-TLB core map; 0 leaves it to the board
    uint32_t psets[2] = {};   // the board's processor sets; none without
    int verbose = 0;          // bootverbose
};

// The boot loader's entry of a secondary CPU: its per-CPU record pointer, then the kernel.
inline void secondary_start(void *arg)
{
    int cpu = static_cast<int>(reinterpret_cast<uintptr_t>(arg));
    *hw::scratch_word(PCPU_SCRATCH_VA) = reinterpret_cast<uint64_t>(&__pcpu[cpu]);
    smp_init_secondary(cpu);
}

// Waits until every secondary CPU idles in its idle loop.
inline void wait_secondaries_idle()
{
    while ((std::atomic_ref<uint32_t>(idle_cpus_mask).load() | 1u) != all_cpus) {
        hw::spin_wait();
    }
}

inline void boot(unsigned ncpus, const boot_options &opt, const std::function<void()> &body)
{
    hwtest::run_on_machine(ncpus, [&] {
        btlb_cpumap = opt.btlb_cpumap;
        mp_pset[0] = opt.psets[0];
        mp_pset[1] = opt.psets[1];
        bootverbose = opt.verbose;
        *hw::scratch_word(PCPU_SCRATCH_VA) = reinterpret_cast<uint64_t>(&__pcpu[0]);
        pcpu_init(&__pcpu[0], 0, sizeof(pcpu));
        for (unsigned i = 1; i < ncpus; i++) {
            ASSERT_TRUE(hw::cpu_start(i, secondary_start,
                                      reinterpret_cast<void *>(static_cast<uintptr_t>(i))));
        }
        schedtest::link_thread0();
        mutex_init();
        vmtest::boot_memory();
        init_turnstile0(); // as start-up gives thread 0 its turnstile
        // What process 0's limits and the per-user hash need (as the scheduler tests give it).
        mtx_pool_setup_dynamic();
        malloc_init(M_PLIMIT);
        malloc_init(M_UIDINFO);
        if (maxproc == 0) {
            maxproc = 1000;
        }
        proc0_init(nullptr);
        hw::set_exception_entry(MipsException);
        mp_setmaxid();
        mp_start();
        mp_topology();
        eventhandler_init(); // as start-up runs it before the scheduler's set-up
        sched_setup();
        idle_setup();
        release_aps();
        bootverbose = 0;
        cold = 0;
        body();
        cold = 1;
    });
}

inline void boot(unsigned ncpus, const std::function<void()> &body)
{
    boot(ncpus, boot_options{}, body);
}

} // namespace mptest
