// The tvfe tests' machine: the scheduler running (the job software interrupt is a thread), the
// sysctl tree, the statistics, the job queue, the tvtimers and a callout wheel that the test
// turns by hand (ticks++ and softclock, as the clock interrupt does; the clock interrupt itself
// is kept off the wheel), with Giant released.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "sys/sys/callout.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/tvfe_job.h"
#include "sys/sys/tvfe_statistic.h"
#include "sys/sys/tvlist.h"
#include "sys/sys/tvtimer.h"
#include "tests/sys/kern/sched/sched_test_util.h"

namespace tvfetest {

using namespace torva;

alignas(16) inline unsigned char wheel_mem[1 << 16];

inline void run(unsigned ncpus, const std::function<void()> &body)
{
    schedtest::run(ncpus, [&] {
        mtx_pool_setup_dynamic();
        malloc_init(M_SYSCTL);
        malloc_init(M_SYSCTLOID);
        malloc_init(M_SYSCTLTMP);
        malloc_init(M_TEMP);
        malloc_init(M_TVFE_STATISTIC);
        malloc_init(M_TVLIST);
        sysctl_register_all();
        // Off the running clock: a few timer interrupts let a clock software interrupt already
        // scheduled finish before the wheel is laid out anew and turned by hand.
        schedtest::hand_clock = true;
        for (int i = 0; i < 4; i++) {
            tsleep(&schedtest::hand_clock_chan, 0, "poll", 0);
        }
        ncallout = 64;
        uintptr_t mem = reinterpret_cast<uintptr_t>(wheel_mem);
        ASSERT_LE(kern_timeout_callwheel_alloc(mem) - mem, sizeof(wheel_mem));
        kern_timeout_callwheel_init();
        schedtest::set_ticks(1);
        tvfe_statistic_sysinit();
        tvfe_job_init();
        tvtimer_subsystem_init();
        tvlist_stats_init();
        // Giant is the tvtimers' lock: the test takes it where it means to.
        int giant = 0;
        while (mtx_owned(&Giant)) {
            mtx_unlock(&Giant);
            giant++;
        }
        body();
        for (int i = 0; i < giant; i++) {
            mtx_lock(&Giant);
        }
        schedtest::hand_clock = false;
    });
}

// One clock tick: the count advances and the tick's callouts run.
inline void tick()
{
    ticks++;
    softclock(nullptr);
}

// Sleeps a timer interrupt at a time until done() holds (the wheel is turned by hand, so a sleep
// with a time-out would never end); false after `limit` interrupts.
template <class F> bool wait_until(F done, int limit = 4000)
{
    for (int i = 0; !done(); i++) {
        if (i == limit) {
            return false;
        }
        tsleep(&schedtest::hand_clock_chan, 0, "poll", 0);
    }
    return true;
}

// Waits until the job queue is empty and no job runs.
inline bool jobs_idle()
{
    return wait_until([] {
        mtx_lock_spin(&tvfe_job_mtx);
        bool idle = tvfe_job_head.first == nullptr && tvfe_job_current == nullptr;
        mtx_unlock_spin(&tvfe_job_mtx);
        return idle;
    });
}

// A kernel sysctl request by name: the value read (up to cap bytes) into *out.
inline int kread(const std::string &name, std::string *out, size_t cap = 65536)
{
    std::string buf(cap, '\0');
    size_t len = cap;
    size_t got = 0;
    int error = kernel_sysctlbyname(curthread, name.c_str(), buf.data(), &len, nullptr, 0, &got, 0);
    buf.resize(got < cap ? got : cap);
    *out = buf;
    return error;
}

inline uint32_t kuint(const std::string &name)
{
    uint32_t v = 0;
    size_t len = sizeof(v);
    EXPECT_EQ(kernel_sysctlbyname(curthread, name.c_str(), &v, &len, nullptr, 0, nullptr, 0), 0)
        << name;
    return v;
}

inline int kset(const std::string &name, uint32_t v)
{
    return kernel_sysctlbyname(curthread, name.c_str(), nullptr, nullptr, &v, sizeof(v), nullptr,
                               0);
}

// The size a request without a buffer reports.
inline size_t ksize(const std::string &name)
{
    size_t got = 0;
    EXPECT_EQ(kernel_sysctlbyname(curthread, name.c_str(), nullptr, nullptr, nullptr, 0, &got, 0),
              0);
    return got;
}

} // namespace tvfetest
