// Boot parameters. The machine start-up calls init_param1 and init_param2 before the start-up
// records run (the boot loader's environment is readable by then), kmeminit calls init_param3.
// Every value starts at its default, then its tunable wins; a derived value uses the adjusted
// inputs, and a clamp that follows a tunable bounds the tunable too.
#include "sys/kern/subr_param.h"

#include "sys/libkern/strtonum.h"
#include "sys/mips/platform/tvkvqnle/tvkvqnle_platform.h"
#include "sys/sys/kenv.h"
#include "sys/sys/kernel.h"
#include "sys/sys/sysctl.h"
#include "sys/vm/vm_kern.h"
#include "sys/vm/vm_page.h"

namespace torva {

namespace {

constexpr int HZ = 1000;
constexpr int MAXUSERS = 16;
constexpr int MAXFILES = 2500;
constexpr int32_t MiB = 1024 * 1024;
constexpr uint32_t PIPE_KVA_MIN = 512 * 1024;

} // namespace

constinit int tick = 0;
constinit int32_t maxswzone = 0;
constinit int32_t maxbcache = 0;
constinit uint32_t maxtsiz = 0;
constinit int32_t dfldsiz = 0;
constinit int32_t maxdsiz = 0;
constinit int32_t dflssiz = 0;
constinit int32_t maxssiz = 0;
constinit int32_t sgrowsiz = 0;

constinit int maxusers = 0;
constinit int maxproc = 0;
constinit int maxprocperuid = 0;
constinit int maxfiles = 0;
constinit int maxfilesperproc = 0;
constinit int nbuf = 0;
constinit int ncallout = 0;
constinit int lockable_mem_ratio = 0;

constinit uint32_t maxpipekva = 0;

constinit int32_t hw_512binstalledmem = 0;

SYSCTL_DECL(_hw);
SYSCTL_INT(_hw, OID_AUTO, 512binstalledmem, CTLFLAG_RD, &hw_512binstalledmem, 0,
           "Installed RAM of System");

void init_param1()
{
    hz = HZ;
    getenv_int("kern.hz", &hz);
    if (hz < 1) {
        // The tick length divides by the rate.
        hz = HZ;
    }
    tick = 1000000 / hz;

    maxswzone = 0;
    getenv_long("kern.maxswzone", &maxswzone);
    maxbcache = 0;
    getenv_long("kern.maxbcache", &maxbcache);

    maxtsiz = 128 * MiB;
    getenv_ulong("kern.maxtsiz", &maxtsiz);
    dfldsiz = 128 * MiB;
    getenv_int("kern.dfldsiz", &dfldsiz);
    maxdsiz = 640 * MiB;
    getenv_int("kern.maxdsiz", &maxdsiz);
    dflssiz = 8 * MiB;
    getenv_int("kern.dflssiz", &dflssiz);
    maxssiz = 64 * MiB;
    getenv_int("kern.maxssiz", &maxssiz);
    sgrowsiz = 128 * 1024;
    getenv_int("kern.sgrowsiz", &sgrowsiz);
}

void init_param2(int physpages)
{
    maxusers = MAXUSERS;
    getenv_int("kern.maxusers", &maxusers);
    if (maxusers == 0) {
        maxusers = physpages / 512;
        if (maxusers < 32) {
            maxusers = 32;
        }
        if (maxusers > 384) {
            maxusers = 384;
        }
    }

    maxproc = 20 + 16 * maxusers;
    getenv_int("kern.maxproc", &maxproc);
    if (maxproc > physpages / 12) {
        maxproc = physpages / 12;
    }

    maxfiles = MAXFILES;
    getenv_int("kern.maxfiles", &maxfiles);
    maxprocperuid = (maxproc * 9) / 10;
    maxfilesperproc = maxfiles;

    nbuf = 0;
    getenv_int("kern.nbuf", &nbuf);
    ncallout = maxproc + maxfiles + 16;
    getenv_int("kern.ncallout", &ncallout);
    lockable_mem_ratio = 3;
    getenv_int("kern.lockable_mem_ratio", &lockable_mem_ratio);
}

void init_param3(int32_t kmempages)
{
    maxpipekva = static_cast<uint32_t>(kmempages / 20) * PAGE_SIZE;
    if (maxpipekva < PIPE_KVA_MIN) {
        maxpipekva = PIPE_KVA_MIN;
    }
    getenv_ulong("kern.ipc.maxpipekva", &maxpipekva);
}

void torva_mach_setup()
{
    uint64_t bytes = 0;
    char *env = getenv("smbios.memory.enabled");
    if (env != nullptr) {
        bytes = static_cast<uint64_t>(strtoul(env, nullptr, 10)) * 1024;
        freeenv(env);
    }
    if (bytes >= static_cast<uint64_t>(cnt.v_free_count) * PAGE_SIZE) {
        hw_512binstalledmem = static_cast<int32_t>(static_cast<uint32_t>(bytes / 512));
    } else if (platform_sysctl_hw_512bmem != 0) {
        hw_512binstalledmem = static_cast<int32_t>(platform_sysctl_hw_512bmem);
    } else {
        hw_512binstalledmem = static_cast<int32_t>(Maxmem * 8);
    }
}
SYSINIT(torva_mach_setup, SI_SUB_CPU, SI_ORDER_ANY, torva_mach_setup, nullptr);

} // namespace torva
