// User-space mutexes: threads lock words in their own memory with atomic instructions and enter
// the kernel only to sleep on a contested lock, to hand one over, or to wait and wake on a word.
//
// A lock word is 0 when unowned; otherwise the owner's id in bits 0-30, with UMTX_CONTESTED set
// while threads sleep in the kernel on it. Sleepers are found through a key naming the word.
#pragma once

#include <cstdint>

#include "sys/sys/malloc.h"
#include "sys/sys/mutex.h"

namespace torva {

struct thread;
struct timespec;

MALLOC_DECLARE(M_UMTX);

inline constexpr uint32_t UMTX_UNOWNED = 0;
inline constexpr uint32_t UMTX_CONTESTED = 0x80000000u;

// The operations of _umtx_op.
enum : int32_t {
    UMTX_OP_LOCK = 0,
    UMTX_OP_UNLOCK = 1,
    UMTX_OP_WAIT = 2,
    UMTX_OP_WAKE = 3,
    UMTX_OP_LOCK_ALT = 4, // the same as UMTX_OP_LOCK
};

// What names a user word: the process and address for private memory, the memory object and the
// offset for memory shared between processes.
enum : int { UMTX_PRIVATE = 0, UMTX_SHARED = 1 };
struct umtx_key {
    int type;
    uintptr_t word0; // private: the user address; shared: the memory object
    uintptr_t word1; // private: the process id; shared: the offset in the object
};

inline bool umtx_key_match(const umtx_key *a, const umtx_key *b)
{
    return a->type == b->type && a->word0 == b->word0 && a->word1 == b->word1;
}

// A thread's place in a wait queue (one per thread, made with the thread).
struct umtxq {
    umtxq *uq_next; // chain link
    umtxq **uq_prev;
    umtx_key uq_key;
    int uq_flags; // UQF_UMTXQ
    thread *uq_thread;
    uint32_t uq_addr; // the user address
};
inline constexpr int UQF_UMTXQ = 0x0001; // queued on its chain

// The chains of queued threads, by key.
inline constexpr int UMTX_CHAINS = 128;
inline constexpr uint32_t GOLDEN_RATIO_PRIME = 0x9e370001u;
inline constexpr int UMTX_SHIFTS = 25;
struct umtxq_chain {
    mtx uc_lock; // "umtxq_lock"
    umtxq *uc_queue;
    int uc_flags; // UCF_*
};
enum : int {
    UCF_BUSY = 0x0001, // the chain's list is being worked on with the mutex let go
    UCF_WANT = 0x0002, // someone waits for busy to clear
};
extern umtxq_chain umtxq_chains[UMTX_CHAINS];

void umtxq_init_chains(void *arg = nullptr);
umtxq *umtxq_alloc();
void umtxq_free(umtxq *uq);

// The chain index of a key.
int umtxq_hash(const umtx_key *key);
// The chain's mutex; busy marks the list as being worked on (sleeping while another has it
// busy) and unbusy clears the mark and wakes those who wait for it. Busy and unbusy are called
// with the chain locked.
void umtxq_lock(const umtx_key *key);
void umtxq_unlock(const umtx_key *key);
void umtxq_busy(const umtx_key *key);
void umtxq_unbusy(const umtx_key *key);
// Queues the thread's umtxq at the head of its key's chain, or unlinks it (chain locked).
void umtxq_insert(umtxq *uq);
void umtxq_remove(umtxq *uq);
// The queued threads with this key, counted up to 2 (chain locked).
int umtxq_count(const umtx_key *key);
// Unlinks and wakes queued threads with this key until n are woken (n = 0 wakes one); returns
// how many were woken (chain locked).
int umtxq_signal(const umtx_key *key, int n);

// The key of a user address of td's process: 0, or EFAULT when the address is not mapped for
// writing. umtx_key_release drops what the key holds.
int umtx_key_get(thread *td, uint32_t addr, umtx_key *key);
void umtx_key_release(umtx_key *key);

// Takes the lock at addr with id, sleeping at most ticks (0: no time-out) at a time.
int _do_lock(thread *td, uint32_t addr, uint32_t id, int ticks);
// As _do_lock with a relative time-out (null: none): ETIMEDOUT once it has passed.
int do_lock(thread *td, uint32_t addr, uint32_t id, const timespec *timeout);
// Releases a contested lock held with id.
int do_unlock(thread *td, uint32_t addr, uint32_t id);
// Sleeps while the word at addr equals id, until woken or the time-out (null: none) passes.
int do_wait(thread *td, uint32_t addr, uint32_t id, const timespec *timeout);
// Wakes up to n threads waiting on addr (n = 0 wakes one); 0 or a key error.
int kern_umtx_wake(thread *td, uint32_t addr, int n);

// The system calls; pointers are user addresses.
struct _umtx_lock_args {
    void *umtx;
};
struct _umtx_unlock_args {
    void *umtx;
};
struct _umtx_op_args {
    void *obj;
    int32_t op;
    uint32_t id;
    void *uaddr1; // not used
    void *uaddr2; // the relative time-out (a timespec), or null
};
int _umtx_lock(thread *td, const _umtx_lock_args *uap);
int _umtx_unlock(thread *td, const _umtx_unlock_args *uap);
int _umtx_op(thread *td, const _umtx_op_args *uap);

} // namespace torva
