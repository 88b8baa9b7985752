// System V shared memory: what address spaces ask of it when they are copied at fork and
// released.
#pragma once

namespace torva {

struct proc;
struct vmspace;

// Detaches every segment the space has attached (its vm_shm state) as the space goes away.
void shmexit(vmspace *vm);
// Gives the child p2 the parent p1's attachments.
void shmfork(proc *p1, proc *p2);

} // namespace torva
