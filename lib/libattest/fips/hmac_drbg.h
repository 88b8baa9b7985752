/*
 * HMAC_DRBG deterministic random bit generator (NIST SP 800-90A) over an HMAC adapter, with a
 * continuous test in FIPS mode.
 */
#ifndef LIBATTEST_FIPS_HMAC_DRBG_H
#define LIBATTEST_FIPS_HMAC_DRBG_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes of the generator. */
enum {
    HMAC_DRBG_OK = 0,
    HMAC_DRBG_NOMEM = 1,
    HMAC_DRBG_BAD_STATE = 2,
    HMAC_DRBG_UNKNOWN_MODE = 3,
    HMAC_DRBG_NO_ENTROPY = 4,
};

#define HMAC_DRBG_MAGIC 0x31415927u
/* Generates allowed between reseeds; instantiation sets the counter here so the first request
 * reseeds from the entropy source. */
#define HMAC_DRBG_RESEED_INTERVAL 0x40000000u

struct hmac_shim;

/* The HMAC adapter's operations. */
struct hmac_shim_method {
    int (*alloc)(struct hmac_shim *shim, const char *digest_name);
    int (*init)(struct hmac_shim *shim, const unsigned char *key, size_t len);
    int (*update)(struct hmac_shim *shim, const unsigned char *data, size_t len);
    int (*final)(struct hmac_shim *shim, unsigned char *out);
    void (*uninit)(struct hmac_shim *shim);
    int (*select)(struct hmac_shim *shim, const char *digest_name);
    size_t (*digest_size)(const struct hmac_shim *shim);
    char *(*modes)(void);
    uint32_t (*strength)(const struct hmac_shim *shim);
};

struct hmac_shim {
    const struct hmac_shim_method *meth;
    void *ctx;         /* the crypto library's MAC context */
    const char *name;  /* the digest's name */
    size_t size;       /* the digest size */
    uint32_t strength; /* its security strength in bits */
};

struct hmac_drbg_state {
    uint32_t magic;
    unsigned char *V;
    unsigned char *prev; /* last block of the continuous test (FIPS mode) */
    unsigned char *Key;
    uint32_t reseed_counter;
    struct hmac_shim shim;
    uint32_t strength;
    uint8_t repeat;
};

int hmac_drbg_instantiate(struct hmac_drbg_state **out, const unsigned char *entropy,
                          size_t entropy_len, const unsigned char *nonce, size_t nonce_len,
                          const unsigned char *personalization, size_t pers_len,
                          const char *digest_name);
int hmac_drbg_reseed(struct hmac_drbg_state *st, const unsigned char *entropy, size_t entropy_len,
                     const unsigned char *additional, size_t add_len);
int hmac_drbg_get_entropy(struct hmac_drbg_state *st);
int hmac_drbg_get_bytes(struct hmac_drbg_state *st, unsigned char *out, size_t len);
int hmac_drbg_generate_process(struct hmac_drbg_state *st, const unsigned char *additional,
                               size_t add_len, unsigned char *out, size_t len);
int hmac_drbg_update(struct hmac_drbg_state *st, const unsigned char *data, size_t len);
int hmac_drbg_uninit(struct hmac_drbg_state *st);
uint32_t hmac_drbg_get_security_strength(const struct hmac_drbg_state *st);
size_t hmac_drbg_digest_size(const struct hmac_drbg_state *st);
char *hmac_drbg_modes(void);
/* Prints the title and the state's shape; the secret Key and V are never printed. */
void hmac_drbg_dump_state(FILE *out, const char *title, const struct hmac_drbg_state *st);

const struct hmac_shim_method *hmac_shim_method_get(void);
int hmac_shim_alloc(struct hmac_shim *shim, const char *digest_name);
int hmac_shim_init(struct hmac_shim *shim, const unsigned char *key, size_t len);
int hmac_shim_update(struct hmac_shim *shim, const unsigned char *data, size_t len);
int hmac_shim_final(struct hmac_shim *shim, unsigned char *out);
void hmac_shim_uninit(struct hmac_shim *shim);
size_t hmac_shim_digest_size(const struct hmac_shim *shim);
char *hmac_shim_get_modes(void);
uint32_t hmac_shim_get_strength(const struct hmac_shim *shim);

#ifdef __cplusplus
}
#endif

#endif
