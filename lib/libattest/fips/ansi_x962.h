/*
 * The SHA-1 based general-purpose random generator of ANSI X9.62 / FIPS 186-2 (b = 512), with a
 * continuous test in FIPS mode.
 */
#ifndef LIBATTEST_FIPS_ANSI_X962_H
#define LIBATTEST_FIPS_ANSI_X962_H

#include <stdint.h>

#include <openssl/bn.h>

#ifdef __cplusplus
extern "C" {
#endif

struct random_ansi_x962_state {
    BIGNUM *XSEED; /* entropy accumulator */
    BIGNUM *XKEY;  /* seed-key */
    BIGNUM *XVAL;  /* work number */
    BIGNUM *T;     /* work number */
    BIGNUM *q;     /* when non-zero, every output buffer is reduced modulo q */
    BN_CTX *ctx;
    BIGNUM *mod; /* 2^512 */
    int blocks;  /* 20-byte blocks per refill */
    unsigned char *out;
    uint16_t out_len;
    uint16_t valid;
    uint16_t pos;
    unsigned char digest[20];
    unsigned char block[64];
    unsigned char *prev; /* previous output buffer (FIPS mode) */
};

struct random_ansi_x962_params {
    int type; /* 1: blocks from the size of q */
    const unsigned char *q;
    int q_len;
    const unsigned char *xkey;
    int xkey_len;
};

int random_ansi_x962_init(struct random_ansi_x962_state **out,
                          const struct random_ansi_x962_params *params);
int random_ansi_x962_add_entropy(struct random_ansi_x962_state *st, const unsigned char *data,
                                 int len);
int random_ansi_x962_get_byte(struct random_ansi_x962_state *st, unsigned char *out);
int random_ansi_x962_get_bytes(struct random_ansi_x962_state *st, unsigned char *out, int n);
void random_ansi_x962_uninit(struct random_ansi_x962_state *st);

/* One SHA-1 compression of a 64-byte block from the standard initial state: H0..H4 big-endian. */
void random_ansi_x962_sha1_compress(const unsigned char block[64], unsigned char out[20]);

#ifdef __cplusplus
}
#endif

#endif
