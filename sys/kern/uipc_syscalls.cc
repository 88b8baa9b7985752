// Sockets reached through descriptors.
#include "sys/sys/errno.h"
#include "sys/sys/file.h"
#include "sys/sys/socketvar.h"

namespace torva {

int getsock(thread *td, int32_t fd, file **fpp)
{
    file *fp;
    int error = fget(td, fd, &fp);
    if (error == 0 && fp->f_type != DTYPE_SOCKET) {
        fdrop(fp, td);
        fp = nullptr;
        error = ENOTSOCK;
    }
    *fpp = fp;
    return error;
}

} // namespace torva
