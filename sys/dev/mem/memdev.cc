// The memory module: the nodes of the memory devices and their open rule.
#include "sys/dev/mem/memdev.h"

#include "sys/mips/mips/mem.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/proc.h"
#include "sys/sys/systm.h"
#include "sys/sys/ucred.h"
#include "sys/sys/vnode.h"

namespace torva {

namespace {

constinit cdev *memdev = nullptr;
constinit cdev *kmemdev = nullptr;

} // namespace

constinit cdevsw mem_cdevsw = {
    .d_version = D_VERSION,
    .d_flags = D_MEM | D_NEEDGIANT,
    .d_name = "mem",
    .d_open = memopen,
    .d_read = memrw,
    .d_write = memrw,
    .d_mmap = memmmap,
};

int memopen(cdev *dev, int oflags, int devtype, thread *td)
{
    (void)devtype;
    if ((oflags & FWRITE) == 0) {
        return 0;
    }
    // No executable carries the verified-execution trusted mark that would let a program write
    // physical memory at a raised security level: both nodes follow the security level.
    (void)dev;
    return securelevel_gt(td != nullptr ? td->td_ucred : nullptr, 0);
}

int mem_modevent(module_t, int type, void *)
{
    switch (type) {
    case MOD_LOAD:
        if (bootverbose != 0) {
            printf("mem: <memory>\n");
        }
        dev_mem_md_init();
        memdev = make_dev(&mem_cdevsw, MEM_MINOR_PHYS, 0, GID_KMEM, 0640, "mem");
        kmemdev = make_dev(&mem_cdevsw, MEM_MINOR_KMEM, 0, GID_KMEM, 0640, "kmem");
        return 0;
    case MOD_UNLOAD:
        destroy_dev(memdev);
        destroy_dev(kmemdev);
        memdev = nullptr;
        kmemdev = nullptr;
        return 0;
    case MOD_SHUTDOWN:
        return 0;
    default:
        return EOPNOTSUPP;
    }
}

namespace {

constinit moduledata_t mem_mod = {"mem", mem_modevent, nullptr};

} // namespace

DECLARE_MODULE(mem, mem_mod, SI_SUB_DRIVERS, SI_ORDER_MIDDLE);

} // namespace torva
