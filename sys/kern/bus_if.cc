// The bus interface's method descriptors and their defaults.
#include "sys/sys/bus_if.h"

#include "sys/sys/rman.h"

namespace torva {

namespace {
void null_child(device_t, device_t) {}
int null_ivar_read(device_t, device_t, int, uintptr_t *)
{
    return ENOENT;
}
int null_ivar_write(device_t, device_t, int, uintptr_t)
{
    return ENOENT;
}
// The caller's buffer starts as an empty string: a bus with nothing to say leaves it so.
int null_string(device_t, device_t, char *, size_t)
{
    return 0;
}
void null_delete_resource(device_t, device_t, int, int) {}
void null_hinted_child(device_t, const char *, int) {}
} // namespace

KOBJ_METHOD_DEFINE(BUS_PRINT_CHILD, bus_generic_print_child);
KOBJ_METHOD_DEFINE(BUS_PROBE_NOMATCH, null_child);
KOBJ_METHOD_DEFINE(BUS_READ_IVAR, null_ivar_read);
KOBJ_METHOD_DEFINE(BUS_WRITE_IVAR, null_ivar_write);
KOBJ_METHOD_DEFINE(BUS_CHILD_DETACHED, null_child);
KOBJ_METHOD_DEFINE(BUS_DRIVER_ADDED, bus_generic_driver_added);
KOBJ_METHOD_DEFINE_ERROR(BUS_ADD_CHILD);
KOBJ_METHOD_DEFINE_ERROR(BUS_ALLOC_RESOURCE);
KOBJ_METHOD_DEFINE_ERROR(BUS_ACTIVATE_RESOURCE);
KOBJ_METHOD_DEFINE_ERROR(BUS_DEACTIVATE_RESOURCE);
KOBJ_METHOD_DEFINE_ERROR(BUS_RELEASE_RESOURCE);
KOBJ_METHOD_DEFINE_ERROR(BUS_SETUP_INTR);
KOBJ_METHOD_DEFINE_ERROR(BUS_TEARDOWN_INTR);
KOBJ_METHOD_DEFINE_ERROR(BUS_SET_RESOURCE);
KOBJ_METHOD_DEFINE_ERROR(BUS_GET_RESOURCE);
KOBJ_METHOD_DEFINE(BUS_DELETE_RESOURCE, null_delete_resource);
KOBJ_METHOD_DEFINE(BUS_GET_RESOURCE_LIST, bus_generic_get_resource_list);
KOBJ_METHOD_DEFINE(BUS_CHILD_PRESENT, bus_generic_child_present);
KOBJ_METHOD_DEFINE(BUS_CHILD_PNPINFO_STR, null_string);
KOBJ_METHOD_DEFINE(BUS_CHILD_LOCATION_STR, null_string);
KOBJ_METHOD_DEFINE_ERROR(BUS_BIND_INTR);
KOBJ_METHOD_DEFINE_ERROR(BUS_CONFIG_INTR);
KOBJ_METHOD_DEFINE_ERROR(BUS_DESCRIBE_INTR);
KOBJ_METHOD_DEFINE(BUS_HINTED_CHILD, null_hinted_child);
KOBJ_METHOD_DEFINE(BUS_GET_DMA_TAG, bus_generic_get_dma_tag);

} // namespace torva
