// Mbufs on a machine with the scheduler running: a waiting allocation at the mbuf limit sleeps
// until an mbuf is freed, and mbufs, packets and shared clusters passed between four CPUs are
// neither lost nor freed twice.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <vector>

#include "sys/sys/kmem_limits.h"
#include "sys/sys/mbuf.h"
#include "tests/sys/kern/mbuf/mbuf_test_util.h"
#include "tests/sys/kern/sched/sched_test_util.h"

namespace {

using namespace torva;
using mbtest::clusters_in_use;
using mbtest::mbufs_in_use;

struct waiter {
    std::atomic<int> state{0}; // 1 asking, 2 got one
    mbuf *got = nullptr;
    thread *td = nullptr;

    static void run(void *arg)
    {
        auto *w = static_cast<waiter *>(arg);
        w->td = curthread;
        w->state = 1;
        w->got = m_get(M_WAITOK, MT_DATA);
        w->state = 2;
        kthread_exit(0);
    }
};

bool sleeping(const thread *td)
{
    return td != nullptr && (std::atomic_ref<const int>(td->td_inhibitors).load() & TDI_SLEEPING) != 0;
}

TEST(MbufLimitWait, WaitingAllocationSleepsUntilAFree)
{
    schedtest::run(2, [] {
        mbtest::start({"kern.ipc.nmbufs=40"}, {}, false);
        std::vector<mbuf *> held;
        mbuf *m;
        while ((m = m_get(M_NOWAIT, MT_DATA)) != nullptr) {
            held.push_back(m);
            ASSERT_LT(held.size(), 100u);
        }
        ASSERT_GE(held.size(), 40u);
        static waiter w;
        w.state = 0;
        w.got = nullptr;
        w.td = nullptr;
        ASSERT_NE(schedtest::spawn(waiter::run, &w, 1, "waiter"), nullptr);
        ASSERT_TRUE(schedtest::wait_until([] { return w.state.load() == 1 && sleeping(w.td); }));
        // Time passes; nothing was freed, so it still sleeps.
        int begin = ticks_get();
        ASSERT_TRUE(schedtest::wait_until([&] { return ticks_get() - begin > 100; }));
        EXPECT_EQ(w.state.load(), 1);
        EXPECT_TRUE(sleeping(w.td));

        mbuf *freed = held.back();
        held.pop_back();
        m_free(freed);
        ASSERT_TRUE(schedtest::wait_until([] { return w.state.load() == 2; }));
        EXPECT_EQ(w.got, freed);
        held.push_back(w.got);
        EXPECT_EQ(mbufs_in_use(), held.size());
        for (mbuf *x : held) {
            m_free(x);
        }
        EXPECT_EQ(mbufs_in_use(), 0u);
    });
}

// An allocation by a thread of a user process (the throttle passes kernel processes at once).
struct user_alloc {
    bool cluster = false;
    std::atomic<int> done{0};
    mbuf *got = nullptr;

