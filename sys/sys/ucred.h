// Credentials: the identity a thread acts with, and the super-user check.
#pragma once

#include <cstdint>

namespace torva {

struct thread;

struct ucred {
    uint32_t cr_uid; // effective user id; 0 is the super-user
};

// 0 when td acts with the super-user's credential, else EPERM.
int suser(thread *td);

} // namespace torva
