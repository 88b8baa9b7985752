// The device interface's method descriptors and their defaults.
#include "sys/sys/device_if.h"

namespace torva {

namespace {
void null_identify(driver_t *, device_t) {}
int null_zero(device_t)
{
    return 0;
}
} // namespace

KOBJ_METHOD_DEFINE_ERROR(DEVICE_PROBE);
KOBJ_METHOD_DEFINE(DEVICE_IDENTIFY, null_identify);
KOBJ_METHOD_DEFINE_ERROR(DEVICE_ATTACH);
KOBJ_METHOD_DEFINE_ERROR(DEVICE_DETACH);
KOBJ_METHOD_DEFINE(DEVICE_SHUTDOWN, null_zero);
KOBJ_METHOD_DEFINE(DEVICE_SUSPEND, null_zero);
KOBJ_METHOD_DEFINE(DEVICE_RESUME, null_zero);
KOBJ_METHOD_DEFINE(DEVICE_QUIESCE, null_zero);

} // namespace torva
