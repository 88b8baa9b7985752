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

} // namespace torva
