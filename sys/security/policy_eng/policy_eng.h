// The maker's policy engine, as the privilege check asks it.
#pragma once

namespace torva {

struct proc;

// 0 when the engine grants the process the privilege (590 with the capability
// "bind-low-ports", 597 with "network-ip-raw-socket"), else EPERM.
int policy_eng_priv_grant(proc *p, int priv);

// Whether the process holds the named capability. No engine is loaded: a test may install
// `policy_eng_capability_hook` to answer; without it no process holds any capability.
bool policy_eng_has_capability(proc *p, const char *capability);
extern bool (*policy_eng_capability_hook)(proc *p, const char *capability);

} // namespace torva
