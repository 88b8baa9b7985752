// Temporary bodies of the debugger services and the trace walker until their owners land.
#include <cstdarg>

#include "sys/ddb/ddb.h"
#include "sys/mips/mips/db_trace.h"
#include "sys/sys/kdb.h"
#include "sys/sys/proc.h"
#include "sys/sys/systm.h"

namespace torva {

constinit trapframe *kdb_frame = nullptr;
constinit thread *kdb_thread = nullptr;
constinit pcb *kdb_thrctx = nullptr;

pcb *kdb_thr_ctx(thread *td)
{
    return td->td_pcb;
}

namespace kfmt_detail {
int db_printf(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = vprintf(fmt, ap);
    va_end(ap);
    return n;
}
} // namespace kfmt_detail

int stacktrace_subr(thread *td, trapframe *frame, stacktrace_print_fn print)
{
    (void)td;
    (void)frame;
    (void)print;
    return 0;
}

} // namespace torva
