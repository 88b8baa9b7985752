// The early boot module: linked alone against the kernel's symbols from the boot loader's
// preloaded copy, its start-up function handed to the invoke hook, its preload record deleted;
// refused without the file, with a wrong or missing type or records, and when it uses a kernel
// symbol the kernel does not export (then nothing is called).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "hw/image.h"
#include "link_elf_test_util.h"
#include "sys/kern/subr_early_boot.h"
#include "sys/kern/subr_module.h"
#include "sys/sys/systm.h"
#include "sys/vm/vm_kern.h"
#include "sys/vm/vm_page.h"

namespace {

using namespace torva;
using elftest::bytes;
using elftest::metadata_block;
using elftest::place;
using elftest::placed_module;

std::vector<uint32_t> invoked;
void record_invoke(linker_file_t, uint32_t address)
{
    invoked.push_back(address);
}

const char *const early_name = "/boot/modules/early_boot.ko";

TEST(EarlyBoot, LinksTheModuleAndCallsItsFunction)
{
    bytes file = elftest::read_file(elftest::module_path("early_boot.so"));
    elftest::rel32_to_32(file);
    vmtest::run_booted(1, [&] {
        placed_module m = place(file);
        metadata_block md;
        md.string(MODINFO_NAME, "/boot/kernel/kernel").string(MODINFO_TYPE, "elf kernel");
        md.string(MODINFO_NAME, early_name).string(MODINFO_TYPE, "elf module");
        md.value(MODINFO_ADDR, m.base).value(MODINFO_SIZE, m.size);
        md.value(MODINFO_METADATA | MODINFOMD_DYNAMIC, m.dynamic).end();
        preload_metadata = md.data.data();
        invoked.clear();
        elf_invoke_hook = record_invoke;

        ktest::console_capture con;
        EXPECT_EQ(early_boot_platform_init_callback(), 0);
        EXPECT_EQ(con.text, std::string("Calling function platform_early_bootinit in module ") +
                                early_name + "\n");
        // The function's address is handed over; the pointer to the kernel's symbol relocated.
        ASSERT_EQ(invoked.size(), 1u);
        EXPECT_EQ(invoked[0], early_boot_init_function);
        EXPECT_GT(early_boot_init_function, m.base);
        EXPECT_LT(early_boot_init_function, m.base + m.size);
        c_linker_sym_t sym; // the records are not kernel objects: the class's routines directly
        linker_symval_t val;
        ASSERT_EQ(link_elf_lookup_symbol(&early_boot_module_file.lf, "kernel_ref", &sym), 0);
        ASSERT_EQ(link_elf_symbol_values(&early_boot_module_file.lf, sym, &val), 0);
        uint32_t ref = elf_ptr_to_kva(val.value);
        EXPECT_EQ(elf_get_word(elf_kva_to_ptr(ref)), hw::image_kva(&bootverbose));
        // The kernel linker never sees the file; the records are not the linker's.
        EXPECT_EQ(preload_search_by_name(early_name), nullptr);
        EXPECT_NE(preload_search_by_type("elf kernel"), nullptr);
        EXPECT_EQ(early_boot_module_file.lf.deps[0], &early_boot_elf_kernel_file.lf);
        elf_invoke_hook = nullptr;
        preload_metadata = nullptr;
    });
}

TEST(EarlyBoot, RefusedModulesAreNotCalled)
{
    bytes good = elftest::read_file(elftest::module_path("early_boot.so"));
    bytes unexported = elftest::read_file(elftest::module_path("early_boot_unexported.so"));
    elftest::rel32_to_32(good);
    elftest::rel32_to_32(unexported);
    struct refusal {
        const char *what;
        const bytes *file;
        const char *type; // null: no type record
        bool dynamic;     // the dynamic-section record is given
        bool verbose;
        int error;
        std::vector<std::string> messages; // in order, each found in the output
    };
    const refusal cases[] = {
        {"a kernel symbol that is not exported", &unexported, "elf module", true, false, ENOENT,
         {"module early boot init failed 2\n"}},
        {"the same, verbose", &unexported, "elf32 module", true, true, ENOENT,
         {"early_boot_file_lookup_symbol: failed\n",
          "early_boot_relocate_file: symbol not_exported_counter undefined\n",
          "early_boot_relocate_file failed 2\n", "module early boot init failed 2\n"}},
        {"another type", &good, "elf obj module", true, false, EFTYPE,
         {"module early boot init failed 79\n"}},
        {"no type", &good, nullptr, true, false, EFTYPE, {"module early boot init failed 79\n"}},
        {"no dynamic-section record", &good, "elf module", false, false, EINVAL,
         {"module early boot init failed 22\n"}},
    };
    vmtest::run_booted(1, [&] {
        elf_invoke_hook = record_invoke;
        for (const refusal &c : cases) {
            SCOPED_TRACE(c.what);
            placed_module m = place(*c.file);
            metadata_block md;
            md.string(MODINFO_NAME, early_name);
            if (c.type != nullptr) {
                md.string(MODINFO_TYPE, c.type);
            }
            md.value(MODINFO_ADDR, m.base).value(MODINFO_SIZE, m.size);
            if (c.dynamic) {
                md.value(MODINFO_METADATA | MODINFOMD_DYNAMIC, m.dynamic);
            }
            md.end();
            preload_metadata = md.data.data();
            invoked.clear();
            bootverbose = c.verbose;
            ktest::console_capture con;
            EXPECT_EQ(early_boot_platform_init_callback(), c.error);
            bootverbose = 0;
            size_t at = 0;
            for (const std::string &msg : c.messages) {
                size_t found = con.text.find(msg, at);
                EXPECT_NE(found, std::string::npos) << msg << " in:\n" << con.text;
                at = found == std::string::npos ? at : found + msg.size();
            }
            EXPECT_EQ(con.text.find("Calling function"), std::string::npos);
            EXPECT_TRUE(invoked.empty());
            EXPECT_NE(preload_search_by_name(early_name), nullptr);
        }

        // Without the preloaded file: ENOENT, and the preload data unchanged.
        metadata_block md;
        md.string(MODINFO_NAME, "/boot/kernel/kernel").string(MODINFO_TYPE, "elf kernel").end();
        preload_metadata = md.data.data();
        bytes before = md.data;
        ktest::console_capture con;
        EXPECT_EQ(early_boot_platform_init_callback(), ENOENT);
        EXPECT_EQ(con.text, "module early boot init failed 2\n");
        EXPECT_EQ(md.data, before);
        preload_metadata = nullptr;
        elf_invoke_hook = nullptr;
    });
}

} // namespace
