// Protocol domains: one per protocol family, each with the array of its protocol-switch rows.
//
// Domains are added at start-up (DOMAIN_SET, between domaininit and domainfinalize) and never
// removed; the list is newest first. Sockets find their row through pffindproto and pffindtype.
#pragma once

#include <cstdint>

#include "sys/sys/kernel.h"

namespace torva {

struct mbuf;
struct mtx;
struct protosw;
struct sockaddr;

struct domain {
    int32_t dom_family;   // address family
    const char *dom_name; // family name
    void (*dom_init)();   // run once when the domain is added, before its rows are prepared
    // Turns access rights in a received control message into descriptors of the receiver.
    int (*dom_externalize)(mbuf *control, mbuf **controlp);
    // Discards access rights in data that will never be delivered.
    void (*dom_dispose)(mbuf *m);
    protosw *dom_protosw;         // the domain's protocol-switch rows ...
    protosw *dom_protoswNPROTOSW; // ... and one past the last
    domain *dom_next;             // next domain of the list
};

// The list of protocol domains, newest first.
extern domain *domains;
// "domain list": guards domains and domain_init_status.
extern mtx dom_mtx;
// 0 before domaininit, 1 after it, 2 after domainfinalize.
extern int32_t domain_init_status;

// Start-up: domaininit, then net_add_domain once per domain, then (next phase) domainfinalize,
// which starts the protocols' fast (200 ms) and slow (500 ms) timers.
void domaininit();
void net_add_domain(domain *dp);
void domainfinalize();

// The timers' runs: each calls its routine on every row that has one and re-arms itself.
void pffasttimo(void *arg);
void pfslowtimo(void *arg);

// Control events for the protocols: pfctlinput to every row of every domain, pfctlinput2 to the
// rows of the address's family only (a null address reaches nobody).
void pfctlinput(int cmd, sockaddr *sa);
void pfctlinput2(int cmd, sockaddr *sa, void *ctlparam);

// Adds the domain record `name` at start-up.
#define DOMAIN_SET(name)                                                                           \
    SYSINIT(domain_##name, ::torva::SI_SUB_PROTO_DOMAIN, ::torva::SI_ORDER_SECOND,                 \
            ::torva::net_add_domain, &name##domain)

} // namespace torva
