// Protocol-switch rows: what a protocol of a domain offers the rest of the kernel, and the table
// of user requests through which the socket layer calls it.
#pragma once

#include <cstdint>

namespace torva {

struct domain;
struct mbuf;
struct sockaddr;
struct socket;
struct sockopt;
struct stat;
struct thread;
struct ucred;
struct uio;

// The user requests of a protocol. Slots that protosw_init finds empty get the socket layer's
// defaults, except abort, attach, detach, send, sosetlabel and close.
struct pr_usrreqs {
    void (*pru_abort)(socket *so);
    int (*pru_accept)(socket *so, sockaddr **nam);
    int (*pru_attach)(socket *so, int proto, thread *td);
    int (*pru_bind)(socket *so, sockaddr *nam, thread *td);
    int (*pru_connect)(socket *so, sockaddr *nam, thread *td);
    int (*pru_connect2)(socket *so1, socket *so2);
    int (*pru_control)(socket *so, uint32_t cmd, void *data, void *ifp, thread *td);
    void (*pru_detach)(socket *so);
    int (*pru_disconnect)(socket *so);
    int (*pru_listen)(socket *so, int backlog, thread *td);
    int (*pru_peeraddr)(socket *so, sockaddr **nam);
    int (*pru_rcvd)(socket *so, int flags);
    int (*pru_rcvoob)(socket *so, mbuf *m, int flags);
    int (*pru_send)(socket *so, int flags, mbuf *m, sockaddr *addr, mbuf *control, thread *td);
    int (*pru_sense)(socket *so, stat *sb);
    int (*pru_shutdown)(socket *so);
    int (*pru_sockaddr)(socket *so, sockaddr **nam);
    int (*pru_sosend)(socket *so, sockaddr *addr, uio *uio, mbuf *top, mbuf *control, int flags,
                      thread *td);
    int (*pru_soreceive)(socket *so, sockaddr **paddr, uio *uio, mbuf **mp0, mbuf **controlp,
                         int *flagsp);
    int (*pru_sopoll)(socket *so, int events, ucred *active_cred, thread *td);
    void (*pru_sosetlabel)(socket *so);
    void (*pru_close)(socket *so);
};

// A row's flags (pr_flags).
enum : uint16_t {
    PR_ATOMIC = 0x01,       // each send is one record
    PR_ADDR = 0x02,         // records carry the sender's address
    PR_CONNREQUIRED = 0x04, // data moves only on a connection
    PR_WANTRCVD = 0x08,     // the rcvd request after the user has taken data
    PR_RIGHTS = 0x10,       // carries access rights
    PR_IMPLOPCL = 0x20,     // a send may connect and may carry the end of the stream
    PR_LASTHDR = 0x40,      // the last header of a packet
};

// pr_protocol of a spare row, which pf_proto_register may fill.
inline constexpr int16_t PROTO_SPACER = 32767;

struct protosw {
    int16_t pr_type;     // socket type; 0 in family-wide and spare rows
    domain *pr_domain;   // owning domain
    int16_t pr_protocol; // protocol number; 0 the wildcard row, PROTO_SPACER a spare row
    uint16_t pr_flags;   // PR_*
    void (*pr_input)(mbuf *m, int off);                    // packet input from below
    int (*pr_output)(mbuf *m, socket *so);                 // packet output
    void (*pr_ctlinput)(int cmd, sockaddr *sa, void *arg); // control event from below
    int (*pr_ctloutput)(socket *so, sockopt *sopt);        // socket options
    void (*pr_init)();                                     // run when the row is prepared
    void (*pr_fasttimo)();                                 // every 200 ms
    void (*pr_slowtimo)();                                 // every 500 ms
    void (*pr_drain)();                                    // gives memory back when memory is short
    struct pr_usrreqs *pr_usrreqs;                         // never null once prepared
};

// The shared empty user-request table of rows without user requests and of spare rows.
extern pr_usrreqs nousrreqs;

// Fills the empty default slots of the row's user requests (in place: a shared table is filled
// for all its rows), then runs the row's pr_init.
void protosw_init(protosw *pr);

// The row for a socket of the family, protocol and type: an exact match, else the family's
// protocol-0 fallback (any type in the route family, the raw row for raw sockets); or null.
protosw *pffindproto(int family, int protocol, int type);
// The first row of the family of that type (type 0 never matches), or null.
protosw *pffindtype(int family, int type);

// Puts a copy of *npr into a spare row of the family: 0, or EPFNOSUPPORT, EPROTOTYPE,
// EPROTONOSUPPORT, ENXIO, EEXIST (already there), ENOMEM (no spare row).
int pf_proto_register(int family, protosw *npr);
// Makes the one row of that protocol and type spare again: 0, or EPFNOSUPPORT, EPROTONOSUPPORT
// (also: no such row), EPROTOTYPE, EMLINK (more than one such row).
int pf_proto_unregister(int family, int protocol, int type);

// The socket layer's defaults for empty user-request slots.
int pru_accept_notsupp(socket *so, sockaddr **nam);
int pru_bind_notsupp(socket *so, sockaddr *nam, thread *td);
int pru_connect_notsupp(socket *so, sockaddr *nam, thread *td);
int pru_connect2_notsupp(socket *so1, socket *so2);
int pru_control_notsupp(socket *so, uint32_t cmd, void *data, void *ifp, thread *td);
int pru_disconnect_notsupp(socket *so);
int pru_listen_notsupp(socket *so, int backlog, thread *td);
int pru_peeraddr_notsupp(socket *so, sockaddr **nam);
int pru_rcvd_notsupp(socket *so, int flags);
int pru_rcvoob_notsupp(socket *so, mbuf *m, int flags);
int pru_shutdown_notsupp(socket *so);
int pru_sockaddr_notsupp(socket *so, sockaddr **nam);
int pru_sense_null(socket *so, stat *sb);

} // namespace torva
