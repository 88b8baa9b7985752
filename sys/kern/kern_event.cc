// Kernel events. Until descriptors and kernel-event queues exist: no descriptor names an open
// file, so no queue can be acquired, and a note list has no notes to deliver to.
#include "sys/sys/errno.h"
#include "sys/sys/event.h"

namespace torva {

int fget(thread *, int, file **fpp)
{
    *fpp = nullptr;
    return EBADF;
}

int kqueue_aquire(file *, kqueue **)
{
    return EINVAL;
}

int kqueue_register(kqueue *, kevent *, thread *, int)
{
    return EINVAL;
}

void kqueue_release(kqueue *, int) {}

void knote(knlist *, long, int) {}

} // namespace torva
