// tvtimer churn: with 10^5 timers armed, each is stopped and started again (a fresh expiry),
// beside the same churn on 10^5 plain callouts (callout_stop and callout_reset) in this run.
// A tvtimer adds to the callout its global mutex and the removal of its job from the job queue.
//
// The kernel's side runs in a booted machine model; a process boots the model once, so each
// benchmark runs its fixed number of rounds in a child process that reports each round's wall
// time.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <new>
#include <random>
#include <vector>

#include "bench/common/child_rounds.h"
#include "hw/cpu.h"
#include "hw/machine.h"
#include "sys/sys/callout.h"
#include "sys/sys/mutex.h"
#include "sys/sys/pcpu.h"
#include "sys/sys/proc.h"
#include "sys/sys/tvfe_job.h"
#include "sys/sys/tvtimer.h"

namespace {

using namespace torva;

constexpr uint32_t TIMERS = 100000;

struct cpu_record {
    pcpu pc;
    thread td;
    proc p;
};
cpu_record record;

alignas(16) unsigned char wheel_mem[32 << 20];

// Boots a one-CPU machine with the lock start-up, the callout wheel and the tvtimers, and runs
// body as its first thread.
void run_machine(const std::function<void()> &body)
{
    hw::machine_config config;
    config.ncpus = 1;
    hw::machine_run(
        config,
        [](void *arg) {
            record.~cpu_record();
            new (&record) cpu_record{};
            pcpu_init(&record.pc, 0, sizeof(pcpu));
            record.pc.pc_curthread = &record.td;
            record.td.td_proc = &record.p;
            *hw::scratch_word(PCPU_SCRATCH_VA) = reinterpret_cast<uint64_t>(&record.pc);
            mutex_init();
            ncallout = static_cast<int>(TIMERS);
            uintptr_t mem = reinterpret_cast<uintptr_t>(wheel_mem);
            if (kern_timeout_callwheel_alloc(mem) - mem > sizeof(wheel_mem)) {
                std::abort();
            }
            kern_timeout_callwheel_init();
            ticks = 1;
            // The job queue's lock; no job runs here (nothing expires), so no job thread.
            mtx_init(&tvfe_job_mtx, "TVFE job mutex", nullptr, MTX_SPIN);
            tvfe_statistic_sysinit();
            tvtimer_subsystem_init();
            mtx_unlock(&Giant);
            (*static_cast<const std::function<void()> *>(arg))();
        },
        const_cast<std::function<void()> *>(&body));
}

void run_in_child(benchmark::State &state, const std::function<void()> &setup,
                  const std::function<void()> &round)
{
    benchchild::run_rounds(
        state, [](const std::function<void()> &body) { run_machine(body); }, setup, round);
}

// The same expiries for both: 1 to 10000 ticks.
std::vector<int> expiries()
{
    std::mt19937 rng(110);
    std::vector<int> e(TIMERS);
    for (int &x : e) {
        x = 1 + static_cast<int>(rng() % 10000);
    }
    return e;
}

void nothing(void *) {}

tvtimer *timers;
callout *callouts;
std::vector<int> *delays;

void BM_tvtimer_stop_start(benchmark::State &state)
{
    run_in_child(
        state,
        [] {
            timers = new tvtimer[TIMERS]();
            delays = new std::vector<int>(expiries());
            for (uint32_t i = 0; i < TIMERS; i++) {
                tvtimer_init(&timers[i], TVTIMER_MPSAFE);
                tvtimer_start(&timers[i], (*delays)[i], nothing, nullptr);
            }
        },
        [] {
            for (uint32_t i = 0; i < TIMERS; i++) {
                tvtimer_stop(&timers[i]);
                tvtimer_start(&timers[i], (*delays)[(i + 7) % TIMERS], nothing, nullptr);
            }
        });
    state.SetItemsProcessed(state.iterations() * TIMERS);
}
BENCHMARK(BM_tvtimer_stop_start)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

void BM_callout_stop_reset(benchmark::State &state)
{
    run_in_child(
        state,
        [] {
            callouts = new callout[TIMERS]();
            delays = new std::vector<int>(expiries());
            for (uint32_t i = 0; i < TIMERS; i++) {
                callout_init(&callouts[i], 1);
                callout_reset(&callouts[i], (*delays)[i], nothing, nullptr);
            }
        },
        [] {
            for (uint32_t i = 0; i < TIMERS; i++) {
                callout_stop(&callouts[i]);
                callout_reset(&callouts[i], (*delays)[(i + 7) % TIMERS], nothing, nullptr);
            }
        });
    state.SetItemsProcessed(state.iterations() * TIMERS);
}
BENCHMARK(BM_callout_stop_reset)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

} // namespace
