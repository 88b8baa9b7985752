/* Threads of a process. */
#ifndef _SYS_THR_H_
#define _SYS_THR_H_

#include <sys/types.h>

struct timespec;

#ifdef __cplusplus
extern "C" {
#endif

/* 56 bytes: where and how the new thread starts. */
struct thr_param {
    void (*start_func)(void *); /* the thread runs start_func(arg); it must end by thr_exit */
    void *arg;
    char *stack_base; /* its stack */
    size_t stack_size;
    char *tls_base; /* its TLS word */
    size_t tls_size; /* not used */
    long *child_tid;  /* where its id is stored for it (null: nowhere) */
    long *parent_tid; /* and for the creator */
    int flags;        /* THR_* */
    int cpu;          /* the processor of THR_BIND_CPU */
    void *spare[4];
};

#define THR_SYSTEM_SCOPE 0x2
#define THR_BIND_CPU 0x4

/* Makes a thread; param_size is sizeof(struct thr_param). */
int thr_new(struct thr_param *param, int param_size);
/* The calling thread's id. */
int thr_self(long *id);
/* Ends the calling thread; with a state address, 1 is stored there and the waiters on it are
 * woken. The process's last thread returns instead. */
int thr_exit(long *state);
/* Makes a thread that starts from the machine context of ctx (a ucontext_t); its id is stored
 * at id. */
int thr_create(void *ctx, long *id, int flags);
/* Sends sig to the thread id, or with id -1 to every other thread of the process; signal 0 only
 * tests. */
int thr_kill(long id, int sig);
/* Sleeps until thr_wake names the thread (a wake-up posted before counts) or the time-out (null:
 * none) passes. */
int thr_suspend(const struct timespec *timeout);
int thr_wake(long id);

#ifdef __cplusplus
}
#endif

#endif
