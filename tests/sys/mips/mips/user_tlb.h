// User pages mapped in the TLB, for the tests that move data to and from user space on a booted
// machine: the entry bits, the ways to reach a page from both sides, and a clean start for CPU 0.
#pragma once

#include <cstdint>
#include <new>

#include "hw/cp0.h"
#include "hw/memory.h"
#include "sys/mips/mips/tlb.h"
#include "tests/sys/mips/mips/kernel_cpu.h"

namespace torva::test {

inline constexpr uint32_t PTE_DV = 0x1e;      // cached, dirty, valid
inline constexpr uint32_t PTE_CLEAN = 0x1a;   // cached, valid, not dirty
inline constexpr uint32_t PTE_INVALID = 0x18; // not valid

// The EntryLo value mapping physical address pa with the given bits.
inline uint32_t lo(uint64_t pa, uint32_t bits)
{
    return static_cast<uint32_t>(pa >> 6) | bits;
}

// The host's view of physical address pa.
inline uint8_t *phys(uint64_t pa)
{
    return static_cast<uint8_t *>(hw::phys_to_host(pa));
}

// A user virtual address as a pointer for the copy routines.
inline void *uaddr(uint32_t va)
{
    return reinterpret_cast<void *>(static_cast<uintptr_t>(va));
}

// Gives the running CPU the fresh record and thread cpu, and empties the TLB with nothing wired,
// ready for the test's own user mappings.
inline void start_with_empty_tlb(kernel_cpu &cpu)
{
    // The records hold locks, which are not copied: made afresh in place.
    cpu.~kernel_cpu();
    new (&cpu) kernel_cpu{};
    cpu.install();
    R4K_SetWIRED(0);
    R4K_TLBFlush(hw::tlb_size());
}

} // namespace torva::test
