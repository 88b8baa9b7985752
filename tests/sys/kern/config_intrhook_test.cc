// Interrupt-driven configuration hooks: calling order, removal from inside a hook, and the
// start-up's wait until every hook has removed itself.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "hw/console.h"
#include "hw/cpu.h"
#include "hw/machine.h"
#include "hw/machine_fixture.h"
#include "sys/sys/config_intrhook.h"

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

class ConfigIntrhook : public ::testing::Test {
protected:
    void SetUp() override
    {
        calls.clear();
        called = 0;
        cold = 1;
    }
    void TearDown() override { cold = 1; }
};

TEST_F(ConfigIntrhook, NoHooksReturnsAtOnce)
{
    run_interrupt_driven_config_hooks();
    EXPECT_TRUE(calls.empty());
}

TEST_F(ConfigIntrhook, CalledInRegistrationOrderEvenWhenOneRemovesItself)
{
    named_hook a{{}, "A", true};
    named_hook b{{}, "B", true};
    named_hook c{{}, "C", true};
    establish(a);
    establish(b);
    establish(c);
    EXPECT_TRUE(calls.empty()); // nothing runs while cold
    run_interrupt_driven_config_hooks();
    EXPECT_EQ(calls, (std::vector<std::string>{"A", "B", "C"}));
}

TEST_F(ConfigIntrhook, EstablishingTwiceIsRefusedOnce)
{
    named_hook a{{}, "A", true};
    establish(a);
    std::string console;
    hw::console_set_capture(
        [](const char *s, size_t n, void *arg) { static_cast<std::string *>(arg)->append(s, n); },
        &console);
    EXPECT_EQ(config_intrhook_establish(&a.hook), 1);
    hw::console_set_capture(nullptr, nullptr);
    EXPECT_EQ(console, "config_intrhook_establish: establishing an already established hook.\n");
    run_interrupt_driven_config_hooks();
    EXPECT_EQ(calls, (std::vector<std::string>{"A"})); // listed once
}

// Hooks that finish later, on another CPU and in the reverse order of registration: start-up
// leaves the hooks' phase only after the last one has removed itself.
named_hook late_a{{}, "A", false};
named_hook late_b{{}, "B", false};
std::atomic<int> removed;

void finish_later(void *)
{
    while (called.load() < 2) {
        hw::spin_wait();
    }
    for (int i = 0; i < 1000; i++) {
        hw::spin_wait();
    }
    // Counted before each removal: once the last hook is gone, start-up may return at once.
    removed++;
    config_intrhook_disestablish(&late_b.hook);
    for (int i = 0; i < 1000; i++) {
        hw::spin_wait();
    }
    removed++;
    config_intrhook_disestablish(&late_a.hook);
}

TEST_F(ConfigIntrhook, StartUpWaitsUntilTheLastHookIsRemoved)
{
    hwtest::run_on_machine(2, [] {
        removed = 0;
        establish(late_a);
        establish(late_b);
        ASSERT_TRUE(hw::cpu_start(1, finish_later, nullptr));
        run_interrupt_driven_config_hooks();
        EXPECT_EQ(removed.load(), 2);
        EXPECT_EQ(calls, (std::vector<std::string>{"A", "B"}));
    });
}

TEST_F(ConfigIntrhook, AfterStartUpEstablishRunsEveryHookAndWaits)
{
    hwtest::run_on_machine(2, [] {
        removed = 0;
        establish(late_a); // still registered from start-up
        cold = 0;
        late_b.hook.ich_func = hook_fn;
        late_b.hook.ich_arg = &late_b;
        ASSERT_TRUE(hw::cpu_start(1, finish_later, nullptr));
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
