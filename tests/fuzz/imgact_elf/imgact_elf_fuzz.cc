// Program images for execve: each input is a file that a new process executes, ending right after
// the activation so that no accepted image runs. Whatever the headers, program headers, segment
// sizes and addresses or interpreter path say, the activation either refuses the image with an
// error number, or succeeds, or (once the old address space is gone) ends the process with
// signal 6; the kernel itself never faults, panics or trips a sanitizer. One booted kernel (the
// user-program harness's) serves the whole run.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "sys/sys/errno.h"
#include "tests/sys/user_harness.h"

namespace {

void fail(const char *what, int value)
{
    std::fprintf(stderr, "imgact_elf fuzz: %s %d\n", what, value);
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    usertest::program p;
    p.path = "/fuzz/image";
    p.image.assign(data, data + size);
    p.activate_only = true;
    usertest::outcome r = usertest::run(p);
    if (r.exec_error != 0) {
        if (r.exec_error < 0 || r.exec_error > torva::ELAST) {
            fail("not an error number:", r.exec_error);
        }
    } else if (!(r.exited && r.status == 0) && r.signal != 6) {
        fail(r.exited ? "activated, then exited with" : "activated, then ended by signal",
             r.exited ? r.status : r.signal);
    }
    return 0;
}
