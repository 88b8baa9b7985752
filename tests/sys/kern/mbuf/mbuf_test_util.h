// Helpers of the mbuf tests: the mbuf start-up on a booted machine (tunables from a given
// environment, the zones, the limits), and zone counters read across the per-CPU caches.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sys/kern/subr_param.h"
#include "sys/mips/mips/memmap.h"
#include "sys/sys/eventhandler.h"
#include "sys/sys/malloc.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/pcpu.h"
#include "sys/vm/uma.h"
#include "sys/vm/uma_int.h"
#include "tests/sys/kern/kenv_test_util.h"

namespace mbtest {

using namespace torva;

// What the start-up takes from the machine: maxusers and the physical page count.
struct machine_size {
    int maxusers = 16;
    uint32_t pages = 65536; // 256 MiB
};

// Runs the mbuf start-up entries as start-up does, from a clean state: the loader environment
// env, then the tunable phase, the zones and the limits. Event handlers are set up first unless
// the machine has done so (fresh_events false).
inline void start(const std::vector<std::string> &env = {}, machine_size size = {},
                  bool fresh_events = true)
{
    static kenvtest::boot_env *boot = nullptr;
    delete boot;
    boot = new kenvtest::boot_env(env);
    boot->install();
    if (fresh_events) {
        eventhandler_init();
    }
    malloc_init(M_MBUF);
    malloc_init(M_PACKET_TAGS);
    maxusers = size.maxusers;
    physmem = size.pages;
    nmbclusters = nmbufs = nmbjumbop = nmbjumbo9 = nmbjumbo16 = 0;
    mbuf_scale = 0;
    mbuf_scale_factor = 120;
    m_mbuf_debug = mbuf_debug{0, 1, 12, 2000, 0, nullptr, nullptr};
    mbstat = {};
    mbuf_load_levels = {};
    mcl_load_levels = {};
    tunable_mbinit(nullptr);
    torva_tunable_mbinit(nullptr);
    mbuf_init(nullptr);
    torva_mbuf_init(nullptr);
}

// Frees of a zone so far, the per-CPU caches' included.
inline uint64_t zone_frees(uma_zone *z)
{
    uint64_t n = z->uz_frees;
    for (int i = 0; i < MAXCPU; i++) {
        n += z->uz_cpu[i].uc_frees;
    }
    return n;
}

inline uint64_t zone_allocs(uma_zone *z)
{
    uint64_t n = z->uz_allocs;
    for (int i = 0; i < MAXCPU; i++) {
        n += z->uz_cpu[i].uc_allocs;
    }
    return n;
}

inline uint32_t mbufs_in_use()
{
    return std::atomic_ref<uint32_t>(mbstat.m_mbufs).load();
}

inline uint32_t clusters_in_use()
{
    return std::atomic_ref<uint32_t>(mbstat.m_mclusts).load();
}

} // namespace mbtest
