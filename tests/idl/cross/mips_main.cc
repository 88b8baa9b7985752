// The MIPS side of the cross-check: prints the sample's text (run under qemu-mips).
#include <unistd.h>

#include "idl_sample.h"

namespace
{
char text[1 << 18];
}

extern "C" int main(int, char **, char **)
{
    uint32_t n = idl_sample_dump(text, sizeof text);
    if (n > sizeof text) {
        return 2;
    }
    for (uint32_t done = 0; done < n;) {
        ssize_t w = write(1, text + done, n - done);
        if (w <= 0) {
            return 1;
        }
        done += static_cast<uint32_t>(w);
    }
    return 0;
}
