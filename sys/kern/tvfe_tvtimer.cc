// tvtimers. Stopping or re-arming cancels an expiry at any stage (callout pending, job queued,
// job started but callback not yet called): stop and start remove the job under tvtimer_mtx,
// and the job handler checks tvfe_job_is_ok_to_process under the same mutex before it calls.
#include "sys/sys/tvtimer.h"

#include "sys/sys/kernel.h"
#include "sys/sys/pcpu.h"
#include "sys/sys/proc.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

namespace torva {

constinit mtx tvtimer_mtx{};
constinit tvfe_statistic tvtimer_statistics[TVTIMER_STAT_COUNT] = {};
constinit thread *tvtimer_softclock_thread[12] = {};

namespace {

constexpr const char *TVTIMER_PATH = "sys/kern/tvfe_tvtimer";

uint16_t mode_of(uint16_t flags)
{
    return flags & TVTIMER_MODE_MASK;
}

bool flags_valid(uint16_t flags)
{
    uint16_t mode = mode_of(flags);
    return (flags & ~TVTIMER_MODE_MASK) == 0 && (mode == 1 || mode == TVTIMER_GIANT ||
                                                 mode == TVTIMER_MPSAFE);
}

bool initialized_internal(const tvtimer *jt)
{
    return jt->tt_job.tj_handler == tvtimer_post_job_q_handler && jt->tt_job.tj_arg == jt &&
           flags_valid(jt->tt_flags) && jt->tt_callout.c_func == tvtimer_pre_job_q_handler &&
           jt->tt_callout.c_mtx == &tvtimer_mtx &&
           (jt->tt_callout.c_flags & CALLOUT_RETURNUNLOCKED) == 0;
}

void count(int which)
{
    tvfe_statistic_incr(&tvtimer_statistics[which], nullptr, nullptr);
}

[[gnu::noinline]] void tvtimer_log_error(const char *function, int line, const char *text,
                                         int do_panic)
{
    uint32_t trace[10];
    get_stack_trace(10, trace);
    char printable[114];
    stack_trace_printable(printable, sizeof(printable), 10, trace);
    log(LOG_ERR, "%s() (%s, line %d): %s: backtrace %s\n", function, TVTIMER_PATH, line, text,
        printable);
    if (do_panic != 0) {
        panic("%s() (%s, line %d): %s: backtrace %s\n", function, TVTIMER_PATH, line, text,
              printable);
    }
}

#define TVTIMER_ASSERT_INITIALIZED(jt)                                                             \
    do {                                                                                           \
        if (!initialized_internal(jt))                                                             \
            panic("Assertion %s (file %s, line %d) failed!", "tvtimer_initialized_internal(jt)",   \
                  TVTIMER_PATH, __LINE__);                                                         \
    } while (0)

// With tvtimer_mtx held: takes the job off the queue (or marks its running handler cancelled)
// and cancels a pending callout.
void tvtimer_stop_internal(tvtimer *jt)
{
    tvfe_job_remove(&jt->tt_job);
    _callout_stop_safe(&jt->tt_callout, 0);
}

} // namespace

int tvtimer_caller_owns_lock(const tvtimer *jt)
{
    if (mode_of(jt->tt_flags) == TVTIMER_MPSAFE) {
        return 1;
    }
    return mtx_owned(&Giant) ? 1 : 0;
}

int tvtimer_initialized(tvtimer *jt)
{
    mtx_lock(&tvtimer_mtx);
    int ok = initialized_internal(jt) ? 1 : 0;
    mtx_unlock(&tvtimer_mtx);
    return ok;
}

void tvtimer_init(tvtimer *jt, uint16_t flags)
{
    if (initialized_internal(jt)) {
        count(TVTIMER_STAT_INIT_DUPLICATE);
        mtx_lock(&tvtimer_mtx);
        bool active = callout_active(&jt->tt_callout);
        mtx_unlock(&tvtimer_mtx);
        if (active) {
            count(TVTIMER_STAT_INIT_WHILST_ACTIVE);
            tvtimer_log_error("tvtimer_init", __LINE__, "tvtimer API mis-use", 1);
        }
    }
    if (!flags_valid(flags)) {
        char text[64];
        snprintf(text, sizeof(text), "tvtimer API mis-use - bad tvtimer_init() flags 0x%x",
                 static_cast<unsigned>(flags));
        tvtimer_log_error("tvtimer_init", __LINE__, text, 1);
    }
    tvfe_job_initializer(&jt->tt_job);
    jt->tt_job.tj_handler = tvtimer_post_job_q_handler;
    jt->tt_job.tj_arg = jt;
    jt->tt_flags = flags;
    if (tvtimer_caller_owns_lock(jt) == 0) {
        count(TVTIMER_STAT_INIT_NO_LOCK);
    }
    mtx_lock(&tvtimer_mtx);
    callout_init_mtx(&jt->tt_callout, &tvtimer_mtx, 0);
    // So that the timer passes the initialised test before its first start.
    jt->tt_callout.c_func = tvtimer_pre_job_q_handler;
    mtx_unlock(&tvtimer_mtx);
}

void tvtimer_start(tvtimer *jt, int ticks, void (*callback)(void *), void *arg)
{
    TVTIMER_ASSERT_INITIALIZED(jt);
    if (tvtimer_caller_owns_lock(jt) == 0) {
        count(TVTIMER_STAT_START_NO_LOCK);
    }
    mtx_lock(&tvtimer_mtx);
    tvtimer_stop_internal(jt);
    jt->tt_callback = callback;
    jt->tt_arg = arg;
    callout_reset(&jt->tt_callout, ticks, tvtimer_pre_job_q_handler, jt);
    mtx_unlock(&tvtimer_mtx);
}

void tvtimer_stop(tvtimer *jt)
{
    TVTIMER_ASSERT_INITIALIZED(jt);
    if (tvtimer_caller_owns_lock(jt) == 0) {
        count(TVTIMER_STAT_STOP_NO_LOCK);
    }
    mtx_lock(&tvtimer_mtx);
    if (callout_active(&jt->tt_callout)) {
        tvtimer_stop_internal(jt);
    } else {
        count(TVTIMER_STAT_STOP_NOT_ACTIVE);
    }
    mtx_unlock(&tvtimer_mtx);
}

int tvtimer_is_active(tvtimer *jt)
{
    TVTIMER_ASSERT_INITIALIZED(jt);
    if (tvtimer_caller_owns_lock(jt) == 0) {
        count(TVTIMER_STAT_IS_ACTIVE_NO_LOCK);
    }
    mtx_lock(&tvtimer_mtx);
    int active = callout_active(&jt->tt_callout) ? 1 : 0;
    mtx_unlock(&tvtimer_mtx);
    return active;
}

int tvtimer_lock(const tvtimer *jt)
{
    if (mode_of(jt->tt_flags) == TVTIMER_MPSAFE) {
        return 0;
    }
    mtx_lock(&Giant);
    return 1;
}

void tvtimer_unlock(const tvtimer *jt)
{
    if (mode_of(jt->tt_flags) == TVTIMER_MPSAFE) {
        tvtimer_log_error("tvtimer_unlock", __LINE__, "tvtimer API mis-use", 1);
        return;
    }
    mtx_unlock(&Giant);
}

void tvtimer_pre_job_q_handler(void *arg)
{
    auto *jt = static_cast<tvtimer *>(arg);
    int cpu = PCPU_GET(cpuid);
    if (cpu >= 0 && cpu < 12 && tvtimer_softclock_thread[cpu] == nullptr) {
        tvtimer_softclock_thread[cpu] = curthread;
    }
    tvfe_job_add(&jt->tt_job);
}

void tvtimer_post_job_q_handler(void *arg)
{
    auto *jt = static_cast<tvtimer *>(arg);
    mtx_lock(&tvtimer_mtx);
    if (tvfe_job_is_ok_to_process() == 0) {
        mtx_unlock(&tvtimer_mtx);
        return;
    }
    // The callback may re-initialise, re-arm or free the timer: work from a copy.
    tvtimer snap = *jt;
    if (mode_of(snap.tt_flags) == TVTIMER_MPSAFE) {
        callout_deactivate(&jt->tt_callout);
        mtx_unlock(&tvtimer_mtx);
        snap.tt_callback(snap.tt_arg);
        return;
    }
    mtx_unlock(&tvtimer_mtx);
    tvtimer_lock(&snap);
    mtx_lock(&tvtimer_mtx);
    if (tvfe_job_is_ok_to_process() != 0) {
        callout_deactivate(&jt->tt_callout);
        mtx_unlock(&tvtimer_mtx);
        snap.tt_callback(snap.tt_arg);
    } else {
        mtx_unlock(&tvtimer_mtx);
    }
    tvtimer_unlock(&snap);
}

SYSCTL_NODE(_debug, OID_AUTO, tvtimer, CTLFLAG_RW, nullptr, "tvtimer related debug support");

TVFE_STATISTIC_SYSCTL(_debug_tvtimer, debug_tvtimer, tvtimer_init_duplicate,
                      tvtimer_statistics[TVTIMER_STAT_INIT_DUPLICATE],
                      "duplicated call to tvtimer_init() for the same timer");
TVFE_STATISTIC_SYSCTL(_debug_tvtimer, debug_tvtimer, tvtimer_init_whilst_active,
                      tvtimer_statistics[TVTIMER_STAT_INIT_WHILST_ACTIVE],
                      "call to tvtimer_init() for timer that is still active");
TVFE_STATISTIC_SYSCTL(_debug_tvtimer, debug_tvtimer, tvtimer_init_no_lock,
                      tvtimer_statistics[TVTIMER_STAT_INIT_NO_LOCK],
                      "call to tvtimer_init() without associated timer lock taken");
TVFE_STATISTIC_SYSCTL(_debug_tvtimer, debug_tvtimer, tvtimer_start_no_lock,
                      tvtimer_statistics[TVTIMER_STAT_START_NO_LOCK],
                      "call to tvtimer_start() without associated timer lock taken");
TVFE_STATISTIC_SYSCTL(_debug_tvtimer, debug_tvtimer, tvtimer_stop_no_lock,
                      tvtimer_statistics[TVTIMER_STAT_STOP_NO_LOCK],
                      "call to tvtimer_stop() without associated timer lock taken");
TVFE_STATISTIC_SYSCTL(_debug_tvtimer, debug_tvtimer, tvtimer_is_active_no_lock,
                      tvtimer_statistics[TVTIMER_STAT_IS_ACTIVE_NO_LOCK],
                      "call to tvtimer_is_active() without associated timer lock taken");
TVFE_STATISTIC_SYSCTL(_debug_tvtimer, debug_tvtimer, tvtimer_stop_not_active,
                      tvtimer_statistics[TVTIMER_STAT_STOP_NOT_ACTIVE],
                      "call to tvtimer_stop() when timer is not active");

void tvtimer_subsystem_init()
{
    for (thread *&td : tvtimer_softclock_thread) {
        td = nullptr;
    }
    sysctl_oid *cnt[TVTIMER_STAT_COUNT] = {
        &sysctl__debug_tvtimer_tvtimer_init_duplicate_cnt,
        &sysctl__debug_tvtimer_tvtimer_init_whilst_active_cnt,
        &sysctl__debug_tvtimer_tvtimer_init_no_lock_cnt,
        &sysctl__debug_tvtimer_tvtimer_start_no_lock_cnt,
        &sysctl__debug_tvtimer_tvtimer_stop_no_lock_cnt,
        &sysctl__debug_tvtimer_tvtimer_is_active_no_lock_cnt,
        &sysctl__debug_tvtimer_tvtimer_stop_not_active_cnt,
    };
    for (int i = 0; i < TVTIMER_STAT_COUNT; i++) {
        tvfe_statistic_init(&tvtimer_statistics[i], cnt[i], 0, 0, TVFE_STAT_RAISE_PR);
    }
    mtx_init(&tvtimer_mtx, "tvtimer mutex", nullptr, MTX_DEF);
}
SYSINIT(tvtimer_subsystem_init, static_cast<uint32_t>(SI_SUB_TVFE) + 2, SI_ORDER_FIRST,
        tvtimer_subsystem_init, nullptr);

} // namespace torva
