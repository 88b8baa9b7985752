// Sleep and wake-up on wait channels.
#pragma once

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
void sleepinit();

} // namespace torva
