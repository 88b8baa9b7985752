// Kernel events. Until kernel-event queues exist: no file is a queue, so none can be acquired, a
// note list has no notes to deliver to, and no descriptor has notes to remove.
#include "sys/sys/errno.h"
#include "sys/sys/event.h"

namespace torva {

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

void knote_fdclose(thread *, int) {}

} // namespace torva
