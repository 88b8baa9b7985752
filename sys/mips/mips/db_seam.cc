// Temporary body of the trace walker until its owner lands.
#include "sys/mips/mips/db_trace.h"

namespace torva {

int stacktrace_subr(thread *td, trapframe *frame, stacktrace_print_fn print)
{
    (void)td;
    (void)frame;
    (void)print;
    return 0;
}

} // namespace torva
