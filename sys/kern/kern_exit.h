// Process exit.
#pragma once

#include <cstdint>

namespace torva {

struct thread;

struct sys_exit_args {
    int32_t rval; // the exit value
};

// The exit system call: ends the process with the value as its exit status (value << 8).
[[noreturn]] int sys_exit(thread *td, const sys_exit_args *uap);
// Ends the calling thread's process with the status (already encoded as wait reports it).
[[noreturn]] void exit1(thread *td, int status);

} // namespace torva
