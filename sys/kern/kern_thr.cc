// Threads of a user process. Stand-in until the thread subsystem exists: thr_new makes one more
// thread in the caller's process and thread group, which enters user mode at the function given
// on its own stack with its own TLS word; thr_self gives the id and thr_exit ends a thread that is
// not the process's last. No thread groups or scope, no limits, no thr_create (user contexts),
// thr_kill, thr_suspend or thr_wake, and nothing stops the other threads when one ends the
// process.
#include "sys/sys/thr.h"

#include "sys/mips/mips/support.h"
#include "sys/mips/mips/vm_machdep.h"
#include "sys/sys/errno.h"
#include "sys/sys/mutex.h"
#include "sys/sys/pcpu.h"
#include "sys/sys/proc.h"
#include "sys/sys/sched.h"
#include "sys/sys/smp.h"
#include "sys/sys/systm.h"
#include "sys/sys/ucred.h"
#include "sys/sys/umtx.h"

namespace torva {

namespace {

void *user_ptr(uint32_t addr)
{
    return reinterpret_cast<void *>(uintptr_t{addr});
}

} // namespace

int create_thread(thread *td, uint32_t start_func, uint32_t arg, uint32_t stack_base,
                  uint32_t stack_size, uint32_t tls_base, uint32_t child_tid, uint32_t parent_tid,
                  uint32_t flags, uint32_t cpu)
{
    if ((flags & THR_BIND_CPU) != 0 &&
        (cpu >= static_cast<uint32_t>(MAXCPU) || static_cast<int>(cpu) > mp_maxid ||
         sched_check_idle(static_cast<int>(cpu)) != 0)) {
        return EINVAL;
    }
    thread *newtd = thread_alloc(0);
    if (newtd == nullptr) {
        return ENOMEM;
    }
    for (uint32_t addr : {child_tid, parent_tid}) {
        if (addr != 0 && suword32(user_ptr(addr), newtd->td_tid) != 0) {
            thread_free(newtd);
            return EFAULT;
        }
    }
    newtd->td_proc = td->td_proc;
    newtd->td_ucred = td->td_ucred != nullptr ? crhold(td->td_ucred) : nullptr;
    cpu_set_upcall(newtd, td);
    cpu_set_upcall_kse(newtd, start_func, arg, stack_base, stack_size);
    int error = cpu_set_user_tls(newtd, static_cast<int32_t>(tls_base));
    if (error != 0) {
        thread_free(newtd);
        return error;
    }
    mtx_lock_spin(&sched_lock);
    thread_link(newtd, td->td_ksegrp);
    sched_fork(td, newtd);
    newtd->td_state = TDS_CAN_RUN;
    if ((flags & THR_BIND_CPU) != 0) {
        newtd->td_bindcpu = static_cast<uint8_t>(cpu);
        newtd->td_flags |= TDF_BINDREQ;
    }
    setrunqueue(newtd, 0);
    mtx_unlock_spin(&sched_lock);
    return 0;
}

int thr_new(thread *td, const thr_new_args *uap)
{
    if (uap->param_size < THR_PARAM_SIZE) {
        return EINVAL;
    }
    thr_param_rec r;
    int error = copyin(uap->param, &r, sizeof(r));
    if (error != 0) {
        return error;
    }
    return create_thread(td, r.start_func, r.arg, r.stack_base, r.stack_size, r.tls_base,
                         r.child_tid, r.parent_tid, r.flags, r.cpu);
}

int thr_self(thread *td, const thr_self_args *uap)
{
    return suword32(uap->id, td->td_tid) != 0 ? EFAULT : 0;
}

int thr_exit(thread *td, const thr_exit_args *uap)
{
    if (uap->state != nullptr) {
        uint32_t state = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(uap->state));
        suword32(uap->state, 1);
        kern_umtx_wake(td, state, 0x7fffffff);
    }
    proc *p = td->td_proc;
    mtx_lock_spin(&sched_lock);
    bool last = p->p_numthreads <= 1;
    mtx_unlock_spin(&sched_lock);
    if (!last) {
        thread_exit();
    }
    // The last thread carries on.
    return 0;
}

} // namespace torva
