// The "null" device: reads find the end at once, writes take everything. It gives set-id
// programs their standard descriptors when the caller left some closed.
#include "sys/sys/conf.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/module.h"
#include "sys/sys/uio.h"

namespace torva {

namespace {

constinit cdev *nulldev = nullptr;

int null_read(cdev *, uio *, int)
{
    return 0;
}

int null_write(cdev *, uio *uio, int)
{
    uio->uio_resid = 0;
    return 0;
}

constinit cdevsw null_cdevsw = [] {
    cdevsw sw{};
    sw.d_version = D_VERSION;
    sw.d_name = "null";
    sw.d_read = null_read;
    sw.d_write = null_write;
    return sw;
}();

int null_modevent(module_t, int type, void *)
{
    switch (type) {
    case MOD_LOAD:
        nulldev = make_dev(&null_cdevsw, 2, 0, 0, 0666, "null");
        return 0;
    case MOD_UNLOAD:
        destroy_dev(nulldev);
        nulldev = nullptr;
        return 0;
    case MOD_SHUTDOWN:
        return 0;
    default:
        return EOPNOTSUPP;
    }
}

constinit moduledata_t null_mod = {"null", null_modevent, nullptr};

} // namespace

DECLARE_MODULE(null, null_mod, SI_SUB_DRIVERS, SI_ORDER_MIDDLE);

} // namespace torva
