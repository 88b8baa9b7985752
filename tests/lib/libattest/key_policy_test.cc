// Key-length and hash policy, the sign/verify/encrypt helpers and the pairwise-consistency tests.
#include "fips_test_util.h"

#include "lib/libattest/attest_platform.h"
#include "lib/libattest/libattest.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include <openssl/err.h>
#include <openssl/pem.h>

using namespace attest_test;

namespace {

class Policy : public FipsModuleTest {
protected:
    void TearDown() override
    {
        FipsModuleTest::TearDown();
        unsetenv("FIPS_PAIRWISE_FAIL_RSA");
        unsetenv("FIPS_PAIRWISE_FAIL_ECDSA");
    }
};

TEST_F(Policy, KeyLengthRules)
{
    struct Row {
        const char *what;
        int (*rule)(int, int);
        int a, b;
        int fips_result;
    };
    const Row rows[] = {
        {"rsa 1024", [](int a, int) { return libcrypto_enforce_rsa_keylength(a); }, 1024, 0, 1},
        {"rsa 2047", [](int a, int) { return libcrypto_enforce_rsa_keylength(a); }, 2047, 0, 1},
        {"rsa 2048", [](int a, int) { return libcrypto_enforce_rsa_keylength(a); }, 2048, 0, 0},
        {"dsa 2048/160", libcrypto_enforce_dsa_keylength, 2048, 160, 1},
        {"dsa 1024/224", libcrypto_enforce_dsa_keylength, 1024, 224, 1},
        {"dsa 2048/224", libcrypto_enforce_dsa_keylength, 2048, 224, 0},
        {"dsa 3072/256", libcrypto_enforce_dsa_keylength, 3072, 256, 0},
        {"ec 192", [](int a, int) { return libcrypto_enforce_ecdsa_keylength(a); }, 192, 0, 1},
        {"ec 224", [](int a, int) { return libcrypto_enforce_ecdsa_keylength(a); }, 224, 0, 0},
    };
    for (const Row &r : rows) {
        attest_set_fips_level(0);
        EXPECT_EQ(r.rule(r.a, r.b), 0) << r.what;
        attest_set_fips_level(1);
        EXPECT_EQ(r.rule(r.a, r.b), r.fips_result) << r.what;
    }
}

TEST_F(Policy, CertificateRules)
{
    struct Row {
        const char *cert;
        int length_off, hash_off, length_fips, hash_fips;
    };
    const Row rows[] = {
        {"rsa1024sha1.pem", 0, 0, 1, 1}, {"rsa2048sha256.pem", 0, 0, 0, 0},
        {"signer.pem", 0, 0, 1, 0},      {"p224sha256.pem", 0, 0, 0, 0},
        {"p224sha1.pem", 0, 0, 0, 1},    {"ecsigner.pem", 0, 0, 0, 0},
        {"dsasigner.pem", 0, 0, 1, 0},
    };
    for (const Row &r : rows) {
        X509 *cert = read_cert(fx(r.cert));
        ASSERT_NE(cert, nullptr) << r.cert;
        attest_set_fips_level(0);
        EXPECT_EQ(validate_key_length(cert), r.length_off) << r.cert;
        EXPECT_EQ(validate_hashing_algorithm(cert), r.hash_off) << r.cert;
        EXPECT_EQ(validate_key_strength(cert), r.length_off | r.hash_off) << r.cert;
        attest_set_fips_level(1);
        EXPECT_EQ(validate_key_length(cert), r.length_fips) << r.cert;
        EXPECT_EQ(validate_hashing_algorithm(cert), r.hash_fips) << r.cert;
        EXPECT_EQ(validate_key_strength(cert), r.length_fips | r.hash_fips) << r.cert;
        X509_free(cert);
    }
    EXPECT_EQ(validate_key_length(nullptr), 1);
    EXPECT_EQ(validate_hashing_algorithm(nullptr), 1);
    EXPECT_EQ(validate_key_strength(nullptr), 1);
}

EVP_PKEY *read_key(const std::string &path)
{
    FILE *f = std::fopen(path.c_str(), "r");
    EVP_PKEY *key = f ? PEM_read_PrivateKey(f, nullptr, nullptr, nullptr) : nullptr;
    if (f)
        std::fclose(f);
    return key;
}

struct PairwiseCase {
    const char *key_file; // or null: a new key made here
    const char *keygen_type;
    int (*test)(EVP_PKEY *);
    int fips;
    const char *hook;
    int result;
    const char *report; // the pairwise failure, or null
};

class Pairwise : public Policy, public ::testing::WithParamInterface<PairwiseCase> {};

TEST_P(Pairwise, SignVerifyAndEncryptRoundTrips)
{
    const PairwiseCase &c = GetParam();
    // The caller's key generation: a new key, the key-length rule, then the pairwise test.
    EVP_PKEY *key = c.key_file ? read_key(fx(c.key_file))
                               : EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048});
    ASSERT_NE(key, nullptr);
    attest_set_fips_level(c.fips);
    attest_set_fips_optest(c.hook ? 1 : 0);
    if (c.hook)
        setenv(c.hook, "1", 1);
    EXPECT_EQ(c.test(key), c.result);
    if (c.report) {
        EXPECT_TRUE(fips_reported(8, c.report))
            << (fips_reports().empty() ? "" : fips_reports().back().message);
    } else {
        EXPECT_TRUE(fips_reports().empty()) << fips_reports().front().message;
    }
    EVP_PKEY_free(key);
}

