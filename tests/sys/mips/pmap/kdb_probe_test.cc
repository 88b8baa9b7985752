// The debugger's probes of kernel addresses: they ask the kernel page tables (and the kernel
// image's loaded segments) and never fault, so an address nothing maps fails cleanly.
#include <gtest/gtest.h>

#include <cstdint>

#include "hw/image.h"
#include "sys/mips/mips/support.h"
#include "sys/vm/vm_kern.h"
#include "tests/sys/mips/pmap/pmap_test_util.h"

namespace {

using namespace torva;
using namespace pmaptest;
using vmtest::run_booted;

// Kernel data the probes may read and write, and text they may only read.
uint32_t image_word = 0x11223344;
const uint32_t image_constant = 0x55667788;

TEST(KdbProbe, BadaddrAnswersFromThePageTables)
{
    run_booted(1, [] {
        uint32_t va = kmem_alloc_nofault(kernel_map, 2 * PAGE_SIZE);
        vm_page *m = new_page();
        pmap_kenter(va, m->pa);
        uint32_t image = hw::image_kva(&image_word);
        uint32_t text = hw::image_kva(reinterpret_cast<const void *>(&badaddr));
        struct probe_case {
            uint32_t addr;
            int size;
            int want; // 0 readable, 1 not
        };
        const probe_case cases[] = {
            {0x80001000, 4, 0},           {0xa0002002, 2, 0},     {0x9ffffffc, 4, 0},
            {va, 4, 0},                   {va + PAGE_SIZE - 1, 1, 0},
            {va + PAGE_SIZE, 1, 1},       // the second page of the range is not entered
            {va + PAGE_SIZE - 2, 4, 1},   // unaligned for a word
            {va + 1, 2, 1},               {va + 1, 1, 0},
            {va + 2, 3, 1},               // any other size reads a word
            {0xc0000000u + 0x3ff000u, 4, 1}, // nothing there
            {0xfffff000u, 4, 1},          // the per-CPU scratch page is never mapped
            {image, 4, 0},                {text, 4, 0},
            {hw::image_kva_end(), 1, 1},  // past the image
            {0x00400000, 4, 1},           // user space with no address space
        };
        for (const probe_case &c : cases) {
            EXPECT_EQ(badaddr(c.addr, c.size), c.want) << std::hex << c.addr << " size " << c.size;
        }
        pmap_kremove(va);
        EXPECT_EQ(badaddr(va, 4), 1) << "removed";
    });
}

TEST(KdbProbe, PeekAndPokeReachMappedWordsAndLeaveEverythingElseAlone)
{
    run_booted(1, [] {
        uint32_t va = kmem_alloc_nofault(kernel_map, PAGE_SIZE);
        vm_page *m = new_page();
        pmap_kenter(va, m->pa);
        auto *page = static_cast<uint8_t *>(hw::phys_to_host(m->pa));
        const uint32_t value = 0xa1b2c3d4;
        __builtin_memcpy(page + 8, &value, 4);
        __builtin_memcpy(page + 21, &value, 4);
        EXPECT_EQ(kdbpeek(va + 8), value);
        EXPECT_EQ(kdbpeek(va + 21), value) << "unaligned";
        EXPECT_EQ(kdbpeek(0x80000000u + static_cast<uint32_t>(m->pa) + 8), value)
            << "the direct segment shows the same page";
        kdbpoke(va + 33, 0x01020304);
        uint32_t back = 0;
        __builtin_memcpy(&back, page + 33, 4);
        EXPECT_EQ(back, 0x01020304u);

        EXPECT_EQ(kdbpeek(hw::image_kva(&image_word)), 0x11223344u);
        kdbpoke(hw::image_kva(&image_word), 0x99);
        EXPECT_EQ(image_word, 0x99u);
        image_word = 0x11223344;

        // Unmapped, read-only and wrapping addresses: nothing is read or written, nothing faults.
        pmap_kremove(va);
        EXPECT_EQ(kdbpeek(va + 8), 0u);
        kdbpoke(va + 8, 0);
        __builtin_memcpy(&back, page + 8, 4);
        EXPECT_EQ(back, value);
        kdbpoke(hw::image_kva(&image_constant), 0);
        kdbpoke(hw::image_kva(reinterpret_cast<const void *>(&kdbpoke)), 0);
        EXPECT_EQ(image_constant, 0x55667788u);
        EXPECT_EQ(kdbpeek(0xfffffffe), 0u);
        EXPECT_EQ(kdbpeek(hw::image_kva_end() - 2), 0u);
    });
}

} // namespace
