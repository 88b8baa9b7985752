// The trace facility as processes see it: the trace points a process's flags select, the mutex
// of every process's trace fields, and the records the process code writes.
#pragma once

#include <cstdint>

#include "sys/sys/mutex.h"
#include "sys/sys/proc.h"

namespace torva {

// Guards p_traceflag, p_tracevp and p_tracecred of every process.
extern mtx ktrace_mtx;

// Trace points; a process traces point n when bit 1 << n of its trace flags is set.
inline constexpr int KTR_SYSRET = 2;
inline constexpr int KTRFAC_SYSRET = 1 << KTR_SYSRET;
inline constexpr int KTR_PSIG = 5;
inline constexpr int KTRFAC_PSIG = 1 << KTR_PSIG;

// Private thread flag: the thread is inside the trace writer.
inline constexpr int TDP_INKTRACE = 0x0004;

// Whether td's process traces the point and td is not already writing a trace record.
inline bool KTRPOINT(const thread *td, int type)
{
    return (td->td_proc->p_traceflag & (1 << type)) != 0 && (td->td_pflags & TDP_INKTRACE) == 0;
}

// The return of system call `code` with its error and first result.
void ktrsysret(int code, int error, int32_t retval);
// A signal acted on: its number, handler, the mask to be restored and its code.
void ktrpsig(int sig, uint32_t action, const sigset_t *mask, int code);

} // namespace torva
