// Ifstate clients: slots and refused opens that leave nothing behind, the threshold warning, the
// catch-up replay, close releasing what only that client kept, groups, and the storage
// conversion with its refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "lib/libifstate/consume/ifs_fixture.h"
#include "tests/sys/console_capture.h"

#include "sys/sys/errno.h"

namespace {

using namespace ifstest;
using ktest::console_capture;

// What an open must leave as it found it when it fails.
struct chain_state {
    uint64_t reserved[IFS_MASK_MAX_WORDS];
    uint64_t registry[IFS_MASK_MAX_WORDS];
    uint32_t clients;
    rts_ifstate_client *head;
    bool operator==(const chain_state &o) const
    {
        return std::equal(reserved, reserved + IFS_MASK_MAX_WORDS, o.reserved) &&
               std::equal(registry, registry + IFS_MASK_MAX_WORDS, o.registry) && clients == o.clients &&
               head == o.head;
    }
};
chain_state snapshot(uint8_t type)
{
    chain_state s{};
    ifs_mask_read(&rts_clients_reserved, IFS_RESERVED_MASK_TYPE, s.reserved);
    ifs_mask_read(&rts_ifstate_registry[type].clients, type, s.registry);
    s.clients = ifstate_clients_count;
    s.head = rts_ifs_client_head;
    return s;
}

TEST(Client, SlotsFromTheTopAndRefusalsThatLeaveNothingBehind)
{
    run(form::separate, [] {
        static rts_ifstate_client *owners[130];
        int n = 0;
        // Clients that may see next hops (an inline-mask type) stay below 63.
        EXPECT_EQ(open(&owners[n++], bit(T_NH))->rts_ifcl_num, 62u);
        EXPECT_EQ(open(&owners[n++], bit(T_NH) | bit(T_A))->rts_ifcl_num, 61u);
        EXPECT_EQ(open(&owners[n++], bit(T_A))->rts_ifcl_num, 126u);
        // A routing socket asking for the inline limit is kept below 63 too.
        ASSERT_EQ(rts_ifstate_client_open(&owners[n++], 0, bit(T_A), 0, 0, 0, 1, "rtsock", 0xffff), 0);
        EXPECT_EQ(owners[n - 1]->rts_ifcl_num, 60u);
        while (n < 64) {
            open(&owners[n++], bit(T_NH));
        }
        EXPECT_EQ(owners[n - 1]->rts_ifcl_num, 0u);

        // Slots 0-62 are gone (63 is never given): 35, although 64-125 are free.
        chain_state before = snapshot(T_NH);
        rts_ifstate_client *none = nullptr;
        EXPECT_EQ(rts_ifstate_client_open(&none, 2, bit(T_NH), 0, 0, 0, 0, "late", 0xffff), torva::EAGAIN);
        EXPECT_EQ(none, nullptr);
        EXPECT_TRUE(snapshot(T_NH) == before);

        // The test switch: 35, the slot it took given back.
        ifs_client_full_tst_enabled = 1;
        before = snapshot(T_A);
        EXPECT_EQ(rts_ifstate_client_open(&none, 2, bit(T_A), 0, 0, 0, 0, "full", 0xffff), torva::EAGAIN);
        EXPECT_TRUE(snapshot(T_A) == before);
        ifs_client_full_tst_enabled = 0;

        // A closed client's slot is the next one given.
        uint32_t freed = owners[5]->rts_ifcl_num;
        rts_ifstate_client_close(owners[5]);
        EXPECT_EQ(owners[5], nullptr);
        EXPECT_EQ(open(&owners[5], bit(T_NH))->rts_ifcl_num, freed);
    });
}

TEST(Client, ThresholdWarningAt124Clients)
{
    run(form::separate, [] {
        static rts_ifstate_client *owners[127];
        for (int i = 0; i < 123; i++) {
            open(&owners[i], bit(T_A));
        }
        console_capture cap;
        open(&owners[123], bit(T_A));
        EXPECT_EQ(ifstate_clients_count, 124u);
        EXPECT_NE(cap.text.find("rts_ifstate_client_open:Number of ifstate clients have reached threshold,current = "
                                "124 maximum = 127 "),
                  std::string::npos)
            << cap.text;
    });
}

class Clients : public ::testing::TestWithParam<form> {};

TEST_P(Clients, ResyncReplaysAddsWithSubstructuresAndFlagsBeforeLaterChanges)
{
    run(GetParam(), [] {
        rts_ifstate_client *first_owner = nullptr;
        rts_ifstate_client *first = open(&first_owner, bit(T_A));
        test_obj *o1 = add(1);
        test_obj *gone = add(2);
        test_obj *ksync = add(3, T_KSYNC);
        test_obj *o4 = add(4);
        // o1: a present substructure and an absent one; per-type flag 1 raised.
        rts_ifstate_substruct *nodes[2];
        for (int i = 0; i < 2; i++) {
            nodes[i] = static_cast<rts_ifstate_substruct *>(
                malloc(sizeof(rts_ifstate_substruct), M_IFSTATE, M_WAITOK | M_ZERO));
            ASSERT_EQ(rts_ifstate_substruct_request(&o1->ifs, nodes[i], 1), 0);
        }
        nodes[1]->rts_subs_present = 0;
        nodes[0]->rts_subs_present = 1;
        ASSERT_EQ(rts_ifstate_chg(o1->rec, nullptr, 0x2), 0);
        consume(first);
        // The first client still owes gone's delete, so its record stays in the chain.
        remove(gone);
        EXPECT_EQ(chain_ids(), (std::vector<int>{3, 4, 1, 2}));

        E->retrospects.clear();
        rts_ifstate_client *owner = nullptr;
        rts_ifstate_client *c = open(&owner, bit(T_A), 2, 1);
        EXPECT_EQ(c->rts_ifcl_position, &o4->ifs) << "the first record replayed";
        EXPECT_EQ(rts_ifstate_ops(&o1->ifs, c), IFS_OPS_ADD);
        EXPECT_EQ(rts_ifstate_ops(&gone->ifs, c), 0) << "deleted records only when asked";
        EXPECT_EQ(ifs_mask_test(&ksync->ifs.rts_ifs_op_mask[IFS_OP_ADD], T_KSYNC, c->rts_ifcl_num), 0)
            << "before the first replayed record";
        EXPECT_EQ(ifs_mask_test(&nodes[0]->rts_subs_mask[IFS_OP_ADD], T_A, c->rts_ifcl_num), 1);
        // The absent one went when the first client had consumed the record.
        EXPECT_EQ(o1->subs.first, nodes[0]);
        EXPECT_EQ(nodes[0]->rts_subs_next, nullptr);
        EXPECT_EQ(rts_ifstate_flags_get(c, &o1->ifs), 0x2u);
        EXPECT_EQ(E->retrospects, (std::vector<std::pair<int, int>>{{4, 1}, {1, 1}}));

        // A later kernel-sync record is marked although the client does not want its type.
        test_obj *ksync2 = add(5, T_KSYNC);
        rts_ifstate_client *late_owner = nullptr;
        rts_ifstate_client *late = open(&late_owner, bit(T_A), 2, 1);
        EXPECT_EQ(ifs_mask_test(&ksync2->ifs.rts_ifs_op_mask[IFS_OP_ADD], T_KSYNC, late->rts_ifcl_num), 1);

        // Changes after the replay come after it.
        add(6);
        change(o4);
        EXPECT_EQ(consume(c), (seq{{1, 1}, {6, 1}, {4, 1}}));

        // Deleted records when asked: the delete is marked and the type told.
        rts_ifstate_client *del_owner = nullptr;
        rts_ifstate_client *d = open(&del_owner, bit(T_A));
        E->retrospects.clear();
        rts_ifstate_retrospective(rts_ifstate_head, nullptr, d, 1);
        EXPECT_EQ(rts_ifstate_ops(&gone->ifs, d), IFS_OPS_DELETE);
        EXPECT_NE(std::find(E->retrospects.begin(), E->retrospects.end(), std::make_pair(2, 3)), E->retrospects.end());
    });
}

TEST_P(Clients, CloseReleasesWhatOnlyThatClientKept)
{
    run(GetParam(), [] {
        rts_ifstate_client *oa = nullptr;
        rts_ifstate_client *ob = nullptr;
        rts_ifstate_client *a = open(&oa, bit(T_A));
        rts_ifstate_client *b = open(&ob, bit(T_A));
        test_obj *o1 = add(1);
        test_obj *o2 = add(2);
        consume(a);
        consume(b);
        remove(o1);
        remove(o2);
        EXPECT_EQ(consume(a), (seq{{1, 3}, {2, 3}}));
        EXPECT_TRUE(E->freed.empty()) << "b still owes both deletes";
        uint32_t slot = b->rts_ifcl_num;
        rts_ifstate_client_close(b);
        EXPECT_EQ(E->freed, (std::vector<int>{1, 2}));
        EXPECT_EQ(ob, nullptr);
        EXPECT_EQ(ifs_mask_test(&rts_clients_reserved, IFS_RESERVED_MASK_TYPE, slot), 0);
        EXPECT_EQ(ifs_mask_test(&rts_ifstate_registry[T_A].clients, T_A, slot), 0);
        EXPECT_EQ(ifstate_clients_count, 1u);
        EXPECT_EQ(rts_ifstate_head, nullptr);
    });
}

TEST_P(Clients, CloseClearsMarksBehindThePosition)
{
    run(GetParam(), [] {
        // A commit point put at the head marks clients without moving them: a client standing
        // further on never walks to it.
        rts_ifstate_register(IFSTATE_TYPE_COMMIT_POINT, &test_methods, 0);
        rts_ifstate_client *oa = nullptr;
        rts_ifstate_client *a = open(&oa, bit(T_A) | bit(IFSTATE_TYPE_COMMIT_POINT));
        add(1);
        test_obj *cp = add(2, IFSTATE_TYPE_COMMIT_POINT, 0, 1);
        EXPECT_EQ(chain_ids(), (std::vector<int>{2, 1}));
        EXPECT_EQ(rts_ifstate_ops(&cp->ifs, a), IFS_OPS_ADD);
        uint32_t slot = a->rts_ifcl_num;
        rts_ifstate_client_close(a);
        EXPECT_EQ(ifs_mask_test(&cp->ifs.rts_ifs_op_mask[IFS_OP_ADD], IFSTATE_TYPE_COMMIT_POINT, slot), 0);
        // The next client in the slot starts clean.
        rts_ifstate_client *ob = nullptr;
        rts_ifstate_client *b = open(&ob, bit(T_A) | bit(IFSTATE_TYPE_COMMIT_POINT));
        EXPECT_EQ(b->rts_ifcl_num, slot);
        EXPECT_EQ(rts_ifstate_ops(&cp->ifs, b), 0);
    });
}

TEST(Client, GroupsByLogicalRouter)
{
    run(form::separate, [] {
        rts_ifstate_client *o = nullptr;
        rts_ifstate_client *c = open(&o, bit(T_A) | bit(T_B));
        const uint32_t def = rts_ifs_num_groups();
        EXPECT_EQ(def, 32u);
        EXPECT_EQ(c->rts_ifcl_group, def);
        EXPECT_EQ(rts_ifs_client_grp_head[def], c);
        struct row {
            uint32_t group;
            int result;
            uint32_t now;
            uint64_t grp_interests;
        };
        const row rows[] = {
            {def + 1, torva::EINVAL, def, 0},
            {def, 0, def, 0},
            {3, 0, 3, bit(T_A) | bit(T_B)},
            {def, 0, def, bit(T_A) | bit(T_B)},
        };
        for (const row &r : rows) {
            EXPECT_EQ(rts_ifstate_client_set_group(c, r.group), r.result) << r.group;
            EXPECT_EQ(c->rts_ifcl_group, r.now);
            EXPECT_EQ(rts_ifs_client_grp_head[r.now], c);
            EXPECT_EQ(rts_ifs_grp_interests, r.grp_interests);
        }
        EXPECT_EQ(rts_ifs_client_grp_head[3], nullptr);
        rts_ifstate_client_close(c);
        EXPECT_EQ(rts_ifs_client_grp_head[def], nullptr);
    });
}

TEST_P(Clients, StorageConversion)
{
    struct row {
        int mode;
        int max_clients;
        int result;
        int max_after;
        uint64_t registry_after; // 0: unchanged
    };
    const row rows[] = {
        // Modes above 2 (and mode 1, which would leave the shared switch on over separate arrays)
        // are refused: nothing changes.
        {3, 63, 2, 127, 0},
        {7, 63, 2, 127, 0},
        {1, 127, 2, 127, 0},
        {0, 63, -1, 63, ~0ull},
        {2, 127, 0, 127, 0x60},
    };
    run(GetParam(), [&] {
        for (const row &r : rows) {
            reset();
            uint64_t registry_before = rts_ifstate_alloc_registry;
            int shared_before = rts_shared_bitvector_ifstate_infra;
            test_obj *o = add(1);
            test_obj *nh = add(2, T_NH);
            EXPECT_EQ(rts_ifstate_fixup(r.max_clients, 20, r.mode, 0), r.result) << "mode " << r.mode;
            EXPECT_EQ(ifs_max_clients, r.max_after);
            EXPECT_EQ(rts_ifstate_alloc_registry, r.registry_after != 0 ? r.registry_after : registry_before);
            EXPECT_EQ(rts_shared_bitvector_ifstate_infra, r.result == 2 ? shared_before : 0);
            // Every cell reads in the new form, the next hops' flag masks among them.
            for (uint32_t k = 0; k < 2; k++) {
                EXPECT_EQ(ifs_mask_any(ifs_flag_mask(&nh->flags, k), T_NH), 0) << "mode " << r.mode;
                EXPECT_EQ(ifs_mask_any(ifs_flag_mask(&o->flags, k), T_A), 0) << "mode " << r.mode;
            }
            EXPECT_EQ(ifs_mask_any(&nh->acks, T_NH), 0);
            EXPECT_EQ(ifs_mask_any(&o->ifs.rts_ifs_op_mask[IFS_OP_ADD], T_A), 0);
            // The chain works on in the new form: a client reads both records after a replay.
            rts_ifstate_client *owner = nullptr;
            rts_ifstate_client *c = open(&owner, bit(T_A) | bit(T_NH), 2, 1);
            EXPECT_LT(c->rts_ifcl_num, static_cast<uint32_t>(ifs_max_clients));
            EXPECT_EQ(consume(c), (seq{{1, 1}, {2, 1}})) << "mode " << r.mode;
            remove(o);
            remove(nh);
            EXPECT_EQ(consume(c), (seq{{1, 3}, {2, 3}}));
            EXPECT_EQ(E->freed, (std::vector<int>{1, 2}));
            rts_ifstate_client_close(c);
        }
    });
}

TEST_P(Clients, FixupStopsWithAClientOpenOrBadArguments)
{
    EXPECT_DEATH(run(GetParam(),
                     [] {
                         rts_ifstate_client *o = nullptr;
                         open(&o, bit(T_A));
                         rts_ifstate_fixup(63, 20, 0, 0);
                     }),
                 "Client Present during ifstate fixup");
    EXPECT_DEATH(run(GetParam(), [] { rts_ifstate_fixup(127, 20, 0, 0); }), "rts_ifstate_fixup: invalid arguments");
}

TEST(Client, InvalidOrUnregisteredClientTypeStops)
{
    EXPECT_DEATH(run(form::separate,
                     [] {
                         rts_ifstate_client *o = nullptr;
                         rts_ifstate_client_open(&o, 4, bit(T_A), 0, 0, 0, 0, "x", 0xffff);
                     }),
                 "Invalid client type 4");
    EXPECT_DEATH(run(form::separate,
                     [] {
                         client_methods[3] = nullptr;
                         rts_ifstate_client *o = nullptr;
                         rts_ifstate_client_open(&o, 3, bit(T_A), 0, 0, 0, 0, "x", 0xffff);
                     }),
                 "Client type has not been registered yet");
}

INSTANTIATE_TEST_SUITE_P(Forms, Clients, ::testing::Values(form::separate, form::inline_bits, form::shared),
                         [](const ::testing::TestParamInfo<form> &i) { return std::string(form_name(i.param)); });

} // namespace
