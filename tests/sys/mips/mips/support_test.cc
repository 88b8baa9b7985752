#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "hw/cp0.h"
#include "hw/csr.h"
#include "hw/machine_fixture.h"
#include "sys/mips/mips/support.h"
#include "sys/mips/mips/tlb.h"
#include "tests/sys/mips/mips/user_tlb.h"

namespace torva {
namespace {

// The system's error numbers (the host's errno macros hide the kernel's names in tests).
constexpr int K_EFAULT = 14;
constexpr int K_ENAMETOOLONG = 63;

using test::lo;
using test::phys;
using test::PTE_CLEAN;
using test::PTE_DV;
using test::PTE_INVALID;
using test::uaddr;

test::kernel_cpu cpu0;

// A machine with a clean TLB, CPU 0's record and thread, and these user mappings (ASID 0):
//   0x00400000/0x00401000  -> 0x100000/0x101000 writable
//   0x00402000             -> 0x102000 read-only (clean); 0x00403000 invalid
//   0x7fffe000/0x7ffff000  -> 0x104000/0x105000 writable (the top of user space)
//   0x20000000 (16 KB pages) -> 0x200000 and 0x300000
constexpr uint32_t VA_RW = 0x00400000;
constexpr uint32_t VA_CLEAN = 0x00402000;
constexpr uint32_t VA_INVALID = 0x00403000;
constexpr uint32_t VA_TOP = 0x7fffe000;
constexpr uint32_t VA_LARGE = 0x20000000;

void setup()
{
    test::start_with_empty_tlb(cpu0);
    tlb_record rw{0, VA_RW, lo(0x100000, PTE_DV), lo(0x101000, PTE_DV)};
    tlb_record ro{0, VA_CLEAN, lo(0x102000, PTE_CLEAN), lo(0x103000, PTE_INVALID)};
    tlb_record top{0, VA_TOP, lo(0x104000, PTE_DV), lo(0x105000, PTE_DV)};
    tlb_record large{0x6000, VA_LARGE, lo(0x200000, PTE_DV), lo(0x300000, PTE_DV)};
    R4K_TLBWriteIndexed(10, &rw);
    R4K_TLBWriteIndexed(11, &ro);
    R4K_TLBWriteIndexed(12, &top);
    R4K_TLBWriteIndexed(13, &large);
    for (uint64_t pa : {0x100000, 0x101000, 0x102000, 0x104000, 0x105000}) {
        std::memset(phys(pa), 0, 4096);
    }
}

TEST(Copy, RangesAtAndPastTheUserLimitFailBeforeAnyByteMoves)
{
    hwtest::run_on_machine(1, [] {
        setup();
        std::memset(phys(0x105000), 'u', 4096);
        struct range_case {
            uint32_t va;
            size_t len;
            int want;
        };
        static constexpr range_case cases[] = {
            {0x7ffffff0, 0x20, K_EFAULT}, // reaches 0x80000000
            {0x7ffffff0, 0x10, 0},        // ends exactly at the limit
            {0x80000000, 1, K_EFAULT},    {0xc0000000, 4, K_EFAULT},
            {0xfffffff0, 0x20, K_EFAULT}, // wraps
            {0x7fffffff, 0, 0},
        };
        for (const range_case &c : cases) {
            char buf[0x20];
            std::memset(buf, 'k', sizeof(buf));
            EXPECT_EQ(copyin(uaddr(c.va), buf, c.len), c.want) << std::hex << c.va;
            if (c.want != 0) {
                EXPECT_EQ(buf[0], 'k') << "no byte may move";
            }
            EXPECT_EQ(copyout(buf, uaddr(c.va), c.len), c.want) << std::hex << c.va;
            EXPECT_EQ(bzero_out(uaddr(c.va), c.len), c.want) << std::hex << c.va;
        }
        EXPECT_EQ(phys(0x105000)[4095], 0) << "the copy that ends at the limit wrote its bytes";
        EXPECT_EQ(cpu0.td_pcb.pcb_onfault, 0);
    });
}

TEST(Copy, CrossesPagesAndLargePages)
{
    hwtest::run_on_machine(1, [] {
        setup();
        char out[64];
        for (size_t i = 0; i < sizeof(out); i++) {
            out[i] = static_cast<char>('A' + i % 26);
        }
        ASSERT_EQ(copyout(out, uaddr(VA_RW + 4096 - 20), sizeof(out)), 0);
        EXPECT_EQ(std::memcmp(phys(0x100000 + 4096 - 20), out, 20), 0);
        EXPECT_EQ(std::memcmp(phys(0x101000), out + 20, 44), 0);
        char in[64] = {};
        ASSERT_EQ(copyin(uaddr(VA_RW + 4096 - 20), in, sizeof(in)), 0);
        EXPECT_EQ(std::memcmp(in, out, sizeof(in)), 0);

        // 16 KB halves: the odd half starts 0x4000 up and maps 0x300000.
        std::memcpy(phys(0x300000 + 0x0ffe), "large", 5); // across a 4 KB boundary
        char big[6] = {};
        ASSERT_EQ(copyin(uaddr(VA_LARGE + 0x4000 + 0x0ffe), big, 5), 0);
        EXPECT_STREQ(big, "large");
        std::memcpy(phys(0x200000 + 0x3ffe), "ab", 2);
        std::memcpy(phys(0x300000), "cd", 2);
        char pair[5] = {};
        ASSERT_EQ(copyin(uaddr(VA_LARGE + 0x3ffe), pair, 4), 0);
        EXPECT_STREQ(pair, "abcd");
    });
}

TEST(Copy, FaultsAreRecoveredThroughTheRecoveryTable)
{
    hwtest::run_on_machine(1, [] {
        setup();
        char buf[16] = {};
        struct fault_case {
            const char *what;
            int (*run)(char *);
        };
        static const fault_case cases[] = {
            {"copyin of an invalid page",
             [](char *b) { return copyin(uaddr(VA_INVALID + 8), b, 4); }},
            {"copyin of a page nothing maps",
             [](char *b) { return copyin(uaddr(0x00500000), b, 4); }},
            {"copyout to a clean page", [](char *b) { return copyout(b, uaddr(VA_CLEAN), 4); }},
            {"copyout running from a good page into an invalid one",
             [](char *b) { return copyout(b, uaddr(VA_INVALID - 2), 4); }},
            {"copyinstr of a page nothing maps",
             [](char *b) { return copyinstr(uaddr(0x00500000), b, 4, nullptr); }},
        };
        for (const fault_case &c : cases) {
            EXPECT_EQ(c.run(buf), K_EFAULT) << c.what;
            EXPECT_EQ(cpu0.td_pcb.pcb_onfault, 0) << c.what;
            // The next access of a good page works.
            EXPECT_EQ(copyin(uaddr(VA_CLEAN), buf, 4), 0) << c.what;
        }
        struct fetch_case {
            const char *what;
            int64_t (*run)();
        };
        static const fetch_case fetches[] = {
            {"fuword32 of an invalid page", [] { return int64_t{fuword32(uaddr(VA_INVALID))}; }},
            {"casuword32 unaligned",
             [] { return int64_t{static_cast<int32_t>(casuword32(uaddr(VA_RW + 2), 0, 1))}; }},
            {"fubyte of a kernel address", [] { return int64_t{fubyte(uaddr(0x80000000))}; }},
            {"subyte to a clean page", [] { return int64_t{subyte(uaddr(VA_CLEAN), 1)}; }},
            {"suword32 to a page nothing maps",
             [] { return int64_t{suword32(uaddr(0x00600000), 1)}; }},
            {"casuword32 on a clean page",
             [] { return int64_t{static_cast<int32_t>(casuword32(uaddr(VA_CLEAN), 0, 1))}; }},
            {"casuptr on an invalid page",
             [] { return int64_t{casuptr(uaddr(VA_INVALID), 0, 1)}; }},
            {"fuswintr of a page nothing maps",
             [] { return int64_t{fuswintr(uaddr(0x00600000))}; }},
        };
        for (const fetch_case &c : fetches) {
            EXPECT_EQ(c.run(), -1) << c.what;
            EXPECT_EQ(fubyte(uaddr(VA_CLEAN)), 0) << c.what;
            EXPECT_EQ(cpu0.td_pcb.pcb_onfault, 0) << c.what;
        }
    });
}

// A user page table: the segment table word of 4 MB region 0x10000000 >> 22 points at a page of
// 1024 entries.
alignas(4096) uint32_t user_ptes[1024];
uint32_t *user_segtab[512];

TEST(Copy, MissingEntryIsRefilledFromThePageTables)
{
    hwtest::run_on_machine(1, [] {
        setup();
        constexpr uint32_t va = 0x10002000;
        std::memset(user_segtab, 0, sizeof(user_segtab));
        std::memset(user_ptes, 0, sizeof(user_ptes));
        user_segtab[va >> 22] = user_ptes;
        user_ptes[2] = lo(0x106000, PTE_DV) | 0x40000000; // a software bit the TLB must not see
        user_ptes[3] = lo(0x107000, PTE_INVALID);
        cpu0.pc.pc_segbase = user_segtab;
        std::memcpy(phys(0x106000 + 16), "paged", 6);
        char buf[6] = {};
        ASSERT_EQ(copyin(uaddr(va + 16), buf, 6), 0);
        EXPECT_STREQ(buf, "paged");
        int slot = R4K_TLBProbe(va);
        ASSERT_GE(slot, 0);
        tlb_record e{};
        R4K_TLBRead(static_cast<unsigned>(slot), &e);
        EXPECT_EQ(e.entrylo0, lo(0x106000, PTE_DV));
        // The odd page's entry is invalid in the page table too: a fault, recovered.
        EXPECT_EQ(copyin(uaddr(va + 4096), buf, 1), K_EFAULT);
        // Once the page table has it, the invalid TLB entry is reloaded in its slot.
        user_ptes[3] = lo(0x107000, PTE_DV);
        phys(0x107000)[0] = 'z';
        EXPECT_EQ(fubyte(uaddr(va + 4096)), 'z');
        EXPECT_EQ(R4K_TLBProbe(va), slot);
        cpu0.pc.pc_segbase = nullptr;
    });
}

TEST(FetchStore, ValuesAreInTheTargetByteOrder)
{
    hwtest::run_on_machine(1, [] {
        setup();
        const uint8_t bytes[] = {0x12, 0x34, 0x56, 0x78, 0x9a};
        std::memcpy(phys(0x100000), bytes, sizeof(bytes));
        EXPECT_EQ(fuword32(uaddr(VA_RW)), 0x12345678);
        EXPECT_EQ(fuword(uaddr(VA_RW)), 0x12345678);
        EXPECT_EQ(fusword(uaddr(VA_RW + 2)), 0x5678);
        EXPECT_EQ(fubyte(uaddr(VA_RW + 4)), 0x9a); // zero-extended
        EXPECT_EQ(suword32(uaddr(VA_RW + 8), static_cast<int32_t>(0xcafef00d)), 0);
        EXPECT_EQ(susword(uaddr(VA_RW + 12), 0xbeef), 0);
        EXPECT_EQ(subyte(uaddr(VA_RW + 14), 0x5a), 0);
        const uint8_t want[] = {0xca, 0xfe, 0xf0, 0x0d, 0xbe, 0xef, 0x5a};
        EXPECT_EQ(std::memcmp(phys(0x100000 + 8), want, sizeof(want)), 0);
        EXPECT_EQ(fuswintr(uaddr(VA_RW + 12)), 0xbeef);
        EXPECT_EQ(suswintr(uaddr(VA_RW + 12), 0x1234), 0);
        EXPECT_EQ(fusword(uaddr(VA_RW + 12)), 0x1234);
        // The last word of a page, and the first of the next (another frame).
        EXPECT_EQ(suword32(uaddr(VA_RW + 4092), 0x01020304), 0);
        EXPECT_EQ(suword32(uaddr(VA_RW + 4096), 0x05060708), 0);
        const uint8_t last[] = {1, 2, 3, 4};
        EXPECT_EQ(std::memcmp(phys(0x100000 + 4092), last, 4), 0);
        EXPECT_EQ(phys(0x101000)[0], 5);
        EXPECT_EQ(fuword32(uaddr(VA_RW + 4092)), 0x01020304);
        EXPECT_EQ(fuword32(uaddr(VA_RW + 4096)), 0x05060708);
    });
}

TEST(CompareAndSwap, ReplacesOnlyAMatchingWord)
{
    hwtest::run_on_machine(1, [] {
        setup();
        ASSERT_EQ(suword32(uaddr(VA_RW), 5), 0);
        EXPECT_EQ(casuword32(uaddr(VA_RW), 7, 9), 0xffffffffu);
        EXPECT_EQ(fuword32(uaddr(VA_RW)), 5);
        EXPECT_EQ(casuword32(uaddr(VA_RW), 5, 9), 5u);
        EXPECT_EQ(fuword32(uaddr(VA_RW)), 9);
        EXPECT_EQ(casuptr(uaddr(VA_RW), 7, 11), 9) << "casuptr returns the value found";
        EXPECT_EQ(fuword32(uaddr(VA_RW)), 9);
        EXPECT_EQ(casuptr(uaddr(VA_RW), 9, 11), 9);
        EXPECT_EQ(fuword32(uaddr(VA_RW)), 11);
    });
}

TEST(Strings, CopystrLimitsAndLengths)
{
    struct str_case {
        const char *src;
        size_t limit;
        int want;
        size_t want_len;
    };
    static constexpr str_case cases[] = {
        {"abcde", 6, 0, 6},
        {"abcde", 5, K_ENAMETOOLONG, 5},
        {"abcde", 0, K_ENAMETOOLONG, 0},
        {"", 1, 0, 1},
        {"abcde", 100, 0, 6},
    };
    for (const str_case &c : cases) {
        char dst[16];
        std::memset(dst, '#', sizeof(dst));
        size_t len = 99;
        EXPECT_EQ(copystr(c.src, dst, c.limit, &len), c.want) << c.src << " " << c.limit;
        EXPECT_EQ(len, c.want_len) << c.src << " " << c.limit;
        EXPECT_EQ(dst[c.want_len], '#') << "nothing beyond the copied bytes";
        EXPECT_EQ(copystr(c.src, dst, c.limit, nullptr), c.want);
    }
}

TEST(Strings, UserStringsFollowCopystrAndStopAtTheUserLimit)
{
    hwtest::run_on_machine(1, [] {
        setup();
        std::memcpy(phys(0x100000 + 4094), "abcde", 6); // across the page pair's halves
        static constexpr struct {
            size_t limit;
            int want;
            size_t want_len;
        } cases[] = {{6, 0, 6}, {5, K_ENAMETOOLONG, 5}, {64, 0, 6}};
        for (const auto &c : cases) {
            char dst[64] = {};
            size_t len = 0;
            EXPECT_EQ(copyinstr(uaddr(VA_RW + 4094), dst, c.limit, &len), c.want) << c.limit;
            EXPECT_EQ(len, c.want_len) << c.limit;
            EXPECT_EQ(std::memcmp(dst, "abcde", c.want_len < 5 ? c.want_len : 5), 0);
        }
        size_t len = 0;
        ASSERT_EQ(copyoutstr("hello", uaddr(VA_RW + 100), 16, &len), 0);
        EXPECT_EQ(len, 6u);
        EXPECT_STREQ(reinterpret_cast<char *>(phys(0x100000 + 100)), "hello");

        // A string without its NUL at the top of user space never reads kernel space.
        std::memset(phys(0x105000), 'x', 4096);
        char dst[64];
        len = 0;
        EXPECT_EQ(copyinstr(uaddr(0x7ffffffc), dst, sizeof(dst), &len), K_EFAULT);
        EXPECT_EQ(len, 4u);
        EXPECT_EQ(cpu0.td_pcb.pcb_onfault, 0);
        EXPECT_EQ(copyinstr(uaddr(0x80000000), dst, sizeof(dst), &len), K_EFAULT);
    });
}

TEST(Atomics, NarrowOperationsChangeOnlyTheirObject)
{
    for (int i = 0; i < 4; i++) {
        alignas(4) uint8_t word[4] = {0x10, 0x20, 0x30, 0xff};
        uint8_t before[4];
        std::memcpy(before, word, 4);
        atomic_add_8(&word[i], 0x01);
        for (int j = 0; j < 4; j++) {
            EXPECT_EQ(word[j], j == i ? static_cast<uint8_t>(before[j] + 1) : before[j]) << i << j;
        }
        atomic_subtract_8(&word[i], 0x02);
        EXPECT_EQ(word[i], static_cast<uint8_t>(before[i] - 1));
    }
    alignas(4) uint16_t halves[2] = {0xffff, 0x1234};
    atomic_add_16(&halves[0], 2); // wraps modulo 2^16
    EXPECT_EQ(halves[0], 1);
    EXPECT_EQ(halves[1], 0x1234);
    atomic_subtract_16(&halves[1], 0x1235);
    EXPECT_EQ(halves[1], 0xffff);
    EXPECT_EQ(halves[0], 1);
    atomic_set_16(&halves[0], 0x8000);
    atomic_clear_16(&halves[1], 0x00ff);
    EXPECT_EQ(halves[0], 0x8001);
    EXPECT_EQ(halves[1], 0xff00);

    uint32_t w = 77;
    EXPECT_EQ(loadandclear(&w), 77u);
    EXPECT_EQ(w, 0u);
    uint64_t d = 0x0123456789abcdefull;
    uint64_t out = 0;
    atomic_load_64(&d, &out);
    EXPECT_EQ(out, d);
    uint64_t in = 0xfedcba9876543210ull;
    atomic_store_64(&d, &in);
    EXPECT_EQ(d, in);
    EXPECT_EQ(atomic_readandclear_64(&d), in);
    EXPECT_EQ(d, 0u);

    uint16_t fill[6] = {};
    fillw(0xabcd, fill + 1, 4);
    EXPECT_EQ(fill[0], 0);
    EXPECT_EQ(fill[1], 0xabcd);
    EXPECT_EQ(fill[4], 0xabcd);
    EXPECT_EQ(fill[5], 0);
}

TEST(Cp0Accessors, CountCompareAndStatus)
{
    hwtest::run_on_machine(1, [] {
        Mips_ClearCount();
        EXPECT_LT(R4K_GetCOUNT(), 10000u);
        R4K_SetCOMPARE(0x12345678);
        EXPECT_EQ(R4K_GetCOMPARE(), 0x12345678u);
        rm7k_SetPerfCount(42);
        EXPECT_EQ(rm7k_GetPerfCount(), 42u);
        mips_cp0_status_write(hw::SR_BEV | 0x0400);
        EXPECT_EQ(mips_cp0_status_read(), hw::SR_BEV | 0x0400u);
        mips_cp0_status_write(0);
    });
}

// A device register that records every value written to it and reads out a sequence.
struct port_model {
    std::vector<uint64_t> written;
    uint64_t next_read = 0;
};
port_model port;
constexpr uint64_t PORT_BASE = 0x0001190000000000ull;
constexpr uint64_t PORT = 0x8000000000000000ull | PORT_BASE; // uncached XKPHYS

void add_port()
{
    port = {};
    hw::csr_register_unit(hw::csr_unit{
        "test port", PORT_BASE, 8,
        [](void *, uint64_t) -> uint64_t { return 0x1100000000000000ull | port.next_read++; },
        [](void *, uint64_t, uint64_t v) { port.written.push_back(v); }, nullptr});
}

TEST(PortTransfers, UnalignedBuffersSendTheItemsOfAnAlignedCopy)
{
    hwtest::run_on_machine(1, [] {
        add_port();
        alignas(8) uint8_t storage[40];
        for (size_t i = 0; i < sizeof(storage); i++) {
            storage[i] = static_cast<uint8_t>(0x30 + i);
        }
        alignas(8) uint8_t aligned[16];
        std::memcpy(aligned, storage + 1, sizeof(aligned));
        using out_fn = void (*)(uint64_t, const void *, size_t);
        struct out_case {
            out_fn fn;
            size_t item;
        };
        const out_case cases[] = {{outsb, 1}, {outsw, 2}, {outsl, 4}};
        for (const out_case &c : cases) {
            size_t count = sizeof(aligned) / c.item;
            port.written.clear();
            c.fn(PORT, aligned, count);
            std::vector<uint64_t> from_aligned = port.written;
            ASSERT_EQ(from_aligned.size(), count);
            port.written.clear();
            c.fn(PORT, storage + 1, count); // odd address
            EXPECT_EQ(port.written, from_aligned) << "item size " << c.item;
            uint64_t first = 0;
            std::memcpy(&first, aligned, c.item);
            EXPECT_EQ(from_aligned[0], first);
        }
        port.written.clear();
        outsw(PORT, storage, 0);
        EXPECT_TRUE(port.written.empty());
    });
}

TEST(PortTransfers, InputFillsUnalignedBuffersItemByItem)
{
    hwtest::run_on_machine(1, [] {
        add_port();
        alignas(8) uint8_t buf[12];
        std::memset(buf, 0xee, sizeof(buf));
        insw(PORT, buf + 1, 3); // reads 0, 1, 2: the low halfword of each
        uint16_t items[3];
        std::memcpy(items, buf + 1, sizeof(items));
        EXPECT_EQ(items[0], 0);
        EXPECT_EQ(items[1], 1);
        EXPECT_EQ(items[2], 2);
        EXPECT_EQ(buf[0], 0xee);
        EXPECT_EQ(buf[7], 0xee) << "nothing past the last item";
        insl(PORT, buf, 0);
        EXPECT_EQ(port.next_read, 3u);
        insb(PORT, buf, 2);
        EXPECT_EQ(buf[0], 3);
        EXPECT_EQ(buf[1], 4);
    });
}

} // namespace
} // namespace torva
