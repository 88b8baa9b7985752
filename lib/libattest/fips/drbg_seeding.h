// Instantiation and re-seeding of the library's shared generators from the entropy source.
#ifndef LIBATTEST_FIPS_DRBG_SEEDING_H
#define LIBATTEST_FIPS_DRBG_SEEDING_H

#include "lib/libattest/fips/hmac_drbg.h"
#include "lib/libattest/fips/random_lock.h"

namespace attest {

struct SharedDrbg {
    hmac_drbg_state *drbg = nullptr;
    ProcessMark mark;
};

// Called with the random lock held. Instantiates the generator on first use, or reseeds it
// when the process is not the one that seeded it. False after reporting a failure.
bool ensure_seeded(SharedDrbg &shared, bool force_reseed);

// The pseudorand slot of the library's random methods: the crypto library's strong random bytes;
// a "not seeded" error of the random library is taken off the queue on failure.
int rand_pseudorand(unsigned char *buf, int num);

} // namespace attest

#endif
