// arc4random on a private HMAC-DRBG. It takes the C library's place in every program that links
// this library, so it is thread-safe (the random lock) and fork-safe: a child process, noticed by
// the fork handlers' count and by its process id, reseeds the generator from the entropy source
// before its first value, so parent and child never share a stream.
#include "lib/libattest/attest_platform.h"
#include "lib/libattest/fips/drbg_seeding.h"
#include "lib/libattest/libattest.h"

#include <cstring>

namespace {

attest::SharedDrbg g_private;

} // namespace

extern "C" {

void arc4random_stir(void)
{
    attest::RandomLockGuard guard;
    attest::ensure_seeded(g_private, true);
}

uint32_t arc4random(void) noexcept
{
    attest::RandomLockGuard guard;
    if (!attest::ensure_seeded(g_private, false))
        return 0;
    if (!g_private.drbg) {
        fips_error(9, "unable to allocate memory for DRBG");
        return 0;
    }
    unsigned char bytes[4];
    if (hmac_drbg_get_bytes(g_private.drbg, bytes, sizeof(bytes)) != HMAC_DRBG_OK) {
        fips_error(2, "unable to read from DRBG");
        return 0;
    }
    uint32_t value;
    std::memcpy(&value, bytes, sizeof(value));
    return value;
}

void arc4random_addrandom(unsigned char *data, int len)
{
    attest::RandomLockGuard guard;
    if (!attest::ensure_seeded(g_private, false))
        return;
    if (!g_private.drbg) {
        fips_error(9, "unable to allocate memory for DRBG");
        return;
    }
    if (len < 0 || hmac_drbg_reseed(g_private.drbg, data, static_cast<size_t>(len), nullptr, 0) !=
                       HMAC_DRBG_OK)
        fips_error(2, "DRBG unable to reseed itself");
}

} // extern "C"
