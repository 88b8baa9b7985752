// Stands in for the socket layer's generic user requests: the not-supported entries, the null
// sense request, and the generic send, receive and poll routines. There is no socket record or
// socket buffer yet, so sense fills nothing and send, receive and poll are not supported.
#include "sys/sys/errno.h"
#include "sys/sys/mutex.h"
#include "sys/sys/protosw.h"
#include "sys/sys/socketvar.h"

namespace torva {

constinit mtx accept_mtx{};
MTX_SYSINIT(accept_mtx, &accept_mtx, "accept", MTX_DEF);

// No socket zone exists: the record is the creator's, and the last release only lets go of the
// locks.
void sofree(socket *so)
{
    SOCK_UNLOCK(so);
    mtx_unlock(&accept_mtx);
}

int soclose(socket *so)
{
    mtx_lock(&accept_mtx);
    SOCK_LOCK(so);
    if (--so->so_count > 0) {
        SOCK_UNLOCK(so);
        mtx_unlock(&accept_mtx);
        return 0;
    }
    sofree(so);
    return 0;
}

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
