// Kernel addresses of the host image.
//
// Kernel text and data live in host memory, not in the modelled DRAM. Where the kernel must show
// or keep a 32-bit kernel address of such an object (symbol tables, backtraces, dumps, in-memory
// records with 32-bit address words), the image appears at a fixed range of the mapped kernel
// segment: IMAGE_KVA_BASE plus the object's offset in the host image.
#pragma once

#include <cstdint>

namespace hw {

inline constexpr uint32_t IMAGE_KVA_BASE = 0xf0000000;

// Where the kernel stands in DRAM for the boot loader and the memory map: linked at
// IMAGE_ENTRY_KVA (its entry point, in the direct-mapped segment) and ending at IMAGE_END_KVA
// (its `end`); the boot loader places its own files from there.
inline constexpr uint32_t IMAGE_ENTRY_KVA = 0x801000c0;
inline constexpr uint32_t IMAGE_END_KVA = 0x80800000;
inline constexpr uint32_t IMAGE_KVA_LIMIT = 0xffbfffff;

// The kernel address of a host-image object; panics for a pointer outside the image.
uint32_t image_kva(const void *p);
// The host pointer of an image kernel address; panics for an address outside the image.
void *image_ptr(uint32_t kva);
// The kernel address just past the host image (clipped to the range).
uint32_t image_kva_end();
// True when the pointer lies in the host image.
bool in_image(const void *p);
// True when every byte of the image kernel addresses [kva, kva + len) lies in a loaded segment of
// the host image that allows the access (reading, or writing when write is set).
bool image_accessible(uint32_t kva, uint32_t len, bool write);

// The kernel address of any kernel object: in the window (DRAM, mapped kernel pages) or in the
// host image; panics for any other pointer.
uint32_t kernel_kva(const void *p);
// The host pointer of such an address: a mapped window address when one backs it, else an image
// address.
void *kernel_ptr(uint32_t kva);

} // namespace hw
