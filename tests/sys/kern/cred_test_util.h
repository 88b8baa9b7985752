// Credentials and process-table entries of a test's own, for the fake threads and processes of
// kernel-level tests: a credential with one user id as real, effective and saved id, group 0 only,
// and the jail if given (never held or freed through the reference count: no pool mutex).
#pragma once

#include <cstdint>

#include "sys/sys/mutex.h"
#include "sys/sys/proc.h"
#include "sys/sys/ucred.h"

namespace credtest {

constexpr torva::ucred cred(uint32_t uid, torva::prison *pr = nullptr)
{
    torva::ucred c{};
    c.cr_ref = 1;
    c.cr_uid = uid;
    c.cr_ruid = uid;
    c.cr_svuid = uid;
    c.cr_ngroups = 1;
    c.cr_prison = pr;
    return c;
}

// Makes td the one running thread of its process, in the time-sharing class at user priority
// 10 above its minimum, and puts the process in freshly made process tables as the live process
// pid. Returns the process.
inline torva::proc *timeshare_process(torva::thread *td, int32_t pid)
{
    using namespace torva;
    proc *p = td->td_proc;
    mtx_init(&p->p_mtx, "process lock", nullptr, MTX_DEF | MTX_DUPOK);
    p->p_pid = pid;
    p->p_threads = td;
    p->p_ksegrp = &p->p_ksegrp0;
    p->p_ksegrp0.kg_proc = p;
    p->p_ksegrp0.kg_pri_class = PRI_TIMESHARE;
    p->p_ksegrp0.kg_user_pri = PRI_MIN_TIMESHARE + 10;
    td->td_ksegrp = &p->p_ksegrp0;
    td->td_sched = &td->td_kse;
    td->td_state = TDS_RUNNING;
    procinit();
    p->p_state = PRS_NORMAL;
    p->p_hash_next = nullptr;
    p->p_hash_prev = &PIDHASH(pid)->lh_first;
    PIDHASH(pid)->lh_first = p;
    return p;
}

} // namespace credtest
