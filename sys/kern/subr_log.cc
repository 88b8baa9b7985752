// The log device "klog": the system logger reads the kernel message buffer through it. One
// opener at a time; while it is open a timer wakes readers and selectors, and signals the SIGIO
// owner, after new output.
#include "sys/kern/subr_param.h"
#include "sys/sys/callout.h"
#include "sys/sys/conf.h"
#include "sys/sys/errno.h"
#include "sys/sys/msgbuf.h"
#include "sys/sys/mutex.h"
#include "sys/sys/pcpu.h"
#include "sys/sys/proc.h"
#include "sys/sys/selinfo.h"
#include "sys/sys/sigio.h"
#include "sys/sys/synch.h"
#include "sys/sys/systm.h"
#include "sys/sys/uio.h"

namespace torva {

namespace {

constexpr int LOG_ASYNC = 0x04;
constexpr int LOG_RDWAIT = 0x08;
constexpr int LOG_RDPRI = 85;

struct log_softc {
    int sc_state;
    selinfo sc_selp;
    sigio *sc_sigio;
    callout sc_callout;
};

constinit log_softc logsoftc{};

// Ticks between timer runs; a setting below 1 is reported and set to 1.
int log_interval()
{
    if (log_wakeups_per_second < 1) {
        printf("syslog wakeup is less than one.  Adjusting to 1.\n");
        log_wakeups_per_second = 1;
    }
    int n = hz / log_wakeups_per_second;
    return n > 0 ? n : 1;
}

void logtimeout(void *)
{
    if (!log_open) {
        return;
    }
    int interval = log_interval();
    if (msgbuftrigger != 0) {
        msgbuftrigger = 0;
        selwakeuppri(&logsoftc.sc_selp, LOG_RDPRI);
        if ((logsoftc.sc_state & LOG_ASYNC) != 0 && logsoftc.sc_sigio != nullptr) {
            pgsigio(&logsoftc.sc_sigio, SIGIO, 0);
        }
        if ((logsoftc.sc_state & LOG_RDWAIT) != 0) {
            wakeup(msgbufp);
            logsoftc.sc_state &= ~LOG_RDWAIT;
        }
    }
    callout_reset(&logsoftc.sc_callout, interval, logtimeout, nullptr);
}

int logopen(cdev *, int, int, thread *td)
{
    if (log_open) {
        return EBUSY;
    }
    log_open = 1;
    callout_init(&logsoftc.sc_callout, 0);
    if (td != nullptr && td->td_proc != nullptr) {
        fsetown(td->td_proc->p_pid, &logsoftc.sc_sigio);
    }
    callout_reset(&logsoftc.sc_callout, log_interval(), logtimeout, nullptr);
    return 0;
}

int logclose(cdev *, int, int, thread *)
{
    log_open = 0;
    callout_stop(&logsoftc.sc_callout);
    logsoftc.sc_state = 0;
    funsetown(&logsoftc.sc_sigio);
    return 0;
}

int logread(cdev *, uio *uio, int flag)
{
    msgbuf *mbp = msgbufp;
    while (msgbuf_getcount(mbp) == 0) {
        if ((flag & 0x0004) != 0) { // IO_NDELAY
            return EWOULDBLOCK;
        }
        logsoftc.sc_state |= LOG_RDWAIT;
        int error = tsleep(mbp, LOG_RDPRI | PCATCH, "klog", 0);
        if (error != 0) {
            return error;
        }
    }
    logsoftc.sc_state &= ~LOG_RDWAIT;
    char buf[128];
    while (uio->uio_resid > 0) {
        int want = uio->uio_resid < static_cast<int32_t>(sizeof(buf)) ? uio->uio_resid
                                                                       : static_cast<int>(sizeof(buf));
        int l = msgbuf_getbytes(mbp, buf, want);
        if (l == 0) {
            break;
        }
        int error = uiomove(buf, l, uio);
        if (error != 0) {
            return error;
        }
    }
    return 0;
}

int logpoll(cdev *, int events, thread *td)
{
    int revents = 0;
    if ((events & (0x0001 | 0x0040)) != 0) {
        if (msgbuf_getcount(msgbufp) > 0) {
            revents |= events & (0x0001 | 0x0040);
        } else {
            selrecord(td, &logsoftc.sc_selp);
        }
    }
    return revents;
}

int logioctl(cdev *, uint32_t com, void *data, int, thread *)
{
    auto *arg = static_cast<int32_t *>(data);
    switch (com) {
    case 0x4004667F: // FIONREAD
        *arg = msgbuf_getcount(msgbufp);
        return 0;
    case 0x8004667E: // FIONBIO
        return 0;
    case 0x8004667D: // FIOASYNC
        if (*arg != 0) {
            logsoftc.sc_state |= LOG_ASYNC;
        } else {
            logsoftc.sc_state &= ~LOG_ASYNC;
        }
        return 0;
    case 0x8004667C: // FIOSETOWN
        return fsetown(*arg, &logsoftc.sc_sigio);
    case 0x4004667B: // FIOGETOWN
        *arg = fgetown(&logsoftc.sc_sigio);
        return 0;
    case 0x80047476: // TIOCSPGRP
        return fsetown(-*arg, &logsoftc.sc_sigio);
    case 0x40047477: // TIOCGPGRP
        *arg = -fgetown(&logsoftc.sc_sigio);
        return 0;
    default:
        return ENOTTY;
    }
}

constinit cdevsw log_cdevsw = {
    .d_version = D_VERSION,
    .d_flags = D_NEEDGIANT,
    .d_name = "log",
    .d_open = logopen,
    .d_close = logclose,
    .d_read = logread,
    .d_ioctl = logioctl,
    .d_poll = logpoll,
};

} // namespace

constinit cdev *log_dev = nullptr;

void log_drvinit()
{
    log_dev = make_dev(&log_cdevsw, 0, 0, 0, 0600, "klog");
}

SYSINIT(logdev, SI_SUB_DRIVERS, SI_ORDER_MIDDLE, log_drvinit, nullptr);

} // namespace torva
