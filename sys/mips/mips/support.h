// Kernel access to user memory beyond the copies declared in sys/sys/systm.h, the fault-recovery
// table, the atomic operations the processor has no instruction for, and coprocessor-0
// accessors.
//
// User memory is reached only through the running CPU's TLB: a routine translates each page
// through it, refills a missing entry from the page tables, and enters trap for an invalid or a
// clean entry that is written. When trap cannot resolve the fault it resumes at the recovery
// routine named by the fault-recovery index of the current pcb, which gives the routine's
// error value.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sys/sys/systm.h"

namespace torva {

// The highest user address plus one.
inline constexpr uintptr_t VM_MAXUSER_ADDRESS = 0x80000000u;

// Fetch and store routines; each returns -1 on failure.
int fusword(const void *base); // 16-bit value, zero-extended
int fuisword(const void *base);
int fuibyte(const void *base);
int32_t fuiword(const void *base);
int susword(void *base, int value);
int suisword(void *base, int value);
int suibyte(void *base, int byte);
// As fusword and susword, but a missing page is never faulted in.
int fuswintr(const void *base);
int suswintr(void *base, int value);
// Replaces the word when it holds oldval: oldval when replaced; -1 when it held another value or
// on a fault.
uint32_t casuword32(void *base, uint32_t oldval, uint32_t newval);
uint32_t casuword(void *base, uint32_t oldval, uint32_t newval);
// As casuword32, but returns the value found (oldval when replaced); -1 on a fault.
int32_t casuptr(void *base, int32_t oldval, int32_t newval);
// Whether every page of the user range [base, base + len) can be read (or written): 0, or the
// error a copy would give (EFAULT). Nothing is moved.
int user_probe(const void *base, size_t len, bool write);
// A 32-bit word of user memory that vslock has wired, read or written without ever entering
// trap: a translation missing from the TLB is refilled from the page tables, and a page that is
// not resident (or, for a write, not writable) fails the access. For the scheduler, which reads
// and writes such words of the running process with sched_lock held. False on failure.
bool fuword_wired(const void *base, uint32_t *value);
bool suword_wired(void *base, uint32_t value);
// Zeroes user memory: 0 or EFAULT.
int bzero_out(void *base, size_t len);

// The recovery routines and the table that the fault-recovery index selects from.
int baderr();
int copyerr();
int fswberr();
int fswintrberr();
int ddberr();
int fusufault();
using onfault_fn = int (*)();
extern const onfault_fn onfault_table[7];
// The program address of entry index of onfault_table, as trap returns it to resume there.
int64_t onfault_pc(int index);

// The TLB refill of a user address from the page tables of the map active on this CPU: false
// when there is no page-table page for the address (the fault then goes to trap).
bool MipsDoTLBMiss(uint32_t badvaddr);
// The TLB exception of a user address taken in user mode: the refill for a missing entry, or the
// reload in place of an invalid entry whose page the page tables now hold valid (never a wired
// slot). False when the fault must go to trap.
bool tlb_user_fault_reload(uint32_t va);

// Probes of kernel addresses for the debuggers. Addresses are 32-bit kernel virtual addresses
// (the direct segments, pages of the mapped kernel segment, the kernel image); a user address is
// looked up in the running CPU's TLB and page tables. No probe ever faults: each checks the
// kernel page tables (and, for the image, its loaded segments) first.
//
// badaddr reads 1, 2 or (any other size) 4 bytes at addr: 0 when the read succeeded, 1 when it
// failed (an address not aligned for the size fails too).
int badaddr(uint32_t addr, int size);
// Reads the 32-bit word at addr (an unaligned address byte by byte). When the read fails, the
// debugger resumes at its recovery point if it is active and has one (kdb_reenter); otherwise
// kdbpeek returns 0.
uint32_t kdbpeek(uint32_t addr);
// The word at addr read through kdbpeek as the target's big-endian word (kdbpeek gives the bytes
// as they lie).
uint32_t kdbpeek_be32(uint32_t addr);
// Writes a 32-bit word likewise; a failed write changes nothing and resumes as kdbpeek does.
void kdbpoke(uint32_t addr, uint32_t value);

// Enters the debugger through trap, as the break instruction 0x0203000d does.
void breakpoint();
// The frame pointer of the calling function.
[[gnu::always_inline]] inline void *get_current_fp()
{
    return __builtin_frame_address(0);
}

// Port transfers: count bytes, halfwords or words between a buffer and one device register
// (an I/O address of the register-access path). A buffer that is not aligned for the item size
// is read and written byte by byte; nothing moves for a count of 0.
void insb(uint64_t port, void *buf, size_t count);
void insw(uint64_t port, void *buf, size_t count);
void insl(uint64_t port, void *buf, size_t count);
void outsb(uint64_t port, const void *buf, size_t count);
void outsw(uint64_t port, const void *buf, size_t count);
void outsl(uint64_t port, const void *buf, size_t count);

// Kernel memory.
void fillw(uint16_t value, uint16_t *address, size_t count);
void mem_zero_page(uint32_t va);

// Atomic operations on memory that other CPUs share.
uint32_t loadandclear(uint32_t *p);
void atomic_set_16(uint16_t *p, uint16_t v);
void atomic_clear_16(uint16_t *p, uint16_t v);
void atomic_add_16(uint16_t *p, uint16_t v);
void atomic_subtract_16(uint16_t *p, uint16_t v);
void atomic_add_8(uint8_t *p, uint8_t v);
void atomic_subtract_8(uint8_t *p, uint8_t v);
uint64_t atomic_readandclear_64(uint64_t *p);
void atomic_load_64(uint64_t *p, uint64_t *out);
void atomic_store_64(uint64_t *p, const uint64_t *in);

// Coprocessor-0 accessors.
uint64_t GetErrorPC();
uint32_t R4K_GetCOUNT();
void Mips_ClearCount();
void R4K_SetCOMPARE(uint32_t v);
uint32_t R4K_GetCOMPARE();
uint32_t rm7k_GetPerfCount();
void rm7k_SetPerfCount(uint32_t v);
void rm7k_SetPerfCtrl(uint32_t v);
uint32_t mips_cp0_status_read();
void mips_cp0_status_write(uint32_t v);

} // namespace torva
