// Stands in for the socket layer's generic user requests: the not-supported entries, the null
// sense request, and the generic send, receive and poll routines. There is no socket record or
// socket buffer yet, so sense fills nothing and send, receive and poll are not supported.
#include "sys/sys/errno.h"
#include "sys/sys/protosw.h"
#include "sys/sys/socketvar.h"

namespace torva {

int pru_accept_notsupp(socket *, sockaddr **)
{
    return EOPNOTSUPP;
}

int pru_bind_notsupp(socket *, sockaddr *, thread *)
{
    return EOPNOTSUPP;
}

int pru_connect_notsupp(socket *, sockaddr *, thread *)
{
    return EOPNOTSUPP;
}

int pru_connect2_notsupp(socket *, socket *)
{
    return EOPNOTSUPP;
}

int pru_control_notsupp(socket *, uint32_t, void *, void *, thread *)
{
    return EOPNOTSUPP;
}

int pru_disconnect_notsupp(socket *)
{
    return EOPNOTSUPP;
}

int pru_listen_notsupp(socket *, int, thread *)
{
    return EOPNOTSUPP;
}

int pru_peeraddr_notsupp(socket *, sockaddr **)
{
    return EOPNOTSUPP;
}

int pru_rcvd_notsupp(socket *, int)
{
    return EOPNOTSUPP;
}

int pru_rcvoob_notsupp(socket *, mbuf *, int)
{
    return EOPNOTSUPP;
}

int pru_shutdown_notsupp(socket *)
{
    return EOPNOTSUPP;
}

int pru_sockaddr_notsupp(socket *, sockaddr **)
{
    return EOPNOTSUPP;
}

int pru_sense_null(socket *, stat *)
{
    return 0;
}

int sosend(socket *, sockaddr *, uio *, mbuf *, mbuf *, int, thread *)
{
    return EOPNOTSUPP;
}

int soreceive(socket *, sockaddr **, uio *, mbuf **, mbuf **, int *)
{
    return EOPNOTSUPP;
}

int sopoll(socket *, int, ucred *, thread *)
{
    return EOPNOTSUPP;
}

} // namespace torva
