// The device interface: what every driver implements. Described once in the kobj interface
// format; the descriptors and their defaults live in sys/kern/device_if.cc.
//
//   probe      0: exact match; negative: a match of that priority (the greater wins); positive:
//              an error, the driver does not take the device          default: ENXIO
//   identify   (static, on the driver's class) adds the devices the driver finds on a bus
//                                                                     default: nothing
//   attach, detach                                                    default: ENXIO
//   shutdown, suspend, resume, quiesce                                default: 0
#pragma once

#include "sys/sys/bus.h"

namespace torva {

KOBJ_INTERFACE_METHOD(DEVICE_PROBE, int, (device_t dev), dev, (dev))
KOBJ_INTERFACE_STATIC_METHOD(DEVICE_IDENTIFY, void, (driver_t * driver, device_t parent), driver,
                             (driver, parent))
KOBJ_INTERFACE_METHOD(DEVICE_ATTACH, int, (device_t dev), dev, (dev))
KOBJ_INTERFACE_METHOD(DEVICE_DETACH, int, (device_t dev), dev, (dev))
KOBJ_INTERFACE_METHOD(DEVICE_SHUTDOWN, int, (device_t dev), dev, (dev))
KOBJ_INTERFACE_METHOD(DEVICE_SUSPEND, int, (device_t dev), dev, (dev))
KOBJ_INTERFACE_METHOD(DEVICE_RESUME, int, (device_t dev), dev, (dev))
KOBJ_INTERFACE_METHOD(DEVICE_QUIESCE, int, (device_t dev), dev, (dev))

} // namespace torva
