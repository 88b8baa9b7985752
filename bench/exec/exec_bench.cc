// Program round trips: a cross-built program (usr/tests/execrate) forks a child that executes a
// program which exits at once, and waits for it, in a loop, run as a process of the booted kernel
// (tests/sys/user_harness.h) and, in its Linux-stub variant, under qemu-mips. Each iteration runs
// the loop twice, with ROUNDS rounds and with none, and counts only the difference: what is left
// is ROUNDS times a fork, an exec of the small program from the file system, its exit and the
// wait that collects it. Items are round trips.
//
// The executed program is execrate itself without arguments (it exits 0). Under qemu-mips, which
// runs one program per host process, the child executes a new qemu-mips with that program: the
// round trip there includes starting an emulator, as running a program on that system does.
#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "subprocess.h"
#include "tests/sys/user_harness.h"

namespace {

constexpr unsigned KERNEL_ROUNDS = 500;
constexpr unsigned QEMU_ROUNDS = 50;

double seconds_since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

std::vector<uint8_t> host_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void BM_KernelForkExecExitWait(benchmark::State &state)
{
    usertest::set_cpus(static_cast<unsigned>(state.range(0)));
    const std::string program = usertest::usr_program("execrate");
    usertest::put_file("/bench/execrate", host_file(program), 0755);
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        usertest::outcome loop =
            usertest::run({program, {std::to_string(KERNEL_ROUNDS), "/bench/execrate"}});
        double with_rounds = seconds_since(t0);
        t0 = std::chrono::steady_clock::now();
        usertest::outcome none = usertest::run({program, {"0", "/bench/execrate"}});
        double without = seconds_since(t0);
        if (!loop.exited || loop.status != 0 || !none.exited || none.status != 0) {
            state.SkipWithError("the exec loop did not run to its end in the kernel");
            break;
        }
        state.SetIterationTime(with_rounds > without ? with_rounds - without : 0.0);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * KERNEL_ROUNDS);
}
// One machine per process: the CPU count is the first run's.
BENCHMARK(BM_KernelForkExecExitWait)->Arg(2)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_QemuMipsForkExecExitWait(benchmark::State &state)
{
    if (std::string(TORVA_QEMU_MIPS).empty()) {
        state.SkipWithError("qemu-mips was not found");
        return;
    }
    const std::string program = TORVA_USR_LINUX_DIR "/execrate";
    const std::string qemu = TORVA_QEMU_MIPS;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        usrtest::run_result loop =
            usrtest::run({qemu, program, std::to_string(QEMU_ROUNDS), qemu, program});
        double with_rounds = seconds_since(t0);
        t0 = std::chrono::steady_clock::now();
        usrtest::run_result none = usrtest::run({qemu, program, "0", qemu, program});
        double without = seconds_since(t0);
        if (!loop.exited || loop.status != 0 || !none.exited || none.status != 0) {
            state.SkipWithError("qemu-mips did not run the exec loop");
            break;
        }
        state.SetIterationTime(with_rounds > without ? with_rounds - without : 0.0);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * QEMU_ROUNDS);
}
BENCHMARK(BM_QemuMipsForkExecExitWait)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace
