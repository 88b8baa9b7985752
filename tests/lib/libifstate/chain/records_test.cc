// The ifstate chain's data model: registration, client types, flags, scopes and VKS ids, the
// operation set of a client under the cancellation rules in every mask form, inline masks and
// high slots, and two-word masks.
#include <gtest/gtest.h>

#include "sys/sys/errno.h"
#include "tests/lib/libifstate/chain/chain_fixture.h"

namespace chaintest {
namespace {

class Forms : public ::testing::TestWithParam<form> {};
INSTANTIATE_TEST_SUITE_P(AllForms, Forms, ::testing::Values(form::separate, form::inline_bits, form::shared),
                         [](const auto &info) { return std::string(form_name(info.param)); });

TEST(IfstateRegistry, RegistrationAnswers)
{
    with_chain(form::separate, [](chain &) {
        static const rts_ifstate_methods other = {};
        struct row {
            int type;
            const rts_ifstate_methods *methods;
            int expected;
        } rows[] = {
            {43, &other, 0},                   // a free slot
            {43, &plain_methods, EBUSY},       // twice: the first vector stays
            {25, nullptr, EINVAL},             // no vector
            {55, &other, EINVAL},              // the number of types
            {200, &other, EINVAL},
        };
        for (const row &r : rows) {
            EXPECT_EQ(rts_ifstate_register(static_cast<uint8_t>(r.type), r.methods, 0), r.expected) << r.type;
        }
        EXPECT_EQ(rts_ifstate_type_methods(43), &other);
        EXPECT_EQ(rts_ifstate_type_methods(25), nullptr);
        EXPECT_EQ(ifstate_num_types, 55u);
        EXPECT_EQ(ifstate_all_clients_mask, 0xfu);
    });
}

TEST(IfstateRegistryDeathTest, ClientTypeOutOfRangeOrTwice)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(with_chain(form::separate, [](chain &) { rts_ifstate_client_type_register(4, &socket_methods); }),
                 "rts_ifstate_client_type_register : Invalid client type 4");
    EXPECT_DEATH(with_chain(form::separate, [](chain &) { rts_ifstate_client_type_register(2, &socket_methods); }),
                 "Invalid client type 2");
}

TEST(IfstateClients, FlagUpdatesKeepToTheFlagMask)
{
    with_chain(form::separate, [](chain &ch) {
        rts_ifstate_client *c = ch.open(10, 2, 0);
        rts_ifstate_client_update_flags(c, 0x0002 | 0x0004 | 0x0100, 0);
        EXPECT_EQ(c->rts_ifcl_flags, 0x0106u);
        rts_ifstate_client_update_flags(c, 0x0010, 0x0100);
        EXPECT_EQ(c->rts_ifcl_flags, 0x0016u);
        rts_ifs_client_ack_enabled = 0;
        rts_ifstate_client_update_flags(c, 0x0002 | 0x0004 | 0x0800, 0x0016);
        EXPECT_EQ(c->rts_ifcl_flags, 0x0800u) << "acknowledgement modes are dropped while acknowledgements are off";
        rts_ifs_client_ack_enabled = 1;
        EXPECT_EQ(rts_ifstate_client_wakeup(c), 0);
        EXPECT_EQ(ch.of(c).peer.pp_wakeups, 1u);
    });
}

TEST(IfstateClientsDeathTest, FlagOutsideTheMaskStops)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(with_chain(form::separate,
                            [](chain &ch) { rts_ifstate_client_update_flags(ch.open(1, 2, 0), 0x0040, 0); }),
                 "Assertion !\\(\\(enable \\| disable\\) & ~IFCL_FLAG_MASK\\)");
}

TEST(IfstateScope, FlagsScopesAndVksIds)
{
    struct row {
        uint16_t flags;
        int scope;
        bool is_private;
        bool chassis_local;
        uint16_t vksid;
    } rows[] = {
        {0x0000, 0, false, false, 0},
        {0x0001, 1, true, false, 0},
        {0x0200, 2, false, true, 1},
        {0x0201, 1, true, true, 1}, // private wins
        {0x0804, 0, false, false, 0},
    };
    for (const row &r : rows) {
        rts_ifstate ifs{};
        ifs.rts_ifs_ident.rts_ifs_flags = r.flags;
        EXPECT_EQ(rts_ifstate_get_scope(r.flags), r.scope) << r.flags;
        EXPECT_EQ(rts_ifstate_is_private(&ifs), r.is_private) << r.flags;
        EXPECT_EQ(rts_ifstate_is_chassis_local(&ifs), r.chassis_local) << r.flags;
        EXPECT_EQ(rts_ifstate_vksid(&ifs), r.vksid) << r.flags;
    }
    EXPECT_TRUE(rts_ifstate_is_private(nullptr));
    EXPECT_TRUE(rts_ifstate_is_chassis_local(nullptr));
}

TEST(IfstateScope, VksMatching)
{
    struct row {
        uint32_t cap;
        uint16_t client;
        uint16_t object;
        bool match;
    } rows[] = {
        {0, 0, 1, true},           // separation off
        {1, 0, 1, false},
        {1, 1, 1, true},
        {1, 0xffff, 1, true},      // the client serves all
        {1, 0, 0xffff, true},      // the object belongs to all
    };
    for (const row &r : rows) {
        tvq_cap_p->tvq_kernel_caps[TVQ_CAP_VKS] = r.cap;
        rts_ifstate_client c{};
        c.rts_ifcl_vksid = r.client;
        EXPECT_EQ(rts_ifstate_vks_interesting(r.object, &c), r.match) << r.cap << " " << r.client << " " << r.object;
    }
    tvq_cap_p->tvq_kernel_caps[TVQ_CAP_VKS] = 0;
}

// The operation set and message operation of a client, from its raw marks, its flags and type and
// the record's flags: one table, every mask form.
TEST_P(Forms, OperationSetsWithTheCancellationRules)
{
    with_chain(GetParam(), [](chain &ch) {
        struct row {
            int bits;          // raw add 1, change 2, delete 4
            uint32_t cltype;
            uint32_t clflags;
            uint16_t recflags;
            int ops;
            int message;
        } rows[] = {
            {0x0, 0, 0, 0, 0, 0},
            {0x1, 0, 0, 0, 0x1, 1},
            {0x2, 0, 0, 0, 0x2, 2},
            {0x3, 0, 0, 0, 0x3, 1},      // add wins over change
            {0x4, 0, 0, 0, 0x4, 3},
            {0x6, 2, 0, 0, 0x6, 3},
            {0x5, 0, 0, 0, 0, 3},        // add and delete cancel for a socket
            {0x7, 0, 0, 0, 0, 3},        // all three: the message is still a delete
            {0x5, 0, 0x0004, 0, 0x4, 3}, // the client sees such deletes
            {0x5, 3, 0x0200, 0, 0x4, 3},
            {0x5, 2, 0, 0x0000, 0, 3},
            {0x5, 2, 0, 0x0008, 0x4, 3}, // forwarding engines on a 0x0008 record
            {0x5, 2, 0, 0x0020, 0, 3},
            {0x5, 1, 0, 0x0020, 0x4, 3}, // routing-engine peers on a 0x0020 record
            {0x5, 1, 0, 0x0008, 0, 3},
            {0x5, 3, 0, 0x0028, 0, 3},   // PICs never
        };
        rts_ifstate_client *clients[4];
        for (uint32_t t = 0; t < 4; t++) {
            clients[t] = ch.open(60 - t, t, 0);
        }
        for (const row &r : rows) {
            block *b = ch.object(T_PLAIN);
            rts_ifstate **s = ch.slot();
            ASSERT_NE(rts_ifstate_new(&b->ifs, T_PLAIN, s, nullptr, r.recflags, IFS_ENQ_NONE), nullptr);
            rts_ifstate_client *c = clients[r.cltype];
            c->rts_ifcl_flags = r.clflags;
            for (int op = 0; op < 3; op++) {
                if ((r.bits >> op) & 1) {
                    ASSERT_EQ(rts_ifstate_op_set(&b->ifs, c, op), 0);
                }
            }
            EXPECT_EQ(rts_ifstate_ops(&b->ifs, c), r.ops) << "bits " << r.bits << " type " << r.cltype;
            EXPECT_EQ(rts_ifsops_to_op(b->ifs.rts_ifs_op_mask, c, T_PLAIN), r.message) << "bits " << r.bits;
            EXPECT_EQ(rts_ifstate_del_pending(&b->ifs, c), (r.bits & 0x5) == 0x4 ? 1 : 0);
            EXPECT_EQ(rts_ifstate_client_seen_add(&b->ifs, c), (r.bits & 1) == 0 ? 1 : 0);
            // Only this client has marks: nobody else has anything pending.
            for (int op = 0; op < 3; op++) {
                EXPECT_EQ(rts_ifstate_ops_overall(&b->ifs, op, c->rts_ifcl_num, 0xf), 0);
                EXPECT_EQ(rts_ifstate_ops_overall(&b->ifs, op, 0, 0xf), (r.bits >> op) & 1);
                EXPECT_EQ(rts_ifstate_ops_overall(&b->ifs, op, 0, 1u << r.cltype), (r.bits >> op) & 1);
                EXPECT_EQ(rts_ifstate_ops_overall(&b->ifs, op, 0, 0xf & ~(1u << r.cltype)), 0);
            }
            rts_ifstate_clear_ops(&b->ifs, c);
            EXPECT_EQ(raw_ops(&b->ifs, c), 0);
            c->rts_ifcl_flags = 0;
        }
    });
}

