// The user-mode interpreter's instruction rate: a loop program (tests/usr/interp/loop.c) run by
// the interpreter on a booted machine, beside the same program under qemu-mips (a whole process:
// its start-up is measured apart, with a loop of no rounds). Items are loop rounds, so the two
// rates compare directly; "insns" is the interpreter's instruction rate (one virtual cycle per
// instruction).
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "hw/clock.h"
#include "hw/machine_fixture.h"
#include "interp_loader.h"
#include "subprocess.h"

namespace {

// Rounds per run: qemu-mips translates the loop to host code and runs far more rounds in the
// same time, so it gets more (its start-up then weighs little); rates are per round.
constexpr unsigned ROUNDS = 5'000'000;
constexpr unsigned QEMU_ROUNDS = 200'000'000;
const std::string LOOP = TORVA_USR_LINUX_DIR "/interp-loop";

void BM_InterpreterLoop(benchmark::State &state)
{
    usrtest::elf32_image image;
    std::string error;
    if (!usrtest::read_elf32(LOOP, image, error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    uint64_t cycles = 0;
    hwtest::run_on_machine(1, [&] {
        for (auto _ : state) {
            hwtest::user_space space;
            usrtest::load_program(space, image, {"interp-loop", std::to_string(ROUNDS)});
            uint64_t c0 = hw::clock_now();
            auto t0 = std::chrono::steady_clock::now();
            space.run();
            state.SetIterationTime(
                std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
            cycles += hw::clock_now() - c0;
            if (!space.exited) {
                state.SkipWithError("the loop program did not exit");
                break;
            }
        }
    });
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * ROUNDS);
    state.counters["insns"] =
        benchmark::Counter(static_cast<double>(cycles), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_InterpreterLoop)->UseManualTime()->Unit(benchmark::kMillisecond);

void qemu_loop(benchmark::State &state, unsigned rounds)
{
    if (std::string(TORVA_QEMU_MIPS).empty()) {
        state.SkipWithError("qemu-mips was not found");
        return;
    }
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        usrtest::run_result r = usrtest::run({TORVA_QEMU_MIPS, LOOP, std::to_string(rounds)});
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        if (!r.exited || r.status != 0) {
            state.SkipWithError("qemu-mips did not run the loop program");
            break;
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * rounds);
}

void BM_QemuMipsLoop(benchmark::State &state)
{
    qemu_loop(state, QEMU_ROUNDS);
}
BENCHMARK(BM_QemuMipsLoop)->UseManualTime()->Unit(benchmark::kMillisecond);

// qemu-mips's start-up and exit alone, to subtract from the loop's time.
void BM_QemuMipsStartOnly(benchmark::State &state)
{
    qemu_loop(state, 0);
}
BENCHMARK(BM_QemuMipsStartOnly)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace
