// The generic I/O system calls.
#pragma once

#include <cstddef>
#include <cstdint>

namespace torva {

struct thread;
struct proc;

struct write_args {
    int32_t fd;
    const void *buf; // user address
    uint32_t nbyte;
};

// Writes nbyte bytes from the user buffer to the descriptor; the count written is the result.
int write(thread *td, const write_args *uap, int32_t *retval);

// Stand-in until descriptors and terminals exist: descriptors 1 and 2 of every process are the
// console. A test may set this hook to receive what a process writes there instead.
using write_capture_fn = void (*)(proc *p, int fd, const char *data, size_t len);
extern write_capture_fn write_capture;

} // namespace torva
