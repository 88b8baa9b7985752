// Process round trips: a cross-built program (usr/tests/forkrate) forks a child that exits at
// once and waits for it, in a loop, run as a process of the booted kernel
// (tests/sys/user_harness.h) and, in its Linux-stub variant, under qemu-mips. Each iteration
// runs the program twice, with ROUNDS rounds and with none, and counts only the difference:
// the program's own start-up, exec and exit drop out, and what is left is ROUNDS times a fork,
// the child's exit and the parent's wait4 that collects it. Items are round trips.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "subprocess.h"
#include "tests/sys/user_harness.h"

namespace {

constexpr unsigned ROUNDS = 2'000;

double seconds_since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_KernelForkExitWait(benchmark::State &state)
{
    usertest::set_cpus(static_cast<unsigned>(state.range(0)));
    const std::string program = usertest::usr_program("forkrate");
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        usertest::outcome loop = usertest::run({program, {std::to_string(ROUNDS)}});
        double with_rounds = seconds_since(t0);
        t0 = std::chrono::steady_clock::now();
        usertest::outcome none = usertest::run({program, {"0"}});
        double without = seconds_since(t0);
        if (!loop.exited || loop.status != 0 || !none.exited || none.status != 0) {
            state.SkipWithError("the fork loop did not run to its end in the kernel");
            break;
        }
        state.SetIterationTime(with_rounds > without ? with_rounds - without : 0.0);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * ROUNDS);
}
// One machine per process: the CPU count is the first run's.
BENCHMARK(BM_KernelForkExitWait)->Arg(2)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_QemuMipsForkExitWait(benchmark::State &state)
{
    if (std::string(TORVA_QEMU_MIPS).empty()) {
        state.SkipWithError("qemu-mips was not found");
        return;
    }
    const std::string program = TORVA_USR_LINUX_DIR "/forkrate";
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        usrtest::run_result loop =
            usrtest::run({TORVA_QEMU_MIPS, program, std::to_string(ROUNDS)});
        double with_rounds = seconds_since(t0);
        t0 = std::chrono::steady_clock::now();
        usrtest::run_result none = usrtest::run({TORVA_QEMU_MIPS, program, "0"});
        double without = seconds_since(t0);
        if (!loop.exited || loop.status != 0 || !none.exited || none.status != 0) {
            state.SkipWithError("qemu-mips did not run the fork loop");
            break;
        }
        state.SetIterationTime(with_rounds > without ? with_rounds - without : 0.0);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * ROUNDS);
}
BENCHMARK(BM_QemuMipsForkExitWait)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace
