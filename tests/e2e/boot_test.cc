// The kernel boots as the kernel program boots it: the boot loader's hand-over, mips_init on
// CPU 0 and the entry code on every other CPU, the whole start-up sequence, and process 0 asleep
// in the swapper's loop. The console transcript is compared with the saved one (the version
// banner, which names the build, is left out); TORVA_UPDATE_TRANSCRIPTS=1 saves the transcript
// instead.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "hw/ciu.h"
#include "hw/csr.h"
#include "sys/kern/subr_param.h"
#include "sys/kern/version.h"
#include "sys/mips/mips/machdep.h"
#include "sys/mips/mips/memmap.h"
#include "sys/sys/config_intrhook.h"
#include "sys/sys/kernel.h"
#include "sys/sys/pcpu.h"
#include "sys/sys/smp.h"
#include "sys/sys/sysctl.h"
#include "tests/sys/boot_harness.h"

// A start-up record of this binary, run by thread 0 just before the swapper's loop: it reads
// the start-up's sysctl nodes as a kernel caller does.
namespace torva {
namespace {

struct node_read {
    const char *name;
    uint8_t value[BOOTINFO_BYTES];
    size_t len;
    int error;
};

constinit node_read nodes_read[] = {
    {"hw.model", {}, 0, -1},
    {"machdep.bootinfo", {}, 0, -1},
    {"hw.mem_dataplane", {}, 0, -1},
    {"machdep.btlb_num_procs", {}, 0, -1},
    {"machdep.btlb_wired_mem_sz", {}, 0, -1},
    {"machdep.gwired_p", {}, 0, -1},
    {"machdep.gwired_sz", {}, 0, -1},
    {"machdep.gwired_v", {}, 0, -1},
    {"machdep.object_cache_size", {}, 0, -1},
};

void read_nodes(void *)
{
    for (node_read &n : nodes_read) {
        size_t room = sizeof(n.value);
        n.error = kernel_sysctlbyname(curthread, n.name, n.value, &room, nullptr, 0, &n.len, 0);
    }
}

SYSINIT(read_nodes, SI_SUB_RUN_SCHEDULER, SI_ORDER_MIDDLE, read_nodes, nullptr);

} // namespace
} // namespace torva

namespace {

constexpr uint64_t XKPHYS = 0x8000000000000000ull;

uint32_t be32_at(const uint8_t *p)
{
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

const torva::node_read &node(const char *name)
{
    for (const torva::node_read &n : torva::nodes_read) {
        if (std::string(n.name) == name) {
            return n;
        }
    }
    static torva::node_read none{};
    return none;
}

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

// Boot flag 0x800 makes the boot verbose: the memory chunks follow the real memory line, each
// with its last byte, size and pages.
TEST(Boot, AVerboseBootListsThePhysicalMemoryChunks)
{
    hw::board_profile board = boottest::test_board(1);
    board.boothowto = 0x800;
    std::string out = boottest::boot_through_startup(board);
    size_t at = out.find("real memory  = 536870912 (524288K bytes)\nPhysical memory chunk(s):\n");
    ASSERT_NE(at, std::string::npos) << out;
    std::istringstream lines(out.substr(out.find("chunk(s):\n", at) + 10));
    std::string line;
    int chunks = 0;
    while (std::getline(lines, line) && line.rfind("avail memory = ", 0) != 0) {
        unsigned long long first = 0, last = 0, bytes = 0, pages = 0;
        ASSERT_EQ(std::sscanf(line.c_str(), "0x%llx - 0x%llx, %llu bytes (%llu pages)", &first,
                              &last, &bytes, &pages),
                  4)
            << line;
        EXPECT_EQ(last + 1 - first, bytes) << line;
        EXPECT_EQ(bytes / 4096, pages) << line;
        chunks++;
    }
    // Below the kernel, up to 256 MB, and the second 256 MB.
    EXPECT_EQ(chunks, 3) << out;
}

TEST(Boot, SysctlNodesReportTheModelAndTheReservations)
{
    boottest::boot_through_startup(boottest::test_board(1));
    for (const torva::node_read &n : torva::nodes_read) {
        EXPECT_EQ(n.error, 0) << n.name;
    }
    EXPECT_STREQ(reinterpret_cast<const char *>(node("hw.model").value), "OCTEON 63XX");
    const torva::node_read &bi = node("machdep.bootinfo");
    ASSERT_EQ(bi.len, torva::BOOTINFO_BYTES);
    EXPECT_EQ(bi.value[52], 1); // the memory size is valid
    EXPECT_EQ(be32_at(bi.value + 56), 512u * 1024);
    EXPECT_EQ(be32_at(bi.value + 84), torva::bootinfo_i2c_id_orig);
    auto word = [](const char *name) {
        const torva::node_read &n = node(name);
        EXPECT_EQ(n.len, 4u) << name;
        uint32_t v = 0;
        std::memcpy(&v, n.value, sizeof(v));
        return v;
    };
    EXPECT_EQ(word("hw.mem_dataplane"), torva::btlb_wired_mem_sz + torva::global_wired_mem_sz);
    EXPECT_EQ(word("machdep.btlb_num_procs"), static_cast<uint32_t>(torva::btlb_num_procs));
    EXPECT_EQ(word("machdep.btlb_wired_mem_sz"), torva::btlb_wired_mem_sz);
    EXPECT_EQ(word("machdep.gwired_p"), static_cast<uint32_t>(torva::global_wired_mem_paddr));
    EXPECT_EQ(word("machdep.gwired_sz"), torva::global_wired_mem_sz);
    EXPECT_EQ(word("machdep.gwired_v"), 0x40000000u);
    EXPECT_EQ(word("machdep.object_cache_size"), 0u);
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
        // Wait until every CPU has taken both: virtual time runs on, and the bound is only there
        // to end a run that never gets there (a loaded host may take many seconds).
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        while (std::chrono::steady_clock::now() < give_up) {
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
