/*
 * libattest: checks detached signatures of files against X.509 certificates, certificate chains
 * and CRLs, and serves the crypto library with random generators, key policies and hooks.
 *
 * The interface is plain C so that programs in any language can link the library. Every function
 * refuses a null argument where it needs a value, with its failure value and text, and no C++
 * exception leaves the library. Data, signature and signer-certificate files are read only when
 * they are regular files: a FIFO or a device is refused at once rather than read for ever.
 */
#ifndef LIBATTEST_LIBATTEST_H
#define LIBATTEST_LIBATTEST_H

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#ifdef __cplusplus
#define ATTEST_NOEXCEPT noexcept
extern "C" {
#else
#define ATTEST_NOEXCEPT
#endif

/* ---- library state ---- */

/* > 0 prints signer, certificate errors and chain results; > 1 subjects, issuers and the verify
 * time; > 3 ignored errors and CRL choices; > 4 every CRL path tried. */
extern int libattestVerbose;

void setVerbose(int level);
int getVerbose(void);
/* The crypto library's reason and the subject of the last rejected certificate. */
const char *get_verify_Failure(void);

/* ---- trust store ---- */

/* Source "TrustNoOne" is the store of the built-in anchors; any other source (null means the
 * certificate directory) is a hashed certificate directory. */
X509_STORE *verify_init_trust(const char *source, int flags);
X509_STORE *verify_get_trust(void);
X509_STORE *verify_set_trust(const char *source, int flags);
/* 0 means "now". */
void set_verify_time(time_t when);
/* Self-checks of the anchors on disk and of the built-in anchors: the digest text or null. */
const char *tvcaHash(void);
const char *tvcaHashInternal(void);

/* ---- chains and CRLs ---- */

typedef int (*attest_verify_cb)(int ok, X509_STORE_CTX *ctx);

/* The newest CRL of that file name in the CRL directories, or null. */
X509_CRL *find_crl(const char *name);
/* 0 verified, 1 context allocation failed, 2 context set-up failed, 3 chain stack allocation
 * failed, 255 not verified. */
int verify_cert_chain(X509_STORE *store, BIO *chain, X509 *cert, FILE *out);
/* Verifies the built-in PackageCA against the built-in anchors; a failure is a fatal FIPS report,
 * which ends the process unless a FIPS error handler is installed. */
void verify_selftest(void);
/* The first certificate of the file is the signer, the rest its untrusted chain; a null path
 * reads standard input. When the file gives no certificate, the failure text says why: "file not
 * found: <path>", "empty file: <path>", "not a certificate: <path>", "not a regular file: <path>". */
X509 *load_verified_cert(X509_STORE *store, const char *path, FILE *out);
/* Loads and checks a signer (a null store means the default one), then runs the self-test of the
 * built-in anchors. Once they are loaded (after the first successful call), every chain verifies
 * against the built-in anchors, not against the store the caller gives. A failed self-test is a
 * fatal FIPS report: it ends the process unless a FIPS error handler is installed
 * (attest_set_fips_error_handler). */
X509 *verify_signer(X509_STORE *store, attest_verify_cb cb, const char *path, FILE *out);
int verify_cb_default(int ok, X509_STORE_CTX *ctx);

/* ---- signatures ---- */

/* Check flags. */
#define ATTEST_SIG_SHA1 0x1
#define ATTEST_SIG_DSA_SHA1 0x2
#define ATTEST_SIG_SHA256_HEX 0x4

/* Null when verified, else an error text valid until the next call. The data file is the
 * signature path without its last extension. With data (not null), the whole data file is read
 * into memory and returned in *data (NUL-terminated, the caller frees it). */
const char *verify_sig(X509 *signer, const char *sig_path, char **data, int show_full_subject,
                       int flags);
/* Like verify_sig, reading the data from a duplicate of fd; fd -1 reads the data path. */
const char *verify_fdsig(X509 *signer, const char *sig_path, int fd, int show_full_subject,
                         int flags);
/* Null when every signature verified, else the first error text. Without a signer, the signer
 * comes from cert_path through verify_signer (a null cert_path reads standard input). A count of 0
 * (or less) checks nothing and succeeds. With data, the whole data file is read into memory. */
const char *verify_sigs(X509_STORE *store, attest_verify_cb cb, X509 *signer, const char *cert_path,
                        char **data, int count, char **sig_paths, int flags);
/* 4 for ".esig", 1 for ".sig", 0 otherwise; *cert_path (when asked) is newly allocated. Only a
 * suffix counts: a ".sig" inside a folder name or before another extension does not. A path of
 * 1,024 bytes or more is cut to its first 1,023 before it is matched. */
int libattest_infer_certs(const char *sig_path, char **cert_path);
/* Runs the external verification tool on in-memory data: 0 verified, the tool's status, or -1. */
int verify_signature(const char *data, int data_len, const char *sig, int sig_len, const char *cert,
                     const char *ca, int flag, char *errbuf, int errbuf_size);

/* ---- certificate and file helpers ---- */

/* A null path reads standard input (unbuffered). */
BIO *load_cert_open(const char *path);
void load_cert_close(BIO *bio);
X509 *load_cert_next(BIO *bio);
X509 *load_cert(const char *path);
X509_CRL *load_crl_next(BIO *bio);
X509_CRL *load_crl(const char *path);
int dn_field(char *dst, int dst_len, const char *name, const char *key);
time_t asn1_time_t(const ASN1_TIME *when);

#define ATTEST_PRINT_ISSUER 0x1
#define ATTEST_PRINT_SUBJECT 0x2
#define ATTEST_PRINT_PEM 0x4
void fprintf_cert(FILE *out, X509 *cert, int flags);
void verify_print_errors(const char *message);

/* ---- private certificate extensions and hooks ---- */

char *get_ext_by_sn(X509 *cert, const char *short_name, char *dst, unsigned dst_len);

struct tvsf_ssl_global_extension {
    int (*condition)(int condition, int argument);
    time_t (*time)(time_t *out, int a, int b, int c);
};
/* Condition asked before memory holding secrets is cleared: true means a plain zero fill. */
#define TVSF_COND_PLAIN_CLEAR 5

void tvsf_ssl_set_global_extension(const struct tvsf_ssl_global_extension *table);
int tvsf_ssl_check_global_condition(int condition, int argument);
time_t tvsf_ssl_time(time_t *out, int a, int b, int c);
int tvcs_support_is(int a, int b, int c, int d);
void libcrypto_fix_ia32cap(void);

/* ---- random generators ---- */

struct rand_meth_st;
/* The HMAC-DRBG random method (installed as the crypto library's method when the library is
 * loaded). */
const struct rand_meth_st *RAND_hmac_drbg(void);
/* The X9.62 random method; the first call installs it as the crypto library's method. */
const struct rand_meth_st *RAND_ansi_x962(void);
/* 64 bytes of continuously tested entropy from the system: 64, or -1. */
int fips_urandom_load(unsigned char *buf, int count);

/* These take the C library's place in every program that links this library. */
uint32_t arc4random(void) ATTEST_NOEXCEPT;
void arc4random_stir(void);
void arc4random_addrandom(unsigned char *data, int len);

/* ---- FIPS key-length and hash policy ---- */

int libcrypto_enforce_rsa_keylength(int modulus_bits);
int libcrypto_enforce_dsa_keylength(int p_bits, int q_bits);
int libcrypto_enforce_ecdsa_keylength(int order_bits);
int validate_key_length(X509 *cert);
int validate_hashing_algorithm(X509 *cert);
int validate_key_strength(X509 *cert);

/* Sign, verify and encrypt helpers: 0, or non-zero after reporting the failed step. Signatures
 * and cipher texts are allocated into *holder (free with OPENSSL_free). */
int fips_rsa_sign(EVP_PKEY *rsa, int len, const unsigned char *message, int *sig_len,
                  unsigned char **holder);
int fips_rsa_verify(EVP_PKEY *rsa, int len, const unsigned char *message, const unsigned char *sig,
                    int sig_len);
int fips_dsa_sign(EVP_PKEY *dsa, int len, const unsigned char *message, int *sig_len,
                  unsigned char **holder);
int fips_dsa_verify(EVP_PKEY *dsa, int len, const unsigned char *message, const unsigned char *sig,
                    int sig_len);
int fips_ecdsa_sign(EVP_PKEY *ec, int len, const unsigned char *message, int *sig_len,
                    unsigned char **holder);
int fips_ecdsa_verify(EVP_PKEY *ec, int len, const unsigned char *message, const unsigned char *sig,
                      int sig_len);
int fips_rsa_enc(EVP_PKEY *rsa, int len, const unsigned char *message, int *out_len,
                 unsigned char **holder);
int fips_rsa_dec(EVP_PKEY *rsa, int len, const unsigned char *cipher, int *out_len,
                 unsigned char **plain);
int fips_ossl_enomem(void);

/* Pairwise-consistency tests of a new key pair: 0 passed, -1 failed. */
int fips_rsa_pairwise_test(EVP_PKEY *rsa);
int fips_dsa_pairwise_test(EVP_PKEY *dsa);
int fips_ecdsa_pairwise_test(EVP_PKEY *ec);

#ifdef __cplusplus
}
#endif

#endif
