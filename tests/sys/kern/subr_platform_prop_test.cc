// The platform properties object: nothing before start-up, the defaults, the board's set-up
// hook; mi_switch calling the per-CPU accounting hook; power profile changes announced once
// per change.
#include <gtest/gtest.h>

#include "sys/sys/eventhandler.h"
#include "sys/sys/platform_prop.h"
#include "sys/sys/smp.h"
#include "tests/sys/kern/sched/sched_test_util.h"

namespace torva {
namespace {

using schedtest::run;

int board_setups = 0;
void board_setup()
{
    board_setups++;
}

TEST(PlatformProperties, NothingBeforeStartUpThenTheDefaults)
{
    run(1, [] {
        ASSERT_EQ(tvpf, nullptr);
        platf_prop_init(); // nothing to run
        EXPECT_EQ(platform_properties_init(), 0);
        ASSERT_NE(tvpf, nullptr);
        const platform_features *f = tvpf->features;
        EXPECT_EQ(f->nh_private_range, 320u);
        EXPECT_EQ(f->reserved_rtt_ids, 3u);
        EXPECT_EQ(f->rnh_family_count, 10u);
        EXPECT_EQ(f->rnh_families[0], 2);
        EXPECT_EQ(f->rnh_families[9], 50);
        EXPECT_EQ(f->feature_word1, 0x400u | 0x200u | 0x80000u | 0x40000u);
        EXPECT_EQ(f->feature_word2, 0x22u);
        EXPECT_EQ(f->feature_word4, 0x80000000u);
        EXPECT_EQ(f->feature_word3 | f->feature_word5 | f->tnp_mode, 0u);
        EXPECT_EQ(f->max_ifl_index, 16382u);
        EXPECT_EQ(f->max_nh_index, 0x1FFFEu);
        EXPECT_EQ(f->nh_reserved_count, 192u);
        EXPECT_EQ(f->arp_ttp_byte, 48);
        EXPECT_EQ(f->vpls_instances[0], 96u);
        EXPECT_EQ(f->vpls_instances[1], 97u);
        EXPECT_EQ(tvpf->rt_name_req_limit, 15);
        const platform_callbacks *cb = tvpf->callbacks;
        EXPECT_EQ(cb->cb_flags, 0xC0000000u);
        ASSERT_EQ(cb->re_cb, &cb_default);
        EXPECT_EQ(cb->re_cb->get_re_id(), -1);
        EXPECT_EQ(cb->pcpu_time_accounting, nullptr);
        EXPECT_EQ(cb->dump_watchdog, 0u);

        platf_prop_init(); // no board set-up yet
        tvpf->prop_init = board_setup;
        platf_prop_init();
        EXPECT_EQ(board_setups, 1);
    });
}

thread *watched;
int calls_for_watched = 0;
int bad_calls = 0;
void accounting(bintime *runtime, const bintime *now, int what)
{
    if (curthread == watched) {
        calls_for_watched++;
        if (runtime != &watched->td_proc->p_runtime || what != 1 || now == nullptr) {
            bad_calls++;
        }
    }
}

TEST(PlatformProperties, SwitchesCallTheAccountingHookOncePerSwitch)
{
    run(1, [] {
        platform_properties_init();
        watched = curthread;
        schedtest::yield_cpu();
        EXPECT_EQ(calls_for_watched, 0) << "no hook set";
        tvpf->callbacks->pcpu_time_accounting = accounting;
        int before = curthread->td_swtch_cnt;
        for (int i = 0; i < 5; i++) {
            schedtest::yield_cpu();
        }
        EXPECT_EQ(curthread->td_swtch_cnt - before, 5);
        EXPECT_EQ(calls_for_watched, 5);
        EXPECT_EQ(bad_calls, 0);
        tvpf->callbacks->pcpu_time_accounting = nullptr;
    });
}

TEST(PowerProfile, ChangesRunTheirHandlersOncePerChange)
{
    run(1, [] {
        eventhandler_init();
        int changes = 0;
        eventhandler_register(
            nullptr, "power_profile_change", +[](void *arg) { (*static_cast<int *>(arg))++; },
            &changes, 0);
        EXPECT_EQ(power_profile_get_state(), POWER_PROFILE_PERFORMANCE);
        power_profile_set_state(POWER_PROFILE_PERFORMANCE);
        EXPECT_EQ(changes, 0);
        power_profile_set_state(POWER_PROFILE_ECONOMY);
        EXPECT_EQ(changes, 1);
        EXPECT_EQ(power_profile_get_state(), POWER_PROFILE_ECONOMY);
        power_profile_set_state(POWER_PROFILE_ECONOMY);
        EXPECT_EQ(changes, 1);
        power_profile_set_state(POWER_PROFILE_PERFORMANCE);
        EXPECT_EQ(changes, 2);
    });
}

} // namespace
} // namespace torva
