// Sockets as the rest of the kernel reaches them through descriptors.
#pragma once

#include <cstdint>

#include "sys/sys/file.h"
#include "sys/sys/mutex.h"

namespace torva {

struct thread;
struct file;

// The open file of descriptor fd of td's process, which must be a socket, with a reference
// taken: 0, or EBADF (no such descriptor) or ENOTSOCK.
int getsock(thread *td, int32_t fd, file **fpp);

// The socket record as the descriptor layer reaches it (stand-in until sockets exist): its
// reference count and type, guarded by the socket's lock.
struct socket {
    int32_t so_count;
    int16_t so_type;
    mtx so_mtx;
};
#define SOCK_LOCK(so) mtx_lock(&(so)->so_mtx)
#define SOCK_UNLOCK(so) mtx_unlock(&(so)->so_mtx)

// The global accept mutex ("accept"), taken before a socket's lock.
extern mtx accept_mtx;
// Closes a socket and lets go of the caller's reference.
int soclose(socket *so);
// Frees a socket whose count reached 0; the caller holds accept_mtx and the socket's lock, which
// it releases.
void sofree(socket *so);

struct mbuf;
struct sockaddr;
struct ucred;
struct uio;

// The generic send, receive and poll routines that protocols name in their user requests.
int sosend(socket *so, sockaddr *addr, uio *uio, mbuf *top, mbuf *control, int flags,
           thread *td);
int soreceive(socket *so, sockaddr **paddr, uio *uio, mbuf **mp0, mbuf **controlp, int *flagsp);
int sopoll(socket *so, int events, ucred *active_cred, thread *td);

} // namespace torva
