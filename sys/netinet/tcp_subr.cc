// TCP connection state for the rest of the kernel. No socket protocols exist yet, so no file is
// a TCP socket.
#include "sys/netinet/tcp_var.h"
#include "sys/sys/errno.h"

namespace torva {

int tcp_socket_state(file *, uint32_t *)
{
    return EINVAL;
}

} // namespace torva
