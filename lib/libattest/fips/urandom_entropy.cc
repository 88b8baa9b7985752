// The entropy source: 64-byte blocks of the system's random device, each compared with the one
// before it.
#include "lib/libattest/attest_internal.h"
#include "lib/libattest/attest_platform.h"
#include "lib/libattest/fips/random_lock.h"
#include "lib/libattest/libattest.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace {

constexpr int kBlock = 64;

struct Source {
    std::string path = "/dev/urandom";
    int fd = -1;
    unsigned char current[kBlock] = {};
    unsigned char previous[kBlock] = {};
};

Source &source()
{
    static Source s;
    return s;
}

bool read_block(int fd, unsigned char *out)
{
    size_t got = 0;
    while (got < kBlock) {
        ssize_t n = read(fd, out + got, kBlock - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        got += static_cast<size_t>(n);
    }
    return true;
}

void forget(Source &s)
{
    if (s.fd >= 0)
        close(s.fd);
    s.fd = -1;
}

// Moves the source one block on: a block that differs from the previous one becomes current.
bool advance(Source &s)
{
    if (s.fd < 0) {
        s.fd = open(s.path.c_str(), O_RDONLY | O_CLOEXEC);
        if (s.fd < 0)
            return false;
        if (!read_block(s.fd, s.previous)) {
            forget(s);
            return false;
        }
    } else {
        std::memcpy(s.previous, s.current, kBlock);
    }
    for (int attempt = 0; attempt < 2; attempt++) {
        if (!read_block(s.fd, s.current))
            return false;
        if (std::memcmp(s.current, s.previous, kBlock) != 0)
            return true;
    }
    fips_error(2, "Continuous RNG test (urandom) failed");
    return false;
}

} // namespace

extern "C" void attest_set_entropy_device(const char *path)
{
    attest::no_throw([&] {
        Source &s = source();
        attest::EntropyLockGuard guard;
        forget(s);
        s.path = path ? path : "/dev/urandom";
        attest::cleanse(s.current, kBlock);
        attest::cleanse(s.previous, kBlock);
    });
}

extern "C" int fips_urandom_load(unsigned char *buf, int count)
{
    if (!buf || count < kBlock)
        return -1;
    Source &s = source();
    attest::EntropyLockGuard guard;
    if (!advance(s))
        return -1;
    std::memcpy(buf, s.current, kBlock);
    // The block handed out is never the comparison block of the next call.
    (void)advance(s);
    return kBlock;
}
