// Stands in for the SIGIO owners of descriptors: an owner is a process id found among the
// processes the stand-in knows (the process of the thread that sets it); process groups receive nothing.
#include "sys/sys/errno.h"
#include "sys/sys/malloc.h"
#include "sys/sys/pcpu.h"
#include "sys/sys/proc.h"
#include "sys/sys/sigio.h"
#include "sys/sys/signalvar.h"

namespace torva {

MALLOC_DEFINE(M_SIGIO, "sigio", "sigio structures");

int fsetown(int32_t pgid, sigio **sigiop)
{
    if (pgid == 0) {
        funsetown(sigiop);
        return 0;
    }
    auto *s = static_cast<sigio *>(malloc(sizeof(sigio), M_SIGIO, M_WAITOK | M_ZERO));
    s->sio_pgid = pgid;
    proc *p = curthread != nullptr ? curthread->td_proc : nullptr;
    if (p != nullptr && p->p_pid == pgid) {
        s->sio_proc = p;
    }
    funsetown(sigiop);
    *sigiop = s;
    return 0;
}

int32_t fgetown(sigio **sigiop)
{
    return *sigiop != nullptr ? (*sigiop)->sio_pgid : 0;
}

void funsetown(sigio **sigiop)
{
    if (*sigiop != nullptr) {
        free(*sigiop, M_SIGIO);
        *sigiop = nullptr;
    }
}

void pgsigio(sigio **sigiop, int sig, int)
{
    if (*sigiop == nullptr || (*sigiop)->sio_pgid <= 0) {
        return;
    }
    if ((*sigiop)->sio_proc != nullptr) {
        psignal((*sigiop)->sio_proc, sig);
    }
}

} // namespace torva
