// The start-up sequence runs this binary's own records together with the kernel's, booted as the
// kernel program boots. The records below come first in the set (this file is linked first), so
// the set's opening entries are known; a record of the last phase, ahead of the swapper's loop,
// reports the order the test records ran in and ends the process.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "hw/cpu.h"
#include "hw/host/boot_loader.h"
#include "sys/kern/init_main.h"
#include "sys/mips/mips/machdep.h"
#include "sys/sys/kernel.h"
#include "sys/sys/mutex.h"

namespace torva {
namespace {

constinit char ran[512];
constinit size_t ran_len = 0;
constinit bool return_at_end = false;

void record(const char *name)
{
    for (const char *p = name; *p != '\0' && ran_len + 2 < sizeof(ran); p++) {
        ran[ran_len++] = *p;
    }
    ran[ran_len++] = ' ';
}

constexpr uint32_t TIE_PHASE = 0x0100000; // below every phase of the kernel's own records
constexpr uint32_t PHASE_P = 0x5a00000;
constexpr uint32_t PHASE_ADD = 0x5b00000;
constexpr uint32_t PHASE_C = 0x5b80000;
constexpr uint32_t PHASE_HIGH = 0x5c00000;
constexpr uint32_t PHASE_D = 0x5d00000;

// A dummy, then the tie example: B1 and B2 of one phase and order, then A before them.
SYSINIT(dummy, SI_SUB_DUMMY, SI_ORDER_ANY, record, "DUMMY");
SYSINIT(tie_b1, TIE_PHASE, 5, record, "B1");
SYSINIT(tie_b2, TIE_PHASE, 5, record, "B2");
SYSINIT(tie_a, TIE_PHASE, 0, record, "A");

// Order within a phase, declared out of order.
SYSINIT(p_third, PHASE_P, SI_ORDER_THIRD, record, "P2");
SYSINIT(p_first, PHASE_P, SI_ORDER_FIRST, record, "P0");
SYSINIT(p_second, PHASE_P, SI_ORDER_SECOND, record, "P1");

// Records that a module would bring: one of a phase already past, one of a later phase.
constinit sysinit late_high = {PHASE_HIGH, 0, &sysinit_detail::thunk<record>, "HIGH"};
constinit sysinit late_low = {PHASE_P, SI_ORDER_ANY, &sysinit_detail::thunk<record>, "LOW"};
constinit sysinit *added[] = {&late_high, &late_low};

void add_records()
{
    record("ADD");
    sysinit_add(added, added + 2);
}

SYSINIT(adder, PHASE_ADD, 0, add_records, nullptr);
SYSINIT(rec_c, PHASE_C, 0, record, "C");
SYSINIT(rec_d, PHASE_D, 0, record, "D");

SET_DECLARE(sysinit_set, sysinit);

void finish()
{
    if (return_at_end) {
        // The swapper's loop is taken out of the walk: the walk then runs off the end.
        for (sysinit **p = SET_BEGIN(sysinit_set); p < SET_LIMIT(sysinit_set); p++) {
            if ((*p)->subsystem == SI_SUB_RUN_SCHEDULER) {
                (*p)->subsystem = SI_SUB_DONE;
            }
        }
        return;
    }
    std::fprintf(stderr, "ran: %.*s|\n", static_cast<int>(ran_len), ran);
    std::fflush(stderr);
    std::_Exit(0);
}

SYSINIT(finish, SI_SUB_RUN_SCHEDULER, SI_ORDER_MIDDLE, finish, nullptr);

} // namespace
} // namespace torva

namespace torva {
namespace {

void boot()
{
    hw::board_profile board = hw::default_board();
    board.machine.ncpus = 1;
    board.machine.mode = hw::time_mode::virtual_time;
    hw::boot_board(board, {_locore, [](int) {
                               for (;;) {
                                   hw::spin_wait();
                               }
                           }});
}

TEST(MiStartupDeathTest, RunsTheSetInOrderOnce)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The set opens with this file's first records, in declaration order.
    ASSERT_GE(SET_COUNT(sysinit_set), 4u);
    EXPECT_EQ(SET_ITEM(sysinit_set, 0), &dummy_sys_init);
    EXPECT_EQ(SET_ITEM(sysinit_set, 1), &tie_b1_sys_init);
    EXPECT_EQ(SET_ITEM(sysinit_set, 2), &tie_b2_sys_init);
    EXPECT_EQ(SET_ITEM(sysinit_set, 3), &tie_a_sys_init);
    // Ties: B1, B2, A leave A, B2, B1. Within a phase by order. A record of a past phase added
    // during the walk runs right after the one that added it; one of a later phase in its place.
    // The dummy never runs.
    EXPECT_EXIT(boot(), testing::ExitedWithCode(0), "ran: A B2 B1 P0 P1 P2 ADD LOW C HIGH D \\|");
}

TEST(MiStartupDeathTest, WalkingOffTheEndPanics)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            return_at_end = true;
            boot();
        },
        "Shouldn't get here!");
}

} // namespace
} // namespace torva
