// Kernel events, as the kernel's own subsystems reach them: kernel-event queues, their
// registration, and the notes of a list. Stand-in until kernel events exist. (The function knote
// hides the record of that name: files that need both use `struct knote`.)
#pragma once

#include <cstdint>

#include "sys/sys/file.h"
#include "sys/sys/knlist.h"

namespace torva {

struct thread;
struct file;
struct kqueue;

struct kevent {
    uintptr_t ident;
    int16_t filter;
    uint16_t flags;
    uint32_t fflags;
    intptr_t data;
    void *udata;
};

inline constexpr int16_t EVFILT_PROC = -5;
inline constexpr int16_t EVFILT_SIGNAL = -6;
inline constexpr uint16_t EV_ADD = 0x0001;
inline constexpr uint16_t EV_CLEAR = 0x0020; // the state is reset after retrieval

struct proc;
struct knote;

// The operations of a filter: f_event answers whether the note is active after hint.
struct filterops {
    int f_isfd; // the identifier is a descriptor
    int (*f_attach)(struct knote *kn);
    void (*f_detach)(struct knote *kn);
    int (*f_event)(struct knote *kn, long hint);
};

// A note: one registered event on one object.
struct knote {
    knote *kn_selnext; // link in the object's note list
    kevent kn_kevent;  // ident, filter, flags, data as retrieved
    int kn_status;     // KN_*
    proc *kn_proc;     // the process of a process or signal note
    const filterops *kn_fop;
};
inline constexpr int KN_ACTIVE = 0x01; // on its queue's active list

// Adds kn to (or removes it from) the list; the list's owner lock is held when islocked.
void knlist_add(knlist *list, struct knote *kn, int islocked);
void knlist_remove(knlist *list, struct knote *kn, int islocked);
// Detaches every note from the list (its object is going away).
void knlist_clear(knlist *list, int islocked);

// The kernel-event queue of a kqueue file, or an error.
int kqueue_aquire(file *fp, kqueue **kqp);
int kqueue_register(kqueue *kq, kevent *kev, thread *td, int waitok);
void kqueue_release(kqueue *kq, int locked);
// Delivers hint to the notes on the list.
void knote(knlist *list, long hint, int islocked);
// Removes the notes registered on descriptor fd of td's process, which is being closed.
void knote_fdclose(thread *td, int fd);

} // namespace torva
