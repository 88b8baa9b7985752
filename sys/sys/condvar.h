// Condition variables: threads wait on one with a mutex held, released while they sleep.
#pragma once

namespace torva {

struct mtx;

struct cv {
    const char *cv_description;
    int cv_waiters;
};

void cv_init(cv *c, const char *desc);
void cv_destroy(cv *c);
void cv_wait(cv *c, mtx *m);
int cv_wait_sig(cv *c, mtx *m);
int cv_timedwait(cv *c, mtx *m, int timo);
int cv_timedwait_sig(cv *c, mtx *m, int timo);
void cv_signal(cv *c);
void cv_broadcastpri(cv *c, int pri);
inline void cv_broadcast(cv *c)
{
    cv_broadcastpri(c, -1);
}
inline const char *cv_wmesg(const cv *c)
{
    return c->cv_description;
}

} // namespace torva
