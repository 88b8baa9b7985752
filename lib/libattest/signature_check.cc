// Detached signatures of files: the three digest schemes, signature files, certificate-file
// names of signature files.
#include "lib/libattest/attest_internal.h"
#include "lib/libattest/attest_platform.h"
#include "lib/libattest/libattest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <openssl/dsa.h>
#include <openssl/err.h>
#include <openssl/pem.h>

namespace {

char g_check_text[attest::kTextSize];
char g_sig_text[attest::kTextSize];
char g_sigs_text[attest::kTextSize];

// The data file of a signature file: the path without its last extension.
bool data_path_of(const char *sig_path, std::string *data_path, std::string *display)
{
    std::string path(sig_path);
    size_t slash = path.rfind('/');
    size_t dot = path.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
        return false;
    *data_path = path.substr(0, dot);
    *display = slash == std::string::npos ? *data_path : data_path->substr(slash + 1);
    return true;
}

struct DigestFeed {
    EVP_MD_CTX *verify;
    EVP_MD_CTX *inner; // digest of the data whose hexadecimal text is signed, or null
    bool update(const unsigned char *p, size_t n)
    {
        if (!n)
            return true;
        return inner ? EVP_DigestUpdate(inner, p, n) == 1
                     : EVP_DigestVerifyUpdate(verify, p, n) == 1;
    }
};

// Reads the data whole (with data out) or in pieces, feeding the digest. Returns false when the
// file cannot be read.
bool feed_data(FILE *f, DigestFeed &feed, char **buffer)
{
    struct stat sb;
    if (buffer && fstat(fileno(f), &sb) == 0 && S_ISREG(sb.st_mode)) {
        size_t size = static_cast<size_t>(sb.st_size);
        char *buf = static_cast<char *>(std::malloc(size + 1));
        if (!buf)
            return false;
        size_t got = std::fread(buf, 1, size, f);
        buf[got] = '\0';
        if (got != size || !feed.update(reinterpret_cast<unsigned char *>(buf), size)) {
            std::free(buf);
            return false;
        }
        *buffer = buf;
        return true;
    }
    unsigned char piece[1024];
    size_t got;
    while ((got = std::fread(piece, 1, sizeof(piece), f)) > 0) {
        if (!feed.update(piece, got))
            return false;
    }
    return !std::ferror(f);
}

std::string method_text(EVP_PKEY *key, const EVP_MD *md)
{
    const char *digest = attest::digest_label(md);
    char text[128];
    switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_RSA:
        std::snprintf(text, sizeof(text), "RSA%d+%s", EVP_PKEY_get_bits(key), digest);
        break;
    case EVP_PKEY_DSA:
        std::snprintf(text, sizeof(text), "DSA");
        break;
    case EVP_PKEY_EC: {
        char group[64] = {};
        size_t len = 0;
        bool p256 = EVP_PKEY_get_group_name(key, group, sizeof(group), &len) == 1 &&
                    OBJ_txt2nid(group) == NID_X9_62_prime256v1;
        std::snprintf(text, sizeof(text), p256 ? "ECDSA256+%s" : "ECDSA+%s", digest);
        break;
    }
    default:
        std::snprintf(text, sizeof(text), "Unknown");
        break;
    }
    return text;
}

