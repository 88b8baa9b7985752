// Coprocessor 0 of the running CPU: the system-control registers, the TLB instructions and the
// idle wait, as the processor's mfc0/mtc0/dmfc0/dmtc0, tlbp/tlbr/tlbwi/tlbwr and wait
// instructions offer them. Every operation acts on the CPU that runs the caller.
//
// Registers keep their reset values and write masks: read-only bits ignore writes, Count and
// Compare follow the model clock, a write of Compare clears the timer interrupt, and a write of
// Status or Cause that leaves an interrupt pending, unmasked and enabled takes it at once.
#pragma once

#include <cstdint>

namespace hw {

// Register numbers (the select is the second argument of every access).
enum cp0_reg : unsigned {
    CP0_INDEX = 0,
    CP0_RANDOM = 1,
    CP0_ENTRYLO0 = 2,
    CP0_ENTRYLO1 = 3,
    CP0_PAGEMASK = 5,
    CP0_WIRED = 6,
    CP0_BADVADDR = 8,
    CP0_COUNT = 9,
    CP0_ENTRYHI = 10,
    CP0_COMPARE = 11,
    CP0_STATUS = 12,
    CP0_CAUSE = 13,
    CP0_EPC = 14,
    CP0_PRID = 15,    // select 0; EBase is select 1
    CP0_CONFIG = 16,  // selects 0 to 4
    CP0_WATCHLO = 18, // selects 0 and 1
    CP0_WATCHHI = 19, // selects 0 and 1
    CP0_PERFCTL = 22,
    CP0_PERFCNT = 25,
    CP0_CACHEERR = 27, // select 0 instruction cache, 1 data cache
    CP0_ERROREPC = 30,
};
inline constexpr unsigned CP0_SEL_EBASE = 1;

// Status bits.
inline constexpr uint32_t SR_IE = 0x00000001;
inline constexpr uint32_t SR_EXL = 0x00000002;
inline constexpr uint32_t SR_ERL = 0x00000004;
inline constexpr uint32_t SR_KSU_MASK = 0x00000018;
inline constexpr uint32_t SR_KSU_USER = 0x00000010;
inline constexpr uint32_t SR_INT_MASK = 0x0000ff00;
inline constexpr uint32_t SR_IM7 = 0x00008000; // unmasks the timer line
inline constexpr uint32_t SR_NMI = 0x00080000;
inline constexpr uint32_t SR_SR = 0x00100000;
inline constexpr uint32_t SR_BEV = 0x00400000;
inline constexpr uint32_t SR_PX = 0x00800000;
inline constexpr uint32_t SR_CU0 = 0x10000000;
inline constexpr uint32_t SR_CU1 = 0x20000000;
inline constexpr uint32_t SR_CU2 = 0x40000000;

// Cause bits.
inline constexpr uint32_t CR_EXC_MASK = 0x0000007c;
inline constexpr uint32_t CR_SOFT_MASK = 0x00000300;
inline constexpr uint32_t CR_INT_MASK = 0x0000ff00;
inline constexpr uint32_t CR_IP7 = 0x00008000; // the Count/Compare timer
inline constexpr uint32_t CR_WP = 0x00400000;
inline constexpr uint32_t CR_IV = 0x00800000;
inline constexpr uint32_t CR_DC = 0x08000000;
inline constexpr uint32_t CR_TI = 0x40000000;
inline constexpr uint32_t CR_BD = 0x80000000;

// Index bits.
inline constexpr uint32_t INDEX_P = 0x80000000;

uint32_t mfc0(unsigned reg, unsigned sel = 0);
void mtc0(unsigned reg, unsigned sel, uint32_t value);
inline void mtc0(unsigned reg, uint32_t value)
{
    mtc0(reg, 0, value);
}
// 64-bit accesses: EPC, ErrorEPC, BadVAddr, WatchLo and CacheErr are 64 bits wide; the 32-bit
// registers read sign-extended and take the low 32 bits of a write.
uint64_t dmfc0(unsigned reg, unsigned sel = 0);
void dmtc0(unsigned reg, unsigned sel, uint64_t value);

// TLB instructions on the running CPU's TLB (through Index, Random, EntryHi, EntryLo0/1 and
// PageMask).
void tlbp();
void tlbr();
void tlbwi();
void tlbwr();

// The wait instruction: sleeps until an interrupt is pending and unmasked (Cause.IP & Status.IM);
// when interrupts are enabled the interrupt is taken before it returns. Idle CPUs sleep here
// (and let virtual time jump to the next timer event).
void cpu_wait();

// The number of TLB entries of the running CPU.
unsigned tlb_size();

// The cache instruction (op in bits 4..0: the operation and the cache) on an address. The model's
// caches are coherent, so it only counts: the running CPU's count of each op, and a reset of
// them.
void cache(unsigned op, uint32_t va);
uint64_t cache_op_count(unsigned op);
void cache_op_counts_reset();

} // namespace hw
