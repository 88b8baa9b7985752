// The simulated processors: which CPU runs the caller, its core-local scratch memory, the
// interrupt lines that device models drive, the safe points at which a CPU takes an interrupt,
// and the hook through which a taken exception enters the kernel.
//
// Each CPU is a host thread. Code running on a CPU reaches that CPU's block through the %gs
// segment, read afresh on every use: a fiber may be suspended on one CPU and resumed on another,
// so no CPU pointer may be kept across a fiber switch or a safe point.
#pragma once

#include <cstddef>
#include <cstdint>

namespace hw {

inline constexpr unsigned MAX_CPUS = 12;

// Words of core-local scratch memory per CPU. The kernel reaches the scratch block at the fixed
// address 0xffffffffffff8000: word n of the block is the 64-bit word at that address + 8n.
inline constexpr unsigned SCRATCH_WORDS = 64;
inline constexpr uint64_t SCRATCH_VA = 0xffffffffffff8000ull;

// The block %gs points at on every CPU thread.
struct cpu_local {
    cpu_local *self; // always the block itself: %gs:0
    uint32_t index;  // the CPU number (the core number of EBase)
    uint32_t reserved;
    void *model; // the model's private CPU state
    uint64_t scratch[SCRATCH_WORDS];
};

// The running CPU's block. Only valid on a CPU thread.
inline cpu_local *local()
{
#if defined(__x86_64__)
    cpu_local *p;
    asm volatile("movq %%gs:0, %0" : "=r"(p));
    return p;
#else
#error "the machine model needs x86_64 (per-CPU data through %gs)"
#endif
}

// The running CPU's number.
inline unsigned cpu_index()
{
    return local()->index;
}

// Word of the running CPU's scratch memory at a scratch address (SCRATCH_VA + 8n); panics
// outside the block or for an address that is not 8-byte aligned.
uint64_t *scratch_word(uint64_t va);

// The word of the running CPU's scratch memory at the scratch address VA, in one load through
// %gs (the processor's load from the fixed address). The load is a compiler barrier, so that it
// is neither kept across a call (a fiber switch may move the caller to another CPU) nor moved
// before a store of the word.
template <uint64_t VA> inline uint64_t scratch_load()
{
    static_assert(VA >= SCRATCH_VA && (VA - SCRATCH_VA) % 8 == 0 &&
                      (VA - SCRATCH_VA) / 8 < SCRATCH_WORDS,
                  "not a scratch-memory word");
    uint64_t v;
    asm volatile("movq %%gs:%c1, %0"
                 : "=r"(v)
                 : "i"(offsetof(cpu_local, scratch) + (VA - SCRATCH_VA))
                 : "memory");
    return v;
}

// The user thread's TLS word, the one word of the scratch memory that user code reaches (rdhwr
// of hardware register 29): the low 32 bits of the running CPU's scratch word 0.
inline uint32_t user_tls_word()
{
    return static_cast<uint32_t>(local()->scratch[0]);
}
inline void set_user_tls_word(uint32_t v)
{
    uint64_t &w = local()->scratch[0];
    w = (w & ~uint64_t{0xffffffff}) | v;
}

// True when the caller runs on a CPU thread of a booted machine.
bool on_cpu();

// Interrupt lines: hardware lines IP2 to IP7 (Cause bits 10 to 15). A device model sets the level
// of a line of one CPU; the CPU takes the interrupt at its next safe point when the line is
// unmasked and interrupts are enabled, and a waiting CPU wakes up.
void set_interrupt_line(unsigned cpu, unsigned ip, bool level);

// Interrupts a CPU has taken on line IP<ip> since the machine booted (for tests and
// measurements; any thread may ask).
uint64_t interrupts_taken(unsigned cpu, unsigned ip);

// The spin-wait hook: every spin loop of the kernel calls it once per poll. It lets virtual time
// pass, takes a pending interrupt when interrupts are enabled, and yields the host processor
// after a bounded number of polls.
void spin_wait();

// Error exceptions, which tests raise on a CPU (the model's caches and watchdog raise none by
// themselves): a cache error, with the value the data-cache error register (CacheErr select 1)
// takes, and a non-maskable interrupt. Neither waits for Status.IE, EXL or the interrupt mask:
// the CPU takes a pending one at its next safe point (a waiting CPU wakes up for it) unless an
// error exception is in progress (Status.ERL set); the NMI goes first. Taking one sets ErrorEPC
// to the address of the interrupted code and Status.ERL (the NMI also sets Status.NMI and BEV),
// then calls the entry on the current fiber: the cache-error vector's routine, or for an NMI the
// routine the board placed at the boot location. When the entry returns, the model completes the
// eret (ERL cleared) and the interrupted code goes on; from user mode, at the instruction where
// the interpreter stopped.
void raise_cache_error(unsigned cpu, uint64_t dcache_err);
void raise_nmi(unsigned cpu);
using error_entry_fn = void (*)();
void set_cache_error_entry(error_entry_fn fn);
void set_nmi_entry(error_entry_fn fn);

// The kernel's exception entry: called on the current fiber when the CPU takes an exception,
// with the CP0 state set as the processor sets it on entry (EXL set, Cause.ExcCode, EPC). When it
// returns, the model completes the return from exception (EXL cleared).
using exception_entry_fn = void (*)();
void set_exception_entry(exception_entry_fn fn);
exception_entry_fn exception_entry();

} // namespace hw
