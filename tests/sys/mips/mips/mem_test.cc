// The memory devices' transfers: physical memory (minor 0) through the cached or the uncached
// direct segment, a device on the boot bus seeing single accesses of the request's width, offsets
// at and past 4 GB, kernel virtual memory (minor 1) of mapped and unmapped pages, and a caller's
// bad user buffer.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "hw/machine_fixture.h"
#include "hw/memory.h"
#include "sys/mips/mips/mem.h"
#include "sys/mips/mips/memmap.h"
#include "sys/mips/mips/pmap.h"
#include "sys/sys/conf.h"
#include "sys/sys/uio.h"
#include "tests/sys/boot_harness.h"
#include "tests/sys/mips/mips/bus_device.h"
#include "tests/sys/mips/mips/user_tlb.h"

namespace torva {
namespace {

constexpr int K_EFAULT = 14;

using test::access;
using test::attach_device;
using test::DEV_PA;
using test::regs;


cdev mem_dev(uint32_t minornr)
{
    cdev d{};
    d.si_drv0 = minornr;
    return d;
}

// One request of one kernel vector at offset.
int kernel_rw(uint32_t minornr, int64_t offset, void *buf, size_t len, uio_rw dir,
              int32_t *resid = nullptr)
{
    cdev d = mem_dev(minornr);
    iovec seg{buf, len};
    uio u{&seg, 1, offset, static_cast<int32_t>(len), UIO_SYSSPACE, dir, nullptr};
    int error = memrw(&d, &u, 0);
    if (resid != nullptr) {
        *resid = u.uio_resid;
    }
    return error;
}

TEST(MemDevice, BootBusRegistersSeeOneAccessOfTheRequestWidth)
{
    boottest::boot_through_startup(boottest::test_board(1), [] {
        attach_device();
        alignas(8) uint8_t buf[16];
        struct rw_case {
            uint32_t offset;
            size_t len;
            size_t buffer_skew; // the caller's buffer this far from 8-byte alignment
            std::vector<access> expected;
        } cases[] = {
            {0x10, 4, 0, {{false, 0x10, 4}}},
            {0x10, 8, 0, {{false, 0x10, 8}}},
            {0x12, 2, 0, {{false, 0x12, 2}}},
            {0x10, 3, 0, {{false, 0x10, 1}, {false, 0x11, 1}, {false, 0x12, 1}}},
            // A register not aligned to the width, or a buffer that is not: byte by byte.
            {0x11, 4, 0, {{false, 0x11, 1}, {false, 0x12, 1}, {false, 0x13, 1}, {false, 0x14, 1}}},
            {0x10, 4, 1, {{false, 0x10, 1}, {false, 0x11, 1}, {false, 0x12, 1}, {false, 0x13, 1}}},
        };
        for (const rw_case &c : cases) {
            regs.log.clear();
            std::memset(buf, 0, sizeof(buf));
            ASSERT_EQ(kernel_rw(0, DEV_PA + c.offset, buf + c.buffer_skew, c.len, UIO_READ), 0);
            EXPECT_EQ(regs.log, c.expected) << "offset " << c.offset << " length " << c.len;
            EXPECT_EQ(std::memcmp(buf + c.buffer_skew, regs.bytes + c.offset, c.len), 0);
        }

        // A write of an aligned word is one 32-bit store.
        regs.log.clear();
        alignas(4) uint8_t word[4] = {1, 2, 3, 4};
        ASSERT_EQ(kernel_rw(0, DEV_PA + 0x20, word, 4, UIO_WRITE), 0);
        EXPECT_EQ(regs.log, (std::vector<access>{{true, 0x20, 4}}));
        EXPECT_EQ(std::memcmp(regs.bytes + 0x20, word, 4), 0);
    });
}

TEST(MemDevice, PhysicalOffsetsAreCheckedWhole)
{
    boottest::boot_through_startup(boottest::test_board(1), [] {
        attach_device();
        // Cacheable memory moves through the cached segment.
        uint8_t *dram = static_cast<uint8_t *>(hw::phys_to_host(0x100000));
        for (int i = 0; i < 16; i++) {
            dram[i] = static_cast<uint8_t>(0x30 + i);
        }
        uint8_t buf[16] = {};
        ASSERT_EQ(kernel_rw(0, 0x100000, buf, sizeof(buf), UIO_READ), 0);
        EXPECT_EQ(std::memcmp(buf, dram, sizeof(buf)), 0);
        EXPECT_TRUE(regs.log.empty());

        uint64_t mem_end = uint64_t{physmem} * 4096;
        ASSERT_GE(mem_end, 0x20000000u) << "the test board has 512 MB";
        struct offset_case {
            int64_t offset;
            size_t len;
            int error;
        } cases[] = {
            // Past 4 GB the low 32 bits would name readable memory (and the device).
            {0x100000000 + 0x100000, 4, K_EFAULT},
            {0x100000000 + DEV_PA, 4, K_EFAULT},
            {0xfffffffc, 4, K_EFAULT},
            {0xffffffff, 2, K_EFAULT},
            {-4, 4, K_EFAULT},
            // The last word the direct segments reach, and one that reaches past them.
            {0x1ffffffc, 4, 0},
            {0x1ffffffe, 4, K_EFAULT},
        };
        for (const offset_case &c : cases) {
            regs.log.clear();
            alignas(4) uint8_t out[8];
            std::memset(out, 0x5a, sizeof(out));
            int32_t resid = -1;
            EXPECT_EQ(kernel_rw(0, c.offset, out, c.len, UIO_READ, &resid), c.error)
                << std::hex << c.offset;
            if (c.error != 0) {
                EXPECT_EQ(resid, static_cast<int32_t>(c.len));
                EXPECT_EQ(out[0], 0x5a);
                EXPECT_TRUE(regs.log.empty());
            }
        }

        cdev phys_dev = mem_dev(0);
        cdev kmem_dev = mem_dev(1);
        uint64_t pa = 0;
        EXPECT_EQ(memmmap(&phys_dev, 0x1d000000, &pa, 0), 0);
        EXPECT_EQ(pa, 0x1d000000u);
        EXPECT_EQ(memmmap(&kmem_dev, 0x1000, &pa, 0), -1);
    });
}

TEST(MemDevice, KernelMemoryOfUnmappedPagesFails)
{
    boottest::boot_through_startup(boottest::test_board(1), [] {
        // A mapped kernel-segment page followed by an unmapped one.
        uint32_t mapped = 0;
        for (uint32_t va = hw::KSEG2_BASE; va < 0xe0000000; va += 4096) {
            if (pmap_kextract(va) != 0 && pmap_kextract(va + 4096) == 0) {
                mapped = va;
                break;
            }
        }
        ASSERT_NE(mapped, 0u);
        auto *kernel_page = static_cast<uint8_t *>(hw::kva_to_host(mapped));
        uint8_t buf[16] = {};
        ASSERT_EQ(kernel_rw(1, mapped + 4096 - 16, buf, 16, UIO_READ), 0);
        EXPECT_EQ(std::memcmp(buf, kernel_page + 4096 - 16, 16), 0);

        uint8_t *low = static_cast<uint8_t *>(hw::kva_to_host(hw::KSEG0_BASE + 0x100000));
        std::memset(low, 0x77, 16);
        ASSERT_EQ(kernel_rw(1, hw::KSEG0_BASE + 0x100000, buf, 16, UIO_READ), 0);
        EXPECT_EQ(buf[15], 0x77);

        struct bad_case {
            int64_t offset;
            size_t len;
        } cases[] = {
            {mapped + 4096, 4},                // the unmapped page
            {mapped + 4096 - 8, 16},           // running into it
            {hw::KSEG_MAP_LIMIT, 4},           // the core-local scratch memory
            {0xfffffffc, 4},
            {0x00400000, 4},                   // user space
            {0x100000000 + hw::KSEG0_BASE, 4}, // past 4 GB
        };
        for (const bad_case &c : cases) {
            EXPECT_EQ(kernel_rw(1, c.offset, buf, c.len, UIO_READ), K_EFAULT) << std::hex << c.offset;
        }
    });
}

// A user buffer the caller cannot reach gives EFAULT on each path.
test::kernel_cpu cpu0;
constexpr uint32_t VA_RW = 0x00400000;
constexpr uint32_t VA_BAD = 0x00402000;

TEST(MemDevice, BadUserBufferFailsCleanly)
{
    hwtest::run_on_machine(1, [] {
        test::start_with_empty_tlb(cpu0);
        tlb_record rw{0, VA_RW, test::lo(0x100000, test::PTE_DV), test::lo(0x101000, test::PTE_DV)};
        tlb_record bad{0, VA_BAD, test::lo(0x102000, test::PTE_INVALID),
                       test::lo(0x103000, test::PTE_INVALID)};
        R4K_TLBWriteIndexed(10, &rw);
        R4K_TLBWriteIndexed(11, &bad);
        // The memory layout start-up would give a 512 MB board.
        physmem = 0x20000;
        sdram_addr_end = 0x10000000;
        octeon_dram_above_512_start = 0x20000000;
        attach_device();
        std::memset(test::phys(0x200000), 0x42, 64);

        struct user_case {
            uint32_t minornr;
            int64_t offset;
            size_t len;
        } cases[] = {
            {0, 0x200000, 64},        // cached memory
            {0, DEV_PA + 0x10, 4},    // one device access
            {0, DEV_PA + 0x10, 3},    // byte by byte
            {1, 0x80200000, 64},      // kernel memory
        };
        for (const user_case &c : cases) {
            cdev d = mem_dev(c.minornr);
            for (uio_rw dir : {UIO_READ, UIO_WRITE}) {
                iovec good{test::uaddr(VA_RW + 0x100), c.len};
                uio ok{&good, 1, c.offset, static_cast<int32_t>(c.len), UIO_USERSPACE, dir,
                       &cpu0.td};
                EXPECT_EQ(memrw(&d, &ok, 0), 0) << c.minornr << " " << std::hex << c.offset;
                iovec seg{test::uaddr(VA_BAD + 0x100), c.len};
                uio u{&seg, 1, c.offset, static_cast<int32_t>(c.len), UIO_USERSPACE, dir, &cpu0.td};
                EXPECT_EQ(memrw(&d, &u, 0), K_EFAULT) << c.minornr << " " << std::hex << c.offset;
                EXPECT_EQ(u.uio_resid, static_cast<int32_t>(c.len));
            }
        }
        EXPECT_EQ(std::memcmp(test::phys(0x100100), test::phys(0x200000), 64), 0);
    });
}

} // namespace
} // namespace torva
