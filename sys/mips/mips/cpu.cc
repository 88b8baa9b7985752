// The cpu device: found on mainbus, it prints the processor's identification and caches.
#include "hw/cp0.h"
#include "sys/mips/mips/autoconf.h"
#include "sys/mips/mips/cache.h"
#include "sys/mips/mips/machdep.h"
#include "sys/sys/device_if.h"

namespace torva {

namespace {

constexpr uint32_t MIPS_COMPANY_BRCM = 0x0c;
constexpr uint32_t MIPS_COMPANY_CAVIUM = 0x0d;

bool is_xlp(uint32_t prid)
{
    static constexpr uint32_t xlp_codes[] = {0x0c94, 0x0c90, 0x0c95, 0x0cd4, 0x0cd5,
                                             0x0cd7, 0x0cb5, 0x0cb7, 0x0c10, 0x0c14};
    uint32_t code = (((prid >> 16) & 0xff) << 8) | ((prid >> 8) & 0xff);
    for (uint32_t c : xlp_codes) {
        if (code == c) {
            return true;
        }
    }
    return false;
}

const char *way_text(uint32_t ways)
{
    switch (ways) {
    case 2:
        return "two way.\n";
    case 4:
        return "four way.\n";
    case 8:
        return "eight way.\n";
    case 32:
        return "thirty two way.\n";
    case 64:
        return "sixty four way.\n";
    default:
        return "direct mapped.\n";
    }
}

void cpu_identify(driver_t *, device_t parent)
{
    if (device_add_child(parent, "cpu", 0) == nullptr) {
        panic("cpu_identify");
    }
}

int cpu_probe(device_t)
{
    return 0;
}

int cpu_attach(device_t)
{
    auto prid = static_cast<uint32_t>(hw::mfc0(hw::CP0_PRID));
    uint32_t company = (prid >> 16) & 0xff;
    printf(": ");
    if (company == MIPS_COMPANY_CAVIUM) {
        printf("CAVIUM's %s CPU", platform.cpu_model);
    } else if (company == MIPS_COMPANY_BRCM) {
        printf("%s", is_xlp(prid) ? "BRCM's XLP CPU" : "RMI's XLR CPU");
    } else {
        printf("Unknown CPU type (0x%x)", (prid >> 8) & 0xff);
    }
    printf(" Rev. %d.%d with ", (prid >> 4) & 0x0f, prid & 0x0f);
    printf("no FPU implemented");
    printf("\n");
    printf("        L1 Cache: I size %dkb(%d line),", picache_size / 1024, mips_picache_linesize);
    printf(" D size %dkb(%d line), ", pdcache_size / 1024, mips_pdcache_linesize);
    printf("%s", way_text(mips_pdcache_ways));
    if (mips_sdcache_size != 0) {
        if (company == MIPS_COMPANY_CAVIUM) {
            printf("        L2 Cache: Size %dkb, %d way\n", mips_sdcache_size / 1024,
                   mips_sdcache_ways);
        } else if (company == MIPS_COMPANY_BRCM && is_xlp(prid)) {
            printf("        L2 Cache: Size %dkb(%d line), %d way\n", mips_sdcache_size / 1024,
                   mips_pdcache_linesize, mips_sdcache_ways);
        } else if (company == MIPS_COMPANY_BRCM) {
            printf("        L2 Cache: Size %dkb, eight way\n", mips_sdcache_size / 1024);
        } else {
            printf("        L2 Cache: Size %dkb, direct mapped\n", mips_sdcache_size / 1024);
        }
    }
    return 0;
}

kobj_method cpu_methods[] = {
    KOBJMETHOD(DEVICE_IDENTIFY, cpu_identify),
    KOBJMETHOD(DEVICE_PROBE, cpu_probe),
    KOBJMETHOD(DEVICE_ATTACH, cpu_attach),
    KOBJMETHOD_END,
};

} // namespace

DEFINE_CLASS_N("cpu", cpu_driver, cpu_methods, 1, nullptr);
constinit devclass_t cpu_devclass = nullptr;
DRIVER_MODULE(cpu, mainbus, cpu_driver, cpu_devclass, nullptr, nullptr);

} // namespace torva
