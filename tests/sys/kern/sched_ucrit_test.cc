// User-critical sections: registration of a process's array and a thread's record through
// debug.ucrit_register_proc and debug.ucrit_register_thread (user requests, records in user
// pages), the scheduler's check of the running thread (boost, overrun actions, giving the
// priorities back) and the release at process exit.
#include <gtest/gtest.h>

#include "sys/sys/kdb.h"
#include "sys/sys/sched.h"
#include "sys/sys/ucrit.h"
#include "tests/sys/console_capture.h"
#include "tests/sys/kern/kern_sysctl_test.h"
#include "tests/sys/kern/cred_test_util.h"

namespace {

using namespace sctest;
using ktest::console_capture;

// User memory of the tests: the request's name at VA_RW, the array at ARRAY, the new value, the
// old buffer and its length word at the end of the second writable page.
constexpr uint32_t ARRAY = VA_RW + 0x100;
constexpr uint32_t NEW_VA = VA_RW + 0x1f00;
constexpr uint32_t OLD_VA = VA_RW + 0x1f40;
constexpr uint32_t OLDLEN_VA = VA_RW + 0x1f80;

ucred cred{};

// The test thread as a thread of a process the scheduler knows, with interrupts off as
// sched_lock wants.
void setup_process(uint32_t uid)
{
    thread *t = td();
    proc *p = t->td_proc;
    static bool inited = false;
    if (!inited) {
        mtx_init(&sched_lock, "sched lock", nullptr, MTX_SPIN | MTX_RECURSE);
        mtx_init(&p->p_mtx, "process lock", nullptr, MTX_DEF);
        inited = true;
    }
    p->p_ksegrp = &p->p_ksegrp0;
    p->p_ksegrp0.kg_proc = p;
    p->p_ksegrp0.kg_pri_class = PRI_TIMESHARE;
    p->p_ksegrp0.kg_user_pri = 180;
    p->p_ucrit_addr = 0;
    p->p_ucrit_cnt = 0;
    p->p_sflag = 0;
    t->td_ksegrp = &p->p_ksegrp0;
    t->td_sched = &t->td_kse;
    t->td_kse.ke_thread = t;
    t->td_priority = 180;
    t->td_base_pri = 180;
    t->td_flags = 0;
    t->td_ucrit_addr = 0;
    t->td_ucrit_active = false;
    t->td_ucrit_ticks = 0;
    t->td_ucrit_boosts = 0;
    cred = credtest::cred(uid);
    t->td_ucred = &cred;
}

std::vector<int32_t> reg_proc()
{
    return oid_of("debug.ucrit_register_proc");
}

std::vector<int32_t> reg_thread()
{
    return oid_of("debug.ucrit_register_thread");
}

// Registers an array of count records at addr through a user request.
int register_array(uint32_t addr, uint32_t count)
{
    put_be32(user(NEW_VA), addr);
    put_be32(user(NEW_VA + 4), count);
    return usysctl(reg_proc(), {VA_RW, 0, 0, NEW_VA, 8});
}

int register_thread(uint32_t addr)
{
    put_be32(user(NEW_VA), addr);
    return usysctl(reg_thread(), {VA_RW, 0, 0, NEW_VA, 4});
}

// Reads a registration node through a user request: the big-endian words it gave.
std::vector<uint32_t> read_node(const std::vector<int32_t> &name, uint32_t len)
{
    put_be32(user(OLDLEN_VA), len);
    std::memset(user(OLD_VA), 0xee, len);
    if (usysctl(name, {VA_RW, OLD_VA, OLDLEN_VA, 0, 0}) != 0) {
        return {};
    }
    std::vector<uint32_t> words;
    for (uint32_t i = 0; i < be32_at(user(OLDLEN_VA)); i += 4) {
        words.push_back(be32_at(user(OLD_VA + i)));
    }
    return words;
}

TEST(UcritRegistration, LimitsOnTheArray)
{
    run_mapped([] {
        struct {
            const char *what;
            int root_only;
            uint32_t uid;
            int max_cnt;
            uint32_t addr;
            uint32_t count;
            int error;
        } const cases[] = {
            {"root only, a user", 1, 1000, 1000, ARRAY, 4, K_EPERM},
            {"root only, the super-user", 1, 0, 1000, ARRAY, 4, 0},
            {"open to all, a user", 0, 1000, 1000, ARRAY, 4, 0},
            {"count at the limit", 1, 0, 4, ARRAY, 4, 0},
            {"count above the limit", 1, 0, 3, ARRAY, 4, K_ENOMEM},
            {"no records", 1, 0, 1000, ARRAY, 0, 0},
            {"a read-only array", 1, 0, 1000, VA_RO, 2, K_EFAULT},
            {"an array on an invalid page", 1, 0, 1000, VA_BAD, 2, K_EFAULT},
            {"an array running past the writable pages", 1, 0, 1000, VA_RW + 0x1fe0, 2, K_EFAULT},
            // Lengths beyond the user space: more pages than may ever be wired.
            {"a count whose length wraps 32 bits", 1, 0, 0x7fffffff, ARRAY, 153391690u, K_ENOMEM},
            {"a negative count", 1, 0, 1000, ARRAY, 0xffffffffu, K_ENOMEM},
        };
        for (const auto &c : cases) {
            setup_process(c.uid);
            ucrit_root_only = c.root_only;
            ucrit_max_cnt = c.max_cnt;
            EXPECT_EQ(register_array(c.addr, c.count), c.error) << c.what;
            proc *p = td()->td_proc;
            if (c.error == 0) {
                EXPECT_EQ(p->p_ucrit_addr, c.addr) << c.what;
                EXPECT_EQ(p->p_ucrit_cnt, static_cast<int>(c.count)) << c.what;
            } else {
                EXPECT_EQ(p->p_ucrit_addr, 0u) << c.what;
            }
        }
        ucrit_root_only = 1;
        ucrit_max_cnt = 1000;
    });
}

TEST(UcritRegistration, FailedWiringIsLogged)
{
    run_mapped([] {
        setup_process(0);
        console_capture cap;
        EXPECT_EQ(register_array(VA_BAD, 1), K_EFAULT);
        EXPECT_NE(cap.text.find("kern_ucrit_register_proc: locking memory failed"),
                  std::string::npos)
            << cap.text;
    });
}

TEST(UcritRegistration, ASecondArrayIsRefusedAndTheFirstKept)
{
    run_mapped([] {
        setup_process(0);
        EXPECT_EQ(read_node(reg_proc(), 8), (std::vector<uint32_t>{0, 0}));
        ASSERT_EQ(register_array(ARRAY, 3), 0);
        EXPECT_EQ(register_array(ARRAY + 0x200, 5), K_EEXIST);
        EXPECT_EQ(read_node(reg_proc(), 8), (std::vector<uint32_t>{ARRAY, 3}));
    });
}

TEST(UcritRegistration, AThreadRecordMustLieInsideTheArray)
{
    run_mapped([] {
        setup_process(0);
        EXPECT_EQ(register_thread(ARRAY), K_EINVAL) << "no array yet";
        ASSERT_EQ(register_array(ARRAY, 2), 0);
        struct {
            uint32_t addr;
            int error;
        } const cases[] = {
            {ARRAY - 1, K_EINVAL},
            {ARRAY, 0},
            {ARRAY + 28, 0},
            {ARRAY + 2 * 28 - 1, 0},
            {ARRAY + 2 * 28, K_EINVAL},
            {0, K_EINVAL},
        };
        for (const auto &c : cases) {
            td()->td_ucrit_addr = 0;
            EXPECT_EQ(register_thread(c.addr), c.error) << std::hex << c.addr;
            EXPECT_EQ(td()->td_ucrit_addr, c.error == 0 ? c.addr : 0u) << std::hex << c.addr;
        }
        ASSERT_EQ(register_thread(ARRAY + 28), 0);
        EXPECT_EQ(read_node(reg_thread(), 4), (std::vector<uint32_t>{ARRAY + 28}));
    });
}

// The record of the test thread: registered, with its critical word set as asked.
void enter_record(uint32_t critical)
{
    put_be32(user(ARRAY + UCRIT_OFF_CRITICAL), critical);
}

uint32_t record_word(uint32_t off)
{
    return be32_at(user(ARRAY + off));
}

void check_at(int tick)
{
    ticks = tick;
    mtx_lock_spin(&sched_lock);
    sched_ucrit(td());
    mtx_unlock_spin(&sched_lock);
}

void setup_record()
{
    setup_process(0);
    std::memset(user(ARRAY), 0, UCRIT_RECORD_SIZE);
    ASSERT_EQ(register_array(ARRAY, 1), 0);
    ASSERT_EQ(register_thread(ARRAY), 0);
}

TEST(UcritBoost, ACriticalThreadRunsAtTheBoostPriorityUntilItLeaves)
{
    run_mapped([] {
        setup_record();
        thread *t = td();
        ucrit_prio = 70;
        ucrit_max_ticks = 100;
        int boosts_before = sched_ucriticals;

        check_at(1000);
        EXPECT_EQ(t->td_priority, 180) << "not critical: left alone";
        EXPECT_EQ(record_word(UCRIT_OFF_BOOSTS), 0u);

        enter_record(1);
        check_at(1000);
        EXPECT_EQ(t->td_priority, 70);
        EXPECT_EQ(t->td_base_pri, 70);
        EXPECT_EQ(t->td_ksegrp->kg_user_pri, 70);
        EXPECT_EQ(t->td_ksegrp->kg_pri_class, PRI_REALTIME);
        EXPECT_EQ(record_word(UCRIT_OFF_BOOSTS), 1u);
        EXPECT_EQ(record_word(UCRIT_OFF_TICKS), 0u);
        EXPECT_EQ(record_word(UCRIT_OFF_LAST), 1000u);
        EXPECT_EQ(record_word(UCRIT_OFF_NOW), 1000u);

        check_at(1007);
        EXPECT_EQ(record_word(UCRIT_OFF_BOOSTS), 2u);
        EXPECT_EQ(record_word(UCRIT_OFF_TICKS), 7u);
        EXPECT_EQ(record_word(UCRIT_OFF_LAST), 1007u);
        EXPECT_EQ(sched_ucriticals - boosts_before, 2);
        // The words the library owns are left alone.
        EXPECT_EQ(record_word(8), 0u);
        EXPECT_EQ(record_word(24), 0u);

        // Leaving: class and priorities come back, also the group's user priority that a return
        // to user mode takes.
        enter_record(0);
        check_at(1010);
        EXPECT_EQ(t->td_priority, 180);
        EXPECT_EQ(t->td_base_pri, 180);
        EXPECT_EQ(t->td_ksegrp->kg_user_pri, 180);
        EXPECT_EQ(t->td_ksegrp->kg_pri_class, PRI_TIMESHARE);
        EXPECT_EQ(t->td_ucrit_ticks, 0);
        EXPECT_EQ(t->td_ucrit_boosts, 0u);

        // A new section counts from zero again.
        enter_record(1);
        check_at(1020);
        EXPECT_EQ(record_word(UCRIT_OFF_BOOSTS), 1u);
        EXPECT_EQ(record_word(UCRIT_OFF_TICKS), 0u);
        ucrit_prio = 64;
    });
}

TEST(UcritBoost, EachOverrunAction)
{
    run_mapped([] {
        struct {
            int action;
            bool boosted;
            int *counter;
            int sflag; // process flag set for the way back to user mode
            const char *kdb;
        } const cases[] = {
            {UCRIT_OVERRUN_ALLOW, true, &sched_ucrit_overrun_allows, 0, nullptr},
            {UCRIT_OVERRUN_XCPU, false, &sched_ucrit_overrun_xcpu, PS_XCPU, nullptr},
            {UCRIT_OVERRUN_DENY, false, &sched_ucrit_overrun_denials, 0, nullptr},
            {UCRIT_OVERRUN_KILL, false, &sched_ucrit_overrun_kills, PS_KILLPEND, nullptr},
            {UCRIT_OVERRUN_KDB, true, nullptr, 0, "sched_ucrit OVERRUN_KDB"},
            {99, true, nullptr, 0, nullptr},
        };
        for (const auto &c : cases) {
            setup_record();
            thread *t = td();
            ucrit_prio = 64;
            ucrit_max_ticks = 4;
            ucrit_overrun_action = c.action;
            kdb_why = nullptr;
            enter_record(1);
            check_at(2000);
            check_at(2004); // at the limit: not an overrun yet
            ASSERT_EQ(t->td_priority, 64) << c.action;
            ASSERT_EQ(t->td_flags & TDF_ASTPENDING, 0) << c.action;
            int before = c.counter != nullptr ? *c.counter : 0;

            check_at(2005);
            if (c.counter != nullptr) {
                EXPECT_EQ(*c.counter - before, 1) << c.action;
            }
            EXPECT_EQ(t->td_proc->p_sflag, c.sflag) << c.action;
            EXPECT_EQ((t->td_flags & TDF_ASTPENDING) != 0, c.sflag != 0) << c.action;
            if (c.kdb != nullptr) {
                ASSERT_NE(kdb_why, nullptr) << c.action;
                EXPECT_STREQ(kdb_why, c.kdb);
            }
            if (c.boosted) {
                EXPECT_EQ(t->td_priority, 64) << c.action;
                EXPECT_EQ(t->td_ksegrp->kg_pri_class, PRI_REALTIME) << c.action;
                EXPECT_EQ(record_word(UCRIT_OFF_BOOSTS), 3u) << c.action;
                EXPECT_EQ(record_word(UCRIT_OFF_TICKS), 5u) << c.action;
            } else {
                // Not boosted, and the counters start again.
                EXPECT_EQ(t->td_priority, 180) << c.action;
                EXPECT_EQ(t->td_ksegrp->kg_pri_class, PRI_TIMESHARE) << c.action;
                EXPECT_EQ(t->td_ucrit_ticks, 0) << c.action;
                EXPECT_EQ(t->td_ucrit_boosts, 0u) << c.action;
                EXPECT_EQ(record_word(UCRIT_OFF_BOOSTS), 2u) << "the record keeps the last boost";
            }
        }
        ucrit_overrun_action = UCRIT_OVERRUN_KILL;
    });
}

TEST(UcritBoostDeathTest, AnOverrunWithThePanicActionPanics)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(run_mapped([] {
                     setup_record();
                     ucrit_max_ticks = 4;
                     ucrit_overrun_action = UCRIT_OVERRUN_PANIC;
                     enter_record(1);
                     check_at(3000);
                     check_at(3005);
                 }),
                 "sched_ucrit OVERRUN_PANIC");
}

