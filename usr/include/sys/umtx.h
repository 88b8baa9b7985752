/* User mutexes: a lock word is 0 when free, else its owner's id with UMTX_CONTESTED set while
 * threads sleep in the kernel on it. The kernel is entered only for a contested lock. */
#ifndef _SYS_UMTX_H_
#define _SYS_UMTX_H_

#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

#define UMTX_UNOWNED 0x0u
#define UMTX_CONTESTED 0x80000000u

/* The operations of _umtx_op. */
#define UMTX_OP_LOCK 0   /* take the lock with id; the time-out is relative */
#define UMTX_OP_UNLOCK 1 /* release a contested lock held with id */
#define UMTX_OP_WAIT 2   /* sleep while the word equals id, until woken or the time-out */
#define UMTX_OP_WAKE 3   /* wake up to id waiters (0: one) */

struct timespec;

/* Takes the lock at umtx with the thread's id, sleeping while another holds it. */
int _umtx_lock(volatile unsigned int *umtx);
/* Releases a contested lock held with the thread's id. */
int _umtx_unlock(volatile unsigned int *umtx);
/* The operation on the word at obj; uaddr is not used, timeout may be null. */
int _umtx_op(volatile void *obj, int op, unsigned int id, void *uaddr,
             const struct timespec *timeout);

#ifdef __cplusplus
}
#endif

#endif
