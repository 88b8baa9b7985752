// User-space mutexes: sleeping on a contested user lock word, handing it over, and waiting and
// waking on a user word, with the wait queues kept in chains by the word's key.
//
// A thread's queue entry is linked into its chain only under the chain's mutex and while the
// chain is busy; busy keeps the list stable across the user-memory accesses, which may fault and
// sleep with the mutex let go. Sleepers sleep on their own thread with the chain's mutex as the
// interlock, so a wake-up between queueing and sleeping is not lost.
#include "sys/sys/umtx.h"

#include "sys/kern/kern_time.h"
#include "sys/mips/mips/support.h"
#include "sys/sys/callout.h"
#include "sys/sys/edge.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/proc.h"
#include "sys/sys/synch.h"
#include "sys/sys/systm.h"
#include "sys/sys/time.h"
#include "sys/vm/vm_fault.h"
#include "sys/vm/vm_map.h"
#include "sys/vm/vm_object.h"
#include "sys/vm/vmspace.h"

namespace torva {

MALLOC_DEFINE(M_UMTX, "umtx", "UMTX queue memory");

constinit umtxq_chain umtxq_chains[UMTX_CHAINS]{};

namespace {

umtxq_chain *umtxq_getchain(const umtx_key *key)
{
    return &umtxq_chains[umtxq_hash(key)];
}

void *user_ptr(uint32_t addr)
{
    return reinterpret_cast<void *>(uintptr_t{addr});
}

// Reads the user word at addr: 0 or EFAULT.
int read_word(uint32_t addr, uint32_t *v)
{
    uint8_t b[4];
    int error = copyin(user_ptr(addr), b, 4);
    if (error != 0) {
        return EFAULT;
    }
    *v = load_be32(b);
    return 0;
}

// Compare-and-swap of the user word at addr: 0 with the value found in *found (oldval when the
// word was replaced), or EFAULT. The swap's -1 is either a fault or a word holding all ones, so
// that case is read back to tell them apart.
int cas_word(uint32_t addr, uint32_t oldval, uint32_t newval, uint32_t *found)
{
    int32_t v = casuptr(user_ptr(addr), static_cast<int32_t>(oldval), static_cast<int32_t>(newval));
    if (v == -1) {
        uint32_t now;
        if (read_word(addr, &now) != 0) {
            return EFAULT;
        }
    }
    *found = static_cast<uint32_t>(v);
    return 0;
}

// Records the thread's address and key, and queues it (lock step 4, wait step 1).
int queue_self(thread *td, uint32_t addr, umtxq *uq)
{
    int error = umtx_key_get(td, addr, &uq->uq_key);
    if (error != 0) {
        return error;
    }
    uq->uq_addr = addr;
    uq->uq_thread = td;
    umtxq_lock(&uq->uq_key);
    umtxq_busy(&uq->uq_key);
    umtxq_insert(uq);
    umtxq_unbusy(&uq->uq_key);
    umtxq_unlock(&uq->uq_key);
    return 0;
}

// Unlinks the thread if still queued (chain locked).
void unqueue_locked(umtxq *uq)
{
    umtxq_busy(&uq->uq_key);
    umtxq_remove(uq);
    umtxq_unbusy(&uq->uq_key);
}

constexpr int32_t NSEC_PER_SEC = 1000000000;

// The relative time-out as a deadline on the uptime clock and the ticks of its next sleep.
struct deadline {
    timespec end;
    int ticks;
};

int ticks_of(const timespec *ts)
{
    timeval tv{ts->tv_sec, ts->tv_nsec / 1000};
    return tvtohz(&tv);
}

deadline deadline_after(const timespec *timeout)
{
    deadline d;
    getnanouptime(&d.end);
    d.end.tv_sec += timeout->tv_sec;
    d.end.tv_nsec += timeout->tv_nsec;
    if (d.end.tv_nsec >= NSEC_PER_SEC) {
        d.end.tv_sec++;
        d.end.tv_nsec -= NSEC_PER_SEC;
    }
    d.ticks = ticks_of(timeout);
    return d;
}

// Whether the deadline has passed; otherwise the ticks of the rest.
bool deadline_passed(deadline *d)
{
    timespec now;
    getnanouptime(&now);
    timespec left{d->end.tv_sec - now.tv_sec, d->end.tv_nsec - now.tv_nsec};
    if (left.tv_nsec < 0) {
        left.tv_sec--;
        left.tv_nsec += NSEC_PER_SEC;
    }
    if (left.tv_sec < 0 || (left.tv_sec == 0 && left.tv_nsec == 0)) {
        return true;
    }
    d->ticks = ticks_of(&left);
    return false;
}

// Copies in and checks a user time-out: 0, EFAULT or EINVAL.
int copyin_timeout(const void *uaddr, timespec *ts)
{
    timespec_rec r;
    int error = copyin(uaddr, &r, sizeof(r));
    if (error != 0) {
        return error;
    }
    ts->tv_sec = static_cast<int32_t>(uint32_t{r.tv_sec});
    ts->tv_nsec = static_cast<int32_t>(uint32_t{r.tv_nsec});
    if (ts->tv_nsec < 0 || ts->tv_nsec >= NSEC_PER_SEC) {
        return EINVAL;
    }
    return 0;
}

} // namespace

// ---- chains and queues ----

void umtxq_init_chains(void *)
{
    for (umtxq_chain &uc : umtxq_chains) {
        mtx_init(&uc.uc_lock, "umtxq_lock", nullptr, MTX_DEF | MTX_DUPOK);
        uc.uc_queue = nullptr;
        uc.uc_flags = 0;
    }
}

SYSINIT(umtx, SI_SUB_EVENTHANDLER + 1, SI_ORDER_MIDDLE, umtxq_init_chains, nullptr);

umtxq *umtxq_alloc()
{
    return static_cast<umtxq *>(malloc(sizeof(umtxq), M_UMTX, M_WAITOK | M_ZERO));
}

void umtxq_free(umtxq *uq)
{
    free(uq, M_UMTX);
}

int umtxq_hash(const umtx_key *key)
{
    uint32_t n = static_cast<uint32_t>(key->word0) + static_cast<uint32_t>(key->word1);
    return static_cast<int>((n * GOLDEN_RATIO_PRIME) >> UMTX_SHIFTS);
}

void umtxq_lock(const umtx_key *key)
{
    mtx_lock(&umtxq_getchain(key)->uc_lock);
}

void umtxq_unlock(const umtx_key *key)
{
    mtx_unlock(&umtxq_getchain(key)->uc_lock);
}

void umtxq_busy(const umtx_key *key)
{
    umtxq_chain *uc = umtxq_getchain(key);
    while ((uc->uc_flags & UCF_BUSY) != 0) {
        uc->uc_flags |= UCF_WANT;
        msleep(uc, &uc->uc_lock, 0, "umtxq_busy", 0);
    }
    uc->uc_flags |= UCF_BUSY;
}

void umtxq_unbusy(const umtx_key *key)
{
    umtxq_chain *uc = umtxq_getchain(key);
    uc->uc_flags &= ~UCF_BUSY;
    if ((uc->uc_flags & UCF_WANT) != 0) {
        uc->uc_flags &= ~UCF_WANT;
        wakeup(uc);
    }
}

void umtxq_insert(umtxq *uq)
{
    umtxq_chain *uc = umtxq_getchain(&uq->uq_key);
    uq->uq_next = uc->uc_queue;
    if (uq->uq_next != nullptr) {
        uq->uq_next->uq_prev = &uq->uq_next;
    }
    uc->uc_queue = uq;
    uq->uq_prev = &uc->uc_queue;
    uq->uq_flags |= UQF_UMTXQ;
}

void umtxq_remove(umtxq *uq)
{
    if ((uq->uq_flags & UQF_UMTXQ) == 0) {
        return;
    }
    *uq->uq_prev = uq->uq_next;
    if (uq->uq_next != nullptr) {
        uq->uq_next->uq_prev = uq->uq_prev;
    }
    uq->uq_next = nullptr;
    uq->uq_prev = nullptr;
    uq->uq_flags &= ~UQF_UMTXQ;
}

int umtxq_count(const umtx_key *key)
{
    int count = 0;
    for (umtxq *uq = umtxq_getchain(key)->uc_queue; uq != nullptr; uq = uq->uq_next) {
        if (umtx_key_match(&uq->uq_key, key) && ++count >= 2) {
            break;
        }
    }
    return count;
}

int umtxq_signal(const umtx_key *key, int n)
{
    int count = 0;
    umtxq *next;
    for (umtxq *uq = umtxq_getchain(key)->uc_queue; uq != nullptr; uq = next) {
        next = uq->uq_next;
        if (!umtx_key_match(&uq->uq_key, key)) {
            continue;
        }
        umtxq_remove(uq);
        count++;
        wakeup(uq->uq_thread);
        if (count >= n) {
            break;
        }
    }
    return count;
}

// ---- keys ----

int umtx_key_get(thread *td, uint32_t addr, umtx_key *key)
{
    proc *p = td->td_proc;
    if (p->p_vmspace == nullptr) {
        return EFAULT;
    }
    vm_map *map = &p->p_vmspace->vm_map;
    vm_map_entry *entry;
    vm_object *object;
    uint64_t pindex;
    uint8_t prot;
    bool wired;
    if (vm_map_lookup(&map, addr, VMP_WRITE, &entry, &object, &pindex, &prot, &wired) != VMR_OK) {
        return EFAULT;
    }
    if (entry->inheritance == INH_SHARE) {
        // Memory shared with other processes: the key is the object and the offset in it.
        key->type = UMTX_SHARED;
        key->word0 = reinterpret_cast<uintptr_t>(entry->object);
        key->word1 = static_cast<uintptr_t>(entry->offset + (addr - entry->start));
        vm_object_reference(entry->object);
    } else {
        key->type = UMTX_PRIVATE;
        key->word0 = addr;
        key->word1 = static_cast<uint32_t>(p->p_pid);
    }
    vm_map_lookup_done(map, entry);
    return 0;
}

void umtx_key_release(umtx_key *key)
{
    if (key->type == UMTX_SHARED) {
        vm_object_deallocate(reinterpret_cast<vm_object *>(key->word0));
    }
}

// ---- the operations ----

int _do_lock(thread *td, uint32_t addr, uint32_t id, int ticks)
{
    umtxq *uq = td->td_umtxq;
    int error = 0;
    for (;;) {
        uint32_t owner;
        if (cas_word(addr, UMTX_UNOWNED, id, &owner) != 0) {
            return EFAULT;
        }
        if (owner == UMTX_UNOWNED) {
            return 0;
        }
        if (owner == UMTX_CONTESTED) {
            // Unowned but contested: take it keeping the mark for the sleepers.
            if (cas_word(addr, UMTX_CONTESTED, id | UMTX_CONTESTED, &owner) != 0) {
                return EFAULT;
            }
            if (owner == UMTX_CONTESTED) {
                return 0;
            }
            continue;
        }
        // An earlier sleep of this call failed.
        if (error != 0) {
            return error;
        }
        error = queue_self(td, addr, uq);
        if (error != 0) {
            return error;
        }
        // Mark the word contested so that its owner enters the kernel to unlock.
        uint32_t old;
        if (cas_word(addr, owner, owner | UMTX_CONTESTED, &old) != 0) {
            umtxq_lock(&uq->uq_key);
            unqueue_locked(uq);
            umtxq_unlock(&uq->uq_key);
            umtx_key_release(&uq->uq_key);
            return EFAULT;
        }
        umtxq_lock(&uq->uq_key);
        if (old == owner && (uq->uq_flags & UQF_UMTXQ) != 0) {
            error = msleep(td, &umtxq_getchain(&uq->uq_key)->uc_lock, PCATCH, "umtx", ticks);
            if (error == EWOULDBLOCK) {
                error = ETIMEDOUT;
            }
        }
        unqueue_locked(uq);
        umtxq_unlock(&uq->uq_key);
        umtx_key_release(&uq->uq_key);
    }
}

int do_lock(thread *td, uint32_t addr, uint32_t id, const timespec *timeout)
{
    int error;
    if (timeout == nullptr) {
        error = _do_lock(td, addr, id, 0);
    } else {
        deadline d = deadline_after(timeout);
        for (;;) {
            error = _do_lock(td, addr, id, d.ticks);
            if (error != ETIMEDOUT || deadline_passed(&d)) {
                break;
            }
        }
    }
    return error == ERESTART ? EINTR : error;
}

int do_unlock(thread *td, uint32_t addr, uint32_t id)
{
    uint32_t owner;
    if (read_word(addr, &owner) != 0) {
        return EFAULT;
    }
    if ((owner & ~UMTX_CONTESTED) != id) {
        return EPERM;
    }
    // An uncontested lock is released in user space.
    if ((owner & UMTX_CONTESTED) == 0) {
        return EINVAL;
    }
    umtx_key key;
    int error = umtx_key_get(td, addr, &key);
    if (error != 0) {
        return error;
    }
    umtxq_lock(&key);
    umtxq_busy(&key);
    int count = umtxq_count(&key);
    umtxq_unlock(&key);
    // With more than one sleeper the word stays contested for the next owner.
    uint32_t old;
    int fault = cas_word(addr, owner, count <= 1 ? UMTX_UNOWNED : UMTX_CONTESTED, &old);
    umtxq_lock(&key);
    umtxq_signal(&key, 1);
    umtxq_unbusy(&key);
    umtxq_unlock(&key);
    umtx_key_release(&key);
    if (fault != 0) {
        return EFAULT;
    }
    return old != owner ? EINVAL : 0;
}

int do_wait(thread *td, uint32_t addr, uint32_t id, const timespec *timeout)
{
    umtxq *uq = td->td_umtxq;
    int error = queue_self(td, addr, uq);
    if (error != 0) {
        return error;
    }
    umtx_key *key = &uq->uq_key;
    mtx *lock = &umtxq_getchain(key)->uc_lock;
    uint32_t v;
    error = read_word(addr, &v);
    if (error != 0 || v != id) {
        umtxq_lock(key);
        unqueue_locked(uq);
        umtxq_unlock(key);
        umtx_key_release(key);
        return error;
    }
    umtxq_lock(key);
    if (timeout == nullptr) {
        while ((uq->uq_flags & UQF_UMTXQ) != 0) {
            error = msleep(td, lock, PCATCH, "ucond", 0);
            if (error != 0) {
                break;
            }
        }
    } else {
        deadline d = deadline_after(timeout);
        for (;;) {
            error = msleep(td, lock, PCATCH, "ucondt", d.ticks);
            if (error == EWOULDBLOCK) {
                error = ETIMEDOUT;
            }
            if ((uq->uq_flags & UQF_UMTXQ) == 0) {
                break;
            }
            if (error == ETIMEDOUT) {
                if (deadline_passed(&d)) {
                    break;
                }
            } else if (error != 0) {
                break;
            }
        }
    }
    if (error != 0 && (uq->uq_flags & UQF_UMTXQ) == 0) {
        // A waker took this thread off the queue just as its sleep failed: the wake-up goes on
        // to another waiter; with none it counts as received.
        if (umtxq_signal(key, 1) == 0) {
            error = 0;
        }
    }
    unqueue_locked(uq);
    umtxq_unlock(key);
    umtx_key_release(key);
    return error == ERESTART ? EINTR : error;
}

int kern_umtx_wake(thread *td, uint32_t addr, int n)
{
    umtx_key key;
    int error = umtx_key_get(td, addr, &key);
    if (error != 0) {
        return error;
    }
    umtxq_lock(&key);
    umtxq_signal(&key, n);
    umtxq_unlock(&key);
    umtx_key_release(&key);
    return 0;
}

// ---- the system calls ----

int _umtx_lock(thread *td, const _umtx_lock_args *uap)
{
    uint32_t addr = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(uap->umtx));
    int error = _do_lock(td, addr, static_cast<uint32_t>(td->td_tid), 0);
    return error == ERESTART ? EINTR : error;
}

int _umtx_unlock(thread *td, const _umtx_unlock_args *uap)
{
    uint32_t addr = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(uap->umtx));
    return do_unlock(td, addr, static_cast<uint32_t>(td->td_tid));
}

int _umtx_op(thread *td, const _umtx_op_args *uap)
{
    uint32_t addr = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(uap->obj));
    timespec ts;
    const timespec *timeout = nullptr;
    switch (uap->op) {
    case UMTX_OP_LOCK:
    case UMTX_OP_LOCK_ALT:
    case UMTX_OP_WAIT:
        if (uap->uaddr2 != nullptr) {
            int error = copyin_timeout(uap->uaddr2, &ts);
            if (error != 0) {
                return error;
            }
            timeout = &ts;
        }
        if (uap->op == UMTX_OP_WAIT) {
            return do_wait(td, addr, uap->id, timeout);
        }
        return do_lock(td, addr, uap->id, timeout);
    case UMTX_OP_UNLOCK:
        return do_unlock(td, addr, uap->id);
    case UMTX_OP_WAKE:
        return kern_umtx_wake(td, addr, static_cast<int>(uap->id));
    default:
        return EINVAL;
    }
}

} // namespace torva
