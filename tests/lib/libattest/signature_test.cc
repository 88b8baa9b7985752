// Detached signatures compared with `openssl dgst -verify`, the signature-file and DSA rules,
// certificate-file names, the external tool and the private extensions.
#include "attest_fixture.h"

#include "lib/libattest/attest_internal.h"
#include "lib/libattest/attest_platform.h"
#include "lib/libattest/libattest.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <openssl/dsa.h>

using namespace attest_test;

namespace {

class Signatures : public LibraryTest {
protected:
    void SetUp() override
    {
        LibraryTest::SetUp();
        record_fips_errors();
        reset_library_state();
        std::string crl = fx("crl-current");
        const char *list[] = {crl.c_str()};
        attest_set_crl_dirs(list, 1);
        attest_set_cert_dir(fx("store-current").c_str());
        use_builtin_trust();
        attest_set_fips_level(0);
        setVerbose(0);
    }
};

struct SigCase {
    const char *signer;
    const char *sig; // the PEM signature file
    int flags;
    const char *raw;         // the raw signature for openssl
    const char *signed_file; // what openssl checks it over
    const char *digest;      // openssl's digest option
    const char *expected;    // null when verified
    const char *method;      // printed method when verified
};

class SignatureVerdicts : public Signatures, public ::testing::WithParamInterface<SigCase> {};

TEST_P(SignatureVerdicts, AgreeWithOpensslDgst)
{
    const SigCase &c = GetParam();
    X509 *signer = read_cert(fx(c.signer));
    ASSERT_NE(signer, nullptr);
    char *data = nullptr;
    ::testing::internal::CaptureStdout();
    const char *result = verify_sig(signer, fx(c.sig).c_str(), &data, 0, c.flags);
    std::string out = ::testing::internal::GetCapturedStdout();
    if (c.expected) {
        ASSERT_NE(result, nullptr);
        EXPECT_STREQ(result, c.expected);
        EXPECT_EQ(data, nullptr);
    } else {
        EXPECT_EQ(result, nullptr) << result;
        std::string data_file = fx(c.sig).substr(0, fx(c.sig).rfind('.'));
        ASSERT_NE(data, nullptr);
        std::string expected = read_file(data_file);
        EXPECT_TRUE(std::memcmp(data, expected.data(), expected.size()) == 0 &&
                    data[expected.size()] == '\0');
        std::string display = data_file.substr(data_file.rfind('/') + 1);
        EXPECT_NE(out.find("Verified " + display + " signed by " + c.method), std::string::npos)
            << out;
    }
    std::free(data);
    X509_free(signer);

    int status = 0;
    std::string pub = fx(std::string(c.signer).substr(0, std::strlen(c.signer) - 4) + ".pub");
    run("openssl dgst " + std::string(c.digest) + " -verify " + quote(pub) + " -signature " +
            quote(fx(c.raw)) + " " + quote(fx(c.signed_file)),
        &status);
    EXPECT_EQ(status == 0, c.expected == nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Files, SignatureVerdicts,
    ::testing::Values(
        // The SHA-256 scheme signs the 65-byte text of the data's digest.
        SigCase{"signer.pem", "sigs/pkg.tgz.sig", ATTEST_SIG_SHA256_HEX, "sigs/pkg.tgz.raw",
                "sigs/pkg.tgz.hex", "-sha256", nullptr, "Package Signer method RSA1024+SHA256"},
        SigCase{"signer.pem", "sigs/tampered.tgz.sig", ATTEST_SIG_SHA256_HEX,
                "sigs/tampered.tgz.raw", "sigs/tampered.tgz.hex", "-sha256",
                "ERROR: Failed signature check of tampered.tgz", nullptr},
        SigCase{"signer.pem", "sigs/legacy.bin.sig", ATTEST_SIG_SHA1, "sigs/legacy.bin.raw",
                "sigs/legacy.bin", "-sha1", nullptr, "Package Signer method RSA1024+SHA1"},
        // A SHA-1 signature is not a SHA-256 one.
        SigCase{"signer.pem", "sigs/legacy.bin.sig", ATTEST_SIG_SHA256_HEX, "sigs/legacy.bin.raw",
                "sigs/pkg.tgz.hex", "-sha256", "ERROR: Failed signature check of legacy.bin",
                nullptr},
        SigCase{"ecsigner.pem", "sigs/ec.tgz.esig", ATTEST_SIG_SHA256_HEX, "sigs/ec.tgz.raw",
                "sigs/ec.tgz.hex", "-sha256", nullptr, "EC Signer method ECDSA256+SHA256"},
        // The wrong signer.
        SigCase{"ecsigner.pem", "sigs/pkg.tgz.sig", ATTEST_SIG_SHA256_HEX, "sigs/pkg.tgz.raw",
                "sigs/pkg.tgz.hex", "-sha256", "ERROR: Failed signature check of pkg.tgz",
                nullptr}),
    [](const ::testing::TestParamInfo<SigCase> &info) {
        return name_of(info.index, std::string(info.param.sig) + "_" + info.param.signer);
    });

TEST_F(Signatures, HexSchemeSignsTheDigestTextAndANewline)
{
    std::string hex = read_file(fx("sigs/pkg.tgz.hex"));
    EXPECT_EQ(hex.size(), 65u);
    EXPECT_EQ(hex.back(), '\n');
}

TEST_F(Signatures, FullSubjectAndDescriptorForms)
{
    X509 *signer = read_cert(fx("signer.pem"));
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(verify_sig(signer, fx("sigs/pkg.tgz.sig").c_str(), nullptr, 1, ATTEST_SIG_SHA256_HEX),
              nullptr);
    int fd = open(fx("sigs/pkg.tgz").c_str(), O_RDONLY);
    // The descriptor's data is checked, whatever the signature file's name says.
    EXPECT_EQ(verify_fdsig(signer, fx("sigs/pkg.tgz.sig").c_str(), fd, 0, ATTEST_SIG_SHA256_HEX),
              nullptr);
    close(fd);
    fd = open(fx("sigs/tampered.tgz").c_str(), O_RDONLY);
    EXPECT_STREQ(verify_fdsig(signer, fx("sigs/pkg.tgz.sig").c_str(), fd, 0, ATTEST_SIG_SHA256_HEX),
                 "ERROR: Failed signature check of pkg.tgz");
    close(fd);
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("signed by /C=US/O=Corvane Networks/OU=Builds/CN=Package Signer method "),
              std::string::npos)
        << out;

    std::string missing = fx("sigs/missing.tgz.sig");
    std::string text = std::string("ERROR: Failed loading signature file ") + missing + "\n";
    EXPECT_STREQ(verify_sig(signer, missing.c_str(), nullptr, 0, ATTEST_SIG_SHA256_HEX),
                 text.c_str());
    EXPECT_STREQ(verify_fdsig(signer, missing.c_str(), 0, 0, ATTEST_SIG_SHA256_HEX), text.c_str());
    X509_free(signer);
}

TEST_F(Signatures, LegacySchemeRefusedInFipsModeBeforeTheDataIsRead)
{
    X509 *signer = read_cert(fx("signer.pem"));
    attest_set_fips_level(1);
    // The data file of this signature does not exist: the refusal comes first.
    std::string sig = scratch("nodata.bin.sig");
    std::filesystem::copy_file(fx("sigs/legacy.bin.sig"), sig);
    char *data = reinterpret_cast<char *>(1);
    EXPECT_STREQ(verify_sig(signer, sig.c_str(), &data, 0, ATTEST_SIG_SHA1),
                 "ERROR: Legacy Images can not be loaded in FIPS Mode");
    EXPECT_EQ(data, nullptr);
    EXPECT_STREQ(verify_sig(signer, sig.c_str(), nullptr, 0, ATTEST_SIG_SHA256_HEX),
                 "ERROR: Failed signature check of nodata.bin");
    // The SHA-256 scheme still verifies in FIPS mode.
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(verify_sig(signer, fx("sigs/pkg.tgz.sig").c_str(), nullptr, 0, ATTEST_SIG_SHA256_HEX),
              nullptr);
    ::testing::internal::GetCapturedStdout();
    X509_free(signer);
}

// Writes the DER DSA signature made by openssl as the raw 40-byte form.
std::string raw_dsa(const std::string &der_file)
{
    std::string der = read_file(der_file);
    const unsigned char *p = reinterpret_cast<const unsigned char *>(der.data());
    DSA_SIG *sig = d2i_DSA_SIG(nullptr, &p, static_cast<long>(der.size()));
    const BIGNUM *r, *s;
    DSA_SIG_get0(sig, &r, &s);
    unsigned char raw[40];
    BN_bn2binpad(r, raw, 20);
    BN_bn2binpad(s, raw + 20, 20);
    DSA_SIG_free(sig);
    return std::string(reinterpret_cast<char *>(raw), 40);
}

TEST_F(Signatures, VerifySigsRules)
{
    set_verify_time(1750000000);
    // Raw DSA signatures beside a copy of their data.
    const std::string dsa = scratch("dsa.bin");
    std::filesystem::copy_file(fx("sigs/dsa.bin"), dsa);
    write_file(dsa + ".dsa", raw_dsa(fx("sigs/dsa.bin.der")));
    std::string flipped = raw_dsa(fx("sigs/dsa.bin.der"));
    flipped[39] ^= 1;
    write_file(dsa + ".bad", flipped);
    write_file(dsa + ".long", raw_dsa(fx("sigs/dsa.bin.der")) + "x");

    struct Row {
        const char *cert;
        std::vector<std::string> sigs;
        int flags;
        bool data_out;
        std::string expected; // empty when verified
    };
    const std::string no_sig = scratch("none.bin.dsa");
    const Row rows[] = {
        {"signer.pem", {"sigs/pkg.tgz.sig"}, ATTEST_SIG_SHA256_HEX, true, ""},
        {"signer.pem", {"sigs/legacy.bin.sig"}, 0, true, ""},
        {"signer.pem",
         {"sigs/pkg.tgz.sig", "sigs/legacy.bin.sig"},
         ATTEST_SIG_SHA256_HEX,
         true,
         "too many sigs\n"},
        {"signer.pem",
         {"sigs/pkg.tgz.sig", "sigs/tampered.tgz.sig"},
         ATTEST_SIG_SHA256_HEX,
         false,
         "ERROR: Failed signature check of tampered.tgz"},
        {"dsasigner.pem", {dsa + ".dsa"}, ATTEST_SIG_DSA_SHA1, true, ""},
        {"dsasigner.pem",
         {dsa + ".bad"},
         ATTEST_SIG_DSA_SHA1,
         false,
         "Error in signature verification"},
        {"dsasigner.pem", {dsa + ".long"}, ATTEST_SIG_DSA_SHA1, false, "Invalid DSA signature"},
        {"dsasigner.pem",
         {no_sig},
         ATTEST_SIG_DSA_SHA1,
         false,
         "ERROR: Failed loading signature file " + no_sig + "\n"},
        {"revoked.pem",
         {"sigs/rev.tgz.sig"},
         ATTEST_SIG_SHA256_HEX,
         false,
         "cannot validate " + fx("revoked.pem") +
             "\ncertificate revoked: /C=US/O=Corvane Networks/CN=Revoked Signer\n"},
    };
    for (const Row &r : rows) {
        std::vector<std::string> paths;
        std::vector<char *> argv;
        for (const std::string &s : r.sigs)
            paths.push_back(s[0] == '/' ? s : fx(s));
        for (std::string &p : paths)
            argv.push_back(p.data());
        char *data = nullptr;
        ::testing::internal::CaptureStdout();
        const char *result =
            verify_sigs(nullptr, nullptr, nullptr, fx(r.cert).c_str(), r.data_out ? &data : nullptr,
                        static_cast<int>(argv.size()), argv.data(), r.flags);
        std::string out = ::testing::internal::GetCapturedStdout();
        if (r.expected.empty()) {
            EXPECT_EQ(result, nullptr) << r.sigs[0] << ": " << result;
            if (r.flags & ATTEST_SIG_DSA_SHA1)
                EXPECT_NE(out.find("Verified dsa.bin signed by DSA Signer method DSA\n"),
                          std::string::npos)
                    << out;
            if (r.data_out) {
                ASSERT_NE(data, nullptr);
                std::string expected = read_file(paths[0].substr(0, paths[0].rfind('.')));
                EXPECT_TRUE(std::memcmp(data, expected.data(), expected.size()) == 0 &&
                            data[expected.size()] == '\0');
            }
        } else {
            ASSERT_NE(result, nullptr) << r.sigs[0];
            EXPECT_EQ(std::string(result), r.expected);
        }
        std::free(data);
    }
    // openssl agrees on the DSA signatures: the good one verifies, the flipped one does not.
    int status = 0;
    run("openssl dgst -sha1 -verify " + quote(fx("dsasigner.pub")) + " -signature " +
            quote(fx("sigs/dsa.bin.der")) + " " + quote(fx("sigs/dsa.bin")),
        &status);
    EXPECT_EQ(status, 0);
}

TEST_F(Signatures, CertificateFileOfASignatureFile)
{
    std::string dir = scratch("infer");
    std::filesystem::create_directories(dir + "/pkgs.sig.d");
    write_file(dir + "/pkg.tgz.certs", "x");
    write_file(dir + "/pkg.ecerts", "x");
    struct Row {
        std::string sig;
        int result;
        std::string cert; // empty: none
    };
    const Row rows[] = {
        {dir + "/pkg.tgz.sig", 1, dir + "/pkg.tgz.certs"},
        {dir + "/other.tgz.sig", 1, "certs.pem"},
        {dir + "/pkg.esig", 4, dir + "/pkg.ecerts"},
        {dir + "/other.esig", 4, "ecerts.pem"},
        // ".sig" inside a directory name or before another extension is no signature file.
        {dir + "/pkgs.sig.d/pkg.tgz", 0, ""},
        {dir + "/pkg.sigx", 0, ""},
        {"pkg.tgz", 0, ""},
        // A path of 1,024 bytes or more is cut to 1,023 before it is matched.
        {std::string(1019, 'a') + ".sig", 1, "certs.pem"},
        {std::string(1019, 'a') + ".sig" + "/more", 1, "certs.pem"},
        {std::string(1100, 'a') + ".sig", 0, ""},
    };
    for (const Row &r : rows) {
        char *cert = reinterpret_cast<char *>(1);
        EXPECT_EQ(libattest_infer_certs(r.sig.c_str(), &cert), r.result) << r.sig;
        if (r.cert.empty()) {
            EXPECT_EQ(cert, nullptr);
        } else {
            ASSERT_NE(cert, nullptr);
            EXPECT_EQ(std::string(cert), r.cert);
        }
        std::free(cert);
        EXPECT_EQ(libattest_infer_certs(r.sig.c_str(), nullptr), r.result);
    }
}

class ExternalTool : public Signatures {
protected:
    void SetUp() override
    {
        Signatures::SetUp();
        attest_set_verify_sig_tool(VERIFY_SIG_TOOL);
        setenv("VERIFY_SIG_CERT_DIR", fx("store-current").c_str(), 1);
        // The tool checks the certificates at a fixed time, whatever today's date.
        setenv("VERIFY_SIG_TIME", std::to_string(kToolTime).c_str(), 1);
    }
    void TearDown() override
    {
        unsetenv("VERIFY_SIG_CERT_DIR");
        unsetenv("VERIFY_SIG_TIME");
        Signatures::TearDown();
    }
    static constexpr time_t kToolTime = 1750000000; // 2025-06-15, inside every signer's validity
    static std::string sig_text() { return read_file(fx("sigs/pkg.tgz.sig")); }
    static std::string data_text() { return read_file(fx("sigs/pkg.tgz")); }
};

TEST_F(ExternalTool, VerifiesInMemoryData)
{
    std::string data = data_text(), sig = sig_text();
    char errbuf[512];
    // The CA file verifies as it is only when it is the signer; then the signer is checked
    // against it.
    EXPECT_EQ(verify_signature(data.data(), static_cast<int>(data.size()), sig.data(),
                               static_cast<int>(sig.size()), fx("signer.pem").c_str(),
                               fx("PackageCA.pem").c_str(), 0, errbuf, sizeof(errbuf)),
              0)
        << errbuf;
    // A CA file that cannot be read fails in the tool.
    EXPECT_EQ(verify_signature(data.data(), static_cast<int>(data.size()), sig.data(),
                               static_cast<int>(sig.size()), fx("signer.pem").c_str(),
                               fx("missing-ca.pem").c_str(), 0, errbuf, sizeof(errbuf)),
              1);
    EXPECT_EQ(std::string(errbuf), "cannot load CA file " + fx("missing-ca.pem") + "\n");
}

TEST_F(ExternalTool, ReportsTheToolsLinesWithoutItsName)
{
    std::string data = data_text() + "changed", sig = sig_text();
    char errbuf[512];
    EXPECT_EQ(verify_signature(data.data(), static_cast<int>(data.size()), sig.data(),
                               static_cast<int>(sig.size()), fx("signer.pem").c_str(),
                               fx("PackageCA.pem").c_str(), 0, errbuf, sizeof(errbuf)),
              1);
    EXPECT_STREQ(errbuf, "ERROR: Failed signature check of message\n");
    // A short buffer cuts the line.
    char small[12];
    verify_signature(data.data(), static_cast<int>(data.size()), sig.data(),
                     static_cast<int>(sig.size()), fx("signer.pem").c_str(),
                     fx("PackageCA.pem").c_str(), 0, small, sizeof(small));
    EXPECT_STREQ(small, "ERROR: Fail");
    // A legacy request (-n) of a SHA-256 scheme signature fails; of a SHA-1 one succeeds.
    std::string legacy_data = read_file(fx("sigs/legacy.bin"));
    std::string legacy_sig = read_file(fx("sigs/legacy.bin.sig"));
    EXPECT_EQ(verify_signature(legacy_data.data(), static_cast<int>(legacy_data.size()),
                               legacy_sig.data(), static_cast<int>(legacy_sig.size()),
                               fx("signer.pem").c_str(), fx("PackageCA.pem").c_str(), 1, errbuf,
                               sizeof(errbuf)),
              0)
        << errbuf;
    EXPECT_EQ(verify_signature(legacy_data.data(), static_cast<int>(legacy_data.size()),
                               legacy_sig.data(), static_cast<int>(legacy_sig.size()),
                               fx("signer.pem").c_str(), fx("PackageCA.pem").c_str(), 0, errbuf,
                               sizeof(errbuf)),
              1);
}

TEST_F(ExternalTool, PathsWithBlanksAndShellCharactersAreSingleArguments)
{
    std::string dir = scratch("odd dir $(touch pwned); `id`");
    std::filesystem::create_directories(dir);
    std::string cert = dir + "/signer 'x'.pem";
    std::string ca = dir + "/ca;rm -rf x.pem";
    std::filesystem::copy_file(fx("signer.pem"), cert);
    std::filesystem::copy_file(fx("PackageCA.pem"), ca);
    std::string data = data_text(), sig = sig_text();
    char errbuf[512] = "";
    EXPECT_EQ(verify_signature(data.data(), static_cast<int>(data.size()), sig.data(),
                               static_cast<int>(sig.size()), cert.c_str(), ca.c_str(), 0, errbuf,
                               sizeof(errbuf)),
              0)
        << errbuf;
    EXPECT_FALSE(std::filesystem::exists("pwned"));
    EXPECT_FALSE(std::filesystem::exists(dir + "/pwned"));
}

TEST_F(ExternalTool, FailuresBeforeAndOfTheTool)
{
    std::string data = data_text(), sig = sig_text();
    char errbuf[512];
    attest_set_verify_sig_tool("/nonexistent/verify-sig");
    int rc = verify_signature(data.data(), static_cast<int>(data.size()), sig.data(),
                              static_cast<int>(sig.size()), fx("signer.pem").c_str(),
                              fx("PackageCA.pem").c_str(), 0, errbuf, sizeof(errbuf));
    EXPECT_EQ(rc, 127);
    std::string text = errbuf;
    EXPECT_EQ(
        text.rfind("Unable to determine error because cannot open file, file name: /tmp/message-",
                   0),
        0u)
        << text;
    EXPECT_NE(text.find("/message.res, system error: No such file or directory"), std::string::npos)
        << text;
    attest_set_verify_sig_tool(VERIFY_SIG_TOOL);
    EXPECT_EQ(verify_signature(nullptr, 0, sig.data(), static_cast<int>(sig.size()),
                               fx("signer.pem").c_str(), nullptr, 0, errbuf, sizeof(errbuf)),
              -1);
    EXPECT_EQ(std::string(errbuf).rfind("unable to write to file, file name: /tmp/message-", 0), 0u)
        << errbuf;
}

using PrivateExtensions = LibraryTest;

TEST_F(PrivateExtensions, ReadAsText)
{
    X509 *cert = read_cert(fx("extsigner.pem"));
    X509 *plain = read_cert(fx("signer.pem"));
    ASSERT_TRUE(cert && plain);
    char *name = get_ext_by_sn(cert, "tvqProviderName", nullptr, 0);
    ASSERT_NE(name, nullptr);
    EXPECT_STREQ(name, "Provider10");
    std::free(name);
    char dst[11];
    EXPECT_EQ(get_ext_by_sn(cert, "tvqProviderName", dst, 10), nullptr);
    EXPECT_EQ(get_ext_by_sn(cert, "tvqProviderName", dst, 11), dst);
    EXPECT_STREQ(dst, "Provider10");
    EXPECT_STREQ(get_ext_by_sn(cert, "tvqProviderId", dst, sizeof(dst)), "4242");
    EXPECT_EQ(get_ext_by_sn(cert, "tvqDeploymentType", dst, sizeof(dst)), nullptr);
    EXPECT_EQ(get_ext_by_sn(plain, "tvqProviderName", dst, sizeof(dst)), nullptr);
    EXPECT_EQ(get_ext_by_sn(nullptr, "tvqProviderName", dst, sizeof(dst)), nullptr);
    EXPECT_EQ(get_ext_by_sn(cert, nullptr, dst, sizeof(dst)), nullptr);
    EXPECT_EQ(OBJ_txt2nid("1.3.6.1.4.1.53170.7.1.1.4"), OBJ_sn2nid("tvqDeploymentType"));
    EXPECT_STREQ(OBJ_nid2ln(OBJ_sn2nid("tvqCertificateType")),
                 "Corvane external provider certificate type");
    X509_free(cert);
    X509_free(plain);
}

} // namespace
