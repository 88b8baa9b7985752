// The shared-mask sysctls on a booted machine: the node count walk, which changes no counter,
// and the artificial nodes, which lie above every real slot with the default 127 clients.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "lib/libifstate/shared_bitvector.h"
#include "sys/sys/mutex.h"
#include "sys/sys/sysctl.h"
#include "tests/sys/vm/vm_test_util.h"

namespace {

using namespace torva;

void run(int max_clients, const std::function<void()> &body)
{
    vmtest::run_booted(1, [&] {
        mtx_init(&Giant, "Giant", nullptr, MTX_RECURSE);
        malloc_init(M_SYSCTL);
        malloc_init(M_SYSCTLOID);
        malloc_init(M_SYSCTLTMP);
        malloc_init(M_SHARED_BITVECTOR);
        sysctl_register_all();
        ifs_max_clients = max_clients;
        rts_shared_bitvector_ifstate_infra = 1;
        ASSERT_EQ(shared_bitvector_infra_init(), 0);
        body();
    });
}

int32_t get(const char *name)
{
    int32_t v = -1;
    size_t len = sizeof(v);
    EXPECT_EQ(kernel_sysctlbyname(curthread, name, &v, &len, nullptr, 0, nullptr, 0), 0) << name;
    return v;
}

int set(const char *name, int32_t v)
{
    return kernel_sysctlbyname(curthread, name, nullptr, nullptr, &v, sizeof(v), nullptr, 0);
}

TEST(SharedMaskSysctl, NodeCountWalkChangesNoCounter)
{
    run(127, [] {
        shared_bitvector *a = all_zero_shared_bitmask_node, *b = all_zero_shared_bitmask_node;
        a->key.refcount += 2;
        ASSERT_EQ(ifs_client_bit_set_node(&a, 1, M_WAITOK), 0);
        ASSERT_EQ(ifs_client_bit_set_node(&b, 100, M_WAITOK), 0);
        ASSERT_EQ(ifs_client_bit_set_node(&b, 1, M_WAITOK), 0);
        uint32_t count = rbtree_node_count;
        int32_t hwm = get("debug.rb_node_HWM");
        EXPECT_EQ(hwm, 4); // zeros, {1}, {100}, {1, 100} before {100} went
        EXPECT_EQ(get("debug.redblack_nodes"), 3);
        EXPECT_EQ(get("debug.redblack_nodes"), 3);
        EXPECT_EQ(get("debug.rb_node_HWM"), hwm);
        EXPECT_EQ(rbtree_node_count, count);
        EXPECT_EQ(get("debug.rb_node_add_count"), 4);
        EXPECT_EQ(get("debug.rb_node_del_count"), 1);
        rts_shared_bitvector_ifstate_infra = 0;
        EXPECT_EQ(get("debug.redblack_nodes"), 0);
        EXPECT_EQ(set("debug.VC_bv_debug", 1), 0);
        EXPECT_EQ(VC_bv_debug, 1);
    });
}

// Writes number to "debug.rb_node_number" with max_clients slots; new_nodes: nodes it must make.
void generate(int max_clients, int32_t number, uint32_t new_nodes)
{
    run(max_clients, [&] {
        shared_bitvector *zero = all_zero_shared_bitmask_node;
        uint32_t refs = zero->key.refcount, nodes = rbtree_node_count;
        ASSERT_EQ(set("debug.rb_node_number", number), 0);
        EXPECT_EQ(rbtree_node_count, nodes + new_nodes);
        // Each mask equal to the all-zeros one leaves one more reference there.
        EXPECT_EQ(zero->key.refcount, refs + (new_nodes == 0 ? uint32_t(number) : 0));
        if (new_nodes != 0) {
            // i = 1 sets every slot k >= 128 with k % 32 == 0: 30 of them.
            uint64_t bits[17] = {};
            for (int k = 128; k < 1088; k += 32) {
                bits[k / 64] |= uint64_t{1} << (k % 64);
            }
            shared_bitvector_key key{bits, 0, 30};
            torva_redblack_node *n =
                torva_redblack_get(client_mask_rb_tree, &key, rts_shared_bitvector_add_compare);
            ASSERT_NE(n, nullptr);
            EXPECT_EQ(reinterpret_cast<shared_bitvector *>(n)->key.refcount, 1u);
        }
    });
}

TEST(SharedMaskSysctl, ArtificialNodesLieAboveTheDefaultSlots)
{
    generate(127, 5, 0);
}

TEST(SharedMaskSysctl, ArtificialNodesWithWideMasksAreDistinct)
{
    generate(1087, 3, 3);
}

} // namespace
