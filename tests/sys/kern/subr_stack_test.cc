// Call-stack records: the bounded append and the printing with names from the kernel linker's
// symbol look-ups, over the booted kernel's own file.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "hw/image.h"
#include "sys/sys/sbuf.h"
#include "sys/sys/stack.h"
#include "tests/sys/boot_harness.h"

namespace torva {
namespace {

std::string sbuf_text(const stack &st)
{
    sbuf sb;
    char buf[2048];
    sbuf_new(&sb, buf, sizeof(buf), SBUF_FIXEDLEN);
    stack_sbuf_print(&sb, &st);
    sbuf_finish(&sb);
    std::string text(sbuf_data(&sb));
    sbuf_delete(&sb);
    return text;
}

std::string hex(uint32_t v)
{
    char b[16];
    std::snprintf(b, sizeof(b), "0x%x", v);
    return b;
}

TEST(StackRecord, PutStopsAtTheLimitLeavingTheRecordUnchanged)
{
    stack st;
    stack_zero(&st);
    for (uint32_t i = 0; i < STACK_MAX; i++) {
        ASSERT_EQ(stack_put(&st, 0x80100000 + 4 * i), 0) << i;
    }
    stack before;
    stack_copy(&st, &before);
    EXPECT_EQ(stack_put(&st, 0x80200000), -1);
    EXPECT_EQ(std::memcmp(&st, &before, sizeof(st)), 0);
    EXPECT_EQ(st.depth, STACK_MAX);
    EXPECT_EQ(st.pcs[STACK_MAX - 1], 0x80100000u + 4 * (STACK_MAX - 1));

    stack_zero(&st);
    EXPECT_EQ(st.depth, 0);
    EXPECT_EQ(st.pcs[0], 0u);
}

TEST(StackRecord, PrintsNamesAndOffsetsFromTheKernelSymbols)
{
    boottest::boot_through_startup(boottest::test_board(1), [] {
        stack st;
        stack_zero(&st);
        EXPECT_EQ(sbuf_text(st), "") << "an empty record prints nothing";

        uint32_t named = hw::image_kva(reinterpret_cast<const void *>(&stack_put));
        struct entry {
            uint32_t pc;
            std::string line;
        } entries[] = {
            {named + 0x10, "#0 " + hex(named + 0x10) + " at stack_put+0x10\n"},
            // Direct-mapped memory, and the mapped segment past every kernel file: no symbol.
            {0x80123456, "#1 0x80123456 at Unknown func+0\n"},
            {0xc0001000, "#2 0xc0001000 at Unknown func+0\n"},
        };
        std::string expected;
        for (const entry &e : entries) {
            ASSERT_EQ(stack_put(&st, e.pc), 0);
            expected += e.line;
        }
        EXPECT_EQ(sbuf_text(st), expected);
    });
}

} // namespace
} // namespace torva
