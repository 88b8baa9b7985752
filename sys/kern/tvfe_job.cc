// tvfe jobs: one first-in, first-out queue under a spin mutex, run by its own software
// interrupt one job at a time, in the order the jobs were added.
#include "sys/sys/tvfe_job.h"

#include <atomic>

#include "sys/sys/callout.h"
#include "sys/sys/interrupt.h"
#include "sys/sys/kernel.h"
#include "sys/sys/systm.h"
#include "sys/sys/sysctl.h"

namespace torva {

namespace {

constexpr const char *TVFE_JOB_PATH = "sys/kern/tvfe_job";

uint32_t ticks_now()
{
    return static_cast<uint32_t>(std::atomic_ref<int>(ticks).load(std::memory_order_relaxed));
}

} // namespace

constinit mtx tvfe_job_mtx{};
constinit tvfe_job_queue tvfe_job_head = {nullptr, &tvfe_job_head.first};
constinit tvfe_job *tvfe_job_current = nullptr;
constinit uint8_t tvfe_job_current_cancelled = 0;
constinit void *tvfe_job_cookie = nullptr;
constinit uint32_t tvfe_job_q_current_length = 0;
constinit uint32_t tvfe_job_q_hwm_length = 0;
constinit uint32_t tvfe_job_q_hwm_ticks = 0;
constinit uint32_t tvfe_job_processing_func_hwm_ticks = 0;
constinit uint32_t tvfe_job_num_processing_funcs_completed = 0;
constinit uint32_t tvfe_job_num_processing_funcs_cancelled = 0;

void tvfe_job_initializer(tvfe_job *job)
{
    *job = tvfe_job{};
}

uint32_t tvfe_job_compute_elapsed_ticks(uint32_t start, uint32_t end)
{
    return end - start;
}

void tvfe_job_add(tvfe_job *job)
{
    mtx_lock_spin(&tvfe_job_mtx);
    if (job->tj_next != nullptr || job->tj_prevp != nullptr || job->tj_handler == nullptr) {
        mtx_unlock_spin(&tvfe_job_mtx);
        panic("%s() (%s, line %d): tvfe_job_add() mis-use!\n", "tvfe_job_add", TVFE_JOB_PATH,
              __LINE__);
    }
    job->tj_next = nullptr;
    job->tj_prevp = tvfe_job_head.last;
    *tvfe_job_head.last = job;
    tvfe_job_head.last = &job->tj_next;
    job->tj_enqueue_ticks = ticks_now();
    tvfe_job_q_current_length++;
    if (tvfe_job_q_current_length > tvfe_job_q_hwm_length) {
        tvfe_job_q_hwm_length = tvfe_job_q_current_length;
    }
    mtx_unlock_spin(&tvfe_job_mtx);
    swi_sched(tvfe_job_cookie, 0);
}

namespace {

// With tvfe_job_mtx held.
void unlink_job(tvfe_job *job)
{
    if (job->tj_next != nullptr) {
        job->tj_next->tj_prevp = job->tj_prevp;
    } else {
        tvfe_job_head.last = job->tj_prevp;
    }
    *job->tj_prevp = job->tj_next;
    job->tj_next = nullptr;
    job->tj_prevp = nullptr;
    tvfe_job_q_current_length--;
}

} // namespace

void tvfe_job_remove(tvfe_job *job)
{
    mtx_lock_spin(&tvfe_job_mtx);
    if (job == tvfe_job_current) {
        std::atomic_ref<uint8_t>(tvfe_job_current_cancelled).store(1, std::memory_order_relaxed);
    }
    if (job->tj_next != nullptr || job->tj_prevp != nullptr) {
        unlink_job(job);
    }
    mtx_unlock_spin(&tvfe_job_mtx);
}

int tvfe_job_status(const tvfe_job *job)
{
    mtx_lock_spin(&tvfe_job_mtx);
    int status = 0;
    if (job->tj_next != nullptr || job->tj_prevp != nullptr) {
        status = -1;
    } else if (job == tvfe_job_current) {
        status = 1;
    }
    mtx_unlock_spin(&tvfe_job_mtx);
    return status;
}

int tvfe_job_is_ok_to_process()
{
    return std::atomic_ref<uint8_t>(tvfe_job_current_cancelled).load(std::memory_order_relaxed) ==
                   0
               ? 1
               : 0;
}

void tvfe_job_process_async(void *)
{
    mtx_lock_spin(&tvfe_job_mtx);
    while (tvfe_job_head.first != nullptr) {
        tvfe_job *job = tvfe_job_head.first;
        unlink_job(job);
        uint32_t waited = tvfe_job_compute_elapsed_ticks(job->tj_enqueue_ticks, ticks_now());
        if (waited > tvfe_job_q_hwm_ticks) {
            tvfe_job_q_hwm_ticks = waited;
        }
        // The handler may queue its job again or free it: nothing of it is read afterwards.
        void (*handler)(void *) = job->tj_handler;
        void *arg = job->tj_arg;
        tvfe_job_current = job;
        uint32_t started = ticks_now();
        mtx_unlock_spin(&tvfe_job_mtx);
        handler(arg);
        mtx_lock_spin(&tvfe_job_mtx);
        uint32_t took = tvfe_job_compute_elapsed_ticks(started, ticks_now());
        if (took > tvfe_job_processing_func_hwm_ticks) {
            tvfe_job_processing_func_hwm_ticks = took;
        }
        if (tvfe_job_is_ok_to_process() == 0) {
            tvfe_job_num_processing_funcs_cancelled++;
            std::atomic_ref<uint8_t>(tvfe_job_current_cancelled)
                .store(0, std::memory_order_relaxed);
        } else {
            tvfe_job_num_processing_funcs_completed++;
        }
        tvfe_job_current = nullptr;
    }
    mtx_unlock_spin(&tvfe_job_mtx);
}

void tvfe_job_init()
{
    mtx_init(&tvfe_job_mtx, "TVFE job mutex", nullptr, MTX_SPIN);
    tvfe_job_head.first = nullptr;
    tvfe_job_head.last = &tvfe_job_head.first;
    int error = swi_add(nullptr, "tvfe job async processing", tvfe_job_process_async, nullptr,
                        SWI_CLOCK, INTR_MPSAFE, &tvfe_job_cookie);
    if (error != 0) {
        panic("%s() (%s, line %d): swi_add() error %d\n", "tvfe_job_init", TVFE_JOB_PATH,
              __LINE__, error);
    }
}
SYSINIT(tvfe_job_init, static_cast<uint32_t>(SI_SUB_TVFE) + 1, SI_ORDER_FIRST, tvfe_job_init,
        nullptr);

SYSCTL_NODE(_debug, OID_AUTO, tvfe_job, CTLFLAG_RW, nullptr, "TVFE job debug support");
SYSCTL_UINT(_debug_tvfe_job, OID_AUTO, q_current_length, CTLFLAG_RD, &tvfe_job_q_current_length,
            0, "TVFE job queue current length");
SYSCTL_UINT(_debug_tvfe_job, OID_AUTO, q_hwm_length, CTLFLAG_RW, &tvfe_job_q_hwm_length, 0,
            "TVFE job queue HWM length");
SYSCTL_UINT(_debug_tvfe_job, OID_AUTO, q_hwm_ticks, CTLFLAG_RW, &tvfe_job_q_hwm_ticks, 0,
            "HWM time in ticks job entry enqueued on TVFE job queue");
SYSCTL_UINT(_debug_tvfe_job, OID_AUTO, processing_func_hwm_ticks, CTLFLAG_RW,
            &tvfe_job_processing_func_hwm_ticks, 0,
            "HWM time in ticks for execution of any job processing function");
SYSCTL_UINT(_debug_tvfe_job, OID_AUTO, num_processing_funcs_completed, CTLFLAG_RW,
            &tvfe_job_num_processing_funcs_completed, 0,
            "Number of job processing functions completed without removal/cancellation");
SYSCTL_UINT(_debug_tvfe_job, OID_AUTO, num_processing_funcs_cancelled, CTLFLAG_RW,
            &tvfe_job_num_processing_funcs_cancelled, 0,
            "Number of job processing functions removed/cancelled");

} // namespace torva
