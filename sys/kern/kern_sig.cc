// Signals. Stand-in: psignal records the signal in the process's pending set and delivers
// nothing.
#include "sys/sys/proc.h"
#include "sys/sys/signalvar.h"

namespace torva {

void psignal(proc *p, int sig)
{
    if (p == nullptr || sig < 1 || sig > 32) {
        return;
    }
    std::atomic_ref<uint32_t>(p->p_siglist).fetch_or(1u << (sig - 1));
}

} // namespace torva
