// The policy engine's answer to the privilege check: two capabilities map to two privileges.
#include "sys/security/policy_eng/policy_eng.h"

#include "sys/sys/errno.h"
#include "sys/sys/priv.h"

namespace torva {

using policy_eng_capability_fn = bool (*)(proc *p, const char *capability);
constinit policy_eng_capability_fn policy_eng_capability_hook = nullptr;

bool policy_eng_has_capability(proc *p, const char *capability)
{
    return policy_eng_capability_hook != nullptr && policy_eng_capability_hook(p, capability);
}

int policy_eng_priv_grant(proc *p, int priv)
{
    switch (priv) {
    case PRIV_NETINET_RESERVEDPORT:
        return policy_eng_has_capability(p, "bind-low-ports") ? 0 : EPERM;
    case PRIV_NETINET_RAW:
        return policy_eng_has_capability(p, "network-ip-raw-socket") ? 0 : EPERM;
    default:
        return EPERM;
    }
}

} // namespace torva
