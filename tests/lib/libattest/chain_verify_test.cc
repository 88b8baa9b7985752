// Chain verification against hashed directories with CRLs, compared with `openssl verify`; the
// verify callback's tolerance rules; CRL lookup; signer loading and the anchor self-test.
#include "attest_fixture.h"

#include "lib/libattest/attest_internal.h"
#include "lib/libattest/attest_platform.h"
#include "lib/libattest/libattest.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

using namespace attest_test;

namespace {

constexpr time_t kCutoff = 1504834746;
constexpr time_t kNow = 1750000000; // 2025-06-15

class Chains : public LibraryTest {
protected:
    void SetUp() override
    {
        LibraryTest::SetUp();
        record_fips_errors();
        reset_library_state();
        set_crl_dirs({fx("crl-current")});
        attest_set_cert_dir(fx("store-current").c_str());
        use_builtin_trust();
        setVerbose(0);
    }
    static void set_crl_dirs(const std::vector<std::string> &dirs)
    {
        std::vector<const char *> list;
        for (const std::string &d : dirs)
            list.push_back(d.c_str());
        attest_set_crl_dirs(list.data(), static_cast<int>(list.size()));
    }

    // Our verdict: empty when verified, else the failure text.
    static std::string ours(const std::string &store_dir, const std::string &cert_file)
    {
        X509_STORE *store = verify_init_trust(fx(store_dir).c_str(), 0);
        X509_STORE_set_verify_cb(store, verify_cb_default);
        attest::state().failure[0] = '\0';
        X509 *cert = load_verified_cert(store, fx(cert_file).c_str(), nullptr);
        std::string verdict = cert ? std::string() : std::string(get_verify_Failure());
        X509_free(cert);
        X509_STORE_free(store);
        return verdict;
    }
};

struct ChainCase {
    const char *cert_file; // the signer, followed by its untrusted chain
    const char *untrusted; // the same chain for openssl, or ""
    const char *store;
    const char *expected;    // our failure text, or "" when verified
    time_t openssl_at;       // when openssl agrees with us
    bool openssl_crl_check;  // whether openssl agrees with CRL checks on
    const char *openssl_crl; // with CRL checks openssl says this instead (tolerated by us)
};

class ChainVerdicts : public Chains, public ::testing::WithParamInterface<ChainCase> {};

TEST_P(ChainVerdicts, AgreeWithOpensslVerify)
{
    const ChainCase &c = GetParam();
    set_verify_time(kNow);
    std::string verdict = ours(c.store, c.cert_file);
    EXPECT_EQ(verdict, c.expected);

    // `openssl verify` on the same files: the same verdict and the same reason.
    std::string leaf = fx(c.cert_file);
    std::string untrusted = *c.untrusted ? fx(c.untrusted) : std::string();
    std::string theirs =
        openssl_verify(leaf, fx(c.store), untrusted, c.openssl_at, c.openssl_crl_check);
    if (verdict.empty())
        EXPECT_EQ(theirs, "");
    else
        EXPECT_EQ(verdict.substr(0, verdict.find(": /")), theirs);
    if (*c.openssl_crl)
        EXPECT_EQ(openssl_verify(leaf, fx(c.store), untrusted, kNow, true), c.openssl_crl);
}

INSTANTIATE_TEST_SUITE_P(
    Files, ChainVerdicts,
    ::testing::Values(
        ChainCase{"signer.pem", "", "store-current", "", kNow, true, ""},
        ChainCase{"engsigner-chain.pem", "EngSubCA.pem", "store-current", "", kNow, true, ""},
        ChainCase{"revoked.pem", "", "store-current",
                  "certificate revoked: /C=US/O=Corvane Networks/CN=Revoked Signer", kNow, true,
                  ""},
        ChainCase{"expired2018.pem", "", "store-current",
                  "certificate has expired: /C=US/O=Corvane Networks/CN=Late Signer", kNow, true,
                  ""},
        ChainCase{"future.pem", "", "store-current",
                  "certificate is not yet valid: /C=US/O=Partner Org/CN=Future Signer", kNow, true,
                  ""},
        ChainCase{"partnerold.pem", "", "store-current",
                  "certificate has expired: /C=US/O=Partner Org/CN=Partner Signer", kNow, true, ""},
        // The issuer's one-line name reads "/C=ZZ/CN=Evil/O=Corvane Networks", but it has no
        // organisation: the expiry tolerance does not apply.
        ChainCase{"forged.pem", "", "store-current",
                  "certificate has expired: /O=Mallory/CN=Forged Signer", kNow, true, ""},
        ChainCase{"stranger.pem", "", "store-nocrl",
                  "unable to get local issuer certificate: /CN=Stranger", kNow, true, ""},
        // Tolerated: no CRL, an expired CRL, a CRL not yet valid.
        ChainCase{"signer.pem", "", "store-nocrl", "", kNow, false,
                  "unable to get certificate CRL"},
        ChainCase{"signer.pem", "", "store-expiredcrl", "", kNow, false, "CRL has expired"},
        ChainCase{"signer.pem", "", "store-futurecrl", "", kNow, false, "CRL is not yet valid"},
        // The maker's certificate that was valid on the cut-off day.
        ChainCase{"expired2017.pem", "", "store-current", "", kCutoff, false,
                  "certificate has expired"}),
    [](const ::testing::TestParamInfo<ChainCase> &info) {
        return name_of(info.index, std::string(info.param.cert_file) + "_" + info.param.store);
    });

time_t epoch_clock(time_t *out, int, int, int)
{
    if (out)
        *out = 0;
    return 0;
}

TEST_F(Chains, ClockBeforeCutoffVerifiesAtTheSignersStart)
{
    static const tvsf_ssl_global_extension table = {nullptr, epoch_clock};
    tvsf_ssl_set_global_extension(&table);
    X509 *signer = read_cert(fx("signer.pem"));
    time_t start = asn1_time_t(X509_get0_notBefore(signer));
    X509_STORE *store = verify_init_trust(fx("store-current").c_str(), 0);
    X509_STORE_set_verify_cb(store, verify_cb_default);
    setVerbose(2);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(verify_cert_chain(store, nullptr, signer, nullptr), 0);
    EXPECT_EQ(attest::state().verify_time, start + 60);
    // The time stays set for later checks.
    EXPECT_EQ(verify_cert_chain(store, nullptr, signer, nullptr), 0);
    std::string out = ::testing::internal::GetCapturedStdout();
    setVerbose(0);
    EXPECT_NE(out.find("Verify time: Wed Jan  1 00:01:00 2020\n"), std::string::npos) << out;
    // openssl at that instant: only the CRL (issued in 2024) is not yet valid.
    EXPECT_EQ(openssl_verify(fx("signer.pem"), fx("store-current"), "", start + 60, false), "");
    EXPECT_EQ(openssl_verify(fx("signer.pem"), fx("store-current"), "", start + 60, true),
              "CRL is not yet valid");
    X509_free(signer);
    X509_STORE_free(store);
}

TEST_F(Chains, VerboseChainReadingAndResult)
{
    std::string file = scratch("mixed-chain.pem");
    write_file(file, read_file(fx("engsigner.pem")) + read_file(fx("EngSubCA.pem")) +
                         read_file(fx("PackageCA.pem")));
    X509_STORE *store = verify_init_trust(fx("store-current").c_str(), 0);
    X509_STORE_set_verify_cb(store, verify_cb_default);
    set_verify_time(kNow);
    setVerbose(2);
    ::testing::internal::CaptureStdout();
    X509 *cert = load_verified_cert(store, file.c_str(), nullptr);
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(cert, nullptr);
    X509_free(cert);
    EXPECT_NE(out.find("Verify time: Sun Jun 15 15:06:40 2025\n"
                       "Subject: /C=US/O=Corvane Networks/CN=Eng Signer\n"
                       "Issuer: /C=US/O=Corvane Networks/CN=EngSubCA\n"
                       "Not issued by: /C=US/O=Corvane Networks/CN=PackageCA\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("Verified: /C=US/O=Corvane Networks/CN=Eng Signer\n"), std::string::npos);

    // A rejected certificate, and the tolerated and passed checks at the higher level.
    ::testing::internal::CaptureStdout();
    cert = load_verified_cert(store, fx("revoked.pem").c_str(), nullptr);
    out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(cert, nullptr);
    EXPECT_NE(out.find("depth=0,err=certificate revoked\n"
                       "Rejected: /C=US/O=Corvane Networks/CN=Revoked Signer\n"),
              std::string::npos)
        << out;
    X509_STORE_free(store);
    store = verify_init_trust(fx("store-nocrl").c_str(), 0);
    X509_STORE_set_verify_cb(store, verify_cb_default);
    setVerbose(4);
    ::testing::internal::CaptureStdout();
    cert = load_verified_cert(store, fx("signer.pem").c_str(), nullptr);
    out = ::testing::internal::GetCapturedStdout();
    setVerbose(0);
    EXPECT_NE(cert, nullptr);
    X509_free(cert);
    X509_STORE_free(store);
    EXPECT_NE(out.find("depth=0,ignored err=unable to get certificate CRL\n"), std::string::npos)
        << out;
    EXPECT_NE(out.find("verify: depth=1,xs=/C=US/O=Corvane Networks/CN=PackageCA\n"),
              std::string::npos)
        << out;
}

TEST_F(Chains, CallbackToleranceRules)
{
    struct Row {
        const char *cert_file;
        int error;
        int result;
    };
    const Row rows[] = {
        {"signer.pem", X509_V_ERR_UNABLE_TO_GET_CRL, 1},
        {"signer.pem", X509_V_ERR_CRL_NOT_YET_VALID, 1},
        {"signer.pem", X509_V_ERR_CRL_HAS_EXPIRED, 1},
        {"signer.pem", X509_V_ERR_CERT_REVOKED, 0},
        {"expired2017.pem", X509_V_ERR_CERT_HAS_EXPIRED, 1},
        {"expired2017.pem", X509_V_ERR_CERT_NOT_YET_VALID, 1},
        {"expired2018.pem", X509_V_ERR_CERT_HAS_EXPIRED, 0},
        {"partnerold.pem", X509_V_ERR_CERT_HAS_EXPIRED, 0},
        {"forged.pem", X509_V_ERR_CERT_HAS_EXPIRED, 0},
    };
    X509_STORE *store = X509_STORE_new();
    for (const Row &r : rows) {
        X509 *cert = read_cert(fx(r.cert_file));
        X509_STORE_CTX *ctx = X509_STORE_CTX_new();
        ASSERT_EQ(X509_STORE_CTX_init(ctx, store, cert, nullptr), 1);
        X509_STORE_CTX_set_current_cert(ctx, cert);
        X509_STORE_CTX_set_error(ctx, r.error);
        attest::state().failure[0] = '\0';
        EXPECT_EQ(verify_cb_default(0, ctx), r.result) << r.cert_file << " " << r.error;
        if (r.result == 1)
            EXPECT_STREQ(get_verify_Failure(), "");
        else
            EXPECT_EQ(attest::state().last_error, r.error);
        EXPECT_EQ(verify_cb_default(1, ctx), 1);
        X509_STORE_CTX_free(ctx);
        X509_free(cert);
    }
    X509_STORE_free(store);
}

// The crypto library no longer reports a subject/issuer mismatch to the callback, so the rule
// for it is checked on the callback itself.
TEST_F(Chains, CallbackSubjectIssuerMismatchAfterAnotherError)
{
    X509_STORE *store = X509_STORE_new();
    X509 *cert = read_cert(fx("signer.pem"));
    X509_STORE_CTX *ctx = X509_STORE_CTX_new();
    ASSERT_EQ(X509_STORE_CTX_init(ctx, store, cert, nullptr), 1);
    X509_STORE_CTX_set_current_cert(ctx, cert);

    X509_STORE_CTX_set_error(ctx, X509_V_ERR_SUBJECT_ISSUER_MISMATCH);
    EXPECT_EQ(verify_cb_default(0, ctx), 0);
    EXPECT_STREQ(get_verify_Failure(),
                 "subject issuer mismatch: /C=US/O=Corvane Networks/OU=Builds/CN=Package Signer");

    attest::state().failure[0] = '\0';
    X509_STORE_CTX_set_error(ctx, X509_V_ERR_CERT_REVOKED);
    EXPECT_EQ(verify_cb_default(0, ctx), 0);
    X509_STORE_CTX_set_error(ctx, X509_V_ERR_SUBJECT_ISSUER_MISMATCH);
    EXPECT_EQ(verify_cb_default(0, ctx), 0);
    EXPECT_EQ(attest::state().last_error, X509_V_ERR_CERT_REVOKED);
    EXPECT_STREQ(get_verify_Failure(),
                 "certificate revoked: /C=US/O=Corvane Networks/OU=Builds/CN=Package Signer");
    X509_STORE_CTX_free(ctx);
    X509_free(cert);
    X509_STORE_free(store);
}

TEST_F(Chains, FindCrlKeepsTheNewestAndTheEarlierOfEqualOnes)
{
    struct Row {
        std::vector<std::string> dirs;
        const char *name;
        const char *kept_dir; // null: none found
        std::vector<std::string> lines;
    };
    const Row rows[] = {
        {{"crl-a", "crl-b"},
         "EngineeringCA-crl.pem",
         "crl-a",
         {"Found " + fx("crl-b/EngineeringCA-crl.pem"),
          "Ignoring " + fx("crl-b/EngineeringCA-crl.pem")}},
        {{"crl-c", "crl-a"},
         "EngineeringCA-crl.pem",
         "crl-a",
         {"Considering " + fx("crl-c/EngineeringCA-crl.pem") +
              " updated Sun Jan  1 00:00:00 2023\n",
          "Considering " + fx("crl-a/EngineeringCA-crl.pem") +
              " updated Mon Jan  1 00:00:00 2024\n"}},
        {{"crl-c", "crl-current"},
         "PackageCA-crl.pem",
         "crl-current",
         {"Skipping " + fx("crl-c/PackageCA-crl.pem")}},
        {{"crl-a", "crl-nowhere"},
         "PackageCA-crl.pem",
         nullptr,
         {"Looking for " + fx("crl-nowhere/PackageCA-crl.pem")}},
    };
    for (const Row &r : rows) {
        std::vector<std::string> dirs;
        for (const std::string &d : r.dirs)
            dirs.push_back(fx(d));
        set_crl_dirs(dirs);
        setVerbose(5);
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        X509_CRL *crl = find_crl(r.name);
        std::string out = ::testing::internal::GetCapturedStdout();
        ::testing::internal::GetCapturedStderr();
        setVerbose(0);
        for (const std::string &line : r.lines)
            EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
        if (!r.kept_dir) {
            EXPECT_EQ(crl, nullptr);
            continue;
        }
        ASSERT_NE(crl, nullptr);
        X509_CRL *expected = load_crl(fx(std::string(r.kept_dir) + "/" + r.name).c_str());
        EXPECT_EQ(X509_CRL_cmp(crl, expected), 0);
        EXPECT_EQ(
            ASN1_TIME_compare(X509_CRL_get0_nextUpdate(crl), X509_CRL_get0_nextUpdate(expected)),
            0);
        X509_CRL_free(expected);
        X509_CRL_free(crl);
    }
}

TEST_F(Chains, SignerLoadPrintsTheChainAndRunsTheSelfTest)
{
    set_verify_time(kNow);
    attest::state().last_error = 0;
    std::snprintf(attest::state().failure, attest::kTextSize, "stale");
    FILE *out = tmpfile();
    X509 *cert = verify_signer(nullptr, nullptr, fx("engsigner-chain.pem").c_str(), out);
    ASSERT_NE(cert, nullptr);
    X509_free(cert);
    EXPECT_STREQ(get_verify_Failure(), "");
    EXPECT_TRUE(fips_reports().empty());
    EXPECT_NE(attest::state().internal_trust, nullptr);
    EXPECT_EQ(attest::state().verify_time, kNow);
    rewind(out);
    std::string text(16384, '\0');
    text.resize(fread(text.data(), 1, text.size(), out));
    fclose(out);
    size_t a = text.find("Subject: /C=US/O=Corvane Networks/CN=Eng Signer\n-----BEGIN CERTIFICATE");
    size_t b = text.find("Subject: /C=US/O=Corvane Networks/CN=EngSubCA\n");
    size_t c = text.find("Subject: /C=US/O=Corvane Networks/CN=EngineeringCA\n");
    EXPECT_TRUE(a != std::string::npos && a < b && b < c && c != std::string::npos) << text;

    // A rejected signer: null and the reason.
    EXPECT_EQ(verify_signer(nullptr, nullptr, fx("revoked.pem").c_str(), nullptr), nullptr);
    EXPECT_STREQ(get_verify_Failure(),
                 "certificate revoked: /C=US/O=Corvane Networks/CN=Revoked Signer");
}

TEST_F(Chains, SelfTestWithoutAnchorsIsFatal)
{
    attest_set_builtin_trust(nullptr);
    verify_selftest();
    ASSERT_EQ(fips_reports().size(), 1u);
    EXPECT_TRUE(fips_reported(5, "cannot verify certificate PackageCA"));

    // An anchor set whose PackageCA is not among the anchors fails the same way.
    use_builtin_trust();
    static attest_builtin_trust broken = *attest_get_builtin_trust();
    static std::string other = read_file(fx("stranger.pem"));
    broken.anchors[ATTEST_PACKAGE_CA].pem = other.c_str();
    attest_set_builtin_trust(&broken);
    fips_reports().clear();
    verify_selftest();
    EXPECT_TRUE(fips_reported(5, "cannot verify certificate PackageCA"));
}

} // namespace
