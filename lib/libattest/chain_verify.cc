// Certificate-chain verification under the library's CRL policy, the verify callback with its
// tolerance rules, signer loading with the anchor self-test, and CRL lookup.
#include "lib/libattest/attest_internal.h"
#include "lib/libattest/attest_platform.h"
#include "lib/libattest/libattest.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include <openssl/err.h>
#include <openssl/x509v3.h>

namespace {

constexpr char kCorvane[] = "Corvane Networks";
constexpr size_t kCorvaneLen = sizeof(kCorvane) - 1;

// True when the first organisation attribute of the name begins with "Corvane Networks". The
// structured attribute is compared, so a '/' inside another attribute's value cannot pose as an
// organisation field.
bool organisation_is_corvane(const X509_NAME *name)
{
    if (!name)
        return false;
    int index = X509_NAME_get_index_by_NID(name, NID_organizationName, -1);
    if (index < 0)
        return false;
    const ASN1_STRING *value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index));
    unsigned char *utf8 = nullptr;
    int len = value ? ASN1_STRING_to_UTF8(&utf8, value) : -1;
    bool match =
        len >= static_cast<int>(kCorvaneLen) && std::memcmp(utf8, kCorvane, kCorvaneLen) == 0;
    OPENSSL_free(utf8);
    return match;
}

void copy_text(char (&dst)[attest::kTextSize], const std::string &src)
{
    std::snprintf(dst, sizeof(dst), "%s", src.c_str());
}

// Why a signer's certificate file gave no certificate, in the failure text's "reason: name" form.
void set_load_failure(const char *why, const char *path)
{
    attest::LibraryState &st = attest::state();
    st.last_error = 0;
    std::snprintf(st.failure, sizeof(st.failure), "%s: %s", why, path ? path : "standard input");
}

} // namespace

