// The kernel's clock discipline: the phase and frequency loop that time daemons steer through
// ntp_adjtime, the adjtime slew and the leap-second state.
#pragma once

#include <cstdint>

#include "sys/sys/time.h"

// Host headers seen by the tests define some of these names as macros.
#undef MOD_OFFSET
#undef MOD_FREQUENCY
#undef MOD_MAXERROR
#undef MOD_ESTERROR
#undef MOD_STATUS
#undef MOD_TIMECONST
#undef MOD_TAI
#undef MOD_MICRO
#undef MOD_NANO
#undef MOD_CLKB
#undef MOD_CLKA
#undef STA_PLL
#undef STA_PPSFREQ
#undef STA_PPSTIME
#undef STA_FLL
#undef STA_INS
#undef STA_DEL
#undef STA_UNSYNC
#undef STA_FREQHOLD
#undef STA_PPSSIGNAL
#undef STA_PPSJITTER
#undef STA_PPSWANDER
#undef STA_PPSERROR
#undef STA_CLOCKERR
#undef STA_NANO
#undef STA_MODE
#undef STA_CLK
#undef STA_RONLY

namespace torva {

struct thread;

// Mode bits of ntp_adjtime.
enum : uint32_t {
    MOD_OFFSET = 0x0001,
    MOD_FREQUENCY = 0x0002,
    MOD_MAXERROR = 0x0004,
    MOD_ESTERROR = 0x0008,
    MOD_STATUS = 0x0010,
    MOD_TIMECONST = 0x0020,
    MOD_TAI = 0x0080,
    MOD_MICRO = 0x1000,
    MOD_NANO = 0x2000,
    MOD_CLKB = 0x4000,
    MOD_CLKA = 0x8000,
};

// Status bits.
enum : int32_t {
    STA_PLL = 0x0001,
    STA_PPSFREQ = 0x0002,
    STA_PPSTIME = 0x0004,
    STA_FLL = 0x0008,
    STA_INS = 0x0010,
    STA_DEL = 0x0020,
    STA_UNSYNC = 0x0040,
    STA_FREQHOLD = 0x0080,
    STA_PPSSIGNAL = 0x0100,
    STA_PPSJITTER = 0x0200,
    STA_PPSWANDER = 0x0400,
    STA_PPSERROR = 0x0800,
    STA_CLOCKERR = 0x1000,
    STA_NANO = 0x2000,
    STA_MODE = 0x4000,
    STA_CLK = 0x8000,
    STA_RONLY = 0xFF00,
};

// Leap-second states.
enum : int32_t { TIME_OK = 0, TIME_INS = 1, TIME_DEL = 2, TIME_OOP = 3, TIME_WAIT = 4, TIME_ERROR = 5 };

// The control record of ntp_adjtime, in the kernel's own order (17 words at the edge).
struct timex {
    uint32_t modes;
    int32_t offset;
    int32_t freq;
    int32_t maxerror;
    int32_t esterror;
    int32_t status;
    int32_t constant;
    int32_t precision;
    int32_t tolerance;
    int32_t ppsfreq, jitter, shift, stabil, jitcnt, calcnt, errcnt, stbcnt;
};

struct ntptimeval {
    timespec time;
    int32_t maxerror;
    int32_t esterror;
    int32_t tai;
    int32_t time_state;
};

// Once per second boundary, from the windup: *adjustment receives this second's adjustment
// (2^-32 ns per second); a leap second changes *newsec.
void ntp_update_second(int64_t *adjustment, int32_t *newsec);
void ntp_init();
// Returns the error of the permission check or 0; *retval gets the leap state (or TIME_ERROR).
int kern_ntp_adjtime(thread *td, timex *ntv, int *retval);
int kern_adjtime(thread *td, const timeval *delta, timeval *olddelta);
void kern_ntp_gettime(ntptimeval *ntv);

// The system calls; pointers are user addresses. adjtime's timevals are 8 bytes, the timex record
// 68 and the ntptimeval record 24, all big-endian words.
struct adjtime_args {
    const void *delta;
    void *olddelta;
};
struct ntp_adjtime_args {
    void *tp;
};
struct ntp_gettime_args {
    void *ntvp;
};
int adjtime(thread *td, const adjtime_args *uap);
// The result word is the leap-second state (or TIME_ERROR).
int ntp_adjtime(thread *td, const ntp_adjtime_args *uap, int32_t *retval);
int ntp_gettime(thread *td, const ntp_gettime_args *uap);

} // namespace torva
