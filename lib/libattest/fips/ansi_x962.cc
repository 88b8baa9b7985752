// The X9.62 / FIPS 186-2 general-purpose random generator and its random method.
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include "lib/libattest/fips/ansi_x962.h"

#include "lib/libattest/attest_internal.h"
#include "lib/libattest/attest_platform.h"
#include "lib/libattest/fips/drbg_seeding.h"
#include "lib/libattest/fips/random_lock.h"
#include "lib/libattest/libattest.h"

#include <cstring>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>

namespace {

constexpr int kEntropyMin = 64;

uint32_t rol(uint32_t x, int n)
{
    return (x << n) | (x >> (32 - n));
}

void free_buffer(unsigned char *&p, size_t n)
{
    if (p)
        OPENSSL_clear_free(p, n);
    p = nullptr;
}

// One refill of the output buffer. False on a zero intermediate or missing entropy.
bool refill(random_ansi_x962_state *st)
{
    bool ok = !BN_is_zero(st->XSEED);
    BIGNUM *x = BN_new();
    ok = ok && x;
    for (int i = 0; ok && i < st->blocks; i++) {
        ok = BN_mod_add(st->XVAL, st->XKEY, st->XSEED, st->mod, st->ctx) && !BN_is_zero(st->XVAL) &&
             BN_bn2binpad(st->XVAL, st->block, sizeof(st->block)) == sizeof(st->block);
        if (!ok)
            break;
        random_ansi_x962_sha1_compress(st->block, st->digest);
        ok = BN_bin2bn(st->digest, sizeof(st->digest), x) && BN_add(st->T, st->XKEY, x) &&
             BN_add_word(st->T, 1) && BN_nnmod(st->XKEY, st->T, st->mod, st->ctx) &&
             !BN_is_zero(st->XKEY);
        if (ok)
            std::memcpy(st->out + 20 * i, st->digest, sizeof(st->digest));
    }
    if (ok && !BN_is_zero(st->q)) {
        ok = BN_bin2bn(st->out, st->out_len, st->T) && BN_nnmod(st->T, st->T, st->q, st->ctx) &&
             BN_bn2binpad(st->T, st->out, st->out_len) == st->out_len;
    }
    BN_clear_free(x);
    BN_clear(st->XVAL);
    BN_clear(st->T);
    OPENSSL_cleanse(st->block, sizeof(st->block));
    OPENSSL_cleanse(st->digest, sizeof(st->digest));
    if (!ok)
        return false;
    st->valid = st->out_len;
    st->pos = 0;
    return true;
}

// Refills in FIPS mode: the new buffer must differ from the one before it.
bool refill_tested(random_ansi_x962_state *st)
{
    if (!st->prev) {
        st->prev = static_cast<unsigned char *>(OPENSSL_zalloc(st->out_len));
        if (!st->prev || !refill(st))
            return false;
    }
    std::memcpy(st->prev, st->out, st->out_len);
    if (!refill(st))
        return false;
    if (std::memcmp(st->prev, st->out, st->out_len) != 0)
        return true;
    if (!refill(st))
        return false;
    if (std::memcmp(st->prev, st->out, st->out_len) == 0) {
        fips_error(2, "Continuous RNG test failed");
        return false;
    }
    return true;
}

random_ansi_x962_state *g_default = nullptr;

int method_add(const void *buf, int num, double)
{
    attest::RandomLockGuard guard;
    return g_default && random_ansi_x962_add_entropy(
                            g_default, static_cast<const unsigned char *>(buf), num) == 0
               ? 1
               : 0;
}

int method_seed(const void *buf, int num)
{
    return method_add(buf, num, num);
}

int method_bytes(unsigned char *buf, int num)
{
    attest::RandomLockGuard guard;
    if (!g_default || random_ansi_x962_get_bytes(g_default, buf, num) != 0) {
        ERR_raise(ERR_LIB_RAND, RAND_R_PRNG_NOT_SEEDED);
        return 0;
    }
    return 1;
}

void method_cleanup(void)
{
    attest::RandomLockGuard guard;
    random_ansi_x962_uninit(g_default);
    g_default = nullptr;
}

int method_status(void)
{
    return 1;
}

const RAND_METHOD kMethod = {
    method_seed, method_bytes, method_cleanup, method_add, attest::rand_pseudorand, method_status};

} // namespace

