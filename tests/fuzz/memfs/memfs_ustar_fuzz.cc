// Archives for the in-memory file system's reader: every input is either refused with EFTYPE or
// builds a tree that holds together (memfs_check.h); the tree is then freed. One booted machine
// serves the whole run.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/fuzz/fuzz_machine.h"
#include "sys/fs/memfs/memfs.h"
#include "sys/sys/errno.h"
#include "tests/sys/fs/memfs/memfs_check.h"
#include "tests/sys/vm/vm_test_util.h"

namespace {

void fail(const std::string &what)
{
    std::fprintf(stderr, "memfs fuzz: %s\n", what.c_str());
    std::abort();
}

void run_one(const uint8_t *data, size_t size)
{
    torva::memfs_mount *mm = torva::memfs_tree_new();
    int error = torva::memfs_ustar_load(mm, data, size);
    if (error == 0) {
        std::string fault = memfstest::check_tree(mm);
        if (!fault.empty()) {
            fail(fault);
        }
    } else if (error != torva::EFTYPE) {
        fail("unexpected error " + std::to_string(error));
    }
    torva::memfs_tree_free(mm);
}

// Boots the machine on its CPU thread and serves the inputs there.
void boot()
{
    vmtest::run_booted(1, [] {
        torva::malloc_init(torva::M_MEMFS);
        fuzzmachine::serve([&](const uint8_t *data, size_t size) {
            run_one(data, size);
        });
    });
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzzmachine::run_input(data, size, boot);
    return 0;
}
