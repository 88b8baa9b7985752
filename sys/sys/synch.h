// Sleep and wake-up on wait channels.
#pragma once

#include <cstdint>

namespace torva {

struct mtx;
struct thread;

// msleep priority bits beyond the priority itself.
enum : int {
    PRIMASK = 0x0ff,
    PCATCH = 0x100, // signals end the sleep
    PDROP = 0x200,  // do not retake the mutex
};

extern int lbolt;
extern int pause_wchan;
extern int hogticks;
extern int panic_on_delay;

// Sleeps on ident until woken or timo ticks pass (0: no time-out). Returns 0, EWOULDBLOCK,
// EINTR or ERESTART.
int msleep(const void *ident, mtx *m, int priority, const char *wmesg, int timo);
int msleep_spin(const void *ident, mtx *m, const char *wmesg, int timo);
inline int tsleep(const void *ident, int priority, const char *wmesg, int timo)
{
    return msleep(ident, nullptr, priority, wmesg, timo);
}
int pause(const char *wmesg, int timo);
void wakeup(const void *ident);
void wakeup_one(const void *ident);
void mi_switch_register_callout_fn(void (*fn)(thread *));
// Gives the processor away when the running thread is due for a reschedule.
void cpu_yield();
// The yield system call: the thread goes to the end of the time-sharing priorities and switches.
int yield(thread *td, const void *uap, int32_t *retval);
void sleepinit();

// The load averages (1, 5 and 15 minutes) in fixed point with FSCALE 2048, sampled every 4 to 6
// seconds by loadav.
inline constexpr int FSHIFT = 11;
inline constexpr int FSCALE = 1 << FSHIFT;
struct loadavg {
    uint32_t ldavg[3];
    int32_t fscale;
};
extern loadavg averunnable;
// e^(-1/12), e^(-1/60), e^(-1/180) in the same fixed point.
extern const uint32_t cexp[3];

// The load-average callout and the once-a-second wake-up of lbolt; their start-up runs each once.
void loadav(void *arg);
void lboltcb(void *arg);
void synch_setup(void *arg);

} // namespace torva
