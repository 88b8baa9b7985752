// Privilege checks.
#include "sys/sys/priv.h"

#include "sys/sys/ucred.h"

namespace torva {

int priv_check(thread *td, int)
{
    return suser(td);
}

} // namespace torva
