// HMAC_DRBG (SP 800-90A) with the continuous test of FIPS mode.
#include "lib/libattest/fips/hmac_drbg.h"

#include "lib/libattest/attest_internal.h"
#include "lib/libattest/attest_platform.h"
#include "lib/libattest/libattest.h"

#include <cstdlib>
#include <cstring>

namespace {

struct Piece {
    const unsigned char *data;
    size_t len;
};

bool optest_hook(const char *name)
{
    return is_fips_optest() == 1 && std::getenv(name) != nullptr;
}

bool valid(const hmac_drbg_state *st)
{
    return st && st->magic == HMAC_DRBG_MAGIC;
}

// out = HMAC(Key, V || [marker] || pieces...)
int hmac_of(hmac_drbg_state *st, const unsigned char *key, int marker, const Piece *pieces,
            size_t count, unsigned char *out)
{
    hmac_shim &shim = st->shim;
    const hmac_shim_method *m = shim.meth;
    if (m->init(&shim, key, shim.size) || m->update(&shim, st->V, shim.size))
        return HMAC_DRBG_BAD_STATE;
    if (marker >= 0) {
        unsigned char byte = static_cast<unsigned char>(marker);
        if (m->update(&shim, &byte, 1))
            return HMAC_DRBG_BAD_STATE;
    }
    for (size_t i = 0; i < count; i++) {
        if (pieces[i].len && m->update(&shim, pieces[i].data, pieces[i].len))
            return HMAC_DRBG_BAD_STATE;
    }
    return m->final(&shim, out) ? HMAC_DRBG_BAD_STATE : HMAC_DRBG_OK;
}

// HMAC_DRBG_Update with the provided data given as consecutive pieces.
int update_pieces(hmac_drbg_state *st, const Piece *pieces, size_t count)
{
    bool have_data = false;
    for (size_t i = 0; i < count; i++)
        have_data = have_data || (pieces[i].data && pieces[i].len);
    for (int round = 0; round < (have_data ? 2 : 1); round++) {
        if (hmac_of(st, st->Key, round, pieces, count, st->Key) ||
            hmac_of(st, st->Key, -1, nullptr, 0, st->V))
            return HMAC_DRBG_BAD_STATE;
    }
    return HMAC_DRBG_OK;
}

void release(hmac_drbg_state *st)
{
    size_t n = st->shim.size;
    if (st->V) {
        attest::cleanse(st->V, n);
        std::free(st->V);
    }
    if (st->prev) {
        attest::cleanse(st->prev, n);
        std::free(st->prev);
    }
    if (st->Key) {
        attest::cleanse(st->Key, n);
        std::free(st->Key);
    }
    hmac_shim_uninit(&st->shim);
    attest::cleanse(st, sizeof(*st));
    std::free(st);
}

int generate(hmac_drbg_state *st, const unsigned char *additional, size_t add_len,
             unsigned char *out, size_t len);

// Compares the new V with the previous block; the first block and a repeat each draw one more
// block so that the bytes handed out are never the compared ones.
int continuous_test(hmac_drbg_state *st)
{
    size_t n = st->shim.size;
    unsigned char scratch[EVP_MAX_MD_SIZE];
    bool draw = false;
    if (!st->prev) {
        st->prev = static_cast<unsigned char *>(std::calloc(1, n));
        if (!st->prev) {
            fips_error(9, "FIPS RNG unavailable");
            return HMAC_DRBG_NOMEM;
        }
        std::memcpy(st->prev, st->V, n);
        draw = true;
    } else if (std::memcmp(st->V, st->prev, n) == 0) {
        if (++st->repeat >= 2) {
            fips_error(2, "Continuous RNG test failed");
            return HMAC_DRBG_BAD_STATE;
        }
        draw = true;
    } else {
        st->repeat = 0;
    }
    if (draw && generate(st, nullptr, 0, scratch, n) != HMAC_DRBG_OK) {
        attest::cleanse(scratch, sizeof(scratch));
        fips_error(2, "Continuous RNG test failed");
        return HMAC_DRBG_BAD_STATE;
    }
    attest::cleanse(scratch, sizeof(scratch));
    std::memcpy(st->prev, st->V, n);
    return HMAC_DRBG_OK;
}

int generate(hmac_drbg_state *st, const unsigned char *additional, size_t add_len,
             unsigned char *out, size_t len)
{
    if (!valid(st) || (!additional && add_len) || (!out && len))
        return HMAC_DRBG_BAD_STATE;
    Piece add{additional, add_len};
    if (additional && add_len && update_pieces(st, &add, 1))
        return HMAC_DRBG_BAD_STATE;
    size_t n = st->shim.size;
    while (len > 0) {
        if (hmac_of(st, st->Key, -1, nullptr, 0, st->V))
            return HMAC_DRBG_BAD_STATE;
        if (fips_level() > 0) {
            int rc = continuous_test(st);
            if (rc)
                return rc;
        }
        size_t take = len < n ? len : n;
        std::memcpy(out, st->V, take);
        out += take;
        len -= take;
    }
    if (update_pieces(st, &add, 1))
        return HMAC_DRBG_BAD_STATE;
    st->reseed_counter++;
    return HMAC_DRBG_OK;
}

} // namespace

