// Ifstate client checks and acknowledgement expectations: the chassis-slot test, one reference
// for all expectations of a record, early release when only the backup owes one, the
// whole-chain retire giving the processor up every 100 ticks, and one walk at a time per client.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "lib/libifstate/consume/ifs_fixture.h"
#include "sys/netrtsock/rtsock_ifstate_ack_hooks.h"
#include "sys/netrtsock/rtsock_ifstate_check.h"
#include "tests/sys/console_capture.h"

namespace {

using namespace ifstest;
using ktest::console_capture;

TEST(IfstateCheck, ChassisSlotSeparation)
{
    run(form::separate, [] {
        struct row {
            uint32_t vc_slot;   // the capability block's virtual-chassis-slot flag
            uint16_t vksid;     // the client's chassis slot
            uint16_t rec_flags; // 0x0200: the record is local to slot 1
            int ok;
        };
        const row rows[] = {
            {0, 0, RTS_IFSTATE_CHASSIS_LOCAL, 1},
            {1, 0, RTS_IFSTATE_CHASSIS_LOCAL, 0},
            {1, 0, 0, 1},
            {1, 1, RTS_IFSTATE_CHASSIS_LOCAL, 1},
            {1, 1, 0, 0},
            {1, 0xffff, RTS_IFSTATE_CHASSIS_LOCAL, 1},
            {1, 0xffff, 0, 1},
        };
        int n = 0;
        for (const row &r : rows) {
            tvq_cap_p->tvq_vc_slot = r.vc_slot;
            rts_ifstate_client *owner = nullptr;
            rts_ifstate_client *c = open(&owner, bit(T_A), 2, 0, 0, 0, r.vksid);
            test_obj *o = add(100 + n++, T_A, r.rec_flags, IFS_ENQ_NONE);
            for (int op : {RTM_IFS_ADD, RTM_IFS_CHANGE, RTM_IFS_DELETE}) {
                EXPECT_EQ(rts_ifstate_op_ok(c, &o->ifs, op) != 0, r.ok != 0)
                    << "slot flag " << r.vc_slot << " client " << r.vksid << " record " << r.rec_flags;
            }
            rts_ifstate_client_close(c);
        }
        tvq_cap_p->tvq_vc_slot = 0;
    });
}

TEST(IfstateCheck, OneReferenceForAllExpectations)
{
    run(form::separate, [] {
        rts_ifstate_client *o1 = nullptr;
        rts_ifstate_client *o2 = nullptr;
        rts_ifstate_client *o3 = nullptr;
        rts_ifstate_client *c1 = open(&o1, bit(T_B));
        rts_ifstate_client *c2 = open(&o2, bit(T_B));
        rts_ifstate_client *c3 = open(&o3, bit(T_B));
        test_obj *o = add(1);
        EXPECT_EQ(rts_ifs_client_refcount(&o->ifs), 0u);
        rts_ifstate_set_ack_expected(&o->ifs, c1, 1);
        EXPECT_EQ(rts_ifs_client_refcount(&o->ifs), 1u) << "the first expectation takes the reference";
        rts_ifstate_set_ack_expected(&o->ifs, c2, 1);
        rts_ifstate_set_ack_expected(&o->ifs, c2, 1);
        EXPECT_EQ(rts_ifs_client_refcount(&o->ifs), 1u);
        // The object goes; the expectations keep its record.
        EXPECT_FALSE(remove(o));
        // Retiring one never set changes nothing.
        uint64_t before[IFS_MASK_MAX_WORDS];
        ifs_mask_read(&o->acks, T_A, before);
        rts_ifstate_clear_client_ack_mask(&o->ifs, c3);
        uint64_t after[IFS_MASK_MAX_WORDS];
        ifs_mask_read(&o->acks, T_A, after);
        EXPECT_TRUE(std::equal(before, before + IFS_MASK_MAX_WORDS, after));
        EXPECT_EQ(rts_ifs_client_refcount(&o->ifs), 1u);
        rts_ifstate_try_release_resources(c1, &o->ifs);
        EXPECT_TRUE(E->freed.empty());
        rts_ifstate_clear_client_ack_mask(&o->ifs, c2);
        EXPECT_EQ(E->freed, std::vector<int>{1}) << "freed once, by the last acknowledgement";

        // A next hop's inline mask cannot hold a client above slot 63: no expectation, no
        // reference.
        test_obj *nh = add(3, T_NH);
        ASSERT_GT(c1->rts_ifcl_num, 63u);
        rts_ifstate_set_ack_expected(&nh->ifs, c1, 1);
        EXPECT_EQ(rts_ifs_client_refcount(&nh->ifs), 0u);
        EXPECT_EQ(ifs_mask_any(&nh->acks, T_NH), 0);

        // A type without an acknowledgement mask: a warning when asked to be verbose.
        test_obj *plain = add(2);
        plain->has_acks = false;
        console_capture cap;
        rts_ifstate_set_ack_expected(&plain->ifs, c1, 0);
        EXPECT_EQ(cap.text, "");
        rts_ifstate_set_ack_expected(&plain->ifs, c1, 1);
        EXPECT_NE(cap.text.find("does not have client mask handle"), std::string::npos) << cap.text;
        EXPECT_EQ(rts_ifs_client_refcount(&plain->ifs), 0u);
    });
}

TEST(IfstateCheck, OnlyTheBackupOwingReleasesWaitersEarly)
{
    run(form::separate, [] {
        for (bool backup_connected : {false, true}) {
            reset();
            static pfe_peer backup;
            backup = pfe_peer{};
            rts_ifstate_client *c1 = nullptr;
            rts_ifstate_client *c2 = nullptr;
            // Opened after the record, without replay: no position holds it.
            test_obj *nh = add(1, T_NH);
            open(&backup.pp_ifs_client, bit(T_NH), IFSTATE_CLIENT_RE_PEER, 0, 0, 0, 0);
            open(&c1, bit(T_NH));
            open(&c2, bit(T_NH));
            pfe_slave_peers[0] = backup_connected ? &backup : nullptr;
            for (rts_ifstate_client *c : {backup.pp_ifs_client, c1, c2}) {
                rts_ifstate_set_ack_expected(&nh->ifs, c, 1);
            }
            uint32_t acks = rts_rnh_ifstate_acks;
            rts_ifstate_clear_client_ack_mask(&nh->ifs, c1);
            EXPECT_EQ(rts_rnh_ifstate_acks, acks) << "c2 still owes one";
            rts_ifstate_clear_client_ack_mask(&nh->ifs, c2);
            EXPECT_EQ(rts_rnh_ifstate_acks, acks + (backup_connected ? 1 : 0)) << backup_connected;
            EXPECT_EQ(rts_ifs_client_refcount(&nh->ifs), 1u) << "the record waits for the backup";
            rts_ifstate_clear_client_ack_mask(&nh->ifs, backup.pp_ifs_client);
            EXPECT_EQ(rts_rnh_ifstate_acks, acks + (backup_connected ? 2 : 1));
            EXPECT_EQ(rts_ifs_client_refcount(&nh->ifs), 0u);
            // With next-hop processing switched off nothing is processed.
            rts_ifs_mbb_ack_disable = 3;
            rts_ifstate_set_ack_expected(&nh->ifs, c1, 1);
            rts_ifstate_clear_client_ack_mask(&nh->ifs, c1);
            EXPECT_EQ(rts_rnh_ifstate_acks, acks + (backup_connected ? 2 : 1));
            rts_ifs_mbb_ack_disable = 0;
            pfe_slave_peers[0] = nullptr;
        }
    });
}

TEST(IfstateCheck, WholeChainRetireYieldsEvery100Ticks)
{
    run(form::separate, [] {
        rts_ifstate_client *owner = nullptr;
        rts_ifstate_client *c = open(&owner, bit(T_A));
        std::vector<test_obj *> objs;
        for (int i = 0; i < 20; i++) {
            objs.push_back(add(i));
            rts_ifstate_set_ack_expected(&objs.back()->ifs, c, 0);
        }
        consume(c);
        // The clock is turned by hand: each record's acknowledgement look-up takes 30 ticks.
        schedtest::hand_clock = true;
        for (int i = 0; i < 4; i++) {
            tsleep(&schedtest::hand_clock_chan, 0, "poll", 0);
        }
        E->on_ack_handle = [] { ticks += 30; };
        int32_t before = curthread->td_proc->p_nivcsw;
        rts_ifstate_clear_client_ack(c, nullptr, 1);
        int32_t yields = curthread->td_proc->p_nivcsw - before;
        E->on_ack_handle = nullptr;
        schedtest::hand_clock = false;
        EXPECT_EQ(yields, 20 * 30 / 120) << "a yield at 120, 240, ... ticks: every fourth record";
        for (test_obj *o : objs) {
            EXPECT_EQ(ifs_mask_any(&o->acks, T_A), 0);
            EXPECT_EQ(rts_ifs_client_refcount(&o->ifs), 0u);
        }
    });
}

struct second_walker {
    rts_ifstate_client *client;
    std::atomic<int> state{0};
    int seen = 0;
};
second_walker walker;

TEST(IfstateCheck, OneWalkAtATimePerClient)
{
    run(
        form::separate,
        [] {
            rts_ifstate_client *owner = nullptr;
            rts_ifstate_client *c = open(&owner, bit(T_A));
            for (int i = 0; i < 5; i++) {
                add(i);
            }
            walker.client = c;
            rts_ifstate_walk_init(c, rts_ifstate_head);
            ASSERT_NE(rts_ifstate_walk_get_next(c), nullptr);
            ASSERT_NE(schedtest::spawn(
                          [](void *) {
                              mtx_lock(&Giant);
                              walker.state = 1;
                              rts_ifstate_walk_init(walker.client, rts_ifstate_head);
                              walker.state = 2;
                              while (rts_ifstate_walk_get_next(walker.client) != nullptr) {
                                  walker.seen++;
                              }
                              rts_ifstate_walk_done(walker.client);
                              mtx_unlock(&Giant);
                              walker.state = 3;
                              kthread_exit(0);
                          },
                          nullptr, 1, "walker"),
                      nullptr);
            ASSERT_TRUE(schedtest::wait_until([] { return walker.state.load() == 1; }));
            // The second walk waits on the walk lock, Giant given up meanwhile.
            schedtest::wait_until([] { return false; }, 20);
            EXPECT_EQ(walker.state.load(), 1);
            EXPECT_NE(rts_ifstate_walk_get_next(c), nullptr);
            rts_ifstate_walk_done(c);
            ASSERT_TRUE(schedtest::wait_until([] { return walker.state.load() == 3; }));
            EXPECT_EQ(walker.seen, 5);
            EXPECT_EQ(rts_ifstate_walk_inprogress, 0u);
        },
        2);
}

} // namespace