    static void run(void *arg)
    {
        auto *a = static_cast<user_alloc *>(arg);
        proc *p = curthread->td_proc;
        const int flags = p->p_flag;
        p->p_flag &= ~(P_KTHREAD | P_SYSTEM);
        a->got = a->cluster ? m_getcl(M_WAITOK, MT_DATA, 0) : m_get(M_WAITOK, MT_DATA);
        p->p_flag = flags;
        a->done = 1;
        kthread_exit(0);
    }
};

TEST(MbufThrottle, AllocationsAskTheThrottleFromTheFirstLevelWhenEnabled)
{
    struct throttle_case {
        const char *label;
        int enable;
        bool at_level; // in use has reached the record's low threshold
        bool cluster;
        uint32_t mbuf_requests;
        uint32_t cluster_requests;
    };
    static const throttle_case cases[] = {
        {"throttling off", 0, true, false, 0, 0},
        {"below the first level", 1, false, false, 0, 0},
        {"mbuf at the first level", 1, true, false, 1, 0},
        {"packet at the first level", 1, true, true, 0, 1},
    };
    schedtest::run(1, [] {
        mbtest::start({}, {}, false);
        for (const throttle_case &c : cases) {
            SCOPED_TRACE(c.label);
            // Levels from 90, 94 and 97 of 100 items: holding 90 is level 1, one short delay.
            mb_load_levels_init(&mbuf_load_levels, "Mbuf", 100);
            mb_load_levels_init(&mcl_load_levels, "Cluster", 100);
            mbstat.m_mbuf_throttled = 0;
            mbstat.m_mcl_throttled = 0;
            std::vector<mbuf *> held;
            for (int i = 0; i < (c.at_level ? 90 : 89); i++) {
                held.push_back(c.cluster ? m_getcl(M_WAITOK, MT_DATA, 0)
                                         : m_get(M_WAITOK, MT_DATA));
            }
            mbuf_throttle_enable = c.enable;
            static user_alloc a;
            a.cluster = c.cluster;
            a.done = 0;
            a.got = nullptr;
            ASSERT_NE(schedtest::spawn(user_alloc::run, &a, 0, "user alloc"), nullptr);
            ASSERT_TRUE(schedtest::wait_until([] { return a.done.load() == 1; }));
            mbuf_throttle_enable = 0;
            EXPECT_NE(a.got, nullptr); // the throttle delays, it does not refuse
            EXPECT_EQ(mbstat.m_mbuf_throttled, c.mbuf_requests);
            EXPECT_EQ(mbstat.m_mcl_throttled, c.cluster_requests);
            held.push_back(a.got);
            for (mbuf *m : held) {
                m_free(m);
            }
            callout_stop(&mbuf_load_levels.monitor);
            callout_stop(&mcl_load_levels.monitor);
        }
    });
}

// Four threads on four CPUs: each round one makes a packet, shares its cluster with a copy that
// it hands to the next thread, takes the copy the previous thread left for it, and frees
// everything in changing orders. Every buffer carries its maker's signature, so a buffer handed
// out twice or released while still held shows as a wrong signature.
constexpr int THREADS = 4;
constexpr int ROUNDS = 150;

struct stress {
    std::atomic<mbuf *> mailbox[THREADS];
    std::atomic<int> faults{0};
    std::atomic<int> finished{0};
    std::atomic<int> handed{0};
};
stress *st;

void sign(char *p, int thread, int round)
{
    std::memcpy(p, &thread, sizeof(thread));
    std::memcpy(p + sizeof(thread), &round, sizeof(round));
}

bool signed_by(const char *p, int thread, int round = -1)
{
    int t, r;
    std::memcpy(&t, p, sizeof(t));
    std::memcpy(&r, p + sizeof(t), sizeof(r));
    return t == thread && (round < 0 || r == round);
}

void hammer(void *arg)
{
    int self = static_cast<int>(reinterpret_cast<intptr_t>(arg));
    int next = (self + 1) % THREADS;
    int prev = (self + THREADS - 1) % THREADS;
    for (int r = 0; r < ROUNDS; r++) {
        mbuf *pkt = m_getcl(M_WAITOK, MT_DATA, r % 2 == 0 ? M_PKTHDR : 0);
        mbuf *hdr = m_gethdr(M_WAITOK, MT_HEADER);
        mbuf *cl = m_get(M_WAITOK, MT_DATA);
        m_clget(cl, M_WAITOK);
        if (pkt == nullptr || hdr == nullptr || cl == nullptr || (cl->m_flags & M_EXT) == 0) {
            st->faults++;
            break;
        }
        sign(pkt->m_data, self, r);
        sign(hdr->m_data, self, r);
        sign(cl->m_data, self, r);
        mbuf *copy = m_get(M_WAITOK, MT_DATA);
        mb_share_ext(copy, r % 3 == 0 ? cl : pkt);
        // A copy still in the next thread's mailbox was never taken: take it back.
        if (mbuf *old = st->mailbox[next].exchange(copy)) {
            if (!signed_by(old->m_data, self)) {
                st->faults++;
            }
            m_free(old);
        } else {
            st->handed++;
        }
        if (mbuf *in = st->mailbox[self].exchange(nullptr)) {
            if (!signed_by(in->m_data, prev)) {
                st->faults++;
            }
            m_free(in);
        }
        if (!signed_by(pkt->m_data, self, r) || !signed_by(hdr->m_data, self, r) ||
            !signed_by(cl->m_data, self, r)) {
            st->faults++;
        }
        hdr->m_next = r % 2 == 0 ? pkt : cl;
        m_freem(hdr);
        m_free(r % 2 == 0 ? cl : pkt);
        if (r % 16 == 0) {
            schedtest::yield_cpu();
        }
    }
    st->finished++;
    kthread_exit(0);
}

TEST(MbufStress, NothingIsLostOrFreedTwiceAcrossFourCpus)
{
    schedtest::run(THREADS, [] {
        mbtest::start({}, {}, false);
        static stress s;
        st = &s;
        for (auto &box : s.mailbox) {
            box = nullptr;
        }
        s.faults = 0;
        s.finished = 0;
        s.handed = 0;
        for (int cpu = 0; cpu < THREADS; cpu++) {
            ASSERT_NE(schedtest::spawn(hammer, reinterpret_cast<void *>(intptr_t{cpu}), cpu,
                                       "hammer"),
                      nullptr);
        }
        ASSERT_TRUE(schedtest::wait_until([] { return s.finished.load() == THREADS; }, 2000000));
        EXPECT_EQ(s.faults.load(), 0);
        EXPECT_GT(s.handed.load(), 0);
        for (auto &box : s.mailbox) {
            if (mbuf *left = box.exchange(nullptr)) {
                m_free(left);
            }
        }
        EXPECT_EQ(mbufs_in_use(), 0u);
        EXPECT_EQ(clusters_in_use(), 0u);
    });
}

} // namespace
