// Boot parameters from the loader's environment and physical memory: the clock rate, the order
// of the table-size clamps, the pipe address-space limit, and the installed-memory figure.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "sys/kern/subr_param.h"
#include "sys/mips/platform/tvkvqnle/tvkvqnle_platform.h"
#include "sys/vm/vm_kern.h"
#include "sys/vm/vm_page.h"
#include "tests/sys/kern/kenv_test_util.h"

namespace torva {
namespace {

using kenvtest::boot_env;

TEST(InitParam1, ClockRateAndSizeLimits)
{
    struct hz_case {
        std::vector<std::string> env;
        int hz;
        int tick;
    };
    for (const hz_case &c : {hz_case{{}, 1000, 1000},
                             {{"kern.hz=100"}, 100, 10000},
                             {{"kern.hz=fast"}, 1000, 1000},
                             // A rate below 1 would divide the tick length by zero.
                             {{"kern.hz=0"}, 1000, 1000},
                             {{"kern.hz=-5"}, 1000, 1000}}) {
        boot_env env(c.env);
        env.install();
        init_param1();
        EXPECT_EQ(hz, c.hz) << (c.env.empty() ? "" : c.env[0]);
        EXPECT_EQ(tick, c.tick) << (c.env.empty() ? "" : c.env[0]);
    }

    boot_env none({});
    none.install();
    init_param1();
    EXPECT_EQ(maxswzone, 0);
    EXPECT_EQ(maxtsiz, 128u << 20);
    EXPECT_EQ(dfldsiz, 128 << 20);
    EXPECT_EQ(maxdsiz, 640 << 20);
    EXPECT_EQ(dflssiz, 8 << 20);
    EXPECT_EQ(maxssiz, 64 << 20);
    EXPECT_EQ(sgrowsiz, 128 << 10);

    boot_env env({"kern.maxswzone=32m", "kern.maxbcache=0x1000", "kern.maxtsiz=3g",
                  "kern.maxdsiz=1g", "kern.sgrowsiz=64k"});
    env.install();
    init_param1();
    EXPECT_EQ(maxswzone, 32 << 20);
    EXPECT_EQ(maxbcache, 0x1000);
    EXPECT_EQ(maxtsiz, 3u << 30);
    EXPECT_EQ(maxdsiz, 1 << 30);
    EXPECT_EQ(sgrowsiz, 64 << 10);
    EXPECT_EQ(dfldsiz, 128 << 20);
}

TEST(InitParam2, TunablesThenClampsInOrder)
{
    struct table_case {
        std::vector<std::string> env;
        int physpages;
        int maxusers;
        int maxproc;
    };
    for (const table_case &c :
         {table_case{{"kern.maxusers=0"}, 8192, 32, 532}, // 16 raised to 32
          {{"kern.maxusers=0"}, 262144, 384, 6164},       // 512 lowered to 384
          {{"kern.maxusers=0"}, 100000, 195, 3140},       // inside the bounds
          {{}, 100000, 16, 276},                          // the defaults
          {{}, 3000, 16, 250},                            // pages / 12 is smaller
          {{"kern.maxproc=100000"}, 3000, 16, 250},       // the clamp follows the tunable
          {{"kern.maxproc=100"}, 3000, 16, 100},          // a tunable below it stands
          {{"kern.maxusers=1000"}, 1000000, 1000, 16020}, // no bounds on a given value
          {{"kern.maxusers=0", "kern.maxproc=40"}, 8192, 32, 40}}) {
        boot_env env(c.env);
        env.install();
        init_param2(c.physpages);
        EXPECT_EQ(maxusers, c.maxusers) << c.physpages;
        EXPECT_EQ(maxproc, c.maxproc) << c.physpages;
        EXPECT_EQ(maxprocperuid, (c.maxproc * 9) / 10) << c.physpages;
        EXPECT_EQ(maxfiles, 2500);
        EXPECT_EQ(maxfilesperproc, 2500);
        EXPECT_EQ(ncallout, c.maxproc + 2500 + 16) << c.physpages;
        EXPECT_EQ(nbuf, 0);
        EXPECT_EQ(lockable_mem_ratio, 3);
    }

    boot_env env(
        {"kern.maxfiles=9000", "kern.nbuf=300", "kern.ncallout=77", "kern.lockable_mem_ratio=5"});
    env.install();
    init_param2(100000);
    EXPECT_EQ(maxfiles, 9000);
    EXPECT_EQ(maxfilesperproc, 9000);
    EXPECT_EQ(nbuf, 300);
    EXPECT_EQ(ncallout, 77);
    EXPECT_EQ(lockable_mem_ratio, 5);
}

TEST(InitParam3, PipeLimitHasAFloorThatTheTunableMayUndercut)
{
    boot_env none({});
    none.install();
    struct pipe_case {
        int32_t kmempages;
        uint32_t maxpipekva;
    };
    for (pipe_case c : {pipe_case{100, 512u << 10}, // 5 pages would be 20 KiB
                        {0, 512u << 10},
                        {2559, 512u << 10}, // 127 pages
                        {2560, 512u << 10}, // 128 pages: exactly the floor
                        {4000, 200u * 4096},
                        {102400, 5120u * 4096}}) {
        init_param3(c.kmempages);
        EXPECT_EQ(maxpipekva, c.maxpipekva) << c.kmempages;
    }
    boot_env env({"kern.ipc.maxpipekva=64k"});
    env.install();
    init_param3(4000);
    EXPECT_EQ(maxpipekva, 64u << 10);
}

TEST(MachSetup, InstalledMemoryFromTheEnvironmentOrTheBoard)
{
    struct mem_case {
        std::vector<std::string> env;
        uint32_t free_pages;
        uint32_t platform;
        int32_t expect;
    };
    Maxmem = 32768; // 128 MiB
    for (const mem_case &c :
         {// 1 GiB reported, more than the free memory: taken.
          mem_case{{"smbios.memory.enabled=1048576"}, 30000, 0, 2097152},
          // Exactly the free memory still counts.
          {{"smbios.memory.enabled=120000"}, 30000, 0, 240000},
          // Less than the free memory: the board's figure, else Maxmem.
          {{"smbios.memory.enabled=1024"}, 30000, 5000, 5000},
          {{"smbios.memory.enabled=1024"}, 30000, 0, 262144},
          {{}, 30000, 0, 262144},
          {{}, 30000, 777, 777},
          // Decimal only: reading stops at the "x".
          {{"smbios.memory.enabled=0x100000"}, 30000, 0, 262144},
          // 8 TiB in KiB: bytes / 512 keeps its low 32 bits.
          {{"smbios.memory.enabled=4294967295"},
           30000,
           0,
           static_cast<int32_t>(static_cast<uint32_t>((4294967295ull * 1024) / 512))}}) {
        boot_env env(c.env);
        env.install();
        cnt.v_free_count = c.free_pages;
        platform_sysctl_hw_512bmem = c.platform;
        torva_mach_setup();
        EXPECT_EQ(hw_512binstalledmem, c.expect) << (c.env.empty() ? "" : c.env[0]);
    }
}

} // namespace
} // namespace torva