// Checks one signature of a data file with the signer's key. Null when verified.
const char *check_signature(X509 *signer, const unsigned char *sig, size_t sig_len,
                            const char *sig_path, int fd, char **data_out, int show_full_subject,
                            int flags)
{
    if (data_out)
        *data_out = nullptr;
    std::string subject = attest::one_line(X509_get_subject_name(signer));
    if (libattestVerbose > 0)
        std::printf("Signer: %s\n", subject.c_str());

    std::string data_path, display;
    bool have_path = data_path_of(sig_path, &data_path, &display);
    if (!have_path)
        display = sig_path;

    const EVP_MD *vmd = nullptr, *inner_md = nullptr;
    if (flags & ATTEST_SIG_SHA1) {
        vmd = EVP_sha1();
        if (flags & ATTEST_SIG_SHA256_HEX)
            inner_md = EVP_sha1();
    } else if (flags & ATTEST_SIG_SHA256_HEX) {
        vmd = inner_md = EVP_sha256();
    } else if (flags & ATTEST_SIG_DSA_SHA1) {
        vmd = EVP_sha1(); // DSA with SHA-1 is the SHA-1 digest with a DSA key
    }
    if ((flags & ATTEST_SIG_SHA1) && fips_level() > 0) {
        std::snprintf(g_check_text, sizeof(g_check_text),
                      "ERROR: Legacy Images can not be loaded in FIPS Mode");
        return g_check_text;
    }

    const char *result = g_check_text;
    std::snprintf(g_check_text, sizeof(g_check_text), "ERROR: Failed signature check of %s",
                  display.c_str());
    EVP_PKEY *key = X509_get0_pubkey(signer);
    EVP_MD_CTX *vctx = EVP_MD_CTX_new();
    EVP_MD_CTX *ictx = inner_md ? EVP_MD_CTX_new() : nullptr;
    FILE *f = nullptr;
    char *buffer = nullptr;
    if (fd >= 0) {
        int copy = dup(fd);
        f = copy >= 0 ? fdopen(copy, "rb") : nullptr;
        if (!f && copy >= 0)
            close(copy);
    } else if (have_path) {
        f = std::fopen(data_path.c_str(), "rb");
    }
    DigestFeed feed{vctx, ictx};
    bool ok = vmd && key && vctx && (!inner_md || ictx) && f &&
              EVP_DigestVerifyInit(vctx, nullptr, vmd, nullptr, key) == 1 &&
              (!ictx || EVP_DigestInit_ex(ictx, inner_md, nullptr) == 1) &&
              feed_data(f, feed, data_out ? &buffer : nullptr);
    if (ok && ictx) {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        ok = EVP_DigestFinal_ex(ictx, digest, &len) == 1;
        if (len > 64)
            len = 64;
        char hex[2 * 64 + 2];
        for (unsigned i = 0; ok && i < len; i++)
            std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
        hex[2 * len] = '\n';
        ok = ok && EVP_DigestVerifyUpdate(vctx, hex, 2 * len + 1) == 1;
    }
    ok = ok && EVP_DigestVerifyFinal(vctx, sig, sig_len) == 1;
    if (ok) {
        std::string method = method_text(key, vmd);
        char signer_text[attest::kTextSize];
        if (show_full_subject > 0)
            std::snprintf(signer_text, sizeof(signer_text), "%s", subject.c_str());
        else
            dn_field(signer_text, sizeof(signer_text), subject.c_str(), "/CN");
        if (libattestVerbose >= 0)
            std::printf("Verified %s signed by %s method %s\n", display.c_str(), signer_text,
                        method.c_str());
        if (data_out)
            *data_out = buffer;
        else
            std::free(buffer);
        buffer = nullptr;
        result = nullptr;
    }
    std::free(buffer);
    if (f)
        std::fclose(f);
    EVP_MD_CTX_free(vctx);
    EVP_MD_CTX_free(ictx);
    ERR_clear_error();
    return result;
}

// The decoded bytes of the first PEM block of a file, whatever its label.
bool read_pem_signature(const char *path, unsigned char **sig, long *len)
{
    BIO *bio = path ? BIO_new_file(path, "r") : nullptr;
    if (!bio)
        return false;
    char *name = nullptr, *header = nullptr;
    int ok = PEM_read_bio(bio, &name, &header, sig, len);
    BIO_free(bio);
    OPENSSL_free(name);
    OPENSSL_free(header);
    ERR_clear_error();
    return ok == 1;
}

const char *sig_load_failure(const char *path)
{
    std::snprintf(g_sig_text, sizeof(g_sig_text), "ERROR: Failed loading signature file %s\n",
                  path ? path : "");
    return g_sig_text;
}

