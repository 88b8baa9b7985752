// The trust store: hashed certificate directories, the built-in anchors with their CRLs, and the
// self-checks of the anchors.
#include "lib/libattest/attest_internal.h"
#include "lib/libattest/attest_platform.h"
#include "lib/libattest/libattest.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

namespace {

constexpr char kTrustNoOne[] = "TrustNoOne";

// The three anchors the self-checks cover, in digest order.
constexpr attest_anchor kSelfCheckRows[] = {ATTEST_CORVANE_ROOT_CA, ATTEST_ENGINEERING_CA,
                                            ATTEST_ANCHOR_5};

void load_crypto_strings_once()
{
    static std::once_flag once;
    std::call_once(once, [] {
        OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS | OPENSSL_INIT_ADD_ALL_DIGESTS,
                            nullptr);
    });
}

// Compares a SHA-1 result with the product's self-check value and keeps its text.
const char *selfcheck_result(EVP_MD_CTX *md, char (&text)[41])
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!EVP_DigestFinal_ex(md, digest, &len) || len != 20)
        return nullptr;
    for (unsigned i = 0; i < len; i++)
        std::snprintf(text + 2 * i, 3, "%02x", digest[i]);
    const attest_builtin_trust *trust = attest_get_builtin_trust();
    if (!trust || !trust->selfcheck_sha1 || std::strcmp(trust->selfcheck_sha1, text) != 0)
        return nullptr;
    return text;
}

bool is_base64(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/' || c == '=';
}

// Hashes the base64 body of the first certificate in a file; false when the file cannot be read
// or a body line has no base64 text.
bool hash_anchor_file(EVP_MD_CTX *md, const std::string &path)
{
    FILE *f = std::fopen(path.c_str(), "r");
    if (!f)
        return false;
    char line[1024];
    bool in_body = false, done = false, ok = true;
    while (ok && !done && std::fgets(line, sizeof(line), f)) {
        if (!in_body) {
            in_body = std::strncmp(line, "-----BEGIN CERTIFICATE-----", 27) == 0;
            continue;
        }
        if (std::strncmp(line, "-----END CERTIFICATE-----", 25) == 0) {
            done = true;
            break;
        }
        const char *first = line;
        while (*first && !is_base64(*first))
            first++;
        const char *last = line + std::strlen(line);
        while (last > first && !is_base64(last[-1]))
            last--;
        if (last <= first)
            ok = false;
        else
            EVP_DigestUpdate(md, first, static_cast<size_t>(last - first));
    }
    std::fclose(f);
    return ok && done;
}

// Hashes a built-in PEM text: every line not ending in "---", without its newline.
void hash_anchor_text(EVP_MD_CTX *md, const char *text)
{
    const char *p = text;
    while (p && *p) {
        const char *nl = std::strchr(p, '\n');
        size_t len = nl ? static_cast<size_t>(nl - p) : std::strlen(p);
        if (len < 3 || std::strncmp(p + len - 3, "---", 3) != 0)
            EVP_DigestUpdate(md, p, len);
        p = nl ? nl + 1 : nullptr;
    }
}

// Hashes the self-check anchors of the built-in trust in order, each with hash_anchor (false
// stops the run), and compares the SHA-1 with the product's self-check value: the value's text,
// or null when there is no built-in trust, an anchor fails or the value differs.
template <class HashAnchor> const char *selfcheck_hash(char (&text)[41], HashAnchor hash_anchor)
{
    const attest_builtin_trust *trust = attest_get_builtin_trust();
    if (!trust)
        return nullptr;
    EVP_MD_CTX *md = EVP_MD_CTX_new();
    if (!md || !EVP_DigestInit_ex(md, EVP_sha1(), nullptr)) {
        EVP_MD_CTX_free(md);
        return nullptr;
    }
    const char *result = nullptr;
    bool ok = true;
    for (attest_anchor row : kSelfCheckRows) {
        if (!hash_anchor(md, trust->anchors[row])) {
            ok = false;
            break;
        }
    }
    if (ok)
        result = selfcheck_result(md, text);
    EVP_MD_CTX_free(md);
    return result;
}

// A CRL file found on disk for an anchor with a built-in CRL is used only when it is newer than
// the cut-off and signed by that anchor.
bool check_crl_validity(X509_CRL *crl, const attest_anchor_data &row)
{
    if (asn1_time_t(X509_CRL_get0_lastUpdate(crl)) <= attest::kCutoff)
        return false;
    BIO *bio = row.pem ? BIO_new_mem_buf(row.pem, -1) : nullptr;
    if (row.pem && !bio) {
        if (libattestVerbose > 3)
            std::printf("Unable to allocate memory in %s\n", "check_crl_validity");
        return false;
    }
    X509 *ca = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(bio);
    EVP_PKEY *key = ca ? X509_get0_pubkey(ca) : nullptr;
    if (!key) {
        if (libattestVerbose > 3)
            std::printf("Unable to extract public key from a CA\n");
        X509_free(ca);
        return false;
    }
    bool ok = X509_CRL_verify(crl, key) == 1;
    if (!ok && libattestVerbose > 3)
        std::printf("%s is not signed by an appropriate CA\n", row.name);
    X509_free(ca);
    ERR_clear_error();
    return ok;
}

