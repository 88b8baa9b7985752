// Pages named in the loader's "vm.blacklist" are left out of the page queues: the list's
// syntax (numbers in any base, single spaces or commas between them, anything else ends it) and
// the start-up placement that skips the listed pages.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "sys/sys/kenv.h"
#include "sys/vm/vm_page.h"
#include "tests/sys/kern/kenv_test_util.h"

namespace {

using namespace torva;
using kenvtest::boot_env;

TEST(Blacklist, ListSyntax)
{
    struct list_case {
        const char *list; // null: no variable
        uint64_t pa;
        int listed;
    };
    for (list_case c : {list_case{nullptr, 0x1000, 0},
                        {"0x1000,0x5000", 0x1000, 1},
                        {"0x1000,0x5000", 0x5000, 1},
                        {"0x1000,0x5000", 0x2000, 0},
                        {"0x1000 0x5000", 0x5000, 1},
                        {"0x1000;0x5000", 0x1000, 0}, // the semicolon ends the list first
                        {"0x1000;0x5000", 0x5000, 0},
                        {"0x1000,x,0x5000", 0x5000, 0}, // "x" is no number: the list ends
                        {"0x1234", 0x1000, 1},          // rounded down to its page
                        {"4096", 0x1000, 1},
                        {"010000", 0x1000, 1}, // octal
                        {",0x5000", 0x0, 1},   // an empty element reads as 0
                        {",0x5000", 0x5000, 1},
                        {"0x1000,", 0x1000, 1},
                        {"", 0x0, 0},
                        {"0x100001000", 0x1000, 0}, // not below 4 GiB
                        {"0x1000", 0x100001000, 1}, // the address is taken modulo 4 GiB
                        {"-4096", 0xfffff000, 0}}) {
        boot_env env(c.list == nullptr
                         ? std::vector<std::string>{}
                         : std::vector<std::string>{std::string("vm.blacklist=") + c.list});
        env.install();
        EXPECT_EQ(vm_page_in_blacklist(c.pa), c.listed)
            << (c.list == nullptr ? "(none)" : c.list) << " " << std::hex << c.pa;
    }
}

TEST(Blacklist, ListedPagesAreSkippedAtStartUp)
{
    boot_env env({"vm.blacklist=0x2000000,0x2005000"});
    env.install();
    vmtest::run(1, [] {
        ktest::console_capture cap;
        vmtest::boot_memory(vmtest::default_memory, false);
        EXPECT_NE(cap.text.find("Skipping page with pa 0x2000000\n"), std::string::npos);
        EXPECT_NE(cap.text.find("Skipping page with pa 0x2005000\n"), std::string::npos);
        EXPECT_EQ(PHYS_TO_VM_PAGE(0x2000000)->pa, 0u);
        EXPECT_EQ(PHYS_TO_VM_PAGE(0x2005000)->pa, 0u);
        EXPECT_EQ(PHYS_TO_VM_PAGE(0x2001000)->pa, 0x2001000u);
        // The same count as the page tests find for this list, less the two pages.
        // The start of the first segment went to the kernel page tables.
        uint64_t start = 0x00200000 + vmtest::kernel_table_bytes;
        uint64_t total =
            (0x01000000 - start) + (0x06000000 - 0x01400000) + (0x08000000 - 0x06100000);
        uint64_t first = start / PAGE_SIZE;
        uint64_t last = 0x08000000 / PAGE_SIZE;
        uint64_t dump_pages = (((last + 7) / 8) + PAGE_SIZE - 1) / PAGE_SIZE;
        uint64_t array_pages = ((last - first) * sizeof(vm_page) + PAGE_SIZE - 1) / PAGE_SIZE;
        uint64_t expect =
            total / PAGE_SIZE - static_cast<uint64_t>(boot_pages) - dump_pages - array_pages;
        EXPECT_EQ(cnt.v_page_count, expect - 2);
    });
}

} // namespace
