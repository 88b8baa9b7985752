// The trap handler: every exception that is not an interrupt or a TLB refill reaches trap.
#pragma once

#include <cstdint>

namespace torva {

struct trapframe;
struct timeval;

// Exception codes (Cause bits 6..2) and the user-mode flag of a trap type.
enum : int {
    T_INT = 0,
    T_TLB_MOD = 1,
    T_TLB_LD_MISS = 2,
    T_TLB_ST_MISS = 3,
    T_ADDR_ERR_LD = 4,
    T_ADDR_ERR_ST = 5,
    T_BUS_ERR_IFETCH = 6,
    T_BUS_ERR_LD_ST = 7,
    T_SYSCALL = 8,
    T_BREAK = 9,
    T_RES_INST = 10,
    T_COP_UNUSABLE = 11,
    T_OVFLOW = 12,
    T_TRAP = 13,
    T_VCEI = 14,
    T_FPE = 15,
    T_WATCH = 23,
    T_VCED = 31,
    T_USER = 0x20,
};

struct thread;

// Settings: address errors offered to the unaligned-access emulation; the debugger entered
// before a process gets SIGSEGV or SIGBUS from a fault.
extern int allow_unaligned_acc;
extern int debugger_on_process_crash;
// The board's hook called with the frame and type of a fatal trap (null: none).
using re_dump_fn = void (*)(trapframe *frame, int type);
extern re_dump_fn re_dump_on_exception;
// The frame of the last fatal trap, valid once exception_trapframe_set is 1.
extern trapframe exception_trapframe;
extern int exception_trapframe_set;
// The names of the exception codes in the fatal-trap report.
extern const char *const trap_type[32];

// Handles the exception described by the frame, called with interrupts disabled; returns the
// program address at which the interrupted code resumes.
int64_t trap(trapframe *frame);

// Logs a user fault: who faulted where, then the registers and the instruction words at pc.
// Rate-limited; the registers and instruction words go to the console only while unprivileged
// users may read the message buffer.
void log_bad_page_fault(const char *msg, trapframe *frame, int type);
// When log_bad_page_fault last logged (at most once a second).
extern timeval bad_page_fault_last;

// The address of the instruction that runs after the branch at pc (its delay slot executed):
// the target of a taken branch, pc + 8 past one not taken, pc + 4 after a non-branch. The
// instruction is read from insn_addr when nonzero, else from pc; fcsr gives the floating-point
// condition bit.
uint32_t MipsEmulateBranch(trapframe *frame, uint32_t pc, uint32_t fcsr, uint32_t insn_addr);
// The same for a given instruction word (0: read as MipsEmulateBranch reads it); *call, when
// call is not null, is set to 1 for jal and jalr, else 0.
uint32_t _MipsEmulateBranch(trapframe *frame, uint32_t pc, uint32_t fcsr, uint32_t insn_addr,
                            uint32_t insn, int *call);

// Completes a load or store at BadVAddr that raised an address error because the address was not
// aligned, and moves pc past it; returns the index of the operation (1 lhu, 2 lh, 3 lwu, 4 lw,
// 5 ld, 6 sh, 7 sw, 8 sd) or 0 when it cannot (an instruction fetch, another instruction, or a
// copy that fails). kind (1 load, 2 store) matters only for the kernel's own user-memory
// accessors, which have no instruction to decode: their access is accepted (word index) with pc
// left where it was, and they move the bytes themselves.
int emulate_unaligned_access(trapframe *frame, int kind);
// Emulation attempts, and whether each completed one is logged.
extern int32_t unaligned_access_count;
extern int log_unaligned_acc;

// The asynchronous trap: work pending for the thread on its way back to user mode (thread flags
// TDF_ASTPENDING or TDF_NEEDRESCHED), ending with userret.
void ast(trapframe *frame);
// The last checks before user code runs again; oticks are the thread's system ticks at entry.
void userret(thread *td, trapframe *frame, uint64_t oticks);

} // namespace torva
