// The limit, usage and priority calls through their system-call entries, with their records in
// user pages: byte layouts, the old 32-bit limit calls, and the privilege rules of rtprio. The
// test thread is the one thread of process PID.
#include <gtest/gtest.h>

#include "sys/kern/kern_resource.h"
#include "sys/sys/errno.h"
#include "sys/sys/proc.h"
#include "sys/sys/resourcevar.h"
#include "sys/sys/rtprio.h"
#include "sys/sys/sched.h"
#include "sys/sys/ucred.h"
#include "tests/sys/kern/cred_test_util.h"
#include "tests/sys/kern/kern_sysctl_test.h"

namespace sctest {
namespace {

constexpr int32_t PID = 77;
constexpr uint32_t REC_VA = VA_RW + 0x200;
constexpr rlim_t INF = static_cast<rlim_t>(RLIM_INFINITY);

ucred cred{};

void run_calls(uint32_t uid, const std::function<void()> &body)
{
    run([&] {
        mtx_init(&sched_lock, "sched lock", nullptr, MTX_SPIN | MTX_RECURSE);
        mtx_pool_setup_dynamic();
        malloc_init(M_PLIMIT);
        proc *p = credtest::timeshare_process(td(), PID);
        p->p_limit = lim_alloc();
        for (torva::rlimit &rl : p->p_limit->pl_rlimit) {
            rl = torva::rlimit{INF, INF};
        }
        cred = credtest::cred(uid);
        td()->td_ucred = &cred;
        body();
        td()->td_ucred = nullptr;
        lim_free(p->p_limit);
        p->p_limit = nullptr;
    });
}

void put_be64(uint8_t *b, uint64_t v)
{
    put_be32(b, static_cast<uint32_t>(v >> 32));
    put_be32(b + 4, static_cast<uint32_t>(v));
}

TEST(ResourceCalls, LimitsCrossAsBigEndianPairs)
{
    run_calls(0, [] {
        uint8_t *b = user(REC_VA);
        put_be64(b, 0x1234);
        put_be64(b + 8, 0x100000000ull);
        setrlimit_args s{RLIMIT_FSIZE, uptr(REC_VA)};
        ASSERT_EQ(setrlimit(td(), &s), 0);
        std::memset(b, 0xee, 16);
        getrlimit_args g{RLIMIT_FSIZE, uptr(REC_VA)};
        ASSERT_EQ(getrlimit(td(), &g), 0);
        EXPECT_EQ(be64_at(b), 0x1234u);
        EXPECT_EQ(be64_at(b + 8), 0x100000000ull);
        // The old form: 32 bits, what does not fit is 0x7fffffff.
        std::memset(b, 0xee, 16);
        ogetrlimit_args og{RLIMIT_FSIZE, uptr(REC_VA)};
        ASSERT_EQ(ogetrlimit(td(), &og), 0);
        EXPECT_EQ(be32_at(b), 0x1234u);
        EXPECT_EQ(be32_at(b + 4), 0x7fffffffu);
        EXPECT_EQ(b[8], 0xee); // 8 bytes only
        // Old values are sign-extended: -1 is infinity.
        put_be32(b, 0xffffffffu);
        put_be32(b + 4, 0xffffffffu);
        osetrlimit_args os{RLIMIT_CORE, uptr(REC_VA)};
        ASSERT_EQ(osetrlimit(td(), &os), 0);
        EXPECT_EQ(td()->td_proc->p_limit->pl_rlimit[RLIMIT_CORE].rlim_cur, INF);
        // Refusals.
        getrlimit_args bad{RLIM_NLIMITS, uptr(REC_VA)};
        EXPECT_EQ(getrlimit(td(), &bad), EINVAL);
        ogetrlimit_args obad{RLIM_NLIMITS, uptr(REC_VA)};
        EXPECT_EQ(ogetrlimit(td(), &obad), EINVAL);
        getrlimit_args fault{RLIMIT_CORE, uptr(VA_BAD)};
        EXPECT_EQ(getrlimit(td(), &fault), EFAULT);
        setrlimit_args sfault{RLIMIT_CORE, uptr(VA_BAD)};
        EXPECT_EQ(setrlimit(td(), &sfault), EFAULT);
    });
}

TEST(ResourceCalls, UsageIs72BytesAndOnlySelfOrChildren)
{
    run_calls(0, [] {
        proc *p = td()->td_proc;
        p->p_stats.p_ru.ru_maxrss = 0x111;
        p->p_stats.p_ru.ru_minflt = 0x222;
        p->p_nvcsw = 0x333;
        p->p_nivcsw = 0x444;
        uint8_t *b = user(REC_VA);
        std::memset(b, 0xee, 80);
        getrusage_args a{RUSAGE_SELF, uptr(REC_VA)};
        ASSERT_EQ(getrusage(td(), &a), 0);
        EXPECT_EQ(be32_at(b + 16), 0x111u); // maximum resident size
        EXPECT_EQ(be32_at(b + 32), 0x222u); // minor faults
        EXPECT_EQ(be32_at(b + 64), 0x333u); // voluntary switches
        EXPECT_EQ(be32_at(b + 68), 0x444u); // involuntary switches
        EXPECT_EQ(b[72], 0xee);
        getrusage_args one{1, uptr(REC_VA)};
        EXPECT_EQ(getrusage(td(), &one), EINVAL);
        getrusage_args fault{RUSAGE_CHILDREN, uptr(VA_BAD)};
        EXPECT_EQ(getrusage(td(), &fault), EFAULT);
    });
}

int rtprio_set(int32_t pid, uint16_t type, uint16_t prio)
{
    uint8_t *b = user(REC_VA);
    b[0] = static_cast<uint8_t>(type >> 8);
    b[1] = static_cast<uint8_t>(type);
    b[2] = static_cast<uint8_t>(prio >> 8);
    b[3] = static_cast<uint8_t>(prio);
    rtprio_args a{1, pid, uptr(REC_VA)};
    return rtprio(td(), &a);
}

struct rtprio_case {
    const char *what;
    uint32_t uid;
    int32_t pid;
    uint16_t type;
    uint16_t prio;
    int error;
};

// The group starts time-sharing at priority 10.
const rtprio_case rtprio_cases[] = {
    {"unprivileged, normal, itself", 1000, 0, PRI_TIMESHARE, 10, 0},
    {"unprivileged, real time", 1000, 0, PRI_REALTIME, 10, EPERM},
    {"unprivileged, idle", 1000, 0, PRI_IDLE, 10, EPERM},
    {"unprivileged, normal, by pid", 1000, PID, PRI_TIMESHARE, 10, EPERM},
    {"super-user, real time", 0, 0, PRI_REALTIME, 10, 0},
    {"super-user, real time by pid", 0, PID, PRI_REALTIME, 3, 0},
    {"super-user, priority 32", 0, 0, PRI_REALTIME, 32, EINVAL},
    {"super-user, type 5", 0, 0, 5, 0, EINVAL},
    {"no such process", 0, 4242, PRI_TIMESHARE, 0, ESRCH},
};

TEST(ResourceCalls, RtprioSetNeedsPrivilegeExceptForTheNormalClass)
{
    run_calls(0, [] {
        for (const rtprio_case &c : rtprio_cases) {
            SCOPED_TRACE(c.what);
            cred.cr_uid = c.uid;
            ksegrp *kg = td()->td_ksegrp;
            mtx_lock_spin(&sched_lock);
            sched_class(kg, PRI_TIMESHARE);
            kg->kg_user_pri = PRI_MIN_TIMESHARE + 10;
            mtx_unlock_spin(&sched_lock);
            EXPECT_EQ(rtprio_set(c.pid, c.type, c.prio), c.error);
            uint8_t *b = user(REC_VA);
            std::memset(b, 0xee, 8);
            rtprio_args look{0, 0, uptr(REC_VA)};
            ASSERT_EQ(rtprio(td(), &look), 0);
            if (c.error == 0) {
                EXPECT_EQ(kg->kg_pri_class, c.type);
                EXPECT_EQ(b[0] << 8 | b[1], c.type);
                EXPECT_EQ(b[2] << 8 | b[3], c.prio);
            } else {
                EXPECT_EQ(kg->kg_pri_class, PRI_TIMESHARE);
                EXPECT_EQ(kg->kg_user_pri, PRI_MIN_TIMESHARE + 10);
                EXPECT_EQ(b[1], PRI_TIMESHARE);
                EXPECT_EQ(b[3], 10);
            }
            EXPECT_EQ(b[4], 0xee); // 4 bytes only
        }
    });
}

TEST(ResourceCalls, RtprioRefusesOtherFunctionsAndBadRecords)
{
    run_calls(0, [] {
        rtprio_args two{2, 0, uptr(REC_VA)};
        EXPECT_EQ(rtprio(td(), &two), EINVAL);
        rtprio_args lookup_fault{0, 0, uptr(VA_BAD)};
        EXPECT_EQ(rtprio(td(), &lookup_fault), EFAULT);
        rtprio_args set_fault{1, 0, uptr(VA_BAD)};
        EXPECT_EQ(rtprio(td(), &set_fault), EFAULT);
        rtprio_args missing{0, 4242, uptr(REC_VA)};
        EXPECT_EQ(rtprio(td(), &missing), ESRCH);
    });
}

} // namespace
} // namespace sctest
