// verify-sig: the verification tool that verify_signature() starts, as a small host program.
//
//   verify-sig -d [-n] -c cert-file [-s ca-file] -e result-file signature-file
//
// The data file is the signature file without its extension. The signer is the first certificate
// of cert-file, the rest of that file its untrusted chain; it must chain to ca-file when -s is
// given, else to the hashed certificate directory (VERIFY_SIG_CERT_DIR, default /etc/certs).
// -n checks a legacy SHA-1 signature, otherwise the SHA-256 digest-of-hex signature is checked.
// VERIFY_SIG_TIME (seconds since the epoch) sets the time the certificates are checked at.
// Exit status 0 means verified; otherwise the reasons are written to result-file, one line each,
// beginning "verify-sig: ".
#include "lib/libattest/libattest.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <openssl/err.h>

namespace {

int report(const char *result_file, const std::string &message)
{
    if (result_file) {
        if (FILE *f = std::fopen(result_file, "w")) {
            std::fprintf(f, "verify-sig: %s\n", message.c_str());
            std::fclose(f);
        }
    }
    return 1;
}

std::string trimmed(const char *text)
{
    std::string s(text ? text : "");
    while (!s.empty() && s.back() == '\n')
        s.pop_back();
    return s;
}

} // namespace

int main(int argc, char **argv)
{
    const char *cert = nullptr, *ca = nullptr, *result_file = nullptr;
    bool legacy = false;
    int opt;
    while ((opt = getopt(argc, argv, "dnc:s:e:")) != -1) {
        switch (opt) {
        case 'd':
            break;
        case 'n':
            legacy = true;
            break;
        case 'c':
            cert = optarg;
            break;
        case 's':
            ca = optarg;
            break;
        case 'e':
            result_file = optarg;
            break;
        default:
            return report(result_file, "usage: verify-sig -d [-n] -c cert [-s ca] -e result sig");
        }
    }
    if (optind + 1 != argc || !cert)
        return report(result_file, "usage: verify-sig -d [-n] -c cert [-s ca] -e result sig");
    const char *sig = argv[optind];
    setVerbose(-1);

    if (const char *when = std::getenv("VERIFY_SIG_TIME")) {
        char *end = nullptr;
        long long t = std::strtoll(when, &end, 10);
        if (!*when || *end || t <= 0)
            return report(result_file, std::string("bad VERIFY_SIG_TIME ") + when);
        set_verify_time(static_cast<time_t>(t));
    }

    // What the tool holds is released on every way out.
    std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(nullptr, X509_STORE_free);
    if (ca) {
        store.reset(X509_STORE_new());
        if (!store || X509_STORE_load_file(store.get(), ca) != 1)
            return report(result_file, std::string("cannot load CA file ") + ca);
        X509_STORE_set_flags(store.get(), X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL);
    } else {
        const char *dir = std::getenv("VERIFY_SIG_CERT_DIR");
        store.reset(verify_init_trust(dir ? dir : "/etc/certs", 0));
        if (!store)
            return report(result_file, "cannot initialize trust store");
    }
    X509_STORE_set_verify_cb(store.get(), verify_cb_default);
    std::unique_ptr<X509, decltype(&X509_free)> signer(load_verified_cert(store.get(), cert, nullptr),
                                                       X509_free);
    if (!signer) {
        std::string why = trimmed(get_verify_Failure());
        return report(result_file, std::string("cannot validate ") + cert +
                                       (why.empty() ? std::string() : ": " + why));
    }
    const char *failure = verify_sig(signer.get(), sig, nullptr, 0,
                                     legacy ? ATTEST_SIG_SHA1 : ATTEST_SIG_SHA256_HEX);
    if (failure)
        return report(result_file, trimmed(failure));
    return 0;
}
