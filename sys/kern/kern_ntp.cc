// The clock discipline: offsets from a time daemon become a phase and a frequency correction,
// adjtime slews the clock, and once a second the windup receives one adjustment in nanoseconds
// per second. The 64-bit state is shared by the clock interrupt and the system calls; one spin
// lock covers every read and write of it, so neither side sees a half-written value.
#include "sys/sys/timex.h"

#include "sys/kern/kern_time.h"
#include "sys/sys/edge.h"
#include "sys/sys/kernel.h"
#include "sys/sys/mutex.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/systm.h"
#include "sys/sys/ucred.h"

namespace torva {

namespace {

constexpr int64_t MAXPHASE = 500000000; // ns
constexpr int64_t MAXFREQ = 500000;     // ns per second (500 ppm)
constexpr int32_t MAXTC = 10;
constexpr int32_t MAXERROR_GROWTH = 500; // µs per second
constexpr int32_t SECSPERDAY = 86400;
// The tolerance the record reports: 500000 x 65, as the daemons expect it (not 500 ppm scaled
// by 65536, which would be 32768000).
constexpr int32_t TOLERANCE = 32500000;

constinit int32_t time_state = TIME_OK;
constinit int32_t time_status = STA_UNSYNC;
constinit int32_t time_tai = 0;
constinit int32_t time_monitor = 0;
constinit int32_t time_constant = 0;
constinit int32_t time_precision = 1;
constinit int32_t time_maxerror = 500000;
constinit int32_t time_esterror = 500000;
constinit int32_t time_reftime = 0;
constinit int64_t time_offset = 0;
constinit int64_t time_freq = 0;
constinit int64_t time_adj = 0;
constinit int64_t time_adjtime = 0;

constinit mtx ntp_lock{};

// Shifts of the fixed-point values round toward zero.
inline int64_t shr(int64_t v, int n)
{
    if (v < 0) {
        return -static_cast<int64_t>(static_cast<uint64_t>(-v) >> n);
    }
    return static_cast<int64_t>(static_cast<uint64_t>(v) >> n);
}

inline int64_t fixed(int64_t v)
{
    return static_cast<int64_t>(static_cast<uint64_t>(v) << 32);
}

inline int64_t integer(int64_t v)
{
    return shr(v, 32);
}

void ntp_lock_take()
{
    if (!mtx_initialized(&ntp_lock)) {
        mtx_init(&ntp_lock, "ntp", nullptr, MTX_SPIN);
    }
    mtx_lock_spin(&ntp_lock);
}

void ntp_lock_drop()
{
    mtx_unlock_spin(&ntp_lock);
}

bool status_is_error(int32_t st)
{
    return (st & (STA_UNSYNC | STA_CLOCKERR)) != 0 ||
           ((st & (STA_PPSFREQ | STA_PPSTIME)) != 0 && (st & STA_PPSSIGNAL) == 0) ||
           ((st & STA_PPSTIME) != 0 && (st & STA_PPSJITTER) != 0) ||
           ((st & STA_PPSFREQ) != 0 && (st & (STA_PPSWANDER | STA_PPSERROR)) != 0);
}

// The loop's update with an offset in nanoseconds (ntp_lock held).
void hardupdate(int64_t offset)
{
    if ((time_status & STA_PLL) == 0) {
        return;
    }
    if (offset > MAXPHASE) {
        offset = MAXPHASE;
    } else if (offset < -MAXPHASE) {
        offset = -MAXPHASE;
    }
    time_monitor = static_cast<int32_t>(offset);
    time_offset = fixed(time_monitor);
    if ((time_status & STA_FREQHOLD) != 0 || time_reftime == 0) {
        time_reftime = time_second;
    }
    int64_t mtemp = time_second - time_reftime;
    time_freq += shr(fixed(time_monitor), 2 * (time_constant + 6)) * mtemp;
    time_status &= ~STA_MODE;
    if (mtemp >= 256 && ((time_status & STA_FLL) != 0 || mtemp > 2048)) {
        time_freq += shr(fixed((static_cast<int64_t>(time_monitor) * 16) / mtemp), 6);
        time_status |= STA_MODE;
    }
    time_reftime = time_second;
    if (integer(time_freq) > MAXFREQ) {
        time_freq = fixed(MAXFREQ);
    } else if (integer(time_freq) < -MAXFREQ) {
        time_freq = fixed(-MAXFREQ);
    }
}

} // namespace

void ntp_init()
{
    ntp_lock_take();
    time_offset = 0;
    time_freq = 0;
    ntp_lock_drop();
}

namespace {
void ntp_init_sysinit(void *)
{
    ntp_init();
}
} // namespace
SYSINIT(ntpclocks, SI_SUB_CLOCKS, SI_ORDER_MIDDLE, ntp_init_sysinit, nullptr);

void ntp_update_second(int64_t *adjustment, int32_t *newsec)
{
    ntp_lock_take();
    time_maxerror += MAXERROR_GROWTH;
    switch (time_state) {
    case TIME_OK:
        if ((time_status & STA_INS) != 0) {
            time_state = TIME_INS;
        } else if ((time_status & STA_DEL) != 0) {
            time_state = TIME_DEL;
        }
        break;
    case TIME_INS:
        if ((time_status & STA_INS) == 0) {
            time_state = TIME_OK;
        } else if (*newsec % SECSPERDAY == 0) {
            (*newsec)--;
            time_tai++;
            time_state = TIME_OOP;
        }
        break;
    case TIME_DEL:
        if ((time_status & STA_DEL) == 0) {
            time_state = TIME_OK;
        } else if ((*newsec + 1) % SECSPERDAY == 0) {
            (*newsec)++;
            time_tai--;
            time_state = TIME_WAIT;
        }
        break;
    case TIME_OOP:
        time_state = TIME_WAIT;
        break;
    case TIME_WAIT:
        if ((time_status & (STA_INS | STA_DEL)) == 0) {
            time_state = TIME_OK;
        }
        break;
    default:
        break;
    }
    int64_t c = shr(time_offset, time_constant + 4);
    time_offset -= c;
    time_adj = c + time_freq;
    if (time_adjtime != 0) {
        int64_t r;
        if (time_adjtime > 1000000) {
            r = 5000;
        } else if (time_adjtime < -1000000) {
            r = -5000;
        } else if (time_adjtime > 500) {
            r = 500;
        } else if (time_adjtime < -500) {
            r = -500;
        } else {
            r = time_adjtime;
        }
        time_adjtime -= r;
        time_adj += fixed(r * 1000);
    }
    *adjustment = time_adj;
    ntp_lock_drop();
}

int kern_ntp_adjtime(thread *td, timex *ntv, int *retval)
{
    uint32_t modes = ntv->modes;
    if (modes != 0) {
        int error = suser(td);
        if (error != 0) {
            return error;
        }
    }
    mtx_lock(&Giant);
    ntp_lock_take();
    if ((modes & MOD_MAXERROR) != 0) {
        time_maxerror = ntv->maxerror;
    }
    if ((modes & MOD_ESTERROR) != 0) {
        time_esterror = ntv->esterror;
    }
    if ((modes & MOD_STATUS) != 0) {
        if ((time_status & STA_PLL) != 0 && (ntv->status & STA_PLL) == 0) {
            time_state = TIME_OK;
            time_status = STA_UNSYNC;
        }
        time_status &= STA_RONLY;
        time_status |= ntv->status & ~STA_RONLY;
    }
    if ((modes & MOD_TIMECONST) != 0) {
        time_constant = ntv->constant < 0 ? 0 : (ntv->constant > MAXTC ? MAXTC : ntv->constant);
    }
    if ((modes & MOD_TAI) != 0 && ntv->constant > 0) {
        time_tai = ntv->constant;
    }
    if ((modes & MOD_NANO) != 0) {
        time_status |= STA_NANO;
    }
    if ((modes & MOD_MICRO) != 0) {
        time_status &= ~STA_NANO;
    }
    if ((modes & MOD_CLKB) != 0) {
        time_status |= STA_CLK;
    }
    if ((modes & MOD_CLKA) != 0) {
        time_status &= ~STA_CLK;
    }
    if ((modes & MOD_FREQUENCY) != 0) {
        int64_t f = shr(static_cast<int64_t>(ntv->freq) * 1000, 16);
        if (f > MAXFREQ) {
            time_freq = fixed(MAXFREQ);
        } else if (f < -MAXFREQ) {
            time_freq = fixed(-MAXFREQ);
        } else {
            time_freq = static_cast<int64_t>(ntv->freq) * 65536000;
        }
    }
    if ((modes & MOD_OFFSET) != 0) {
        if ((time_status & STA_NANO) != 0) {
            hardupdate(ntv->offset);
        } else {
            hardupdate(static_cast<int64_t>(ntv->offset) * 1000);
        }
    }
    int64_t off = integer(time_offset);
    ntv->offset = static_cast<int32_t>((time_status & STA_NANO) != 0 ? off : off / 1000);
    ntv->freq = static_cast<int32_t>(shr(time_freq / 1000, 16));
    ntv->maxerror = time_maxerror;
    ntv->esterror = time_esterror;
    ntv->status = time_status;
    ntv->constant = time_constant;
    ntv->precision = (time_status & STA_NANO) != 0 ? time_precision : time_precision / 1000;
    ntv->tolerance = TOLERANCE;
    *retval = status_is_error(time_status) ? TIME_ERROR : time_state;
    ntp_lock_drop();
    mtx_unlock(&Giant);
    return 0;
}

int kern_adjtime(thread *td, const timeval *delta, timeval *olddelta)
{
    int error = suser(td);
    if (error != 0) {
        return error;
    }
    mtx_lock(&Giant);
    ntp_lock_take();
    if (olddelta != nullptr) {
        int64_t sec = time_adjtime / 1000000;
        int64_t usec = time_adjtime % 1000000;
        if (usec < 0) {
            usec += 1000000;
            sec--;
        }
        olddelta->tv_sec = static_cast<int32_t>(sec);
        olddelta->tv_usec = static_cast<int32_t>(usec);
    }
    if (delta != nullptr) {
        time_adjtime = static_cast<int64_t>(delta->tv_sec) * 1000000 + delta->tv_usec;
    }
    ntp_lock_drop();
    mtx_unlock(&Giant);
    return 0;
}

void kern_ntp_gettime(ntptimeval *ntv)
{
    nanotime(&ntv->time);
    ntp_lock_take();
    ntv->maxerror = time_maxerror;
    ntv->esterror = time_esterror;
    ntv->tai = time_tai;
    ntv->time_state = status_is_error(time_status) ? TIME_ERROR : time_state;
    ntp_lock_drop();
}

namespace {

struct ntptimeval_rec {
    be32 tv_sec;
    be32 tv_nsec;
    be32 maxerror;
    be32 esterror;
    be32 tai;
    be32 time_state;
};
static_assert(sizeof(ntptimeval_rec) == 24);

ntptimeval_rec to_rec(const ntptimeval &ntv)
{
    ntptimeval_rec rec;
    rec.tv_sec = static_cast<uint32_t>(ntv.time.tv_sec);
    rec.tv_nsec = static_cast<uint32_t>(ntv.time.tv_nsec);
    rec.maxerror = static_cast<uint32_t>(ntv.maxerror);
    rec.esterror = static_cast<uint32_t>(ntv.esterror);
    rec.tai = static_cast<uint32_t>(ntv.tai);
    rec.time_state = static_cast<uint32_t>(ntv.time_state);
    return rec;
}

int ntp_sysctl(sysctl_oid *oidp, void *, int32_t, sysctl_req *req)
{
    ntptimeval ntv{};
    kern_ntp_gettime(&ntv);
    ntptimeval_rec rec = to_rec(ntv);
    return sysctl_handle_opaque(oidp, &rec, sizeof(rec), req);
}

// The timex record as user memory carries it: 17 big-endian words.
struct timex_rec {
    be32 w[17];
};
EDGE_RECORD(timex_rec, 68);

int32_t word(const timex_rec &r, int i)
{
    return static_cast<int32_t>(uint32_t{r.w[i]});
}

} // namespace

int adjtime(thread *td, const adjtime_args *uap)
{
    timeval delta;
    timeval *deltap = nullptr;
    if (uap->delta != nullptr) {
        timeval_rec r;
        int error = copyin(uap->delta, &r, sizeof(r));
        if (error != 0) {
            return error;
        }
        delta.tv_sec = static_cast<int32_t>(uint32_t{r.tv_sec});
        delta.tv_usec = static_cast<int32_t>(uint32_t{r.tv_usec});
        deltap = &delta;
    }
    timeval olddelta{};
    int error = kern_adjtime(td, deltap, &olddelta);
    if (error == 0 && uap->olddelta != nullptr) {
        timeval_rec r;
        r.tv_sec = static_cast<uint32_t>(olddelta.tv_sec);
        r.tv_usec = static_cast<uint32_t>(olddelta.tv_usec);
        error = copyout(&r, uap->olddelta, sizeof(r));
    }
    return error;
}

int ntp_adjtime(thread *td, const ntp_adjtime_args *uap, int32_t *retval)
{
    timex_rec r;
    int error = copyin(uap->tp, &r, sizeof(r));
    if (error != 0) {
        return error;
    }
    timex ntv{};
    ntv.modes = uint32_t{r.w[0]};
    ntv.offset = word(r, 1);
    ntv.freq = word(r, 2);
    ntv.maxerror = word(r, 3);
    ntv.esterror = word(r, 4);
    ntv.status = word(r, 5);
    ntv.constant = word(r, 6);
    ntv.precision = word(r, 7);
    ntv.tolerance = word(r, 8);
    int state = 0;
    error = kern_ntp_adjtime(td, &ntv, &state);
    if (error != 0) {
        return error;
    }
    // The mode word and the PPS words (9 to 16) go back as they came.
    r.w[1] = static_cast<uint32_t>(ntv.offset);
    r.w[2] = static_cast<uint32_t>(ntv.freq);
    r.w[3] = static_cast<uint32_t>(ntv.maxerror);
    r.w[4] = static_cast<uint32_t>(ntv.esterror);
    r.w[5] = static_cast<uint32_t>(ntv.status);
    r.w[6] = static_cast<uint32_t>(ntv.constant);
    r.w[7] = static_cast<uint32_t>(ntv.precision);
    r.w[8] = static_cast<uint32_t>(ntv.tolerance);
    error = copyout(&r, uap->tp, sizeof(r));
    if (error == 0) {
        retval[0] = state;
    }
    return error;
}

int ntp_gettime(thread *, const ntp_gettime_args *uap)
{
    ntptimeval ntv{};
    kern_ntp_gettime(&ntv);
    ntptimeval_rec rec = to_rec(ntv);
    return copyout(&rec, uap->ntvp, sizeof(rec));
}

SYSCTL_NODE(_kern, OID_AUTO, ntp_pll, CTLFLAG_RW, nullptr, "");
SYSCTL_PROC(_kern_ntp_pll, OID_AUTO, gettime, CTLTYPE_OPAQUE | CTLFLAG_RD, nullptr, 0, ntp_sysctl,
            "S,ntptimeval", "");

} // namespace torva
