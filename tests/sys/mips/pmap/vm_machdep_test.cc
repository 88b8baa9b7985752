// Send-file buffers, copies between physical pages and an I/O description, the physical-address
// tests and the FIPS clean-up.
#include <gtest/gtest.h>

#include <cstring>

#include "sys/kern/subr_param.h"
#include "sys/sys/sf_buf.h"
#include "sys/sys/systm.h"
#include "sys/sys/uio.h"
#include "sys/vm/vm_kern.h"
#include "tests/sys/mips/pmap/pmap_test_util.h"

namespace {

using namespace torva;
using namespace pmaptest;
using vmtest::run_booted;

constexpr int K_EFAULT = 14;

TEST(SendFileBuffers, SharedPerPageAndReusedWithTheirMapping)
{
    run_booted(1, [] {
        sf_buf_init(nullptr);
        EXPECT_EQ(nsfbufs, 512 + 16 * maxusers);
        vm_page *m = new_page();
        vm_page *other = new_page();
        sf_buf *a = sf_buf_alloc(m, 0);
        sf_buf *b = sf_buf_alloc(m, 0);
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(a, b) << "one buffer per page";
        EXPECT_EQ(a->ref_count, 2);
        EXPECT_EQ(nsfbufsused, 1);
        EXPECT_EQ(pmap_kextract(sf_buf_kva(a)), m->pa);
        std::memcpy(phys(m->pa), "page", 4);
        EXPECT_EQ(std::memcmp(kva_ptr(sf_buf_kva(a)), "page", 4), 0);
        sf_buf_free(a);
        sf_buf_free(b);
        EXPECT_EQ(nsfbufsused, 0);
        EXPECT_EQ(nsfbufspeak, 1);
        // Free, it keeps its mapping; the page finds it again though other buffers come first
        // on the free list.
        EXPECT_EQ(pmap_kextract(sf_buf_kva(a)), m->pa);
        sf_buf *c = sf_buf_alloc(m, 0);
        EXPECT_EQ(c, a);
        sf_buf *d = sf_buf_alloc(other, 0);
        EXPECT_NE(d, a);
        EXPECT_EQ(pmap_kextract(sf_buf_kva(d)), other->pa);
        EXPECT_EQ(nsfbufspeak, 2);
        sf_buf_free(c);
        sf_buf_free(d);
    });
}

TEST(SendFileBuffers, AnEmptyPoolRefusesAtOnceWithoutWaiting)
{
    run_booted(1, [] {
        sf_buf_init(nullptr);
        static sf_buf *held[2048];
        ASSERT_LE(nsfbufs, 2048);
        for (int i = 0; i < nsfbufs; i++) {
            held[i] = sf_buf_alloc(new_page(), SFB_NOWAIT);
            ASSERT_NE(held[i], nullptr) << i;
        }
        vm_page *m = new_page();
        EXPECT_EQ(sf_buf_alloc(m, SFB_NOWAIT), nullptr);
        // A page already mapped is still found.
        EXPECT_EQ(sf_buf_alloc(sf_buf_page(held[3]), SFB_NOWAIT), held[3]);
        sf_buf_free(held[3]);
        sf_buf_free(held[7]);
        sf_buf *again = sf_buf_alloc(m, SFB_NOWAIT);
        EXPECT_EQ(again, held[7]) << "the freed buffer is remapped for the new page";
        EXPECT_EQ(pmap_kextract(sf_buf_kva(again)), m->pa);
        EXPECT_EQ(nsfbufspeak, nsfbufs);
    });
}

TEST(SendFileBuffersDeathTest, APoolThatCannotBeMadeStopsStartUp)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // No kernel address space is left for the pool.
    EXPECT_DEATH(run_booted(1,
                            [] {
                                for (uint32_t size = 0x10000000; size >= PAGE_SIZE;) {
                                    if (kmem_alloc_nofault(kernel_map, size) == 0) {
                                        size /= 2;
                                    }
                                }
                                sf_buf_init(nullptr);
                            }),
                 "sf_buf_init: no kernel address space for [0-9]+ send-file buffers");
}

