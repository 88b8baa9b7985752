// A cross-built program loads a host-built module through kldload, finds it with kldnext,
// kldfind, kldstat, kldsym, modfind and kldfirstmod, is refused a second load and the unload of
// the kernel, and unloads the module: its load and unload events, start-up and shut-down
// routines each ran once, and the addresses it saw are the module's made-up kernel addresses.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "hw/host/host_module.h"
#include "hw/host_module.h"
#include "hw/image.h"
#include "sys/sys/errno.h"
#include "tests/sys/user_harness.h"

namespace {

std::string hex(uint32_t v)
{
    char text[16];
    std::snprintf(text, sizeof(text), "%08x", v);
    return text;
}

TEST(Kld, ProgramLoadsInspectsAndUnloadsAHostModule)
{
    const std::string path = "/boot/modules/hello.ko";
    hw::list_file(path, HELLO_MODULE, true);
    hw::host_module *m = hw::host_module_find(path.c_str());
    ASSERT_NE(m, nullptr);
    const hw::host_symbol *counts = hw::host_module_lookup(m, "hello_counts");
    ASSERT_NE(counts, nullptr);
    uint32_t kva = hw::host_module_kva(m);
    EXPECT_GE(kva, hw::image_kva_end());
    uint32_t counts_kva = kva + static_cast<uint32_t>(counts->value - hw::host_module_base(m));

    usertest::outcome r =
        usertest::run({usertest::usr_program("kld"), {path, "hello", "hello_counts"}});
    ASSERT_TRUE(r.exited) << r.out;
    EXPECT_EQ(r.status, 0) << r.out;
    std::string expected = "kldnext(0) 00000001\n"
                           "kldstat name=kernel refs=" +
                           hex(1) + " id=00000001 address=" + hex(hw::IMAGE_KVA_BASE) +
                           " size=" + hex(hw::image_kva_end() - hw::IMAGE_KVA_BASE) +
                           " path=/kernel\n"
                           "kldload 00000002\n"
                           "kldload again error " +
                           hex(torva::EEXIST) +
                           "\n"
                           "kldfind 00000002\n"
                           "kldnext(kernel) is the module 00000001\n"
                           "kldstat name=hello.ko refs=00000001 id=00000002 address=" +
                           hex(kva) +
                           " size=" + hex(static_cast<uint32_t>(hw::host_module_size(m))) +
                           " path=" + path +
                           "\n"
                           "kldsym value=" +
                           hex(counts_kva) + " size=" + hex(static_cast<uint32_t>(counts->size)) +
                           "\n"
                           "kldsym missing error " +
                           hex(torva::ENOENT) +
                           "\n"
                           "modfind 00000001\n"
                           "kldfirstmod is the module 00000001\n"
                           "kldunload kernel error " +
                           hex(torva::EBUSY) +
                           "\n"
                           "kldunload 00000000\n"
                           "modfind after error " +
                           hex(torva::ENOENT) +
                           "\n"
                           "kldstat after error " +
                           hex(torva::ENOENT) + "\n";
    EXPECT_EQ(r.out, expected);
    // Load and unload events, start-up and shut-down routines: once each.
    const auto *c = reinterpret_cast<const int32_t *>(counts->value);
    EXPECT_EQ(c[0], 1);
    EXPECT_EQ(c[1], 1);
    EXPECT_EQ(c[2], 1);
    EXPECT_EQ(c[3], 1);
    EXPECT_NE(usertest::console_text().find(
                  "kldunload: attempt to unload file that was loaded by the kernel\n"),
              std::string::npos);
}

} // namespace
