// Inter-processor interrupts between the CPUs of a booted machine: delivery to the chosen CPUs,
// coalescing of the kinds posted to a CPU before it takes its interrupt, and the stop protocol.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>

#include "hw/ciu.h"
#include "hw/cp0.h"
#include "hw/cpu.h"
#include "hw/csr.h"
#include "hw/machine_fixture.h"
#include "kernel_cpu.h"
#include "sys/mips/mips/cpufunc.h"
#include "sys/mips/mips/exception.h"
#include "sys/mips/mips/mp_machdep.h"
#include "sys/mips/mips/tlb.h"
#include "sys/mips/mips/vm_machdep.h"
#include "sys/sys/config_intrhook.h"
#include "sys/sys/interrupt.h"
#include "sys/sys/kthread.h"
#include "sys/sys/mutex.h"
#include "sys/sys/pcpu.h"
#include "sys/sys/proc.h"
#include "sys/sys/smp.h"
#include "tests/sys/kern/sched/sched_test_util.h"
#include "tests/sys/mips/mips/mp_test_util.h"

namespace torva {
namespace {

constexpr uint64_t XKPHYS = 0x8000000000000000ull;
constexpr int INTRCNT_IPI = 3;
// A kind no handler knows.
constexpr uint32_t IPI_UNKNOWN = 0x40;

// A booted machine whose secondary CPUs idle.
void run_mp(unsigned ncpus, const std::function<void()> &body)
{
    mptest::boot(ncpus, [&] {
        mptest::wait_secondaries_idle();
        body();
    });
}

uint32_t ipi_count()
{
    return std::atomic_ref<uint32_t>(intrcnt[INTRCNT_IPI]).load();
}

uint32_t pending_of(int cpu)
{
    return std::atomic_ref<uint32_t>(cpuid_to_pcpu[cpu]->pc_pending_ipis).load();
}

// Polls until done() holds; false after a bound no correct run comes near.
template <class F> bool poll_until(F done)
{
    for (int i = 0; i < 2000000; i++) {
        if (done()) {
            return true;
        }
        hw::spin_wait();
    }
    return done();
}

std::string unknown_line(int core)
{
    char line[64];
    std::snprintf(line, sizeof(line), "Core %d: unknown IPI %x\n", core, IPI_UNKNOWN);
    return line;
}

TEST(Ipi, KindsPostedBeforeTheInterruptShareIt)
{
    run_mp(2, [] {
        test::console_capture cap;
        ASSERT_TRUE(poll_until([] { return (idle_cpus_mask & 0x2) != 0; }));
        // CPU 1 idles; its mailbox line is held closed at the interrupt unit while two kinds
        // are posted, so it cannot take the first before the second arrives.
        uint64_t enable = XKPHYS | hw::ciu_int_en0(1 * 2 + 1);
        hw::csr_write64(enable, 0);
        uint32_t before = ipi_count();
        ipi_selected(0x2, IPI_PLATFORM_RX);
        ipi_selected(0x2, IPI_UNKNOWN);
        EXPECT_EQ(pending_of(1), IPI_PLATFORM_RX | IPI_UNKNOWN);
        // Only the first raised the mailbox.
        EXPECT_EQ(hw::csr_read64(XKPHYS | hw::ciu_mbox_clr(1)), uint64_t{IPI_PLATFORM_RX});
        hw::csr_write64(enable, hw::CIU_SUM0_MBOX);
        // The count moves once the handler has returned: the printing is over by then.
        ASSERT_TRUE(poll_until([&] { return ipi_count() != before; }));
        for (int i = 0; i < 2000; i++) {
            hw::spin_wait();
        }
        EXPECT_EQ(ipi_count() - before, 1u);
        EXPECT_EQ(pending_of(1), 0u);
        EXPECT_EQ(hw::csr_read64(XKPHYS | hw::ciu_mbox_clr(1)), 0u);
        EXPECT_EQ(test::count_of(cap.text, "Spurious IPI interrupt for TVKVQNLE\n"), 1u);
        EXPECT_EQ(test::count_of(cap.text, unknown_line(1)), 1u);
    });
}

TEST(Ipi, SendersReachTheirCpus)
{
    struct send_case {
        const char *name;
        void (*send)();
        uint32_t reached;
    };
    const send_case cases[] = {
        {"ipi_selected", [] { ipi_selected(0xa, IPI_AST); }, 0xa},
        {"ipi_all", [] { ipi_all(IPI_AST); }, 0xf},
        {"ipi_all_but_self", [] { ipi_all_but_self(IPI_AST); }, 0xe},
        {"ipi_self", [] { ipi_self(IPI_AST); }, 0x1},
    };
    run_mp(4, [&] {
        for (const send_case &c : cases) {
            SCOPED_TRACE(c.name);
            // Every mailbox line is held closed at the interrupt unit, so what was posted where
            // stays to be seen.
            uint32_t sr = disableintr();
            for (unsigned cpu = 0; cpu < 4; cpu++) {
                hw::csr_write64(XKPHYS | hw::ciu_int_en0(cpu * 2 + 1), 0);
            }
            c.send();
            for (int cpu = 0; cpu < 4; cpu++) {
                bool reached = (c.reached & (1u << cpu)) != 0;
                EXPECT_EQ(pending_of(cpu), reached ? IPI_AST : 0u) << "cpu " << cpu;
                EXPECT_EQ(hw::csr_read64(XKPHYS | hw::ciu_mbox_clr(static_cast<unsigned>(cpu))),
                          reached ? uint64_t{IPI_AST} : 0u)
                    << "cpu " << cpu;
            }
            for (unsigned cpu = 0; cpu < 4; cpu++) {
                hw::csr_write64(XKPHYS | hw::ciu_int_en0(cpu * 2 + 1), hw::CIU_SUM0_MBOX);
            }
            restoreintr(sr);
            ASSERT_TRUE(poll_until([] {
                for (int cpu = 0; cpu < 4; cpu++) {
                    if (pending_of(cpu) != 0 ||
                        hw::csr_read64(XKPHYS | hw::ciu_mbox_clr(static_cast<unsigned>(cpu))) !=
                            0) {
                        return false;
                    }
                }
                return true;
            }));
        }
    });
}

// A thread on CPU 1 that counts while it runs, with interrupts enabled.
struct counter_thread {
    std::atomic<long> count{0};
    std::atomic<int> done{0};
    std::atomic<thread *> self{nullptr};
    std::atomic<int> on_own_thread{1}; // cleared when it finds another thread current
    std::atomic<int> ended{0};
    static void run(void *arg)
    {
        auto *c = static_cast<counter_thread *>(arg);
        c->self = curthread;
        while (c->done.load() == 0) {
            if (curthread != c->self.load() || PCPU_GET(cpuid) != 1) {
                c->on_own_thread = 0;
            }
            c->count++;
            hw::spin_wait();
        }
        c->ended = 1;
        kthread_exit(0);
    }
};

TEST(Ipi, StopThenRestartResumesTheInterruptedThread)
{
    run_mp(2, [] {
        static counter_thread c;
        ASSERT_NE(schedtest::spawn(counter_thread::run, &c, 1, "counter"), nullptr);
        ASSERT_TRUE(poll_until([] { return c.count.load() > 10; }));
        stoppcbs[1] = pcb{};

        ASSERT_EQ(stop_cpus(0x2), 1);
        EXPECT_EQ(std::atomic_ref<uint32_t>(stopped_cpus).load(), 0x2u);
        long at_stop = c.count.load();
        for (int i = 0; i < 20000; i++) {
            hw::spin_wait();
        }
        EXPECT_EQ(c.count.load(), at_stop) << "the stopped CPU went on running its thread";
        // The saved context is the interrupted thread's: interrupts were on and the mailbox
        // line was raised.
        const trapframe &saved = stoppcbs[1].pcb_regs;
        EXPECT_NE(static_cast<uint32_t>(saved.sr) & hw::SR_IE, 0u);
        EXPECT_NE(static_cast<uint32_t>(saved.cause) & 0x800u, 0u);
        EXPECT_EQ(cpuid_to_pcpu[1]->pc_curthread, c.self.load());

        ASSERT_EQ(restart_cpus(0x2), 1);
        EXPECT_EQ(std::atomic_ref<uint32_t>(stopped_cpus).load(), 0u);
        EXPECT_EQ(std::atomic_ref<uint32_t>(started_cpus).load(), 0u);
        ASSERT_TRUE(poll_until([&] { return c.count.load() > at_stop + 10; }));
        c.done = 1;
        ASSERT_TRUE(poll_until([] { return c.ended.load() != 0; }));
        EXPECT_EQ(c.on_own_thread.load(), 1);
    });
}

TEST(Ipi, AStoppedCpuStillAnswersRendezvous)
{
    run_mp(3, [] {
        ASSERT_EQ(stop_cpus(0x2), 1);
        static std::atomic<uint32_t> ran_on{0};
        ran_on = 0;
        smp_rendezvous(
            nullptr, [](void *) { ran_on |= 1u << hw::cpu_index(); }, nullptr, nullptr);
        EXPECT_EQ(ran_on.load(), 0x7u);
        EXPECT_EQ(std::atomic_ref<uint32_t>(stopped_cpus).load(), 0x2u);
        ASSERT_EQ(restart_cpus(0x2), 1);
    });
}

// ---- the start of the secondary CPUs ----

std::string launched_line(int cpu)
{
    char line[64];
    std::snprintf(line, sizeof(line), "SMP: AP CPU #%d Launched!\n", cpu);
    return line;
}

TEST(MpStart, OneCoreNeitherWaitsNorTellsOfARelease)
{
    test::console_capture cap;
    mptest::boot_options opt;
    opt.verbose = 1;
    opt.btlb_cpumap = 0x1;
    mptest::boot(1, opt, [] {
        EXPECT_EQ(mp_ncpus, 1);
        EXPECT_EQ(all_cpus, 0x1u);
        EXPECT_EQ(smp_cpus, 1);
        EXPECT_EQ(smp_started, 0);
        EXPECT_EQ(smp_active, 0);
        EXPECT_EQ(PCPU_GET(other_cpus), 0u);
        // release_aps opened the IPI line and interrupts here all the same.
        EXPECT_EQ(getsr() & (0x800u | hw::SR_IE), 0x800u | hw::SR_IE);
    });
    EXPECT_EQ(test::count_of(cap.text, "Nimbrel/SMP: Multiprocessor System Detected: 1 CPUs\n"),
              1u);
    EXPECT_EQ(test::count_of(cap.text, "cpuid: 0, btlb_cpumap:0x1\n"), 1u);
    EXPECT_EQ(cap.text.find("releasing"), std::string::npos);
    EXPECT_EQ(cap.text.find("Launched"), std::string::npos);
}

TEST(MpStart, SecondariesLaunchOnceEachAndOpenSmpOnce)
{
    test::console_capture cap;
    mptest::boot_options opt;
    opt.verbose = 1;
    mptest::boot(4, opt, [] {
        EXPECT_EQ(mp_ncpus, 4);
        EXPECT_EQ(all_cpus, 0xfu);
        EXPECT_EQ(smp_cpus, 4);
        EXPECT_EQ(smp_started, 1);
        EXPECT_EQ(smp_active, 1);
        EXPECT_EQ(idle_mask & 0x800u, 0x800u);
        mptest::wait_secondaries_idle();
        for (int cpu = 0; cpu < 4; cpu++) {
            pcpu *pc = cpuid_to_pcpu[cpu];
            EXPECT_EQ(pc->pc_other_cpus, 0xfu & ~(1u << cpu)) << "cpu " << cpu;
            if (cpu != 0) {
                EXPECT_EQ(pc->pc_curthread, pc->pc_idlethread) << "cpu " << cpu;
            }
        }
        // Every CPU id has its record, present or not.
        for (int cpu = 0; cpu < MAXCPU; cpu++) {
            EXPECT_EQ(cpuid_to_pcpu[cpu], &__pcpu[cpu]);
        }
    });
    EXPECT_EQ(test::count_of(cap.text, "Nimbrel/SMP: Multiprocessor System Detected: 4 CPUs\n"),
              1u);
    size_t release = cap.text.find("release_aps: releasing secondary CPUs\n");
    ASSERT_NE(release, std::string::npos);
    for (int cpu = 1; cpu < 4; cpu++) {
        EXPECT_EQ(test::count_of(cap.text, launched_line(cpu)), 1u) << cap.text;
        EXPECT_GT(cap.text.find(launched_line(cpu)), release);
    }
}

TEST(MpStart, WiredEntriesFollowTheBigTlbMap)
{
    mptest::boot_options opt;
    opt.btlb_cpumap = 0x5;
    mptest::boot(4, opt, [] {
        static std::atomic<unsigned> wired[4];
        smp_rendezvous(
            nullptr, [](void *) { wired[hw::cpu_index()] = R4K_GetWIRED(); }, nullptr, nullptr);
        EXPECT_EQ(wired[0].load(), 34u);
        EXPECT_EQ(wired[1].load(), 9u);
        EXPECT_EQ(wired[2].load(), 34u);
        EXPECT_EQ(wired[3].load(), 9u);
    });
}

TEST(MpStart, LoaderDisabledSmpCountsOneCpu)
{
    test::console_capture cap;
    smp_disabled = 1;
    mptest::boot(1, [] {
        EXPECT_EQ(mp_ncpus, 1);
        EXPECT_EQ(all_cpus, 0x1u);
    });
    EXPECT_EQ(cap.text.find("Nimbrel/SMP"), std::string::npos);
}

TEST(MpTopology, OneGroupPerSetWithAChildPerCpu)
{
    mptest::boot_options opt;
    opt.psets[0] = 0x1;
    opt.psets[1] = 0xe;
    mptest::boot(4, opt, [] {
        ASSERT_EQ(smp_topology, &mp_top);
        ASSERT_EQ(mp_top.ct_count, 2);
        EXPECT_EQ(mp_top.ct_group, mp_groups);
        struct set_case {
            uint32_t mask;
            int count;
        };
        const set_case sets[] = {{0x1, 1}, {0xe, 3}};
        for (int s = 0; s < 2; s++) {
            const cpu_group &top = mp_groups[s];
            EXPECT_EQ(top.cg_mask, sets[s].mask) << "set " << s;
            EXPECT_EQ(top.cg_count, sets[s].count) << "set " << s;
            ASSERT_EQ(top.cg_children, sets[s].count) << "set " << s;
            uint32_t seen = 0;
            for (int i = 0; i < top.cg_children; i++) {
                const cpu_group &child = top.cg_child[i];
                EXPECT_EQ(__builtin_popcount(child.cg_mask), 1);
                EXPECT_EQ(child.cg_count, 1);
                EXPECT_EQ(child.cg_children, 0);
                EXPECT_GT(child.cg_mask, seen) << "children go from the lowest CPU up";
                seen |= child.cg_mask;
            }
            EXPECT_EQ(seen, sets[s].mask);
        }

        // Only CPU ids 0 to 11 count; without any set no topology is handed over.
        smp_topology = nullptr;
        mp_pset[0] = 0x1001;
        mp_pset[1] = 0;
        mp_topology();
        EXPECT_EQ(mp_top.ct_count, 1);
        EXPECT_EQ(mp_groups[0].cg_mask, 0x1u);
        EXPECT_EQ(mp_groups[0].cg_children, 1);
        smp_topology = nullptr;
        mp_pset[0] = 0;
        mp_topology();
        EXPECT_EQ(mp_top.ct_count, 0);
        EXPECT_EQ(smp_topology, nullptr);
    });
}

TEST(Forward, SignalsAndRoundRobinReachBusyCpusOnly)
{
    mptest::boot(3, [] {
        mptest::wait_secondaries_idle();
        static counter_thread c;
        thread *worker = schedtest::spawn(counter_thread::run, &c, 1, "counter");
        ASSERT_NE(worker, nullptr);
        ASSERT_TRUE(poll_until([] { return c.count.load() > 10; }));
        ASSERT_EQ(worker->td_oncpu, 1);
        thread *asleep = schedtest::make_thread(counter_thread::run, &c, 2, "never run");
        ASSERT_NE(asleep, nullptr);

        struct forward_case {
            const char *name;
            void (*call)(thread *worker, thread *asleep);
            int *off_switch;  // set to 0 for the case, or null
            bool cold_start;  // cold set for the case
            uint32_t reached; // CPUs posted an AST
            bool marked;      // the worker marked for rescheduling
        };
        auto signal_worker = [](thread *w, thread *) { forward_signal(w); };
        auto signal_self = [](thread *, thread *) { forward_signal(curthread); };
        auto signal_asleep = [](thread *, thread *a) { forward_signal(a); };
        auto roundrobin = [](thread *, thread *) { forward_roundrobin(); };
        const forward_case cases[] = {
            {"signal to the worker's CPU", signal_worker, nullptr, false, 0x2, false},
            {"signal to this thread", signal_self, nullptr, false, 0, false},
            {"signal to a thread off CPU", signal_asleep, nullptr, false, 0, false},
            {"signal forwarding off", signal_worker, &forward_signal_enabled, false, 0, false},
            {"signal while cold", signal_worker, nullptr, true, 0, false},
            {"round robin: the busy CPU", roundrobin, nullptr, false, 0x2, true},
            {"round robin off", roundrobin, &forward_roundrobin_enabled, false, 0, false},
            {"round robin while cold", roundrobin, nullptr, true, 0, false},
        };
        for (const forward_case &fc : cases) {
            SCOPED_TRACE(fc.name);
            uint32_t sr = disableintr();
            for (unsigned cpu = 0; cpu < 3; cpu++) {
                hw::csr_write64(XKPHYS | hw::ciu_int_en0(cpu * 2 + 1), 0);
            }
            mtx_lock_spin(&sched_lock);
            worker->td_flags &= ~TDF_NEEDRESCHED;
            if (fc.off_switch != nullptr) {
                *fc.off_switch = 0;
            }
            cold = fc.cold_start ? 1 : 0;
            fc.call(worker, asleep);
            cold = 0;
            if (fc.off_switch != nullptr) {
                *fc.off_switch = 1;
            }
            bool marked = (worker->td_flags & TDF_NEEDRESCHED) != 0;
            worker->td_flags &= ~TDF_NEEDRESCHED;
            mtx_unlock_spin(&sched_lock);
            EXPECT_EQ(marked, fc.marked);
            for (int cpu = 0; cpu < 3; cpu++) {
                EXPECT_EQ(pending_of(cpu), (fc.reached & (1u << cpu)) != 0 ? IPI_AST : 0u)
                    << "cpu " << cpu;
            }
            for (unsigned cpu = 0; cpu < 3; cpu++) {
                hw::csr_write64(XKPHYS | hw::ciu_int_en0(cpu * 2 + 1), hw::CIU_SUM0_MBOX);
            }
            restoreintr(sr);
            ASSERT_TRUE(poll_until([] { return pending_of(1) == 0; }));
        }
        c.done = 1;
        ASSERT_TRUE(poll_until([] { return c.ended.load() != 0; }));
    });
}

TEST(MpStartDeathTest, ASecondaryIdBeyondTheLastPanics)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(hwtest::run_on_machine(1, [] { smp_init_secondary(MAXCPU); }),
                 "cpu id exceeds MAXCPU");
}

} // namespace
} // namespace torva
