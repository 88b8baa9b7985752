// User-critical sections of a cross-built program: registered through the sysctl tree, boosted by
// the scheduler as the thread yields, ended by the overrun action, and released when the process
// exits.
#include <gtest/gtest.h>

#include <atomic>

#include "sys/sys/eventhandler.h"
#include "sys/sys/mutex.h"
#include "sys/sys/pcpu.h"
#include "sys/sys/proc.h"
#include "sys/sys/signalvar.h"
#include "sys/sys/ucrit.h"
#include "tests/sys/user_harness.h"

namespace {

using namespace torva;

// What a "process_exit" handler saw of the exiting process and thread.
struct exit_view {
    std::atomic<int> seen{0};
    uint32_t array = 0;
    int count = 0;
    uint32_t record = 0;
    int pri_class = 0;
    int user_pri = 0;
};

void look(void *arg, proc *p)
{
    auto *v = static_cast<exit_view *>(arg);
    PROC_LOCK(p);
    v->array = p->p_ucrit_addr;
    v->count = p->p_ucrit_cnt;
    PROC_UNLOCK(p);
    mtx_lock_spin(&sched_lock);
    v->record = curthread->td_ucrit_addr;
    v->pri_class = p->p_ksegrp->kg_pri_class;
    v->user_pri = p->p_ksegrp->kg_user_pri;
    mtx_unlock_spin(&sched_lock);
    v->seen++;
}

// Sets the overrun settings in kernel context, as an administrator would.
void settings(int prio, int max_ticks, int action)
{
    usertest::in_kernel([=] {
        ucrit_prio = prio;
        ucrit_max_ticks = max_ticks;
        ucrit_overrun_action = action;
    });
}

TEST(UserUcrit, BoostedWhileCriticalAndReleasedAtExit)
{
    static exit_view before;
    static exit_view after;
    settings(70, 1000000, UCRIT_OVERRUN_KILL);
    usertest::in_kernel([] {
        // One handler runs before the scheduler's, one after it.
        eventhandler_register(nullptr, "process_exit", look, &before, UCRIT_EXIT_PRIORITY - 1);
        eventhandler_register(nullptr, "process_exit", look, &after, UCRIT_EXIT_PRIORITY + 1);
    });
    usertest::outcome r = usertest::run({usertest::usr_program("ucrit"), {"boost"}});
    EXPECT_TRUE(r.exited) << "signal " << r.signal << "\n" << r.out;
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "register the array: 0\n"
                     "register the thread: 0\n"
                     "array read back: yes\n"
                     "record read back: yes\n"
                     "boosted while critical: yes\n"
                     "tick of the boost written: yes\n"
                     "library words untouched: yes\n"
                     "other record untouched: yes\n"
                     "no boost outside: yes\n"
                     "boosts counted again from the start: yes\n");
    ASSERT_EQ(before.seen.load(), 1);
    ASSERT_EQ(after.seen.load(), 1);
    // It exited inside its section: still boosted, with its array and record registered.
    EXPECT_NE(before.array, 0u);
    EXPECT_EQ(before.count, 2);
    EXPECT_EQ(before.record, before.array + UCRIT_RECORD_SIZE);
    EXPECT_EQ(before.pri_class, PRI_REALTIME);
    EXPECT_EQ(before.user_pri, 70);
    // The scheduler's handler let go of both.
    EXPECT_EQ(after.array, 0u);
    EXPECT_EQ(after.count, 0);
    EXPECT_EQ(after.record, 0u);
}

TEST(UserUcrit, OverrunActionsThatEndTheProgram)
{
    struct {
        int action;
        int signal;
    } const cases[] = {
        {UCRIT_OVERRUN_KILL, SIGKILL},
        {UCRIT_OVERRUN_XCPU, SIGXCPU},
    };
    for (const auto &c : cases) {
        settings(64, 2, c.action);
        usertest::outcome r = usertest::run({usertest::usr_program("ucrit"), {"overrun"}});
        EXPECT_FALSE(r.exited) << c.action << "\n" << r.out;
        EXPECT_EQ(r.signal, c.signal) << c.action;
    }
}

TEST(UserUcrit, DeniedOverrunStartsTheCountAgain)
{
    settings(64, 2, UCRIT_OVERRUN_DENY);
    usertest::outcome r = usertest::run({usertest::usr_program("ucrit"), {"deny"}});
    EXPECT_TRUE(r.exited) << "signal " << r.signal << "\n" << r.out;
    EXPECT_EQ(r.out, "register the array: 0\n"
                     "register the thread: 0\n"
                     "boost count started again after an overrun: yes\n");
}

} // namespace
