// The system's own multiplexed system call crvnsys (number 159), installed as a system-call
// module: forwarding-engine disconnection, the board's restart and NMI hooks, the
// watchdog-keeper mark, the FIPS commands, process events for every process, CPU binding of the
// calling thread and origin events.
//
// Every command that changes the system (1 to 7 and 16) needs the super-user, as command 10
// does; an ordinary caller may bind itself only to CPUs of its own processor set.
#include "sys/kern/sys_crvnsys.h"

#include "sys/crypto/fips.h"
#include "sys/mips/platform/tvkvqnle/tvkvqnle_platform.h"
#include "sys/netpfe/if_pfe.h"
#include "sys/sys/edge.h"
#include "sys/sys/errno.h"
#include "sys/sys/event.h"
#include "sys/sys/kernel.h"
#include "sys/sys/module.h"
#include "sys/sys/mutex.h"
#include "sys/sys/pcpu.h"
#include "sys/sys/platform_prop.h"
#include "sys/sys/proc.h"
#include "sys/sys/sched.h"
#include "sys/sys/smp.h"
#include "sys/sys/socketvar.h"
#include "sys/sys/sx.h"
#include "sys/sys/sysent.h"
#include "sys/sys/systm.h"
#include "sys/sys/ucred.h"

namespace torva {

constinit uint32_t usr_bindable_cpus = 0xffff;

namespace {

void *user_address(uint32_t argument)
{
    return reinterpret_cast<void *>(static_cast<uintptr_t>(argument));
}

// Command 5 on one process: clear its mark, then on each marked child's subtree.
void clear_watchdog_mark(thread *td, proc *p)
{
    if (!mtx_owned(&p->p_mtx)) {
        PROC_LOCK(p);
        p->p_flag2 &= ~P2_WDOG_KEEPER;
        PROC_UNLOCK(p);
    } else {
        p->p_flag2 &= ~P2_WDOG_KEEPER;
    }
    for (proc *child = p->p_children; child != nullptr; child = child->p_sibling) {
        PROC_LOCK(child);
        if ((child->p_flag2 & P2_WDOG_KEEPER) != 0) {
            PROC_UNLOCK(child);
            clear_watchdog_mark(child->p_threads, child);
        } else {
            PROC_UNLOCK(child);
        }
    }
}

// The record of command 10.
struct crvn_kevent_args {
    be32 fd;
    be32 fflags;
    be32 udata;
};
EDGE_RECORD(crvn_kevent_args, 12);

int crvn_kevent_allproc(thread *td, uint32_t argument)
{
    int error = suser(td);
    if (error != 0) {
        return error;
    }
    crvn_kevent_args args;
    error = copyin(user_address(argument), &args, sizeof(args));
    if (error != 0) {
        return error;
    }
    file *fp = nullptr;
    error = fget(td, static_cast<int32_t>(static_cast<uint32_t>(args.fd)), &fp);
    if (error != 0) {
        return error;
    }
    kqueue *kq = nullptr;
    error = kqueue_aquire(fp, &kq);
    if (error == 0) {
        // One process-event registration per process; with no process list yet, the caller's
        // own process is the one the kernel knows of.
        proc *p = td->td_proc;
        if ((p->p_flag & P_SYSTEM) == 0 || p->p_pid == 1) {
            kevent kev = {static_cast<uintptr_t>(p->p_pid),
                          EVFILT_PROC,
                          EV_ADD,
                          static_cast<uint32_t>(args.fflags),
                          0,
                          user_address(static_cast<uint32_t>(args.udata))};
            error = kqueue_register(kq, &kev, td, 0);
        }
        kqueue_release(kq, 0);
    }
    fdrop(fp, td);
    return error;
}

// Releases Giant completely; the number of holds, for pickup.
int release_giant()
{
    int n = 0;
    while (mtx_owned(&Giant)) {
        mtx_unlock(&Giant);
        n++;
    }
    return n;
}

void retake_giant(int n)
{
    while (n-- > 0) {
        mtx_lock(&Giant);
    }
}

// The CPUs an ordinary caller may bind to: its current CPU's processor set, or every CPU when
// no sets are configured.
uint32_t own_processor_set()
{
    uint32_t set = mp_pset[PCPU_GET(cpuid)];
    return set != 0 ? set : all_cpus;
}

int crvn_bind(thread *td, uint32_t argument)
{
    int held = release_giant();
    be32 word;
    int error = copyin(user_address(argument), &word, sizeof(word));
    if (error == 0) {
        uint32_t cpu = word;
        uint32_t bit = cpu < 32 ? uint32_t{1} << cpu : 0;
        if ((bit & all_cpus) == 0 || (bit & usr_bindable_cpus) == 0) {
            error = EPERM;
        } else if (suser(td) != 0 && (bit & own_processor_set()) == 0) {
            error = EPERM;
        } else {
            mtx_lock_spin(&sched_lock);
            sched_bind(td, static_cast<int>(cpu));
            mtx_unlock_spin(&sched_lock);
        }
    }
    retake_giant(held);
    return error;
}

int crvn_unbind(thread *td)
{
    int held = release_giant();
    mtx_lock_spin(&sched_lock);
    if (sched_is_bound(td)) {
        sched_unbind(td);
    }
    mtx_unlock_spin(&sched_lock);
    retake_giant(held);
    return 0;
}

int crvn_origin_event(thread *td, uint32_t argument)
{
    be32 words[2];
    int error = copyin(user_address(argument), words, sizeof(words));
    if (error != 0) {
        return error;
    }
    uint32_t second = words[1];
    if (second >= 64) {
        return EINVAL;
    }
    uint32_t hint = (static_cast<uint32_t>(words[0]) & ~uint32_t{0x3f}) | second;
    knote(&td->td_proc->p_klist, static_cast<long>(hint), 0);
    return 0;
}

} // namespace

int crvnsys(thread *td, const crvnsys_args *uap, int32_t *retval)
{
    int cmd = uap->cmd;
    uint32_t arg = uap->arg;
    // What changes the system is the super-user's.
    if ((cmd >= CRVN_PFE_DISCONNECT && cmd <= CRVN_FIPS_LEVEL_SET) || cmd == CRVN_FIPS_SET_FROM) {
        int error = suser(td);
        if (error != 0) {
            return error;
        }
    }
    switch (cmd) {
    case CRVN_PFE_DISCONNECT:
        if_pfe_disconnect_all();
        return 0;
    case CRVN_SCB_RESTART: {
        auto hook = tvpf != nullptr && tvpf->callbacks != nullptr
                        ? tvpf->callbacks->maker_syscall[0]
                        : nullptr;
        if (hook != nullptr) {
            hook();
        } else {
            scb_restart();
        }
        return 0;
    }
    case CRVN_KDRT_NMI: {
        auto hook = tvpf != nullptr && tvpf->callbacks != nullptr
                        ? tvpf->callbacks->maker_syscall[1]
                        : nullptr;
        if (hook != nullptr) {
            hook();
        } else {
            kdrt_nmi();
        }
        return 0;
    }
    case CRVN_WDOG_MARK: {
        proc *p = td->td_proc;
        PROC_LOCK(p);
        p->p_flag2 |= P2_WDOG_KEEPER;
        PROC_UNLOCK(p);
        return 0;
    }
    case CRVN_WDOG_CLEAR:
        sx_slock(&proctree_lock);
        clear_watchdog_mark(td, td->td_proc);
        sx_sunlock(&proctree_lock);
        return 0;
    case 6:
    case 7:
    case 8:
    case 16:
    case 17:
        return fips_handler(td, cmd, arg, retval);
    case CRVN_KEVENT_ALLPROC:
        return crvn_kevent_allproc(td, arg);
    case CRVN_BIND:
        return crvn_bind(td, arg);
    case CRVN_UNBIND:
        return crvn_unbind(td);
    case CRVN_ORIGIN_EVENT:
        return crvn_origin_event(td, arg);
    default:
        return EOPNOTSUPP;
    }
}

namespace {

constinit int crvn_offset = CRVNSYS_NUMBER;
constinit struct sysent crvn_sysent = {2, &syscall_thunk<crvnsys>, {}};
constinit syscall_module_data crvnsys_syscall_mod = {
    nullptr, nullptr, &crvn_offset, &crvn_sysent, {}};
constinit moduledata_t crvnsys_mod = {"crvnsys", syscall_module_handler, &crvnsys_syscall_mod};

} // namespace

DECLARE_MODULE(crvnsys, crvnsys_mod, SI_SUB_DRIVERS, SI_ORDER_MIDDLE);

} // namespace torva
