// The machine part of the memory devices: reads and writes of physical memory (minor 0) and of
// kernel virtual memory (minor 1), and the physical mapping of minor 0.
#pragma once

#include <cstdint>

namespace torva {

struct cdev;
struct uio;

inline constexpr int MEM_MINOR_PHYS = 0; // "mem"
inline constexpr int MEM_MINOR_KMEM = 1; // "kmem"

// Moves the request between the caller's vectors and memory at the request's offset: 0, or
// EFAULT for an address out of range, unmapped, or a bad caller buffer.
int memrw(cdev *dev, uio *uio, int flags);
// Minor 0: the physical address of the offset, and 0; other minors -1.
int memmmap(cdev *dev, uint32_t offset, uint64_t *paddr, int nprot);
// Prepares the memory devices before their nodes exist (nothing to do here).
void dev_mem_md_init();

} // namespace torva
