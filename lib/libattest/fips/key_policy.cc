// FIPS key-length and certificate hash-algorithm policy.
#include "lib/libattest/attest_platform.h"
#include "lib/libattest/libattest.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

namespace {

bool fips_mode()
{
    return fips_level() > 0;
}

int dsa_q_bits(EVP_PKEY *key)
{
    BIGNUM *q = nullptr;
    if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_FFC_Q, &q) != 1)
        return 0;
    int bits = BN_num_bits(q);
    BN_free(q);
    return bits;
}

} // namespace

extern "C" {

int libcrypto_enforce_rsa_keylength(int modulus_bits)
{
    return fips_mode() && modulus_bits < 2048 ? 1 : 0;
}

int libcrypto_enforce_dsa_keylength(int p_bits, int q_bits)
{
    return fips_mode() && (p_bits < 2048 || q_bits < 224) ? 1 : 0;
}

int libcrypto_enforce_ecdsa_keylength(int order_bits)
{
    return fips_mode() && order_bits < 224 ? 1 : 0;
}

int validate_key_length(X509 *cert)
{
    EVP_PKEY *key = cert ? X509_get0_pubkey(cert) : nullptr;
    if (!key)
        return 1;
    switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_RSA:
        return libcrypto_enforce_rsa_keylength(EVP_PKEY_get_bits(key));
    case EVP_PKEY_DSA:
        return libcrypto_enforce_dsa_keylength(EVP_PKEY_get_bits(key), dsa_q_bits(key));
    case EVP_PKEY_EC: {
        int bits = EVP_PKEY_get_bits(key);
        return bits <= 0 ? 1 : libcrypto_enforce_ecdsa_keylength(bits);
    }
    default:
        return 1;
    }
}

int validate_hashing_algorithm(X509 *cert)
{
    if (!cert)
        return 1;
    int nid = X509_get_signature_nid(cert);
    if (nid == NID_undef)
        return 1;
    if (!fips_mode())
        return 0;
    switch (nid) {
    case NID_sha224WithRSAEncryption:
    case NID_sha256WithRSAEncryption:
    case NID_sha384WithRSAEncryption:
    case NID_sha512WithRSAEncryption:
    case NID_ecdsa_with_SHA224:
    case NID_ecdsa_with_SHA256:
    case NID_ecdsa_with_SHA384:
    case NID_ecdsa_with_SHA512:
        return 0;
    default:
        return 1;
    }
}

int validate_key_strength(X509 *cert)
{
    int rc = validate_key_length(cert);
    return rc ? rc : validate_hashing_algorithm(cert);
}

} // extern "C"
