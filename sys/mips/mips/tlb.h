// The TLB routines: reading, writing, probing and invalidating entries of the running CPU's TLB,
// and its address-space id and wired count.
//
// Each routine runs with interrupts disabled (the previous state is restored on return), keeps
// EntryHi as it found it (except R4K_SetPID, whose purpose is to change it) and leaves PageMask 0.
#pragma once

#include <cstdint>

namespace torva {

// One TLB entry as the read and indexed-write routines exchange it.
struct tlb_record {
    uint32_t pagemask;
    uint32_t entryhi;
    uint32_t entrylo0;
    uint32_t entrylo1;
};

// Bits 12..8 of an EntryHi value: not part of the VPN2 nor of the ASID.
inline constexpr uint32_t TLB_HI_UNUSED = 0x00001f00;
// The software bits of a page-table entry (read-only and wired), cleared before the TLB sees it.
inline constexpr uint32_t PTE_SOFTWARE_BITS = 0xc0000000;
inline constexpr uint32_t PTE_G = 0x00000001;

// The EntryHi of slot i's invalid entry: an unmapped address unique to the slot.
inline constexpr uint32_t tlb_invalid_entryhi(unsigned i)
{
    return 0x80000000u + (i << 13);
}

void R4K_TLBWriteIndexed(unsigned index, const tlb_record *e);
void R4K_TLBRead(unsigned index, tlb_record *e);
// The index of the entry that maps entryhi, or a negative value when none does.
int R4K_TLBProbe(uint32_t entryhi);
// Enters the page-table entry for the page of entryhi in the entry that maps its pair, or in a
// random slot (whose other half then holds only the entry's global bit).
void R4K_TLBUpdate(uint32_t entryhi, uint32_t pte);
// Invalid entries in every slot from the wired count up to n - 1.
void R4K_TLBFlush(unsigned n);
// Invalidates the entry that maps entryhi, if any.
void R4K_TLBFlushAddr(uint32_t entryhi);
void R4K_TLBFlushIndex(unsigned index);
// Invalidates every entry of slots 2 to n - 1 whose odd half is not global.
void mips_TBIAP(unsigned n);
void R4K_SetPID(uint32_t asid);
uint32_t R4K_TLBGetPID();
void R4K_SetWIRED(unsigned n);
unsigned R4K_GetWIRED();

} // namespace torva
