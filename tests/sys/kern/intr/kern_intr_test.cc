// Interrupt events and their threads, software interrupts and the storm guard, on a booted
// machine with the scheduler running.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "hw/console.h"
#include "sys/mips/mips/frame.h"
#include "sys/mips/mips/intr_machdep.h"
#include "sys/sys/callout.h"
#include "sys/sys/errno.h"
#include "sys/sys/interrupt.h"
#include "tests/sys/ddb/show_command.h"
#include "tests/sys/kern/sched/sched_test_util.h"

namespace {

using namespace torva;
using schedtest::wait_until;

// The scheduler's machine with the sleep mutex pool that guards the event list.
void run(unsigned ncpus, const std::function<void()> &body)
{
    schedtest::run(ncpus, [&] {
        mtx_pool_setup_dynamic();
        body();
    });
}

struct capture {
    std::string text;
    capture()
    {
        hw::console_set_capture(
            [](const char *t, size_t n, void *a) { static_cast<capture *>(a)->text.append(t, n); },
            this);
    }
    ~capture() { hw::console_set_capture(nullptr, nullptr); }
};

// Handlers that note the order they ran in.
struct order_log {
    std::atomic<int> n{0};
    char seen[64] = {};
};
order_log order;
struct tagged {
    order_log *log;
    char tag;
};
void note(void *arg)
{
    auto *t = static_cast<tagged *>(arg);
    int i = t->log->n.load();
    t->log->seen[i] = t->tag;
    t->log->n = i + 1;
}

bool thread_idle(intr_event *ie)
{
    thread *td = intr_get_ithread(ie);
    mtx_lock_spin(&sched_lock);
    bool idle = td != nullptr && (td->td_inhibitors & TDI_IWAIT) != 0;
    mtx_unlock_spin(&sched_lock);
    return idle;
}

TEST(InterruptEvent, HandlersRunByPriorityInOrderOfAddition)
{
    run(1, [] {
        intr_event *ie = nullptr;
        ASSERT_EQ(intr_event_create(&ie, nullptr, 0, 5, nullptr, 0, "irq%d:", 5), 0);
        EXPECT_EQ(intr_get_ithread(ie), nullptr);
        EXPECT_EQ(intr_event_schedule_thread(ie), EINVAL) << "no handlers, no thread";
        static tagged a{&order, 'a'}, b{&order, 'b'}, c{&order, 'c'};
        void *ca = nullptr, *cb = nullptr, *cc = nullptr;
        ASSERT_EQ(intr_event_add_handler(ie, "a", note, &a, 16, INTR_MPSAFE, &ca), 0);
        ASSERT_EQ(intr_event_add_handler(ie, "b", note, &b, 20, INTR_MPSAFE, &cb), 0);
        ASSERT_EQ(intr_event_add_handler(ie, "c", note, &c, 16, INTR_MPSAFE, &cc), 0);
        thread *td = intr_get_ithread(ie);
        ASSERT_NE(td, nullptr);
        EXPECT_STREQ(ie->ie_fullname, "irq5: a c b");
        EXPECT_STREQ(td->td_proc->p_comm, "irq5: a c b");
        EXPECT_EQ(td->td_ksegrp->kg_pri_class, PRI_ITHD);
        EXPECT_EQ(td->td_base_pri, 16) << "the first handler's priority";
        EXPECT_TRUE(thread_idle(ie));
        ASSERT_EQ(intr_event_schedule_thread(ie), 0);
        ASSERT_TRUE(wait_until([] { return order.n.load() == 3; }));
        EXPECT_STREQ(order.seen, "acb");
        EXPECT_TRUE(wait_until([&] { return thread_idle(ie); }));
        // Removal while the thread waits idle is immediate.
        EXPECT_EQ(intr_event_destroy(ie), EBUSY);
        EXPECT_EQ(intr_event_remove_handler(ca), 0);
        EXPECT_EQ(intr_event_remove_handler(cc), 0);
        EXPECT_STREQ(ie->ie_fullname, "irq5: b");
        EXPECT_EQ(td->td_base_pri, 20);
        EXPECT_EQ(intr_event_remove_handler(cb), 0);
        EXPECT_EQ(td->td_base_pri, 63) << "no handlers left";
        EXPECT_EQ(intr_event_remove_handler(nullptr), EINVAL);
        EXPECT_EQ(intr_event_destroy(ie), 0);
    });
}

void nothing(void *) {}

TEST(InterruptEvent, ArgumentAndExclusivityErrors)
{
    run(1, [] {
        intr_event *ie = nullptr;
        EXPECT_EQ(intr_event_create(&ie, nullptr, IE_ENTROPY, 0, nullptr, 0, "bad"), EINVAL);
        ASSERT_EQ(intr_event_create(&ie, nullptr, 0, 0, nullptr, 0, "irq0:"), 0);
        EXPECT_EQ(intr_event_add_handler(nullptr, "x", nothing, nullptr, 16, INTR_FAST, nullptr),
                  EINVAL);
        EXPECT_EQ(intr_event_add_handler(ie, nullptr, nothing, nullptr, 16, INTR_FAST, nullptr),
                  EINVAL);
        EXPECT_EQ(intr_event_add_handler(ie, "x", nullptr, nullptr, 16, INTR_FAST, nullptr),
                  EINVAL);
        void *excl = nullptr;
        ASSERT_EQ(intr_event_add_handler(ie, "excl", nothing, nullptr, 16, INTR_EXCL | INTR_MPSAFE,
                                         &excl),
                  0);
        EXPECT_EQ(intr_event_add_handler(ie, "more", nothing, nullptr, 16, INTR_MPSAFE, nullptr),
                  EINVAL);
        EXPECT_STREQ(ie->ie_fullname, "irq0: excl") << "the refused handler left no trace";
        ASSERT_EQ(intr_event_remove_handler(excl), 0);
        void *first = nullptr;
        ASSERT_EQ(intr_event_add_handler(ie, "first", nothing, nullptr, 16, INTR_FAST, &first), 0);
        EXPECT_EQ(intr_event_add_handler(ie, "excl", nothing, nullptr, 16, INTR_EXCL, nullptr),
                  EINVAL)
            << "an exclusive handler joins no other";
        ASSERT_EQ(intr_event_remove_handler(first), 0);
    });
}

// Full names: fast handlers (no thread needed), names that fit and names that do not.
TEST(InterruptEvent, FullNamesMarkHandlersThatDoNotFit)
{
    struct name_case {
        const char *event;
        std::initializer_list<const char *> handlers;
        const char *full;
    };
    static const name_case cases[] = {
        {"irq5:", {"uart0", "ata0"}, "irq5: uart0 ata0"},
        {"irq5:", {"uart0", "ata0", "longname12"}, "irq5: uart0 ata0+"},
        {"irq5:", {"averyverylongname1"}, "irq5: +"},
        {"irq5:", {"averyverylongname1", "another-long-one"}, "irq5: ++"},
        {"abcdefghijklmnopqrs", {"x"}, "abcdefghijklmnopqr+"},
        {"abcdefghijklmnopqrs", {"x", "y"}, "abcdefghijklmnopqr*"},
        {"abcdefghijklmnopqrs", {"x", "y", "z"}, "abcdefghijklmnopqr*"},
        // One short of full: the name has room for the mark only, not for " +".
        {"abcdefghijklmnopqr", {"xy"}, "abcdefghijklmnopqr+"},
        {"irq1:", {}, "irq1:"},
    };
    run(1, [] {
        for (const name_case &nc : cases) {
            intr_event *ie = nullptr;
            ASSERT_EQ(intr_event_create(&ie, nullptr, 0, 1, nullptr, 0, "%s", nc.event), 0);
            void *cookies[4] = {};
            int n = 0;
            for (const char *h : nc.handlers) {
                ASSERT_EQ(intr_event_add_handler(ie, h, nothing, nullptr, 16, INTR_FAST,
                                                 &cookies[n++]),
                          0);
            }
            EXPECT_STREQ(ie->ie_fullname, nc.full) << nc.event;
            for (int i = 0; i < n; i++) {
                ASSERT_EQ(intr_event_remove_handler(cookies[i]), 0);
            }
            EXPECT_STREQ(ie->ie_fullname, nc.event);
            ASSERT_EQ(intr_event_destroy(ie), 0);
        }
    });
}

// A handler removed while the thread runs a pass: the remover waits until the pass has gone
// past it, and the handler is not called any more.
struct blocker {
    std::atomic<int> in{0};
    std::atomic<int> release{0};
    std::atomic<int> later_calls{0};
    std::atomic<int> removed{0};
    void *later_cookie = nullptr;
};
blocker blk;

TEST(InterruptEvent, RemovalWhileRunningWaitsForThePass)
{
    run(3, [] {
        intr_event *ie = nullptr;
        ASSERT_EQ(intr_event_create(&ie, nullptr, 0, 3, nullptr, 0, "irq3:"), 0);
        ASSERT_EQ(intr_event_add_handler(
                      ie, "block",
                      [](void *) {
                          blk.in = 1;
                          // Waits a tick at a time, so the CPU it runs on stays usable.
                          while (blk.release.load() == 0) {
                              tsleep(&blk.release, 0, "block", 1);
                          }
                      },
                      nullptr, 16, INTR_MPSAFE, nullptr),
                  0);
        ASSERT_EQ(intr_event_add_handler(
                      ie, "later", [](void *) { blk.later_calls++; }, nullptr, 20, INTR_MPSAFE,
                      &blk.later_cookie),
                  0);
        ASSERT_EQ(intr_event_schedule_thread(ie), 0);
        ASSERT_TRUE(wait_until([] { return blk.in.load() == 1; }));
        schedtest::spawn(
            [](void *) {
                intr_event_remove_handler(blk.later_cookie);
                blk.removed = 1;
            },
            nullptr, 2, "remover");
        ASSERT_TRUE(wait_until([] {
            return (__atomic_load_n(&static_cast<intr_handler *>(blk.later_cookie)->ih_flags,
                                    __ATOMIC_ACQUIRE) &
                    IH_DEAD) != 0;
        }));
        tsleep(&blk, 0, "hold", 5);
        EXPECT_EQ(blk.removed.load(), 0) << "returned before the pass reached the handler";
        blk.release = 1;
        ASSERT_TRUE(wait_until([] { return blk.removed.load() == 1; }));
        EXPECT_EQ(blk.later_calls.load(), 0);
        EXPECT_STREQ(ie->ie_fullname, "irq3: block");
    });
}

// The storm guard: a handler that schedules its own event again and again.
struct storm {
    intr_event *ie = nullptr;
    capture *out = nullptr;
    std::string text;
    int passes = 0;
    int limit = 0;
    int count_seen[1100] = {};
    bool message_seen[1100] = {};
    int tick_seen[1100] = {};
    std::atomic<int> done{0};
};
storm st;

void storm_handler(void *)
{
    int pass = ++st.passes;
    st.count_seen[pass] = st.ie->ie_count;
    st.message_seen[pass] = st.out->text.find("Interrupt storm") != std::string::npos;
    st.tick_seen[pass] = ticks_get();
    if (pass < st.limit) {
        intr_event_schedule_thread(st.ie);
    } else {
        st.done = 1;
    }
}

void run_storm(int threshold, int limit)
{
    capture out;
    int saved = intr_storm_threshold;
    intr_storm_threshold = threshold;
    st.out = &out;
    st.limit = limit;
    ASSERT_EQ(intr_event_create(&st.ie, nullptr, 0, 9, nullptr, 0, "irq9:"), 0);
    ASSERT_EQ(intr_event_add_handler(st.ie, "noisy", storm_handler, nullptr, 16, INTR_MPSAFE,
                                     nullptr),
              0);
    ASSERT_EQ(intr_event_schedule_thread(st.ie), 0);
    ASSERT_TRUE(wait_until([] { return st.done.load() == 1; }, 5000));
    intr_storm_threshold = saved;
    st.text = out.text;
    st.out = nullptr;
}

TEST(InterruptEvent, StormGuardThrottlesFromPass501WithOneMessage)
{
    run(1, [] {
        run_storm(500, 505);
        for (int pass = 1; pass <= 501; pass++) {
            ASSERT_EQ(st.count_seen[pass], pass - 1) << pass;
            ASSERT_FALSE(st.message_seen[pass]) << pass;
        }
        for (int pass = 502; pass <= 505; pass++) {
            EXPECT_EQ(st.count_seen[pass], 500) << pass;
            EXPECT_TRUE(st.message_seen[pass]) << pass;
            EXPECT_GT(st.tick_seen[pass], st.tick_seen[pass - 1]) << "pass " << pass
                                                                  << " did not wait a tick";
        }
        size_t first = st.text.find("Interrupt storm detected on \"irq9:\"; throttling interrupt source\n");
        EXPECT_NE(first, std::string::npos);
        EXPECT_EQ(st.text.find("Interrupt storm", first + 1), std::string::npos) << "printed twice";
    });
}

TEST(InterruptEvent, StormThresholdZeroNeverThrottles)
{
    run(1, [] {
        run_storm(0, 1000);
        for (int pass = 1; pass <= 1000; pass++) {
            ASSERT_EQ(st.count_seen[pass], pass - 1) << pass;
            ASSERT_FALSE(st.message_seen[pass]) << pass;
        }
    });
}

// Software interrupts: a delayed schedule waits for the next scheduling of the event.
struct swi_calls {
    std::atomic<int> a{0};
    std::atomic<int> b{0};
};
swi_calls sw;

TEST(SoftwareInterrupt, DelayedScheduleRunsWithTheNextOne)
{
    run(1, [] {
        intr_event *ie = nullptr;
        void *ca = nullptr, *cb = nullptr;
        ASSERT_EQ(swi_add(&ie, "a", [](void *) { sw.a++; }, nullptr, 3, INTR_MPSAFE, &ca), 0);
        ASSERT_NE(ie, nullptr);
        ASSERT_EQ(swi_add(&ie, "b", [](void *) { sw.b++; }, nullptr, 3, INTR_MPSAFE, &cb), 0);
        EXPECT_STREQ(ie->ie_name, "swi3:");
        EXPECT_STREQ(ie->ie_fullname, "swi3: a b");
        EXPECT_EQ(intr_get_ithread(ie)->td_base_pri, PI_SOFT + 12);
        ASSERT_TRUE(wait_until([&] { return thread_idle(ie); }));
        swi_sched(ca, SWI_DELAY);
        tsleep(&sw, 0, "idle", 5);
        EXPECT_EQ(sw.a.load(), 0);
        EXPECT_TRUE(thread_idle(ie)) << "a delayed schedule woke the thread";
        swi_sched(cb, 0);
        ASSERT_TRUE(wait_until([] { return sw.a.load() == 1 && sw.b.load() == 1; }));
        swi_sched(cb, 0);
        ASSERT_TRUE(wait_until([] { return sw.b.load() == 2; }));
        EXPECT_EQ(sw.a.load(), 1) << "only needed handlers run";

        EXPECT_EQ(swi_add(&ie, "f", nothing, nullptr, 3, INTR_FAST, nullptr), EINVAL);
        EXPECT_EQ(swi_add(&ie, "e", nothing, nullptr, 3, INTR_ENTROPY, nullptr), EINVAL);
        intr_event *hard = nullptr;
        ASSERT_EQ(intr_event_create(&hard, nullptr, 0, 1, nullptr, 0, "irq1:"), 0);
        EXPECT_EQ(swi_add(&hard, "s", nothing, nullptr, 3, INTR_MPSAFE, nullptr), EINVAL);
        EXPECT_EQ(swi_remove(ca), 0);
        EXPECT_STREQ(ie->ie_fullname, "swi3: b");
    });
}

TEST(SoftwareInterrupt, StandardSwisAndTheDisplays)
{
    run(1, [] {
        start_softintr(nullptr);
        ASSERT_NE(clk_ithd, nullptr);
        EXPECT_STREQ(clk_ithd->ie_fullname, "swi7: clock");
        thread *clk = intr_get_ithread(clk_ithd);
        EXPECT_EQ(clk->td_base_pri, 64);
        EXPECT_NE(clk->td_proc->p_flag & P_NOLOAD, 0);
        auto *vm = static_cast<intr_handler *>(vm_ih);
        EXPECT_STREQ(vm->ih_event->ie_fullname, "swi6: vm");
        EXPECT_EQ(vm->ih_pri, 60);
        EXPECT_NE(vm->ih_flags & IH_MPSAFE, 0);
        // The clock swi runs the callout wheel's softclock: lay the wheel out as start-up does.
        alignas(16) static unsigned char wheel[64 << 10];
        ncallout = 16;
        ASSERT_LE(kern_timeout_callwheel_alloc(reinterpret_cast<uintptr_t>(wheel)) -
                      reinterpret_cast<uintptr_t>(wheel),
                  sizeof(wheel));
        kern_timeout_callwheel_init();
        swi_sched(softclock_ih, 0);
        EXPECT_TRUE(wait_until([] { return thread_idle(clk_ithd); }));

        capture out;
        intr_event *quiet = nullptr;
        ASSERT_EQ(intr_event_create(&quiet, nullptr, 0, 2, nullptr, 0, "irq2:"), 0);
        ktest::run_show("intr", 0, false, -1, "v");
        std::string shown = out.text;
        EXPECT_NE(shown.find("swi7: clock (pid "), std::string::npos) << shown;
        EXPECT_NE(shown.find("{SOFT}"), std::string::npos) << shown;
        EXPECT_NE(shown.find("\tclock      SWI  "), std::string::npos) << shown;
        EXPECT_NE(shown.find("{MPSAFE}"), std::string::npos) << shown;
        EXPECT_EQ(shown.find("irq2:"), std::string::npos) << "an event without handlers";
        out.text.clear();
        ktest::run_show("intr", 0, false, -1, "a");
        EXPECT_NE(out.text.find("irq2: (no thread)\n"), std::string::npos) << out.text;
        out.text.clear();
        for (uint32_t &c : intrcnt) {
            c = 0;
        }
        intrcnt[2] = 7;
        ktest::run_show("intrcnt");
        EXPECT_EQ(out.text, "uart\t7\n");
    });
}

// Handlers come and go on three CPUs while a fourth schedules the event: no scheduling is lost,
// so the permanent handler sees every piece of work.
struct churn_state {
    intr_event *ie = nullptr;
    std::atomic<int> pending{0};
    std::atomic<int> done{0};
    std::atomic<int> churners{0};
    std::atomic<int> extra_calls{0};
};
churn_state ch;

TEST(InterruptEvent, HandlersComeAndGoWhileInterruptsArrive)
{
    run(4, [] {
        ASSERT_EQ(intr_event_create(&ch.ie, nullptr, 0, 4, nullptr, 0, "irq4:"), 0);
        ASSERT_EQ(intr_event_add_handler(
                      ch.ie, "work", [](void *) { ch.done += ch.pending.exchange(0); }, nullptr,
                      18, INTR_MPSAFE, nullptr),
                  0);
        for (int cpu = 1; cpu <= 3; cpu++) {
            ch.churners++;
            schedtest::spawn(
                [](void *arg) {
                    auto pri = static_cast<uint8_t>(reinterpret_cast<intptr_t>(arg));
                    for (int i = 0; i < 200; i++) {
                        void *cookie = nullptr;
                        if (intr_event_add_handler(
                                ch.ie, "extra", [](void *) { ch.extra_calls++; }, nullptr,
                                static_cast<uint8_t>(pri + i % 5), INTR_MPSAFE, &cookie) != 0) {
                            break;
                        }
                        if (i % 7 == 0) {
                            tsleep(&ch, 0, "churn", 1);
                        }
                        intr_event_remove_handler(cookie);
                    }
                    ch.churners--;
                },
                reinterpret_cast<void *>(static_cast<intptr_t>(10 + cpu * 3)), static_cast<int>(cpu),
                "churn");
        }
        int total = 0;
        while (ch.churners.load() != 0) {
            ch.pending++;
            total++;
            intr_event_schedule_thread(ch.ie);
            if (total % 16 == 0) {
                tsleep(&total, 0, "arrive", 1);
            }
        }
        ASSERT_TRUE(wait_until([&] { return ch.done.load() == total; }))
            << ch.done.load() << " of " << total;
        EXPECT_STREQ(ch.ie->ie_fullname, "irq4: work");
        EXPECT_GT(ch.extra_calls.load(), 0);
    });
}

// The machine layer's dispatch of a line with a threaded handler schedules the line's event.
std::atomic<int> threaded_calls{0};

TEST(InterruptEvent, LineDispatchSchedulesTheThreadAndRunsFastHandlersAtOnce)
{
    run(1, [] {
        static std::atomic<int> fast_calls{0};
        ASSERT_EQ(inthand_add(
                      "fast", 1, [](void *) { fast_calls++; }, &fast_calls,
                      INTR_TYPE_MISC | INTR_FAST, nullptr),
                  0);
        void *cookie = nullptr;
        ASSERT_EQ(inthand_add(
                      "threaded", 1, [](void *) { threaded_calls++; }, nullptr,
                      INTR_TYPE_NET | INTR_MPSAFE, &cookie),
                  0);
        EXPECT_EQ(intr_handlers[1].handler, sched_ithd);
        EXPECT_EQ(intr_handlers[1].arg, &intr_handlers[1]);
        EXPECT_STREQ(intr_handlers[1].event->ie_fullname, "irq1: threaded fast");
        trapframe frame{};
        EXPECT_EQ(mips_handle_interrupts(0x800, &frame), 0x800u);
        EXPECT_EQ(fast_calls.load(), 1);
        ASSERT_TRUE(wait_until([] { return threaded_calls.load() == 1; }));
        EXPECT_EQ(fast_calls.load(), 1) << "the thread skips fast handlers";
        EXPECT_EQ(inthand_remove(1, cookie), 0);
    });
}

// The generic dispatch: fast handlers get their argument, or the frame when it is null; any
// other handler makes it schedule the thread.
std::atomic<void *> fast_got{nullptr};
std::atomic<int> generic_threaded{0};

TEST(InterruptEvent, GenericDispatchRunsFastHandlersAndSchedulesTheThread)
{
    run(1, [] {
        intr_event *ie = nullptr;
        ASSERT_EQ(intr_event_create(&ie, nullptr, 0, 6, nullptr, 0, "irq6:"), 0);
        int frame = 0;
        EXPECT_EQ(intr_event_handle(nullptr, &frame), EINVAL);
        EXPECT_EQ(intr_event_handle(ie, &frame), EINVAL) << "no handlers";
        ASSERT_EQ(intr_event_add_handler(
                      ie, "fast", [](void *arg) { fast_got = arg; }, nullptr, 16, INTR_FAST,
                      nullptr),
                  0);
        EXPECT_EQ(intr_event_handle(ie, &frame), 0);
        EXPECT_EQ(fast_got.load(), &frame);
        EXPECT_EQ(intr_get_ithread(ie), nullptr) << "fast handlers need no thread";
        ASSERT_EQ(intr_event_add_handler(
                      ie, "slow", [](void *) { generic_threaded++; }, nullptr, 20, INTR_MPSAFE,
                      nullptr),
                  0);
        EXPECT_EQ(intr_event_handle(ie, &frame), 0);
        EXPECT_TRUE(wait_until([] { return generic_threaded.load() == 1; }));
    });
}

} // namespace