INSTANTIATE_TEST_SUITE_P(
    Keys, Pairwise,
    ::testing::Values(
        PairwiseCase{"signer.key", nullptr, fips_rsa_pairwise_test, 0, nullptr, 0, nullptr},
        PairwiseCase{nullptr, "RSA", fips_rsa_pairwise_test, 1, nullptr, 0, nullptr},
        PairwiseCase{"ecsigner.key", nullptr, fips_ecdsa_pairwise_test, 1, nullptr, 0, nullptr},
        PairwiseCase{"dsasigner.key", nullptr, fips_dsa_pairwise_test, 0, nullptr, 0, nullptr},
        PairwiseCase{"signer.key", nullptr, fips_rsa_pairwise_test, 0, "FIPS_PAIRWISE_FAIL_RSA", -1,
                     "RSA pairwise test failed verify"},
        PairwiseCase{"ecsigner.key", nullptr, fips_ecdsa_pairwise_test, 0,
                     "FIPS_PAIRWISE_FAIL_ECDSA", -1, "ECDSA pairwise test failed verify"},
        // A 1024-bit key is refused when it signs in FIPS mode.
        PairwiseCase{"signer.key", nullptr, fips_rsa_pairwise_test, 1, nullptr, -1,
                     "RSA pairwise test failed sign"},
        PairwiseCase{"dsasigner.key", nullptr, fips_dsa_pairwise_test, 1, nullptr, -1,
                     "DSA pairwise test failed sign"},
        // The wrong kind of key.
        PairwiseCase{"ecsigner.key", nullptr, fips_rsa_pairwise_test, 0, nullptr, -1,
                     "RSA pairwise test failed encrypt"},
        PairwiseCase{"signer.key", nullptr, fips_dsa_pairwise_test, 0, nullptr, -1,
                     "DSA pairwise test failed sign"}),
    [](const ::testing::TestParamInfo<PairwiseCase> &info) {
        return name_of(info.index,
                       std::string(info.param.key_file ? info.param.key_file : "new rsa") +
                           (info.param.fips ? "_fips" : ""));
    });

TEST_F(Policy, HelperFailureTexts)
{
    EVP_PKEY *rsa = read_key(fx("signer.key"));
    EVP_PKEY *ec = read_key(fx("ecsigner.key"));
    ASSERT_TRUE(rsa && ec);
    const unsigned char msg[] = "TORVA Rocks!";
    unsigned char *sig = nullptr;
    int sig_len = 0;
    struct Row {
        int rc;
        int code;
        const char *text;
    };
    std::vector<Row> rows;
    rows.push_back({fips_rsa_sign(ec, 12, msg, &sig_len, &sig), 3, "RSA private key set failed"});
    rows.push_back(
        {fips_ecdsa_sign(rsa, 12, msg, &sig_len, &sig), 3, "ECDSA private key set failed"});
    rows.push_back({fips_dsa_verify(rsa, 12, msg, msg, 12), 4, "DSA key set failed"});
    ASSERT_EQ(fips_rsa_sign(rsa, 12, msg, &sig_len, &sig), 0);
    EXPECT_EQ(fips_rsa_verify(rsa, 12, msg, sig, sig_len), 0);
    sig[3] ^= 1;
    rows.push_back({fips_rsa_verify(rsa, 12, msg, sig, sig_len), 4, "RSA verify final failed"});
    OPENSSL_free(sig);
    unsigned char *ct = nullptr;
    int ct_len = 0;
    rows.push_back({fips_rsa_enc(ec, 12, msg, &ct_len, &ct), 6, "RSA public encrypt failed"});
    unsigned char big[200] = {};
    rows.push_back(
        {fips_rsa_enc(rsa, sizeof(big), big, &ct_len, &ct), 6, "RSA public encrypt failed"});
    rows.push_back({fips_rsa_dec(rsa, 128, big, &ct_len, &ct), 6, "RSA private decrypt failed"});
    attest_set_fips_level(1);
    rows.push_back({fips_rsa_verify(rsa, 12, msg, big, 128), 4, "RSA verify init failed"});
    rows.push_back({fips_rsa_sign(rsa, 12, msg, &sig_len, &sig), 3, "RSA sign init failed"});
    for (const Row &r : rows) {
        EXPECT_NE(r.rc, 0) << r.text;
        EXPECT_TRUE(fips_reported(r.code, r.text)) << r.text;
    }
    EVP_PKEY_free(rsa);
    EVP_PKEY_free(ec);
}

TEST_F(Policy, AllocationFailureIsTakenOffTheQueue)
{
    ERR_clear_error();
    EXPECT_EQ(fips_ossl_enomem(), 0);
    ERR_raise(ERR_LIB_EVP, ERR_R_MALLOC_FAILURE);
    EXPECT_NE(fips_ossl_enomem(), 0);
    EXPECT_EQ(ERR_peek_error(), 0u);
    ERR_raise(ERR_LIB_EVP, ERR_R_PASSED_NULL_PARAMETER);
    EXPECT_EQ(fips_ossl_enomem(), 0);
    EXPECT_NE(ERR_peek_error(), 0u);
    ERR_clear_error();
}

} // namespace
