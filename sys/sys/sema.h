// Counting semaphores over a mutex and a condition variable.
#pragma once

#include "sys/sys/condvar.h"
#include "sys/sys/mutex.h"

namespace torva {

struct sema {
    mtx sema_mtx;
    cv sema_cv;
    int sema_waiters;
    int sema_value;
};

void sema_init(sema *s, int value, const char *description);
void sema_destroy(sema *s);
void _sema_post(sema *s, const char *file, int line);
void _sema_wait(sema *s, const char *file, int line);
int _sema_timedwait(sema *s, int timo, const char *file, int line);
int _sema_trywait(sema *s, const char *file, int line);
int sema_value(sema *s);

} // namespace torva

#define sema_post(s) ::torva::_sema_post((s), __FILE__, __LINE__)
#define sema_wait(s) ::torva::_sema_wait((s), __FILE__, __LINE__)
#define sema_timedwait(s, timo) ::torva::_sema_timedwait((s), (timo), __FILE__, __LINE__)
#define sema_trywait(s) ::torva::_sema_trywait((s), __FILE__, __LINE__)
