// The machine half of signals, user contexts and register sets: the signal frame on the user
// stack and its trampoline, the return from a handler, machine contexts, and the registers the
// debugger interfaces read and write. User code is 32-bit; the thread's frame keeps 64-bit words.
#pragma once

#include <cstdint>

#include "sys/sys/edge.h"
#include "sys/sys/signal.h"

namespace torva {

struct thread;
struct trapframe;
struct pcb;

// The magic in register slot 0 of the machine context of a signal frame.
inline constexpr uint32_t UCONTEXT_MAGIC = 0xacedbade;
// The machine context's length word.
inline constexpr uint32_t MCONTEXT_LEN = 320;
// The top of the trampoline: the process-strings record.
inline constexpr uint32_t SIGCODE_TOP = 0x3fffeff0;

// A machine context (user-visible).
struct mcontext_t {
    be32 mc_onstack; // on the alternate signal stack
    be32 mc_pc;
    be32 mc_regs[32]; // low halves; slot 0 carries UCONTEXT_MAGIC in a signal frame
    be32 mc_unused0;
    be32 mc_mullo;
    be32 mc_mulhi;
    be32 mc_fpused;     // 0 or 1
    be32 mc_fpregs[33]; // 32 floating-point registers, then the control/status word
    be32 mc_unused1;
    be32 mc_badvaddr;
    be32 mc_len; // MCONTEXT_LEN
    be32 mc_spare[6];
};
EDGE_RECORD(mcontext_t, 320);
EDGE_OFFSET(mcontext_t, mc_regs, 8);
EDGE_OFFSET(mcontext_t, mc_mullo, 140);
EDGE_OFFSET(mcontext_t, mc_fpused, 148);
EDGE_OFFSET(mcontext_t, mc_fpregs, 152);
EDGE_OFFSET(mcontext_t, mc_badvaddr, 288);
EDGE_OFFSET(mcontext_t, mc_len, 292);

// The user context of a signal frame: what sigreturn reads back.
struct ucontext_t {
    user_sigset uc_sigmask;
    mcontext_t uc_mcontext;
    be32 uc_unused;
    user_stack uc_stack;
};
EDGE_RECORD(ucontext_t, 352);
inline constexpr uint32_t UCONTEXT_COPY_LEN = 372; // with the 20 bytes that follow in the frame

// The signal information handed to a handler that asks for it.
// (Field names without the usual prefix: the host's C library defines those as macros.)
struct siginfo_t {
    be32 signo;
    be32 err;
    be32 code;
    be32 pid;
    be32 uid;
    be32 status;
    be32 addr;
    be32 value;
    be32 spare[10];
};
EDGE_RECORD(siginfo_t, 72);
EDGE_OFFSET(siginfo_t, code, 8);
EDGE_OFFSET(siginfo_t, addr, 24);
inline constexpr uint32_t SIGINFO_LEN = 64; // what cpu_thread_siginfo fills

// The frame sendsig builds on the user stack.
struct sigframe {
    be32 sf_zero[4];
    ucontext_t sf_uc;
    be32 sf_pad[5];
    siginfo_t sf_si;
};
EDGE_RECORD(sigframe, 460);
EDGE_OFFSET(sigframe, sf_uc, 16);
EDGE_OFFSET(sigframe, sf_si, 388);
inline constexpr uint32_t SIGFRAME_UC = 16;
inline constexpr uint32_t SIGFRAME_SI = 388;

// Register sets of the debugger interfaces: frame words 0 to 39, and 40 to 73.
struct reg {
    be32 r_regs[40];
};
EDGE_RECORD(reg, 160);
struct fpreg {
    be32 r_regs[34];
};
EDGE_RECORD(fpreg, 136);

// The signal trampoline, copied below the process-strings record by program execution.
extern const uint8_t sigcode[16];
extern const int szsigcode;

struct sigreturn_args {
    const ucontext_t *sigcntxp;
};
// Returns from a signal handler: EJUSTRETURN with the saved context restored, or an error.
int sigreturn(thread *td, const sigreturn_args *uap);

inline constexpr int GET_MC_CLEAR_RET = 1;
int get_mcontext(thread *td, mcontext_t *mc, int flags);
int set_mcontext(thread *td, const mcontext_t *mc);

int fill_regs(thread *td, reg *regs);
int set_regs(thread *td, const reg *regs);
int fill_fpregs(thread *td, fpreg *regs);
int set_fpregs(thread *td, const fpreg *regs);

// Copies ra, sp, pc and Status of a frame into a control block (for the debugger).
void makectx(const trapframe *tf, pcb *p);

// Register copies between 64-bit frame words and 32-bit words: low halves, and sign-extended.
void mips64_reg_mcopy64to32(const int64_t *from, int32_t *to, int count);
void mips64_reg_mcopy32to64(const int32_t *from, int64_t *to, int count);

} // namespace torva
