// Protocol domains: each holds an array of protocol-switch entries.
#pragma once

namespace torva {

struct protosw;

struct domain {
    const char *dom_name;
    protosw *dom_protosw;         // the domain's protocol-switch entries ...
    protosw *dom_protoswNPROTOSW; // ... and the end of the array
    domain *dom_next;
};

// The list of protocol domains.
extern domain *domains;

} // namespace torva
