// Operations on the running processor: spin-lock sections, interrupt enable and masks, the
// software interrupts, the watch registers, idle, halt and reset, the cycle counter and the
// configuration registers.
#pragma once

#include <cstdint>

namespace torva {

struct thread;
struct trapframe;

// Spin-lock sections: interrupts are disabled at the outermost level and the enable bit they had
// is restored when the last section ends. The nesting counts on the thread.
void spinlock_enter();
void spinlock_exit();

// Status.IE: clear or set it and return its previous value (0 or 1); restoreintr writes only when
// the bit differs.
uint32_t disableintr();
uint32_t enableintr();
void restoreintr(uint32_t bit);
// A set bit in mask blocks that line: IM = ~mask within 0xff00. Returns the new Status.
uint32_t set_intr_mask(uint32_t mask);
uint32_t get_intr_mask();
uint32_t getsr();
uint32_t setsr(uint32_t value);

// Software interrupts 0 and 1 (Cause bits 0x100 and 0x200); each returns the new Cause.
uint32_t setsoftintr0();
uint32_t clearsoftintr0();
uint32_t setsoftintr1();
uint32_t clearsoftintr1();

uint32_t mips_cp0_config1_read();
uint32_t mips_cp0_config2_read();
uint32_t mips_cp0_config4_read();

// The Count register: a cheap sample of changing state.
uint32_t get_cyclecount();
// The processor clock rate in Hz.
int cpu_est_clockrate(int cpu, uint64_t *rate);

// Sets the wired count, then flushes count TLB entries.
void mips_init_tlb(unsigned wired, unsigned count);

// Waits for an interrupt; interrupts must be enabled.
void cpu_idle();
[[noreturn]] void cpu_halt();
[[noreturn]] void cpu_reset();

// The debugger's register set: words 2 and 3 are the watch-low value (high and low half), word 4
// the watch-high word.
struct dbreg {
    uint32_t dr[5];
};
int fill_dbregs(thread *td, dbreg *regs);
int set_dbregs(thread *td, dbreg *regs);
int reset_dbregs();

// The watch exception hook of the trap handler: never handles it.
int rm7k_watchintr(trapframe *frame);

struct sysarch_args {
    int32_t op;
    uint32_t parms; // user address
};
// The architecture-specific system call: not supported.
int sysarch(thread *td, sysarch_args *uap);

// Per CPU: the performance-counter selection and the 64-bit counter as two words, low then high.
extern uint32_t perfcnt_select[];
extern uint32_t perfcnt_count[][2];

// A user thread's performance-counter request: operation in a0, argument in a1.
int rm7k_perfcntr(trapframe *frame);

} // namespace torva
