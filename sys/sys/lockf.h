// Advisory byte-range locks: the lock record and the lock engine a file system's advlock
// operation hands its per-file list to.
#pragma once

#include <cstdint>

#include "sys/sys/malloc.h"

namespace torva {

struct vop_advlock_args;

MALLOC_DECLARE(M_LOCKF);

// One granted lock or one waiting request. Granted locks of a file are linked through lf_next in
// ascending lf_start order; a waiting request's lf_next names the lock it waits on.
struct lockf {
    int16_t lf_flags;     // F_WAIT, F_FLOCK, F_POSIX
    int16_t lf_type;      // F_RDLCK, F_UNLCK, F_WRLCK
    int64_t lf_start;     // first byte
    int64_t lf_end;       // last byte, -1: to the end of the file and beyond
    void *lf_owner;       // a proc (F_POSIX) or a file (F_FLOCK)
    lockf **lf_head;      // the file's list head
    lockf *lf_next;       // next granted lock, or the lock a request waits on
    lockf *lf_blocked;    // the requests waiting on this lock, in arrival order
    lockf *lf_blocklink;  // this request's link in its blocker's lf_blocked
};

// The bound of the deadlock check.
inline constexpr int maxlockdepth = 50;

// Overlap classes of lf_findoverlap, and its selection of owners.
inline constexpr int SELF = 0x1;
inline constexpr int OTHERS = 0x2;

// Runs the advlock operation of ap on the list at head; size is the file's current size.
int lf_advlock(vop_advlock_args *ap, lockf **head, uint64_t size);
// The first lock from lf on that overlaps lock (restricted by type), its class 0-5 and the link
// that points to it.
int lf_findoverlap(lockf *lf, lockf *lock, int type, lockf ***prev, lockf **overlap);
// The first lock of another owner that conflicts with lock, or null.
lockf *lf_getblock(lockf *lock);
// Cuts lock1 around lock2, which lies inside it.
void lf_split(lockf *lock1, lockf *lock2);
// Wakes every request waiting on lock.
void lf_wakelock(lockf *lock);
// Removes the range of unlock from its owner's locks.
int lf_clearlock(lockf *unlock);
// Frees every lock of a list whose file goes away.
void lf_purge(lockf **head);

} // namespace torva
