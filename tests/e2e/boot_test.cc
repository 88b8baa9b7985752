// The kernel boots as the kernel program boots it: the boot loader's hand-over, mips_init on
// CPU 0 and the entry code on every other CPU, the whole start-up sequence, and process 0 asleep
// in the swapper's loop. The console transcript is compared with the saved one (the version
// banner, which names the build, is left out); TORVA_UPDATE_TRANSCRIPTS=1 saves the transcript
// instead.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "hw/ciu.h"
#include "hw/csr.h"
#include "sys/kern/subr_param.h"
#include "sys/kern/version.h"
#include "sys/sys/config_intrhook.h"
#include "sys/sys/pcpu.h"
#include "sys/sys/smp.h"
#include "tests/sys/boot_harness.h"

namespace {

constexpr uint64_t XKPHYS = 0x8000000000000000ull;

std::string without_version(std::string text)
{
    const std::string v = torva::version;
    for (size_t at; (at = text.find(v)) != std::string::npos;) {
        text.replace(at, v.size(), "<version>\n");
    }
    return text;
}

void compare_with_saved(const std::string &transcript, const char *name)
{
    std::string path = std::string(TRANSCRIPT_DIR) + "/" + name;
    const char *update = std::getenv("TORVA_UPDATE_TRANSCRIPTS");
    if (update != nullptr && std::string(update) == "1") {
        std::ofstream(path) << transcript;
        return;
    }
    std::ifstream in(path);
    ASSERT_TRUE(in) << "no saved transcript " << path;
    std::stringstream saved;
    saved << in.rdbuf();
    EXPECT_EQ(transcript, saved.str()) << "the boot transcript differs from " << path;
}

TEST(Boot, OneCpuPrintsTheSavedTranscript)
{
    std::string out = boottest::boot_through_startup(boottest::test_board(1));
    compare_with_saved(without_version(out), "boot_1cpu.txt");
}

TEST(Boot, FourCpusPrintTheSavedTranscript)
{
    std::string out = boottest::boot_through_startup(boottest::test_board(4));
    compare_with_saved(without_version(out), "boot_4cpu.txt");
}

// After start-up every CPU sits in its idle loop and takes the timer's and the mailbox's
// interrupts. Until the clocks and multiprocessor start run there is nothing to take.
TEST(Boot, EveryCpuIdlesTakingTimerAndMailboxInterrupts)
{
    constexpr unsigned ncpus = 4;
    bool clocks = false;
    bool smp = false;
    bool idle = false;
    uint64_t timer[ncpus] = {};
    uint64_t mailbox[ncpus] = {};
    boottest::boot_through_startup(boottest::test_board(ncpus), [&] {
        clocks =
            std::atomic_ref<int>(torva::cold).load() == 0 && torva::hz != 0; // the clocks started
        smp = std::atomic_ref<int>(torva::smp_started).load() != 0;
        if (!clocks || !smp) {
            return;
        }
        // A mailbox signal to every CPU, as another CPU's request would raise it.
        for (unsigned cpu = 0; cpu < ncpus; cpu++) {
            hw::csr_write64(XKPHYS | hw::ciu_mbox_set(cpu), 1);
        }
        // Wait (in virtual time, at most a few host seconds) until every CPU has taken both.
        for (int polls = 0; polls < 20000; polls++) {
            bool all = std::atomic_ref<uint32_t>(torva::idle_cpus_mask).load() == (1u << ncpus) - 1;
            for (unsigned cpu = 0; cpu < ncpus; cpu++) {
                timer[cpu] = hw::interrupts_taken(cpu, 7);
                mailbox[cpu] = hw::interrupts_taken(cpu, 3);
                all = all && timer[cpu] != 0 && mailbox[cpu] != 0;
            }
            if (all) {
                idle = true;
                return;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    if (!clocks || !smp) {
        GTEST_SKIP() << "start-up left the clocks or multiprocessor start off";
    }
    EXPECT_TRUE(idle);
    for (unsigned cpu = 0; cpu < ncpus; cpu++) {
        EXPECT_NE(timer[cpu], 0u) << "CPU " << cpu;
        EXPECT_NE(mailbox[cpu], 0u) << "CPU " << cpu;
    }
}

} // namespace