X509_CRL *crl_from_pem(const char *pem)
{
    BIO *bio = BIO_new_mem_buf(pem, -1);
    if (!bio)
        return nullptr;
    X509_CRL *crl = PEM_read_bio_X509_CRL(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    return crl;
}

void load_builtin_anchors(X509_STORE *store, const attest_builtin_trust &trust)
{
    attest::LibraryState &st = attest::state();
    for (const attest_anchor_data &row : trust.anchors) {
        BIO *bio = row.pem ? BIO_new_mem_buf(row.pem, -1) : nullptr;
        while (X509 *cert = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr) {
            if (!sk_X509_push(st.internal_trust_sk, cert))
                X509_free(cert);
        }
        BIO_free(bio);
    }
    ERR_clear_error();
    for (const attest_anchor_data &row : trust.anchors) {
        if (!row.name)
            continue;
        std::string file = std::string(row.name) + "-crl.pem";
        X509_CRL *found = find_crl(file.c_str());
        X509_CRL *chosen = nullptr;
        const char *how = nullptr;
        if (found && (!row.crl_pem || check_crl_validity(found, row))) {
            chosen = found;
            how = "updated";
        } else {
            X509_CRL_free(found);
            if (row.crl_pem) {
                chosen = crl_from_pem(row.crl_pem);
                how = "internal";
            }
        }
        if (!chosen)
            continue;
        if (libattestVerbose > 3)
            std::printf("Using %s %s\n", how, file.c_str());
        X509_STORE_add_crl(store, chosen);
        X509_CRL_free(chosen);
    }
    ERR_clear_error();
}

} // namespace

extern "C" {

X509_STORE *verify_init_trust(const char *source, int flags)
{
    return attest::no_throw<X509_STORE *>(nullptr, [&]() -> X509_STORE * {
        attest::LibraryState &st = attest::state();
        bool builtin = source && std::strcmp(source, kTrustNoOne) == 0;
        if (builtin && st.internal_trust)
            return st.internal_trust;
        load_crypto_strings_once();

        X509_STORE *store = X509_STORE_new();
        if (!store)
            return nullptr;
        // Issuer-check callbacks, CRL check of the whole chain.
        X509_STORE_set_flags(store, static_cast<unsigned long>(flags) | X509_V_FLAG_CB_ISSUER_CHECK |
                                        X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL);
        if (!builtin) {
            // Only the named directory: the system's own CA directory is never an anchor here.
            const char *dir = source ? source : attest_cert_dir();
            X509_LOOKUP *lookup = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir());
            if (lookup)
                X509_LOOKUP_add_dir(lookup, dir, X509_FILETYPE_PEM);
            ERR_clear_error();
            return store;
        }
        const attest_builtin_trust *trust = attest_get_builtin_trust();
        if (!st.internal_trust_sk && trust && tvcaHashInternal()) {
            st.internal_trust_sk = sk_X509_new_null();
            if (!st.internal_trust_sk)
                return store;
            st.internal_trust = store;
            load_builtin_anchors(store, *trust);
        }
        return store;
    });
}

X509_STORE *verify_get_trust(void)
{
    return attest::no_throw<X509_STORE *>(nullptr, [&]() -> X509_STORE * {
        attest::LibraryState &st = attest::state();
        if (!st.default_store)
            st.default_store = verify_init_trust(nullptr, 0);
        return st.default_store;
    });
}

X509_STORE *verify_set_trust(const char *source, int flags)
{
    return attest::no_throw<X509_STORE *>(nullptr, [&]() -> X509_STORE * {
        attest::LibraryState &st = attest::state();
        if (st.default_store && st.default_store != st.internal_trust)
            X509_STORE_free(st.default_store);
        st.default_store = verify_init_trust(source, flags);
        return st.default_store;
    });
}

void set_verify_time(time_t when)
{
    attest::state().verify_time = when;
}

const char *tvcaHashInternal(void)
{
    return attest::no_throw<const char *>(nullptr, [&]() -> const char * {
        static char text[41];
        return selfcheck_hash(text, [](EVP_MD_CTX *md, const attest_anchor_data &anchor) {
            hash_anchor_text(md, anchor.pem);
            return true;
        });
    });
}

const char *tvcaHash(void)
{
    return attest::no_throw<const char *>(nullptr, [&]() -> const char * {
        static char text[41];
        return selfcheck_hash(text, [](EVP_MD_CTX *md, const attest_anchor_data &anchor) {
            return anchor.name &&
                   hash_anchor_file(md, std::string(attest_cert_dir()) + "/" + anchor.name + ".pem");
        });
    });
}

} // extern "C"