// A client bit of slot 64 or above has no place in an inline mask: such an interest is refused
// and nothing changes.
TEST(IfstateInterests, InlineTypesRefuseHighSlots)
{
    with_chain(form::separate, [](chain &ch) {
        rts_ifstate_client *high = ch.open(100, 0, bit(T_PLAIN));
        rts_ifstate_client *low = ch.open(62, 0, 0);
        uint64_t before[IFS_MASK_MAX_WORDS];
        ifs_mask_read(&rts_ifstate_registry[T_PLAIN].clients, T_PLAIN, before);

        EXPECT_EQ(rts_ifstate_set_interesting(high, bit(5) | bit(T_RICH)), EINVAL) << "routes are inline";
        EXPECT_EQ(high->rts_ifcl_interests, bit(T_PLAIN));
        EXPECT_EQ(ifs_mask_test(&rts_ifstate_registry[T_RICH].clients, T_RICH, 100), 0);
        EXPECT_EQ(ifs_mask_any(&rts_ifstate_registry[5].clients, 5), 0);

        EXPECT_EQ(rts_ifstate_set_interesting(low, bit(5) | bit(6)), 0);
        EXPECT_EQ(ifs_mask_test(&rts_ifstate_registry[6].clients, 6, 62), 1);
        EXPECT_EQ(rts_ifstate_set_interesting(high, bit(T_RICH)), 0) << "separate types take any slot";
        EXPECT_EQ(ifs_mask_test(&rts_ifstate_registry[T_RICH].clients, T_RICH, 100), 1);

        // Setting, testing and clearing slot 64 and above in an inline cell.
        ifs_mask_cell cell{};
        ASSERT_EQ(ifs_mask_create(&cell, 5, M_WAITOK), 0);
        EXPECT_EQ(ifs_mask_set(&cell, 5, 64), EINVAL);
        EXPECT_EQ(ifs_mask_set(&cell, 5, 63), 0);
        EXPECT_EQ(ifs_mask_test(&cell, 5, 127), 0);
        EXPECT_EQ(ifs_mask_clear(&cell, 5, 100), 0);
        EXPECT_EQ(cell.ifsm_bits, bit(63));
        uint64_t two[IFS_MASK_MAX_WORDS] = {1, 1};
        EXPECT_EQ(ifs_mask_assign(&cell, 5, two), EINVAL);
        EXPECT_EQ(cell.ifsm_bits, bit(63));
        ifs_mask_release(&cell, 5);
    });
}

