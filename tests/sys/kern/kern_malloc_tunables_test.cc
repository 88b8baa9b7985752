// The kernel memory map's size from the mbuf-cluster limit and the loader's tunables: each case
// boots memory once (the default list gives about 30000 pages, so the scale of 3 alone makes some
// 40 MiB), and the pipe limit follows the size.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "sys/kern/subr_param.h"
#include "sys/sys/malloc.h"
#include "sys/sys/mbuf.h"
#include "sys/vm/vm_page.h"
#include "tests/sys/kern/kenv_test_util.h"

namespace torva {
namespace {

struct kmem_case {
    const char *label;
    std::vector<std::string> env;
    // The expected size from the page count (the scale's result when 0).
    uint32_t size;
    bool renamed_message;
    // The mbuf-cluster limit the tunable phase left: a page each on top of 12 MiB.
    int32_t clusters = 0;
    uint32_t max = 419430400;
};

void PrintTo(const kmem_case &c, std::ostream *os)
{
    *os << c.label;
}

uint32_t scaled_default(uint32_t page_count, int32_t clusters)
{
    uint32_t size = static_cast<uint32_t>(clusters) * PAGE_SIZE + 0xC00000;
    if (size / PAGE_SIZE < page_count / 3) {
        size = (page_count / 3) * PAGE_SIZE;
    }
    return size;
}

class KmemTunables : public testing::TestWithParam<kmem_case> {};

TEST_P(KmemTunables, SizeFollowsTheEnvironment)
{
    const kmem_case &c = GetParam();
    kenvtest::boot_env env(c.env);
    env.install();
    vmtest::run(1, [&] {
        ktest::console_capture cap;
        nmbclusters = c.clusters;
        vmtest::boot_memory();
        uint32_t pages = cnt.v_page_count;
        uint32_t expect = c.size != 0 ? c.size : scaled_default(pages, c.clusters);
        if (c.size == UINT32_MAX) {
            expect = pages * 2 * PAGE_SIZE; // never more than twice physical memory
        }
        EXPECT_EQ(vm_kmem_size, expect);
        EXPECT_EQ(vm_kmem_size_max, c.max);
        bool no_scale = false;
        for (const std::string &v : c.env) {
            no_scale = no_scale || v == "vm.kmem_size_scale=0";
        }
        EXPECT_EQ(vm_kmem_size_scale, no_scale ? 0u : 3u);
        EXPECT_EQ(vm_kmem_map_free, expect);
        EXPECT_EQ(vm_mem_mt_max, expect / 10 * 7);
        EXPECT_EQ(vm_kmem_des_free, expect / 5);
        uint32_t pipe = (expect / PAGE_SIZE / 20) * PAGE_SIZE;
        EXPECT_EQ(maxpipekva, pipe < (512u << 10) ? 512u << 10 : pipe);
        EXPECT_EQ(cap.text.find("kern.vm.kmem.size is now called vm.kmem_size!\n") !=
                      std::string::npos,
                  c.renamed_message);
        // Malloc works from the map so sized.
        void *p = malloc(5000, M_TEMP, M_WAITOK);
        EXPECT_NE(p, nullptr);
        free(p, M_TEMP);
    });
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KmemTunables,
    testing::Values(
        kmem_case{"defaults", {}, 0, false},
        kmem_case{"no scale", {"vm.kmem_size_scale=0"}, 0xC00000, false},
        kmem_case{"max", {"vm.kmem_size_max=16m"}, 16u << 20, false, 0, 16u << 20},
        kmem_case{"old name", {"kern.vm.kmem.size=20m"}, 20u << 20, true},
        kmem_case{"new name wins", {"vm.kmem_size=24m", "kern.vm.kmem.size=20m"}, 24u << 20, true},
        kmem_case{"malformed", {"vm.kmem_size=lots"}, 0, false},
        kmem_case{"capped", {"vm.kmem_size=3g"}, UINT32_MAX, false},
        // 7290 clusters, as 256 MiB of memory gives: 7290 pages and 12 MiB.
        kmem_case{"clusters", {"vm.kmem_size_scale=0"}, 42442752, false, 7290},
        kmem_case{"clusters above the scale", {}, 0, false, 10000},
        kmem_case{"scale above the clusters", {}, 0, false, 100},
        kmem_case{"clusters clipped", {"vm.kmem_size_max=32m"}, 32u << 20, false, 20000, 32u << 20},
        kmem_case{"tunable over clusters", {"vm.kmem_size=20m"}, 20u << 20, false, 20000}),
    [](const testing::TestParamInfo<kmem_case> &info) {
        std::string name;
        for (const char *p = info.param.label; *p != '\0'; p++) {
            name += *p == ' ' ? '_' : *p;
        }
        return name;
    });

} // namespace
} // namespace torva