extern "C" {

int hmac_drbg_instantiate(hmac_drbg_state **out, const unsigned char *entropy, size_t entropy_len,
                          const unsigned char *nonce, size_t nonce_len,
                          const unsigned char *personalization, size_t pers_len,
                          const char *digest_name)
{
    if (!out)
        return HMAC_DRBG_BAD_STATE;
    *out = nullptr;
    if (optest_hook("FIPS_KAT_FAIL_HMAC_DRBG_EI"))
        entropy = nullptr;
    if ((!entropy && entropy_len) || (!nonce && nonce_len) || (!personalization && pers_len))
        return HMAC_DRBG_BAD_STATE;
    hmac_drbg_state *st = static_cast<hmac_drbg_state *>(std::calloc(1, sizeof(hmac_drbg_state)));
    if (!st)
        return HMAC_DRBG_NOMEM;
    st->magic = HMAC_DRBG_MAGIC;
    int rc = hmac_shim_alloc(&st->shim, digest_name);
    if (rc != HMAC_DRBG_OK) {
        release(st);
        return rc;
    }
    st->strength = hmac_shim_get_strength(&st->shim);
    size_t n = st->shim.size;
    st->V = static_cast<unsigned char *>(std::malloc(n));
    st->Key = static_cast<unsigned char *>(std::calloc(1, n));
    if (!st->V || !st->Key) {
        release(st);
        return HMAC_DRBG_NOMEM;
    }
    std::memset(st->V, 0x01, n);
    Piece seed[] = {{entropy, entropy_len}, {nonce, nonce_len}, {personalization, pers_len}};
    if (update_pieces(st, seed, 3)) {
        release(st);
        return HMAC_DRBG_BAD_STATE;
    }
    st->reseed_counter = HMAC_DRBG_RESEED_INTERVAL;
    *out = st;
    return HMAC_DRBG_OK;
}

int hmac_drbg_reseed(hmac_drbg_state *st, const unsigned char *entropy, size_t entropy_len,
                     const unsigned char *additional, size_t add_len)
{
    if (optest_hook("FIPS_KAT_FAIL_HMAC_DRBG_EIR"))
        entropy = nullptr;
    if (!valid(st) || (!entropy && entropy_len) || (!additional && add_len))
        return HMAC_DRBG_BAD_STATE;
    Piece seed[] = {{entropy, entropy_len}, {additional, add_len}};
    if (update_pieces(st, seed, 2))
        return HMAC_DRBG_BAD_STATE;
    st->reseed_counter = 1;
    return HMAC_DRBG_OK;
}

int hmac_drbg_get_entropy(hmac_drbg_state *st)
{
    unsigned char entropy[64];
    if (fips_urandom_load(entropy, sizeof(entropy)) <= 0) {
        fips_error(2, "DRBG failed to reseed itself");
        return HMAC_DRBG_NO_ENTROPY;
    }
    int rc = hmac_drbg_reseed(st, entropy, sizeof(entropy), nullptr, 0);
    attest::cleanse(entropy, sizeof(entropy));
    return rc;
}

int hmac_drbg_get_bytes(hmac_drbg_state *st, unsigned char *out, size_t len)
{
    if (!st || !out || !len)
        return HMAC_DRBG_BAD_STATE;
    if (st->reseed_counter >= HMAC_DRBG_RESEED_INTERVAL) {
        int rc = hmac_drbg_get_entropy(st);
        if (rc)
            return rc;
    }
    return generate(st, nullptr, 0, out, len);
}

int hmac_drbg_generate_process(hmac_drbg_state *st, const unsigned char *additional, size_t add_len,
                               unsigned char *out, size_t len)
{
    return generate(st, additional, add_len, out, len);
}

int hmac_drbg_update(hmac_drbg_state *st, const unsigned char *data, size_t len)
{
    if (!valid(st) || (!data && len))
        return HMAC_DRBG_BAD_STATE;
    Piece piece{data, len};
    return update_pieces(st, &piece, 1);
}

int hmac_drbg_uninit(hmac_drbg_state *st)
{
    if (!valid(st))
        return HMAC_DRBG_BAD_STATE;
    st->magic = 0;
    release(st);
    return HMAC_DRBG_OK;
}

uint32_t hmac_drbg_get_security_strength(const hmac_drbg_state *st)
{
    return valid(st) ? st->strength : 0;
}

size_t hmac_drbg_digest_size(const hmac_drbg_state *st)
{
    return valid(st) ? st->shim.size : 0;
}

char *hmac_drbg_modes(void)
{
    return hmac_shim_get_modes();
}

void hmac_drbg_dump_state(FILE *out, const char *title, const hmac_drbg_state *st)
{
    if (!out)
        return;
    if (title)
        std::fprintf(out, "%s\n", title);
    if (!valid(st)) {
        std::fprintf(out, "        (no valid state)\n");
        return;
    }
    std::fprintf(out, "        V   = (secret, %zu bytes, not shown)\n", st->shim.size);
    std::fprintf(out, "        Key = (secret, %zu bytes, not shown)\n", st->shim.size);
}

} // extern "C"
