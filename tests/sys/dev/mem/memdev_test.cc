// The memory devices' nodes after start-up and their open rule at a raised security level.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "sys/dev/mem/memdev.h"
#include "sys/sys/errno.h"
#include "sys/sys/proc.h"
#include "sys/sys/ucred.h"
#include "sys/sys/vnode.h"
#include "tests/sys/boot_harness.h"

namespace torva {
namespace {

TEST(MemDevice, NodesAndTheirOpenRule)
{
    boottest::boot_through_startup(boottest::test_board(1), [] {
        std::map<std::string, cdev *> nodes;
        for (cdev *d = mem_cdevsw.d_devs; d != nullptr; d = d->si_list_next) {
            nodes[devtoname(d)] = d;
        }
        ASSERT_EQ(nodes.size(), 2u);
        struct node_case {
            const char *name;
            int minornr;
        } cases[] = {{"mem", 0}, {"kmem", 1}};
        thread td{};
        for (const node_case &c : cases) {
            SCOPED_TRACE(c.name);
            ASSERT_NE(nodes.count(c.name), 0u);
            cdev *d = nodes[c.name];
            EXPECT_EQ(minor(d), c.minornr);
            EXPECT_EQ(d->si_owner, 0u);
            EXPECT_EQ(d->si_group, GID_KMEM);
            EXPECT_EQ(d->si_mode, 0640);

            securelevel = 1;
            EXPECT_EQ(memopen(d, FREAD, 0, &td), 0);
            EXPECT_EQ(memopen(d, FREAD | FWRITE, 0, &td), EPERM);
            securelevel = 0;
            EXPECT_EQ(memopen(d, FWRITE, 0, &td), 0);
        }
    });
}

} // namespace
} // namespace torva
