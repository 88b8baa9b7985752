// tvfe jobs: deferred work items (a handler and its argument) queued first in, first out and
// run one at a time by the job software interrupt. A queued job can be taken off the queue
// again; a running job learns through tvfe_job_is_ok_to_process that it was removed meanwhile.
#pragma once

#include <cstdint>

#include "sys/sys/mutex.h"

namespace torva {

// Embedded by its owner; tvfe_job_initializer before first use, then handler and argument set.
// Queued exactly when tj_next or tj_prevp is non-null.
struct tvfe_job {
    tvfe_job *tj_next;   // next queued job; null at the tail and when not queued
    tvfe_job **tj_prevp; // the previous job's tj_next, or the queue's first pointer
    void (*tj_handler)(void *arg);
    void *tj_arg;
    uint32_t tj_enqueue_ticks; // ticks when queued
};

struct tvfe_job_queue {
    tvfe_job *first;
    tvfe_job **last; // the last job's tj_next (the first pointer when empty)
};

extern mtx tvfe_job_mtx;
extern tvfe_job_queue tvfe_job_head;
extern tvfe_job *tvfe_job_current;
extern uint8_t tvfe_job_current_cancelled;
extern void *tvfe_job_cookie;
extern uint32_t tvfe_job_q_current_length;
extern uint32_t tvfe_job_q_hwm_length;
extern uint32_t tvfe_job_q_hwm_ticks;
extern uint32_t tvfe_job_processing_func_hwm_ticks;
extern uint32_t tvfe_job_num_processing_funcs_completed;
extern uint32_t tvfe_job_num_processing_funcs_cancelled;

void tvfe_job_initializer(tvfe_job *job);
// Appends the job and schedules the job software interrupt. Adding a queued job, or one without
// a handler, panics. Any context.
void tvfe_job_add(tvfe_job *job);
// Takes a queued job off the queue, and marks the running job cancelled; never waits.
void tvfe_job_remove(tvfe_job *job);
// -1 queued, 1 running, 0 neither.
int tvfe_job_status(const tvfe_job *job);
// Inside a job handler: 0 once its own job was removed while it runs.
int tvfe_job_is_ok_to_process();
uint32_t tvfe_job_compute_elapsed_ticks(uint32_t start, uint32_t end);

// The job software interrupt's handler: runs the queue empty.
void tvfe_job_process_async(void *arg);
// Start-up: the queue's spin mutex and the job software interrupt.
void tvfe_job_init();

} // namespace torva