TEST(IfstateInterests, DefaultGroupLeavesGroupInterestsAlone)
{
    with_chain(form::separate, [](chain &ch) {
        rts_ifstate_client *c = ch.open(3, 2, bit(T_PLAIN));
        EXPECT_EQ(rts_ifs_grp_interests, 0u);
        c->rts_ifcl_group = 5;
        EXPECT_EQ(rts_ifstate_set_interesting(c, bit(T_RICH)), 0);
        EXPECT_EQ(rts_ifs_grp_interests, bit(T_RICH));
        rts_ifstate_clear_interesting(c);
        EXPECT_EQ(c->rts_ifcl_interests, 0u);
        EXPECT_EQ(ifs_mask_any(&rts_ifstate_registry[T_PLAIN].clients, T_PLAIN), 0);
        EXPECT_EQ(ifs_mask_any(&rts_ifstate_registry[T_RICH].clients, T_RICH), 0);
        rts_ifstate_clear_interesting(nullptr);
    });
}

// 127 clients: separate masks have two words and the any-bit test reads both.
TEST(IfstateMasks, TwoWordsWith127Clients)
{
    with_chain(form::separate, [](chain &ch) {
        EXPECT_EQ(ifs_max_clients, 127);
        EXPECT_EQ(ifs_mask_words(), 2u);
        EXPECT_EQ(rts_ifs_num_groups(), 32u);
        rts_ifstate_client *last = ch.open(126, 2, bit(T_PLAIN));
        block *b = ch.add(T_PLAIN);
        EXPECT_EQ(b->ifs.rts_ifs_op_mask[IFS_OP_ADD].ifsm_words[0], 0u);
        EXPECT_EQ(b->ifs.rts_ifs_op_mask[IFS_OP_ADD].ifsm_words[1], bit(62));
        EXPECT_EQ(ifs_mask_any(&b->ifs.rts_ifs_op_mask[IFS_OP_ADD], T_PLAIN), 1);
        EXPECT_EQ(rts_ifstate_ops(&b->ifs, last), IFS_OPS_ADD);
        rts_ifstate_clear_ops(&b->ifs, last);
        EXPECT_EQ(ifs_mask_any(&b->ifs.rts_ifs_op_mask[IFS_OP_ADD], T_PLAIN), 0);
    });
}

TEST(IfstateMasks, FewerThan64SlotsMakeAnEmptySeparateMask)
{
    with_chain(form::separate, [](chain &) {
        ifs_max_clients = 40;
        ifs_mask_cell cell{};
        ASSERT_EQ(ifs_mask_create(&cell, T_PLAIN, M_WAITOK), 0);
        EXPECT_EQ(ifs_mask_set(&cell, T_PLAIN, 3), EINVAL);
        EXPECT_EQ(ifs_mask_any(&cell, T_PLAIN), 0);
        ifs_mask_release(&cell, T_PLAIN);
        ifs_max_clients = 127;
    });
}

TEST_P(Forms, InfoAndMessagesGoThroughTheTypeMethods)
{
    with_chain(GetParam(), [](chain &ch) {
        rts_ifstate_client *c = ch.open(7, 2, bit(T_PLAIN));
        block *b = ch.add(T_PLAIN);
        char buf[32] = {};
        EXPECT_EQ(rts_ifstate_info(&b->ifs, nullptr), 5u);
        EXPECT_EQ(rts_ifstate_info(&b->ifs, buf), 5u);
        EXPECT_STREQ(buf, "obj 1");
        EXPECT_EQ(rts_ifstate_asyncmsg(0, &b->ifs, c), 0);
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0].op, 1);
        EXPECT_EQ(messages[0].client_slot, 7u);
        rts_ifstate_clear_ops(&b->ifs, c);
        EXPECT_EQ(rts_ifstate_asyncmsg(0, &b->ifs, c), 0);
        EXPECT_EQ(messages.size(), 1u) << "nothing pending: no message";
    });
}

} // namespace
} // namespace chaintest
