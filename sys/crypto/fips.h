// The FIPS state of the cryptographic core, as the system call crvnsys reaches it.
#pragma once

#include <cstdint>

namespace torva {

struct thread;

// The FIPS level: above 0 while the system runs in FIPS mode (then no process may be debugged).
extern int32_t fips_level;

// The FIPS commands 6, 7, 8, 16 and 17 of crvnsys with their argument (a value or a user
// address); 0 or an error, the call's value in *retval.
int fips_handler(thread *td, int command, uint32_t argument, int32_t *retval);

} // namespace torva
