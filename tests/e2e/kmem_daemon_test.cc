// The booted kernel runs "vmkmemdaemon": after start-up its passes keep the high-water marks of
// the malloc types, and the kernel memory map's size includes the mbuf clusters' room.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "sys/sys/kmem_limits.h"
#include "sys/sys/malloc.h"
#include "tests/sys/boot_harness.h"

namespace {

using namespace torva;

// The largest high-water mark of any type.
uint32_t largest_mark()
{
    uint32_t largest = 0;
    for (malloc_type *t = kmemstatistics; t != nullptr; t = t->ks_next) {
        uint32_t mark = std::atomic_ref<uint32_t>(t->ks_memuse_highwater).load();
        largest = mark > largest ? mark : largest;
    }
    return largest;
}

TEST(KmemDaemon, RunsAfterStartupAndMarksTheTypesInUse)
{
    uint32_t mark = 0;
    boottest::boot_through_startup(boottest::test_board(1), [&] {
        // The machine runs in virtual time; the daemon's first pass comes within a second of it.
        for (int i = 0; i < 20000 && mark == 0; i++) {
            mark = largest_mark();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    EXPECT_GT(mark, 0u);
    EXPECT_GE(vm_kmem_size, 0xC00000u);
    EXPECT_EQ(vm_mem_mt_max, vm_kmem_size / 10 * 7);
    EXPECT_LE(vm_kmem_map_free, vm_kmem_size);
}

} // namespace