extern "C" {

void random_ansi_x962_sha1_compress(const unsigned char block[64], unsigned char out[20])
{
    if (!block || !out)
        return;
    uint32_t w[80];
    for (int t = 0; t < 16; t++)
        w[t] = static_cast<uint32_t>(block[4 * t]) << 24 |
               static_cast<uint32_t>(block[4 * t + 1]) << 16 |
               static_cast<uint32_t>(block[4 * t + 2]) << 8 | block[4 * t + 3];
    for (int t = 16; t < 80; t++)
        w[t] = rol(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);
    const uint32_t h[5] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0};
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
    for (int t = 0; t < 80; t++) {
        uint32_t f, k;
        if (t < 20) {
            f = (b & c) | (~b & d);
            k = 0x5a827999;
        } else if (t < 40) {
            f = b ^ c ^ d;
            k = 0x6ed9eba1;
        } else if (t < 60) {
            f = (b & c) | (b & d) | (c & d);
            k = 0x8f1bbcdc;
        } else {
            f = b ^ c ^ d;
            k = 0xca62c1d6;
        }
        uint32_t temp = rol(a, 5) + f + e + k + w[t];
        e = d;
        d = c;
        c = rol(b, 30);
        b = a;
        a = temp;
    }
    const uint32_t r[5] = {h[0] + a, h[1] + b, h[2] + c, h[3] + d, h[4] + e};
    for (int i = 0; i < 5; i++) {
        out[4 * i] = static_cast<unsigned char>(r[i] >> 24);
        out[4 * i + 1] = static_cast<unsigned char>(r[i] >> 16);
        out[4 * i + 2] = static_cast<unsigned char>(r[i] >> 8);
        out[4 * i + 3] = static_cast<unsigned char>(r[i]);
    }
    OPENSSL_cleanse(w, sizeof(w));
}

int random_ansi_x962_init(random_ansi_x962_state **out, const random_ansi_x962_params *params)
{
    if (!out)
        return 1;
    *out = nullptr;
    random_ansi_x962_state *st =
        static_cast<random_ansi_x962_state *>(OPENSSL_zalloc(sizeof(random_ansi_x962_state)));
    if (!st)
        return 1;
    st->XSEED = BN_new();
    st->XKEY = BN_new();
    st->XVAL = BN_new();
    st->T = BN_new();
    st->q = BN_new();
    st->ctx = BN_CTX_new();
    st->mod = BN_new();
    bool ok = st->XSEED && st->XKEY && st->XVAL && st->T && st->q && st->ctx && st->mod &&
              BN_set_bit(st->mod, 512);
    st->blocks = 2;
    if (ok && params) {
        if (params->q && params->q_len > 0)
            ok = BN_bin2bn(params->q, params->q_len, st->q) != nullptr;
        if (ok && params->xkey && params->xkey_len > 0)
            ok = BN_bin2bn(params->xkey, params->xkey_len, st->XKEY) != nullptr;
        if (params->type == 1)
            st->blocks = BN_is_zero(st->q) ? 1 : (BN_num_bits(st->q) + 159) / 160;
    }
    if (ok) {
        st->out_len = static_cast<uint16_t>(20 * st->blocks);
        st->out = static_cast<unsigned char *>(OPENSSL_zalloc(st->out_len));
        ok = st->out != nullptr;
    }
    if (!ok) {
        random_ansi_x962_uninit(st);
        return 1;
    }
    *out = st;
    return 0;
}

int random_ansi_x962_add_entropy(random_ansi_x962_state *st, const unsigned char *data, int len)
{
    if (!st || !data || len < kEntropyMin)
        return 1;
    if (!BN_bin2bn(data, len, st->XSEED) || BN_cmp(st->XSEED, st->XKEY) == 0)
        return 1;
    if (!BN_mod_add(st->XSEED, st->XSEED, st->XKEY, st->mod, st->ctx) || BN_is_zero(st->XSEED))
        return 1;
    return 0;
}

int random_ansi_x962_get_byte(random_ansi_x962_state *st, unsigned char *out)
{
    if (!st || !out)
        return 1;
    if (st->pos >= st->valid) {
        bool ok = fips_level() > 0 ? refill_tested(st) : refill(st);
        if (!ok)
            return 1;
    }
    *out = st->out[st->pos++];
    return 0;
}

int random_ansi_x962_get_bytes(random_ansi_x962_state *st, unsigned char *out, int n)
{
    for (int i = 0; i < n; i++) {
        if (random_ansi_x962_get_byte(st, out + i))
            return 1;
    }
    return 0;
}

void random_ansi_x962_uninit(random_ansi_x962_state *st)
{
    if (!st)
        return;
    BN_clear_free(st->XSEED);
    BN_clear_free(st->XKEY);
    BN_clear_free(st->XVAL);
    BN_clear_free(st->T);
    BN_clear_free(st->q);
    BN_CTX_free(st->ctx);
    BN_free(st->mod);
    free_buffer(st->out, st->out_len);
    free_buffer(st->prev, st->out_len);
    OPENSSL_clear_free(st, sizeof(*st));
}

const RAND_METHOD *RAND_ansi_x962(void)
{
    bool first = false;
    {
        attest::RandomLockGuard guard;
        if (!g_default) {
            if (random_ansi_x962_init(&g_default, nullptr) != 0)
                return nullptr;
            first = true;
        }
    }
    if (first) {
        RAND_set_rand_method(&kMethod);
        RAND_poll();
        // The crypto library's poll hands less than the generator needs: top it up from the
        // entropy source.
        attest::RandomLockGuard guard;
        if (g_default && BN_is_zero(g_default->XSEED)) {
            unsigned char entropy[64];
            if (fips_urandom_load(entropy, sizeof(entropy)) == sizeof(entropy))
                random_ansi_x962_add_entropy(g_default, entropy, sizeof(entropy));
            attest::cleanse(entropy, sizeof(entropy));
        }
    }
    return &kMethod;
}

} // extern "C"
