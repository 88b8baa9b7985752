// Per-process limit sets, per-user accounting records and the usage, limit and priority calls.
#pragma once

#include <cstdint>

#include "sys/sys/malloc.h"
#include "sys/sys/mutex.h"
#include "sys/sys/resource.h"

namespace torva {

struct proc;
struct thread;
struct ksegrp;
struct rtprio;

MALLOC_DECLARE(M_PLIMIT);
MALLOC_DECLARE(M_UIDINFO);

// A process's limit set: shared by the processes of a fork until one of them changes a limit,
// when it gets a set of its own (copy on write). The count is guarded by the pool mutex.
struct plimit {
    rlimit pl_rlimit[RLIM_NLIMITS];
    int32_t pl_refcnt;
    mtx *pl_mtx;
};

// A new set (limits uninitialised), count 1; may sleep.
plimit *lim_alloc();
// Takes a reference; returns limp.
plimit *lim_hold(plimit *limp);
// Drops a reference; the last frees the set.
void lim_free(plimit *limp);
// Copies the limits of src into dst.
void lim_copy(plimit *dst, const plimit *src);
// The process's limit pair (process lock held), as its system-call vector adjusts it.
void lim_rlimit(proc *p, int which, rlimit *out);
// The adjusted current and maximum values (process lock held).
rlim_t lim_cur(proc *p, int which);
rlim_t lim_max(proc *p, int which);
// The address of pair which of the process's current set (process lock held).
void lim_retlimit(proc *p, int which, rlimit **out);
// Store a value into the process's current set in place (take the process lock).
void lim_cur_set(proc *p, int which, rlim_t value);
void lim_max_set(proc *p, int which, rlim_t value);

// Sets a limit of td's process under the rules of the resources: 0 or an errno value.
int kern_setrlimit(thread *td, unsigned which, rlimit *limit);

// A user's accounting record: the socket-buffer space and processes charged to the user. Lives
// in the hash while any reference is held.
struct uidinfo {
    uidinfo *ui_next; // hash link
    uidinfo **ui_prev;
    int64_t ui_sbsize;
    int32_t ui_proccnt;
    uint32_t ui_uid;
    int32_t ui_ref;
    mtx *ui_mtx;
};

// Makes the hash (start-up).
void uihashinit();
// The record of uid with a reference taken, made when there is none; may sleep.
uidinfo *uifind(uint32_t uid);
void uihold(uidinfo *uip);
// Drops a reference; the last unlinks and frees the record.
void uifree(uidinfo *uip);
// The record of uid or null (hash mutex held).
uidinfo *uilookup(uint32_t uid);
// Charges diff processes to the user: 0 when that would exceed max (diff > 0, max != 0).
int chgproccnt(uidinfo *uip, int diff, int max);
// Moves a socket buffer's charge from *hiwat to `to`: 0 when the new total would exceed max.
int chgsbsize(uidinfo *uip, uint32_t *hiwat, uint32_t to, rlim_t max);
// The hash mutex "uidinfo hash".
extern mtx uihashtbl_mtx;

// The process's user and system time (process lock held); the reported times never decrease.
// The usage the process has of its own (no run times): what the clocks, the fault handler, the
// switch and signal delivery kept. The caller holds the process lock.
void proc_own_usage(const proc *p, rusage *ru);
void calcru(proc *p, timeval *up, timeval *sp);
// The run-time record of a process, gathered from its fields (under sched_lock).
rusage_ext proc_rux(const proc *p);
// The same for its waited-for children.
void calccru(proc *p, timeval *up, timeval *sp);
// Splits a run-time record's time by its ticks, never below what was last reported.
void calcru1(proc *p, rusage_ext *ruxp, timeval *up, timeval *sp);
// Adds the second usage and run-time records into the first.
void ruadd(rusage *ru, rusage_ext *rux, const rusage *ru2, const rusage_ext *rux2);
// The usage record as user memory carries it.
void rusage_export(const rusage *ru, rusage_rec *r);
// Usage of td's process (RUSAGE_SELF) or of its children (RUSAGE_CHILDREN).
int kern_getrusage(thread *td, int who, rusage *rup);
// Whether calcru1 prints when the run time goes backwards (initially 1).
extern int print_calcru_msg;

// Sets the nice value of p (clamped into -20..20): 0, EACCES or the p_cansched error.
int donice(thread *td, proc *p, int n);

} // namespace torva
