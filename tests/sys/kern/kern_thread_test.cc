// Thread records on a booted machine: the thread zone's hooks and ids, threads and groups linked
// into a process and out again, the suspended list, the sleep check, and the answers of
// single-threading that need no other thread to move. Threads made here never run: they are
// linked to a process that fork leaves stopped, and left inactive (or asleep).
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "sys/sys/errno.h"
#include "sys/sys/eventhandler.h"
#include "sys/sys/kthread.h"
#include "sys/sys/mutex.h"
#include "sys/sys/proc.h"
#include "sys/sys/unistd.h"
#include "tests/sys/kern/sched/sched_test_util.h"

namespace {

using namespace torva;

// A process of one thread, made but not started.
proc *new_process(thread **first)
{
    proc *p = nullptr;
    EXPECT_EQ(fork1(curthread, RFPROC | RFSTOPPED, 0, &p), 0);
    EXPECT_NE(p, nullptr);
    *first = p != nullptr ? p->p_threads : nullptr;
    return p;
}

// One more thread of p in group kg, left inactive.
thread *add_thread(proc *p, ksegrp *kg)
{
    thread *td = thread_alloc(0);
    EXPECT_NE(td, nullptr);
    PROC_LOCK(p);
    mtx_lock_spin(&sched_lock);
    thread_link(td, kg);
    mtx_unlock_spin(&sched_lock);
    PROC_UNLOCK(p);
    return td;
}

void drop_thread(thread *td)
{
    proc *p = td->td_proc;
    PROC_LOCK(p);
    thread_unlink(td);
    PROC_UNLOCK(p);
    thread_free(td);
}

// Runs fn with the current thread acting as a thread of p.
template <class F> auto as_thread_of(proc *p, F fn)
{
    thread *td = curthread;
    proc *saved = td->td_proc;
    td->td_proc = p;
    auto r = fn(td);
    td->td_proc = saved;
    return r;
}

// What the constructor and destructor events saw: the thread and its id at that moment.
struct hook_counts {
    std::vector<int32_t> ctor_ids, dtor_ids;
};
hook_counts hooks;

void on_ctor(void *, thread *td)
{
    hooks.ctor_ids.push_back(td->td_tid);
}
void on_dtor(void *, thread *td)
{
    hooks.dtor_ids.push_back(td->td_tid);
}

TEST(ThreadZone, HooksRunAndIdsComeFromTheirOwnRange)
{
    schedtest::run(1, [] {
        eventhandler_tag ctor = eventhandler_register(nullptr, "thread_ctor", on_ctor, nullptr, 0);
        eventhandler_tag dtor = eventhandler_register(nullptr, "thread_dtor", on_dtor, nullptr, 0);
        hooks = {};
        std::vector<thread *> tds;
        for (int i = 0; i < 5; i++) {
            tds.push_back(thread_alloc(0));
        }
        // The constructor's event sees the thread with its id already given.
        ASSERT_EQ(hooks.ctor_ids.size(), 5u);
        for (int i = 0; i < 5; i++) {
            EXPECT_EQ(hooks.ctor_ids[i], tds[i]->td_tid);
        }
        std::set<int32_t> ids;
        for (thread *td : tds) {
            EXPECT_GE(td->td_tid, 100000);
            EXPECT_NE(td->td_kstack, 0u);
            EXPECT_EQ(td->td_kstack_pages, KSTACK_PAGES);
            EXPECT_EQ(td->td_kstack & 0x1000, 0u) << "kernel stack on an odd page";
            EXPECT_NE(td->td_sleepqueue, nullptr);
            EXPECT_NE(td->td_turnstile, nullptr);
            EXPECT_NE(td->td_umtxq, nullptr);
            EXPECT_EQ(td->td_state, TDS_INACTIVE);
            ids.insert(td->td_tid);
        }
        EXPECT_EQ(ids.size(), 5u) << "an id was given twice";
        EXPECT_GE(thread0.td_tid, 100000);
        EXPECT_EQ(ids.count(thread0.td_tid), 0u);

        // A freed thread's id goes back at once and is given again.
        int32_t freed = tds[2]->td_tid;
        thread_free(tds[2]);
        EXPECT_EQ(hooks.dtor_ids, std::vector<int32_t>{freed}) << "the destructor's event sees the id";
        thread *again = thread_alloc(0);
        EXPECT_EQ(again->td_tid, freed);
        tds[2] = again;

        // A kernel process's larger stack goes back to the zone's size with the thread.
        thread *big = thread_alloc(10);
        EXPECT_EQ(big->td_kstack_pages, 10);
        EXPECT_EQ(big->td_kstack & 0x1000, 0u);
        thread_free(big);
        for (thread *td : tds) {
            thread_free(td);
        }
        EXPECT_EQ(hooks.ctor_ids.size(), hooks.dtor_ids.size());
        eventhandler_deregister_byname("thread_ctor", ctor);
        eventhandler_deregister_byname("thread_dtor", dtor);
    });
}

TEST(ThreadLinks, ThreadsAndGroupsJoinAndLeaveTheirProcess)
{
    schedtest::run(1, [] {
        thread *first = nullptr;
        proc *p = new_process(&first);
        EXPECT_EQ(p->p_numthreads, 1);
        EXPECT_EQ(p->p_numksegrps, 1) << "the first group is on the process's list";
        ksegrp *kg0 = p->p_ksegrp;
        ksegrp *kg1 = ksegrp_alloc();
        PROC_LOCK(p);
        ksegrp_link(kg1, p);
        p->p_procscopegrp = kg1;
        PROC_UNLOCK(p);
        thread *a = add_thread(p, kg0);
        thread *b = add_thread(p, kg1);
        thread *c = add_thread(p, kg1);
        EXPECT_EQ(p->p_numthreads, 4);
        EXPECT_EQ(p->p_numksegrps, 2);
        EXPECT_EQ(kg0->kg_numthreads, 2);
        EXPECT_EQ(kg1->kg_numthreads, 2);
        PROC_LOCK(p);
        for (thread *td : {first, a, b, c}) {
            EXPECT_EQ(thread_find(p, td->td_tid), td);
        }
        EXPECT_EQ(thread_find(p, thread0.td_tid), nullptr) << "another process's thread";
        PROC_UNLOCK(p);

        int32_t b_id = b->td_tid;
        drop_thread(b);
        EXPECT_EQ(kg1->kg_numthreads, 1);
        EXPECT_EQ(kg1->kg_threads, c);
        PROC_LOCK(p);
        EXPECT_EQ(thread_find(p, b_id), nullptr);
        EXPECT_EQ(thread_find(p, c->td_tid), c);
        PROC_UNLOCK(p);
        drop_thread(c);
        // Unlinking the process-scope group forgets it.
        PROC_LOCK(p);
        ksegrp_unlink(kg1);
        EXPECT_EQ(p->p_procscopegrp, nullptr);
        EXPECT_EQ(p->p_numksegrps, 1);
        EXPECT_EQ(p->p_ksegrps, kg0);
        PROC_UNLOCK(p);
        // A stashed group is freed by the next reap; the first group never goes to the zone.
        ksegrp_stash(kg1);
        ksegrp_stash(kg0);
        thread_reap();
        EXPECT_EQ(p->p_ksegrp, kg0);
        drop_thread(a);
        EXPECT_EQ(p->p_numthreads, 1);
        EXPECT_EQ(p->p_threads, first);
    });
}

TEST(ThreadSuspension, TheSuspendedListAndWhomUnsuspendResumes)
{
    schedtest::run(1, [] {
        thread *first = nullptr;
        proc *p = new_process(&first);
        thread *t[3] = {add_thread(p, p->p_ksegrp), add_thread(p, p->p_ksegrp),
                        add_thread(p, p->p_ksegrp)};
        // Asleep as well, so that resuming them puts none on a run queue.
        auto sleep_all = [&] {
            for (thread *td : t) {
                td->td_inhibitors |= TDI_SLEEPING;
                td->td_state = TDS_INHIBITED;
            }
        };
        auto suspended_order = [&] {
            std::vector<thread *> v;
            for (thread *td = p->p_suspended; td != nullptr; td = td->td_suspq_next) {
                v.push_back(td);
            }
            return v;
        };
        sleep_all();
        mtx_lock_spin(&sched_lock);
        for (thread *td : {t[1], t[0], t[2]}) {
            thread_suspend_one(td);
        }
        EXPECT_EQ(p->p_suspcount, 3);
        EXPECT_EQ(suspended_order(), (std::vector<thread *>{t[1], t[0], t[2]}));
        thread_unsuspend_one(t[0]);
        EXPECT_EQ(suspended_order(), (std::vector<thread *>{t[1], t[2]}));
        EXPECT_EQ(p->p_suspcount, 2);
        EXPECT_EQ(t[0]->td_inhibitors, TDI_SLEEPING);
        EXPECT_EQ(t[0]->td_state, TDS_INHIBITED) << "still asleep";
        // The tail is kept: a thread suspended now goes last.
        thread_suspend_one(t[0]);
        EXPECT_EQ(suspended_order(), (std::vector<thread *>{t[1], t[2], t[0]}));
        mtx_unlock_spin(&sched_lock);

        // Whom thread_unsuspend resumes: everyone when the process is not stopped, nobody
        // while a signal stops it, and only the single thread when single-threading is all
        // that stops it and every thread is suspended.
        struct {
            int flags;
            int single; // index into t of the single thread, -1: none
            int left;   // threads still suspended after
        } cases[] = {
            {P_STOPPED_SIG, -1, 3},
            {P_STOPPED_SINGLE, 1, 2},
            {P_STOPPED_SINGLE | P_STOPPED_SIG, 1, 3},
            {0, -1, 0},
        };
        // One more suspended thread makes "every thread suspended" true for the process's 4.
        first->td_inhibitors |= TDI_SLEEPING;
        first->td_state = TDS_INHIBITED;
        for (const auto &c : cases) {
            mtx_lock_spin(&sched_lock);
            while (p->p_suspended != nullptr) {
                thread_unsuspend_one(p->p_suspended);
            }
            for (thread *td : {first, t[0], t[1], t[2]}) {
                thread_suspend_one(td);
            }
            p->p_flag = (p->p_flag & ~P_STOPPED) | c.flags;
            p->p_singlethread = c.single >= 0 ? t[c.single] : nullptr;
            thread_unsuspend(p);
            int left = 0;
            for (thread *td : t) {
                left += (td->td_inhibitors & TDI_SUSPENDED) != 0;
            }
            EXPECT_EQ(left, c.left) << "flags " << c.flags;
            if (c.single >= 0 && c.left == 2) {
                EXPECT_EQ(t[c.single]->td_inhibitors & TDI_SUSPENDED, 0);
            }
            mtx_unlock_spin(&sched_lock);
        }
        mtx_lock_spin(&sched_lock);
        while (p->p_suspended != nullptr) {
            thread_unsuspend_one(p->p_suspended);
        }
        mtx_unlock_spin(&sched_lock);
        p->p_flag &= ~P_STOPPED;
        p->p_singlethread = nullptr;
        first->td_inhibitors = 0;
        first->td_state = TDS_INACTIVE;
        for (thread *td : t) {
            td->td_inhibitors = 0;
            td->td_state = TDS_INACTIVE;
            drop_thread(td);
        }
    });
}

TEST(ThreadSuspension, SleepCheck)
{
    schedtest::run(1, [] {
        thread *first = nullptr;
        proc *p = new_process(&first);
        thread *other = add_thread(p, p->p_ksegrp);
        struct {
            int pflags;
            thread *single;
            bool interrupted;
            int expected;
        } cases[] = {
            // A process that never had threads is not looked at.
            {P_SINGLE_EXIT, other, true, 0},
            {P_HADTHREADS | P_SINGLE_EXIT, other, false, EINTR},
            {P_HADTHREADS | P_SINGLE_BOUNDARY, other, false, ERESTART},
            {P_HADTHREADS, other, false, 0},
            // The single thread itself sleeps as it likes.
            {P_HADTHREADS | P_SINGLE_EXIT, first, false, 0},
            {P_HADTHREADS, nullptr, true, EINTR},
            {P_HADTHREADS, nullptr, false, 0},
        };
        for (const auto &c : cases) {
            p->p_flag = (p->p_flag & ~(P_HADTHREADS | P_SINGLE_EXIT | P_SINGLE_BOUNDARY)) | c.pflags;
            p->p_singlethread = c.single;
            first->td_flags = c.interrupted ? TDF_INTERRUPT : 0;
            first->td_intrval = EINTR;
            EXPECT_EQ(thread_sleep_check(first), c.expected)
                << "flags " << c.pflags << ", interrupted " << c.interrupted;
        }
        p->p_flag &= ~(P_HADTHREADS | P_SINGLE_EXIT | P_SINGLE_BOUNDARY);
        p->p_singlethread = nullptr;
        first->td_flags = 0;
        drop_thread(other);
    });
}

TEST(SingleThreading, AnswersWithNobodyElseToWaitFor)
{
    schedtest::run(1, [] {
        thread *first = nullptr;
        proc *p = new_process(&first);
        auto single = [&](int mode) {
            return as_thread_of(p, [&](thread *) {
                PROC_LOCK(p);
                int r = thread_single(mode);
                PROC_UNLOCK(p);
                return r;
            });
        };
        // Never had threads: nothing to do, nothing marked.
        EXPECT_EQ(single(SINGLE_EXIT), 0);
        EXPECT_EQ(p->p_flag & (P_STOPPED_SINGLE | P_SINGLE_EXIT), 0);

        // Another thread single-threads already: 1, and its marks stay.
        thread *other = add_thread(p, p->p_ksegrp);
        p->p_flag |= P_HADTHREADS | P_STOPPED_SINGLE | P_SINGLE_BOUNDARY;
        p->p_singlethread = other;
        EXPECT_EQ(single(SINGLE_EXIT), 1);
        EXPECT_EQ(p->p_flag & (P_STOPPED_SINGLE | P_SINGLE_BOUNDARY | P_SINGLE_EXIT),
                  P_STOPPED_SINGLE | P_SINGLE_BOUNDARY);
        EXPECT_EQ(p->p_singlethread, other);
        p->p_flag &= ~(P_STOPPED_SINGLE | P_SINGLE_BOUNDARY);
        p->p_singlethread = nullptr;
        drop_thread(other);

        // The only thread left: suspend and boundary modes hold the process single-threaded
        // until thread_single_end; exit mode ends at once and the process is a plain one again.
        for (int mode : {SINGLE_NO_EXIT, SINGLE_BOUNDARY}) {
            p->p_flag |= P_HADTHREADS;
            EXPECT_EQ(single(mode), 0);
            EXPECT_NE(p->p_flag & P_STOPPED_SINGLE, 0);
            EXPECT_EQ((p->p_flag & P_SINGLE_BOUNDARY) != 0, mode == SINGLE_BOUNDARY);
            EXPECT_EQ(p->p_singlethread, curthread);
            as_thread_of(p, [&](thread *) {
                PROC_LOCK(p);
                thread_single_end();
                PROC_UNLOCK(p);
                return 0;
            });
            EXPECT_EQ(p->p_flag & (P_STOPPED_SINGLE | P_SINGLE_BOUNDARY | P_SINGLE_EXIT), 0);
            EXPECT_EQ(p->p_singlethread, nullptr);
        }
        p->p_flag |= P_HADTHREADS | P_SA;
        EXPECT_EQ(single(SINGLE_EXIT), 0);
        EXPECT_EQ(p->p_flag & (P_HADTHREADS | P_SA | P_STOPPED_SINGLE | P_SINGLE_EXIT), 0);
        EXPECT_EQ(p->p_singlethread, nullptr);
    });
}

} // namespace
