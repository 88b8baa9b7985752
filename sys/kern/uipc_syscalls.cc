// Sockets reached through descriptors. There are no descriptor tables yet: no descriptor names a
// socket.
#include "sys/sys/errno.h"
#include "sys/sys/socketvar.h"

namespace torva {

int getsock(thread *, int32_t, file **fpp)
{
    *fpp = nullptr;
    return EBADF;
}

void fdrop(file *, thread *) {}

} // namespace torva
