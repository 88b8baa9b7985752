#include <gtest/gtest.h>

#include <string>

#include "hw/ciu.h"
#include "hw/console.h"
#include "hw/cp0.h"
#include "hw/cpu.h"
#include "hw/csr.h"
#include "hw/machine_fixture.h"
#include "hw/uart.h"

namespace {

constexpr uint64_t XKPHYS_IO = 0x8000000000000000ull;

std::string captured;

void capture(const char *s, size_t n, void *)
{
    captured.append(s, n);
}

TEST(Uart, Uart0TransmitsToTheConsole)
{
    hwtest::run_on_machine(1, [] {
        captured.clear();
        hw::console_set_capture(capture, nullptr);
        for (char ch : std::string("boot\r\n")) {
            // Poll as the early output does: transmitter ready, then the byte.
            EXPECT_NE(hw::csr_read64(XKPHYS_IO | (hw::uart_base(0) + hw::UART_LSR)) &
                          hw::UART_LSR_THRE,
                      0u);
            EXPECT_NE(hw::csr_read64(XKPHYS_IO | (hw::uart_base(0) + hw::UART_USR)) &
                          hw::UART_USR_TFNF,
                      0u);
            hw::csr_write64(XKPHYS_IO | (hw::uart_base(0) + hw::UART_THR),
                            static_cast<unsigned char>(ch));
        }
        hw::csr_write64(hw::uart_base(1) + hw::UART_THR, 'x'); // UART 1 is not the console
        hw::console_set_capture(nullptr, nullptr);
        EXPECT_EQ(captured, "boot\r\n");
        // Line settings are kept.
        hw::csr_write64(hw::uart_base(0) + hw::UART_LCR, 0x83);
        hw::csr_write64(hw::uart_base(0) + hw::UART_DLL, 0x45);
        EXPECT_EQ(hw::csr_read64(hw::uart_base(0) + hw::UART_LCR), 0x83u);
        EXPECT_EQ(hw::csr_read64(hw::uart_base(0) + hw::UART_DLL), 0x45u);
        EXPECT_NE(hw::csr_read64(hw::uart_base(0) + hw::UART_LSR) & hw::UART_LSR_TEMT, 0u);
    });
}

TEST(Csr, OtherRegistersKeepWhatWasWritten)
{
    hwtest::run_on_machine(1, [] {
        const uint64_t bist = 0x00011800000000f8ull;
        EXPECT_EQ(hw::csr_read64(XKPHYS_IO | bist), 0u);
        hw::csr_write64(0x0001180000001600ull, 0x123456789abcdef0ull);
        EXPECT_EQ(hw::csr_read64(XKPHYS_IO | 0x0001180000001600ull), 0x123456789abcdef0ull);
        // The cache attribute of the XKPHYS address does not matter.
        EXPECT_EQ(hw::csr_read64(0x9800000000000000ull | 0x0001180000001600ull),
                  0x123456789abcdef0ull);
        EXPECT_EQ(hw::csr_physical(0x8001070000000700ull), 0x0001070000000700ull);
    });
}

TEST(CsrDeathTest, OnlyTheIoSpaceHasRegisters)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(hwtest::run_on_machine(1, [] { (void)hw::csr_read64(0x8000000000001000ull); }),
                 "not in the I/O space");
    EXPECT_DEATH(hwtest::run_on_machine(1, [] { (void)hw::csr_read64(0x0001070000000004ull); }),
                 "unaligned");
}

TEST(Ciu, MailboxSetClearAndSummary)
{
    hwtest::run_on_machine(4, [] {
        EXPECT_EQ(hw::csr_read64(hw::CIU_FUSE), 0xfu);
        hw::csr_write64(hw::ciu_mbox_set(2), 0x3);
        hw::csr_write64(hw::ciu_mbox_set(2), 0x10000);
        EXPECT_EQ(hw::csr_read64(hw::ciu_mbox_clr(2)), 0x10003u);
        EXPECT_EQ(hw::csr_read64(hw::ciu_mbox_set(2)), 0x10003u);
        // Both summary bits show on the core's lines; other cores see nothing.
        EXPECT_EQ(hw::csr_read64(hw::ciu_int_sum0(5)) & hw::CIU_SUM0_MBOX, hw::CIU_SUM0_MBOX);
        EXPECT_EQ(hw::csr_read64(hw::ciu_int_sum0(4)) & hw::CIU_SUM0_MBOX, hw::CIU_SUM0_MBOX);
        EXPECT_EQ(hw::csr_read64(hw::ciu_int_sum0(3)) & hw::CIU_SUM0_MBOX, 0u);
        hw::csr_write64(hw::ciu_mbox_clr(2), 0x3);
        EXPECT_EQ(hw::csr_read64(hw::ciu_int_sum0(5)) & hw::CIU_SUM0_MBOX, 1ull << 33);
        hw::csr_write64(hw::ciu_mbox_clr(2), 0xffffffff);
        EXPECT_EQ(hw::csr_read64(hw::ciu_mbox_clr(2)), 0u);
        // Enables read back.
        hw::csr_write64(hw::ciu_int_en0(5), hw::CIU_SUM0_MBOX);
        hw::csr_write64(hw::ciu_int_en1(5), 0x40);
        EXPECT_EQ(hw::csr_read64(hw::ciu_int_en0(5)), hw::CIU_SUM0_MBOX);
        EXPECT_EQ(hw::csr_read64(hw::ciu_int_en1(5)), 0x40u);
    });
}

TEST(Ciu, EnabledSummaryBitDrivesTheCoresLine)
{
    hwtest::run_on_machine(2, [] {
        // UART 0's summary bit routed to core 1's IP2 only.
        hw::csr_write64(hw::ciu_int_en0(2), 1ull << 34);
        hw::ciu_set_sum0_source(34, true);
        EXPECT_EQ(hw::mfc0(hw::CP0_CAUSE) & 0x0c00, 0u); // core 0: not enabled
        ASSERT_TRUE(hw::cpu_start(
            1, [](void *) { EXPECT_EQ(hw::mfc0(hw::CP0_CAUSE) & 0x0c00, 0x0400u); }, nullptr));
        while (hw::cpu_busy(1)) {
            hw::spin_wait();
        }
        hw::ciu_set_sum0_source(34, false);
        ASSERT_TRUE(hw::cpu_start(
            1, [](void *) { EXPECT_EQ(hw::mfc0(hw::CP0_CAUSE) & 0x0c00, 0u); }, nullptr));
        while (hw::cpu_busy(1)) {
            hw::spin_wait();
        }
    });
}

} // namespace