extern "C" {

X509_CRL *find_crl(const char *name)
{
    return attest::no_throw<X509_CRL *>(nullptr, [&]() -> X509_CRL * {
        if (!name)
            return nullptr;
        X509_CRL *best = nullptr;
        time_t best_time = 0;
        int dirs = attest_crl_dir_count();
        for (int i = 0; i < dirs; i++) {
            const char *dir = attest_crl_dir(i);
            if (!dir)
                continue;
            std::string path = std::string(dir) + "/" + name;
            if (libattestVerbose > 4)
                std::printf("Looking for %s\n", path.c_str());
            if (access(path.c_str(), R_OK) != 0)
                continue;
            X509_CRL *crl = load_crl(path.c_str());
            if (!crl) {
                if (libattestVerbose > 3)
                    std::printf("Skipping %s\n", path.c_str());
                continue;
            }
            if (libattestVerbose > 3)
                std::printf("Found %s\n", path.c_str());
            time_t updated = asn1_time_t(X509_CRL_get0_lastUpdate(crl));
            if (updated <= best_time) {
                X509_CRL_free(crl);
                if (libattestVerbose > 3)
                    std::printf("Ignoring %s\n", path.c_str());
                continue;
            }
            X509_CRL_free(best);
            best = crl;
            best_time = updated;
            if (libattestVerbose > 3)
                std::printf("Considering %s updated %s", path.c_str(),
                            attest::calendar(updated).c_str());
        }
        return best;
    });
}

int verify_cert_chain(X509_STORE *store, BIO *chain, X509 *cert, FILE *out)
{
    return attest::no_throw<int>(255, [&]() -> int {
        attest::LibraryState &st = attest::state();
        if (!store || !cert)
            return 2;
        X509_STORE_CTX *ctx = X509_STORE_CTX_new();
        if (!ctx)
            return 1;
        if (!X509_STORE_CTX_init(ctx, store, cert, nullptr)) {
            X509_STORE_CTX_free(ctx);
            return 2;
        }
        if (st.verify_time) {
            if (libattestVerbose > 1)
                std::printf("Verify time: %s", attest::calendar(st.verify_time).c_str());
            X509_STORE_CTX_set_time(ctx, 0, st.verify_time);
        } else {
            time_t current = attest::now();
            if (current <= attest::kCutoff - 1) {
                // A device without a set clock checks the signer as of its own start.
                st.verify_time = asn1_time_t(X509_get0_notBefore(cert)) + 60;
                X509_STORE_CTX_set_time(ctx, 0, st.verify_time);
            } else if (attest::time_hook_registered()) {
                X509_STORE_CTX_set_time(ctx, 0, current);
            }
        }

        copy_text(st.subject, attest::one_line(X509_get_subject_name(cert)));
        if (libattestVerbose > 1)
            std::printf("Subject: %s\n", st.subject);

        STACK_OF(X509) *untrusted = nullptr;
        if (chain) {
            untrusted = sk_X509_new_null();
            if (!untrusted) {
                X509_STORE_CTX_free(ctx);
                return 3;
            }
            X509 *previous = cert;
            while (X509 *next = load_cert_next(chain)) {
                if (libattestVerbose > 1) {
                    std::string name = attest::one_line(X509_get_subject_name(next));
                    if (X509_check_issued(next, previous) == X509_V_OK)
                        std::printf("Issuer: %s\n", name.c_str());
                    else
                        std::printf("Not issued by: %s\n", name.c_str());
                }
                if (!sk_X509_push(untrusted, next)) {
                    X509_free(next);
                    sk_X509_pop_free(untrusted, X509_free);
                    X509_STORE_CTX_free(ctx);
                    return 3;
                }
                previous = next;
            }
            ERR_clear_error(); // the end of the file
            X509_STORE_CTX_set0_untrusted(ctx, untrusted);
        }
        if (st.internal_trust_sk)
            X509_STORE_CTX_set0_trusted_stack(ctx, st.internal_trust_sk);

        int result = 255;
        if (X509_verify_cert(ctx) > 0) {
            result = 0;
            if (out) {
                STACK_OF(X509) *built = X509_STORE_CTX_get0_chain(ctx);
                for (int i = 0; i < sk_X509_num(built); i++)
                    fprintf_cert(out, sk_X509_value(built, i), ATTEST_PRINT_SUBJECT | ATTEST_PRINT_PEM);
            }
        }
        if (libattestVerbose > 0)
            std::printf("%s: %s\n", result == 0 ? "Verified" : "Rejected", st.subject);
        X509_STORE_CTX_free(ctx);
        sk_X509_pop_free(untrusted, X509_free);
        return result;
    });
}

int verify_cb_default(int ok, X509_STORE_CTX *ctx)
{
    return attest::no_throw<int>(0, [&]() -> int {
        attest::LibraryState &st = attest::state();
        if (!ctx)
            return 0;
        X509 *cert = X509_STORE_CTX_get_current_cert(ctx);
        std::string subject = cert ? attest::one_line(X509_get_subject_name(cert)) : std::string();
        if (!st.failure[0])
            st.last_error = 0;
        int depth = X509_STORE_CTX_get_error_depth(ctx);
        if (ok) {
            if (libattestVerbose > 3)
                std::printf("verify: depth=%d,xs=%s\n", depth, subject.c_str());
            return ok;
        }
        int err = X509_STORE_CTX_get_error(ctx);
        const char *reason = X509_verify_cert_error_string(err);
        switch (err) {
        case X509_V_ERR_UNABLE_TO_GET_CRL:
        case X509_V_ERR_CRL_NOT_YET_VALID:
        case X509_V_ERR_CRL_HAS_EXPIRED:
            // A device may have no CRL, or no clock to judge one by: only a listed revocation fails.
            if (libattestVerbose > 3)
                std::printf("depth=%d,ignored err=%s\n", depth, reason);
            return 1;
        case X509_V_ERR_SUBJECT_ISSUER_MISMATCH:
            if (st.last_error != 0)
                return 0;
            break;
        case X509_V_ERR_CERT_NOT_YET_VALID:
        case X509_V_ERR_CERT_HAS_EXPIRED:
            if (cert && organisation_is_corvane(X509_get_issuer_name(cert)) &&
                asn1_time_t(X509_get0_notBefore(cert)) <= attest::kCutoff &&
                asn1_time_t(X509_get0_notAfter(cert)) >= attest::kCutoff) {
                if (libattestVerbose > 3)
                    std::printf("depth=%d,ignored err=%s\n", depth, reason);
                return 1;
            }
            break;
        default:
            break;
        }
        st.last_error = err;
        std::snprintf(st.failure, sizeof(st.failure), "%s: %s", reason, subject.c_str());
        if (libattestVerbose > 0)
            std::printf("depth=%d,err=%s\n", depth, reason);
        return 0;
    });
}

X509 *load_verified_cert(X509_STORE *store, const char *path, FILE *out)
{
    return attest::no_throw<X509 *>(nullptr, [&]() -> X509 * {
        BIO *bio = nullptr;
        bool empty = false;
        if (!path) {
            bio = load_cert_open(nullptr);
        } else {
            const char *why = nullptr;
            int fd = attest::open_regular(path, &why);
            if (fd < 0) {
                set_load_failure(why, path);
                return nullptr;
            }
            struct stat sb;
            empty = fstat(fd, &sb) == 0 && sb.st_size == 0;
            bio = BIO_new_fd(fd, BIO_CLOSE);
            if (!bio)
                close(fd);
        }
        if (!bio) {
            set_load_failure("cannot open", path);
            return nullptr;
        }
        X509 *cert = load_cert_next(bio);
        if (!cert) {
            ERR_clear_error();
            set_load_failure(empty ? "empty file" : "not a certificate", path);
            load_cert_close(bio);
            return nullptr;
        }
        int rc = verify_cert_chain(store, bio, cert, out);
        load_cert_close(bio);
        if (rc != 0) {
            X509_free(cert);
            return nullptr;
        }
        return cert;
    });
}

X509 *verify_signer(X509_STORE *store, attest_verify_cb cb, const char *path, FILE *out)
{
    return attest::no_throw<X509 *>(nullptr, [&]() -> X509 * {
        attest::LibraryState &st = attest::state();
        if (!store)
            store = verify_get_trust();
        if (!store) {
            std::snprintf(st.failure, sizeof(st.failure), "cannot initialize trust store");
            return nullptr;
        }
        X509_STORE_set_verify_cb(store, cb ? cb : verify_cb_default);
        st.failure[0] = '\0';
        X509 *cert = load_verified_cert(store, path, out);
        if (cert)
            verify_selftest();
        return cert;
    });
}

void verify_selftest(void)
{
    attest::no_throw([&] {
        attest::LibraryState &st = attest::state();
        time_t saved = st.verify_time;
        X509_STORE *store = verify_init_trust("TrustNoOne", 0);
        if (!st.internal_trust) {
            if (store)
                X509_STORE_free(store);
            fips_error(5, "cannot verify certificate PackageCA");
            return;
        }
        // The self-test follows the library's own CRL policy even when no program installed it.
        if (!X509_STORE_get_verify_cb(st.internal_trust))
            X509_STORE_set_verify_cb(st.internal_trust, verify_cb_default);
        const attest_builtin_trust *trust = attest_get_builtin_trust();
        X509 *ca = attest::cert_from_pem(trust ? trust->anchors[ATTEST_PACKAGE_CA].pem : nullptr);
        int rc = 255;
        if (ca) {
            st.verify_time = asn1_time_t(X509_get0_notBefore(ca)) + 60;
            rc = verify_cert_chain(st.internal_trust, nullptr, ca, nullptr);
            st.verify_time = saved;
            X509_free(ca);
        }
        if (rc != 0)
            fips_error(5, "cannot verify certificate PackageCA");
    });
}

} // extern "C"
