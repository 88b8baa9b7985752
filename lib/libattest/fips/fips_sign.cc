// Sign, verify and RSA encrypt/decrypt helpers of the FIPS self-tests, and the pairwise-consistency
// tests of new key pairs.
#include "lib/libattest/attest_platform.h"
#include "lib/libattest/libattest.h"

#include <cstdlib>
#include <cstring>

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

namespace {

constexpr unsigned char kMessage[] = {'T', 'O', 'R', 'V', 'A', ' ', 'R', 'o', 'c', 'k', 's', '!'};
constexpr int kMessageLen = sizeof(kMessage);

struct Algorithm {
    const char *prefix; // "RSA", "DSA", "ECDSA"
    int type;           // EVP_PKEY_RSA, ...
    const EVP_MD *(*digest)();
};
const Algorithm kRsa = {"RSA", EVP_PKEY_RSA, EVP_sha256};
const Algorithm kDsa = {"DSA", EVP_PKEY_DSA, EVP_sha1};
const Algorithm kEcdsa = {"ECDSA", EVP_PKEY_EC, EVP_sha1};

int q_bits(EVP_PKEY *key)
{
    BIGNUM *q = nullptr;
    if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_FFC_Q, &q) != 1)
        return 0;
    int bits = BN_num_bits(q);
    BN_free(q);
    return bits;
}

// The key-length rule the crypto library applies before it uses a key in FIPS mode.
bool key_refused(const Algorithm &alg, EVP_PKEY *key)
{
    switch (alg.type) {
    case EVP_PKEY_RSA:
        return libcrypto_enforce_rsa_keylength(EVP_PKEY_get_bits(key)) != 0;
    case EVP_PKEY_DSA:
        return libcrypto_enforce_dsa_keylength(EVP_PKEY_get_bits(key), q_bits(key)) != 0;
    default:
        return libcrypto_enforce_ecdsa_keylength(EVP_PKEY_get_bits(key)) != 0;
    }
}

int fail(int code, const Algorithm &alg, const char *step)
{
    fips_error(code, "%s %s", alg.prefix, step);
    return -1;
}

int do_sign(const Algorithm &alg, EVP_PKEY *key, int len, const unsigned char *message,
            int *sig_len, unsigned char **holder)
{
    if (!key || EVP_PKEY_get_base_id(key) != alg.type)
        return fail(3, alg, "private key set failed");
    int size = EVP_PKEY_get_size(key);
    if (size <= 0)
        return fail(3, alg, "private key size is zero");
    unsigned char *sig = static_cast<unsigned char *>(OPENSSL_malloc(static_cast<size_t>(size)));
    if (!sig)
        return fail(3, alg, "sign unable to allocate sig");
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    const char *step = nullptr;
    size_t out = static_cast<size_t>(size);
    if (!ctx || key_refused(alg, key) ||
        EVP_DigestSignInit(ctx, nullptr, alg.digest(), nullptr, key) != 1)
        step = "sign init failed";
    else if (EVP_DigestSignUpdate(ctx, message, static_cast<size_t>(len)) != 1)
        step = "sign update failed";
    else if (EVP_DigestSignFinal(ctx, sig, &out) != 1)
        step = "sign final failed";
    EVP_MD_CTX_free(ctx);
    if (step) {
        OPENSSL_free(sig);
        return fail(3, alg, step);
    }
    *holder = sig;
    *sig_len = static_cast<int>(out);
    return 0;
}

int do_verify(const Algorithm &alg, EVP_PKEY *key, int len, const unsigned char *message,
              const unsigned char *sig, int sig_len)
{
    if (!key || EVP_PKEY_get_base_id(key) != alg.type)
        return fail(4, alg, "key set failed");
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    const char *step = nullptr;
    if (!ctx || (alg.type == EVP_PKEY_RSA && key_refused(alg, key)) ||
        EVP_DigestVerifyInit(ctx, nullptr, alg.digest(), nullptr, key) != 1)
        step = "verify init failed";
    else if (EVP_DigestVerifyUpdate(ctx, message, static_cast<size_t>(len)) != 1)
        step = "verify update failed";
    else if (!sig || sig_len < 0 ||
             EVP_DigestVerifyFinal(ctx, sig, static_cast<size_t>(sig_len)) != 1)
        step = "verify final failed";
    EVP_MD_CTX_free(ctx);
    ERR_clear_error();
    return step ? fail(4, alg, step) : 0;
}

// Encrypts or decrypts with PKCS #1 v1.5 padding into a new buffer of the key's size.
int rsa_crypt(EVP_PKEY *key, bool encrypt, int len, const unsigned char *in, int *out_len,
              unsigned char **holder)
{
    const char *what = encrypt ? "cipher text" : "plain text";
    int size = key ? EVP_PKEY_get_size(key) : 0;
    unsigned char *buf =
        size > 0 ? static_cast<unsigned char *>(OPENSSL_malloc(static_cast<size_t>(size)))
                 : nullptr;
    if (!buf) {
        fips_error(9, "Can't allocate memory for %s", what);
        return -1;
    }
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(key, nullptr);
    size_t out = static_cast<size_t>(size);
    bool ok = ctx && EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA &&
              (encrypt ? EVP_PKEY_encrypt_init(ctx) : EVP_PKEY_decrypt_init(ctx)) == 1 &&
              EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
              (encrypt ? EVP_PKEY_encrypt(ctx, buf, &out, in, static_cast<size_t>(len))
                       : EVP_PKEY_decrypt(ctx, buf, &out, in, static_cast<size_t>(len))) == 1;
    EVP_PKEY_CTX_free(ctx);
    ERR_clear_error();
    if (!ok) {
        OPENSSL_free(buf);
        fips_error(6, encrypt ? "RSA public encrypt failed" : "RSA private decrypt failed");
        return -1;
    }
    *holder = buf;
    *out_len = static_cast<int>(out);
    return 0;
}

