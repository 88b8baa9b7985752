// The debugger's symbol look-ups through the kernel linker, in a booted kernel: an address inside
// a kernel function is that function plus an offset, given as a host address or as the kernel
// address the image shows at; addresses near 0 or far from any symbol are printed as numbers.
#include <gtest/gtest.h>

#include <string>

#include "hw/image.h"
#include "sys/ddb/ddb.h"
#include "sys/sys/kdb.h"
#include "sys/sys/systm.h"
#include "tests/sys/boot_harness.h"

namespace torva {
namespace {

// Outside the debugger its output is the kernel printf's, which takes no lock: the look-ups run
// on a host thread while the booted machine idles.
std::string printsym(db_expr_t value, db_strategy_t strategy)
{
    ktest::console_capture cap;
    db_printsym(value, strategy);
    db_printf("\n");
    return cap.text;
}

TEST(DbSym, AddressesInKernelFunctionsAreNamedWithTheirOffset)
{
    boottest::boot_through_startup(boottest::test_board(1), [] {
        auto fn = reinterpret_cast<db_addr_t>(&kdb_backtrace);
        db_addr_t kva = hw::image_kva(reinterpret_cast<const void *>(fn));
        for (db_addr_t at : {fn + 8, kva + 8}) {
            db_expr_t off = -1;
            c_db_sym_t sym = db_search_symbol(at, DB_STGY_PROC, &off);
            ASSERT_NE(sym, nullptr) << std::hex << at;
            EXPECT_EQ(off, 8);
            const char *name = nullptr;
            db_expr_t value = 0;
            db_symbol_values(sym, &name, &value);
            ASSERT_NE(name, nullptr);
            EXPECT_STREQ(name, "kdb_backtrace");
            EXPECT_EQ(value, static_cast<db_expr_t>(fn));
            EXPECT_EQ(printsym(static_cast<db_expr_t>(at), DB_STGY_PROC), "kdb_backtrace+0x8\n");
        }
        EXPECT_EQ(printsym(static_cast<db_expr_t>(fn), DB_STGY_ANY), "kdb_backtrace\n");

        const char *name = "unchanged";
        db_symbol_values(nullptr, &name, nullptr);
        EXPECT_EQ(name, nullptr);
        // Small values are numbers, never symbols.
        EXPECT_EQ(printsym(0x10, DB_STGY_ANY), "0x10\n");
        EXPECT_EQ(printsym(-4, DB_STGY_ANY), "-0x4\n");
    });
}

} // namespace
} // namespace torva
