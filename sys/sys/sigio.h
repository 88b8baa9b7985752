// SIGIO owners: the process (positive id) or process group (negative id) that asynchronous I/O
// signals of an object go to. An object points at no record or at one; the owner keeps a list of
// the records naming it, which its exit (or the group's deletion) releases.
#pragma once

#include <cstdint>

#include "sys/sys/mutex.h"
#include "sys/sys/signal.h"

namespace torva {

struct pgrp;
struct proc;
struct ucred;

struct sigio {
    union {
        proc *siu_proc; // sio_pgid > 0
        pgrp *siu_pgrp; // sio_pgid < 0
    } sio_u;            // the owner
    sigio *sio_next;    // in the owner's list (under the owner's lock)
    sigio **sio_myref;  // the object's pointer to this record (under sigio_lock)
    ucred *sio_cred;    // the setter's credential (one reference)
    int32_t sio_pgid;   // process id, or the negated group id
};

// "sigio lock": every object's pointer to its record and every record's sio_myref.
extern mtx sigio_lock;
#define SIGIO_LOCK() mtx_lock(&sigio_lock)
#define SIGIO_UNLOCK() mtx_unlock(&sigio_lock)

// 0, ESRCH (no such process or group, or the process is exiting) or EPERM (another session);
// pgid 0 only removes the owner.
int fsetown(int32_t pgid, sigio **sigiop);
// The owner id, or 0.
int32_t fgetown(sigio **sigiop);
void funsetown(sigio **sigiop);
// Releases every record of an owner's list (its exit, or the group's deletion).
void funsetownlst(sigio **list);
// Sends sig to the owner, when there is one: a process, or each member of a group (with
// checkctty only those with a controlling terminal), when the setter may signal it.
void pgsigio(sigio **sigiop, int sig, int checkctty);

} // namespace torva
