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
inline constexpr uint16_t EV_ADD = 0x0001;

// The kernel-event queue of a kqueue file, or an error.
int kqueue_aquire(file *fp, kqueue **kqp);
int kqueue_register(kqueue *kq, kevent *kev, thread *td, int waitok);
void kqueue_release(kqueue *kq, int locked);
// Delivers hint to the notes on the list.
void knote(knlist *list, long hint, int islocked);
// Removes the notes registered on descriptor fd of td's process, which is being closed.
void knote_fdclose(thread *td, int fd);

} // namespace torva
