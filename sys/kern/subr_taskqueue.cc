// Task queues.
#include <cstdarg>

#include "sys/sys/errno.h"
#include "sys/sys/interrupt.h"
#include "sys/sys/kernel.h"
#include "sys/sys/kthread.h"
#include "sys/sys/malloc.h"
#include "sys/sys/proc.h"
#include "sys/sys/sched.h"
#include "sys/sys/synch.h"
#include "sys/sys/systm.h"
#include "sys/sys/taskqueue.h"

namespace torva {

MALLOC_DEFINE(M_TASKQUEUE, "taskqueue", "Task Queues");

constinit taskqueue *taskqueue_fast = nullptr;
constinit taskqueue *taskqueue_swi = nullptr;
constinit taskqueue *taskqueue_swi_giant = nullptr;
constinit taskqueue *taskqueue_thread = nullptr;

namespace {

// The priority that drains and the queue's release sleep at, and the queue thread's.
constexpr int TQ_WAIT_PRI = 92;
constexpr int TQ_NAME_MAX = 20;

constinit taskqueue *taskqueue_queues = nullptr;
constinit mtx taskqueue_queues_mutex = {};

constinit void *taskqueue_fast_ih = nullptr;
constinit void *taskqueue_swi_ih = nullptr;
constinit void *taskqueue_swi_giant_ih = nullptr;

void tq_lock(taskqueue *tq)
{
    if (tq->tq_spin != 0) {
        mtx_lock_spin(&tq->tq_mutex);
    } else {
        mtx_lock(&tq->tq_mutex);
    }
}

void tq_unlock(taskqueue *tq)
{
    if (tq->tq_spin != 0) {
        mtx_unlock_spin(&tq->tq_mutex);
    } else {
        mtx_unlock(&tq->tq_mutex);
    }
}

void tq_sleep(taskqueue *tq, const void *chan, int pri, const char *wmesg)
{
    if (tq->tq_spin != 0) {
        msleep_spin(chan, &tq->tq_mutex, wmesg, 0);
    } else {
        msleep(chan, &tq->tq_mutex, pri, wmesg, 0);
    }
}

void list_append(taskqueue *queue)
{
    mtx_lock(&taskqueue_queues_mutex);
    taskqueue **pp = &taskqueue_queues;
    while (*pp != nullptr) {
        pp = &(*pp)->tq_link;
    }
    *pp = queue;
    mtx_unlock(&taskqueue_queues_mutex);
}

// Runs the pending tasks; called with the queue's mutex held, which the task functions run
// without.
void run_locked(taskqueue *queue)
{
    while (queue->tq_first != nullptr) {
        task *t = queue->tq_first;
        queue->tq_first = t->ta_link;
        if (queue->tq_first == nullptr) {
            queue->tq_last = nullptr;
        }
        t->ta_link = nullptr;
        int pending = t->ta_pending;
        t->ta_pending = 0;
        queue->tq_running = t;
        tq_unlock(queue);
        t->ta_func(t->ta_context, pending);
        tq_lock(queue);
        queue->tq_running = nullptr;
        wakeup(t);
    }
}

} // namespace

void init_taskqueue_list(void *)
{
    mtx_init(&taskqueue_queues_mutex, "taskqueue list", nullptr, MTX_DEF);
}
SYSINIT(taskqueue_list, SI_SUB_INTRINSIC, SI_ORDER_ANY, init_taskqueue_list, nullptr);

taskqueue *_taskqueue_create(const char *name, int mflags, taskqueue_enqueue_fn enqueue,
                             void *context, int mtxflags, const char *mtxname)
{
    auto *queue = static_cast<taskqueue *>(malloc(sizeof(taskqueue), M_TASKQUEUE, mflags | M_ZERO));
    if (queue == nullptr) {
        return nullptr;
    }
    queue->tq_name = name;
    queue->tq_enqueue = enqueue;
    queue->tq_context = context;
    queue->tq_spin = (mtxflags & MTX_SPIN) != 0 ? 1 : 0;
    queue->tq_flags |= TQ_FLAGS_ACTIVE;
    mtx_init(&queue->tq_mutex, mtxname, nullptr, mtxflags);
    list_append(queue);
    return queue;
}

taskqueue *taskqueue_create(const char *name, int mflags, taskqueue_enqueue_fn enqueue,
                            void *context)
{
    return _taskqueue_create(name, mflags, enqueue, context, MTX_DEF, "taskqueue");
}

taskqueue *taskqueue_create_fast(const char *name, int mflags, taskqueue_enqueue_fn enqueue,
                                 void *context)
{
    return _taskqueue_create(name, mflags, enqueue, context, MTX_SPIN, "fast_taskqueue");
}

void taskqueue_free(taskqueue *queue)
{
    mtx_lock(&taskqueue_queues_mutex);
    for (taskqueue **pp = &taskqueue_queues; *pp != nullptr; pp = &(*pp)->tq_link) {
        if (*pp == queue) {
            *pp = queue->tq_link;
            break;
        }
    }
    mtx_unlock(&taskqueue_queues_mutex);
    tq_lock(queue);
    queue->tq_flags &= ~TQ_FLAGS_ACTIVE;
    run_locked(queue);
    while (queue->tq_pcount > 0) {
        wakeup(queue);
        tq_sleep(queue, queue->tq_pproc, TQ_WAIT_PRI, "taskqueue_destroy");
    }
    tq_unlock(queue);
    mtx_destroy(&queue->tq_mutex);
    if (queue->tq_pproc != nullptr) {
        free(queue->tq_pproc, M_TASKQUEUE);
    }
    free(queue, M_TASKQUEUE);
}

taskqueue *taskqueue_find(const char *name)
{
    mtx_lock(&taskqueue_queues_mutex);
    for (taskqueue *queue = taskqueue_queues; queue != nullptr; queue = queue->tq_link) {
        if (__builtin_strcmp(queue->tq_name, name) == 0) {
            tq_lock(queue);
            mtx_unlock(&taskqueue_queues_mutex);
            return queue;
        }
    }
    mtx_unlock(&taskqueue_queues_mutex);
    return nullptr;
}

int taskqueue_enqueue(taskqueue *queue, task *t)
{
    tq_lock(queue);
    if (t->ta_pending != 0) {
        // The count is 16 bits wide: it stays at its largest value rather than wrap to 0, which
        // would leave a queued task looking idle.
        if (t->ta_pending != UINT16_MAX) {
            t->ta_pending++;
        }
        tq_unlock(queue);
        return 0;
    }
    if (queue->tq_first == nullptr || queue->tq_last->ta_priority >= t->ta_priority) {
        t->ta_link = nullptr;
        if (queue->tq_last != nullptr) {
            queue->tq_last->ta_link = t;
        } else {
            queue->tq_first = t;
        }
        queue->tq_last = t;
    } else if (queue->tq_first->ta_priority < t->ta_priority) {
        t->ta_link = queue->tq_first;
        queue->tq_first = t;
    } else {
        task *prev = queue->tq_first;
        while (prev->ta_link != nullptr && prev->ta_link->ta_priority >= t->ta_priority) {
            prev = prev->ta_link;
        }
        t->ta_link = prev->ta_link;
        prev->ta_link = t;
    }
    t->ta_pending = 1;
    if (queue->tq_enqueue != nullptr) {
        queue->tq_enqueue(queue->tq_context);
    }
    tq_unlock(queue);
    return 0;
}

int taskqueue_enqueue_fast(taskqueue *queue, task *t)
{
    return taskqueue_enqueue(queue, t);
}

void taskqueue_run(taskqueue *queue)
{
    bool owned = mtx_owned(&queue->tq_mutex);
    if (!owned) {
        tq_lock(queue);
    }
    run_locked(queue);
    if (!owned) {
        tq_unlock(queue);
    }
}

void taskqueue_drain(taskqueue *queue, task *t)
{
    tq_lock(queue);
    while (t->ta_pending != 0 || queue->tq_running == t) {
        tq_sleep(queue, t, TQ_WAIT_PRI, "-");
    }
    tq_unlock(queue);
}

int taskqueue_start_threads(taskqueue **tqp, int count, int pri, const char *fmt, ...)
{
    if (count < 1) {
        return EINVAL;
    }
    taskqueue *tq = *tqp;
    char name[TQ_NAME_MAX];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(name, sizeof(name), fmt, ap);
    va_end(ap);
    tq->tq_pproc = static_cast<proc **>(
        malloc(sizeof(proc *) * static_cast<unsigned>(count), M_TASKQUEUE, M_NOWAIT | M_ZERO));
    if (tq->tq_pproc == nullptr) {
        printf("%s: no memory for %s threads\n", "taskqueue_start_threads", name);
        return ENOMEM;
    }
    for (int i = 0; i < count; i++) {
        int error = count == 1 ? kthread_create(taskqueue_thread_loop, tqp, &tq->tq_pproc[i],
                                                RFSTOPPED, 0, "%s", name)
                               : kthread_create(taskqueue_thread_loop, tqp, &tq->tq_pproc[i],
                                                RFSTOPPED, 0, "%s_%d", name, i);
        if (error != 0) {
            printf("%s: kthread_create(%s): error %d", "taskqueue_start_threads", name, error);
            tq->tq_pproc[i] = nullptr;
        } else {
            tq->tq_pcount++;
        }
    }
    mtx_lock_spin(&sched_lock);
    for (int i = 0; i < count; i++) {
        if (tq->tq_pproc[i] == nullptr) {
            continue;
        }
        thread *td = tq->tq_pproc[i]->p_threads;
        sched_prio(td, pri);
        setrunqueue(td, 0);
    }
    mtx_unlock_spin(&sched_lock);
    return 0;
}

void taskqueue_thread_loop(void *arg)
{
    auto **tqp = static_cast<taskqueue **>(arg);
    taskqueue *tq = *tqp;
    tq_lock(tq);
    do {
        run_locked(tq);
        tq_sleep(tq, tq, 0, "-");
    } while ((tq->tq_flags & TQ_FLAGS_ACTIVE) != 0);
    tq->tq_pcount--;
    wakeup_one(tq->tq_pproc);
    tq_unlock(tq);
    kthread_exit(0);
}

void taskqueue_thread_enqueue(void *context)
{
    wakeup_one(*static_cast<taskqueue **>(context));
}

namespace {

void taskqueue_fast_enqueue(void *)
{
    swi_sched(taskqueue_fast_ih, 0);
}

void taskqueue_fast_run(void *)
{
    taskqueue_run(taskqueue_fast);
}

void taskqueue_swi_enqueue(void *)
{
    swi_sched(taskqueue_swi_ih, 0);
}

void taskqueue_swi_run(void *)
{
    taskqueue_run(taskqueue_swi);
}

void taskqueue_swi_giant_enqueue(void *)
{
    swi_sched(taskqueue_swi_giant_ih, 0);
}

void taskqueue_swi_giant_run(void *)
{
    taskqueue_run(taskqueue_swi_giant);
}

} // namespace

void taskqueue_define_fast(void *)
{
    taskqueue_fast = taskqueue_create_fast("fast", M_NOWAIT, taskqueue_fast_enqueue, nullptr);
    swi_add(nullptr, "Fast task queue", taskqueue_fast_run, nullptr, SWI_TQ_FAST, INTR_MPSAFE,
            &taskqueue_fast_ih);
}
SYSINIT(taskqueue_fast, SI_SUB_CONFIGURE, SI_ORDER_SECOND, taskqueue_define_fast, nullptr);

void taskqueue_define_swi(void *)
{
    taskqueue_swi = taskqueue_create("swi", M_NOWAIT, taskqueue_swi_enqueue, nullptr);
    swi_add(nullptr, "task queue", taskqueue_swi_run, nullptr, SWI_TQ, INTR_MPSAFE,
            &taskqueue_swi_ih);
}
SYSINIT(taskqueue_swi, SI_SUB_CONFIGURE, SI_ORDER_SECOND, taskqueue_define_swi, nullptr);

void taskqueue_define_swi_giant(void *)
{
    taskqueue_swi_giant =
        taskqueue_create("swi_giant", M_NOWAIT, taskqueue_swi_giant_enqueue, nullptr);
    swi_add(nullptr, "Giant taskq", taskqueue_swi_giant_run, nullptr, SWI_TQ_GIANT, 0,
            &taskqueue_swi_giant_ih);
}
SYSINIT(taskqueue_swi_giant, SI_SUB_CONFIGURE, SI_ORDER_SECOND, taskqueue_define_swi_giant,
        nullptr);

void taskqueue_define_thread(void *)
{
    taskqueue_thread =
        taskqueue_create("thread", M_NOWAIT, taskqueue_thread_enqueue, &taskqueue_thread);
    taskqueue_start_threads(&taskqueue_thread, 1, TQ_WAIT_PRI, "%s taskq", "thread");
}
SYSINIT(taskqueue_thread, SI_SUB_CONFIGURE, SI_ORDER_SECOND, taskqueue_define_thread, nullptr);

int taskqueue_define_drv(taskqueue **tqp, const char *name)
{
    if (tqp == nullptr) {
        return EINVAL;
    }
    auto *queue = static_cast<taskqueue *>(malloc(sizeof(taskqueue), M_TASKQUEUE, M_NOWAIT | M_ZERO));
    if (queue == nullptr) {
        printf("%s: Unable to allocate Driver task queue!\n", "taskqueue_define_drv");
        return ENOMEM;
    }
    queue->tq_name = name;
    queue->tq_enqueue = taskqueue_drv_schedule;
    queue->tq_spin = 1;
    queue->tq_flags |= TQ_FLAGS_ACTIVE;
    mtx_init(&queue->tq_mutex, name, nullptr, MTX_SPIN);
    list_append(queue);
    intr_event *ie = nullptr;
    int error = intr_event_create(&ie, nullptr, IE_SOFT, 0, nullptr, 0, "%s_drv_taskq%d:", name, 16);
    if (error != 0) {
        return error;
    }
    error = intr_event_add_handler(ie, name, taskqueue_drv_run, queue, 16, INTR_MPSAFE,
                                   &queue->tq_context);
    if (error != 0) {
        return error;
    }
    *tqp = queue;
    return 0;
}

void taskqueue_drv_schedule(void *cookie)
{
    swi_sched(cookie, 0);
}

void taskqueue_drv_run(void *queue)
{
    taskqueue_run(static_cast<taskqueue *>(queue));
}

} // namespace torva
