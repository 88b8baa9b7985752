// Stands in for select and poll: a select record remembers the last polling thread and counts
// wake-ups; nobody sleeps on it, as there are no descriptors to poll yet. Stands in for write
// too (below).
#include "sys/kern/sys_generic.h"

#include "sys/sys/cons.h"
#include "sys/sys/errno.h"
#include "sys/sys/proc.h"
#include "sys/sys/selinfo.h"
#include "sys/sys/systm.h"

namespace torva {

void selrecord(thread *td, selinfo *sip)
{
    sip->si_thread = td;
    sip->si_recorded++;
}

void selwakeuppri(selinfo *sip, int)
{
    if (sip->si_recorded != 0) {
        sip->si_recorded = 0;
        sip->si_thread = nullptr;
    }
    sip->si_wakeups++;
}

void selwakeup(selinfo *sip)
{
    selwakeuppri(sip, -1);
}

} // namespace torva

// ---- write ------------------------------------------------------------------------------------
// Stand-in until descriptors exist: descriptors 1 and 2 write to the console (or the test's
// capture); every other descriptor is not open.
namespace torva {

constinit write_capture_fn write_capture = nullptr;

int write(thread *td, const write_args *uap, int32_t *retval)
{
    if (uap->nbyte > 0x7fffffffu) {
        return EINVAL;
    }
    if (uap->fd != 1 && uap->fd != 2) {
        return EBADF;
    }
    auto from = reinterpret_cast<uintptr_t>(uap->buf);
    uint32_t done = 0;
    while (done < uap->nbyte) {
        char chunk[256];
        uint32_t n = uap->nbyte - done < sizeof(chunk) ? uap->nbyte - done
                                                       : static_cast<uint32_t>(sizeof(chunk));
        int error = copyin(reinterpret_cast<const void *>(from + done), chunk, n);
        if (error != 0) {
            return error;
        }
        write_capture_fn capture = write_capture;
        if (capture != nullptr) {
            capture(td->td_proc, uap->fd, chunk, n);
        } else {
            for (uint32_t i = 0; i < n; i++) {
                cnputc(static_cast<unsigned char>(chunk[i]));
            }
        }
        done += n;
    }
    retval[0] = static_cast<int32_t>(done);
    return 0;
}

} // namespace torva
