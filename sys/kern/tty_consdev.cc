// The console device "console": writes go through the console's own write (to the console and
// the message buffer) or to a test's capture; reads take the characters that arrive at the
// console's receiver, waiting a tick at a time for the first one.
#include "sys/kern/tty_consdev.h"

#include "sys/sys/conf.h"
#include "sys/sys/cons.h"
#include "sys/sys/errno.h"
#include "sys/sys/file.h"
#include "sys/sys/kernel.h"
#include "sys/sys/pcpu.h"
#include "sys/sys/proc.h"
#include "sys/sys/synch.h"
#include "sys/sys/uio.h"
#include "sys/sys/vnode.h"

namespace torva {

constinit cdev *console_dev = nullptr;
constinit cons_capture_fn cons_capture = nullptr;

namespace {

constexpr int CONS_PRI = 88; // the priority of a terminal's input wait

int consread(cdev *, uio *uio, int ioflag)
{
    bool got = false;
    while (uio->uio_resid > 0) {
        int c = cncheckc();
        if (c < 0) {
            // What has come so far is the read; without anything, wait unless non-blocking.
            if (got) {
                break;
            }
            if ((ioflag & IO_NDELAY) != 0) {
                return EWOULDBLOCK;
            }
            int error = tsleep(&console_dev, CONS_PRI | PCATCH, "conin", 1);
            if (error != 0 && error != EWOULDBLOCK) {
                return error;
            }
            continue;
        }
        int error = ureadc(c, uio);
        if (error != 0) {
            return error;
        }
        got = true;
        if (c == '\n') {
            break;
        }
    }
    return 0;
}

int conswrite(cdev *dev, uio *uio, int flag)
{
    cons_capture_fn capture = cons_capture;
    if (capture == nullptr) {
        return cnwrite(dev, uio, flag);
    }
    char buf[256];
    while (uio->uio_resid > 0) {
        int n = uio->uio_resid < static_cast<int>(sizeof(buf)) ? uio->uio_resid
                                                               : static_cast<int>(sizeof(buf));
        int error = uiomove(buf, n, uio);
        if (error != 0) {
            return error;
        }
        capture(curthread->td_proc, buf, static_cast<size_t>(n));
    }
    return 0;
}

int consopen(cdev *, int, int, thread *)
{
    return 0;
}

// The file layer keeps the non-blocking and asynchronous modes; nothing else is known.
int consioctl(cdev *, uint32_t cmd, void *, int, thread *)
{
    return cmd == FIONBIO || cmd == FIOASYNC ? 0 : ENOTTY;
}

constinit cdevsw cons_cdevsw = {
    .d_version = D_VERSION,
    .d_name = "console",
    .d_open = consopen,
    .d_read = consread,
    .d_write = conswrite,
    .d_ioctl = consioctl,
};

void cons_drvinit(void *)
{
    console_dev = make_dev(&cons_cdevsw, 0, 0, 0, 0600, "console");
}
SYSINIT(consdev, SI_SUB_DRIVERS, SI_ORDER_MIDDLE, cons_drvinit, nullptr);

} // namespace

} // namespace torva
