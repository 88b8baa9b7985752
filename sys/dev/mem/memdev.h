// The memory devices' nodes: "mem" (physical memory, minor 0) and "kmem" (kernel virtual
// memory, minor 1), made by the memory module at start-up; their transfers are the machine
// layer's (sys/mips/mips/mem.h).
#pragma once

#include "sys/sys/conf.h"
#include "sys/sys/module.h"

namespace torva {

// The group that owns the nodes.
inline constexpr uint32_t GID_KMEM = 2;

extern cdevsw mem_cdevsw;

// Opening for reading always succeeds; for writing the security level must not exceed 0.
int memopen(cdev *dev, int oflags, int devtype, thread *td);
// Load makes the nodes, unload destroys them, shutdown does nothing; other events EOPNOTSUPP.
int mem_modevent(module_t mod, int type, void *data);

} // namespace torva
