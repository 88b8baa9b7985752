// Device configuration at start-up (start-up records of the configuration phase) and the
// machine layer's drivers: mainbus, the root of the machine's devices, and the cpu device.
#pragma once

#include "sys/sys/bus.h"

namespace torva {

void configure_start();
void configure();
void configure_finish();

struct resource;
resource *mainbus_alloc_resource(device_t bus, device_t child, int type, int *rid,
                                 uint32_t start, uint32_t end, uint32_t count, uint32_t flags);

extern driver_t mainbus_driver;
extern driver_t cpu_driver;
extern devclass_t mainbus_devclass;
extern devclass_t cpu_devclass;

// Resource types of mainbus.
inline constexpr int SYS_RES_IRQ = 1;
inline constexpr int SYS_RES_DRQ = 2;
inline constexpr int SYS_RES_MEMORY = 3;
inline constexpr int SYS_RES_IOPORT = 4;

} // namespace torva
