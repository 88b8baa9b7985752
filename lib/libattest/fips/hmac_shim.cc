// The HMAC adapter of the DRBG: one MAC context of the crypto library with the selected digest.
#include "lib/libattest/fips/hmac_drbg.h"

#include <cstdlib>
#include <cstring>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

namespace {

struct DigestMode {
    const char *name;
    uint32_t strength;
};
// In the order hmac_shim_get_modes lists them.
constexpr DigestMode kModes[] = {
    {"SHA-224", 192}, {"SHA-256", 256}, {"SHA-384", 256}, {"SHA-512", 256}, {"SHA-1", 128},
};

EVP_MAC *hmac_algorithm()
{
    static EVP_MAC *mac = EVP_MAC_fetch(nullptr, OSSL_MAC_NAME_HMAC, nullptr);
    return mac;
}

int shim_select(hmac_shim *shim, const char *digest_name)
{
    const char *wanted = digest_name ? digest_name : "SHA-256";
    for (const DigestMode &mode : kModes) {
        if (std::strcmp(mode.name, wanted) != 0)
            continue;
        EVP_MD *md = EVP_MD_fetch(nullptr, mode.name, nullptr);
        if (!md)
            return HMAC_DRBG_UNKNOWN_MODE;
        shim->size = static_cast<size_t>(EVP_MD_get_size(md));
        EVP_MD_free(md);
        shim->name = mode.name;
        shim->strength = mode.strength;
        return HMAC_DRBG_OK;
    }
    return HMAC_DRBG_UNKNOWN_MODE;
}

int shim_alloc(hmac_shim *shim, const char *digest_name)
{
    shim->meth = hmac_shim_method_get();
    shim->ctx = nullptr;
    int rc = shim_select(shim, digest_name);
    if (rc != HMAC_DRBG_OK)
        return rc;
    EVP_MAC *mac = hmac_algorithm();
    EVP_MAC_CTX *ctx = mac ? EVP_MAC_CTX_new(mac) : nullptr;
    if (!ctx)
        return HMAC_DRBG_NOMEM;
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char *>(shim->name), 0),
        OSSL_PARAM_construct_end(),
    };
    if (EVP_MAC_CTX_set_params(ctx, params) != 1) {
        EVP_MAC_CTX_free(ctx);
        return HMAC_DRBG_UNKNOWN_MODE;
    }
    shim->ctx = ctx;
    return HMAC_DRBG_OK;
}

int shim_init(hmac_shim *shim, const unsigned char *key, size_t len)
{
    return EVP_MAC_init(static_cast<EVP_MAC_CTX *>(shim->ctx), key, len, nullptr) == 1 ? 0 : 2;
}

int shim_update(hmac_shim *shim, const unsigned char *data, size_t len)
{
    if (!len)
        return 0;
    return EVP_MAC_update(static_cast<EVP_MAC_CTX *>(shim->ctx), data, len) == 1 ? 0 : 2;
}

int shim_final(hmac_shim *shim, unsigned char *out)
{
    size_t got = 0;
    return EVP_MAC_final(static_cast<EVP_MAC_CTX *>(shim->ctx), out, &got, shim->size) == 1 &&
                   got == shim->size
               ? 0
               : 2;
}

void shim_uninit(hmac_shim *shim)
{
    EVP_MAC_CTX_free(static_cast<EVP_MAC_CTX *>(shim->ctx));
    shim->ctx = nullptr;
}

size_t shim_digest_size(const hmac_shim *shim)
{
    return shim->size;
}
uint32_t shim_strength(const hmac_shim *shim)
{
    return shim->strength;
}

char *shim_modes()
{
    size_t len = 0;
    for (const DigestMode &mode : kModes)
        len += std::strlen(mode.name) + 1;
    char *list = static_cast<char *>(std::malloc(len));
    if (!list)
        return nullptr;
    list[0] = '\0';
    for (const DigestMode &mode : kModes) {
        if (list[0])
            std::strcat(list, ",");
        std::strcat(list, mode.name);
    }
    return list;
}

// A shim that hmac_shim_alloc made and that still holds its MAC context.
bool allocated(const hmac_shim *shim)
{
    return shim && shim->meth && shim->ctx;
}

constexpr hmac_shim_method kMethod = {
    shim_alloc,  shim_init,        shim_update, shim_final,    shim_uninit,
    shim_select, shim_digest_size, shim_modes,  shim_strength,
};

} // namespace

extern "C" {

const hmac_shim_method *hmac_shim_method_get(void)
{
    return &kMethod;
}
int hmac_shim_alloc(hmac_shim *shim, const char *name)
{
    return shim ? shim_alloc(shim, name) : HMAC_DRBG_BAD_STATE;
}
int hmac_shim_init(hmac_shim *shim, const unsigned char *key, size_t len)
{
    if (!allocated(shim) || (!key && len))
        return HMAC_DRBG_BAD_STATE;
    return shim->meth->init(shim, key, len);
}
int hmac_shim_update(hmac_shim *shim, const unsigned char *data, size_t len)
{
    if (!allocated(shim) || (!data && len))
        return HMAC_DRBG_BAD_STATE;
    return shim->meth->update(shim, data, len);
}
int hmac_shim_final(hmac_shim *shim, unsigned char *out)
{
    if (!allocated(shim) || !out)
        return HMAC_DRBG_BAD_STATE;
    return shim->meth->final(shim, out);
}
void hmac_shim_uninit(hmac_shim *shim)
{
    if (shim && shim->meth)
        shim->meth->uninit(shim);
}
size_t hmac_shim_digest_size(const hmac_shim *shim)
{
    return shim && shim->meth ? shim->meth->digest_size(shim) : 0;
}
char *hmac_shim_get_modes(void)
{
    return shim_modes();
}
uint32_t hmac_shim_get_strength(const hmac_shim *shim)
{
    return shim && shim->meth ? shim->meth->strength(shim) : 0;
}

} // extern "C"
