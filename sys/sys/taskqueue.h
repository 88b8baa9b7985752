// Task queues: deferred work run outside the context that queued it, in a software interrupt, a
// driver's own interrupt event or dedicated kernel threads. Queuing a task that is already pending
// only counts it again; its function runs once and learns how many times it was queued.
//
//   TASK_INIT(&sc->task, 0, my_task_fn, sc);
//   taskqueue_enqueue(taskqueue_swi, &sc->task);
#pragma once

#include <cstdint>

#include "sys/sys/mutex.h"

namespace torva {

struct proc;

using task_fn_t = void (*)(void *context, int pending);

// Owned and set up by its user; its fields belong to the queue while it is pending.
struct task {
    task *ta_link;        // next pending task
    uint16_t ta_pending;  // times queued since it last ran (saturates at 0xffff)
    uint16_t ta_priority; // higher runs first
    task_fn_t ta_func;
    void *ta_context;
};

inline void TASK_INIT(task *t, int priority, task_fn_t func, void *context)
{
    t->ta_link = nullptr;
    t->ta_pending = 0;
    t->ta_priority = static_cast<uint16_t>(priority);
    t->ta_func = func;
    t->ta_context = context;
}

// Called, with the queue's mutex held, whenever a task becomes pending.
using taskqueue_enqueue_fn = void (*)(void *context);

enum : int { TQ_FLAGS_ACTIVE = 0x1 }; // the queue's threads keep serving

struct taskqueue {
    taskqueue *tq_link; // in the list of all queues
    task *tq_first;     // pending tasks, by priority
    task *tq_last;
    const char *tq_name;
    taskqueue_enqueue_fn tq_enqueue;
    void *tq_context;
    task *tq_running; // the task whose function runs now
    mtx tq_mutex;
    proc **tq_pproc; // the threads serving the queue
    int tq_pcount;
    int tq_spin; // the mutex is a spin mutex
    int tq_flags;
};

taskqueue *_taskqueue_create(const char *name, int mflags, taskqueue_enqueue_fn enqueue,
                             void *context, int mtxflags, const char *mtxname);
taskqueue *taskqueue_create(const char *name, int mflags, taskqueue_enqueue_fn enqueue,
                            void *context);
taskqueue *taskqueue_create_fast(const char *name, int mflags, taskqueue_enqueue_fn enqueue,
                                 void *context);
void taskqueue_free(taskqueue *queue);
// The queue of that name, returned with its mutex held, or null (no lock held).
taskqueue *taskqueue_find(const char *name);
int taskqueue_enqueue(taskqueue *queue, task *t);
int taskqueue_enqueue_fast(taskqueue *queue, task *t);
void taskqueue_run(taskqueue *queue);
// Returns once t is neither pending nor running.
void taskqueue_drain(taskqueue *queue, task *t);
int taskqueue_start_threads(taskqueue **tqp, int count, int pri, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
void taskqueue_thread_loop(void *arg);
void taskqueue_thread_enqueue(void *context);

// Driver task queues: a queue served by a software interrupt of its own.
int taskqueue_define_drv(taskqueue **tqp, const char *name);
void taskqueue_drv_schedule(void *cookie);
void taskqueue_drv_run(void *queue);

// The predefined queues and their start-up definitions.
extern taskqueue *taskqueue_fast;
extern taskqueue *taskqueue_swi;
extern taskqueue *taskqueue_swi_giant;
extern taskqueue *taskqueue_thread;
void init_taskqueue_list(void *);
void taskqueue_define_fast(void *);
void taskqueue_define_swi(void *);
void taskqueue_define_swi_giant(void *);
void taskqueue_define_thread(void *);

} // namespace torva
