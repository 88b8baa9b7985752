// The trust store, the anchor self-checks, the built-in CRL choice and the name, time and file
// helpers.
#include "attest_fixture.h"

#include "lib/libattest/attest_internal.h"
#include "lib/libattest/attest_platform.h"
#include "lib/libattest/libattest.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>

#include <openssl/asn1.h>
#include <openssl/x509v3.h>

using namespace attest_test;

namespace {

class TrustStore : public LibraryTest {
protected:
    void SetUp() override
    {
        LibraryTest::SetUp();
        record_fips_errors();
        reset_library_state();
        attest_set_cert_dir(fx("store-current").c_str());
        std::string dir = fx("crl-current");
        const char *list[] = {dir.c_str()};
        attest_set_crl_dirs(list, 1);
        use_builtin_trust();
        setVerbose(0);
    }
};

TEST_F(TrustStore, BuiltinStoreIsSharedAndSurvivesAChangeOfDefault)
{
    X509_STORE *first = verify_init_trust("TrustNoOne", 0);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(verify_init_trust("TrustNoOne", 0), first);
    EXPECT_EQ(verify_set_trust("TrustNoOne", 0), first);
    X509_STORE *dir = verify_set_trust(fx("store-current").c_str(), 0);
    EXPECT_NE(dir, first);
    EXPECT_EQ(verify_get_trust(), dir);

    // The built-in store still verifies a signer of a built-in anchor, and rejects one whose
    // anchor it does not hold.
    X509 *signer = read_cert(fx("signer.pem"));
    X509 *stranger = read_cert(fx("stranger.pem"));
    X509_STORE_set_verify_cb(first, verify_cb_default);
    EXPECT_EQ(verify_cert_chain(first, nullptr, signer, nullptr), 0);
    EXPECT_EQ(verify_cert_chain(first, nullptr, stranger, nullptr), 255);
    EXPECT_STREQ(get_verify_Failure(), "unable to get local issuer certificate: /CN=Stranger");
    X509_free(signer);
    X509_free(stranger);
}

TEST_F(TrustStore, WithoutTrustDataTheBuiltinStoreHasNoAnchors)
{
    attest_set_builtin_trust(nullptr);
    EXPECT_EQ(tvcaHashInternal(), nullptr);
    X509_STORE *store = verify_init_trust("TrustNoOne", 0);
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(attest::state().internal_trust, nullptr);
    EXPECT_EQ(attest::state().internal_trust_sk, nullptr);
    X509_STORE_free(store);
}

TEST_F(TrustStore, SelfChecksOfBuiltinAndDiskAnchors)
{
    std::string expected = read_file(fx("selfcheck.txt")).substr(0, 40);
    ASSERT_NE(tvcaHashInternal(), nullptr);
    EXPECT_EQ(std::string(tvcaHashInternal()), expected);
    ASSERT_NE(tvcaHash(), nullptr);
    EXPECT_EQ(std::string(tvcaHash()), expected);

    // Text around the certificate and line endings do not count; a changed line does; a missing
    // file fails.
    std::string dir = scratch("selfcheck-copy");
    std::filesystem::create_directories(dir);
    attest_set_cert_dir(dir.c_str());
    for (const char *name : {"CorvaneRootCA", "EngineeringCA", "DeviceRootCA"})
        std::filesystem::copy_file(fx(std::string(name) + ".pem"), dir + "/" + name + ".pem",
                                   std::filesystem::copy_options::overwrite_existing);
    std::string pem = read_file(dir + "/EngineeringCA.pem");
    std::string crlf;
    for (char c : pem) {
        if (c == '\n')
            crlf += "\r\n";
        else
            crlf += c;
    }
    write_file(dir + "/EngineeringCA.pem", "Certificate:\n  some text\n" + crlf);
    ASSERT_NE(tvcaHash(), nullptr);
    EXPECT_EQ(std::string(tvcaHash()), expected);

    std::string changed = pem;
    changed[pem.find('\n') + 5] ^= 1;
    write_file(dir + "/EngineeringCA.pem", changed);
    EXPECT_EQ(tvcaHash(), nullptr);
    std::filesystem::remove(dir + "/EngineeringCA.pem");
    EXPECT_EQ(tvcaHash(), nullptr);
}

TEST_F(TrustStore, WrongSelfCheckValueLeavesTheStoreWithoutAnchors)
{
    const attest_builtin_trust *good = attest_get_builtin_trust();
    attest_builtin_trust bad = *good;
    bad.selfcheck_sha1 = "0000000000000000000000000000000000000000";
    attest_set_builtin_trust(&bad);
    EXPECT_EQ(tvcaHashInternal(), nullptr);
    X509_STORE *store = verify_init_trust("TrustNoOne", 0);
    EXPECT_EQ(attest::state().internal_trust, nullptr);
    X509_STORE_free(store);
    attest_set_builtin_trust(good);
}

// The CRL of an anchor with a built-in CRL is taken from disk only when it is newer than the
// cut-off and signed by that anchor.
struct CrlChoice {
    const char *crl_dir;
    const char *expected_line;
    const char *extra_line;
    bool revoked_signer_rejected;
};

class BuiltinCrlChoice : public TrustStore, public ::testing::WithParamInterface<CrlChoice> {};

TEST_P(BuiltinCrlChoice, PicksTheFileOrTheBuiltinCrl)
{
    const CrlChoice &c = GetParam();
    std::string dir = fx(c.crl_dir);
    const char *list[] = {dir.c_str()};
    attest_set_crl_dirs(list, 1);
    setVerbose(4);
    ::testing::internal::CaptureStdout();
    X509_STORE *store = verify_init_trust("TrustNoOne", 0);
    std::string out = ::testing::internal::GetCapturedStdout();
    setVerbose(0);
    ASSERT_EQ(store, attest::state().internal_trust);
    EXPECT_NE(out.find(c.expected_line), std::string::npos) << out;
    if (c.extra_line)
        EXPECT_NE(out.find(c.extra_line), std::string::npos) << out;
    // The rows without a built-in CRL and without a file get none.
    EXPECT_EQ(out.find("EngineeringEcCA-crl.pem"), std::string::npos) << out;
    EXPECT_NE(out.find("Using internal ExtPackage2007CA-crl.pem"), std::string::npos) << out;

    // The built-in CRL predates the revocation; the current file lists it.
    X509 *revoked = read_cert(fx("revoked.pem"));
    X509_STORE_set_verify_cb(store, verify_cb_default);
    EXPECT_EQ(verify_cert_chain(store, nullptr, revoked, nullptr) != 0, c.revoked_signer_rejected);
    X509_free(revoked);
}

INSTANTIATE_TEST_SUITE_P(
    Files, BuiltinCrlChoice,
    ::testing::Values(CrlChoice{"crl-current", "Using updated PackageCA-crl.pem", nullptr, true},
                      CrlChoice{"crl-old", "Using internal PackageCA-crl.pem", nullptr, false},
                      CrlChoice{"crl-foreign", "Using internal PackageCA-crl.pem",
                                "PackageCA is not signed by an appropriate CA", false},
                      CrlChoice{"crl-a", "Using updated EngineeringCA-crl.pem",
                                "Using internal PackageCA-crl.pem", false}),
    [](const ::testing::TestParamInfo<CrlChoice> &info) {
        return name_of(info.index, info.param.crl_dir);
    });

TEST_F(TrustStore, UnreadableAnchorKeepsTheBuiltinCrl)
{
    static attest_builtin_trust broken = *attest_get_builtin_trust();
    broken.anchors[ATTEST_PACKAGE_CA].pem =
        "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
    attest_set_builtin_trust(&broken);
    setVerbose(4);
    ::testing::internal::CaptureStdout();
    X509_STORE *store = verify_init_trust("TrustNoOne", 0);
    std::string out = ::testing::internal::GetCapturedStdout();
    setVerbose(0);
    EXPECT_EQ(store, attest::state().internal_trust);
    EXPECT_NE(
        out.find("Unable to extract public key from a CA\nUsing internal PackageCA-crl.pem\n"),
        std::string::npos)
        << out;
}

TEST(Names, DnFieldFindsEveryFieldIncludingTheLast)
{
    struct Row {
        const char *name;
        const char *key;
        int dst_len;
        const char *value; // null: length 0
    };
    const Row rows[] = {
        {"/C=US/O=Corvane Networks/CN=Package Signer", "/O", 64, "Corvane Networks"},
        {"/C=US/O=Corvane Networks/CN=Package Signer", "/CN", 64, "Package Signer"},
        {"/C=US/OU=Builds/O=Corvane Networks", "/O", 64, "Corvane Networks"},
        {"/C=US/O=Corvane Networks/CN=x", "/O", 17, "Corvane Networks"},
        {"/C=US/O=Corvane Networks/CN=x", "/O", 16, nullptr},
        {"/C=US/CN=x", "/O", 64, nullptr},
        {"", "/CN", 64, nullptr},
    };
    for (const Row &r : rows) {
        char dst[64];
        std::memset(dst, 'z', sizeof(dst));
        int len = dn_field(dst, r.dst_len, r.name, r.key);
        if (r.value) {
            EXPECT_EQ(len, static_cast<int>(std::strlen(r.value))) << r.name << " " << r.key;
            EXPECT_STREQ(dst, r.value);
        } else {
            EXPECT_EQ(len, 0) << r.name << " " << r.key;
            EXPECT_STREQ(dst, "");
        }
    }
}

TEST(Names, Asn1TimesConvertToSecondsLikeTheCryptoLibrary)
{
    struct Row {
        int type;
        const char *text;
        time_t expected;
    };
    const Row rows[] = {
        {V_ASN1_UTCTIME, "170908013906Z", 1504834746},
        {V_ASN1_UTCTIME, "490101000000Z", 2493072000},
        {V_ASN1_UTCTIME, "500101000000Z", -631152000},
        {V_ASN1_UTCTIME, "1709080139Z", 1504834740},
        {V_ASN1_GENERALIZEDTIME, "20170908013906Z", 1504834746},
        {V_ASN1_GENERALIZEDTIME, "20400101000000Z", 2208988800},
        {V_ASN1_UTCTIME, "1709080", 0},
        {V_ASN1_GENERALIZEDTIME, "2017090801", 0},
        {V_ASN1_OCTET_STRING, "20170908013906Z", 0},
    };
    for (const Row &r : rows) {
        ASN1_STRING *s = ASN1_STRING_type_new(r.type);
        ASN1_STRING_set(s, r.text, -1);
        EXPECT_EQ(asn1_time_t(s), r.expected) << r.text;
        ASN1_STRING_free(s);
    }
    // Against the crypto library's own conversion across the range.
    for (time_t t : {time_t(0), time_t(951782400), time_t(1504834746), time_t(2524607999),
                     time_t(2556143999), time_t(4102444800)}) {
        ASN1_TIME *at = ASN1_TIME_set(nullptr, t);
        struct tm tm;
        ASSERT_EQ(ASN1_TIME_to_tm(at, &tm), 1);
        EXPECT_EQ(asn1_time_t(at), timegm(&tm));
        EXPECT_EQ(asn1_time_t(at), t);
        ASN1_TIME_free(at);
    }
}

TEST(Files, LoadersAndPrinter)
{
    EXPECT_EQ(load_cert_open("/nonexistent/file"), nullptr);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(load_cert("/nonexistent/file"), nullptr);
    EXPECT_EQ(load_crl(fx("signer.pem").c_str()), nullptr);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("unable to load certificate\n"), std::string::npos);
    EXPECT_NE(err.find("unable to load crl\n"), std::string::npos);

