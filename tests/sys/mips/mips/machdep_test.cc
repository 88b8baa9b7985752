// Machine start-up: the platform table and processor identification, the boot loader's
// hand-over in both forms, "hw.physmem" as the loader's memory size, and boot flags that ask for
// the debugger.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "hw/console.h"
#include "hw/cp0.h"
#include "hw/machine_fixture.h"
#include "sys/kern/subr_module.h"
#include "sys/mips/mips/machdep.h"
#include "sys/mips/mips/memmap.h"
#include "sys/mips/mips/pmap.h"
#include "sys/mips/octeon/octeon_machdep.h"
#include "sys/sys/kdb.h"
#include "sys/vm/vm_kern.h"
#include "sys/vm/vm_page.h"
#include "tests/sys/boot_harness.h"
#include "tests/sys/kernel_machine.h"

namespace {

using namespace torva;

constexpr uint64_t MB = 1024 * 1024;

// A 32-bit item of a preloaded file's records.
uint32_t md_word(uint8_t *file, uint32_t type)
{
    uint8_t *p = preload_search_info(file, type);
    if (p == nullptr) {
        return 0;
    }
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

struct platform_case {
    uint32_t prid;
    void (*init)(int);
    const char *name;
    const char *model;
    uint32_t family;
};

TEST(PlatformTable, InitRoutinesNameTheModelFromTheProcessorId)
{
    const platform_case cases[] = {
        {0x000d9001, pltfm_init_tvkvqnle, "TVKVQNLE-RE", "OCTEON 63XX", 4},
        {0x000d0100, pltfm_init_tvkvqnle, "TVKVQNLE-RE", "OCTEON 3020", 4},
        {0x000d9600, pltfm_init_tvkvqnle, "TVKVQNLE-RE", "OCTEON 70XX/71XX", 4},
        {0x000d9900, pltfm_init_tvkvqnle, "TVKVQNLE-RE", "OCTEON Unknown", 4},
        {0x000c9000, pltfm_init_tvkvqnle, "TVKVQNLE-RE", "Unknown", 0},
        {0x000d0400, pltfm_init_talvo17, "TALVO17-RE", "OCTEON 56XX", 4},
        {0x000d0700, pltfm_init_talvo17, "TALVO17-RE", "OCTEON Unknown", 4},
        {0x000c0b00, pltfm_init_velmora, "MP-SERVICES-PIC", "XLR 732", 3},
        {0x000c0100, pltfm_init_velmora, "MP-SERVICES-PIC", "XLR Unknown", 3},
        {0x000d0b00, pltfm_init_velmora, "MP-SERVICES-PIC", "Unknown", 0},
        {0x000cb700, pltfm_init_xlp, "MP-SERVICES-PIC", "XLP 204", 3},
        {0x000c1100, pltfm_init_xlp, "MP-SERVICES-PIC", "XLP Unknown", 3},
        {0x000c4500, pltfm_init_halvex, "XLS", "XLS 400 series (HALVEX)", 3},
        {0x000c2f00, pltfm_init_halvex, "XLS", "XLS 200 series (HALVEX)", 3},
        // No series: the id field itself.
        {0x000c7100, pltfm_init_halvex, "XLS", "XLS 113 series (HALVEX)", 3},
        {0x000d6000, pltfm_init_halvex, "XLS", "XLS 96 series (HALVEX)", 3},
    };
    for (const platform_case &c : cases) {
        cpu_id = c.prid;
        platform = platform_info{};
        c.init(0);
        EXPECT_STREQ(platform.name, c.name) << std::hex << c.prid;
        EXPECT_STREQ(platform.cpu_model, c.model) << std::hex << c.prid;
        EXPECT_STREQ(platform.bus_name, "mainbus") << std::hex << c.prid;
        EXPECT_EQ(platform.family, c.family) << std::hex << c.prid;
    }
}

struct cpu_id_case {
    uint32_t prid;
    int type;
    int wired_pool;
    const char *model;
};

TEST(PlatformTable, ProcessorIdentificationChoosesThePlatform)
{
    const cpu_id_case cases[] = {
        {0x000d9001, 4, 0, "OCTEON 63XX"},
        {0x000d9900, 4, 0, "OCTEON Unknown"},
        {0x000c1000, 7, 1, "XLP 832"},
        {0x000cd700, 7, 1, "XLP 304"},
        {0x000c4500, 5, 1, "XLS 400 series (HALVEX)"},
        {0x000c6a00, 5, 1, "XLS 600 series (HALVEX)"},
        {0x000c0900, 3, 1, "XLR 532"},
    };
    for (const cpu_id_case &c : cases) {
        hw::machine_config config;
        config.ncpus = 1;
        config.prid = c.prid;
        hwtest::run_on_machine(config, [&] {
            need_wired_tlb_page_pool = 1 - c.wired_pool;
            get_cpu_id();
            EXPECT_EQ(cpu_id, c.prid);
            EXPECT_EQ(cputype, c.type) << std::hex << c.prid;
            EXPECT_EQ(need_wired_tlb_page_pool, c.wired_pool) << std::hex << c.prid;
            EXPECT_STREQ(platform.cpu_model, c.model) << std::hex << c.prid;
        });
    }
}

// The console goes to the standard error in a death test's child, where the test can read it.
void console_to_stderr()
{
    hw::console_set_capture([](const char *s, size_t n, void *) { std::fwrite(s, 1, n, stderr); },
                            nullptr);
}

TEST(PlatformTableDeathTest, UnknownProcessorsStopTheBoot)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (uint32_t prid : {0x000c8000u, 0x000a0100u}) {
        hw::machine_config config;
        config.ncpus = 1;
        config.prid = prid;
        EXPECT_DEATH(
            {
                console_to_stderr();
                hwtest::run_on_machine(config, [] {
                    ktest::make_current(ktest::cpu_records[0]);
                    get_cpu_id();
                });
            },
            "\nNimbrel does not yet support system type 0 \\(\\?\\?\\?\\)\\.\n\n"
            "panic: platform not supported")
            << std::hex << prid;
    }
}

// The TLB size: Config1's six bits, with Config4's low byte above them for processor classes 2
// and 3; the first entries are wired, every interrupt line masked.
TEST(MipsVectorInit, TlbSizeByProcessorClass)
{
    for (int cls : {0, 1, 2, 3}) {
        hw::machine_config config;
        config.ncpus = 1;
        config.tlb_entries = 128;
        hwtest::run_on_machine(config, [cls] {
            ktest::make_current(ktest::cpu_records[0]);
            cpu_class = cls;
            mips_vector_init();
            EXPECT_EQ(num_tlbentries, cls == 2 || cls == 3 ? 128u : 64u) << cls;
            EXPECT_EQ(hw::mfc0(hw::CP0_WIRED), static_cast<uint32_t>(vm_wired_tlbentries));
            EXPECT_EQ(hw::mfc0(hw::CP0_STATUS) & 0xff00u, 0u) << "lines masked";
            EXPECT_EQ(hw::mfc0(hw::CP0_STATUS) & 0x400000u, 0u) << "boot vectors off";
        });
    }
}

TEST(MipsInit, LegacyLoaderEvenWithAValidPointer)
{
    hw::board_profile board = boottest::test_board(1);
    board.machine.dram_bytes = 1024 * MB;
    board.boothowto = 0x40;
    uint32_t pointer = 0;
    boottest::init_only test{[&](uint32_t &a0, uint32_t &a1, uint32_t &a2) {
                                 pointer = a1; // the loader's metadata: a valid pointer
                                 a0 = 0x12345678;
                                 a2 = 768 * MB;
                             },
                             [&] {
                                 EXPECT_EQ(boothowto, 0x800u);
                                 EXPECT_EQ(bootinfo_i2c_id_orig, pointer);
                                 EXPECT_EQ(static_cast<uint32_t>(bootinfo.bi_memsize_kb),
                                           768u * 1024);
                                 EXPECT_EQ(memsize, 768 * MB);
                                 EXPECT_EQ(physmem, 196608u);
                                 EXPECT_EQ(kdb_why, nullptr);
                             }};
    std::string out = boottest::boot_mips_init(board, test);
    char line[80];
    std::snprintf(line, sizeof(line), "getbootinfo: memsize 768MB i2cid 0x%x\n", pointer);
    EXPECT_EQ(out.rfind("\ngetbootinfo: No bootinfo! No guarantee that system will work fine. "
                        "You need to upgrade loader\n" +
                            std::string(line),
                        0),
              0u)
        << out;
}

TEST(MipsInit, TheLoadersMetadata)
{
    hw::board_profile board = boottest::test_board(1);
    board.machine.dram_bytes = 2048 * MB;
    board.i2c_id = 0x0b2c;
    board.pext_flags = 0x5; // TFTP installation, watchdog
    board.env = {"kernelname=/kernel.test", "no_wired_mem=1"};
    // A memory-disk image from a host file, which the loader places after the kernel.
    char image_path[] = "/tmp/md-image-XXXXXX";
    int fd = mkstemp(image_path);
    ASSERT_GE(fd, 0);
    const std::string image = "a memory disk of a few bytes";
    ASSERT_EQ(write(fd, image.data(), image.size()), static_cast<ssize_t>(image.size()));
    close(fd);
    board.files = {{image_path, "md_image"}};
    std::string loaded;
    uint32_t image_addr = 0;
    boottest::init_only test{{}, [&] {
                                 EXPECT_EQ(boothowto, 0u);
                                 EXPECT_EQ(bootinfo_i2c_id_orig, 0x0b2cu);
                                 EXPECT_EQ(bootinfo_i2c_id, 0x0b2cu);
                                 EXPECT_EQ(bootinfo_pext[0], 0x0b2cu);
                                 EXPECT_EQ(tftp_install, 1);
                                 EXPECT_EQ(oct_net_init, 0);
                                 EXPECT_EQ(kvqsme_wdog_enable, 1);
                                 EXPECT_STREQ(kernelname, "/kernel.test");
                                 EXPECT_EQ(need_wired_mem, 0);
                                 EXPECT_STREQ(cpu_model, "OCTEON 63XX");
                                 EXPECT_EQ(memsize, 2048 * MB);
                                 EXPECT_EQ(ksym_start, 0xf0000000u);
                                 EXPECT_GT(ksym_end, ksym_start);
                                 EXPECT_EQ(kdb_why, nullptr);
                                 uint8_t *md = preload_search_by_type("md_image");
                                 ASSERT_NE(md, nullptr);
                                 image_addr = md_word(md, MODINFO_ADDR);
                                 uint32_t size = md_word(md, MODINFO_SIZE);
                                 loaded.assign(static_cast<char *>(kva_ptr(image_addr)), size);
                             }};
    std::string out = boottest::boot_mips_init(board, test);
    std::remove(image_path);
    EXPECT_EQ(loaded, image);
    // Inside what the loader reports as placed after the kernel.
    EXPECT_GE(image_addr, 0x80800000u);
    EXPECT_LT(image_addr, kern_end);
    EXPECT_EQ(out, "Boot without wired-mem requested - turing off wired-mem allocations\n"
                   "kld_map_v: 0x8ff80000, kld_map_p: 0xff80000\n"
                   "Running in PARTITIONED TLB MODE\n");
}

TEST(MipsInit, HwPhysmemOfOneGigabyteAndHalfAMegabyteIsTheMemorySize)
{
    hw::board_profile board = boottest::test_board(1);
    board.machine.dram_bytes = 2048 * MB;
    board.env = {"hw.physmem=1074266112"};
    boottest::init_only test{{}, [] {
                                 EXPECT_EQ(static_cast<uint32_t>(bootinfo.bi_memsize_kb), 1049088u);
                                 EXPECT_EQ(memsize, 1024 * MB);
                             }};
    std::string out = boottest::boot_mips_init(board, test);
    // The memory map reads the variable again, as a size it does not take.
    EXPECT_EQ(out.find("Ignoring invalid hw.physmem size of '1074266112'\n"), 0u) << out;
}

TEST(MipsInit, HwPhysmemOf768MBIsReportedAndIgnored)
{
    hw::board_profile board = boottest::test_board(1);
    board.machine.dram_bytes = 2048 * MB;
    board.env = {"hw.physmem=805306368"};
    boottest::init_only test{
        {}, [] { EXPECT_EQ(static_cast<uint32_t>(bootinfo.bi_memsize_kb), 2048u * 1024); }};
    std::string out = boottest::boot_mips_init(board, test);
    EXPECT_EQ(out.find("Environment hw.physmem set to unsupported memory size 805306368. "
                       "Ignored.\nSupported memory sizes: 512M, 1024M, 2048M\n"),
              0u)
        << out;
}

// The debugger is asked for before the memory map is built: the map's first message follows.
void boot_with_flags(uint32_t flags)
{
    hw::board_profile board = boottest::test_board(1);
    board.boothowto = flags;
    boottest::init_only test{{}, [flags] {
                                 EXPECT_EQ(boothowto, flags);
                                 EXPECT_STREQ(kdb_why, "Boot flags requested debugger");
                             }};
    boottest::boot_mips_init(board, test);
}

TEST(MipsInit, BootFlag0x40AsksForTheDebugger)
{
    boot_with_flags(0x40);
}

TEST(MipsInit, BootFlag0x8000AsksForTheDebugger)
{
    boot_with_flags(0x8000);
}

} // namespace
