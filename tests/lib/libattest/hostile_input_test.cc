// Files that are not what they claim to be (FIFOs, devices, empty or malformed certificates),
// extension values that are empty, null arguments and the verification tool's failure exits.
#include "attest_fixture.h"

#include "lib/libattest/attest_internal.h"
#include "lib/libattest/attest_platform.h"
#include "lib/libattest/fips/ansi_x962.h"
#include "lib/libattest/fips/hmac_drbg.h"
#include "lib/libattest/libattest.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <openssl/asn1.h>
#include <openssl/objects.h>
#include <openssl/x509v3.h>

using namespace attest_test;

namespace {

constexpr time_t kCheckTime = 1750000000; // 2025-06-15, inside every signer's validity

class HostileInput : public LibraryTest {
protected:
    void SetUp() override
    {
        LibraryTest::SetUp();
        record_fips_errors();
        std::string crl = fx("crl-current");
        const char *list[] = {crl.c_str()};
        attest_set_crl_dirs(list, 1);
        attest_set_cert_dir(fx("store-current").c_str());
        use_builtin_trust();
        set_verify_time(kCheckTime);
        dir_ = scratch("hostile-" + std::to_string(counter_++));
        std::filesystem::create_directories(dir_);
        // Data files that never end: a FIFO nobody writes to, and a link to a device.
        fifo_ = dir_ + "/fifo.tgz";
        ASSERT_EQ(mkfifo(fifo_.c_str(), 0600), 0);
        std::filesystem::create_symlink("/dev/zero", dir_ + "/zero.tgz");
        for (const char *name : {"fifo.tgz", "zero.tgz"})
            std::filesystem::copy_file(fx("sigs/pkg.tgz.sig"), dir_ + "/" + name + ".sig");
    }
    std::string dir_, fifo_;
    static inline int counter_ = 0;
};

TEST_F(HostileInput, DataThatIsNoRegularFileIsRefusedAtOnce)
{
    X509 *signer = read_cert(fx("signer.pem"));
    ASSERT_NE(signer, nullptr);
    for (const char *name : {"fifo.tgz", "zero.tgz"}) {
        SCOPED_TRACE(name);
        const std::string sig = dir_ + "/" + name + ".sig";
        const std::string expected =
            std::string("ERROR: Failed signature check of ") + name + ": not a regular file";
        char *data = reinterpret_cast<char *>(1);
        const char *r = verify_sig(signer, sig.c_str(), &data, 0, ATTEST_SIG_SHA256_HEX);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(std::string(r), expected);
        EXPECT_EQ(data, nullptr);

        std::vector<char *> sigs = {const_cast<char *>(sig.c_str())};
        r = verify_sigs(nullptr, nullptr, nullptr, fx("signer.pem").c_str(), nullptr, 1,
                        sigs.data(), ATTEST_SIG_SHA256_HEX);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(std::string(r), expected);
    }
    // A descriptor of a FIFO or a device given to verify_fdsig.
    int fifo_fd = open(fifo_.c_str(), O_RDONLY | O_NONBLOCK);
    int zero_fd = open("/dev/zero", O_RDONLY);
    ASSERT_GE(fifo_fd, 0);
    ASSERT_GE(zero_fd, 0);
    for (int fd : {fifo_fd, zero_fd}) {
        const char *r = verify_fdsig(signer, fx("sigs/pkg.tgz.sig").c_str(), fd, 0,
                                     ATTEST_SIG_SHA256_HEX);
        ASSERT_NE(r, nullptr);
        EXPECT_STREQ(r, "ERROR: Failed signature check of pkg.tgz: not a regular file");
    }
    close(fifo_fd);
    close(zero_fd);
    // A signature file that is a FIFO is refused like a missing one.
    const std::string sig_fifo = dir_ + "/data.sig";
    ASSERT_EQ(mkfifo(sig_fifo.c_str(), 0600), 0);
    const char *r = verify_sig(signer, sig_fifo.c_str(), nullptr, 0, ATTEST_SIG_SHA256_HEX);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(std::string(r), "ERROR: Failed loading signature file " + sig_fifo + "\n");
    X509_free(signer);
}

// The signer's certificate file: why it gave no signer follows the failure's own words.
TEST_F(HostileInput, SignerFileReasons)
{
    write_file(dir_ + "/empty.pem", "");
    write_file(dir_ + "/garbage.pem", "-----BEGIN CERTIFICATE-----\nnot base64\n");
    struct Row {
        std::string cert;
        std::string reason;
    };
    const Row rows[] = {
        {dir_ + "/missing.pem", "file not found"},
        {dir_ + "/empty.pem", "empty file"},
        {dir_ + "/garbage.pem", "not a certificate"},
        {fx("signer.key"), "not a certificate"},
        {fifo_, "not a regular file"},
        {dir_, "not a regular file"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.cert);
        std::vector<char *> sigs = {const_cast<char *>("unused.sig")};
        const char *r = verify_sigs(nullptr, nullptr, nullptr, row.cert.c_str(), nullptr, 1,
                                    sigs.data(), ATTEST_SIG_SHA256_HEX);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(std::string(r),
                  "cannot validate " + row.cert + "\n" + row.reason + ": " + row.cert + "\n");
        EXPECT_EQ(std::string(get_verify_Failure()), row.reason + ": " + row.cert);
    }
}

// The verification tool exits with status 1 and its reason on every failure, and holds nothing
// at its exit (under the sanitizers a leak would change the status).
TEST_F(HostileInput, ToolFailureExits)
{
    const std::string res = dir_ + "/tool.res";
    const std::string data_sig = dir_ + "/pkg.tgz.sig";
    std::filesystem::copy_file(fx("sigs/pkg.tgz"), dir_ + "/pkg.tgz");
    std::filesystem::copy_file(fx("sigs/tampered.tgz.sig"), data_sig);
    write_file(dir_ + "/tampered.tgz", read_file(fx("sigs/tampered.tgz")));
    std::filesystem::copy_file(fx("sigs/pkg.tgz.sig"), dir_ + "/tampered.tgz.sig");
    struct Row {
        std::string args;
        std::string line; // the result file's line
    };
    const std::string ca = " -s " + quote(fx("PackageCA.pem"));
    const Row rows[] = {
        {"-c " + quote(fx("signer.pem")) + ca + " " + quote(dir_ + "/fifo.tgz.sig"),
         "ERROR: Failed signature check of fifo.tgz: not a regular file"},
        {"-c " + quote(fx("signer.pem")) + ca + " " + quote(dir_ + "/tampered.tgz.sig"),
         "ERROR: Failed signature check of tampered.tgz"},
        {"-c " + quote(fifo_) + ca + " " + quote(data_sig),
         "cannot validate " + fifo_ + ": not a regular file: " + fifo_},
        {"-c " + quote(fx("revoked.pem")) + " " + quote(data_sig),
         "cannot validate " + fx("revoked.pem") +
             ": certificate revoked: /C=US/O=Corvane Networks/CN=Revoked Signer"},
        {"-c " + quote(fx("signer.pem")) + " -s " + quote(dir_ + "/none.pem") + " " +
             quote(data_sig),
         "cannot load CA file " + dir_ + "/none.pem"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.args);
        std::filesystem::remove(res);
        int status = -1;
        std::string out = run("VERIFY_SIG_TIME=" + std::to_string(kCheckTime) +
                                  " VERIFY_SIG_CERT_DIR=" + quote(fx("store-current")) + " " +
                                  quote(VERIFY_SIG_TOOL) + " -d -e " + quote(res) + " " + row.args,
                              &status);
        EXPECT_EQ(status, 1) << out;
        EXPECT_EQ(read_file(res), "verify-sig: " + row.line + "\n");
    }
    // The same signer verifies at the set time, and is refused at a time after it expired.
    int status = -1;
    const std::string good = quote(VERIFY_SIG_TOOL) + " -d -e " + quote(res) + " -c " +
                             quote(fx("signer.pem")) + ca + " " + quote(fx("sigs/pkg.tgz.sig"));
    std::string out = run("VERIFY_SIG_TIME=" + std::to_string(kCheckTime) + " " + good, &status);
    EXPECT_EQ(status, 0) << out;
    std::filesystem::remove(res);
    out = run("VERIFY_SIG_TIME=2208988800 " + good, &status); // 2040-01-01
    EXPECT_EQ(status, 1) << out;
    EXPECT_NE(read_file(res).find("certificate has expired"), std::string::npos) << read_file(res);
}

// A private extension whose value is an empty string reads as an empty text.
TEST_F(HostileInput, EmptyExtensionValueIsAnEmptyText)
{
    X509 *cert = read_cert(fx("extsigner.pem"));
    ASSERT_NE(cert, nullptr);
    char probe[4];
    ASSERT_EQ(get_ext_by_sn(cert, "tvqCertificateType", probe, sizeof(probe)), nullptr);
    ASN1_UTF8STRING *empty = ASN1_UTF8STRING_new();
    ASSERT_NE(empty, nullptr);
    ASSERT_EQ(X509_add1_ext_i2d(cert, OBJ_sn2nid("tvqCertificateType"), empty, 0, X509V3_ADD_DEFAULT),
              1);
    ASN1_UTF8STRING_free(empty);
    char dst[8] = "xxxxxxx";
    EXPECT_EQ(get_ext_by_sn(cert, "tvqCertificateType", dst, sizeof(dst)), dst);
    EXPECT_STREQ(dst, "");
    char *copy = get_ext_by_sn(cert, "tvqCertificateType", nullptr, 0);
    ASSERT_NE(copy, nullptr);
    EXPECT_STREQ(copy, "");
    std::free(copy);
    X509_free(cert);
}

// Null where a value is needed is refused with the function's failure value.
TEST_F(HostileInput, NullArgumentsAreRefused)
{
    X509 *cert = read_cert(fx("signer.pem"));
    ASSERT_NE(cert, nullptr);
    X509_STORE *store = verify_init_trust(fx("store-current").c_str(), 0);
    EXPECT_EQ(verify_cert_chain(store, nullptr, nullptr, nullptr), 2);
    EXPECT_EQ(verify_cert_chain(nullptr, nullptr, cert, nullptr), 2);
    EXPECT_EQ(verify_cb_default(0, nullptr), 0);
    EXPECT_EQ(verify_cb_default(1, nullptr), 0);
    EXPECT_EQ(load_verified_cert(nullptr, fx("signer.pem").c_str(), nullptr), nullptr);
    EXPECT_STREQ(verify_sig(nullptr, fx("sigs/pkg.tgz.sig").c_str(), nullptr, 0, 4),
                 ("ERROR: Failed loading signature file " + fx("sigs/pkg.tgz.sig") + "\n").c_str());
    EXPECT_STREQ(verify_sig(cert, nullptr, nullptr, 0, 4), "ERROR: Failed loading signature file \n");
    EXPECT_STREQ(verify_fdsig(cert, nullptr, -1, 0, 4), "ERROR: Failed loading signature file \n");
    EXPECT_STREQ(verify_sigs(nullptr, nullptr, cert, nullptr, nullptr, 1, nullptr, 4),
                 "ERROR: Failed loading signature file \n");
    char *one_null[] = {nullptr};
    EXPECT_STREQ(verify_sigs(nullptr, nullptr, cert, nullptr, nullptr, 1, one_null,
                             ATTEST_SIG_DSA_SHA1),
                 "ERROR: Failed loading signature file \n");
    EXPECT_EQ(libattest_infer_certs(nullptr, nullptr), 0);
    EXPECT_EQ(get_ext_by_sn(nullptr, nullptr, nullptr, 0), nullptr);
    fprintf_cert(nullptr, cert, ATTEST_PRINT_SUBJECT);
    fprintf_cert(stdout, nullptr, ATTEST_PRINT_SUBJECT);
    EXPECT_EQ(find_crl(nullptr), nullptr);
    EXPECT_EQ(dn_field(nullptr, 10, "/CN=x", "/CN"), 0);
    EXPECT_EQ(asn1_time_t(nullptr), 0);
    EXPECT_EQ(fips_urandom_load(nullptr, 64), -1);
    unsigned char digest[20] = {};
    random_ansi_x962_sha1_compress(nullptr, digest);
    EXPECT_EQ(random_ansi_x962_get_bytes(nullptr, digest, 4), 1);
    EXPECT_EQ(hmac_drbg_get_bytes(nullptr, digest, 4), HMAC_DRBG_BAD_STATE);

    // A null entry of the CRL directories is skipped, not an exception through the C interface.
    const char *dirs[] = {"/first", nullptr, "/third"};
    attest_set_crl_dirs(dirs, 3);
    ASSERT_EQ(attest_crl_dir_count(), 2);
    EXPECT_STREQ(attest_crl_dir(0), "/first");
    EXPECT_STREQ(attest_crl_dir(1), "/third");

    // The HMAC adapter of the DRBG with a null or unallocated shim.
    hmac_shim unallocated{};
    unsigned char out[64];
    EXPECT_EQ(hmac_shim_alloc(nullptr, "SHA-256"), HMAC_DRBG_BAD_STATE);
    for (hmac_shim *shim : {static_cast<hmac_shim *>(nullptr), &unallocated}) {
        EXPECT_EQ(hmac_shim_init(shim, out, 4), HMAC_DRBG_BAD_STATE);
        EXPECT_EQ(hmac_shim_update(shim, out, 4), HMAC_DRBG_BAD_STATE);
        EXPECT_EQ(hmac_shim_final(shim, out), HMAC_DRBG_BAD_STATE);
        EXPECT_EQ(hmac_shim_digest_size(shim), 0u);
        EXPECT_EQ(hmac_shim_get_strength(shim), 0u);
        hmac_shim_uninit(shim);
    }
    X509_STORE_free(store);
    X509_free(cert);
}

} // namespace
