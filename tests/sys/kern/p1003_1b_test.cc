// The POSIX scheduling calls through their system-call entries, on a booted machine with the test
// thread's process as the target (pid 0 or its own pid), and the configuration table's bounds.
#include <gtest/gtest.h>

#include "sys/kern/kern_time.h"
#include "sys/sys/errno.h"
#include "sys/sys/posix4.h"
#include "sys/sys/proc.h"
#include "sys/sys/rtprio.h"
#include "sys/sys/sched.h"
#include "sys/sys/ucred.h"
#include "tests/sys/console_capture.h"
#include "tests/sys/kern/kern_sysctl_test.h"
#include "tests/sys/kern/cred_test_util.h"

namespace sctest {
namespace {

constexpr int32_t PID = 77;
constexpr int32_t NO_PID = 4242;
constexpr uint32_t PARAM_VA = VA_RW + 0x100;

ucred cred{};

// The test thread as the one thread of process PID, in the time-sharing class.
void run_posix(uint32_t uid, const std::function<void()> &body)
{
    run([&] {
        mtx_init(&sched_lock, "sched lock", nullptr, MTX_SPIN | MTX_RECURSE);
        credtest::timeshare_process(td(), PID);
        cred = credtest::cred(uid);
        td()->td_ucred = &cred;
        slice_max = 142; // the scheduler's largest slice at 1000 Hz
        malloc_init(M_P31B);
        p31binit();
        body();
        td()->td_ucred = nullptr;
    });
}

void put_param(int32_t prio)
{
    uint8_t *b = user(PARAM_VA);
    uint32_t v = static_cast<uint32_t>(prio);
    b[0] = static_cast<uint8_t>(v >> 24);
    b[1] = static_cast<uint8_t>(v >> 16);
    b[2] = static_cast<uint8_t>(v >> 8);
    b[3] = static_cast<uint8_t>(v);
}

int set_scheduler(int32_t pid, int32_t policy, int32_t prio)
{
    put_param(prio);
    sched_setscheduler_args a{pid, policy, uptr(PARAM_VA)};
    int32_t rv[2] = {};
    return sched_setscheduler(td(), &a, rv);
}

int get_scheduler(int32_t pid, int32_t *policy)
{
    sched_getscheduler_args a{pid};
    int32_t rv[2] = {-1, 0};
    int e = sched_getscheduler(td(), &a, rv);
    *policy = rv[0];
    return e;
}

ksegrp *kg()
{
    return td()->td_ksegrp;
}

TEST(PosixSched, SetSchedulerChecksPolicyAndPriority)
{
    run_posix(0, [] {
        struct setcase {
            int32_t policy;
            int32_t prio;
            int error;
        };
        const setcase cases[] = {
            {SCHED_RR, 32, EPERM}, {SCHED_RR, -1, EPERM}, {SCHED_FIFO, 32, EPERM},
            {0, 5, EINVAL},        {4, 5, EINVAL},        {SCHED_RR, 0, 0},
            {SCHED_RR, 31, 0},     {SCHED_FIFO, 7, 0},    {SCHED_OTHER, 0, 0},
        };
        for (const setcase &c : cases) {
            kg()->kg_pri_class = PRI_TIMESHARE;
            kg()->kg_user_pri = PRI_MIN_TIMESHARE + 10;
            EXPECT_EQ(set_scheduler(0, c.policy, c.prio), c.error) << c.policy << " " << c.prio;
            if (c.error != 0) {
                // A refused request leaves the group as it was.
                EXPECT_EQ(kg()->kg_pri_class, PRI_TIMESHARE);
                EXPECT_EQ(kg()->kg_user_pri, PRI_MIN_TIMESHARE + 10);
                continue;
            }
            int32_t policy = 0;
            ASSERT_EQ(get_scheduler(PID, &policy), 0);
            EXPECT_EQ(policy, c.policy);
        }
        // A real-time round-robin priority p runs at 128 + 31 - p.
        ASSERT_EQ(set_scheduler(0, SCHED_RR, 31), 0);
        EXPECT_EQ(kg()->kg_user_pri, PRI_MIN_REALTIME);
        EXPECT_NE(td()->td_flags & TDF_NEEDRESCHED, 0);
    });
}

TEST(PosixSched, SetParamKeepsTheRealTimePolicy)
{
    run_posix(0, [] {
        sched_setparam_args a{0, uptr(PARAM_VA)};
        int32_t rv[2] = {};
        // Time-sharing has no parameter to set.
        put_param(3);
        EXPECT_EQ(sched_setparam(td(), &a, rv), EINVAL);

        ASSERT_EQ(set_scheduler(0, SCHED_FIFO, 5), 0);
        put_param(20);
        ASSERT_EQ(sched_setparam(td(), &a, rv), 0);
        int32_t policy = 0;
        ASSERT_EQ(get_scheduler(0, &policy), 0);
        EXPECT_EQ(policy, SCHED_FIFO);
        user(PARAM_VA)[3] = 0xEE;
        sched_getparam_args g{0, uptr(PARAM_VA)};
        ASSERT_EQ(sched_getparam(td(), &g, rv), 0);
        EXPECT_EQ(be32_at(user(PARAM_VA)), 20u);
    });
}

TEST(PosixSched, IdleAndInterruptClassesReportOther)
{
    run_posix(0, [] {
        for (int cls : {PRI_IDLE, PRI_ITHD, PRI_TIMESHARE}) {
            kg()->kg_pri_class = cls;
            int32_t policy = 0;
            ASSERT_EQ(get_scheduler(0, &policy), 0);
            EXPECT_EQ(policy, SCHED_OTHER) << cls;
        }
    });
}

TEST(PosixSched, PriorityBounds)
{
    run_posix(0, [] {
        struct boundcase {
            int32_t policy;
            int max_error;
            int32_t max;
            int32_t min;
        };
        const boundcase cases[] = {
            {SCHED_FIFO, 0, 31, 0}, {SCHED_RR, 0, 31, 0}, {SCHED_OTHER, 0, 20, -20},
            {0, EINVAL, 0, 0},      {4, EINVAL, 0, 0},
        };
        for (const boundcase &c : cases) {
            int32_t rv[2] = {-99, 0};
            sched_get_priority_max_args mx{c.policy};
            EXPECT_EQ(sched_get_priority_max(td(), &mx, rv), c.max_error) << c.policy;
            if (c.max_error == 0) {
                EXPECT_EQ(rv[0], c.max) << c.policy;
            }
            rv[0] = -99;
            sched_get_priority_min_args mn{c.policy};
            EXPECT_EQ(sched_get_priority_min(td(), &mn, rv), c.max_error) << c.policy;
            if (c.max_error == 0) {
                EXPECT_EQ(rv[0], c.min) << c.policy;
            }
        }
    });
}

TEST(PosixSched, UnprivilegedSetSchedulerIsRefusedBeforeTheCopy)
{
    run_posix(1000, [] {
        // The parameter address is unmapped: a refusal after the copy would be EFAULT.
        sched_setscheduler_args a{0, SCHED_RR, uptr(VA_BAD)};
        int32_t rv[2] = {};
        EXPECT_EQ(sched_setscheduler(td(), &a, rv), EPERM);
        EXPECT_EQ(kg()->kg_pri_class, PRI_TIMESHARE);
        // The super-user gets as far as the copy.
        cred.cr_uid = 0;
        EXPECT_EQ(sched_setscheduler(td(), &a, rv), EFAULT);
    });
}

TEST(PosixSched, RoundRobinIntervalIsOneLargestSlice)
{
    run_posix(0, [] {
        std::memset(user(PARAM_VA), 0xEE, 8);
        sched_rr_get_interval_args a{PID, uptr(PARAM_VA)};
        int32_t rv[2] = {};
        ASSERT_EQ(sched_rr_get_interval(td(), &a, rv), 0);
        EXPECT_EQ(be32_at(user(PARAM_VA)), 0u);
        EXPECT_EQ(be32_at(user(PARAM_VA + 4)), 7042253u);
    });
}

TEST(PosixSched, EveryCallWithAPidReportsAMissingProcess)
{
    run_posix(0, [] {
        int32_t rv[2] = {};
        put_param(5);
        sched_setparam_args sp{NO_PID, uptr(PARAM_VA)};
        EXPECT_EQ(sched_setparam(td(), &sp, rv), ESRCH);
        sched_getparam_args gp{NO_PID, uptr(PARAM_VA)};
        EXPECT_EQ(sched_getparam(td(), &gp, rv), ESRCH);
        sched_setscheduler_args ss{NO_PID, SCHED_RR, uptr(PARAM_VA)};
        EXPECT_EQ(sched_setscheduler(td(), &ss, rv), ESRCH);
        sched_getscheduler_args gs{NO_PID};
        EXPECT_EQ(sched_getscheduler(td(), &gs, rv), ESRCH);
        sched_rr_get_interval_args ri{NO_PID, uptr(PARAM_VA)};
        EXPECT_EQ(sched_rr_get_interval(td(), &ri, rv), ESRCH);
        EXPECT_EQ(kg()->kg_pri_class, PRI_TIMESHARE);
    });
}

TEST(PosixSched, AbsentCallIsLoggedAndRefused)
{
    run_posix(0, [] {
        std::strcpy(td()->td_proc->p_comm, "routed");
        ktest::console_capture con;
        EXPECT_EQ(syscall_not_present(td(), "cpuset", nullptr), ENOSYS);
        EXPECT_NE(con.text.find("cmd routed pid 77 tried to use non-present cpuset\n"),
                  std::string::npos)
            << con.text;
    });
}

TEST(PosixSched, ConfigurationTableIgnoresNumbersOutsideItsRange)
{
    run_posix(0, [] {
        EXPECT_EQ(p31b_getcfg(CTL_P1003_1B_PRIORITY_SCHEDULING), 1);
        EXPECT_EQ(p31b_getcfg(CTL_P1003_1B_PAGESIZE), 4096);
        p31b_setcfg(26, 9);
        p31b_setcfg(0, 9);
        for (int num : {0, 26, -1}) {
            EXPECT_EQ(p31b_getcfg(num), 0) << num;
            EXPECT_EQ(p31b_iscfg(num), 0) << num;
        }
        p31b_set_standard();
        EXPECT_EQ(p31b_getcfg(CTL_P1003_1B_AIO_MAX), -1);
        EXPECT_EQ(p31b_getcfg(CTL_P1003_1B_MAPPED_FILES), 1);
        // Each value is published under its name with its table number.
        struct nodecase {
            const char *name;
            int num;
            int32_t value;
        };
        const nodecase nodes[] = {
            {"p1003_1b.mapped_files", 2, 1},
            {"p1003_1b.priority_scheduling", 8, 1},
            {"p1003_1b.shared_memory_objects", 12, 1},
            {"p1003_1b.aio_listio_max", 15, -1},
            {"p1003_1b.aio_max", 16, -1},
            {"p1003_1b.aio_prio_delta_max", 17, -1},
            {"p1003_1b.pagesize", 20, 4096},
            {"p1003_1b.timer_max", 25, 0},
            {"p1003_1b.memlock", 3, 0},
        };
        for (const nodecase &n : nodes) {
            int error = -1;
            EXPECT_EQ(kint(n.name, &error), n.value) << n.name;
            EXPECT_EQ(error, 0) << n.name;
            EXPECT_EQ(p31b_getcfg(n.num), n.value) << n.name;
            EXPECT_EQ(kset_int(n.name, 5), EPERM) << n.name;
        }
        for (int num = 1; num < 26; num++) {
            EXPECT_EQ(p31b_getcfg(num) != 0, p31b_iscfg(num) != 0) << num;
        }
    });
}

} // namespace
} // namespace sctest
