// The trace facility's process-side hooks. The facility itself (trace files, the writer, the
// ktrace call) is not here yet: no process can turn tracing on, so records are dropped.
#include "sys/sys/ktrace.h"

namespace torva {

constinit mtx ktrace_mtx{};
MTX_SYSINIT(ktrace, &ktrace_mtx, "ktrace", MTX_DEF | MTX_QUIET);

void ktrsysret(int, int, int32_t) {}
void ktrpsig(int, uint32_t, const sigset_t *, int) {}

} // namespace torva
