// Interrupt-driven configuration hooks: calling order, removal from inside a hook, and the
// start-up's sleep until every hook has removed itself.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "sys/sys/config_intrhook.h"
#include "sys/sys/kthread.h"
#include "tests/sys/console_capture.h"
#include "tests/sys/kern/sched/sched_test_util.h"

namespace {

using namespace torva;

std::vector<std::string> calls;
std::atomic<int> called;

struct named_hook {
    intr_config_hook hook{};
    const char *name;
    bool remove_at_once;
};

void hook_fn(void *arg)
{
    auto *h = static_cast<named_hook *>(arg);
    calls.push_back(h->name);
    called++;
    if (h->remove_at_once) {
        config_intrhook_disestablish(&h->hook);
    }
}

void establish(named_hook &h)
{
    h.hook.ich_func = hook_fn;
    h.hook.ich_arg = &h;
    ASSERT_EQ(config_intrhook_establish(&h.hook), 0);
}

// Drivers register while start-up is cold; the hooks' phase runs once the clocks do.
void register_cold(const std::function<void()> &registrations)
{
    cold = 1;
    registrations();
    cold = 0;
}

class ConfigIntrhook : public ::testing::Test {
protected:
    void SetUp() override
    {
        calls.clear();
        called = 0;
    }
};

TEST_F(ConfigIntrhook, NoHooksReturnsAtOnce)
{
    schedtest::run(1, [] { run_interrupt_driven_config_hooks(); });
    EXPECT_TRUE(calls.empty());
}

TEST_F(ConfigIntrhook, CalledInRegistrationOrderEvenWhenOneRemovesItself)
{
    schedtest::run(1, [] {
        static named_hook a{{}, "A", true};
        static named_hook b{{}, "B", true};
        static named_hook c{{}, "C", true};
        register_cold([] {
            establish(a);
            establish(b);
            establish(c);
            EXPECT_TRUE(calls.empty()); // nothing runs while cold
        });
        run_interrupt_driven_config_hooks();
        EXPECT_EQ(calls, (std::vector<std::string>{"A", "B", "C"}));
    });
}

TEST_F(ConfigIntrhook, EstablishingTwiceIsRefusedOnce)
{
    schedtest::run(1, [] {
        static named_hook a{{}, "A", true};
        register_cold([] {
            establish(a);
            ktest::console_capture con;
            EXPECT_EQ(config_intrhook_establish(&a.hook), 1);
            EXPECT_EQ(con.text,
                      "config_intrhook_establish: establishing an already established hook.\n");
        });
        run_interrupt_driven_config_hooks();
        EXPECT_EQ(calls, (std::vector<std::string>{"A"})); // listed once
    });
}

// Hooks that finish later, in a thread on another CPU and in the reverse order of
// registration: the waiter goes on only after the last one has removed itself.
named_hook late_a{{}, "A", false};
named_hook late_b{{}, "B", false};
std::atomic<int> removed;

void finish_later(void *)
{
    while (called.load() < 2) {
        tsleep(&called, 0, "called", 1);
    }
    for (int i = 0; i < 5; i++) {
        tsleep(&removed, 0, "later", 1);
    }
    removed++; // counted before each removal: the waiter may return at once after the last
    config_intrhook_disestablish(&late_b.hook);
    for (int i = 0; i < 5; i++) {
        tsleep(&removed, 0, "later", 1);
    }
    removed++;
    config_intrhook_disestablish(&late_a.hook);
    kthread_exit(0);
}

TEST_F(ConfigIntrhook, StartUpWaitsUntilTheLastHookIsRemoved)
{
    schedtest::run(2, [] {
        removed = 0;
        register_cold([] {
            establish(late_a);
            establish(late_b);
        });
        ASSERT_NE(schedtest::spawn(finish_later, nullptr, 1, "finisher"), nullptr);
        run_interrupt_driven_config_hooks();
        EXPECT_EQ(removed.load(), 2);
        EXPECT_EQ(calls, (std::vector<std::string>{"A", "B"}));
    });
}

TEST_F(ConfigIntrhook, AfterStartUpEstablishRunsEveryHookAndWaits)
{
    schedtest::run(2, [] {
        removed = 0;
        register_cold([] { establish(late_a); }); // still registered from start-up
        late_b.hook.ich_func = hook_fn;
        late_b.hook.ich_arg = &late_b;
        ASSERT_NE(schedtest::spawn(finish_later, nullptr, 1, "finisher"), nullptr);
        EXPECT_EQ(config_intrhook_establish(&late_b.hook), 0);
        EXPECT_EQ(removed.load(), 2);
        EXPECT_EQ(calls, (std::vector<std::string>{"A", "B"}));
    });
}

TEST(ConfigIntrhookDeathTest, RemovingAnUnregisteredHookPanics)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    intr_config_hook h{};
    EXPECT_DEATH(config_intrhook_disestablish(&h),
                 "panic: config_intrhook_disestablish: disestablishing an unestablished hook");
}

} // namespace
