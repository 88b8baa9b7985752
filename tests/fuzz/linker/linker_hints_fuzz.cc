// The linker.hints reader on any bytes: for several module names and version ranges it answers
// 0, ENOENT or EFTYPE, and a chosen file name lies inside the hints, within its record, with a
// version that fits the asked range.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "sys/sys/errno.h"
#include "sys/sys/linker.h"
#include "sys/sys/module.h"

namespace {

void check(bool ok, int line = __builtin_LINE())
{
    if (!ok) {
        std::fprintf(stderr, "linker_hints_fuzz.cc:%d: check failed\n", line);
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // A copy of exactly the input, so that any read past it is caught.
    std::vector<uint8_t> hints(data, data + size);
    const torva::mod_depend ranges[] = {{1, 1, 1}, {1, 2, 5}, {0, 100, 0x7fffffff}};
    for (const char *name : {"net", "m", "", "disk"}) {
        for (int r = -1; r < 3; r++) {
            const torva::mod_depend *v = r < 0 ? nullptr : &ranges[r];
            torva::linker_hint_match match{};
            int error = torva::linker_hints_search(hints.data(), hints.size(), name, v, &match);
            check(error == 0 || error == torva::ENOENT || error == torva::EFTYPE);
            if (error != 0) {
                continue;
            }
            auto *first = reinterpret_cast<const char *>(hints.data());
            check(match.file >= first && match.filelen <= size &&
                  match.file + match.filelen <= first + size);
            if (v != nullptr) {
                check(match.version == v->md_ver_preferred ||
                      (match.version >= v->md_ver_minimum && match.version <= v->md_ver_maximum));
            }
        }
    }
    return 0;
}
