// The crypto library's random method served by the shared HMAC-DRBG.
//
// The random method interface is deprecated by the crypto library but still honoured: a method
// installed with RAND_set_rand_method serves RAND_bytes and RAND_priv_bytes.
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include "lib/libattest/attest_internal.h"
#include "lib/libattest/attest_platform.h"
#include "lib/libattest/fips/drbg_seeding.h"
#include "lib/libattest/libattest.h"

#include <openssl/err.h>
#include <openssl/rand.h>

namespace {

attest::SharedDrbg g_shared;

int drbg_seed(const void *buf, int num)
{
    attest::RandomLockGuard guard;
    if (!attest::ensure_seeded(g_shared, false))
        return 0;
    if (num < 0 || hmac_drbg_reseed(g_shared.drbg, static_cast<const unsigned char *>(buf),
                                    static_cast<size_t>(num), nullptr, 0) != HMAC_DRBG_OK) {
        fips_error(2, "DRBG failed to reseed itself");
        return 0;
    }
    return 1;
}

int drbg_bytes(unsigned char *buf, int num)
{
    attest::RandomLockGuard guard;
    if (!attest::ensure_seeded(g_shared, false))
        return 0;
    if (num < 0 ||
        hmac_drbg_get_bytes(g_shared.drbg, buf, static_cast<size_t>(num)) != HMAC_DRBG_OK) {
        ERR_raise(ERR_LIB_RAND, RAND_R_GENERATE_ERROR);
        fips_error(2, "unable to read from DRBG");
        return 0;
    }
    return 1;
}

void drbg_cleanup(void)
{
    attest::RandomLockGuard guard;
    if (!g_shared.drbg) {
        ERR_raise(ERR_LIB_RAND, RAND_R_NOT_INSTANTIATED);
        return;
    }
    hmac_drbg_uninit(g_shared.drbg);
    g_shared.drbg = nullptr;
}

int drbg_add(const void *buf, int num, double)
{
    attest::RandomLockGuard guard;
    if (!g_shared.drbg) {
        ERR_raise(ERR_LIB_RAND, RAND_R_NOT_INSTANTIATED);
        return 0;
    }
    unsigned char entropy[64];
    if (fips_urandom_load(entropy, sizeof(entropy)) <= 0) {
        fips_error(9, "Unable to read entropy for DRBG");
        return 0;
    }
    int rc = num < 0 ? HMAC_DRBG_BAD_STATE
                     : hmac_drbg_reseed(g_shared.drbg, entropy, sizeof(entropy),
                                        static_cast<const unsigned char *>(buf),
                                        static_cast<size_t>(num));
    attest::cleanse(entropy, sizeof(entropy));
    if (rc != HMAC_DRBG_OK) {
        fips_error(2, "DRBG failed to reseed itself");
        return 0;
    }
    return 1;
}

int drbg_status(void)
{
    attest::RandomLockGuard guard;
    return g_shared.drbg ? 1 : 0;
}

const RAND_METHOD kMethod = {
    drbg_seed, drbg_bytes, drbg_cleanup, drbg_add, attest::rand_pseudorand, drbg_status};

// The stock crypto library never asks for this method: install it when the library is loaded.
__attribute__((constructor)) void install_rand_method()
{
    RAND_set_rand_method(RAND_hmac_drbg());
}

} // namespace

extern "C" const RAND_METHOD *RAND_hmac_drbg(void)
{
    {
        attest::RandomLockGuard guard;
        attest::ensure_seeded(g_shared, false);
    }
    return &kMethod;
}
