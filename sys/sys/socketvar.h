// Sockets as the rest of the kernel reaches them through descriptors.
#pragma once

#include <cstdint>

namespace torva {

struct thread;
struct file;

// The open file of descriptor fd of td's process, which must be a socket, with a reference
// taken: 0, or EBADF (no such descriptor) or ENOTSOCK.
int getsock(thread *td, int32_t fd, file **fpp);
// Drops a reference that getsock took.
void fdrop(file *fp, thread *td);

struct mbuf;
struct sockaddr;
struct socket;
struct ucred;
struct uio;

// The generic send, receive and poll routines that protocols name in their user requests.
int sosend(socket *so, sockaddr *addr, uio *uio, mbuf *top, mbuf *control, int flags,
           thread *td);
int soreceive(socket *so, sockaddr **paddr, uio *uio, mbuf **mp0, mbuf **controlp, int *flagsp);
int sopoll(socket *so, int events, ucred *active_cred, thread *td);

} // namespace torva
