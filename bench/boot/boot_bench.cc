// Boot time: from the boot loader's start to the end of start-up (process 0 asleep in the
// swapper's loop), default board on 1 and 4 CPUs, in real and in virtual time. The 1-CPU boot is
// the in-run baseline of the 4-CPU one.
//
// A process boots the kernel once, so every boot runs in a child process that reports its wall
// time through a pipe.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "tests/sys/boot_harness.h"

namespace {

// One boot in a child; its wall time in seconds, or a negative value when it failed.
double boot_once(unsigned ncpus, hw::time_mode mode)
{
    int fds[2];
    if (pipe(fds) != 0) {
        return -1;
    }
    pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        hw::board_profile board = hw::default_board();
        board.machine.ncpus = ncpus;
        board.machine.mode = mode;
        auto t0 = std::chrono::steady_clock::now();
        double s = 0;
        boottest::boot_through_startup(board, [&] {
            s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        });
        std::_Exit(write(fds[1], &s, sizeof(s)) == sizeof(s) ? 0 : 1);
    }
    close(fds[1]);
    double s = -1;
    if (read(fds[0], &s, sizeof(s)) != sizeof(s)) {
        s = -1;
    }
    close(fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    return s;
}

void BM_boot(benchmark::State &state, unsigned ncpus, hw::time_mode mode)
{
    for (auto _ : state) {
        double s = boot_once(ncpus, mode);
        if (s < 0) {
            state.SkipWithError("the boot's child failed");
            break;
        }
        state.SetIterationTime(s);
    }
}

} // namespace

BENCHMARK_CAPTURE(BM_boot, 1cpu_real, 1, hw::time_mode::real)
    ->UseManualTime()
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_boot, 4cpu_real, 4, hw::time_mode::real)
    ->UseManualTime()
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_boot, 1cpu_virtual, 1, hw::time_mode::virtual_time)
    ->UseManualTime()
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_boot, 4cpu_virtual, 4, hw::time_mode::virtual_time)
    ->UseManualTime()
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond);
