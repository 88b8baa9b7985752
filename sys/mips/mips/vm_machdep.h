// Thread and process machine support: kernel stacks and control blocks, the first context of a
// new thread, and the context switch.
#pragma once

#include <cstdint>

#include "sys/sys/unistd.h"

namespace torva {

struct thread;
struct proc;
struct pcb;
struct trapframe;

// The Status word of a new thread's first kernel context: coprocessors 0 and 2 usable, 64-bit
// operations, every interrupt mask bit, 64-bit kernel and user addressing, interrupts off.
inline constexpr uint32_t FORK_KERNEL_SR = 0x5080ffa0;
// The Status word of a thread's first entry to user mode, before the interrupt mask bits are
// added: coprocessor 2 usable, 64-bit operations, user addressing, user mode, interrupts on
// after the return. Coprocessor 0 stays closed to user code.
inline constexpr uint32_t USER_SR = 0x408000f3;
// The kernel context Status of a thread started by cpu_set_upcall.
inline constexpr uint32_t UPCALL_KERNEL_SR = 0x508000e0;
// The interrupt mask bits given to user threads.
extern uint32_t idle_mask;

void cpu_fork(thread *td1, proc *p2, thread *td2, int flags);
void cpu_set_fork_handler(thread *td, void (*func)(void *, trapframe *), void *arg);
void cpu_thread_setup(thread *td);
void cpu_set_upcall(thread *td, thread *from);
void cpu_set_upcall_kse(thread *td, uint32_t entry, uint32_t arg, uint32_t stack_base,
                        uint32_t stack_size);
int cpu_set_user_tls(thread *td, int32_t tls);
// The registers a new program starts with: pc (and t9) at entry, sp at the stack aligned to 8,
// a0 the stack as given, a3 the process-strings address, user mode with interrupts on.
void exec_setregs(thread *td, uint32_t entry, uint32_t stack, uint32_t ps_strings);
void cpu_thread_swapin(thread *td);
void cpu_thread_exit(thread *td);
void cpu_exit(thread *td);
void cpu_thread_clean(thread *td);
void cpu_thread_swapout(thread *td);
void swi_vm(void *arg);
[[noreturn]] void cpu_throw(thread *old, thread *newtd);
void cpu_switch(thread *old, thread *newtd);
uint64_t kvtop(uint32_t va);

// The switch itself: saves the running context into old (when not null) and resumes newtd.
void mips_cpu_switch(thread *old, thread *newtd);
int savectx(pcb *p);
// The floating-point unit of the running CPU: MipsSaveCurFPState stores its registers and
// control/status word in td's frame, clears CU1 in td's saved Status and leaves the unit without
// an owner; MipsSwitchFPState stores it into old's frame (when old is not null, clearing CU1 in
// old's saved Status) and loads it from newframe, without the cause bits that would trap at once
// (those of enabled exceptions, and unimplemented operation). Both run with interrupts off and
// leave Status as they found it.
void MipsSaveCurFPState(thread *td);
void MipsSwitchFPState(thread *old, trapframe *newframe);
// The first code of a new thread.
void fork_trampoline(void *arg);
// Makes the thread's address space current on this CPU (the physical map's part of a switch).
void pmap_activate(thread *td);

// The kernel page-table entry of a kernel page (0 when the page is not mapped).
uint32_t kernel_pte(uint32_t va);

// Whether a physical address is DRAM, and whether it may be mapped cached (DRAM or the boot
// flash window): 1 or 0.
int is_physical_memory(uint64_t pa);
int is_cacheable_mem(uint64_t pa);

// Zeroes the memory the kernel's pages hold, for a FIPS-mode clean-up.
void fips_clear_memory();

} // namespace torva
