// Descriptor tables: the per-process array that maps descriptors to open files, with its flag
// bytes, its map of used descriptors, the directories and the file-creation mask; and the ring of
// peer-leader records of a table shared by processes that keep separate advisory-lock leaders.
#pragma once

#include <cstdint>

#include "sys/sys/mutex.h"

namespace torva {

struct file;
struct kqueue;
struct proc;
struct thread;
struct vnode;

// Slots of the first table, embedded in the record.
inline constexpr int NDFILE = 20;
// Bits of a map word.
inline constexpr int NDENTRIES = 32;

// Flag byte of a descriptor.
inline constexpr uint8_t UF_EXCLOSE = 0x01; // close on exec

struct filedesc {
    file **fd_files;       // fd_nslots open files (null: slot free)
    uint8_t *fd_fileflags; // fd_nslots flag bytes
    vnode *fd_cwd;         // current directory (one reference)
    vnode *fd_root;        // root directory (one reference)
    vnode *fd_jailroot;    // jail root directory (one reference)
    int32_t fd_nslots;     // slots in the arrays and the map
    uint32_t *fd_map;      // used descriptors: bit d % 32 of word d / 32
    int32_t fd_lastused;   // highest used descriptor, or -1
    int32_t fd_freehint;   // at or below the lowest free descriptor
    uint16_t fd_umask;     // file-creation mask
    uint16_t fd_shares;    // processes using the table
    uint16_t fd_holds;     // holders of the record (under fdesc_mtx)
    mtx fd_mutex;          // "filedesc structure": fd_busy, fd_waiters
    int32_t fd_busy;       // non-zero while a thread has taken the table
    int32_t fd_waiters;    // threads waiting to take it
    kqueue *fd_kqueues;    // kernel-event queues made through this table
    int32_t fd_closers;    // closes that may still release the leaders' advisory locks
    int32_t fd_closers_wanted;
    file *fd_initfiles[NDFILE];
    uint8_t fd_initflags[NDFILE];
    uint32_t fd_initmap[1];
};

// One peer leader among the processes that share a table; the records of a table form a ring.
struct filedesc_to_leader {
    int32_t fdl_refs;  // processes using the record
    int32_t fdl_holds; // closes releasing the leader's locks now
    int32_t fdl_wanted;
    proc *fdl_leader;
    filedesc_to_leader *fdl_prev;
    filedesc_to_leader *fdl_next;
};

// Guards every process's table pointer and every fd_holds.
extern mtx fdesc_mtx;
// Largest number of descriptors a process may have ("kern.maxfilesperproc").
extern int maxfilesperproc;

// Taking and releasing a table: an exclusive sleep lock, uninterruptible, without a time-out.
void FILEDESC_LOCK(filedesc *fdp);
void FILEDESC_UNLOCK(filedesc *fdp);
inline bool FILEDESC_ISTAKEN(const filedesc *fdp)
{
    return __atomic_load_n(&fdp->fd_busy, __ATOMIC_RELAXED) != 0;
}

// Whole tables.
filedesc *fdinit(filedesc *from);
filedesc *fdcopy(filedesc *from);
filedesc *fdshare(filedesc *fdp);
void fdunshare(proc *p, thread *td);
void fdfree(thread *td);
filedesc *fdhold(proc *p);
void fddrop(filedesc *fdp);
// After newdp is mounted over olddp (or the reverse at unmount): every process's current and
// root directory that is olddp becomes newdp, and so does the global root directory.
void mountcheckdirs(vnode *olddp, vnode *newdp);
filedesc_to_leader *filedesc_to_leader_alloc(filedesc_to_leader *old, filedesc *fdp, proc *leader);

// Descriptor numbers (the table taken).
int fd_first_free(filedesc *fdp, int low, int size);
void fdused(filedesc *fdp, int fd);
void fdunused(filedesc *fdp, int fd);
void fdgrowtable(filedesc *fdp, int want);
int fdalloc(thread *td, int minfd, int *result);
int fdavail(thread *td, int n);
// The descriptor limit of td's process: min(RLIMIT_NOFILE, maxfilesperproc).
int getmaxfd(thread *td);
inline bool fdisused(const filedesc *fdp, int fd)
{
    return (fdp->fd_map[fd / NDENTRIES] & (1u << (fd % NDENTRIES))) != 0;
}

// Completes an open whose device open named descriptor dfd in the thread's td_dupfd and
// answered error (ENODEV: duplicate dfd into indx; ENXIO: move it there).
int dupfdopen(thread *td, filedesc *fdp, int indx, int dfd, int mode, int error);

// Exec.
void fdcloseexec(thread *td);
void setugidsafety(thread *td);
int fdcheckstd(thread *td);
// The message-queue code's close hook, called by fdcloseexec for each message-queue descriptor.
using mq_fdclose_t = void(thread *td, int fd, file *fp);
extern mq_fdclose_t *mq_fdclose;


} // namespace torva
