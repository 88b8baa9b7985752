// Library state, verbosity, failure text and the certificate, CRL and name helpers.
#include "lib/libattest/attest_internal.h"
#include "lib/libattest/libattest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <openssl/err.h>
#include <openssl/pem.h>

extern "C" {
int libattestVerbose = 0;
}

namespace attest {

LibraryState &state()
{
    static LibraryState s;
    return s;
}

std::string one_line(const X509_NAME *name)
{
    if (!name)
        return std::string();
    char *text = X509_NAME_oneline(name, nullptr, 0);
    if (!text)
        return std::string();
    std::string out(text);
    OPENSSL_free(text);
    return out;
}

std::string calendar(time_t when)
{
    char buf[64];
    struct tm tm;
    if (!gmtime_r(&when, &tm) || !strftime(buf, sizeof(buf), "%a %b %e %H:%M:%S %Y\n", &tm))
        return "?\n";
    return buf;
}

X509 *cert_from_pem(const char *pem)
{
    if (!pem)
        return nullptr;
    BIO *bio = BIO_new_mem_buf(pem, -1);
    if (!bio)
        return nullptr;
    X509 *cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    return cert;
}

const char *digest_label(const EVP_MD *md)
{
    switch (md ? EVP_MD_get_type(md) : NID_undef) {
    case NID_sha256:
        return "SHA256";
    case NID_sha384:
        return "SHA384";
    case NID_sha1:
        return "SHA1";
    default:
        return "unknown";
    }
}

int open_regular(const char *path, const char **why)
{
    *why = "file not found";
    if (!path)
        return -1;
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        if (errno != ENOENT)
            *why = std::strerror(errno);
        return -1;
    }
    struct stat sb;
    if (fstat(fd, &sb) != 0 || !S_ISREG(sb.st_mode)) {
        close(fd);
        *why = "not a regular file";
        return -1;
    }
    int fl = fcntl(fd, F_GETFL);
    if (fl >= 0)
        fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    return fd;
}

} // namespace attest

namespace {

// Seconds since the epoch of a UTC calendar date (proleptic Gregorian).
time_t utc_seconds(int year, int month, int day, int hour, int minute, int second)
{
    int y = year - (month <= 2 ? 1 : 0);
    int era = (y >= 0 ? y : y - 399) / 400;
    int yoe = y - era * 400;
    int mp = (month + 9) % 12;
    int doy = (153 * mp + 2) / 5 + day - 1;
    int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    long long days = static_cast<long long>(era) * 146097 + doe - 719468;
    return static_cast<time_t>(days * 86400 + hour * 3600 + minute * 60 + second);
}

bool two_digits(const unsigned char *p, int *out)
{
    if (p[0] < '0' || p[0] > '9' || p[1] < '0' || p[1] > '9')
        return false;
    *out = (p[0] - '0') * 10 + (p[1] - '0');
    return true;
}

} // namespace

extern "C" {

void setVerbose(int level)
{
    libattestVerbose = level;
}
int getVerbose(void)
{
    return libattestVerbose;
}
const char *get_verify_Failure(void)
{
    return attest::state().failure;
}

BIO *load_cert_open(const char *path)
{
    if (!path) {
        BIO *bio = BIO_new_fp(stdin, BIO_NOCLOSE);
        if (bio)
            setvbuf(stdin, nullptr, _IONBF, 0);
        return bio;
    }
    return BIO_new_file(path, "r");
}

void load_cert_close(BIO *bio)
{
    BIO_free(bio);
}

X509 *load_cert_next(BIO *bio)
{
    if (!bio)
        return nullptr;
    return PEM_read_bio_X509_AUX(bio, nullptr, nullptr, nullptr);
}

X509 *load_cert(const char *path)
{
    BIO *bio = load_cert_open(path);
    X509 *cert = load_cert_next(bio);
    load_cert_close(bio);
    if (!cert)
        verify_print_errors("unable to load certificate\n");
    return cert;
}

X509_CRL *load_crl_next(BIO *bio)
{
    if (!bio)
        return nullptr;
    return PEM_read_bio_X509_CRL(bio, nullptr, nullptr, nullptr);
}

X509_CRL *load_crl(const char *path)
{
    BIO *bio = load_cert_open(path);
    X509_CRL *crl = load_crl_next(bio);
    load_cert_close(bio);
    if (!crl)
        verify_print_errors("unable to load crl\n");
    return crl;
}

void verify_print_errors(const char *message)
{
    static BIO *err_bio = nullptr;
    if (!err_bio)
        err_bio = BIO_new_fp(stderr, BIO_NOCLOSE);
    if (!err_bio)
        return;
    if (message)
        BIO_puts(err_bio, message);
    ERR_print_errors(err_bio);
    (void)BIO_flush(err_bio);
}

// The value of one field of a one-line name. A field is "/key=value" and its value runs to the
// next '/' or to the end of the name, so the last field (usually the common name) is found too.
int dn_field(char *dst, int dst_len, const char *name, const char *key)
{
    if (!dst || dst_len <= 0)
        return 0;
    dst[0] = '\0';
    if (!name || !key || !*key)
        return 0;
    size_t key_len = std::strlen(key);
    const char *p = name;
    const char *value = nullptr;
    while ((p = std::strstr(p, key)) != nullptr) {
        if (p[key_len] == '=') {
            value = p + key_len + 1;
            break;
        }
        p += key_len;
    }
    if (!value)
        return 0;
    const char *end = std::strchr(value, '/');
    size_t len = end ? static_cast<size_t>(end - value) : std::strlen(value);
    if (len >= static_cast<size_t>(dst_len))
        return 0;
    std::memcpy(dst, value, len);
    dst[len] = '\0';
    return static_cast<int>(len);
}

time_t asn1_time_t(const ASN1_TIME *when)
{
    if (!when)
        return 0;
    int type = ASN1_STRING_type(when);
    int len = ASN1_STRING_length(when);
    const unsigned char *p = ASN1_STRING_get0_data(when);
    int year;
    if (type == V_ASN1_UTCTIME && len >= 10) {
        if (!two_digits(p, &year))
            return 0;
        year += year < 50 ? 2000 : 1900;
        p += 2;
    } else if (type == V_ASN1_GENERALIZEDTIME && len >= 12) {
        int hi, lo;
        if (!two_digits(p, &hi) || !two_digits(p + 2, &lo))
            return 0;
        year = hi * 100 + lo;
        p += 4;
    } else {
        return 0;
    }
    // Month, day, hour and minute always; seconds when the text holds them.
    int month, day, hour, minute, second = 0;
    if (!two_digits(p, &month) || !two_digits(p + 2, &day) || !two_digits(p + 4, &hour) ||
        !two_digits(p + 6, &minute))
        return 0;
    int used = static_cast<int>(p - ASN1_STRING_get0_data(when)) + 8;
    if (len >= used + 2 && !two_digits(p + 8, &second))
        second = 0;
    return utc_seconds(year, month, day, hour, minute, second);
}

void fprintf_cert(FILE *out, X509 *cert, int flags)
{
    if (!out || !cert)
        return;
    attest::no_throw([&] {
        if (flags & ATTEST_PRINT_ISSUER)
            std::fprintf(out, "Issuer: %s\n",
                         attest::one_line(X509_get_issuer_name(cert)).c_str());
        if (flags & ATTEST_PRINT_SUBJECT)
            std::fprintf(out, "Subject: %s\n",
                         attest::one_line(X509_get_subject_name(cert)).c_str());
        if (flags & ATTEST_PRINT_PEM)
            PEM_write_X509(out, cert);
    });
}

} // extern "C"
