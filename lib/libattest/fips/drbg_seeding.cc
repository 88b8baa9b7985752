// Instantiation and re-seeding of the shared generators.
#include "lib/libattest/fips/drbg_seeding.h"

#include "lib/libattest/attest_internal.h"
#include "lib/libattest/attest_platform.h"
#include "lib/libattest/libattest.h"

#include <openssl/err.h>
#include <openssl/rand.h>

namespace attest {

bool ensure_seeded(SharedDrbg &shared, bool force_reseed)
{
    ProcessMark here = process_mark();
    if (shared.drbg && shared.mark == here && !force_reseed)
        return true;
    if (shared.drbg) {
        if (hmac_drbg_get_entropy(shared.drbg) != HMAC_DRBG_OK) {
            fips_error(2, "DRBG failed to instantiate");
            return false;
        }
        shared.mark = here;
        return true;
    }
    unsigned char entropy[64];
    if (fips_urandom_load(entropy, sizeof(entropy)) <= 0) {
        fips_error(9, "Unable to read entropy for DRBG");
        return false;
    }
    int rc = hmac_drbg_instantiate(&shared.drbg, entropy, sizeof(entropy), nullptr, 0, nullptr, 0,
                                   "SHA-256");
    cleanse(entropy, sizeof(entropy));
    if (rc == HMAC_DRBG_NOMEM) {
        fips_error(9, "unable to allocate memory for DRBG");
        return false;
    }
    if (rc != HMAC_DRBG_OK) {
        ERR_raise(ERR_LIB_RAND, RAND_R_ERROR_INSTANTIATING_DRBG);
        fips_error(2, "DRBG failed to instantiate");
        return false;
    }
    shared.mark = here;
    return true;
}

int rand_pseudorand(unsigned char *buf, int num)
{
    if (RAND_bytes(buf, num) == 1)
        return 1;
    unsigned long e = ERR_peek_error();
    if (ERR_GET_LIB(e) == ERR_LIB_RAND && ERR_GET_REASON(e) == RAND_R_PRNG_NOT_SEEDED)
        ERR_get_error();
    return 0;
}

} // namespace attest
