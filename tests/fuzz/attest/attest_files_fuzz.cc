// Hostile certificate, CRL and signature files given to libattest. The first byte of an input
// chooses what the rest is:
//   0 PEM certificates (a signer and its chain)    1 a DER certificate
//   2 PEM CRLs                                      3 a DER CRL
//   4 a PEM signature file of a small data file     5 a raw DSA signature file
//   6 a signer certificate file, read by path
// Every certificate read goes through the library's name, time, extension, policy and chain code.
// Nothing may crash, leak or read out of bounds; the verdicts themselves are not checked.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "lib/libattest/attest_platform.h"
#include "lib/libattest/libattest.h"

namespace {

struct Setup {
    std::string dir;
    X509_STORE *store = nullptr;
    X509 *signer = nullptr; // a self-signed EC certificate for the signature checks
    FILE *sink = nullptr;

    Setup()
    {
        char tmpl[] = "/tmp/attest-fuzz-XXXXXX";
        if (!mkdtemp(tmpl))
            std::abort();
        dir = tmpl;
        setVerbose(-1);
        // Fatal FIPS reports (a self-test without anchors) are not what this target looks for.
        attest_set_fips_error_handler([](int, const char *) {});
        const char *crl_dirs[] = {dir.c_str()};
        attest_set_crl_dirs(crl_dirs, 1);
        store = verify_init_trust(dir.c_str(), 0);
        set_verify_time(1750000000);
        sink = std::fopen("/dev/null", "w");
        EVP_PKEY *key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
        signer = X509_new();
        if (!store || !sink || !key || !signer)
            std::abort();
        X509_NAME *name = X509_get_subject_name(signer);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char *>("Fuzz Signer"), -1, -1,
                                   0);
        X509_set_issuer_name(signer, name);
        X509_gmtime_adj(X509_getm_notBefore(signer), 0);
        X509_gmtime_adj(X509_getm_notAfter(signer), 3600);
        X509_set_pubkey(signer, key);
        X509_sign(signer, key, EVP_sha256());
        EVP_PKEY_free(key);
        write("data.bin", reinterpret_cast<const uint8_t *>("data"), 4);
    }

    ~Setup()
    {
        X509_free(signer);
        X509_STORE_free(store);
        std::fclose(sink);
        std::filesystem::remove_all(dir);
    }

    std::string write(const char *name, const uint8_t *data, size_t size) const
    {
        std::string path = dir + "/" + name;
        FILE *f = std::fopen(path.c_str(), "wb");
        if (!f)
            std::abort();
        if (size)
            std::fwrite(data, 1, size, f);
        std::fclose(f);
        return path;
    }
};

Setup &setup()
{
    static Setup s;
    return s;
}

void exercise(X509 *cert)
{
    Setup &s = setup();
    char text[256];
    for (const char *sn :
         {"tvqProviderName", "tvqProviderId", "tvqCertificateType", "tvqDeploymentType"}) {
        get_ext_by_sn(cert, sn, text, sizeof(text));
        std::free(get_ext_by_sn(cert, sn, nullptr, 0));
    }
    char *subject = X509_NAME_oneline(X509_get_subject_name(cert), nullptr, 0);
    if (subject) {
        dn_field(text, sizeof(text), subject, "/O");
        dn_field(text, sizeof(text), subject, "/CN");
        OPENSSL_free(subject);
    }
    asn1_time_t(X509_get0_notBefore(cert));
    asn1_time_t(X509_get0_notAfter(cert));
    fprintf_cert(s.sink, cert, ATTEST_PRINT_ISSUER | ATTEST_PRINT_SUBJECT | ATTEST_PRINT_PEM);
    validate_key_length(cert);
    validate_hashing_algorithm(cert);
    validate_key_strength(cert);
    verify_cert_chain(s.store, nullptr, cert, nullptr);
}

void exercise(X509_CRL *crl)
{
    asn1_time_t(X509_CRL_get0_lastUpdate(crl));
    asn1_time_t(X509_CRL_get0_nextUpdate(crl));
    char *issuer = X509_NAME_oneline(X509_CRL_get_issuer(crl), nullptr, 0);
    OPENSSL_free(issuer);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Setup &s = setup();
    if (size < 1)
        return 0;
    const uint8_t kind = data[0] % 7;
    const uint8_t *body = data + 1;
    const size_t len = size - 1;
    switch (kind) {
    case 0: {
        BIO *bio = BIO_new_mem_buf(body, static_cast<int>(len));
        if (X509 *cert = load_cert_next(bio)) {
            exercise(cert);
            verify_cert_chain(s.store, bio, cert, s.sink);
            X509_free(cert);
        }
        BIO_free(bio);
        break;
    }
    case 1: {
        const unsigned char *p = body;
        if (X509 *cert = d2i_X509(nullptr, &p, static_cast<long>(len))) {
            exercise(cert);
            X509_free(cert);
        }
        break;
    }
    case 2: {
        BIO *bio = BIO_new_mem_buf(body, static_cast<int>(len));
        while (X509_CRL *crl = load_crl_next(bio)) {
            exercise(crl);
            X509_CRL_free(crl);
        }
        BIO_free(bio);
        break;
    }
    case 3: {
        const unsigned char *p = body;
        if (X509_CRL *crl = d2i_X509_CRL(nullptr, &p, static_cast<long>(len))) {
            exercise(crl);
            X509_CRL_free(crl);
        }
        // The same bytes as the newest CRL file of a CA.
        s.write("FuzzCA-crl.pem", body, len);
        X509_CRL_free(find_crl("FuzzCA-crl.pem"));
        break;
    }
    case 4: {
        std::string sig = s.write("data.bin.sig", body, len);
        char *out = nullptr;
        verify_sig(s.signer, sig.c_str(), &out, 0, ATTEST_SIG_SHA256_HEX);
        std::free(out);
        verify_sig(s.signer, sig.c_str(), nullptr, 1, ATTEST_SIG_SHA1);
        break;
    }
    case 5: {
        std::string sig = s.write("data.bin.dsa", body, len);
        char *paths[] = {sig.data()};
        verify_sigs(nullptr, nullptr, s.signer, nullptr, nullptr, 1, paths, ATTEST_SIG_DSA_SHA1);
        break;
    }
    case 6: {
        std::string cert = s.write("signer.certs", body, len);
        X509_free(load_verified_cert(s.store, cert.c_str(), nullptr));
        break;
    }
    }
    ERR_clear_error();
    return 0;
}