bool hook_on(const char *name)
{
    return is_fips_optest() == 1 && std::getenv(name) != nullptr;
}

// Sign and verify the test message; the failure hook spoils the signature before verification.
const char *sign_verify(const Algorithm &alg, EVP_PKEY *key, const char *hook)
{
    unsigned char *sig = nullptr;
    int sig_len = 0;
    if (do_sign(alg, key, kMessageLen, kMessage, &sig_len, &sig) != 0)
        return "sign";
    const char *failed = nullptr;
    if (sig_len == kMessageLen && std::memcmp(sig, kMessage, kMessageLen) == 0)
        failed = "sign";
    if (!failed && hook && hook_on(hook) && sig_len > 0)
        sig[0] = static_cast<unsigned char>(~sig[0]);
    if (!failed && do_verify(alg, key, kMessageLen, kMessage, sig, sig_len) != 0)
        failed = "verify";
    OPENSSL_free(sig);
    return failed;
}

int pairwise_result(const Algorithm &alg, const char *failed)
{
    if (!failed)
        return 0;
    fips_error(8, "%s pairwise test failed %s", alg.prefix, failed);
    return -1;
}

} // namespace

extern "C" {

int fips_rsa_sign(EVP_PKEY *rsa, int len, const unsigned char *message, int *sig_len,
                  unsigned char **holder)
{
    return do_sign(kRsa, rsa, len, message, sig_len, holder);
}

int fips_rsa_verify(EVP_PKEY *rsa, int len, const unsigned char *message, const unsigned char *sig,
                    int sig_len)
{
    return do_verify(kRsa, rsa, len, message, sig, sig_len);
}

int fips_dsa_sign(EVP_PKEY *dsa, int len, const unsigned char *message, int *sig_len,
                  unsigned char **holder)
{
    return do_sign(kDsa, dsa, len, message, sig_len, holder);
}

int fips_dsa_verify(EVP_PKEY *dsa, int len, const unsigned char *message, const unsigned char *sig,
                    int sig_len)
{
    return do_verify(kDsa, dsa, len, message, sig, sig_len);
}

int fips_ecdsa_sign(EVP_PKEY *ec, int len, const unsigned char *message, int *sig_len,
                    unsigned char **holder)
{
    return do_sign(kEcdsa, ec, len, message, sig_len, holder);
}

int fips_ecdsa_verify(EVP_PKEY *ec, int len, const unsigned char *message, const unsigned char *sig,
                      int sig_len)
{
    return do_verify(kEcdsa, ec, len, message, sig, sig_len);
}

int fips_rsa_enc(EVP_PKEY *rsa, int len, const unsigned char *message, int *out_len,
                 unsigned char **holder)
{
    return rsa_crypt(rsa, true, len, message, out_len, holder);
}

int fips_rsa_dec(EVP_PKEY *rsa, int len, const unsigned char *cipher, int *out_len,
                 unsigned char **plain)
{
    return rsa_crypt(rsa, false, len, cipher, out_len, plain);
}

int fips_ossl_enomem(void)
{
    unsigned long e = ERR_peek_error();
    if (!e || ERR_GET_REASON(e) != ERR_R_MALLOC_FAILURE)
        return 0;
    ERR_get_error();
    return 1;
}

int fips_rsa_pairwise_test(EVP_PKEY *rsa)
{
    unsigned char *cipher = nullptr, *plain = nullptr;
    int cipher_len = 0, plain_len = 0;
    const char *failed = nullptr;
    if (fips_rsa_enc(rsa, kMessageLen, kMessage, &cipher_len, &cipher) != 0 ||
        (cipher_len == kMessageLen && std::memcmp(cipher, kMessage, kMessageLen) == 0))
        failed = "encrypt";
    else if (fips_rsa_dec(rsa, cipher_len, cipher, &plain_len, &plain) != 0 ||
             plain_len != kMessageLen || std::memcmp(plain, kMessage, kMessageLen) != 0)
        failed = "decrypt";
    OPENSSL_free(cipher);
    OPENSSL_clear_free(plain, plain ? static_cast<size_t>(plain_len) : 0);
    if (!failed)
        failed = sign_verify(kRsa, rsa, "FIPS_PAIRWISE_FAIL_RSA");
    return pairwise_result(kRsa, failed);
}

int fips_dsa_pairwise_test(EVP_PKEY *dsa)
{
    return pairwise_result(kDsa, sign_verify(kDsa, dsa, nullptr));
}

int fips_ecdsa_pairwise_test(EVP_PKEY *ec)
{
    return pairwise_result(kEcdsa, sign_verify(kEcdsa, ec, "FIPS_PAIRWISE_FAIL_ECDSA"));
}

} // extern "C"
