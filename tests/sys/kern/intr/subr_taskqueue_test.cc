// Task queues: pending counts, priority order, draining, the predefined queues, queue threads and
// driver queues.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "sys/sys/errno.h"
#include "sys/sys/interrupt.h"
#include "sys/sys/malloc.h"
#include "sys/sys/taskqueue.h"
#include "tests/sys/kern/sched/sched_test_util.h"

namespace {

using namespace torva;
using schedtest::wait_until;

void run(unsigned ncpus, const std::function<void()> &body)
{
    schedtest::run(ncpus, [&] {
        mtx_pool_setup_dynamic();
        init_taskqueue_list(nullptr);
        body();
    });
}

// What each run of a task saw.
struct runs {
    std::atomic<int> calls{0};
    std::atomic<int> last_pending{0};
    std::string order;
};
struct tagged_task {
    task t;
    runs *log;
    char tag;
};

void note(void *ctx, int pending)
{
    auto *tt = static_cast<tagged_task *>(ctx);
    tt->log->order += tt->tag;
    tt->log->last_pending = pending;
    tt->log->calls++;
}

void init(tagged_task *tt, runs *log, int pri, char tag)
{
    TASK_INIT(&tt->t, pri, note, tt);
    tt->log = log;
    tt->tag = tag;
}

// A queue without a hook: its tasks run only when the test runs it.
taskqueue *manual_queue(const char *name)
{
    return taskqueue_create(name, M_WAITOK, nullptr, nullptr);
}

TEST(TaskQueue, PendingCountsQueuingsAndSaturates)
{
    run(1, [] {
        taskqueue *q = manual_queue("manual");
        ASSERT_NE(q, nullptr);
        static runs log;
        static tagged_task tt;
        init(&tt, &log, 0, 'a');
        for (int i = 0; i < 3; i++) {
            EXPECT_EQ(taskqueue_enqueue(q, &tt.t), 0);
        }
        taskqueue_run(q);
        EXPECT_EQ(log.calls.load(), 1);
        EXPECT_EQ(log.last_pending.load(), 3);

        // Queued 65,536 times before it runs: the 16-bit count stays at its largest value and
        // the task stays pending (a wrapped count of 0 would look idle).
        for (int i = 0; i < 65536; i++) {
            taskqueue_enqueue(q, &tt.t);
        }
        EXPECT_EQ(tt.t.ta_pending, 0xffff);
        EXPECT_EQ(q->tq_first, &tt.t);
        EXPECT_EQ(tt.t.ta_link, nullptr) << "queued once only";
        taskqueue_run(q);
        EXPECT_EQ(log.calls.load(), 2);
        EXPECT_EQ(log.last_pending.load(), 0xffff);
        taskqueue_enqueue(q, &tt.t);
        taskqueue_run(q);
        EXPECT_EQ(log.last_pending.load(), 1) << "a fresh count after the run";
        taskqueue_free(q);
    });
}

TEST(TaskQueue, HigherPriorityRunsFirstAndEqualOnesInQueuingOrder)
{
    struct order_case {
        std::initializer_list<int> priorities;
        const char *order; // tags are 'a', 'b', ... in queuing order
    };
    static const order_case cases[] = {
        {{0, 5, 5, 1}, "bcda"},
        {{3, 3, 3}, "abc"},
        {{1, 2, 3}, "cba"},
        {{5, 1, 3, 5, 0, 3}, "adcfbe"},
    };
    run(1, [] {
        taskqueue *q = manual_queue("manual");
        for (const order_case &oc : cases) {
            static runs log;
            static tagged_task tasks[8];
            log.order.clear();
            int n = 0;
            for (int pri : oc.priorities) {
                init(&tasks[n], &log, pri, static_cast<char>('a' + n));
                taskqueue_enqueue(q, &tasks[n].t);
                n++;
            }
            taskqueue_run(q);
            EXPECT_EQ(log.order, oc.order);
        }
        taskqueue_free(q);
    });
}

TEST(TaskQueue, FindAndDrain)
{
    run(1, [] {
        taskqueue *q = manual_queue("findme");
        EXPECT_EQ(taskqueue_find("nosuchqueue"), nullptr);
        // No lock was left held: the list mutex is free for the next creation.
        taskqueue *other = manual_queue("other");
        taskqueue *found = taskqueue_find("findme");
        ASSERT_EQ(found, q);
        EXPECT_TRUE(mtx_owned(&q->tq_mutex)) << "found queues come locked";
        mtx_unlock(&q->tq_mutex);

        static runs log;
        static tagged_task idle;
        init(&idle, &log, 0, 'i');
        taskqueue_drain(q, &idle.t); // neither pending nor running: returns at once
        EXPECT_EQ(log.calls.load(), 0);
        taskqueue_free(other);
        taskqueue_free(q);
    });
}

// A task that waits to be let go, so drains have something to wait for.
struct slow_state {
    std::atomic<int> in{0};
    std::atomic<int> release{0};
    std::atomic<int> drained{0};
    task t;
};
slow_state slow;

TEST(TaskQueue, DrainWaitsForARunningTask)
{
    run(2, [] {
        taskqueue_define_thread(nullptr);
        ASSERT_NE(taskqueue_thread, nullptr);
        proc *p = taskqueue_thread->tq_pproc[0];
        EXPECT_STREQ(p->p_comm, "thread taskq");
        EXPECT_EQ(p->p_threads->td_base_pri, 92);
        TASK_INIT(&slow.t, 0,
                  [](void *, int) {
                      slow.in = 1;
                      while (slow.release.load() == 0) {
                          tsleep(&slow.release, 0, "slow", 1);
                      }
                  },
                  nullptr);
        taskqueue_enqueue(taskqueue_thread, &slow.t);
        ASSERT_TRUE(wait_until([] { return slow.in.load() == 1; }));
        schedtest::spawn(
            [](void *) {
                taskqueue_drain(taskqueue_thread, &slow.t);
                slow.drained = 1;
            },
            nullptr, 1, "drainer");
        tsleep(&slow, 0, "hold", 5);
        EXPECT_EQ(slow.drained.load(), 0) << "drained while the task ran";
        slow.release = 1;
        EXPECT_TRUE(wait_until([] { return slow.drained.load() == 1; }));
    });
}

TEST(TaskQueue, PredefinedQueuesRunTheirTasks)
{
    run(2, [] {
        start_softintr(nullptr);
        taskqueue_define_fast(nullptr);
        taskqueue_define_swi(nullptr);
        taskqueue_define_swi_giant(nullptr);
        taskqueue_define_thread(nullptr);
        static runs log;
        static tagged_task fast, swi, thr;
        init(&fast, &log, 0, 'f');
        init(&swi, &log, 0, 's');
        init(&thr, &log, 0, 't');
        EXPECT_EQ(taskqueue_enqueue_fast(taskqueue_fast, &fast.t), 0);
        EXPECT_EQ(taskqueue_enqueue(taskqueue_swi, &swi.t), 0);
        EXPECT_EQ(taskqueue_enqueue(taskqueue_thread, &thr.t), 0);
        ASSERT_TRUE(wait_until([] { return log.calls.load() == 3; }));
        EXPECT_TRUE(taskqueue_fast->tq_spin);
        EXPECT_FALSE(taskqueue_swi->tq_spin);
        for (const char *name : {"fast", "swi", "swi_giant", "thread"}) {
            taskqueue *q = taskqueue_find(name);
            ASSERT_NE(q, nullptr) << name;
            if (q->tq_spin != 0) {
                mtx_unlock_spin(&q->tq_mutex);
            } else {
                mtx_unlock(&q->tq_mutex);
            }
        }
        bool fast_swi = false;
        bool giant_swi = false;
        for (intr_event *ie = intr_event_list(); ie != nullptr; ie = ie->ie_next) {
            std::string full = ie->ie_fullname;
            if (std::string(ie->ie_handlers != nullptr ? ie->ie_handlers->ih_name : "") ==
                "Fast task queue") {
                EXPECT_EQ(full, "swi8: +") << "the handler's name does not fit";
                fast_swi = true;
                EXPECT_EQ(ie->ie_handlers->ih_pri, PI_SOFT + 32);
            }
            if (full == "swi9: Giant taskq") {
                giant_swi = true;
                EXPECT_EQ(ie->ie_handlers->ih_flags & IH_MPSAFE, 0) << "runs holding Giant";
            }
        }
        EXPECT_TRUE(fast_swi);
        EXPECT_TRUE(giant_swi);
    });
}

TEST(TaskQueue, ThreadsAreNamedAndLeaveWhenTheQueueIsFreed)
{
    run(2, [] {
        static taskqueue *q = nullptr;
        q = taskqueue_create("pair", M_WAITOK, taskqueue_thread_enqueue, &q);
        EXPECT_EQ(taskqueue_start_threads(&q, 0, 100, "none"), EINVAL);
        ASSERT_EQ(taskqueue_start_threads(&q, 2, 100, "%s", "pair"), 0);
        EXPECT_EQ(q->tq_pcount, 2);
        EXPECT_STREQ(q->tq_pproc[0]->p_comm, "pair_0");
        EXPECT_STREQ(q->tq_pproc[1]->p_comm, "pair_1");
        static runs log;
        static tagged_task tt;
        init(&tt, &log, 0, 'p');
        taskqueue_enqueue(q, &tt.t);
        ASSERT_TRUE(wait_until([] { return log.calls.load() == 1; }));
        taskqueue_free(q); // returns once both threads have left
        EXPECT_EQ(taskqueue_find("pair"), nullptr);
    });
}

TEST(TaskQueue, DriverQueueRunsInItsOwnSoftwareInterrupt)
{
    run(1, [] {
        EXPECT_EQ(taskqueue_define_drv(nullptr, "em0"), EINVAL);
        taskqueue *q = nullptr;
        ASSERT_EQ(taskqueue_define_drv(&q, "em0"), 0);
        ASSERT_NE(q, nullptr);
        EXPECT_TRUE(q->tq_spin);
        auto *ih = static_cast<intr_handler *>(q->tq_context);
        EXPECT_STREQ(ih->ih_event->ie_fullname, "em0_drv_taskq16: +");
        EXPECT_EQ(ih->ih_pri, 16);
        static runs log;
        static tagged_task tt;
        init(&tt, &log, 0, 'd');
        taskqueue_enqueue(q, &tt.t);
        ASSERT_TRUE(wait_until([] { return log.calls.load() == 1; }));
        EXPECT_EQ(log.last_pending.load(), 1);
    });
}

} // namespace