// A raw DSA signature: 40 bytes, r then s, big-endian. Checked as its DER encoding.
const char *check_raw_dsa(X509 *signer, const char *path, char **data)
{
    unsigned char raw[1024];
    FILE *f = std::fopen(path, "rb");
    if (!f)
        return sig_load_failure(path);
    size_t n = std::fread(raw, 1, sizeof(raw), f);
    bool read_error = std::ferror(f);
    std::fclose(f);
    if (read_error)
        return sig_load_failure(path);
    if (n != 40) {
        std::snprintf(g_sigs_text, sizeof(g_sigs_text), "Invalid DSA signature");
        return g_sigs_text;
    }
    DSA_SIG *dsig = DSA_SIG_new();
    BIGNUM *r = BN_bin2bn(raw, 20, nullptr);
    BIGNUM *s = BN_bin2bn(raw + 20, 20, nullptr);
    unsigned char *der = nullptr;
    int der_len = -1;
    if (dsig && r && s && DSA_SIG_set0(dsig, r, s) == 1) {
        r = s = nullptr;
        der_len = i2d_DSA_SIG(dsig, &der);
    }
    BN_free(r);
    BN_free(s);
    DSA_SIG_free(dsig);
    if (der_len <= 0) {
        std::snprintf(g_sigs_text, sizeof(g_sigs_text), "Cannot create DSA signature");
        return g_sigs_text;
    }
    const char *result = check_signature(signer, der, static_cast<size_t>(der_len), path, -1, data,
                                         0, ATTEST_SIG_DSA_SHA1);
    OPENSSL_free(der);
    if (result) {
        std::snprintf(g_sigs_text, sizeof(g_sigs_text), "Error in signature verification");
        return g_sigs_text;
    }
    return nullptr;
}

struct InferRow {
    const char *pattern;
    const char *suffix;
    const char *fallback;
    int result;
};
constexpr InferRow kInferRows[] = {
    {".esig", ".ecerts", "ecerts.pem", 4},
    {".sig", ".certs", "certs.pem", 1},
};

} // namespace

extern "C" {

const char *verify_sig(X509 *signer, const char *sig_path, char **data, int show_full_subject,
                       int flags)
{
    if (data)
        *data = nullptr;
    unsigned char *sig = nullptr;
    long len = 0;
    if (!signer || !read_pem_signature(sig_path, &sig, &len))
        return sig_load_failure(sig_path);
    const char *result = check_signature(signer, sig, static_cast<size_t>(len), sig_path, -1, data,
                                         show_full_subject, flags);
    OPENSSL_free(sig);
    return result;
}

const char *verify_fdsig(X509 *signer, const char *sig_path, int fd, int show_full_subject,
                         int flags)
{
    unsigned char *sig = nullptr;
    long len = 0;
    if (!signer || !read_pem_signature(sig_path, &sig, &len))
        return sig_load_failure(sig_path);
    const char *result = check_signature(signer, sig, static_cast<size_t>(len), sig_path, fd,
                                         nullptr, show_full_subject, flags);
    OPENSSL_free(sig);
    return result;
}

const char *verify_sigs(X509_STORE *store, attest_verify_cb cb, X509 *signer, const char *cert_path,
                        char **data, int count, char **sig_paths, int flags)
{
    if (data && count > 1) {
        std::snprintf(g_sigs_text, sizeof(g_sigs_text), "too many sigs\n");
        return g_sigs_text;
    }
    X509 *own = nullptr;
    if (!signer) {
        own = signer = verify_signer(store, cb, cert_path, nullptr);
        if (!signer) {
            std::snprintf(g_sigs_text, sizeof(g_sigs_text), "cannot validate %s\n%s\n",
                          cert_path ? cert_path : "", get_verify_Failure());
            return g_sigs_text;
        }
    }
    const char *result = nullptr;
    for (int i = 0; i < count && !result; i++) {
        if (flags & ATTEST_SIG_DSA_SHA1)
            result = check_raw_dsa(signer, sig_paths[i], data);
        else
            result = verify_sig(signer, sig_paths[i], data, 0,
                                (flags & ATTEST_SIG_SHA256_HEX) ? ATTEST_SIG_SHA256_HEX
                                                                : ATTEST_SIG_SHA1);
    }
    X509_free(own);
    return result;
}

// Maps a signature file to its certificate file by the signature file's suffix.
int libattest_infer_certs(const char *sig_path, char **cert_path)
{
    if (cert_path)
        *cert_path = nullptr;
    if (!sig_path)
        return 0;
    size_t len = std::strlen(sig_path);
    if (len >= 1024)
        return 0;
    for (const InferRow &row : kInferRows) {
        size_t plen = std::strlen(row.pattern);
        if (len < plen || std::strcmp(sig_path + len - plen, row.pattern) != 0)
            continue;
        if (cert_path) {
            std::string candidate = std::string(sig_path, len - plen) + row.suffix;
            const char *chosen =
                access(candidate.c_str(), R_OK) == 0 ? candidate.c_str() : row.fallback;
            *cert_path = strdup(chosen);
        }
        return row.result;
    }
    return 0;
}

} // extern "C"
