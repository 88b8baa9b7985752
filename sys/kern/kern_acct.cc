// Process accounting. Stand-in: accounting is never turned on, so no record is written.
#include "sys/kern/kern_acct.h"

namespace torva {

int acct_process(thread *)
{
    return 0;
}

} // namespace torva
