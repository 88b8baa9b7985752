// The netisr tests' machine: the scheduler running, mbufs, the sysctl tree, and the framework
// started as start-up starts it (workstreams and one thread, then the default thread count),
// with Giant released so that the Giant-locked workstream threads can run. Test protocols record
// what their handlers see.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "hw/console.h"
#include "sys/net/if_var.h"
#include "sys/net/netisr.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/sysctl.h"
#include "tests/sys/kern/mbuf/mbuf_test_util.h"
#include "tests/sys/kern/sched/sched_test_util.h"

namespace nisrtest {

using namespace torva;

// The configuration the framework starts with (the loader tunables).
struct config {
    int mpsafenet = 0;
    int maxthreads = -1;
    int defaultthreads = 1;
    int direct = 0;
    int direct_force = 0;
};

// Console output while the capture lives.
struct capture {
    std::string text;
    capture()
    {
        hw::console_set_capture(
            [](const char *t, size_t n, void *a) { static_cast<capture *>(a)->text.append(t, n); },
            this);
    }
    ~capture() { hw::console_set_capture(nullptr, nullptr); }
};

inline std::string boot_messages;

inline void run(unsigned ncpus, config cfg, const std::function<void()> &body)
{
    schedtest::run(ncpus, [&] {
        mtx_pool_setup_dynamic();
        mbtest::start({}, {}, false);
        malloc_init(M_SYSCTL);
        malloc_init(M_SYSCTLOID);
        malloc_init(M_SYSCTLTMP);
        malloc_init(M_TEMP);
        sysctl_register_all();
        debug_mpsafenet = cfg.mpsafenet;
        netisr_maxthreads = cfg.maxthreads;
        netisr_defaultthreads = cfg.defaultthreads;
        netisr_direct = cfg.direct;
        netisr_direct_force = cfg.direct_force;
        {
            capture out;
            netisr_init(nullptr);
            netisr_start(nullptr);
            boot_messages = out.text;
        }
        int giant = 0;
        while (mtx_owned(&Giant)) {
            mtx_unlock(&Giant);
            giant++;
        }
        body();
        for (int i = 0; i < giant; i++) {
            mtx_lock(&Giant);
        }
    });
}

// ---- Packets --------------------------------------------------------------------------------------

// A one-mbuf packet carrying a sequence number (in the first metadata word after the flow id)
// and its flow.
inline mbuf *packet(uint32_t seq, uint32_t flow = 0, bool flow_valid = false,
                    uint32_t rcvif = null_ifl_idx)
{
    mbuf *m = m_gethdr(M_NOWAIT, MT_DATA);
    if (m == nullptr) {
        return nullptr;
    }
    m->m_pkthdr.rcvif = rcvif;
    m->m_pkthdr.flowid = flow;
    m->m_pkthdr.meta[0] = seq;
    if (flow_valid) {
        m->m_flags |= M_PROTO5;
    }
    return m;
}

inline uint32_t seq_of(const mbuf *m)
{
    return m->m_pkthdr.meta[0];
}

// ---- What handlers saw ----------------------------------------------------------------------------

struct seen_log {
    std::atomic<int> calls{0};
    std::atomic<int> null_calls{0};
    std::atomic<int> under_giant{0};
    std::atomic<int> in_caller{0}; // calls in the thread that dispatched
    thread *caller = nullptr;
    std::vector<uint32_t> seqs; // in handling order (one handler at a time per protocol here)
    thread *last_thread = nullptr;

    void reset(thread *dispatcher = nullptr)
    {
        calls = 0;
        null_calls = 0;
        under_giant = 0;
        in_caller = 0;
        caller = dispatcher;
        seqs.clear();
        seqs.reserve(4096);
        last_thread = nullptr;
    }
    void note(mbuf *m)
    {
        if (mtx_owned(&Giant)) {
            under_giant++;
        }
        if (curthread == caller) {
            in_caller++;
        }
        last_thread = curthread;
        if (m == nullptr) {
            null_calls++;
        } else {
            seqs.push_back(seq_of(m));
            m_freem(m);
        }
        calls++;
    }
};

inline seen_log seen;

inline void record(mbuf *m)
{
    seen.note(m);
}

// A registration of a test protocol.
inline netisr_registration reg(const char *name, uint32_t proto, uint32_t policy, uint32_t kind,
                               uint32_t qlimit = 0, uint32_t budget = 0)
{
    netisr_registration r{};
    r.nr_name = name;
    r.nr_handler = record;
    r.nr_proto = proto;
    r.nr_policy = policy;
    r.nr_kind = kind;
    r.nr_qlimit = qlimit;
    r.nr_budget = budget;
    return r;
}

// ---- Sysctls --------------------------------------------------------------------------------------

inline std::vector<uint8_t> read_sysctl(const char *name, int *error)
{
    std::vector<uint8_t> buf(NETISR_MAXCPU * NETISR_MAXPROT * NETISR_WORK_RECORD + 64);
    size_t len = buf.size();
    size_t got = 0;
    *error = kernel_sysctlbyname(curthread, name, buf.data(), &len, nullptr, 0, &got, 0);
    buf.resize(*error == 0 ? got : 0);
    return buf;
}

inline int write_sysctl(const char *name, const void *value, size_t len)
{
    return kernel_sysctlbyname(curthread, name, nullptr, nullptr, value, len, nullptr, 0);
}

inline uint32_t read_word(const char *name)
{
    uint32_t v = 0;
    size_t len = sizeof(v);
    EXPECT_EQ(kernel_sysctlbyname(curthread, name, &v, &len, nullptr, 0, nullptr, 0), 0) << name;
    return v;
}

// Big-endian fields of an exported record.
inline uint32_t be32_at(const std::vector<uint8_t> &b, size_t off)
{
    return (uint32_t{b[off]} << 24) | (uint32_t{b[off + 1]} << 16) | (uint32_t{b[off + 2]} << 8) |
           uint32_t{b[off + 3]};
}
inline uint64_t be64_at(const std::vector<uint8_t> &b, size_t off)
{
    return (uint64_t{be32_at(b, off)} << 32) | be32_at(b, off + 4);
}

// Sums of one protocol's work counters over the workstreams in use.
struct work_sums {
    uint64_t dispatched = 0, hybrid = 0, qdrops = 0, queued = 0, handled = 0;
};
inline work_sums sums(uint32_t proto)
{
    work_sums s;
    for (uint32_t i = 0; i < NETISR_MAXCPU; i++) {
        if ((all_cpus & (1u << i)) == 0) {
            continue;
        }
        netisr_workstream *ws = &nws[i];
        mtx_lock(&ws->nws_mtx);
        const netisr_work &w = ws->nws_work[proto];
        s.dispatched += w.nw_dispatched;
        s.hybrid += w.nw_hybrid_dispatched;
        s.qdrops += w.nw_qdrops;
        s.queued += w.nw_queued;
        s.handled += w.nw_handled;
        mtx_unlock(&ws->nws_mtx);
    }
    return s;
}

} // namespace nisrtest
