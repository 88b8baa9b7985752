// The security policies' checks of the kernel-environment operations: each returns 0 when the
// operation may proceed, else the error the kenv system call returns.
#pragma once

namespace torva {

struct ucred;

int mac_check_kenv_dump(ucred *cred);
int mac_check_kenv_get(ucred *cred, const char *name);
int mac_check_kenv_set(ucred *cred, const char *name, const char *value);
int mac_check_kenv_unset(ucred *cred, const char *name);

} // namespace torva
