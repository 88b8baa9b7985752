// Minidumps: the page tables of the kernel segments, the pages they map, the headers' sizes
// against what was written, live minidumps sizing their file.
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <string>

#include "hw/uart.h"
#include "sys/mips/mips/dump_machdep.h"
#include "sys/mips/mips/memmap.h"
#include "sys/mips/mips/pmap.h"
#include "sys/sys/kerneldump.h"
#include "sys/sys/msgbuf.h"
#include "sys/sys/systm.h"
#include "sys/vm/vm_kern.h"
#include "sys/vm/vm_page.h"
#include "tests/sys/mips/mips/dump_test_util.h"

namespace {

using namespace torva;
using namespace dumptest;

constexpr uint64_t MB = 1ull << 20;

// The minidump of a live system, as the file shows it.
struct minidump_view {
    uint64_t dumplength = 0;
    uint32_t msgbufsize = 0, bitmapsize = 0, ptesize = 0, kernstart = 0, kernend = 0;
    uint64_t pages = 0; // bits set in the bitmap
    uint64_t trailer = 0;
};

// Reads a live minidump (written from the start of the file).
minidump_view parse(const std::vector<uint8_t> &f)
{
    minidump_view v;
    EXPECT_GE(f.size(), 512u + 4096u);
    if (f.size() < 512 + 4096) {
        return v;
    }
    EXPECT_STREQ(reinterpret_cast<const char *>(f.data()), "Nimbrel Kernel Dump");
    EXPECT_STREQ(reinterpret_cast<const char *>(f.data() + 316), "Torva Live Dump");
    v.dumplength = be64_at(f.data() + 40);
    const uint8_t *h = f.data() + 512;
    EXPECT_STREQ(reinterpret_cast<const char *>(h), "minidump TORVA/mips");
    EXPECT_EQ(be32_at(h + 24), 1u);
    EXPECT_EQ(be32_at(h + 44), 0xc0000000u);
    v.msgbufsize = be32_at(h + 32);
    v.bitmapsize = be32_at(h + 36);
    v.ptesize = be32_at(h + 40);
    v.kernstart = be32_at(h + 48);
    v.kernend = be32_at(h + 52);
    auto page = [](uint64_t n) { return (n + 4095) & ~uint64_t{4095}; };
    uint64_t bitmap_at = 512 + 4096 + page(v.msgbufsize);
    EXPECT_LE(bitmap_at + v.bitmapsize, f.size());
    if (bitmap_at + v.bitmapsize > f.size()) {
        return v;
    }
    for (uint32_t i = 0; i < v.bitmapsize; i++) {
        v.pages += static_cast<uint64_t>(std::popcount(f[bitmap_at + i]));
    }
    v.trailer = 512 + v.dumplength;
    return v;
}

struct vm_end_case {
    uint32_t vm_end;
    uint32_t pt_pages;
};

class MinidumpTest : public ::testing::TestWithParam<vm_end_case> {};

TEST_P(MinidumpTest, PageTablesPagesAndSizes)
{
    const vm_end_case c = GetParam();
    {
        medium disk(MB);
        uint32_t mapped_va = 0;
        uint64_t mapped_pa = 0;
        std::vector<uint8_t> pt0(4096);
        ktest::console_capture out;
        run_dumping({}, [&] {
            // Memory the VM manages is dumpable; the kernel starts above the board's low area.
            dump_all_phys_avail();
            uint32_t saved_end = kernel_vm_end;
            freemem_start = 0x10000;
            kern_start = 0x100000;
            kern_end = 0x80180000;
            uint32_t msgva = kmem_alloc(kernel_map, 8192);
            msgbufinit(kva_ptr(msgva), 8192);
            mapped_va = kmem_alloc(kernel_map, 4096);
            mapped_pa = pmap_kextract(mapped_va);
            fill(mapped_pa, 4096);
            std::memcpy(pt0.data(), kernel_segmap[0x300], 4096);

            kernel_vm_end = c.vm_end;
            set_minidump(1);
            dumpsys(get_dumper(), 1);
            set_minidump(0);
            kernel_vm_end = saved_end;
            msgbufp = nullptr;
            msgbufmapped = 0;
            freemem_start = kern_start = kern_end = 0;
        });
        EXPECT_NE(out.text.find("Dump complete"), std::string::npos) << out.text;

        std::vector<uint8_t> f = disk.bytes();
        minidump_view v = parse(f);
        EXPECT_EQ(v.ptesize, c.pt_pages * 4096);
        EXPECT_EQ(v.msgbufsize, 8192u - 28u);
        EXPECT_EQ(v.kernstart, 0x80010000u);
        EXPECT_EQ(v.kernend, 0x80180000u);
        // The size in the headers is what lies between them.
        auto page = [](uint64_t n) { return (n + 4095) & ~uint64_t{4095}; };
        EXPECT_EQ(v.dumplength, 4096 + page(v.msgbufsize) + page(v.bitmapsize) + v.ptesize +
                                    (v.kernend - v.kernstart) + 4096 * v.pages);
        ASSERT_EQ(f.size(), v.dumplength + 0x10400); // the live dump sized its file
        EXPECT_EQ(std::memcmp(f.data(), f.data() + v.trailer, 512), 0);
        for (size_t i = v.trailer + 512; i < f.size(); i++) {
            ASSERT_EQ(f[i], 0) << "written after the trailer at " << i;
        }

        // The first page-table page, in the target's byte order.
        uint64_t pt_at = 512 + 4096 + page(v.msgbufsize) + page(v.bitmapsize);
        for (uint32_t j = 0; j < 1024; j++) {
            uint32_t host;
            std::memcpy(&host, pt0.data() + 4 * j, 4);
            ASSERT_EQ(be32_at(f.data() + pt_at + 4 * j), host) << "entry " << j;
        }

        // A mapped kernel page is dumped, at its rank among the marked frames.
        if (mapped_va < c.vm_end) {
            uint64_t bitmap_at = 512 + 4096 + page(v.msgbufsize);
            uint64_t pfn = mapped_pa >> 12;
            uint32_t word = be32_at(f.data() + bitmap_at + 4 * (pfn >> 5));
            ASSERT_NE(word & (1u << (pfn & 31)), 0u);
            uint64_t rank = 0;
            for (uint64_t q = 0; q < pfn; q++) {
                uint32_t w = be32_at(f.data() + bitmap_at + 4 * (q >> 5));
                rank += (w >> (q & 31)) & 1;
            }
            uint64_t at = pt_at + v.ptesize + 4096 * rank;
            EXPECT_EQ(pattern_mismatch(f.data() + at, mapped_pa, 4096), -1);
        } else {
            EXPECT_EQ(c.pt_pages, 1u) << "the mapped page lies beyond sixteen segments";
        }
    }
}

// A panic with minidumps chosen writes the minidump at the end of the medium: the header, the
// dump of the length it states, and the same header again as the medium's last block.
TEST(MinidumpPanicTest, EndsTheMediumWithTheTrailer)
{
    medium disk(4 * MB);
    EXPECT_DEATH(run_dumping({},
                             [] {
                                 dump_all_phys_avail();
                                 set_minidump(1);
                                 panic("minidump test");
                             }),
                 "minidump test");
    std::vector<uint8_t> f = disk.bytes();
    ASSERT_EQ(f.size(), 4 * MB);
    const uint8_t *trailer = f.data() + f.size() - 512;
    EXPECT_STREQ(reinterpret_cast<const char *>(trailer), "Nimbrel Kernel Dump");
    EXPECT_STREQ(reinterpret_cast<const char *>(trailer + 316), "minidump test");
    uint64_t len = be64_at(trailer + 40);
    ASSERT_LE(len + 1024, f.size());
    const uint8_t *header = f.data() + f.size() - 1024 - len;
    EXPECT_EQ(std::memcmp(header, trailer, 512), 0);
    EXPECT_STREQ(reinterpret_cast<const char *>(header + 512), "minidump TORVA/mips");
    for (const uint8_t *p = f.data(); p < header; p++) {
        ASSERT_EQ(*p, 0) << "written before the header at " << (p - f.data());
    }
}

// Keys typed on the console during a minidump: Control-C aborts it, any other key is answered
// with how to abort and what remains.
TEST(MinidumpConsoleTest, ControlCAborts)
{
    struct {
        const char *typed;
        bool note; // the "how to abort" line
    } cases[] = {{"\x03", false}, {"x\x03", true}};
    medium disk(MB);
    ktest::console_capture out;
    run_dumping({}, [&] {
        dump_all_phys_avail();
        // A kernel region of 1.5 MB: the console is polled several times.
        freemem_start = 0x10000;
        kern_start = 0x100000;
        kern_end = 0x80180000;
        set_minidump(1);
        for (const auto &c : cases) {
            SCOPED_TRACE(c.typed);
            out.text.clear();
            hw::uart_receive(0, c.typed, std::strlen(c.typed));
            dumpsys(get_dumper(), 1);
            EXPECT_NE(out.text.find("\nDump aborted\n"), std::string::npos) << out.text;
            EXPECT_EQ(out.text.find("Dump complete"), std::string::npos) << out.text;
            EXPECT_EQ(out.text.find(" MB remaining) ") != std::string::npos, c.note) << out.text;
        }
        set_minidump(0);
        freemem_start = kern_start = kern_end = 0;
    });
}

INSTANTIATE_TEST_SUITE_P(KernelEnd, MinidumpTest,
                         ::testing::Values(vm_end_case{0xc0400000, 1}, vm_end_case{0xc4000000, 16}));

} // namespace
