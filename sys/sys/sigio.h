// SIGIO owners: the process (positive id) or process group (negative id) that asynchronous I/O
// signals go to (stand-in until descriptors and process groups exist).
#pragma once

#include <cstdint>

#include "sys/sys/signal.h"

namespace torva {

struct proc;

struct sigio {
    int32_t sio_pgid; // 0: none
    proc *sio_proc;   // the owning process, when it is one the stand-in could find
};

int fsetown(int32_t pgid, sigio **sigiop);
int32_t fgetown(sigio **sigiop);
void funsetown(sigio **sigiop);
// Sends sig to the owner, when there is one.
void pgsigio(sigio **sigiop, int sig, int checkctty);

} // namespace torva
