// System V shared memory. Stand-in until the shared-memory calls exist: no process can attach a
// segment, so an address space never has attachments to detach or to hand to a child.
#include "sys/sys/shm.h"

namespace torva {

void shmexit(vmspace *) {}

void shmfork(proc *, proc *) {}

} // namespace torva
