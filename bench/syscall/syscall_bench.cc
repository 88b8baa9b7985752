// The system-call round trip: a cross-built program (usr/tests/callrate) calls gettimeofday in
// a loop, run as a process of the booted kernel (tests/sys/user_harness.h) and, in its
// Linux-stub variant, under qemu-mips. Each iteration runs the program twice, with CALLS rounds
// and with none, and counts only the difference: start-up, exec and exit drop out, and what is
// left is CALLS trips from user mode into the kernel and back (the loop's own few instructions
// included on both sides). Items are calls.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "subprocess.h"
#include "tests/sys/user_harness.h"

namespace {

constexpr unsigned CALLS = 200'000;

double seconds_since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_KernelCallRoundTrip(benchmark::State &state)
{
    usertest::set_cpus(1);
    const std::string program = usertest::usr_program("callrate");
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        usertest::outcome loop = usertest::run({program, {std::to_string(CALLS)}});
        double with_calls = seconds_since(t0);
        t0 = std::chrono::steady_clock::now();
        usertest::outcome none = usertest::run({program, {"0"}});
        double without = seconds_since(t0);
        if (!loop.exited || loop.status != 0 || !none.exited || none.status != 0) {
            state.SkipWithError("the call loop did not run to its end in the kernel");
            break;
        }
        state.SetIterationTime(with_calls > without ? with_calls - without : 0.0);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * CALLS);
}
BENCHMARK(BM_KernelCallRoundTrip)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_QemuMipsCallRoundTrip(benchmark::State &state)
{
    if (std::string(TORVA_QEMU_MIPS).empty()) {
        state.SkipWithError("qemu-mips was not found");
        return;
    }
    const std::string program = TORVA_USR_LINUX_DIR "/callrate";
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        usrtest::run_result loop = usrtest::run({TORVA_QEMU_MIPS, program, std::to_string(CALLS)});
        double with_calls = seconds_since(t0);
        t0 = std::chrono::steady_clock::now();
        usrtest::run_result none = usrtest::run({TORVA_QEMU_MIPS, program, "0"});
        double without = seconds_since(t0);
        if (!loop.exited || loop.status != 0 || !none.exited || none.status != 0) {
            state.SkipWithError("qemu-mips did not run the call loop");
            break;
        }
        state.SetIterationTime(with_calls > without ? with_calls - without : 0.0);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * CALLS);
}
BENCHMARK(BM_QemuMipsCallRoundTrip)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace
