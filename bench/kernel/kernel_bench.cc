// The kernel's primitives, each beside what the host offers for the same job: per-CPU reads,
// sleep and spin mutexes, malloc and zones, a switch between two kernel threads, the user
// copies, the time readers and callout re-arming with 10^5 callouts pending. Every benchmark runs on CPU 0 of a booted one-CPU machine with the scheduler running,
// as the body thread; the host's equivalents run on the same host thread.
#include <benchmark/benchmark.h>

#include <linux/futex.h>
#include <time.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "hw/clock.h"
#include "hw/fiber.h"
#include "sys/mips/mips/pcb.h"
#include "sys/mips/mips/support.h"
#include "sys/mips/mips/tlb.h"
#include "sys/mips/platform/tvkvqnle/tvkvqnle_platform.h"
#include "sys/sys/callout.h"
#include "sys/sys/malloc.h"
#include "sys/sys/timetc.h"
#include "sys/vm/uma.h"
#include "tests/sys/kern/sched/sched_test_util.h"

namespace torva {
MALLOC_DEFINE(M_BENCH, "bench", "benchmark memory");
} // namespace torva

namespace {

using namespace torva;

// ---- Per-CPU reads ---------------------------------------------------------------------------

void BM_curthread(benchmark::State &state)
{
    for (auto _ : state) {
        benchmark::DoNotOptimize(curthread);
    }
}
BENCHMARK(BM_curthread);

void BM_pcpu_get_cpuid(benchmark::State &state)
{
    for (auto _ : state) {
        benchmark::DoNotOptimize(PCPU_GET(cpuid));
    }
}
BENCHMARK(BM_pcpu_get_cpuid);

// The host's floor: a load of a pointer that the compiler must do every time.
void BM_host_plain_load(benchmark::State &state)
{
    static thread *volatile slot;
    slot = curthread;
    for (auto _ : state) {
        benchmark::DoNotOptimize(slot);
    }
}
BENCHMARK(BM_host_plain_load);

// ---- Mutexes ---------------------------------------------------------------------------------

void BM_mtx_sleep_lock_unlock(benchmark::State &state)
{
    static mtx m;
    mtx_init(&m, "bench", nullptr, MTX_DEF);
    for (auto _ : state) {
        mtx_lock(&m);
        mtx_unlock(&m);
    }
    mtx_destroy(&m);
}
BENCHMARK(BM_mtx_sleep_lock_unlock);

void BM_host_pthread_mutex(benchmark::State &state)
{
    static pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
    for (auto _ : state) {
        pthread_mutex_lock(&m);
        pthread_mutex_unlock(&m);
    }
}
BENCHMARK(BM_host_pthread_mutex);

void BM_mtx_spin_lock_unlock(benchmark::State &state)
{
    static mtx m;
    mtx_init(&m, "bench spin", nullptr, MTX_SPIN);
    for (auto _ : state) {
        mtx_lock_spin(&m);
        mtx_unlock_spin(&m);
    }
    mtx_destroy(&m);
}
BENCHMARK(BM_mtx_spin_lock_unlock);

void BM_host_atomic_spinlock(benchmark::State &state)
{
    static std::atomic<int> lock{0};
    for (auto _ : state) {
        int expected = 0;
        while (!lock.compare_exchange_weak(expected, 1, std::memory_order_acquire)) {
            expected = 0;
        }
        lock.store(0, std::memory_order_release);
    }
}
BENCHMARK(BM_host_atomic_spinlock);

// ---- Memory allocation -----------------------------------------------------------------------

void BM_kmalloc_free(benchmark::State &state)
{
    const auto size = static_cast<unsigned long>(state.range(0));
    for (auto _ : state) {
        void *p = malloc(size, M_BENCH, M_WAITOK);
        benchmark::DoNotOptimize(p);
        free(p, M_BENCH);
    }
}
BENCHMARK(BM_kmalloc_free)->Arg(64)->Arg(1024);

void BM_host_malloc_free(benchmark::State &state)
{
    const auto size = static_cast<size_t>(state.range(0));
    for (auto _ : state) {
        void *p = std::malloc(size);
        benchmark::DoNotOptimize(p);
        std::free(p);
    }
}
BENCHMARK(BM_host_malloc_free)->Arg(64)->Arg(1024);

void BM_zone_alloc_free(benchmark::State &state)
{
    uma_zone *z = uma_zcreate("bench", 64, nullptr, nullptr, nullptr, nullptr, 0, 0);
    for (auto _ : state) {
        void *p = uma_zalloc(z, M_WAITOK);
        benchmark::DoNotOptimize(p);
        uma_zfree(z, p);
    }
    uma_zdestroy(z);
}
BENCHMARK(BM_zone_alloc_free);

// ---- Thread switch ---------------------------------------------------------------------------

// Two kernel threads on the CPU, each giving it to the other: one iteration is two switches.
std::atomic<int> partner_stop{0};

void partner(void *)
{
    while (partner_stop.load(std::memory_order_relaxed) == 0) {
        schedtest::yield_cpu();
    }
    kthread_exit(0);
}

void BM_kthread_switch(benchmark::State &state)
{
    // Both threads run at one real-time priority, so that each yield hands the CPU over.
    partner_stop = 0;
    thread *td = schedtest::rt_thread(partner, nullptr, 0, schedtest::HOG_PRI, "partner");
    if (td == nullptr) {
        state.SkipWithError("no partner thread");
        return;
    }
    mtx_lock_spin(&sched_lock);
    sched_class(curthread->td_ksegrp, PRI_REALTIME);
    sched_prio(curthread, schedtest::HOG_PRI);
    mtx_unlock_spin(&sched_lock);
    schedtest::start(td);
    schedtest::yield_cpu();
    for (auto _ : state) {
        schedtest::yield_cpu();
    }
    partner_stop = 1;
    schedtest::yield_cpu();
    state.SetItemsProcessed(state.iterations() * 2);
    state.SetLabel("items = switches");
}
BENCHMARK(BM_kthread_switch);

// Two host threads handing a turn to each other through a futex: one iteration is two hand-overs.
std::atomic<int> turn{0};

long futex(std::atomic<int> *addr, int op, int val)
{
    return syscall(SYS_futex, reinterpret_cast<int *>(addr), op, val, nullptr, nullptr, 0);
}

void wait_turn(int mine)
{
    int v;
    while ((v = turn.load(std::memory_order_acquire)) != mine) {
        futex(&turn, FUTEX_WAIT_PRIVATE, v);
    }
}

void give_turn(int next)
{
    turn.store(next, std::memory_order_release);
    futex(&turn, FUTEX_WAKE_PRIVATE, 1);
}

void BM_host_futex_pingpong(benchmark::State &state)
{
    turn = 0;
    partner_stop = 0;
    std::thread other([] {
        for (;;) {
            wait_turn(1);
            bool stop = partner_stop.load() != 0;
            give_turn(0);
            if (stop) {
                return;
            }
        }
    });
    for (auto _ : state) {
        give_turn(1);
        wait_turn(0);
    }
    partner_stop = 1;
    give_turn(1);
    wait_turn(0);
    other.join();
    state.SetItemsProcessed(state.iterations() * 2);
    state.SetLabel("items = hand-overs");
}
BENCHMARK(BM_host_futex_pingpong)->UseRealTime();

// The model's own fiber switch, which a kernel switch rests on: one iteration is two switches.
hw::fiber *bench_fiber;
hw::fiber *echo_fiber;

void echo(void *)
{
    for (;;) {
        hw::fiber_switch(bench_fiber);
    }
}

void BM_fiber_switch(benchmark::State &state)
{
    bench_fiber = hw::fiber_self();
    if (echo_fiber == nullptr) {
        echo_fiber = hw::fiber_create(echo, nullptr, "echo");
    }
    for (auto _ : state) {
        hw::fiber_switch(echo_fiber);
    }
    state.SetItemsProcessed(state.iterations() * 2);
    state.SetLabel("items = switches");
}
BENCHMARK(BM_fiber_switch);

// ---- User copies -----------------------------------------------------------------------------

// 64 KB of user space at USER_VA (ASID 0), mapped to the physical pages from USER_PA, below the
// memory the kernel manages. The entries sit at the top of the TLB, beyond the wired ones.
constexpr uint32_t USER_VA = 0x00400000;
constexpr uint64_t USER_PA = 0x00100000;
constexpr uint32_t USER_BYTES = 64 * 1024;
constexpr uint32_t PTE_DV = 0x1e; // cached, dirty, valid

void map_user_space()
{
    unsigned n = hw::tlb_size();
    for (uint32_t off = 0, i = 0; off < USER_BYTES; off += 2 * 4096, i++) {
        uint64_t pa = USER_PA + off;
        tlb_record r{0, USER_VA + off, static_cast<uint32_t>(pa >> 6) | PTE_DV,
                     static_cast<uint32_t>((pa + 4096) >> 6) | PTE_DV};
        R4K_TLBWriteIndexed(n - 1 - i, &r);
    }
}

void *user(uint32_t va)
{
    return reinterpret_cast<void *>(static_cast<uintptr_t>(va));
}

alignas(64) char kbuf[USER_BYTES];
alignas(64) char kbuf2[USER_BYTES];

void BM_copyin(benchmark::State &state)
{
    const auto len = static_cast<size_t>(state.range(0));
    for (auto _ : state) {
        benchmark::DoNotOptimize(copyin(user(USER_VA), kbuf, len));
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(len));
}
BENCHMARK(BM_copyin)->Arg(4096)->Arg(65536);

void BM_copyout(benchmark::State &state)
{
    const auto len = static_cast<size_t>(state.range(0));
    for (auto _ : state) {
        benchmark::DoNotOptimize(copyout(kbuf, user(USER_VA), len));
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(len));
}
BENCHMARK(BM_copyout)->Arg(4096)->Arg(65536);

void BM_host_memcpy(benchmark::State &state)
{
    const auto len = static_cast<size_t>(state.range(0));
    for (auto _ : state) {
        std::memcpy(kbuf2, kbuf, len);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(len));
}
BENCHMARK(BM_host_memcpy)->Arg(4096)->Arg(65536);

void BM_fuword32(benchmark::State &state)
{
    for (auto _ : state) {
        benchmark::DoNotOptimize(fuword32(user(USER_VA + 0x1234)));
    }
}
BENCHMARK(BM_fuword32);

void BM_suword32(benchmark::State &state)
{
    for (auto _ : state) {
        benchmark::DoNotOptimize(suword32(user(USER_VA + 0x1234), 7));
    }
}
BENCHMARK(BM_suword32);

// ---- Time and callouts -----------------------------------------------------------------------

uint32_t bench_count(struct timecounter *)
{
    return hw::mfc0(hw::CP0_COUNT);
}

// The processor's Count as the timecounter, wound up once so the readers use it.
void use_count_timecounter()
{
    static struct timecounter tc = {bench_count, nullptr, 0xFFFFFFFFu, 0, "bench-count", 1000,
                                    nullptr, nullptr, {}};
    if (timecounter != &tc) {
        tc.tc_frequency = hw::clock_hz();
        tc_init(&tc);
        tc_windup();
    }
}

void BM_binuptime(benchmark::State &state)
{
    use_count_timecounter();
    struct bintime bt;
    for (auto _ : state) {
        binuptime(&bt);
        benchmark::DoNotOptimize(bt);
    }
}
BENCHMARK(BM_binuptime);

void BM_getbinuptime(benchmark::State &state)
{
    use_count_timecounter();
    struct bintime bt;
    for (auto _ : state) {
        getbinuptime(&bt);
        benchmark::DoNotOptimize(bt);
    }
}
BENCHMARK(BM_getbinuptime);

void BM_host_clock_gettime(benchmark::State &state)
{
    struct ::timespec ts;
    for (auto _ : state) {
        clock_gettime(CLOCK_MONOTONIC, &ts);
        benchmark::DoNotOptimize(ts);
    }
}
BENCHMARK(BM_host_clock_gettime);

constexpr int PENDING = 100000;
alignas(16) unsigned char bench_wheel[(PENDING + 16) * 64 + (1 << 18) * 16];
callout bench_callouts[PENDING];

void bench_nop(void *) {}

// A wheel sized for 10^5 callouts with all of them pending at spread-out ticks.
void fill_wheel()
{
    static bool done = false;
    if (done) {
        return;
    }
    done = true;
    ncallout = PENDING;
    kern_timeout_callwheel_alloc(reinterpret_cast<uintptr_t>(bench_wheel));
    kern_timeout_callwheel_init();
    for (int i = 0; i < PENDING; i++) {
        callout_init(&bench_callouts[i], 1);
        callout_reset(&bench_callouts[i], 1 + (i * 7919) % 300000, bench_nop, nullptr);
    }
}

// Re-arming a pending callout at another tick: unlink from one bucket, append to another.
void BM_callout_reset_pending(benchmark::State &state)
{
    fill_wheel();
    uint32_t i = 0;
    for (auto _ : state) {
        callout *c = &bench_callouts[i % PENDING];
        benchmark::DoNotOptimize(callout_reset(c, 1 + (i * 104729) % 300000, bench_nop, nullptr));
        i++;
    }
}
BENCHMARK(BM_callout_reset_pending);

// Stopping a pending callout and arming it again, with 10^5 others pending.
void BM_callout_stop_reset(benchmark::State &state)
{
    fill_wheel();
    uint32_t i = 0;
    for (auto _ : state) {
        callout *c = &bench_callouts[i % PENDING];
        benchmark::DoNotOptimize(callout_stop(c));
        callout_reset(c, 1 + (i * 104729) % 300000, bench_nop, nullptr);
        i++;
    }
}
BENCHMARK(BM_callout_stop_reset);

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    schedtest::run(1, [] {
        // The idle loop pats the watchdog; a board without one says so at every pat.
        dogreset = soft_dogreset;
        // The body thread copies with its own control block.
        static pcb body_pcb;
        if (curthread->td_pcb == nullptr) {
            curthread->td_pcb = &body_pcb;
        }
        PCPU_SET(curpcb, curthread->td_pcb);
        map_user_space();
        benchmark::RunSpecifiedBenchmarks();
    });
    benchmark::Shutdown();
    return 0;
}
