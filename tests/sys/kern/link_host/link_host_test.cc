// A module built for the host, preloaded by the boot loader: after start-up it is a kernel file
// at a made-up kernel address after the kernel image, depending on the kernel; its module is
// registered with its version, its load event and start-up routine ran once, its sysctl is in
// the tree; the kernel's own file answers for the kernel's symbols. Inspected from a host thread
// once start-up has ended, with the debugger's lock-free lookups.
#include <gtest/gtest.h>

#include <string>

#include "hw/image.h"
#include "sys/kern/sys_crvnsys.h"
#include "sys/sys/linker.h"
#include "sys/sys/module.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/sysent.h"
#include "tests/sys/boot_harness.h"

namespace torva {
namespace {

int32_t *symbol_address(const char *name)
{
    c_linker_sym_t sym = nullptr;
    linker_symval_t values{};
    if (linker_ddb_lookup(name, &sym) != 0 || linker_ddb_symbol_values(sym, &values) != 0) {
        return nullptr;
    }
    return reinterpret_cast<int32_t *>(values.value);
}

TEST(LinkHost, PreloadedHostModuleIsLinkedRegisteredAndStarted)
{
    hw::board_profile board = boottest::test_board(1);
    board.files.push_back({HELLO_MODULE, hw::HOST_MODULE_TYPE});
    boottest::boot_through_startup(board, [] {
        linker_file_t kernel = linker_kernel_file;
        ASSERT_NE(kernel, nullptr);
        EXPECT_STREQ(kernel->filename, "kernel");
        EXPECT_EQ(kernel->kaddress, hw::IMAGE_KVA_BASE);
        EXPECT_EQ(kernel->userrefs, 0);
        linker_file_t hello = kernel->link_next;
        ASSERT_NE(hello, nullptr);
        EXPECT_EQ(hello->link_next, nullptr);
        EXPECT_STREQ(hello->filename, "hello.ko");
        EXPECT_EQ(std::string(hello->pathname), HELLO_MODULE);
        EXPECT_GE(hello->kaddress, hw::image_kva_end());
        EXPECT_LT(uint64_t{hello->kaddress} + hello->size, uint64_t{hw::IMAGE_KVA_LIMIT} + 1);
        EXPECT_GT(hello->size, 0u);
        EXPECT_EQ(hello->userrefs, 1);
        EXPECT_EQ(hello->refs, 1);
        EXPECT_NE(hello->flags & LINKER_FILE_LINKED, 0);
        ASSERT_EQ(hello->ndeps, 1);
        EXPECT_EQ(hello->deps[0], kernel);
        EXPECT_EQ(kernel->refs, 2);

        // The module, its load event and start-up routine.
        ASSERT_NE(hello->modules_first, nullptr);
        EXPECT_STREQ(hello->modules_first->name, "hello");
        int32_t *counts = symbol_address("hello_counts");
        ASSERT_NE(counts, nullptr);
        EXPECT_EQ(counts[0], 1) << "load events";
        EXPECT_EQ(counts[2], 1) << "start-up routine runs";
        EXPECT_EQ(counts[1] + counts[3], 0);
        sysctl_oid *oid = sysctl_find_oidname("hello_value", &sysctl__debug_children);
        ASSERT_NE(oid, nullptr);
        EXPECT_EQ(*static_cast<int32_t *>(oid->oid_arg1), 42);

        // Addresses as the system shows them, and the nearest symbol of one.
        EXPECT_EQ(linker_file_kva(hello, counts),
                  hello->kaddress +
                      static_cast<uint32_t>(reinterpret_cast<char *>(counts) - hello->address));
        char name[32];
        long offset = -1;
        ASSERT_EQ(linker_ddb_search_symbol_name(reinterpret_cast<char *>(counts) + 4, name,
                                                sizeof(name), &offset),
                  0);
        EXPECT_STREQ(name, "hello_counts");
        EXPECT_EQ(offset, 4);

        // The kernel's own symbols, by the names its sources give them.
        int32_t *kernel_symbol = symbol_address("linker_no_more_classes");
        EXPECT_EQ(kernel_symbol, &linker_no_more_classes);
        EXPECT_EQ(linker_file_kva(kernel, kernel_symbol), hw::image_kva(&linker_no_more_classes));
        EXPECT_EQ(linker_no_more_classes, 1);

        // The kernel's own system-call module crvnsys installed itself at its number.
        EXPECT_EQ(sysent[CRVNSYS_NUMBER].sy_call, &syscall_thunk<crvnsys>);
        EXPECT_EQ(sysent[CRVNSYS_NUMBER].sy_narg, 2);
    });
}

} // namespace
} // namespace torva
