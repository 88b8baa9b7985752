// Counting semaphores.
#include "sys/sys/sema.h"

#include "sys/sys/errno.h"

namespace torva {

void sema_init(sema *s, int value, const char *description)
{
    s->sema_waiters = 0;
    mtx_init(&s->sema_mtx, description, "sema backing lock", MTX_DEF | MTX_NOWITNESS | MTX_QUIET);
    cv_init(&s->sema_cv, description);
    s->sema_value = value;
}

void sema_destroy(sema *s)
{
    mtx_destroy(&s->sema_mtx);
    cv_destroy(&s->sema_cv);
}

void _sema_post(sema *s, const char *, int)
{
    mtx_lock(&s->sema_mtx);
    s->sema_value++;
    if (s->sema_waiters != 0 && s->sema_value > 0) {
        cv_signal(&s->sema_cv);
    }
    mtx_unlock(&s->sema_mtx);
}

void _sema_wait(sema *s, const char *, int)
{
    mtx_lock(&s->sema_mtx);
    while (s->sema_value == 0) {
        s->sema_waiters++;
        cv_wait(&s->sema_cv, &s->sema_mtx);
        s->sema_waiters--;
    }
    s->sema_value--;
    mtx_unlock(&s->sema_mtx);
}

int _sema_timedwait(sema *s, int timo, const char *, int)
{
    int error = 0;
    mtx_lock(&s->sema_mtx);
    while (s->sema_value == 0 && error == 0) {
        s->sema_waiters++;
        error = cv_timedwait(&s->sema_cv, &s->sema_mtx, timo);
        s->sema_waiters--;
    }
    if (s->sema_value > 0) {
        s->sema_value--;
        error = 0;
    }
    mtx_unlock(&s->sema_mtx);
    return error;
}

int _sema_trywait(sema *s, const char *, int)
{
    int ret = 0;
    mtx_lock(&s->sema_mtx);
    if (s->sema_value > 0) {
        s->sema_value--;
        ret = 1;
    }
    mtx_unlock(&s->sema_mtx);
    return ret;
}

int sema_value(sema *s)
{
    mtx_lock(&s->sema_mtx);
    int v = s->sema_value;
    mtx_unlock(&s->sema_mtx);
    return v;
}

} // namespace torva
