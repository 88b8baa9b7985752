// Protocol domains and their protocol-switch rows: the domain list, the preparation of each row,
// the look-ups that socket creation uses, spare rows that protocols arriving later register in,
// control events for the protocols, and the protocols' fast and slow timers.
//
// The list and the rows are walked without a lock: domains are only ever added at the head, and
// rows only change between spare and live under Giant.
#include "sys/kern/subr_param.h"
#include "sys/sys/bus.h"
#include "sys/sys/callout.h"
#include "sys/sys/domain.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/mutex.h"
#include "sys/sys/protosw.h"
#include "sys/sys/socket.h"
#include "sys/sys/socketvar.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/systm.h"

namespace torva {

constinit domain *domains = nullptr;
constinit mtx dom_mtx = {};
MTX_SYSINIT(domain, &dom_mtx, "domain list", MTX_DEF);
constinit int32_t domain_init_status = 0;

constinit pr_usrreqs nousrreqs = {};

constinit int32_t max_linkhdr = 0;
constinit int32_t max_protohdr = 0;
constinit int32_t max_hdr = 0;
constinit int32_t max_datalen = 0;

SYSCTL_DECL(_kern_ipc);
SYSCTL_INT(_kern_ipc, OID_AUTO, max_linkhdr, CTLFLAG_RD, &max_linkhdr, 0,
           "Size of largest link layer header");
SYSCTL_INT(_kern_ipc, OID_AUTO, max_protohdr, CTLFLAG_RD, &max_protohdr, 0,
           "Size of largest protocol layer header");
SYSCTL_INT(_kern_ipc, OID_AUTO, max_hdr, CTLFLAG_RD, &max_hdr, 0,
           "Size of largest link plus protocol header");
SYSCTL_INT(_kern_ipc, OID_AUTO, max_datalen, CTLFLAG_RD, &max_datalen, 0,
           "Minimum space left in mbuf after max_hdr");

namespace {

constinit callout pffast_callout = {};
constinit callout pfslow_callout = {};

domain *find_domain(int family)
{
    for (domain *dp = domains; dp != nullptr; dp = dp->dom_next) {
        if (dp->dom_family == family) {
            return dp;
        }
    }
    return nullptr;
}

template <typename F> void for_each_row(F f)
{
    for (domain *dp = domains; dp != nullptr; dp = dp->dom_next) {
        for (protosw *pr = dp->dom_protosw; pr < dp->dom_protoswNPROTOSW; pr++) {
            f(pr);
        }
    }
}

template <typename T> void set_default(T *&slot, T *fn)
{
    if (slot == nullptr) {
        slot = fn;
    }
}

} // namespace

void protosw_init(protosw *pr)
{
    pr_usrreqs *pu = pr->pr_usrreqs;
    KASSERT(pu != nullptr);
    set_default(pu->pru_accept, pru_accept_notsupp);
    set_default(pu->pru_bind, pru_bind_notsupp);
    set_default(pu->pru_connect, pru_connect_notsupp);
    set_default(pu->pru_connect2, pru_connect2_notsupp);
    set_default(pu->pru_control, pru_control_notsupp);
    set_default(pu->pru_disconnect, pru_disconnect_notsupp);
    set_default(pu->pru_listen, pru_listen_notsupp);
    set_default(pu->pru_peeraddr, pru_peeraddr_notsupp);
    set_default(pu->pru_rcvd, pru_rcvd_notsupp);
    set_default(pu->pru_rcvoob, pru_rcvoob_notsupp);
    set_default(pu->pru_sense, pru_sense_null);
    set_default(pu->pru_shutdown, pru_shutdown_notsupp);
    set_default(pu->pru_sockaddr, pru_sockaddr_notsupp);
    set_default(pu->pru_sosend, sosend);
    set_default(pu->pru_soreceive, soreceive);
    set_default(pu->pru_sopoll, sopoll);
    if (pr->pr_init != nullptr) {
        pr->pr_init();
    }
}

void domaininit()
{
    if (max_linkhdr < 16) {
        max_linkhdr = 16;
    }
    int mpsafe = debug_mpsafenet != 0 ? 1 : 0;
    callout_init(&pffast_callout, mpsafe);
    callout_init(&pfslow_callout, mpsafe);
    mtx_lock(&dom_mtx);
    domain_init_status = 1;
    mtx_unlock(&dom_mtx);
}
SYSINIT(domain, SI_SUB_PROTO_DOMAIN, SI_ORDER_FIRST, domaininit, nullptr);

void net_add_domain(domain *dp)
{
    mtx_lock(&dom_mtx);
    dp->dom_next = domains;
    domains = dp;
    if (domain_init_status < 1) {
        printf("WARNING: attempt to net_add_domain(%s) before domaininit()\n", dp->dom_name);
    }
    mtx_unlock(&dom_mtx);

    if (dp->dom_init != nullptr) {
        dp->dom_init();
    }
    for (protosw *pr = dp->dom_protosw; pr < dp->dom_protoswNPROTOSW; pr++) {
        protosw_init(pr);
    }
    max_hdr = max_protohdr + max_linkhdr;
    max_datalen = MHLEN - max_hdr;
    if (max_datalen < 1) {
        panic("%s: max_datalen < 1", "net_init_domain");
    }
}

void domainfinalize()
{
    mtx_lock(&dom_mtx);
    domain_init_status = 2;
    mtx_unlock(&dom_mtx);
    callout_reset(&pffast_callout, 1, pffasttimo, nullptr);
    callout_reset(&pfslow_callout, 1, pfslowtimo, nullptr);
}
SYSINIT(domainfin, SI_SUB_PROTO_IFATTACHDOMAIN, SI_ORDER_FIRST, domainfinalize, nullptr);

protosw *pffindtype(int family, int type)
{
    domain *dp = find_domain(family);
    if (dp == nullptr) {
        return nullptr;
    }
    for (protosw *pr = dp->dom_protosw; pr < dp->dom_protoswNPROTOSW; pr++) {
        if (pr->pr_type != 0 && pr->pr_type == type) {
            return pr;
        }
    }
    return nullptr;
}

protosw *pffindproto(int family, int protocol, int type)
{
    if (family == 0) {
        return nullptr;
    }
    domain *dp = find_domain(family);
    if (dp == nullptr) {
        return nullptr;
    }
    protosw *maybe = nullptr;
    for (protosw *pr = dp->dom_protosw; pr < dp->dom_protoswNPROTOSW; pr++) {
        if (pr->pr_protocol == protocol && pr->pr_type == type) {
            return pr;
        }
        // The route family answers every protocol with its protocol-0 row; other families only
        // raw sockets, with their raw wildcard row.
        if (maybe == nullptr && pr->pr_protocol == 0 &&
            (family == 17 || (type == 3 && pr->pr_type == 3))) {
            maybe = pr;
        }
    }
    return maybe;
}

int pf_proto_register(int family, protosw *npr)
{
    if (family == 0) {
        return EPFNOSUPPORT;
    }
    if (npr->pr_type == 0) {
        return EPROTOTYPE;
    }
    if (npr->pr_protocol == 0) {
        return EPROTONOSUPPORT;
    }
    if (npr->pr_usrreqs == nullptr) {
        return ENXIO;
    }
    domain *dp = find_domain(family);
    if (dp == nullptr) {
        return EPFNOSUPPORT;
    }

    npr->pr_domain = dp;
    mtx_lock(&Giant);
    protosw *fpr = nullptr;
    for (protosw *pr = dp->dom_protosw; pr < dp->dom_protoswNPROTOSW; pr++) {
        if (pr->pr_type == npr->pr_type && pr->pr_protocol == npr->pr_protocol) {
            mtx_unlock(&Giant);
            return EEXIST;
        }
        if (fpr == nullptr && pr->pr_protocol == PROTO_SPACER) {
            fpr = pr;
        }
    }
    if (fpr == nullptr) {
        mtx_unlock(&Giant);
        return ENOMEM;
    }
    *fpr = *npr;
    mtx_unlock(&Giant);
    protosw_init(fpr);
    return 0;
}

int pf_proto_unregister(int family, int protocol, int type)
{
    if (family == 0) {
        return EPFNOSUPPORT;
    }
    if (protocol == 0) {
        return EPROTONOSUPPORT;
    }
    if (type == 0) {
        return EPROTOTYPE;
    }
    domain *dp = find_domain(family);
    if (dp == nullptr) {
        return EPFNOSUPPORT;
    }

    mtx_lock(&Giant);
    protosw *dpr = nullptr;
    for (protosw *pr = dp->dom_protosw; pr < dp->dom_protoswNPROTOSW; pr++) {
        if (pr->pr_type == type && pr->pr_protocol == protocol) {
            if (dpr != nullptr) {
                mtx_unlock(&Giant);
                return EMLINK;
            }
            dpr = pr;
        }
    }
    if (dpr == nullptr) {
        mtx_unlock(&Giant);
        return EPROTONOSUPPORT;
    }
    *dpr = protosw{};
    dpr->pr_domain = dp;
    dpr->pr_protocol = PROTO_SPACER;
    dpr->pr_usrreqs = &nousrreqs;
    mtx_unlock(&Giant);
    return 0;
}

void pfctlinput(int cmd, sockaddr *sa)
{
    for_each_row([&](protosw *pr) {
        if (pr->pr_ctlinput != nullptr) {
            pr->pr_ctlinput(cmd, sa, nullptr);
        }
    });
}

void pfctlinput2(int cmd, sockaddr *sa, void *ctlparam)
{
    if (sa == nullptr) {
        return;
    }
    for (domain *dp = domains; dp != nullptr; dp = dp->dom_next) {
        if (dp->dom_family != sa->sa_family) {
            continue;
        }
        for (protosw *pr = dp->dom_protosw; pr < dp->dom_protoswNPROTOSW; pr++) {
            if (pr->pr_ctlinput != nullptr) {
                pr->pr_ctlinput(cmd, sa, ctlparam);
            }
        }
    }
}

void pffasttimo(void *)
{
    for_each_row([](protosw *pr) {
        if (pr->pr_fasttimo != nullptr) {
            pr->pr_fasttimo();
        }
    });
    callout_reset(&pffast_callout, hz / 5, pffasttimo, nullptr);
}

void pfslowtimo(void *)
{
    for_each_row([](protosw *pr) {
        if (pr->pr_slowtimo != nullptr) {
            pr->pr_slowtimo();
        }
    });
    callout_reset(&pfslow_callout, hz / 2, pfslowtimo, nullptr);
}

} // namespace torva
