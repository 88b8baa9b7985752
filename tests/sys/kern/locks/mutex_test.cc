// Mutexes on a booted machine: recursion, try-lock, the spin-lock sections of spin mutexes,
// several CPUs contending, the global mutexes, and the panics of lock misuse.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <ostream>
#include <string>

#include "hw/ciu.h"
#include "hw/cp0.h"
#include "hw/cpu.h"
#include "hw/csr.h"
#include "hw/machine_fixture.h"
#include "sys/sys/mutex.h"
#include "sys/sys/proc.h"
#include "sys/sys/systm.h"
#include "tests/sys/kern/locks/locks_test_util.h"

namespace {

using namespace torva;
using lockstest::attach_cpu;
using lockstest::interrupts_enabled;
using lockstest::set_interrupts;

// Runs body on CPU 0 of a machine of ncpus CPUs, with per-CPU records in place.
void run(unsigned ncpus, const std::function<void()> &body)
{
    hwtest::run_on_machine(ncpus, [&] {
        attach_cpu();
        body();
    });
}

// Starts fn on another CPU, with that CPU's own thread.
void start_on(unsigned cpu, std::function<void()> *fn)
{
    ASSERT_TRUE(hw::cpu_start(
        cpu,
        [](void *arg) {
            attach_cpu();
            (*static_cast<std::function<void()> *>(arg))();
        },
        fn));
}

void wait_for(const std::atomic<int> &v, int value)
{
    while (v.load() != value) {
        hw::spin_wait();
    }
}

TEST(SleepMutex, RecursionCountsAndOnlyTheLastReleaseUnlocks)
{
    run(1, [] {
        thread *td = curthread;
        auto tid = reinterpret_cast<uintptr_t>(td);
        mtx m;
        mtx_init(&m, "rec", nullptr, MTX_RECURSE);
        mtx_lock(&m);
        EXPECT_EQ(m.mtx_lock.load(), tid);
        mtx_lock(&m);
        mtx_lock(&m);
        EXPECT_EQ(m.mtx_lock.load(), tid | MTX_RECURSED);
        EXPECT_EQ(m.mtx_recurse, 2u);
        mtx_assert(&m, MA_OWNED | MA_RECURSED);
        mtx_unlock(&m);
        EXPECT_EQ(m.mtx_lock.load(), tid | MTX_RECURSED);
        mtx_unlock(&m);
        EXPECT_EQ(m.mtx_lock.load(), tid);
        EXPECT_EQ(m.mtx_recurse, 0u);
        mtx_assert(&m, MA_OWNED | MA_NOTRECURSED);
        mtx_unlock(&m);
        EXPECT_EQ(m.mtx_lock.load(), MTX_UNOWNED);
        mtx_assert(&m, MA_NOTOWNED);
        mtx_destroy(&m);
        EXPECT_EQ(m.mtx_lock.load(), MTX_DESTROYED);
        EXPECT_FALSE(mtx_initialized(&m));
    });
}

TEST(SleepMutex, TrylockRecursesOnlyWhenAllowed)
{
    run(2, [] {
        mtx rec;
        mtx plain;
        mtx_init(&rec, "rec", nullptr, MTX_RECURSE);
        mtx_init(&plain, "plain", nullptr, MTX_DEF);
        EXPECT_EQ(mtx_trylock(&rec), 1);
        EXPECT_EQ(mtx_trylock(&rec), 1);
        EXPECT_EQ(rec.mtx_recurse, 1u);
        EXPECT_NE(rec.mtx_lock.load() & MTX_RECURSED, 0u);
        EXPECT_EQ(mtx_trylock(&plain), 1);
        EXPECT_EQ(mtx_trylock(&plain), 0); // held by the caller, not recursive
        EXPECT_EQ(plain.mtx_recurse, 0u);
        mtx_unlock(&rec);
        mtx_unlock(&rec);
        mtx_unlock(&plain);

        // Held by another CPU's thread: refused, and the holder keeps it.
        std::atomic<int> stage{0};
        std::function<void()> holder = [&] {
            mtx_lock(&plain);
            stage = 1;
            wait_for(stage, 2);
            mtx_unlock(&plain);
            stage = 3;
        };
        start_on(1, &holder);
        wait_for(stage, 1);
        EXPECT_EQ(mtx_trylock(&plain), 0);
        EXPECT_EQ(mtx_owner(&plain), &lockstest::cpu_records[1].td);
        stage = 2;
        wait_for(stage, 3);
        EXPECT_EQ(mtx_trylock(&plain), 1);
        mtx_unlock(&plain);
    });
}

TEST(SpinMutex, NestedSectionsRestoreTheInterruptState)
{
    for (bool enabled : {true, false}) {
        SCOPED_TRACE(enabled);
        run(1, [enabled] {
            thread *td = curthread;
            mtx a;
            mtx b;
            mtx_init(&a, "a", nullptr, MTX_SPIN | MTX_RECURSE);
            mtx_init(&b, "b", nullptr, MTX_SPIN);
            set_interrupts(enabled);
            mtx_lock_spin(&a);
            EXPECT_FALSE(interrupts_enabled());
            EXPECT_EQ(td->td_md.md_spinlock_count, 1);
            EXPECT_EQ(td->td_critnest, 1);
            mtx_lock_spin(&b);
            mtx_lock_spin(&a); // recursion: one more section, count on the mutex
            EXPECT_EQ(a.mtx_recurse, 1u);
            EXPECT_EQ(td->td_md.md_spinlock_count, 3);
            mtx_unlock_spin(&a);
            mtx_unlock_spin(&b);
            EXPECT_FALSE(interrupts_enabled());
            EXPECT_EQ(a.mtx_lock.load(), reinterpret_cast<uintptr_t>(td));
            mtx_unlock_spin(&a);
            EXPECT_EQ(interrupts_enabled(), enabled);
            EXPECT_EQ(td->td_md.md_spinlock_count, 0);
            EXPECT_EQ(td->td_critnest, 0);
            EXPECT_EQ(a.mtx_lock.load(), MTX_UNOWNED);
            EXPECT_EQ(b.mtx_lock.load(), MTX_UNOWNED);
        });
    }
}

TEST(SpinMutex, DestroyingAHeldSpinMutexEndsItsSection)
{
    run(1, [] {
        mtx m;
        mtx_init(&m, "m", nullptr, MTX_SPIN);
        set_interrupts(true);
        mtx_lock_spin(&m);
        EXPECT_FALSE(interrupts_enabled());
        mtx_destroy(&m);
        EXPECT_TRUE(interrupts_enabled());
        EXPECT_EQ(curthread->td_md.md_spinlock_count, 0);
        EXPECT_EQ(m.mtx_lock.load(), MTX_DESTROYED);
    });
}

TEST(SpinMutex, WaiterServesInterruptsWhileItSpins)
{
    // CPU 1 holds the mutex and, once CPU 0 waits for it, sends CPU 0 a mailbox interrupt; it
    // releases the mutex only when CPU 0 has taken that interrupt. The waiter spins with its
    // interrupts enabled between attempts, so it takes the interrupt and then gets the mutex.
    static std::atomic<int> taken;
    static std::atomic<uintptr_t> owner_seen;
    static mtx m;
    taken = 0;
    owner_seen = 0;
    run(2, [] {
        hw::set_exception_entry([] {
            uint64_t bits = hw::csr_read64(hw::ciu_mbox_clr(0));
            hw::csr_write64(hw::ciu_mbox_clr(0), bits);
            owner_seen = m.mtx_lock.load();
            taken++;
        });
        hw::csr_write64(hw::ciu_int_en0(1), hw::CIU_SUM0_MBOX); // core 0, line IP3
        hw::mtc0(hw::CP0_STATUS, hw::mfc0(hw::CP0_STATUS) | 0x0800);
        mtx_init(&m, "m", nullptr, MTX_SPIN);
        std::atomic<int> stage{0};
        std::function<void()> holder = [&] {
            mtx_lock_spin(&m);
            stage = 1;
            wait_for(stage, 2);
            for (int i = 0; i < 10000; i++) { // let the waiter reach its polling loop
                hw::spin_wait();
            }
            hw::csr_write64(hw::ciu_mbox_set(0), 1);
            wait_for(taken, 1);
            mtx_unlock_spin(&m);
        };
        start_on(1, &holder);
        wait_for(stage, 1);
        set_interrupts(true);
        stage = 2;
        mtx_lock_spin(&m);
        EXPECT_FALSE(interrupts_enabled());
        EXPECT_EQ(taken.load(), 1);
        EXPECT_EQ(owner_seen.load(), reinterpret_cast<uintptr_t>(&lockstest::cpu_records[1].td));
        mtx_unlock_spin(&m);
        EXPECT_TRUE(interrupts_enabled());
    });
}

// Several CPUs add to one plain counter under one mutex, yielding inside the section so that a
// lost exclusion would show as lost or doubled increments.
void contend(int opts)
{
    constexpr unsigned NCPUS = 4;
    constexpr int ROUNDS = 2000;
    run(NCPUS, [opts] {
        static mtx m;
        static long counter;
        static std::atomic<int> done;
        mtx_init(&m, "counter", nullptr, opts);
        counter = 0;
        done = 0;
        std::function<void()> worker = [opts] {
            for (int i = 0; i < ROUNDS; i++) {
                if ((opts & MTX_SPIN) != 0) {
                    mtx_lock_spin(&m);
                } else {
                    mtx_lock(&m);
                }
                long v = counter;
                hw::spin_wait();
                counter = v + 1;
                if ((opts & MTX_SPIN) != 0) {
                    mtx_unlock_spin(&m);
                } else {
                    mtx_unlock(&m);
                }
            }
            done++;
        };
        for (unsigned cpu = 1; cpu < NCPUS; cpu++) {
            start_on(cpu, &worker);
        }
        worker();
        wait_for(done, NCPUS);
        EXPECT_EQ(counter, static_cast<long>(NCPUS) * ROUNDS);
        EXPECT_EQ(m.mtx_lock.load(), MTX_UNOWNED);
    });
}

TEST(MutexContention, SpinMutexNeitherLosesNorDoubles)
{
    contend(MTX_SPIN);
}

TEST(MutexContention, SleepMutexNeitherLosesNorDoubles)
{
    contend(MTX_DEF);
}

TEST(MutexInit, GlobalMutexesAndGiantHeldByStartUp)
{
    run(1, [] {
        mutex_init();
        EXPECT_STREQ(mtx_name(&Giant), "Giant");
        EXPECT_EQ(LOCK_CLASS(&Giant.lock_object), &lock_class_mtx_sleep);
        EXPECT_NE(Giant.lock_object.lo_flags & LO_RECURSABLE, 0u);
        mtx_assert(&Giant, MA_OWNED | MA_NOTRECURSED);
        EXPECT_STREQ(mtx_name(&sched_lock), "sched lock");
        EXPECT_EQ(LOCK_CLASS(&sched_lock.lock_object), &lock_class_mtx_spin);
        EXPECT_NE(sched_lock.lock_object.lo_flags & LO_RECURSABLE, 0u);
        EXPECT_STREQ(mtx_name(&devmtx), "cdev");
        EXPECT_EQ(LOCK_CLASS(&devmtx.lock_object), &lock_class_mtx_sleep);
        EXPECT_EQ(devmtx.lock_object.lo_flags & LO_RECURSABLE, 0u);
        // Giant may be taken again by its holder.
        mtx_lock(&Giant);
        mtx_assert(&Giant, MA_OWNED | MA_RECURSED);
        mtx_unlock(&Giant);
        mtx_unlock(&Giant);
        mtx_assert(&Giant, MA_NOTOWNED);
    });
}

// Lock misuse: each case runs on a fresh machine in a child process and must panic with the
// system's message naming the lock.
struct misuse_case {
    const char *name;
    void (*body)();
    const char *message; // a regular expression over the panic line
};

mtx victim;

// CPU 1 takes `victim` and keeps it.
void hold_victim_on_cpu1(int opts)
{
    static std::atomic<int> held;
    static int held_opts;
    held = 0;
    held_opts = opts;
    ASSERT_TRUE(hw::cpu_start(
        1,
        [](void *) {
            attach_cpu();
            if ((held_opts & MTX_SPIN) != 0) {
                mtx_lock_spin(&victim);
            } else {
                mtx_lock(&victim);
            }
            held = 1;
            for (;;) {
                hw::spin_wait();
            }
        },
        nullptr));
    wait_for(held, 1);
}

const misuse_case misuse_cases[] = {
    {"RecursingOnANonRecursiveSleepMutex",
     [] {
         mtx_init(&victim, "victim", nullptr, MTX_DEF);
         mtx_lock(&victim);
         mtx_lock(&victim);
     },
     "panic: mutex victim recursed at .*mutex_test.cc:[0-9]+"},
    {"RecursingOnANonRecursiveSpinMutex",
     [] {
         mtx_init(&victim, "victim", nullptr, MTX_SPIN);
         mtx_lock_spin(&victim);
         mtx_lock_spin(&victim);
     },
     "panic: mutex victim recursed at .*mutex_test.cc:[0-9]+"},
    {"ReleasingAnUnheldSleepMutex",
     [] {
         mtx_init(&victim, "victim", nullptr, MTX_DEF);
         mtx_unlock(&victim);
     },
     "panic: mutex victim not owned at .*mutex_test.cc:[0-9]+"},
    {"ReleasingAnUnheldSpinMutex",
     [] {
         mtx_init(&victim, "victim", nullptr, MTX_SPIN);
         mtx_unlock_spin(&victim);
     },
     "panic: mutex victim not owned at .*mutex_test.cc:[0-9]+"},
    {"ReleasingASleepMutexHeldByAnotherThread",
     [] {
         mtx_init(&victim, "victim", nullptr, MTX_DEF);
         hold_victim_on_cpu1(MTX_DEF);
         mtx_unlock(&victim);
     },
     "panic: mutex victim not owned at .*mutex_test.cc:[0-9]+"},
    {"DestroyingAMutexHeldByAnotherThread",
     [] {
         mtx_init(&victim, "victim", nullptr, MTX_DEF);
         hold_victim_on_cpu1(MTX_DEF);
         mtx_destroy(&victim);
     },
     "panic: mutex victim owned at .*mutex_test.cc:[0-9]+"},
    {"DestroyingARecursedMutex",
     [] {
         mtx_init(&victim, "victim", nullptr, MTX_RECURSE);
         mtx_lock(&victim);
         mtx_lock(&victim);
         mtx_destroy(&victim);
     },
     "panic: mutex victim recursed at .*mutex_test.cc:[0-9]+"},
    {"TakingASleepMutexWithASpinMutexHeld",
     [] {
         static mtx spin;
         mtx_init(&spin, "spin", nullptr, MTX_SPIN);
         mtx_init(&victim, "victim", nullptr, MTX_DEF);
         mtx_lock_spin(&spin);
         mtx_lock(&victim);
     },
     "panic: sleeping on victim with a spin lock held at .*mutex_test.cc:[0-9]+"},
    {"SleepingWithASpinMutexHeld",
     [] {
         mtx_init(&victim, "victim", nullptr, MTX_SPIN);
         mtx_lock_spin(&victim);
         mtx_assert_sleepable("wchan", "here.c", 7);
     },
     "panic: sleeping on wchan with a spin lock held at here.c:7"},
    {"AssertOwnedOnAnUnownedMutex",
     [] {
         mtx_init(&victim, "victim", nullptr, MTX_DEF);
         mtx_assert(&victim, MA_OWNED | MA_NOTRECURSED);
     },
     "panic: mutex victim not owned at .*mutex_test.cc:[0-9]+"},
    {"AssertRecursedOnASingleHold",
     [] {
         mtx_init(&victim, "victim", nullptr, MTX_RECURSE);
         mtx_lock(&victim);
         mtx_assert(&victim, MA_OWNED | MA_RECURSED);
     },
     "panic: mutex victim unrecursed at .*mutex_test.cc:[0-9]+"},
    {"AssertNotRecursedOnARecursedHold",
     [] {
         mtx_init(&victim, "victim", nullptr, MTX_RECURSE);
         mtx_lock(&victim);
         mtx_lock(&victim);
         mtx_assert(&victim, MA_OWNED | MA_NOTRECURSED);
     },
     "panic: mutex victim recursed at .*mutex_test.cc:[0-9]+"},
    {"AssertNotOwnedOnAHeldMutex",
     [] {
         mtx_init(&victim, "victim", nullptr, MTX_DEF);
         mtx_lock(&victim);
         mtx_assert(&victim, MA_NOTOWNED);
     },
     "panic: mutex victim owned at .*mutex_test.cc:[0-9]+"},
    {"AssertWithAnUnknownQuestion",
     [] {
         mtx_init(&victim, "victim", nullptr, MTX_DEF);
         _mtx_assert(&victim, MA_RECURSED, "there.c", 12);
     },
     "panic: unknown mtx_assert at there.c:12"},
    {"SpinLockHeldTooLong",
     [] {
         mtx_init(&victim, "victim", nullptr, MTX_SPIN);
         hold_victim_on_cpu1(MTX_SPIN);
         mtx_lock_spin(&victim);
     },
     "panic: spin lock held too long"},
    // Start-up gives thread 0 its turnstile before anything can contend for a sleep mutex.
    {"ThreadZeroContendingWithoutATurnstile",
     [] {
         mtx_init(&victim, "victim", nullptr, MTX_DEF);
         hold_victim_on_cpu1(MTX_DEF);
         thread0.td_turnstile = nullptr;
         PCPU_SET(curthread, &thread0);
         mtx_lock(&victim);
     },
     "panic: Assertion td != &thread0 \\(file .*kern_mutex.cc, line [0-9]+\\) failed!"},
};

void PrintTo(const misuse_case &c, std::ostream *os)
{
    *os << c.name;
}

class LockMisuseDeathTest : public ::testing::TestWithParam<misuse_case> {};

TEST_P(LockMisuseDeathTest, Panics)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const misuse_case &c = GetParam();
    EXPECT_DEATH(run(2, c.body), c.message);
}

INSTANTIATE_TEST_SUITE_P(Table, LockMisuseDeathTest, ::testing::ValuesIn(misuse_cases),
                         [](const ::testing::TestParamInfo<misuse_case> &info) {
                             return std::string(info.param.name);
                         });

TEST(MutexAssert, NothingIsCheckedDuringAPanic)
{
    run(1, [] {
        mtx m;
        mtx_init(&m, "m", nullptr, MTX_DEF);
        panicstr = "earlier";
        mtx_assert(&m, MA_OWNED);
        panicstr = nullptr;
    });
}

} // namespace
