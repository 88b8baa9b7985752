// Memory of the machine: DRAM, and the kernel's 32-bit address space as a 4 GB host window.
//
// A kernel virtual address is a 32-bit value; its host pointer is the window's base plus the
// address. In the window, the cached (0x80000000) and uncached (0xa0000000) direct segments both
// show the first 512 MB of DRAM; pages of the mapped kernel segment (from 0xc0000000) show the
// DRAM pages the kernel's physical map enters there; everything else, user space included, is
// inaccessible (user memory is reached only through the TLB and the page tables).
#pragma once

#include <cstddef>
#include <cstdint>

namespace hw {

inline constexpr uint32_t PAGE_BYTES = 4096;
inline constexpr uint32_t KSEG0_BASE = 0x80000000;
inline constexpr uint32_t KSEG1_BASE = 0xa0000000;
inline constexpr uint32_t KSEG2_BASE = 0xc0000000;
inline constexpr uint32_t DIRECT_SEGMENT_BYTES = 0x20000000; // 512 MB
// The core-local scratch memory at the top of the address space is never mapped.
inline constexpr uint32_t KSEG_MAP_LIMIT = 0xffffc000;

// True while a booted machine's memory exists.
bool memory_present();
// The size of DRAM in bytes.
uint64_t dram_size();

// The host pointer of a kernel virtual address (only mapped addresses may be touched).
void *kva_to_host(uint32_t kva);
// True when the pointer lies in the window.
bool in_window(const void *p);
// The kernel virtual address of a pointer into the window; panics for any other pointer.
uint32_t host_to_kva(const void *p);
// The physical address behind a kernel virtual address of a direct segment or of a mapped
// kernel-segment page; panics for a user address or an unmapped page.
uint64_t kva_to_phys(uint32_t kva);
// True when a mapped kernel-segment page backs the address.
bool kseg_mapped(uint32_t kva);
// Physical addresses of DRAM: DRAM's own offsets (all of it, also above 512 MB), and the second
// 256 MB of DRAM again at SECOND_256_BASE and right above DRAM, where the processor's memory
// controller shows it to the kernel (the place depends on the processor class).
inline constexpr uint64_t SECOND_256_BASE = 0x410000000ull;
inline constexpr uint64_t SECOND_256_BYTES = 0x10000000ull;
// The offset in DRAM of the physical range [pa, pa + bytes); panics when the range is not DRAM.
uint64_t dram_offset(uint64_t pa, uint64_t bytes);
// The host pointer of a physical address of DRAM; panics outside DRAM.
void *phys_to_host(uint64_t pa);

// Maps `pages` consecutive DRAM pages from physical address pa at kernel-segment address kva
// (both page-aligned), replacing what was mapped there. Contiguous runs share one host mapping.
// Panics outside the kernel segment or DRAM, or when the host refuses another mapping.
void kseg_map(uint32_t kva, uint64_t pa, uint32_t pages);
// Makes the pages inaccessible again.
void kseg_unmap(uint32_t kva, uint32_t pages);

// Devices on the processor's 32-bit physical bus outside DRAM (boot-bus chips in the I/O hole
// below 512 MB), reached through the uncached direct segment. A model registers the physical
// range it answers; each access reaches it whole, in the width the kernel used, bytes in memory
// order.
struct bus_device {
    uint32_t base; // physical address
    uint32_t size;
    void (*read)(void *ctx, uint32_t offset, void *bytes, unsigned width);
    void (*write)(void *ctx, uint32_t offset, const void *bytes, unsigned width);
    void *ctx;
};
// Adds a device, replacing one registered at the same base; panics on any other overlap.
void bus_register_device(const bus_device &dev);
// One access of width 1, 2, 4 or 8 bytes at an address of the uncached direct segment: the
// access of the device registered there, else of memory.
void uncached_read(uint32_t kva, void *bytes, unsigned width);
void uncached_write(uint32_t kva, const void *bytes, unsigned width);

} // namespace hw
