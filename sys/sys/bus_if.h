// The bus interface: what a driver whose devices have children implements. Described once in
// the kobj interface format; the descriptors and their defaults live in sys/kern/bus_if.cc.
// Every method is called on the bus with the requesting child.
//
//   print_child            the attach line of a child           default: bus_generic_print_child
//   probe_nomatch          no driver took the child             default: nothing
//   read_ivar, write_ivar  the bus's per-child variables        default: ENOENT
//   child_detached         the child was detached               default: nothing
//   driver_added           a driver was registered              default: bus_generic_driver_added
//   add_child              a child at an order                  default: null
//   alloc_resource .. get_resource_list   resources             default: null, ENXIO, or nothing
//   setup_intr, teardown_intr, bind_intr, config_intr, describe_intr   default: ENXIO
//   child_present          1 present, 0 absent, -1 unknown      default: bus_generic_child_present
//   child_pnpinfo_str, child_location_str   the child's strings (the buffer starts empty)
//                                                               default: 0, nothing written
//   hinted_child           a child named by a hint              default: nothing
//   get_dma_tag                                                 default: bus_generic_get_dma_tag
#pragma once

#include <cstddef>

#include "sys/sys/bus.h"

namespace torva {

struct resource;
struct resource_list;

KOBJ_INTERFACE_METHOD(BUS_PRINT_CHILD, int, (device_t dev, device_t child), dev, (dev, child))
KOBJ_INTERFACE_METHOD(BUS_PROBE_NOMATCH, void, (device_t dev, device_t child), dev, (dev, child))
KOBJ_INTERFACE_METHOD(BUS_READ_IVAR, int,
                      (device_t dev, device_t child, int index, uintptr_t *result), dev,
                      (dev, child, index, result))
KOBJ_INTERFACE_METHOD(BUS_WRITE_IVAR, int, (device_t dev, device_t child, int index, uintptr_t value),
                      dev, (dev, child, index, value))
KOBJ_INTERFACE_METHOD(BUS_CHILD_DETACHED, void, (device_t dev, device_t child), dev, (dev, child))
KOBJ_INTERFACE_METHOD(BUS_DRIVER_ADDED, void, (device_t dev, driver_t *driver), dev, (dev, driver))
KOBJ_INTERFACE_METHOD(BUS_ADD_CHILD, device_t, (device_t dev, int order, const char *name, int unit),
                      dev, (dev, order, name, unit))
KOBJ_INTERFACE_METHOD(BUS_ALLOC_RESOURCE, resource *,
                      (device_t dev, device_t child, int type, int *rid, uint32_t start,
                       uint32_t end, uint32_t count, uint32_t flags),
                      dev, (dev, child, type, rid, start, end, count, flags))
KOBJ_INTERFACE_METHOD(BUS_ACTIVATE_RESOURCE, int,
                      (device_t dev, device_t child, int type, int rid, resource *r), dev,
                      (dev, child, type, rid, r))
KOBJ_INTERFACE_METHOD(BUS_DEACTIVATE_RESOURCE, int,
                      (device_t dev, device_t child, int type, int rid, resource *r), dev,
                      (dev, child, type, rid, r))
KOBJ_INTERFACE_METHOD(BUS_RELEASE_RESOURCE, int,
                      (device_t dev, device_t child, int type, int rid, resource *r), dev,
                      (dev, child, type, rid, r))
KOBJ_INTERFACE_METHOD(BUS_SETUP_INTR, int,
                      (device_t dev, device_t child, resource *irq, int flags,
                       driver_intr_t intr, void *arg, void **cookiep),
                      dev, (dev, child, irq, flags, intr, arg, cookiep))
KOBJ_INTERFACE_METHOD(BUS_TEARDOWN_INTR, int,
                      (device_t dev, device_t child, resource *irq, void *cookie), dev,
                      (dev, child, irq, cookie))
KOBJ_INTERFACE_METHOD(BUS_SET_RESOURCE, int,
                      (device_t dev, device_t child, int type, int rid, uint32_t start,
                       uint32_t count),
                      dev, (dev, child, type, rid, start, count))
KOBJ_INTERFACE_METHOD(BUS_GET_RESOURCE, int,
                      (device_t dev, device_t child, int type, int rid, uint32_t *startp,
                       uint32_t *countp),
                      dev, (dev, child, type, rid, startp, countp))
KOBJ_INTERFACE_METHOD(BUS_DELETE_RESOURCE, void, (device_t dev, device_t child, int type, int rid),
                      dev, (dev, child, type, rid))
KOBJ_INTERFACE_METHOD(BUS_GET_RESOURCE_LIST, resource_list *, (device_t dev, device_t child), dev,
                      (dev, child))
KOBJ_INTERFACE_METHOD(BUS_CHILD_PRESENT, int, (device_t dev, device_t child), dev, (dev, child))
KOBJ_INTERFACE_METHOD(BUS_CHILD_PNPINFO_STR, int,
                      (device_t dev, device_t child, char *buf, size_t buflen), dev,
                      (dev, child, buf, buflen))
KOBJ_INTERFACE_METHOD(BUS_CHILD_LOCATION_STR, int,
                      (device_t dev, device_t child, char *buf, size_t buflen), dev,
                      (dev, child, buf, buflen))
KOBJ_INTERFACE_METHOD(BUS_BIND_INTR, int, (device_t dev, device_t child, resource *irq, int cpu),
                      dev, (dev, child, irq, cpu))
KOBJ_INTERFACE_METHOD(BUS_CONFIG_INTR, int, (device_t dev, int irq, int trig, int pol), dev,
                      (dev, irq, trig, pol))
KOBJ_INTERFACE_METHOD(BUS_DESCRIBE_INTR, int,
                      (device_t dev, device_t child, resource *irq, void *cookie,
                       const char *descr),
                      dev, (dev, child, irq, cookie, descr))
KOBJ_INTERFACE_METHOD(BUS_HINTED_CHILD, void, (device_t dev, const char *dname, int dunit), dev,
                      (dev, dname, dunit))
KOBJ_INTERFACE_METHOD(BUS_GET_DMA_TAG, bus_dma_tag_t, (device_t dev, device_t child), dev,
                      (dev, child))

} // namespace torva
