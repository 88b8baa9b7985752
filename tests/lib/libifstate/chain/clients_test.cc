// The clients of a record (groups by logical router), removing interests, moving records and
// substructures between objects, the global lock, and the chain's sysctls.
#include <gtest/gtest.h>

#include "sys/sys/errno.h"
#include "sys/netrtsock/rtsock_ifstate_check.h"
#include "sys/sys/sysctl.h"
#include "tests/lib/libifstate/chain/chain_fixture.h"

namespace chaintest {
namespace {

void move_to_group(rts_ifstate_client *c, uint32_t g)
{
    *c->rts_ifcl_grp_prevp = c->rts_ifcl_grp_next;
    if (c->rts_ifcl_grp_next != nullptr) {
        c->rts_ifcl_grp_next->rts_ifcl_grp_prevp = c->rts_ifcl_grp_prevp;
    }
    rts_ifstate_client **head = &rts_ifs_client_grp_head[g];
    c->rts_ifcl_grp_next = *head;
    if (*head != nullptr) {
        (*head)->rts_ifcl_grp_prevp = &c->rts_ifcl_grp_next;
    }
    *head = c;
    c->rts_ifcl_grp_prevp = head;
    c->rts_ifcl_group = g;
    if (g != rts_ifs_num_groups()) {
        rts_ifs_grp_interests |= c->rts_ifcl_interests;
    }
}

std::vector<uint32_t> clients_of(rts_ifstate *ifs)
{
    std::vector<uint32_t> slots;
    ifs_client_iter it;
    for (rts_ifstate_client *c = rts_ifstate_first_client(ifs, &it); c != nullptr; c = get_next_client_sel(&it)) {
        slots.push_back(c->rts_ifcl_num);
    }
    return slots;
}

// With the group optimisation a record reaches the clients of its logical router's group and the
// default group; without it, every client.
TEST(IfstateGroups, ARecordReachesItsGroupAndTheDefaultGroup)
{
    with_chain(form::separate, [](chain &ch) {
        rts_ifstate_client *g5 = ch.open(1, 2, bit(T_RICH));
        rts_ifstate_client *g7 = ch.open(2, 2, bit(T_RICH));
        ch.open(3, 2, bit(T_RICH) | bit(T_PLAIN)); // default group
        ch.open(4, 2, bit(T_RICH));                 // default group
        move_to_group(g5, 5);
        move_to_group(g7, 7);
        block *b = ch.object(T_RICH);
        b->lr = 37; // 37 mod 32 groups = 5
        block *none = ch.object(T_RICH);
        block *plain = ch.object(T_PLAIN);
        ASSERT_NE(rts_ifstate_new(&b->ifs, T_RICH, ch.slot(), nullptr, 0, IFS_ENQ_NONE), nullptr);
        ASSERT_NE(rts_ifstate_new(&none->ifs, T_RICH, ch.slot(), nullptr, 0, IFS_ENQ_NONE), nullptr);
        ASSERT_NE(rts_ifstate_new(&plain->ifs, T_PLAIN, ch.slot(), nullptr, 0, IFS_ENQ_NONE), nullptr);

        EXPECT_EQ(clients_of(&b->ifs), (std::vector<uint32_t>{4, 3, 2, 1})) << "the global list, newest first";
        rts_ifs_all_clients_opt = 1;
        EXPECT_EQ(clients_of(&b->ifs), (std::vector<uint32_t>{1, 4, 3}));
        EXPECT_EQ(clients_of(&none->ifs), (std::vector<uint32_t>{4, 3, 2, 1}))
            << "no router, a type some grouped client wants: every client";
        EXPECT_EQ(clients_of(&plain->ifs), (std::vector<uint32_t>{4, 3})) << "no grouped client wants it";
        b->lr = 38;
        EXPECT_EQ(clients_of(&b->ifs), (std::vector<uint32_t>{4, 3})) << "an empty group: the default group";

        b->lr = 37;
        EXPECT_EQ(rts_ifstate_enqueue(&b->ifs, IFS_OP_ADD, IFS_ENQ_TAIL, nullptr), 0);
        EXPECT_EQ(raw_ops(&b->ifs, g5), IFS_OPS_ADD);
        EXPECT_EQ(raw_ops(&b->ifs, g7), 0) << "another router's group is not visited";
        EXPECT_EQ(g7->rts_ifcl_position, nullptr);
        rts_ifs_all_clients_opt = 0;
    });
}

TEST(IfstateInterests, RemovingInterestsDisposesOfWhatTheClientWasStillToSee)
{
    with_chain(form::separate, [](chain &ch) {
        rts_ifstate_client *sock = ch.open(3, 0, bit(T_PLAIN) | bit(T_RICH));
        block *a = ch.add(T_PLAIN);
        block *r = ch.add(T_RICH);
        block *b = ch.add(T_PLAIN);
        rts_ifstate_del_interesting(sock, bit(T_PLAIN));
        EXPECT_EQ(sock->rts_ifcl_interests, bit(T_RICH));
        EXPECT_EQ(ifs_mask_test(&rts_ifstate_registry[T_PLAIN].clients, T_PLAIN, 3), 0);
        EXPECT_EQ(raw_ops(&a->ifs, sock), 0);
        EXPECT_EQ(raw_ops(&b->ifs, sock), 0);
        EXPECT_EQ(raw_ops(&r->ifs, sock), IFS_OPS_ADD);
        EXPECT_EQ(sock->rts_ifcl_position, &r->ifs) << "moved on from the record it stood on";
        EXPECT_EQ(rts_ifstate_walk_inprogress, 0u);
    });
}

TEST(IfstateInterestsDeathTest, OnlySocketsRemoveInterests)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(with_chain(form::separate,
                            [](chain &ch) { rts_ifstate_del_interesting(ch.open(3, 2, bit(T_PLAIN)), bit(T_PLAIN)); }),
                 "client->rts_ifcl_type == IFSTATE_CLIENT_USER_DAEMON");
}

TEST(IfstateClients, SelectiveClearByClientType)
{
    with_chain(form::shared, [](chain &ch) {
        rts_ifstate_client *fe = ch.open(1, 2, bit(T_RICH));
        rts_ifstate_client *pic = ch.open(2, 3, bit(T_RICH));
        block *b = ch.add(T_RICH);
        ASSERT_EQ(rts_ifstate_chg(&b->ifs, nullptr, 0x1), 0);
        rts_ifstate_selective_clear_ops(&b->ifs, 1u << 3);
        EXPECT_EQ(raw_ops(&b->ifs, pic), 0);
        EXPECT_EQ(rts_ifstate_flags_get(pic, &b->ifs), 0u);
        EXPECT_EQ(raw_ops(&b->ifs, fe), IFS_OPS_ADD | IFS_OPS_CHANGE);
        EXPECT_EQ(rts_ifstate_flags_get(fe, &b->ifs), 0x1u);
    });
}

TEST(IfstateRecords, NewParentsForRecordsAndSubstructures)
{
    with_chain(form::separate, [](chain &ch) {
        ch.open(1, 2, bit(T_RICH));
        block *from = ch.add(T_RICH);
        block *to = ch.add(T_RICH);
        rts_ifstate **old_slot = from->ifs.rts_ifs_ptr;
        rts_ifstate **new_slot = ch.slot();
        EXPECT_EQ(rts_ifstate_replace_parent(&from->ifs, new_slot), old_slot);
        EXPECT_EQ(*old_slot, nullptr);
        EXPECT_EQ(*new_slot, &from->ifs);
        EXPECT_EQ(from->ifs.rts_ifs_ptr, new_slot);

        auto *n = static_cast<rts_ifstate_substruct *>(malloc(sizeof(rts_ifstate_substruct), M_IFSTATE, M_WAITOK | M_ZERO));
        ASSERT_EQ(rts_ifstate_substruct_request(&from->ifs, n, RTM_IFS_ADD), 0);
        EXPECT_EQ(rts_ifstate_substruct_replace_parent(&from->ifs, n, &to->ifs), 0);
        EXPECT_EQ(from->subs.first, nullptr);
        EXPECT_EQ(from->subs.last, &from->subs.first);
        EXPECT_EQ(to->subs.first, n);
        EXPECT_EQ(to->subs.last, &n->rts_subs_next);
    });
}

TEST(IfstateRecordsDeathTest, NewParentAlreadyHoldingARecord)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(with_chain(form::separate,
                            [](chain &ch) {
                                block *a = ch.add(T_PLAIN);
                                block *b = ch.add(T_PLAIN);
                                rts_ifstate_replace_parent(&a->ifs, b->ifs.rts_ifs_ptr);
                            }),
                 "rts_ifstate_replace_parent: new parent structure 0x[0-9a-f]+ is already in ifstate chain!");
}

