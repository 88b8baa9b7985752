// The random device's kernel entry. Stand-in: no device yet, so read_random draws on the weak
// fallback generator, or on a source a test installs.
#include "sys/dev/random/randomdev.h"

#include <cstdint>

#include "sys/libkern/randval.h"

namespace torva {

constinit read_random_fn read_random_source = nullptr;

int read_random(void *buf, int len)
{
    if (read_random_source != nullptr) {
        return read_random_source(buf, len);
    }
    auto *p = static_cast<uint8_t *>(buf);
    for (int i = 0; i < len; i++) {
        p[i] = static_cast<uint8_t>(random() >> 8);
    }
    return len < 0 ? 0 : len;
}

} // namespace torva
