// The glue between processes and virtual memory: the swapper, the address-space work of fork and
// of reaping, threads' kernel stacks, wiring of user buffers and access checks of ranges.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sys/mips/mips/pmap.h" // VM_PROT_*

namespace torva {

struct proc;
struct thread;
struct vm_object;
struct sf_buf;

// Kernel stacks: fewer than 2 pages asked for gives this many, and never more than the most.
inline constexpr int KSTACK_MIN_PAGES = 4;
inline constexpr int KSTACK_MAX_PAGES = 32;

// Whether the running process may access [addr, addr + len) as prot (VM_PROT_READ,
// VM_PROT_WRITE) asks: the board's hook first, then the process's map. Nothing is faulted in.
bool useracc(const void *addr, size_t len, int prot);
// Whether the kernel map allows prot over [addr, addr + len).
bool kernacc(uint32_t addr, size_t len, int prot);
// The board's hook that useracc asks first; a non-zero answer grants the access.
using platform_useracc_fn = int(const void *addr, size_t len, int prot);
extern platform_useracc_fn *platform_useracc;

// Wires [addr, addr + len) of the running process: 0, EINVAL (the range wraps), ENOMEM (more
// pages than may be wired, or over the locked-memory limit) or EFAULT (the wiring failed).
// Wired words can be read and written with sched_lock held (fuword_wired, suword_wired in
// sys/mips/mips/support.h). vsunlock releases the wiring.
int vslock(void *addr, size_t len);
void vsunlock(void *addr, size_t len);

// The swapper: process 0's loop from the end of start-up on; never returns. Processes are never
// swapped out, so it sleeps until kick_proc0 wakes it.
[[noreturn]] void scheduler(void *dummy);
// Wakes the swapper, or asks it to look again when it is awake (sched_lock held).
void kick_proc0();
// Brings a process into memory: a process that is not there is a fatal error.
void faultin(proc *p);
// Process 0's first stack, data and resident-size limits.
void vm_init_limits(void *p);

// The child's address space and machine state at fork (flags: RF*); without RFPROC the caller's
// own address space is made private unless RFMEM is given.
void vm_forkproc(thread *td, proc *p2, thread *td2, int flags);
// The address space of a reaped process goes.
void vm_waitproc(proc *p);

// Kernel stacks of threads: pages (see above) in a default object, mapped on an even page.
void vm_thread_new(thread *td, int pages);
void vm_thread_dispose(thread *td);
// An alternate stack replaces the thread's usual one, which the dispose puts back.
void vm_thread_new_altkstack(thread *td, int pages);
void vm_thread_dispose_altkstack(thread *td);
// The stack's pages released (dirty, unwired, still in their object) and brought back.
void vm_thread_swapout(thread *td);
void vm_thread_swapin(thread *td);

// One page of an executable's object mapped for the running thread (pinned to its CPU until the
// unmap); null when the page cannot be read.
sf_buf *vm_imgact_map_page(vm_object *object, uint64_t offset);
void vm_imgact_unmap_page(sf_buf *sf);

} // namespace torva
