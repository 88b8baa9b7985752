/*
 * The platform around libattest: the FIPS state, the crypto-mode query, the paths of the trust
 * store, the CRL directories and the external verification tool, and the product's built-in trust
 * data. Programs (and tests) set these before they verify.
 */
#ifndef LIBATTEST_ATTEST_PLATFORM_H
#define LIBATTEST_ATTEST_PLATFORM_H

#ifdef __cplusplus
extern "C" {
#endif

/* ---- FIPS state ---- */

/* Greater than 0 in FIPS mode. */
int fips_level(void);
/* Reports a fatal FIPS condition. The default handler prints it and aborts the process. */
void fips_error(int code, const char *format, ...) __attribute__((format(printf, 2, 3)));
/* 1 enables the test-failure hooks of the random generators and pairwise tests. */
int is_fips_optest(void);
int tvcs_crypto_mode(int a, int b, int c, int d);

typedef void (*attest_fips_error_handler)(int code, const char *message);
typedef int (*attest_crypto_mode_fn)(int a, int b, int c, int d);

void attest_set_fips_level(int level);
void attest_set_fips_optest(int on);
/* Null restores the default (print and abort). */
void attest_set_fips_error_handler(attest_fips_error_handler handler);
void attest_set_crypto_mode(attest_crypto_mode_fn fn);

/* ---- locations ---- */

/* Trust-store directory and home of the anchor files: "/etc/certs". */
const char *attest_cert_dir(void);
void attest_set_cert_dir(const char *dir);
/* CRL directories in search order: "/etc/certs", "/etc/db/certs", "/var/db/certs". Null
 * restores them. */
#define ATTEST_MAX_CRL_DIRS 8
void attest_set_crl_dirs(const char *const *dirs, int count);
int attest_crl_dir_count(void);
const char *attest_crl_dir(int index);
/* The external verification tool: "/sbin/verify-sig". */
const char *attest_verify_sig_tool(void);
void attest_set_verify_sig_tool(const char *path);

/* The entropy source's device: "/dev/urandom". Setting it starts the source afresh. */
void attest_set_entropy_device(const char *path);

/* ---- built-in trust data ---- */

/* Rows of the built-in anchors in their fixed order. */
enum attest_anchor {
    ATTEST_PACKAGE_CA,
    ATTEST_ENGINEERING_CA,
    ATTEST_CORVANE_ROOT_CA,
    ATTEST_ANCHOR_4,
    ATTEST_ANCHOR_5,
    ATTEST_EXT_PACKAGE_2007_CA,
    ATTEST_PACKAGE_EC_CA,
    ATTEST_ENGINEERING_EC_CA,
    ATTEST_CORVANE_ROOT_EC_CA,
    ATTEST_ANCHOR_COUNT
};

struct attest_anchor_data {
    const char *name;    /* "PackageCA", ...; the CRL file is name + "-crl.pem" */
    const char *pem;     /* the anchor's PEM certificate text */
    const char *crl_pem; /* the built-in CRL (PackageCA and ExtPackage2007CA only) or null */
};

struct attest_builtin_trust {
    struct attest_anchor_data anchors[ATTEST_ANCHOR_COUNT];
    const char *selfcheck_sha1; /* 40 lower-case hexadecimal digits */
};

/* The product's anchors, CRLs and self-check value. The texts are not copied: they must stay
 * valid while the library is used. Without trust data the built-in store has no anchors. */
void attest_set_builtin_trust(const struct attest_builtin_trust *trust);
const struct attest_builtin_trust *attest_get_builtin_trust(void);

#ifdef __cplusplus
}
#endif

#endif
