// Several CPUs of a booted machine: each with its per-CPU record and idle loop, rendezvous of all
// CPUs and of selected ones through the mailbox interrupts, the barrier, and stopping CPUs.
#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <cstdio>
#include <functional>
#include <string>

#include "hw/ciu.h"
#include "hw/console.h"
#include "hw/cp0.h"
#include "hw/cpu.h"
#include "hw/csr.h"
#include "hw/machine_fixture.h"
#include "sys/kern/kern_idle.h"
#include "sys/sys/mutex.h"
#include "sys/sys/pcpu.h"
#include "sys/sys/proc.h"
#include "sys/sys/smp.h"
#include "sys/sys/systm.h"
#include "tests/sys/kern/smp/smp_test_util.h"

namespace {

using namespace torva;
using namespace smptest;

constexpr unsigned NCPUS = 4;

pcpu records[NCPUS];
thread boot_td;

// Boots NCPUS CPUs the way start-up does: a per-CPU record for each, the global mutexes, idle
// threads, then every secondary CPU in its idle loop; SMP is then started.
void run_smp(const std::function<void()> &body)
{
    hwtest::run_on_machine(NCPUS, [&] {
        for (unsigned i = 0; i < NCPUS; i++) {
            if (cpuid_to_pcpu[i] != nullptr) {
                pcpu_destroy(cpuid_to_pcpu[i]);
            }
            pcpu_init(&records[i], static_cast<int>(i), sizeof(pcpu));
        }
        boot_td = thread{};
        records[0].pc_curthread = &boot_td;
        *hw::scratch_word(PCPU_SCRATCH_VA) = reinterpret_cast<uint64_t>(&records[0]);
        hw::set_exception_entry(ipi_entry);
        mutex_init();
        idle_setup();
        mtx_init(&smp_ipi_mtx, "smp rendezvous", nullptr, MTX_SPIN);
        smp_barrier_init(&smp_rv_barrier);
        idle_cpus_mask = 0;
        all_cpus = (1u << NCPUS) - 1;
        set_other_cpus();
        mp_ncpus = NCPUS;
        for (unsigned i = 1; i < NCPUS; i++) {
            ASSERT_TRUE(hw::cpu_start(i, secondary_entry, &records[i]));
        }
        while (std::atomic_ref<uint32_t>(idle_cpus_mask).load() != all_cpus - 1) {
            hw::spin_wait();
        }
        smp_started = 1;
        open_mailbox();
        body();
        smp_started = 0;
    });
}

// What each CPU saw in a rendezvous.
struct rv_record {
    std::atomic<int> setups{0};
    std::atomic<int> actions{0};
    std::atomic<int> teardowns{0};
    std::atomic<int> order_errors{0};
    std::atomic<uint32_t> ran_on{0};
    std::atomic<int> idle_threads{0}; // actions run on a CPU whose current thread is its idle one
    std::atomic<int> own_record{0};   // actions that found the record of the CPU they ran on
    int expected = 0;
};

void rv_setup(void *arg)
{
    static_cast<rv_record *>(arg)->setups++;
}

void rv_action(void *arg)
{
    auto *r = static_cast<rv_record *>(arg);
    if (r->setups.load() != r->expected) {
        r->order_errors++;
    }
    r->ran_on |= 1u << hw::cpu_index();
    if (PCPU_GET(curthread) == PCPU_GET(idlethread)) {
        r->idle_threads++;
    }
    if (PCPU_GET(cpuid) == static_cast<int>(hw::cpu_index())) {
        r->own_record++;
    }
    r->actions++;
}

void rv_teardown(void *arg)
{
    auto *r = static_cast<rv_record *>(arg);
    if (r->actions.load() != r->expected) {
        r->order_errors++;
    }
    r->teardowns++;
}

TEST(Rendezvous, BeforeSmpStartRunsOnceHere)
{
    hwtest::run_on_machine(1, [] {
        smp_started = 0;
        rv_record r;
        r.expected = 1;
        smp_rendezvous(rv_setup, nullptr, rv_teardown, &r);
        smp_rendezvous_selected(0x6, rv_setup, nullptr, nullptr, &r);
        EXPECT_EQ(r.setups.load(), 2);
        EXPECT_EQ(r.teardowns.load(), 1);
        EXPECT_EQ(r.order_errors.load(), 1); // no action ran before the teardown
    });
}

TEST(Rendezvous, EveryCpuHasItsRecordAndIdleLoopAndRunsTheFunctionsInStep)
{
    run_smp([] {
        EXPECT_EQ(idle_cpus_mask, 0xeu);
        for (unsigned i = 0; i < NCPUS; i++) {
            ASSERT_NE(records[i].pc_idlethread, nullptr);
            char name[32];
            std::snprintf(name, sizeof(name), "idle: cpu%u", i);
            EXPECT_STREQ(records[i].pc_idlethread->td_proc->p_comm, name);
        }
        hw::mtc0(hw::CP0_STATUS, hw::mfc0(hw::CP0_STATUS) | hw::SR_IE);
        for (int round = 0; round < 20; round++) {
            SCOPED_TRACE(round);
            rv_record r;
            r.expected = NCPUS;
            smp_rendezvous(rv_setup, rv_action, rv_teardown, &r);
            EXPECT_EQ(r.setups.load(), static_cast<int>(NCPUS));
            EXPECT_EQ(r.actions.load(), static_cast<int>(NCPUS));
            EXPECT_EQ(r.order_errors.load(), 0);
            EXPECT_EQ(r.ran_on.load(), 0xfu);
            EXPECT_EQ(r.idle_threads.load(), static_cast<int>(NCPUS) - 1); // all but the caller
            EXPECT_EQ(r.own_record.load(), static_cast<int>(NCPUS));
            // The caller's teardown may finish before the others'; wait for them.
            while (r.teardowns.load() != static_cast<int>(NCPUS)) {
                hw::spin_wait();
            }
        }
        // The caller's spin-lock section ended with the rendezvous.
        EXPECT_NE(hw::mfc0(hw::CP0_STATUS) & hw::SR_IE, 0u);
        EXPECT_EQ(curthread->td_md.md_spinlock_count, 0);
        // The others went back to their idle loops.
        EXPECT_EQ(std::atomic_ref<uint32_t>(idle_cpus_mask).load(), 0xeu);
    });
}

TEST(Rendezvous, SelectedSetsInARowRunOnlyOnTheirCpus)
{
    run_smp([] {
        hw::mtc0(hw::CP0_STATUS, hw::mfc0(hw::CP0_STATUS) | hw::SR_IE);
        const uint32_t maps[] = {0x4, 0xa, 0xe, 0x1, 0x2};
        static rv_record records_of[50];
        for (int round = 0; round < 50; round++) {
            uint32_t map = maps[round % 5];
            rv_record &r = records_of[round];
            r.expected = std::popcount(map | 1u);
            // No waiting between rounds: each must wait until the previous one is left.
            smp_rendezvous_selected(map, rv_setup, rv_action, rv_teardown, &r);
        }
        for (int round = 0; round < 50; round++) {
            SCOPED_TRACE(round);
            rv_record &r = records_of[round];
            while (r.teardowns.load() != r.expected) {
                hw::spin_wait();
            }
            EXPECT_EQ(r.ran_on.load(), maps[round % 5] | 1u);
            EXPECT_EQ(r.setups.load(), r.expected);
            EXPECT_EQ(r.actions.load(), r.expected);
            EXPECT_EQ(r.order_errors.load(), 0);
        }
    });
}

TEST(SmpBarrier, ReusedAtOnceKeepsTheCpusInStep)
{
    // Every CPU passes the barrier many times in a row; between two passes each checks that
    // every CPU has reached the same phase.
    static smp_barrier_state b;
    static std::atomic<int> phase_of[NCPUS];
    static std::atomic<int> errors;
    static std::atomic<int> finished;
    constexpr int PASSES = 300;
    hwtest::run_on_machine(NCPUS, [] {
        smp_barrier_init(&b);
        errors = 0;
        finished = 0;
        for (auto &p : phase_of) {
            p = 0;
        }
        auto body = [](void *) {
            unsigned me = hw::cpu_index();
            for (int pass = 1; pass <= PASSES; pass++) {
                phase_of[me] = pass;
                smp_barrier(&b, NCPUS);
                for (auto &p : phase_of) {
                    int seen = p.load();
                    if (seen != pass && seen != pass + 1) {
                        errors++;
                    }
                }
                smp_barrier(&b, NCPUS);
            }
            finished++;
        };
        for (unsigned i = 1; i < NCPUS; i++) {
            ASSERT_TRUE(hw::cpu_start(i, body, nullptr));
        }
        body(nullptr);
        while (finished.load() != static_cast<int>(NCPUS)) {
            hw::spin_wait();
        }
        EXPECT_EQ(errors.load(), 0);
    });
}

TEST(StopCpus, NothingBeforeSmpStartAndATimedStopGivesUp)
{
    run_smp([] {
        // The mailbox handler of this test does not park CPUs: a stop never completes.
        std::string text;
        hw::console_set_capture([](const char *s, size_t n,
                                   void *arg) { static_cast<std::string *>(arg)->append(s, n); },
                                &text);
        EXPECT_EQ(stop_cpus_timed(0x2, 1), 0);
        hw::console_set_capture(nullptr, nullptr);
        EXPECT_EQ(text, "timeout stopping cpus\n");
        smp_started = 0;
        EXPECT_EQ(stop_cpus(0x2), 0);
        EXPECT_EQ(restart_cpus(0x2), 0);
        smp_started = 1;
    });
}

} // namespace
