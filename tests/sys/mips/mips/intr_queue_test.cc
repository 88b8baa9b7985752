// Interrupt-safe queues (limits, the only element, urgent inserts, null and damaged headers,
// the interrupt state left as found) and the CPU-load test's smoothing and staleness rules.
#include <gtest/gtest.h>

#include <string>

#include "sys/kern/kern_timeout.h"
#include "sys/kern/subr_param.h"
#include "sys/mips/mips/cpufunc.h"
#include "sys/mips/mips/intr_queue.h"
#include "sys/sys/callout.h"
#include "sys/sys/pcpu.h"
#include "tests/sys/console_capture.h"
#include "tests/sys/kern/kern_sysctl_test.h"

namespace {

using namespace torva;

struct element {
    element *next; // the queue's link
    int id;
};

TEST(IntrQueue, LimitOnlyElementAndUrgent)
{
    sctest::run([] {
        malloc_init(M_CACHE);
        q_header *q = q_alloc();
        ASSERT_NE(q, nullptr);
        EXPECT_EQ(q->q_magic, 0x51202020u);
        q->q_limit = 2;
        element a{nullptr, 1}, b{nullptr, 2}, c{nullptr, 3};
        uint32_t sr = getsr();
        EXPECT_EQ(q_enqueue(q, &a), 0);
        EXPECT_EQ(q_enqueue(q, &b), 0);
        EXPECT_EQ(q_enqueue(q, &c), 1) << "full";
        EXPECT_EQ(q_urgent(q, &c), 1) << "full";
        EXPECT_EQ(q->q_len, 2u);
        EXPECT_EQ(q_peek(q), &a);
        EXPECT_EQ(q_dequeue(q), &a);
        EXPECT_EQ(q_enqueue(q, &c), 0) << "room again";
        EXPECT_EQ(q_dequeue(q), &b);
        // The only element: head and tail empty after it goes; the next is both.
        EXPECT_EQ(q_dequeue(q), &c);
        EXPECT_EQ(q->q_head, nullptr);
        EXPECT_EQ(q->q_tail, nullptr);
        EXPECT_EQ(q->q_len, 0u);
        EXPECT_EQ(q_dequeue(q), nullptr);
        EXPECT_EQ(q_peek(q), nullptr);
        EXPECT_EQ(q_enqueue(q, &b), 0);
        EXPECT_EQ(q->q_head, &b);
        EXPECT_EQ(q->q_tail, &b);
        // Urgent inserts go first; into an empty queue they are the tail too.
        EXPECT_EQ(q_urgent(q, &a), 0);
        EXPECT_EQ(q_dequeue(q), &a);
        EXPECT_EQ(q_dequeue(q), &b);
        EXPECT_EQ(q_urgent(q, &c), 0);
        EXPECT_EQ(q->q_tail, &c);
        EXPECT_EQ(q_enqueue(q, &a), 0);
        EXPECT_EQ(q_dequeue(q), &c);
        EXPECT_EQ(q_dequeue(q), &a);
        EXPECT_EQ(getsr(), sr) << "the interrupt state is left as it was";
        free(q, M_CACHE);

        // No limit.
        q_header big;
        q_init(&big);
        element many[50];
        for (auto &e : many) {
            EXPECT_EQ(q_enqueue(&big, &e), 0);
        }
        EXPECT_EQ(big.q_len, 50u);
    });
}

TEST(IntrQueue, NullAndDamagedHeadersAreReported)
{
    sctest::run([] {
        ktest::console_capture cap;
        element a{nullptr, 1};
        EXPECT_EQ(q_enqueue(nullptr, &a), 1);
        EXPECT_EQ(q_urgent(nullptr, &a), 1);
        EXPECT_EQ(q_dequeue(nullptr), nullptr);
        EXPECT_EQ(q_peek(nullptr), nullptr);
        EXPECT_NE(cap.text.find("NULL queue"), std::string::npos) << cap.text;
        q_header q;
        q_init(&q);
        q.q_magic = 0;
        EXPECT_EQ(q_enqueue(&q, &a), 0) << "a wrong magic is only reported";
        EXPECT_EQ(q_dequeue(&q), &a);
        EXPECT_NE(cap.text.find("Invalid queue magic number"), std::string::npos);
    });
}

TEST(CpuLoad, SmoothedIdleShareAndStaleAverages)
{
    sctest::run([] {
        hz = 1000;
        stathz = 128; // a statistics period of 1000 / 128 = 7 ticks
        pcpu *pc = pcpu_self();
        auto charge = [pc](uint32_t busy, uint32_t idle) {
            pc->pc_cp_time[2] += busy;
            pc->pc_cp_time[4] += idle;
        };
        EXPECT_EQ(cpu_util_percent_high(0), 0);
        EXPECT_EQ(cpu_util_percent_high(-5), 0);
        // After a pause of more than 1000 ticks the first call answers 0.
        ticks = 5000;
        charge(100, 0);
        EXPECT_EQ(cpu_util_percent_high(80), 0);
        // Within the period: the last answer.
        ticks = 5003;
        EXPECT_EQ(cpu_util_percent_high(80), 0);
        // A full period: the idle share (0 of 100) pulls the average from 100 to 75.
        ticks = 5007;
        EXPECT_EQ(cpu_util_percent_high(80), 1);
        EXPECT_EQ(cpu_util_percent_high(80), 1) << "the kept answer";
        // 10% idle: 75 + (10 - 75) / 4 = 75 - 17 (arithmetic shift) = 58.
        charge(90, 10);
        ticks = 5014;
        EXPECT_EQ(cpu_util_percent_high(58), 0);
        // All idle: 58 + (100 - 58) / 4 = 68.
        charge(0, 50);
        ticks = 5021;
        EXPECT_EQ(cpu_util_percent_high(69), 1);
        // No ticks counted: a share of 0 over a total of 1, so 68 + (0 - 68) / 4 = 51.
        ticks = 5028;
        EXPECT_EQ(cpu_util_percent_high(52), 1);
        // Again: 51 + (0 - 51) / 4 = 51 - 13 = 38.
        ticks = 5035;
        EXPECT_EQ(cpu_util_percent_high(38), 0);
        // A pause: 0, then the next full period computes again.
        ticks = 7000;
        charge(1000, 0);
        EXPECT_EQ(cpu_util_percent_high(99), 0);
        ticks = 7007;
        charge(100, 0);
        EXPECT_EQ(cpu_util_percent_high(99), 1);
    });
}

} // namespace
