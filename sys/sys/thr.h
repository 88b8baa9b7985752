// Threads of a user process (1:1): creating a thread that starts at a function on its own stack
// with its own TLS word or from a user context, its id, signalling, suspending and waking one
// thread, and its end.
#pragma once

#include <cstdint>

#include "sys/sys/edge.h"

namespace torva {

struct thread;

// The creation parameters of thr_new as user memory carries them (big-endian).
struct thr_param_rec {
    be32 start_func; // the function the thread starts at, with arg as its argument
    be32 arg;
    be32 stack_base; // its stack
    be32 stack_size;
    be32 tls_base; // its TLS word
    be32 tls_size; // not used
    be32 child_tid;  // where the new id is stored for the child (0: nowhere)
    be32 parent_tid; // and for the parent
    be32 flags;      // THR_*
    be32 cpu;        // the processor of THR_BIND_CPU
    be32 spare[4];
};
EDGE_RECORD(thr_param_rec, 56);
inline constexpr int32_t THR_PARAM_SIZE = 56;

enum : uint32_t {
    THR_SYSTEM_SCOPE = 0x2, // a thread group of its own
    THR_BIND_CPU = 0x4,     // bound to the processor given
};

struct mcontext_t;
struct timespec;

// Makes a thread in td's process that enters user mode with the machine context ctx or, when
// ctx is null, at start_func(arg) on the given stack with the TLS word; its id is stored at the
// id addresses given (0: none). 0 or an error (EPROCLIM at the per-process limits).
int create_thread(thread *td, const mcontext_t *ctx, uint32_t start_func, uint32_t arg,
                  uint32_t stack_base, uint32_t stack_size, uint32_t tls_base,
                  uint32_t child_tid, uint32_t parent_tid, uint32_t flags, uint32_t cpu);

// thr_new's work on parameters already in the kernel, and thr_suspend's on a time-out already
// copied in (null: none).
int kern_thr_new(thread *td, const thr_param_rec *param);
int kern_thr_suspend(thread *td, const timespec *timeout);

// The system calls; pointers are user addresses.
struct thr_new_args {
    void *param;
    int32_t param_size;
};
struct thr_self_args {
    void *id;
};
struct thr_exit_args {
    void *state;
};
struct thr_create_args {
    void *ctx; // a user context (372 bytes)
    void *id;
    int32_t flags;
};
struct thr_kill_args {
    int32_t id;
    int32_t sig;
};
struct thr_suspend_args {
    const void *timeout; // a timespec (null: none)
};
struct thr_wake_args {
    int32_t id;
};
int thr_new(thread *td, const thr_new_args *uap);
int thr_create(thread *td, const thr_create_args *uap);
int thr_self(thread *td, const thr_self_args *uap);
int thr_exit(thread *td, const thr_exit_args *uap);
int thr_kill(thread *td, const thr_kill_args *uap);
int thr_suspend(thread *td, const thr_suspend_args *uap);
int thr_wake(thread *td, const thr_wake_args *uap);

} // namespace torva