    // A file with several certificates is read one at a time.
    BIO *bio = load_cert_open(fx("engsigner-chain.pem").c_str());
    ASSERT_NE(bio, nullptr);
    X509 *a = load_cert_next(bio);
    X509 *b = load_cert_next(bio);
    EXPECT_EQ(load_cert_next(bio), nullptr);
    load_cert_close(bio);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(X509_check_issued(b, a), X509_V_OK);

    FILE *out = tmpfile();
    fprintf_cert(out, a, ATTEST_PRINT_ISSUER | ATTEST_PRINT_SUBJECT | ATTEST_PRINT_PEM);
    rewind(out);
    std::string text(4096, '\0');
    text.resize(fread(text.data(), 1, text.size(), out));
    fclose(out);
    EXPECT_EQ(text.rfind("Issuer: /C=US/O=Corvane Networks/CN=EngSubCA\n"
                         "Subject: /C=US/O=Corvane Networks/CN=Eng Signer\n"
                         "-----BEGIN CERTIFICATE-----\n",
                         0),
              0u)
        << text;
    X509_free(a);
    X509_free(b);

    X509_CRL *crl = load_crl(fx("PackageCA-crl.pem").c_str());
    ASSERT_NE(crl, nullptr);
    X509_CRL_free(crl);
}

} // namespace
