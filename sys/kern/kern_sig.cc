// Signals. Stand-in: psignal and trapsignal record the signal in the process's pending set with
// its code and deliver nothing.
#include "sys/sys/proc.h"
#include "sys/sys/signalvar.h"

namespace torva {

namespace {

void record(proc *p, int sig, int code)
{
    if (p == nullptr || sig < 1 || sig > 32) {
        return;
    }
    std::atomic_ref<int>(p->p_sigcode[sig - 1]).store(code);
    std::atomic_ref<uint32_t>(p->p_siglist).fetch_or(1u << (sig - 1));
}

} // namespace

void psignal(proc *p, int sig)
{
    record(p, sig, 0);
}

void trapsignal(thread *td, int sig, int code)
{
    record(td->td_proc, sig, code);
}

} // namespace torva