// Every chain operation runs under Giant.
TEST(IfstateLockingDeathTest, PublishingWithoutGiantStops)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(with_chain(form::separate,
                            [](chain &ch) {
                                block *b = ch.object(T_PLAIN);
                                rts_ifstate **s = ch.slot();
                                mtx_unlock(&Giant);
                                rts_ifstate_new(&b->ifs, T_PLAIN, s, nullptr, 0, IFS_ENQ_TAIL);
                            }),
                 "mutex Giant not owned");
}

TEST(IfstateSysctls, ClientLimitAndInlineTypes)
{
    with_chain(form::separate, [](chain &) {
        malloc_init(M_SYSCTL);
        malloc_init(M_SYSCTLOID);
        malloc_init(M_SYSCTLTMP);
        sysctl_register_all();
        int32_t clients = 0;
        size_t len = sizeof(clients);
        ASSERT_EQ(kernel_sysctlbyname(curthread, "hw.product.ifs_max_clients", &clients, &len, nullptr, 0, nullptr, 0), 0);
        EXPECT_EQ(clients, 127);
        uint64_t registry = 0;
        len = sizeof(registry);
        ASSERT_EQ(kernel_sysctlbyname(curthread, "net.kern_alloc_registry", &registry, &len, nullptr, 0, nullptr, 0), 0);
        EXPECT_EQ(registry, 0x60u);
        uint64_t other = 1;
        EXPECT_NE(kernel_sysctlbyname(curthread, "net.kern_alloc_registry", nullptr, nullptr, &other, sizeof(other),
                                      nullptr, 0),
                  0)
            << "read-only";

        // The client-bits test switch stores 0 or 1; the acknowledgement switch stores its value.
        int32_t on = 5;
        ASSERT_EQ(kernel_sysctlbyname(curthread, "net.ifs_client_full_tst_enabled", nullptr, nullptr, &on, sizeof(on),
                                      nullptr, 0),
                  0);
        EXPECT_EQ(ifs_client_full_tst_enabled, 1);
        int32_t off = 0;
        ASSERT_EQ(kernel_sysctlbyname(curthread, "net.ifs_client_full_tst_enabled", nullptr, nullptr, &off, sizeof(off),
                                      nullptr, 0),
                  0);
        EXPECT_EQ(ifs_client_full_tst_enabled, 0);
        int32_t three = 3;
        ASSERT_EQ(kernel_sysctlbyname(curthread, "debug.ifs.rts_mbb_ack_disable", nullptr, nullptr, &three,
                                      sizeof(three), nullptr, 0),
                  0);
        EXPECT_EQ(rts_ifs_mbb_ack_disable, 3);
        rts_ifs_mbb_ack_disable = 0;
    });
}

} // namespace
} // namespace chaintest
