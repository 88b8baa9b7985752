// What process tracing needs of another process: its memory.
#pragma once

namespace torva {

struct proc;
struct uio;

// Reads or writes the memory of process p at uio_offset as uio describes (UIO_READ moves from
// the process to the segments); 0 or an error.
int proc_rwmem(proc *p, uio *uio);

} // namespace torva
