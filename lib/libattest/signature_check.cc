// Detached signatures of files: the three digest schemes, signature files, certificate-file
// names of signature files.
#include "lib/libattest/attest_internal.h"
#include "lib/libattest/attest_platform.h"
#include "lib/libattest/libattest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <openssl/dsa.h>
#include <openssl/err.h>
#include <openssl/pem.h>

namespace {

char g_check_text[attest::kTextSize];
// The failure of a check that could not allocate what it needed.
constexpr char kOutOfMemory[] = "ERROR: out of memory";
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

// Reads the data whole (with data out) or in pieces, feeding the digest: no more than the file
// held when it was opened, from the descriptor's position on. Returns false when the file cannot
// be read.
bool feed_data(int fd, DigestFeed &feed, char **buffer)
{
    struct stat sb;
    if (fstat(fd, &sb) != 0 || !S_ISREG(sb.st_mode))
        return false;
    off_t pos = lseek(fd, 0, SEEK_CUR);
    size_t left = pos >= 0 && pos < sb.st_size ? static_cast<size_t>(sb.st_size - pos) : 0;
    char *buf = nullptr;
    if (buffer) {
        buf = static_cast<char *>(std::malloc(left + 1));
        if (!buf)
            return false;
    }
    size_t used = 0;
    unsigned char piece[1024];
    while (left > 0) {
        char *dst = buf ? buf + used : reinterpret_cast<char *>(piece);
        size_t want = buf ? left : std::min(left, sizeof(piece));
        ssize_t got = read(fd, dst, want);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break; // the end came early: the file shrank while it was read
        if (!buf && !feed.update(piece, static_cast<size_t>(got)))
            return false;
        used += static_cast<size_t>(got);
        left -= static_cast<size_t>(got);
    }
    if (!buf)
        return true;
    buf[used] = '\0';
    if (left != 0 || !feed.update(reinterpret_cast<unsigned char *>(buf), used)) {
        std::free(buf);
        return false;
    }
    *buffer = buf;
    return true;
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
    // The data must be a regular file: a FIFO or a device would be read for ever.
    const char *why = nullptr;
    int data_fd = -1;
    if (fd >= 0) {
        data_fd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
        struct stat sb;
        if (data_fd >= 0 && (fstat(data_fd, &sb) != 0 || !S_ISREG(sb.st_mode))) {
            close(data_fd);
            data_fd = -1;
            why = "not a regular file";
        }
    } else if (have_path) {
        const char *open_why = nullptr;
        data_fd = attest::open_regular(data_path.c_str(), &open_why);
        if (data_fd < 0 && std::strcmp(open_why, "not a regular file") == 0)
            why = open_why;
    }
    if (why) {
        std::snprintf(g_check_text, sizeof(g_check_text),
                      "ERROR: Failed signature check of %s: %s", display.c_str(), why);
        return g_check_text;
    }
    EVP_MD_CTX *vctx = EVP_MD_CTX_new();
    EVP_MD_CTX *ictx = inner_md ? EVP_MD_CTX_new() : nullptr;
    char *buffer = nullptr;
    DigestFeed feed{vctx, ictx};
    bool ok = vmd && key && vctx && (!inner_md || ictx) && data_fd >= 0 &&
              EVP_DigestVerifyInit(vctx, nullptr, vmd, nullptr, key) == 1 &&
              (!ictx || EVP_DigestInit_ex(ictx, inner_md, nullptr) == 1) &&
              feed_data(data_fd, feed, data_out ? &buffer : nullptr);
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
    if (data_fd >= 0)
        close(data_fd);
    EVP_MD_CTX_free(vctx);
    EVP_MD_CTX_free(ictx);
    ERR_clear_error();
    return result;
}

// The decoded bytes of the first PEM block of a file, whatever its label.
bool read_pem_signature(const char *path, unsigned char **sig, long *len)
{
    const char *why = nullptr;
    int fd = attest::open_regular(path, &why);
    if (fd < 0)
        return false;
    BIO *bio = BIO_new_fd(fd, BIO_CLOSE);
    if (!bio) {
        close(fd);
        return false;
    }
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
    const char *why = nullptr;
    int fd = attest::open_regular(path, &why);
    if (fd < 0)
        return sig_load_failure(path);
    size_t n = 0;
    bool read_error = false;
    while (n < sizeof(raw)) {
        ssize_t got = read(fd, raw + n, sizeof(raw) - n);
        if (got < 0 && errno == EINTR)
            continue;
        read_error = got < 0;
        if (got <= 0)
            break;
        n += static_cast<size_t>(got);
    }
    close(fd);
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
// The copy of a signature path that is matched: 1,024 bytes with its NUL.
constexpr size_t kInferPathMax = 1024;

constexpr InferRow kInferRows[] = {
    {".esig", ".ecerts", "ecerts.pem", 4},
    {".sig", ".certs", "certs.pem", 1},
};

} // namespace

extern "C" {

const char *verify_sig(X509 *signer, const char *sig_path, char **data, int show_full_subject,
                       int flags)
{
    return attest::no_throw<const char *>(kOutOfMemory, [&]() -> const char * {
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
    });
}

const char *verify_fdsig(X509 *signer, const char *sig_path, int fd, int show_full_subject,
                         int flags)
{
    return attest::no_throw<const char *>(kOutOfMemory, [&]() -> const char * {
        unsigned char *sig = nullptr;
        long len = 0;
        if (!signer || !read_pem_signature(sig_path, &sig, &len))
            return sig_load_failure(sig_path);
        const char *result = check_signature(signer, sig, static_cast<size_t>(len), sig_path, fd,
                                             nullptr, show_full_subject, flags);
        OPENSSL_free(sig);
        return result;
    });
}

const char *verify_sigs(X509_STORE *store, attest_verify_cb cb, X509 *signer, const char *cert_path,
                        char **data, int count, char **sig_paths, int flags)
{
    return attest::no_throw<const char *>(kOutOfMemory, [&]() -> const char * {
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
            if (!sig_paths || !sig_paths[i])
                result = sig_load_failure(nullptr);
            else if (flags & ATTEST_SIG_DSA_SHA1)
                result = check_raw_dsa(signer, sig_paths[i], data);
            else
                result = verify_sig(signer, sig_paths[i], data, 0,
                                    (flags & ATTEST_SIG_SHA256_HEX) ? ATTEST_SIG_SHA256_HEX
                                                                    : ATTEST_SIG_SHA1);
        }
        X509_free(own);
        return result;
    });
}

// Maps a signature file to its certificate file by the signature file's suffix. A path of 1,024
// bytes or more is cut to its first 1,023 before it is matched.
int libattest_infer_certs(const char *sig_path, char **cert_path)
{
    if (cert_path)
        *cert_path = nullptr;
    if (!sig_path)
        return 0;
    return attest::no_throw(0, [&] {
        std::string path(sig_path, strnlen(sig_path, kInferPathMax - 1));
        for (const InferRow &row : kInferRows) {
            size_t plen = std::strlen(row.pattern);
            if (path.size() < plen || path.compare(path.size() - plen, plen, row.pattern) != 0)
                continue;
            if (cert_path) {
                std::string candidate = path.substr(0, path.size() - plen) + row.suffix;
                const char *chosen =
                    access(candidate.c_str(), R_OK) == 0 ? candidate.c_str() : row.fallback;
                *cert_path = strdup(chosen);
            }
            return row.result;
        }
        return 0;
    });
}

} // extern "C"
