#include <gtest/gtest.h>

#include <cstdio>

#include "hw/machine.h"
#include "hw/machine_fixture.h"

namespace {

// Machines without kernel state follow each other freely; the machine that first claims the
// kernel's state may claim it again; a later machine that claims it is refused at that claim.
TEST(SecondBootDeathTest, OnlyTheFirstMachineMayHoldTheKernelsState)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            hwtest::run_on_machine(1, [] {});
            hwtest::run_on_machine(2, [] {
                hw::machine_claim_kernel_state("the test's state");
                hw::machine_claim_kernel_state("the test's state");
            });
            hwtest::run_on_machine(1, [] {});
            hwtest::run_on_machine(1, [] {
                hw::machine_claim_kernel_state("the test's state");
                std::fprintf(stderr, "the second claim returned\n");
            });
        },
        "panic: machine: a second kernel boot in one process is refused \\(set up by an "
        "earlier machine and released at its shutdown: the test's state\\)");
}

} // namespace