TEST(UcritBoost, AnUnreadableRecordCountsAsNotCritical)
{
    run_mapped([] {
        setup_record();
        enter_record(1);
        check_at(3000);
        ASSERT_EQ(td()->td_priority, 64);
        // The record's page goes away (the address space is being torn down): the thread gets
        // its priorities back instead of the check faulting.
        td()->td_ucrit_addr = VA_BAD;
        check_at(3001);
        EXPECT_EQ(td()->td_priority, 180);
        EXPECT_EQ(td()->td_ksegrp->kg_pri_class, PRI_TIMESHARE);
    });
}

TEST(UcritExit, TheExitHandlerForgetsTheArrayAndTheRecord)
{
    run_mapped([] {
        setup_record();
        proc *p = td()->td_proc;
        sched_proc_ucrit_exit(nullptr, p);
        EXPECT_EQ(p->p_ucrit_addr, 0u);
        EXPECT_EQ(p->p_ucrit_cnt, 0);
        EXPECT_EQ(td()->td_ucrit_addr, 0u);
        EXPECT_EQ(read_node(reg_proc(), 8), (std::vector<uint32_t>{0, 0}));
        // The process may register again.
        EXPECT_EQ(register_array(ARRAY, 1), 0);
    });
}

TEST(UcritNodes, Defaults)
{
    run_mapped([] {
        struct {
            const char *name;
            int32_t value;
        } const cases[] = {
            {"kern.sched.ucrit_prio", 64},
            {"kern.sched.ucrit_overrun_action", 3},
            {"kern.ucrit_max_cnt", 1000},
            {"kern.ucrit_root_only", 1},
            {"kern.sched.sched_ucriticals", 0},
            {"kern.sched.sched_ucrit_overrun_kills", 0},
        };
        for (const auto &c : cases) {
            int error = -1;
            EXPECT_EQ(kint(c.name, &error), c.value) << c.name;
            EXPECT_EQ(error, 0) << c.name;
        }
        // The counters are for reading only.
        EXPECT_NE(kset_int("kern.sched.sched_ucriticals", 5), 0);
    });
}

} // namespace
