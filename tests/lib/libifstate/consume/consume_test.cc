// Consuming the ifstate chain in each mask form: dependencies first (with and without
// repositioning), release exactly when no delete mark, hold or child remains, re-entered
// releases, walks across unlinked records, substructures at release, suppressed child deletes.
#include <gtest/gtest.h>

#include "lib/libifstate/consume/ifs_fixture.h"
#include "tests/sys/console_capture.h"

namespace {

using namespace ifstest;
using ktest::console_capture;

class Consume : public ::testing::TestWithParam<form> {};

TEST_P(Consume, DependenciesFirstWithAndWithoutRepositioning)
{
    struct row {
        bool unconsumed;   // the dependency waits on a peer (flag 0x2000)
        int reposition;    // net.ifs_reposition_enabled
        seq order;         // what the client reads
        std::vector<int> chain_after_first_read;
    };
    const row rows[] = {
        // The dependency is delivered first wherever it lies; the chain keeps its order.
        {false, 1, {{2, 1}, {1, 1}, {3, 1}}, {1, 2, 3}},
        // A dependency still unconsumed by a peer sends the dependent record behind it, to the
        // tail, and the client goes on from where it stood.
        {true, 1, {{2, 1}, {3, 1}, {1, 1}}, {2, 3, 1}},
        {true, 0, {{2, 1}, {1, 1}, {3, 1}}, {1, 2, 3}},
    };
    run(GetParam(), [&] {
        for (const row &r : rows) {
            reset();
            ifs_reposition_enabled = r.reposition;
            rts_ifstate_client *owner = nullptr;
            rts_ifstate_client *c = open(&owner, bit(T_A));
            test_obj *dependent = add(1);
            test_obj *dep = add(2);
            add(3);
            dependent->depends = dep;
            if (r.unconsumed) {
                rts_ifs_flags(&dep->ifs) |= RTS_IFSTATE_REPOSITION;
            }
            rts_ifstate *first = rts_ifstate_get_next(c);
            ASSERT_EQ(first, &dep->ifs);
            EXPECT_EQ(chain_ids(), r.chain_after_first_read);
            // Repositioning clears the dependency's flag; without it nothing does.
            EXPECT_EQ((rts_ifs_flags(&dep->ifs) & RTS_IFSTATE_REPOSITION) != 0, r.unconsumed && !r.reposition);
            EXPECT_EQ((rts_ifs_flags(&dependent->ifs) & RTS_IFSTATE_REPOSITIONED) != 0, r.unconsumed && r.reposition);
            EXPECT_EQ(rts_ifs_rep_stats.max_repositions, r.unconsumed && r.reposition ? 1u : 0u);
            seq got{{2, rts_ifsops_to_op(first->rts_ifs_op_mask, c, T_A)}};
            rts_ifstate_dispose(first, c);
            seq rest = consume(c);
            got.insert(got.end(), rest.begin(), rest.end());
            EXPECT_EQ(got, r.order) << "unconsumed " << r.unconsumed << " reposition " << r.reposition;
            EXPECT_EQ(c->rts_ifcl_position, nullptr);
            EXPECT_EQ(c->rts_ifcl_pos_count, rtsock_ifstates_count);
            rts_ifstate_client_close(c);
        }
    });
}

TEST_P(Consume, ARecordRepositionedFromTheTailIsStillRead)
{
    run(GetParam(), [] {
        // The client's own position waits on a peer: it goes behind itself, the client is left
        // at the tail and is placed on the record again.
        rts_ifstate_client *owner = nullptr;
        rts_ifstate_client *c = open(&owner, bit(T_A));
        test_obj *a = add(1);
        rts_ifs_flags(&a->ifs) |= RTS_IFSTATE_REPOSITION;
        EXPECT_EQ(rts_ifstate_get_next(c), &a->ifs);
        EXPECT_EQ(c->rts_ifcl_position, &a->ifs);
        EXPECT_EQ(rts_ifs_client_refcount(&a->ifs), 1u);
        EXPECT_NE(rts_ifs_flags(&a->ifs) & RTS_IFSTATE_REPOSITIONED, 0);
        rts_ifstate_dispose(&a->ifs, c);
        EXPECT_EQ(rts_ifstate_get_next(c), nullptr);
    });
}

TEST_P(Consume, DependencyCycleStops)
{
    EXPECT_DEATH(run(GetParam(),
                     [] {
                         rts_ifstate_client *owner = nullptr;
                         rts_ifstate_client *c = open(&owner, bit(T_A));
                         test_obj *a = add(1);
                         test_obj *b = add(2);
                         a->depends = b;
                         b->depends = a;
                         rts_ifstate_get_next(c);
                     }),
                 "already in dependency chain");
}

TEST_P(Consume, ReleaseWhenNoDeleteMarkHoldOrChildRemains)
{
    run(GetParam(), [] {
        rts_ifstate_client *owner = nullptr;
        rts_ifstate_client *c = open(&owner, bit(T_A));
        // Nobody wants type B: its delete is freed by the delete itself.
        test_obj *nobody = add(1, T_B);
        EXPECT_TRUE(remove(nobody));
        EXPECT_EQ(E->freed, std::vector<int>{1});

        // The client still owes the delete: the record stays until the client disposes of it.
        test_obj *owed = add(2);
        EXPECT_EQ(consume(c), (seq{{2, 1}}));
        EXPECT_FALSE(remove(owed));
        EXPECT_FALSE(is_freed(2));
        EXPECT_EQ(consume(c), (seq{{2, 3}}));
        EXPECT_TRUE(is_freed(2));

        // A child deleted together with its parent keeps the parent's record; freeing the child
        // frees the parent in the same call.
        test_obj *parent = add(3, T_B);
        test_obj *child = add(4);
        child->enclosing = parent;
        EXPECT_EQ(consume(c), (seq{{4, 1}}));
        EXPECT_FALSE(remove(child));
        EXPECT_FALSE(remove(parent)) << "the child's delete keeps the parent";
        EXPECT_EQ(rts_ifs_child_refcount(&parent->ifs), 1u);
        size_t before = E->freed.size();
        EXPECT_EQ(consume(c), (seq{{4, 3}}));
        EXPECT_EQ(std::vector<int>(E->freed.begin() + static_cast<long>(before), E->freed.end()),
                  (std::vector<int>{4, 3}));

        // A walk's hold keeps a record nobody else needs until the walk moves on.
        test_obj *held = add(5, T_B);
        rts_ifstate_walk_init(c, &held->ifs);
        EXPECT_EQ(rts_ifstate_walk_get_next(c), &held->ifs);
        EXPECT_FALSE(remove(held));
        EXPECT_FALSE(is_freed(5));
        EXPECT_EQ(rts_ifstate_walk_get_next(c), nullptr);
        EXPECT_TRUE(is_freed(5));
        rts_ifstate_walk_done(c);
        EXPECT_EQ(rts_ifstate_walk_inprogress, 0u);

        // An object still holding its record keeps it whatever else goes.
        test_obj *kept = add(6);
        EXPECT_EQ(rts_ifstate_try_release(&kept->ifs), &kept->ifs);
        EXPECT_EQ(consume(c), (seq{{6, 1}}));
        EXPECT_FALSE(is_freed(6));
        rts_ifstate_client_close(c);
        EXPECT_EQ(rts_ifstate_head, &kept->ifs);
    });
}

TEST_P(Consume, IdleClientGetsNullWithoutTouchingTheChain)
{
    run(GetParam(), [] {
        rts_ifstate_client *owner = nullptr;
        rts_ifstate_client *c = open(&owner, bit(T_B));
        test_obj *a = add(1);
        uint32_t refs = a->ifs.rts_ifs_refs;
        EXPECT_EQ(c->rts_ifcl_position, nullptr);
        EXPECT_EQ(rts_ifstate_get_next(c), nullptr);
        EXPECT_EQ(a->ifs.rts_ifs_refs, refs);
        EXPECT_EQ(rts_ifstate_get_next(nullptr), nullptr);
        EXPECT_EQ(chain_ids(), std::vector<int>{1});
    });
}

TEST_P(Consume, DroppingTheLastHoldDuringARunningReleaseIsALoop)
{
    run(GetParam(), [] {
        rts_ifstate_client *owner = nullptr;
        rts_ifstate_client *c = open(&owner, bit(T_A));
        test_obj *a = add(1);
        // A substructure whose completion callback takes and drops a hold on its record while
        // the record's release runs.
        auto *node = static_cast<rts_ifstate_substruct *>(malloc(sizeof(rts_ifstate_substruct), M_IFSTATE, M_WAITOK | M_ZERO));
        for (int i = 0; i < IFS_OP_COUNT; i++) {
            ifs_mask_create(&node->rts_subs_mask[i], T_A, M_WAITOK);
        }
        node->rts_subs_masks_made = 1;
        node->rts_subs_present = 1;
        node->rts_subs_op_done = [](rts_ifstate_substruct *, int, int) { E->on_op_done(nullptr, 0, 0); };
        *a->subs.last = node;
        node->rts_subs_prev = a->subs.last;
        a->subs.last = &node->rts_subs_next;
        rts_ifstate *returned = nullptr;
        E->on_op_done = [&](rts_ifstate_substruct *, int, int) {
            rts_ifstate_increment_client_refcount(&a->ifs);
            returned = rts_ifstate_decrement_client_refcount(&a->ifs);
        };
        EXPECT_EQ(consume(c), (seq{{1, 1}}));
        EXPECT_FALSE(remove(a));
        console_capture cap;
        // The client's hold is the last one: dropping it runs the release, which re-enters.
        EXPECT_EQ(consume(c), (seq{{1, 3}}));
        EXPECT_EQ(returned, &a->ifs);
        EXPECT_NE(cap.text.find("Loop detected on ifstate"), std::string::npos) << cap.text;
        EXPECT_TRUE(is_freed(1));
    });
}

TEST_P(Consume, WalkContinuesAtTheSuccessorOfAnUnlinkedRecord)
{
    run(GetParam(), [] {
        rts_ifstate_client *owner = nullptr;
        rts_ifstate_client *c = open(&owner, bit(T_B));
        test_obj *a = add(1);
        test_obj *b = add(2);
        add(3);
        rts_ifstate_walk_init(c, rts_ifstate_head);
        EXPECT_EQ(rts_ifstate_walk_get_next(c), &a->ifs);
        EXPECT_EQ(c->rts_ifcl_walk_next, &b->ifs);
        // Nobody needs b: its delete frees it while the walk's next step points at it.
        EXPECT_TRUE(remove(b));
        rts_ifstate *next = rts_ifstate_walk_get_next(c);
        ASSERT_NE(next, nullptr);
        EXPECT_EQ(E->ids[next], 3);
        EXPECT_EQ(rts_ifstate_walk_get_next(c), nullptr);
        rts_ifstate_walk_done(c);
        EXPECT_EQ(rts_ifs_client_refcount(&a->ifs), 0u);
    });
}

TEST_P(Consume, SubstructuresAtRelease)
{
    struct row {
        uint32_t present;
        uint8_t keep;
        bool deleted;      // the object's delete (forced release) or a plain release
        int op_seen;       // what the completion callback is told
        int forced_seen;
        bool survives;
    };
    const row rows[] = {
        {1, 0, false, 1, 0, true},  // present, the object lives on: kept
        {1, 1, false, 1, 0, false}, // keep-on-release: dropped all the same
        {0, 0, false, 3, 0, false}, // the sub-entry is gone
        {1, 0, true, 1, 1, false},  // the object is deleted: forced
    };
    run(GetParam(), [&] {
        for (const row &r : rows) {
            reset();
            rts_ifstate_client *owner = nullptr;
            rts_ifstate_client *c = open(&owner, bit(T_A));
            test_obj *a = add(1);
            auto *node = static_cast<rts_ifstate_substruct *>(
                malloc(sizeof(rts_ifstate_substruct), M_IFSTATE, M_WAITOK | M_ZERO));
            for (int i = 0; i < IFS_OP_COUNT; i++) {
                ifs_mask_create(&node->rts_subs_mask[i], T_A, M_WAITOK);
            }
            node->rts_subs_masks_made = 1;
            node->rts_subs_present = r.present;
            node->rts_subs_keep = r.keep;
            int calls = 0;
            int op_seen = -1;
            int forced_seen = -1;
            node->rts_subs_op_done = [](rts_ifstate_substruct *n, int op, int forced) { E->on_op_done(n, op, forced); };
            E->on_op_done = [&](rts_ifstate_substruct *, int op, int forced) {
                calls++;
                op_seen = op;
                forced_seen = forced;
            };
            *a->subs.last = node;
            node->rts_subs_prev = a->subs.last;
            a->subs.last = &node->rts_subs_next;
            if (r.deleted) {
                EXPECT_EQ(consume(c), (seq{{1, 1}}));
                EXPECT_FALSE(remove(a));
            }
            // Consuming the last marks with no hold left releases the substructures.
            consume(c);
            // The add consumed releases once (the object lives on), the delete once more, forced.
            EXPECT_EQ(calls, r.deleted ? 2 : 1);
            EXPECT_EQ(op_seen, r.op_seen);
            EXPECT_EQ(forced_seen, r.forced_seen);
            if (!r.deleted) {
                EXPECT_EQ(a->subs.first != nullptr, r.survives);
            } else {
                EXPECT_TRUE(is_freed(1));
            }
        }
    });
}

TEST_P(Consume, SuppressedChildDelete)
{
    run(GetParam(), [&] {
        for (uint8_t suppress : {0, 1}) {
            reset();
            rts_ifstate_client *owner = nullptr;
            rts_ifstate_client *c = open(&owner, bit(T_A) | bit(T_B), 2, 0, suppress);
            test_obj *parent = add(1, T_B);
            test_obj *child = add(2);
            child->enclosing = parent;
            consume(c);
            remove(child);
            remove(parent);
            seq expect = suppress != 0 ? seq{{1, 3}} : seq{{2, 3}, {1, 3}};
            EXPECT_EQ(consume(c), expect) << "suppress " << int(suppress);
            EXPECT_EQ(E->freed, (std::vector<int>{2, 1}));
        }
    });
}

TEST_P(Consume, ForcedReleaseMovesClientsOnAndDropsTheAcknowledgementHold)
{
    run(GetParam(), [] {
        rts_ifstate_client *o1 = nullptr;
        rts_ifstate_client *o2 = nullptr;
        rts_ifstate_client *c1 = open(&o1, bit(T_A));
        rts_ifstate_client *c2 = open(&o2, bit(T_A));
        test_obj *a = add(1);
        test_obj *b = add(2);
        rts_ifstate_set_ack_expected(&a->ifs, c1, 1);
        // a: both clients stand on it, and one acknowledgement is outstanding.
        EXPECT_EQ(rts_ifs_client_refcount(&a->ifs), 3u);
        a->rec = nullptr;
        a->ifs.rts_ifs_ptr = nullptr;
        EXPECT_EQ(rts_ifstate_free(&a->ifs), nullptr);
        EXPECT_TRUE(is_freed(1));
        EXPECT_EQ(c1->rts_ifcl_position, &b->ifs);
        EXPECT_EQ(c2->rts_ifcl_position, &b->ifs);
    });
}

INSTANTIATE_TEST_SUITE_P(Forms, Consume, ::testing::Values(form::separate, form::inline_bits, form::shared),
                         [](const ::testing::TestParamInfo<form> &i) { return std::string(form_name(i.param)); });

} // namespace
