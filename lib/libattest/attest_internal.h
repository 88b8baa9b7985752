// State and helpers shared by the library's own files; not part of the exported interface.
#ifndef LIBATTEST_ATTEST_INTERNAL_H
#define LIBATTEST_ATTEST_INTERNAL_H

#include <cstddef>
#include <ctime>
#include <string>
#include <utility>

#include <openssl/x509.h>

namespace attest {

// 2017-09-08 01:39:06 UTC: a clock at or before this instant minus one second is not set; the
// expiry tolerance for the maker's own certificates and the age limit of CRL files on disk.
constexpr time_t kCutoff = 1504834746;

constexpr size_t kTextSize = 1024;

struct LibraryState {
    X509_STORE *default_store = nullptr;
    X509_STORE *internal_trust = nullptr;        // the built-in anchors' store ("TrustNoOne")
    STACK_OF(X509) *internal_trust_sk = nullptr; // the built-in anchors
    time_t verify_time = 0;                      // 0 = now
    char failure[kTextSize] = {};
    int last_error = 0;
    char subject[kTextSize] = {};
    char issuer[kTextSize] = {};
};

LibraryState &state();

// Current time as the platform's time hook reports it (the system clock without a hook).
time_t now();
// True when the platform registered its own time source.
bool time_hook_registered();

// Clears memory that held secrets; the platform may ask for a plain zero fill.
void cleanse(void *p, size_t n);

// One-line form of a name ("/C=../O=../CN=..").
std::string one_line(const X509_NAME *name);

// Calendar text of a time, as ctime() writes it (with the newline).
std::string calendar(time_t when);

// The first PEM certificate of a text, or null.
X509 *cert_from_pem(const char *pem);

// Digest name of a message digest for method texts ("SHA256", "SHA1", ..., "unknown").
const char *digest_label(const EVP_MD *md);

// Opens a file for reading without blocking on it, so that a FIFO or a device never holds the
// caller, and keeps it only when it is a regular file (the descriptor is then blocking again).
// Returns the descriptor, or -1 with *why saying why ("file not found", "not a regular file",
// or the system's error text).
int open_regular(const char *path, const char **why);

// Runs the body of an exported function: no C++ exception (an allocation failure inside the
// standard library) crosses the C interface; the function's failure value is returned instead.
template <class R, class F> R no_throw(R failure, F &&body) noexcept
{
    try {
        return std::forward<F>(body)();
    } catch (...) {
        return failure;
    }
}
template <class F> void no_throw(F &&body) noexcept
{
    try {
        std::forward<F>(body)();
    } catch (...) {
    }
}

} // namespace attest

#endif