TEST(UiomoveFromPhys, AcrossPagesAndSegmentsStoppingAtAFault)
{
    run_booted(1, [] {
        sf_buf_init(nullptr);
        vm_page *ma[2] = {new_page(), new_page()};
        std::memset(phys(ma[0]->pa), 'a', PAGE_SIZE);
        std::memset(phys(ma[1]->pa), 'b', PAGE_SIZE);

        // Kernel segments, reading across the page boundary.
        char out[24] = {};
        iovec kv[2] = {{out, 10}, {out + 10, 14}};
        uio k{kv, 2, 0, 24, UIO_SYSSPACE, UIO_READ, nullptr};
        EXPECT_EQ(uiomove_fromphys(ma, PAGE_SIZE - 12, 24, &k), 0);
        EXPECT_EQ(std::memcmp(out, "aaaaaaaaaaaabbbbbbbbbbbb", 24), 0);
        EXPECT_EQ(k.uio_resid, 0);
        EXPECT_EQ(k.uio_offset, 24);
        // Writing from the kernel into the pages.
        char in[8] = {'1', '2', '3', '4', '5', '6', '7', '8'};
        iovec wv{in, 8};
        uio w{&wv, 1, 0, 8, UIO_SYSSPACE, UIO_WRITE, nullptr};
        EXPECT_EQ(uiomove_fromphys(ma, PAGE_SIZE - 4, 8, &w), 0);
        EXPECT_EQ(std::memcmp(phys(ma[0]->pa) + PAGE_SIZE - 4, "1234", 4), 0);
        EXPECT_EQ(std::memcmp(phys(ma[1]->pa), "5678", 4), 0);

        // User segments: the first lands in a mapped page, the second in none.
        space s;
        s.make_current();
        vm_page *user = new_page();
        vm_page_dirty(user);
        pmap_enter(s.pm(), 0x00400000, user, VM_PROT_READ | VM_PROT_WRITE, 0);
        iovec uv[2] = {{uaddr(0x00400ff0), 16}, {uaddr(0x00500000), 16}};
        uio u{uv, 2, 100, 32, UIO_USERSPACE, UIO_READ, nullptr};
        EXPECT_EQ(uiomove_fromphys(ma, 8, 32, &u), K_EFAULT);
        EXPECT_EQ(std::memcmp(phys(user->pa) + 0xff0, "aaaaaaaaaaaaaaaa", 16), 0);
        EXPECT_EQ(u.uio_resid, 16) << "advanced up to the failing piece";
        EXPECT_EQ(u.uio_offset, 116);
        EXPECT_EQ(nsfbufsused, 0) << "the buffer of the failing piece was released";
        s.release();
    });
}

TEST(PhysicalAddresses, MemoryHoleAndSecondQuarterGigabyte)
{
    run_booted(1, [] {
        // The standard layout of a board: the second 256 MB of DRAM seen at 0x410000000.
        octeon_dram_second_256_shift = 0x400000000ull;
        struct pa_case {
            uint64_t sdram_end;
            uint64_t pa;
            int memory;
            int cacheable;
        };
        static constexpr pa_case cases[] = {
            {0x20000000, 0x00000000, 1, 1},
            {0x20000000, 0x0fffffff, 1, 1},
            {0x20000000, 0x18000000, 0, 0}, // the I/O hole
            {0x20000000, 0x1fc00000, 0, 1}, // the boot flash window
            {0x20000000, 0x1fd00000, 0, 0},
            {0x20000000, 0x410000000, 1, 1},
            {0x20000000, 0x41fffffff, 1, 1},
            {0x10000000, 0x410000000, 0, 0}, // a 256 MB board has no second quarter
            {0x40000000, 0x20000000, 1, 1},  // above 512 MB on a 1 GB board
            {0x40000000, 0x40000000, 0, 0},
        };
        for (const pa_case &c : cases) {
            sdram_addr_end = c.sdram_end;
            EXPECT_EQ(is_physical_memory(c.pa), c.memory) << std::hex << c.pa;
            EXPECT_EQ(is_cacheable_mem(c.pa), c.cacheable) << std::hex << c.pa;
        }
    });
}

TEST(FipsClear, ZeroesThePagesAndReports)
{
    run_booted(1, [] {
        vmtest::console_capture cap;
        vm_page *m = new_page();
        std::memset(phys(m->pa), 0xaa, PAGE_SIZE);
        // Only the pages up to this one.
        Maxmem = static_cast<uint32_t>(m->pa / PAGE_SIZE) + 1;
        uint32_t beyond = static_cast<uint32_t>(m->pa) + PAGE_SIZE;
        phys(beyond)[0] = 0x55;
        fips_clear_memory();
        for (uint32_t i = 0; i < PAGE_SIZE; i++) {
            ASSERT_EQ(phys(m->pa)[i], 0) << i;
        }
        EXPECT_EQ(phys(beyond)[0], 0x55);
        EXPECT_EQ(cap.text, "cleaning paged memory\ndone\ncleaning btlb memory\ndone\n");
    });
}

} // namespace
