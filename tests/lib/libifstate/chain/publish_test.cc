// Publishing into the ifstate chain: where records go, which clients are marked, positioned and
// woken, deletes that nobody needs, forwarding peers that fall behind, per-type flags,
// substructures, and a random run against the model of the chain, in every mask form.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "sys/netrtsock/rtsock_ifstate_services.h"
#include "sys/sys/errno.h"
#include "tests/lib/libifstate/chain/chain_fixture.h"
#include "tests/lib/libifstate/ifstate_model.h"

namespace chaintest {
namespace {

class Publish : public ::testing::TestWithParam<form> {};
INSTANTIATE_TEST_SUITE_P(AllForms, Publish, ::testing::Values(form::separate, form::inline_bits, form::shared),
                         [](const auto &info) { return std::string(form_name(info.param)); });

TEST_P(Publish, TailEnqueueMarksPositionsAndWakesInterestedClients)
{
    with_chain(GetParam(), [](chain &ch) {
        rts_ifstate_client *fe = ch.open(62, 2, bit(T_PLAIN));
        rts_ifstate_client *pic = ch.open(61, 3, bit(T_PLAIN));
        rts_ifstate_client *other = ch.open(60, 2, bit(T_RICH));
        block *a = ch.add(T_PLAIN, 0, 1u << 2); // for forwarding engines only
        block *b = ch.add(T_PLAIN);

        EXPECT_EQ(chain_ids(), (std::vector<int>{a->id, b->id}));
        EXPECT_EQ(rtsock_ifstates_count, 2u);
        EXPECT_EQ(raw_ops(&a->ifs, fe), IFS_OPS_ADD);
        EXPECT_EQ(raw_ops(&a->ifs, pic), 0) << "not of a selected client type";
        EXPECT_EQ(raw_ops(&b->ifs, pic), IFS_OPS_ADD);
        EXPECT_EQ(raw_ops(&b->ifs, other), 0);
        // Idle clients stand on the first record published to them, even one not marked for them.
        EXPECT_EQ(fe->rts_ifcl_position, &a->ifs);
        EXPECT_EQ(pic->rts_ifcl_position, &a->ifs);
        EXPECT_EQ(other->rts_ifcl_position, nullptr);
        EXPECT_EQ(rts_ifs_client_refcount(&a->ifs), 2u);
        EXPECT_EQ(rts_ifs_client_refcount(&b->ifs), 0u);
        EXPECT_EQ(ch.of(fe).wakeups(), 1);
        EXPECT_EQ(ch.of(pic).wakeups(), 1);
        EXPECT_EQ(ch.of(other).wakeups(), 0);

        // A change moves the record to the tail; marks accumulate.
        EXPECT_EQ(rts_ifstate_chg(&a->ifs, nullptr, 0), 0);
        EXPECT_EQ(chain_ids(), (std::vector<int>{b->id, a->id}));
        EXPECT_EQ(raw_ops(&a->ifs, fe), IFS_OPS_ADD | IFS_OPS_CHANGE);
        EXPECT_EQ(raw_ops(&a->ifs, pic), IFS_OPS_CHANGE);
        // The clients standing on it moved on to the next record they want.
        EXPECT_EQ(fe->rts_ifcl_position, &b->ifs);
        EXPECT_EQ(rts_ifs_client_refcount(&b->ifs), 2u);
        EXPECT_EQ(rts_ifs_client_refcount(&a->ifs), 0u);
        EXPECT_EQ(rts_ifs_stats.with_obj, 2u);
        EXPECT_EQ(rts_ifs_stats.with_obj_type[T_PLAIN], 2u);
    });
}

TEST_P(Publish, HeadAndAnchorEnqueuesPositionNobody)
{
    with_chain(GetParam(), [](chain &ch) {
        static const rts_ifstate_methods commit = plain_methods;
        ASSERT_EQ(rts_ifstate_register(IFSTATE_TYPE_COMMIT_POINT, &commit, 0), 0);
        ASSERT_EQ(rts_ifstate_register(IFSTATE_TYPE_COMMIT_PROPOSAL, &commit, 0), 0);
        rts_ifstate_client *c =
            ch.open(30, 2, bit(IFSTATE_TYPE_COMMIT_POINT) | bit(IFSTATE_TYPE_COMMIT_PROPOSAL) | bit(T_PLAIN));
        block *tail = ch.object(T_PLAIN);
        rts_ifstate **ts = ch.slot();
        ASSERT_NE(rts_ifstate_new(&tail->ifs, T_PLAIN, ts, nullptr, 0, IFS_ENQ_NONE), nullptr);
        EXPECT_EQ(tail->ifs.rts_ifs_prev, nullptr) << "enqueue choice 2 leaves the record out";
        EXPECT_EQ(rtsock_ifstates_count, 0u);

        block *cp = ch.object(IFSTATE_TYPE_COMMIT_POINT);
        ASSERT_NE(rts_ifstate_new(&cp->ifs, IFSTATE_TYPE_COMMIT_POINT, ch.slot(), nullptr, 0, IFS_ENQ_HEAD), nullptr);
        EXPECT_EQ(raw_ops(&cp->ifs, c), IFS_OPS_ADD);
        EXPECT_EQ(c->rts_ifcl_position, nullptr) << "a head enqueue positions nobody";

        block *prop = ch.object(IFSTATE_TYPE_COMMIT_PROPOSAL);
        ASSERT_NE(rts_ifstate_new(&prop->ifs, IFSTATE_TYPE_COMMIT_PROPOSAL, ch.slot(), nullptr, 0, IFS_ENQ_NONE),
                  nullptr);
        EXPECT_EQ(rts_ifstate_enqueue(&prop->ifs, IFS_OP_ADD, IFS_ENQ_AFTER, &cp->ifs.rts_ifs_next), 0);
        EXPECT_EQ(chain_ids(), (std::vector<int>{cp->id, prop->id}));
        EXPECT_EQ(rts_ifstate_tail, &prop->ifs.rts_ifs_next);
        EXPECT_EQ(c->rts_ifcl_position, nullptr) << "nor does an anchor enqueue";

        EXPECT_EQ(rts_ifstate_enqueue(&tail->ifs, IFS_OP_ADD, IFS_ENQ_TAIL, nullptr), 0);
        EXPECT_EQ(c->rts_ifcl_position, &tail->ifs);
        EXPECT_EQ(chain_ids(), (std::vector<int>{cp->id, prop->id, tail->id}));
        EXPECT_EQ(rts_ifs_stats.commit_count, 2u);
        EXPECT_EQ(rtsock_ifstates_count, 3u);

        // Taking the first record out leaves a consistent chain.
        rts_ifstate_dequeue(&cp->ifs);
        EXPECT_EQ(chain_ids(), (std::vector<int>{prop->id, tail->id}));
        EXPECT_EQ(prop->ifs.rts_ifs_prev, &rts_ifstate_head);
        EXPECT_EQ(rts_ifs_stats.commit_count, 1u);
    });
}

TEST(PublishDeathTest, MisuseStopsWithItsText)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct row {
        std::function<void(chain &)> step;
        const char *text;
    } rows[] = {
        {[](chain &) { rts_ifstate_chg(nullptr, nullptr, 0); },
         "rts_ifstate_chg: null ifstate: possible change called before add"},
        {[](chain &ch) {
             block *b = ch.object(T_PLAIN);
             rts_ifstate_new(&b->ifs, T_PLAIN, ch.slot(), nullptr, 0, IFS_ENQ_HEAD);
         },
         "rts_ifstate_enqueue_at_head: unsupported ifstate type 54"},
        {[](chain &ch) {
             block *b = ch.object(T_PLAIN);
             rts_ifstate_new(&b->ifs, 43, ch.slot(), nullptr, 0, IFS_ENQ_TAIL);
         },
         "rts_ifstate_new: ifstate_add called for 43 without any methods!"},
        {[](chain &ch) {
             block *b = ch.add(T_PLAIN);
             rts_ifstate_enqueue(&b->ifs, IFS_OP_ADD, IFS_ENQ_AFTER, &rts_ifstate_head);
         },
         "Assertion !ifstate->rts_ifs_prev"},
        {[](chain &ch) {
             block *b = ch.object(T_PLAIN);
             rts_ifstate_new(&b->ifs, T_PLAIN, ch.slot(), nullptr, 0, IFS_ENQ_NONE);
             rts_ifstate_enqueue(&b->ifs, IFS_OP_ADD, IFS_ENQ_AFTER, &rts_ifstate_head);
         },
         "rts_ifstate_enqueue_after: unsupported ifstate type 54"},
    };
    for (const row &r : rows) {
        EXPECT_DEATH(with_chain(form::separate, r.step), r.text) << r.text;
    }
}

TEST_P(Publish, DeleteNobodyNeedsFreesAtOnce)
{
    with_chain(GetParam(), [](chain &ch) {
        rts_ifstate_client *sock = ch.open(50, 0, bit(T_PLAIN));
        rts_ifstate_client *pic = ch.open(49, 3, bit(T_RICH));
        block *first = ch.add(T_PLAIN); // the socket stands here
        block *b = ch.add(T_PLAIN);
        int id = b->id;
        rts_ifstate **slot = b->ifs.rts_ifs_ptr;
        EXPECT_EQ(sock->rts_ifcl_position, &first->ifs);
        EXPECT_EQ(pic->rts_ifcl_position, nullptr);
        // The socket never consumed the add: the add and the delete cancel for it.
        EXPECT_EQ(rts_ifstate_selective_del(&b->ifs, 0xf, 1), nullptr);
        EXPECT_EQ(freed, std::vector<int>{id});
        EXPECT_EQ(*slot, nullptr);
        EXPECT_EQ(chain_ids(), std::vector<int>{first->id});
        EXPECT_EQ(rts_ifstate_tail, &first->ifs.rts_ifs_next);

        // A forwarding engine that asks to see such deletes keeps the record.
        rts_ifstate_client *fe = ch.open(48, 2, bit(T_PLAIN), 0x0200);
        block *c = ch.add(T_PLAIN);
        EXPECT_EQ(rts_ifstate_selective_del(&c->ifs, 0xf, 1), &c->ifs);
        EXPECT_EQ(raw_ops(&c->ifs, fe), IFS_OPS_ADD | IFS_OPS_DELETE);
        EXPECT_EQ(rts_ifstate_ops(&c->ifs, fe), IFS_OPS_DELETE);
        EXPECT_EQ(raw_ops(&c->ifs, sock), 0);
        EXPECT_TRUE(c->ifs.rts_ifs_ident.rts_ifs_flags & RTS_IFSTATE_DELETED);
        EXPECT_EQ(rts_ifs_stats.without_obj, 1u);
        EXPECT_EQ(rts_ifs_stats.with_obj, 1u);
    });
}

TEST_P(Publish, ChildDeleteHoldsTheEnclosingRecord)
{
    with_chain(GetParam(), [](chain &ch) {
        ch.open(20, 2, bit(T_CHILD) | bit(T_RICH), 0x0004);
        block *outer = ch.add(T_RICH);
        block *child = ch.object(T_CHILD);
        child->outer = &outer->ifs;
        ASSERT_NE(rts_ifstate_new(&child->ifs, T_CHILD, ch.slot(), nullptr, 0, IFS_ENQ_TAIL), nullptr);
        EXPECT_EQ(rts_ifstate_selective_del(&child->ifs, 0xf, 1), &child->ifs);
        EXPECT_EQ(rts_ifs_child_refcount(&outer->ifs), 1u);
    });
}

TEST_P(Publish, AcknowledgementRequestMarksNoChange)
{
    with_chain(GetParam(), [](chain &ch) {
        rts_ifstate_client *c = ch.open(40, 2, bit(T_PLAIN));
        block *b = ch.add(T_PLAIN);
        rts_ifstate_clear_ops(&b->ifs, c);
        EXPECT_EQ(rts_ifstate_selective_ack_request(&b->ifs, nullptr, 0xf), 0);
        EXPECT_EQ(raw_ops(&b->ifs, c), 0);
        EXPECT_EQ(chain_ids(), std::vector<int>{b->id});
    });
}

// A forwarding peer that falls more than 2000 objects behind its last commit proposal gets its
// overflow flag, and commit proposals are asked for after the pass.
TEST_P(Publish, PeersFallingBehindAskForCommitProposals)
{
    with_chain(GetParam(), [](chain &ch) {
        rts_ifstate_client *fe = ch.open(10, 2, bit(T_PLAIN));
        rts_ifstate_client *sock = ch.open(11, 0, bit(T_PLAIN));
        (void)sock;
        pfe_peer &peer = ch.of(fe).peer;
        for (int i = 0; i < 2000; i++) {
            ch.add(T_PLAIN);
        }
        EXPECT_EQ(peer.pp_ifs_since_cp, 0u) << "without acknowledgement mode nothing is counted";
        fe->rts_ifcl_flags |= IFCL_FLAG_ACK;
        for (int i = 0; i < 2000; i++) {
            ch.add(T_PLAIN);
        }
        EXPECT_EQ(peer.pp_ifs_since_cp, 2000u);
        EXPECT_EQ(peer.pp_flags & PFE_PEER_OVERFLOW, 0u);
        EXPECT_EQ(peer_cp_enqueue_calls, 0u);
        ch.add(T_PLAIN, RTS_IFSTATE_PRIVATE);
        EXPECT_EQ(peer.pp_ifs_since_cp, 2000u) << "private records are not counted";
        ch.add(T_PLAIN);
        EXPECT_EQ(peer.pp_flags & PFE_PEER_OVERFLOW, PFE_PEER_OVERFLOW);
        EXPECT_EQ(peer.pp_ifs_since_cp, 0u);
        EXPECT_EQ(peer_cp_enqueue_calls, 1u);
        EXPECT_EQ(peer_cp_enqueue_last_mask, 0xfu);
        tvq_cap_p->tvq_kernel_caps[TVQ_CAP_NO_PEER_COUNT] = 1;
        ch.add(T_PLAIN);
        EXPECT_EQ(peer.pp_ifs_since_cp, 0u) << "capability word 5 turns the count off";
        tvq_cap_p->tvq_kernel_caps[TVQ_CAP_NO_PEER_COUNT] = 0;
    });
}

TEST_P(Publish, BackupClientIsFlaggedOnEveryEnqueue)
{
    with_chain(GetParam(), [](chain &ch) {
        rts_ifstate_client *backup = ch.open(12, 1, bit(T_PLAIN));
        pfe_slave_peers[0] = &ch.of(backup).peer;
        ch.add(T_RICH);
        EXPECT_EQ(backup->rts_ifcl_flags & 0x30u, 0x30u);
        pfe_slave_peers[0] = nullptr;
    });
}

TEST_P(Publish, PerTypeFlagsReachInterestedClients)
{
    with_chain(GetParam(), [](chain &ch) {
        rts_ifstate_client *fe = ch.open(33, 2, bit(T_RICH));
        rts_ifstate_client *sock = ch.open(34, 0, bit(T_RICH));
        rts_ifstate_client *deaf = ch.open(35, 2, bit(T_PLAIN));
        block *b = ch.add(T_RICH);
        EXPECT_EQ(rts_ifstate_selective_chg_int(&b->ifs, nullptr, 1u << 2, 0x5, T_RICH, 0), 0);
        EXPECT_EQ(rts_ifstate_flags_get(fe, &b->ifs), 0x5u);
        EXPECT_EQ(rts_ifstate_flags_get(sock, &b->ifs), 0u) << "not a selected client type";
        EXPECT_EQ(rts_ifstate_flags_get(deaf, &b->ifs), 0u);
        EXPECT_EQ(ifs_flag_union(&b->flags), 0x5u);
        EXPECT_EQ(rts_ifstate_chg(&b->ifs, nullptr, 0x2 | 0x10), 0);
        EXPECT_EQ(rts_ifstate_flags_get(sock, &b->ifs), 0x2u) << "flags past nflags are not kept";
        EXPECT_EQ(ifs_flag_union(&b->flags), 0x17u);
        rts_ifstate_flags_unset_interesting(fe, &b->ifs, 0x1);
        EXPECT_EQ(rts_ifstate_flags_get(fe, &b->ifs), 0x6u);
        rts_ifstate_clear_ops(&b->ifs, fe);
        EXPECT_EQ(rts_ifstate_flags_get(fe, &b->ifs), 0u) << "clearing the marks clears the flags";
        rts_ifstate_selective_flags_unset_interesting(&b->flags, 4, 0x2, T_RICH);
        EXPECT_EQ(rts_ifstate_flags_get(sock, &b->ifs), 0u);
    });
}

// A change under another interest type than the record's marks the record's flag masks in the
// record's own form (an inline type's record changed under an interest kept in separate arrays).
TEST_P(Publish, FlagsOfAChangeUnderAnotherInterestType)
{
    constexpr uint8_t OTHER_INTEREST = 35;
    with_chain(GetParam(), [](chain &ch) {
        rts_ifstate_client *fe = ch.open(33, 2, bit(T_RICH) | bit(OTHER_INTEREST));
        rts_ifstate_client *rich_only = ch.open(34, 2, bit(T_RICH));
        block *b = ch.add(T_RICH);
        EXPECT_EQ(rts_ifstate_selective_chg_int(&b->ifs, nullptr, 1u << 2, 0x1, OTHER_INTEREST, 0), 0);
        EXPECT_EQ(rts_ifstate_flags_get(fe, &b->ifs), 0x1u);
        EXPECT_EQ(rts_ifstate_flags_get(rich_only, &b->ifs), 0u);
    });
}

TEST_P(Publish, CopiesBetweenRecords)
{
    with_chain(GetParam(), [](chain &ch) {
        rts_ifstate_client *a = ch.open(5, 2, bit(T_PLAIN));
        rts_ifstate_client *b = ch.open(6, 3, bit(T_PLAIN));
        block *src = ch.add(T_PLAIN);
        block *dst = ch.object(T_PLAIN);
        ASSERT_NE(rts_ifstate_new(&dst->ifs, T_PLAIN, ch.slot(), nullptr, 0, IFS_ENQ_NONE), nullptr);
        ASSERT_EQ(ifs_mask_set(&src->ifs.rts_ifs_interested, T_PLAIN, 6), 0);
        EXPECT_EQ(rts_ifstate_copy_interesting(&src->ifs, &dst->ifs), 0);
        EXPECT_EQ(ifs_mask_test(&dst->ifs.rts_ifs_interested, T_PLAIN, 6), 1);
        EXPECT_EQ(ifs_mask_test(&dst->ifs.rts_ifs_interested, T_PLAIN, 5), 0);
        EXPECT_EQ(rts_ifstate_copy_ifstate_ops(&src->ifs, &dst->ifs, 1u << 2, IFS_OP_ADD), 0);
        EXPECT_EQ(raw_ops(&dst->ifs, a), IFS_OPS_ADD);
        EXPECT_EQ(raw_ops(&dst->ifs, b), 0);
        // copy_ops: the add mark for every interested client, except those set in the first mask
        // and clear in the second.
        rts_ifstate_clear_ops(&dst->ifs, a);
        EXPECT_EQ(rts_ifstate_copy_ops(&src->ifs.rts_ifs_op_mask[IFS_OP_ADD], &src->ifs.rts_ifs_interested, &dst->ifs,
                                       0xf, T_PLAIN),
                  0);
        EXPECT_EQ(raw_ops(&dst->ifs, a), 0) << "a: set in the first, clear in the second";
        EXPECT_EQ(raw_ops(&dst->ifs, b), IFS_OPS_ADD);
        uint64_t out[IFS_MASK_MAX_WORDS] = {};
        rts_ifstate_interest_mask(T_PLAIN, 1u << 3, out);
        EXPECT_EQ(out[0], bit(6));
        rts_ifstate_interest_mask(T_PLAIN, 0xf, out);
        EXPECT_EQ(out[0], bit(5) | bit(6));
    });
}

// ---- substructures ----

int update_calls;
std::vector<std::pair<int, int>> seen_nodes; // kind, op

int record_update(void *, rts_ifstate_substruct *node, int op)
{
    update_calls++;
    seen_nodes.emplace_back(node->rts_subs_kind, op);
    return 0;
}

TEST_P(Publish, SubstructuresFollowTheirRecord)
{
    with_chain(GetParam(), [](chain &ch) {
        rts_ifstate_client *early = ch.open(22, 2, bit(T_RICH));
        block *b = ch.add(T_RICH);
        auto *n1 = static_cast<rts_ifstate_substruct *>(malloc(sizeof(rts_ifstate_substruct), M_IFSTATE, M_WAITOK | M_ZERO));
        auto *n2 = static_cast<rts_ifstate_substruct *>(malloc(sizeof(rts_ifstate_substruct), M_IFSTATE, M_WAITOK | M_ZERO));
        n2->rts_subs_kind = 1;
        ASSERT_EQ(rts_ifstate_substruct_request(&b->ifs, n1, RTM_IFS_ADD), 0);
        rts_ifstate_client *late = ch.open(21, 2, bit(T_RICH));
        ASSERT_EQ(rts_ifstate_substruct_request(&b->ifs, n2, RTM_IFS_ADD), 0);
        EXPECT_EQ(b->subs.first, n1);
        EXPECT_EQ(n1->rts_subs_next, n2);
        EXPECT_EQ(b->subs.last, &n2->rts_subs_next);

        // The late client never had n1's add; n1's delete is not shown to it... and n2's delete
        // cancels its unconsumed add for both.
        ASSERT_EQ(rts_ifstate_substruct_request(&b->ifs, n1, RTM_IFS_DELETE), 0);
        EXPECT_EQ(n1->rts_subs_present, 0u);
        EXPECT_EQ(rts_ifsops_to_op(n1->rts_subs_mask, early, T_RICH), RTM_IFS_NONE) << "its add was never consumed";
        EXPECT_EQ(rts_ifsops_to_op(n1->rts_subs_mask, late, T_RICH), RTM_IFS_DELETE);
        EXPECT_EQ(rts_ifsops_to_op(n2->rts_subs_mask, late, T_RICH), RTM_IFS_ADD);

        update_calls = 0;
        seen_nodes.clear();
        EXPECT_EQ(rts_ifstate_substruct_update(late, nullptr, &b->ifs, 0, record_update), 0);
        EXPECT_EQ(seen_nodes, (std::vector<std::pair<int, int>>{{0, RTM_IFS_DELETE}}));
        EXPECT_EQ(rts_ifsops_to_op(n1->rts_subs_mask, late, T_RICH), RTM_IFS_NONE) << "consumed";
        EXPECT_EQ(rts_ifstate_substruct_update(late, nullptr, &b->ifs, 1, record_update), 0);
        EXPECT_EQ(seen_nodes.back(), (std::pair<int, int>{1, RTM_IFS_ADD}));

        // Without a client, a walk sees what exists.
        std::vector<int> ops;
        static std::vector<int> *walk_ops;
        walk_ops = &ops;
        rts_ifstate_substruct_list_walk(
            nullptr, &b->ifs, 0, [](rts_ifstate_client *, rts_ifstate_substruct *, int op) {
                walk_ops->push_back(op);
                return 0;
            },
            1);
        EXPECT_EQ(ops, std::vector<int>{RTM_IFS_DELETE});

        // Release: the absent node goes, the present one stays unless forced.
        rts_ifstate_substruct_release(&b->subs, 0, T_RICH);
        EXPECT_EQ(b->subs.first, n2);
        EXPECT_EQ(n2->rts_subs_prev, &b->subs.first);
        rts_ifstate_substruct_release(&b->subs, 1, T_RICH);
        EXPECT_EQ(b->subs.first, nullptr);
        EXPECT_EQ(b->subs.last, &b->subs.first);
    });
}

// ---- known faults mended: masks that cannot be had ----

// Takes every page and every small block the allocator can give without waiting, so that the next
// allocation that may not wait fails; gives them back when it goes.
struct memory_squeeze {
    std::vector<std::pair<void *, unsigned long>> held;
    memory_squeeze()
    {
        for (unsigned long size = 1ul << 20; size >= 16; size /= 2) {
            while (void *p = malloc(size, M_TEMP, M_NOWAIT)) {
                held.emplace_back(p, size);
            }
        }
    }
    ~memory_squeeze()
    {
        for (auto &[p, size] : held) {
            free(p, M_TEMP);
        }
    }
};

TEST_P(Publish, MasksThatCannotBeHadLeaveTheRecordAlone)
{
    with_chain(GetParam(), [](chain &ch) {
        rts_ifstate_client *c = ch.open(9, 2, bit(T_PLAIN));
        rts_ifstate_client *d = ch.open(8, 3, bit(T_PLAIN));
        block *old = ch.add(T_PLAIN);
        rts_ifstate_clear_ops(&old->ifs, c);
        block *b = ch.object(T_PLAIN);
        rts_ifstate **s = ch.slot();
        uint64_t before[IFS_OP_COUNT][IFS_MASK_MAX_WORDS];
        for (int op = 0; op < IFS_OP_COUNT; op++) {
            ifs_mask_read(&old->ifs.rts_ifs_op_mask[op], T_PLAIN, before[op]);
        }
        int new_result;
        int chg_result;
        {
            memory_squeeze squeeze;
            critical_enter(); // a caller that may not sleep
            // Both publish to forwarding engines only: masks no other cell holds yet.
            new_result =
                rts_ifstate_new_with_client_mask(&b->ifs, T_PLAIN, s, nullptr, 0, IFS_ENQ_TAIL, 1u << 2) == nullptr
                    ? ENOMEM
                    : 0;
            chg_result = rts_ifstate_selective_chg_int(&old->ifs, nullptr, 1u << 2, 0, T_PLAIN, 0);
            critical_exit();
        }
        if (GetParam() != form::inline_bits) {
            EXPECT_EQ(new_result, ENOMEM) << "the masks (separate) or the add's node (shared) are not there";
            EXPECT_EQ(*s, nullptr) << "the object has no record";
            EXPECT_EQ(b->ifs.rts_ifs_ptr, nullptr);
        } else {
            EXPECT_EQ(new_result, 0) << "inline masks need no memory";
        }
        if (GetParam() == form::shared) {
            EXPECT_EQ(chg_result, ENOMEM) << "the changed mask needs a node that cannot be made";
            EXPECT_EQ(chain_ids().front(), old->id) << "the record keeps its place";
            for (int op = 0; op < IFS_OP_COUNT; op++) {
                uint64_t now[IFS_MASK_MAX_WORDS];
                ifs_mask_read(&old->ifs.rts_ifs_op_mask[op], T_PLAIN, now);
                EXPECT_EQ(std::vector<uint64_t>(now, now + IFS_MASK_MAX_WORDS),
                          std::vector<uint64_t>(before[op], before[op] + IFS_MASK_MAX_WORDS));
            }
        } else {
            EXPECT_EQ(chg_result, 0);
            EXPECT_EQ(raw_ops(&old->ifs, c), IFS_OPS_CHANGE);
        }
        // With memory back, the same calls succeed; a caller that may sleep waits for memory.
        if (*s == nullptr) {
            EXPECT_EQ(rts_ifstate_new_with_client_mask(&b->ifs, T_PLAIN, s, nullptr, 0, IFS_ENQ_TAIL, 1u << 2), s);
        }
        EXPECT_EQ(raw_ops(&b->ifs, c), IFS_OPS_ADD);
        EXPECT_EQ(raw_ops(&b->ifs, d), 0);
        EXPECT_EQ(rts_ifstate_selective_chg_int(&old->ifs, nullptr, 1u << 2, 0, T_PLAIN, 0), 0);
        EXPECT_EQ(raw_ops(&old->ifs, c), IFS_OPS_CHANGE);
        EXPECT_EQ(raw_ops(&old->ifs, d), IFS_OPS_ADD);
    });
}

// ---- a random run against the model ----

TEST_P(Publish, RandomPublishingMatchesTheModel)
{
    with_chain(GetParam(), [](chain &ch) {
        std::mt19937 rng(40);
        ifsmodel::chain model;
        std::map<int, rts_ifstate_client *> clients; // model id -> client
        std::map<int, block *> objects;               // model id -> object
        const uint8_t types[] = {T_PLAIN, T_RICH};
        uint32_t max_slot = GetParam() == form::inline_bits ? 62 : 126;
        for (int i = 0; i < 12; i++) {
            uint32_t slot = max_slot - static_cast<uint32_t>(i) * (max_slot / 12);
            uint32_t type = rng() % 4;
            uint64_t interests = 0;
            for (uint8_t t : types) {
                if (rng() % 3 != 0) {
                    interests |= bit(t);
                }
            }
            uint32_t flags = rng() % 5 == 0 ? 0x0004 : 0;
            clients[i] = ch.open(slot, type, interests, flags);
            model.clients[i] = ifsmodel::client{slot, type, interests, flags, {}};
        }
        int next = 1;
        std::vector<int> live;
        for (int step = 0; step < 1500; step++) {
            int what = static_cast<int>(rng() % 10);
            uint32_t client_types = rng() % 4 == 0 ? (1u << (rng() % 4)) : 0xf;
            if (what < 3 || live.empty()) {
                uint8_t t = types[rng() % 2];
                uint16_t flags = static_cast<uint16_t>(rng() % 6 == 0 ? 0x0008 : rng() % 6 == 0 ? 0x0020 : 0);
                block *b = ch.add(t, flags, client_types);
                ASSERT_EQ(b->id, next);
                objects[next] = b;
                model.records[next] = ifsmodel::record{t, flags, {}, 0, 0, true, false, {}};
                model.publish(next, ifsmodel::ADD, client_types);
                live.push_back(next++);
            } else if (what < 8) {
                int id = live[rng() % live.size()];
                ASSERT_EQ(rts_ifstate_selective_chg_int(&objects[id]->ifs, nullptr, client_types, 0,
                                                        rts_ifs_type(&objects[id]->ifs), 0),
                          0);
                model.publish(id, ifsmodel::CHG, client_types);
            } else {
                size_t k = rng() % live.size();
                int id = live[k];
                live.erase(live.begin() + static_cast<long>(k));
                // A delete goes to every client type: one left with an add of a gone object
                // would stop the system.
                rts_ifstate *r = rts_ifstate_selective_del(&objects[id]->ifs, 0xf, 1);
                model.remove(id, true, 0xf);
                EXPECT_EQ(r == nullptr, model.records.count(id) == 0) << "step " << step;
            }
            // Same chain, same marks, same positions and holds, same frees.
            std::vector<int> order(model.order.begin(), model.order.end());
            ASSERT_EQ(chain_ids(), order) << "step " << step;
            ASSERT_EQ(freed, model.freed) << "step " << step;
            for (const auto &[id, mr] : model.records) {
                rts_ifstate *ifs = &objects[id]->ifs;
                ASSERT_EQ(rts_ifs_client_refcount(ifs), static_cast<uint32_t>(mr.holds)) << "record " << id;
                for (const auto &[cid, mc] : model.clients) {
                    ASSERT_EQ(rts_ifstate_ops(ifs, clients[cid]), model.ops(id, cid))
                        << "step " << step << " record " << id << " client " << cid;
                }
            }
            for (const auto &[cid, mc] : model.clients) {
                rts_ifstate *pos = clients[cid]->rts_ifcl_position;
                ASSERT_EQ(pos == nullptr ? 0 : block_of(pos)->id, mc.position.value_or(0))
                    << "step " << step << " client " << cid;
            }
        }
    });
}

} // namespace
} // namespace chaintest
