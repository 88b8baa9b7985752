// Kernel events. Until kernel-event queues exist: no file is a queue, so none can be acquired;
// notes attached by hand to a list (the signal filter's) are told of its events and marked active,
// on no queue; no descriptor has notes to remove.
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

void knote(knlist *list, long hint, int)
{
    for (struct knote *kn = list->kl_first; kn != nullptr; kn = kn->kn_selnext) {
        if (kn->kn_fop->f_event(kn, hint) != 0) {
            kn->kn_status |= KN_ACTIVE;
        }
    }
}

void knlist_add(knlist *list, struct knote *kn, int)
{
    kn->kn_selnext = list->kl_first;
    list->kl_first = kn;
    list->kl_count++;
}

void knlist_remove(knlist *list, struct knote *kn, int)
{
    for (struct knote **link = &list->kl_first; *link != nullptr; link = &(*link)->kn_selnext) {
        if (*link == kn) {
            *link = kn->kn_selnext;
            kn->kn_selnext = nullptr;
            list->kl_count--;
            return;
        }
    }
}

void knlist_clear(knlist *list, int)
{
    while (list->kl_first != nullptr) {
        struct knote *kn = list->kl_first;
        list->kl_first = kn->kn_selnext;
        kn->kn_selnext = nullptr;
        kn->kn_proc = nullptr;
        list->kl_count--;
    }
}

void knote_fdclose(thread *, int) {}

} // namespace torva
