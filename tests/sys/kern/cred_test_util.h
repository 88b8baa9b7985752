// Credentials of a test's own, for the fake threads and processes of kernel-level tests: one user
// id as real, effective and saved id, group 0 only, and the jail if given. They are never held or
// freed through the reference count (no pool mutex).
#pragma once

#include <cstdint>

#include "sys/sys/ucred.h"

namespace credtest {

constexpr torva::ucred cred(uint32_t uid, torva::prison *pr = nullptr)
{
    torva::ucred c{};
    c.cr_ref = 1;
    c.cr_uid = uid;
    c.cr_ruid = uid;
    c.cr_svuid = uid;
    c.cr_ngroups = 1;
    c.cr_prison = pr;
    return c;
}

} // namespace credtest
