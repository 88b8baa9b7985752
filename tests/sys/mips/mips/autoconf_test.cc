// Device configuration: mainbus under the root bus with its three managers, the cpu device and
// its identification lines; mainbus's resource requests.
#include <gtest/gtest.h>

#include "sys/mips/mips/autoconf.h"
#include "sys/mips/mips/cache.h"
#include "sys/mips/mips/machdep.h"
#include "sys/mips/platform/tvkvqnle/tvkvqnle_platform.h"
#include "tests/sys/kern/bus/bus_test_util.h"

namespace {

using namespace torva;
using ktest::console_capture;

void quiet_dog(int) {}

// The machine's processor (Cavium, 0x90, revision 0.1) with Octeon-like caches.
void configure_machine(uint32_t l2_bytes)
{
    dogreset = quiet_dog;
    platform.cpu_model = "OCTEON 63XX";
    platform.bus_name = "mainbus";
    picache_size = 32 * 1024;
    pdcache_size = 16 * 1024;
    mips_picache_linesize = 128;
    mips_pdcache_linesize = 128;
    mips_pdcache_ways = 64;
    mips_sdcache_size = l2_bytes;
    mips_sdcache_ways = 16;
    devclass_add_driver(devclass_create("root"), &mainbus_driver);
    devclass_add_driver(devclass_create("mainbus"), &cpu_driver);
}

TEST(Autoconf, ConfigureAttachesMainbusAndTheCpu)
{
    bustest::run([] {
        configure_machine(0);
        console_capture con;
        configure_start();
        configure();
        // mainbus is quiet: only the cpu's attach line and its identification.
        EXPECT_EQ(con.text, "cpu0 on motherboard\n"
                            ": CAVIUM's OCTEON 63XX CPU Rev. 0.1 with no FPU implemented\n"
                            "        L1 Cache: I size 32kb(128 line), D size 16kb(128 line), "
                            "sixty four way.\n");
        device_t mainbus = device_find_child(root_bus, "mainbus", 0);
        ASSERT_NE(mainbus, nullptr);
        EXPECT_EQ(device_get_state(mainbus), DS_ATTACHED);
        device_t cpu = device_find_child(mainbus, "cpu", 0);
        ASSERT_NE(cpu, nullptr);
        EXPECT_EQ(device_get_state(cpu), DS_ATTACHED);
        configure_finish();
    });
}

TEST(Autoconf, SecondaryCacheLine)
{
    bustest::run([] {
        configure_machine(2048 * 1024);
        console_capture con;
        configure();
        EXPECT_NE(con.text.find("        L2 Cache: Size 2048kb, 16 way\n"), std::string::npos)
            << con.text;
    });
}

TEST(Autoconf, MainbusResources)
{
    bustest::run([] {
        configure_machine(0);
        configure();
        device_t mainbus = device_find_child(root_bus, "mainbus", 0);
        device_t cpu = device_find_child(mainbus, "cpu", 0);
        console_capture con;
        int rid = 0;
        // A type mainbus has no manager for: nothing, silently.
        EXPECT_EQ(mainbus_alloc_resource(mainbus, cpu, SYS_RES_DRQ, &rid, 0, 0xffffffffu, 1, 0),
                  nullptr);
        EXPECT_EQ(con.text, "");
        resource *irq = bus_alloc_resource(cpu, SYS_RES_IRQ, &rid, 3, 3, 1, RF_ACTIVE);
        ASSERT_NE(irq, nullptr);
        EXPECT_EQ(rman_get_start(irq), 3u);
        EXPECT_NE(rman_get_flags(irq) & RF_ACTIVE, 0u);
        EXPECT_EQ(bus_alloc_resource(cpu, SYS_RES_IRQ, &rid, 3, 3, 1, 0), nullptr);
        EXPECT_EQ(con.text, "mainbus_alloc_resource: no resource is available\n");
        resource *port = bus_alloc_resource(cpu, SYS_RES_IOPORT, &rid, 0x60, 0x6f, 0x10, 0);
        ASSERT_NE(port, nullptr);
        EXPECT_EQ(rman_get_bustag(port), 0u);
        EXPECT_EQ(rman_get_bushandle(port), 0x60u);
        EXPECT_EQ(bus_release_resource(cpu, SYS_RES_IRQ, 0, irq), 0);
        EXPECT_EQ(bus_release_resource(cpu, SYS_RES_IOPORT, 0, port), 0);
    });
}

} // namespace
