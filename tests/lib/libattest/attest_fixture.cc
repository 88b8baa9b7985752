// The random method calls are deprecated by the crypto library but still honoured.
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include "attest_fixture.h"

#include "lib/libattest/attest_internal.h"
#include "lib/libattest/attest_platform.h"
#include "lib/libattest/libattest.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

namespace attest_test {

namespace {

std::string &scratch_dir()
{
    static std::string dir;
    return dir;
}

class ScratchCleanup : public ::testing::Environment {
public:
    void TearDown() override
    {
        if (!scratch_dir().empty())
            std::filesystem::remove_all(scratch_dir());
    }
};

[[maybe_unused]] ::testing::Environment *const g_cleanup =
    ::testing::AddGlobalTestEnvironment(new ScratchCleanup);

void record(int code, const char *message)
{
    fips_reports().push_back({code, message});
}

// The fixtures are made once for all test processes of a build: the first process makes them
// under a lock, the others wait and read them. A changed script makes them anew.
std::string make_fixtures()
{
    const std::string dir = ATTEST_FIXTURE_DIR;
    const std::string script = ATTEST_FIXTURE_SCRIPT;
    std::filesystem::create_directories(std::filesystem::path(dir).parent_path());
    int lock = open((dir + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock < 0 || flock(lock, LOCK_EX) != 0) {
        ADD_FAILURE() << "cannot lock the fixture directory";
        std::abort();
    }
    const std::string stamp = read_file(script);
    if (read_file(dir + "/script.stamp") != stamp || !std::filesystem::exists(dir + "/done")) {
        std::filesystem::remove_all(dir);
        std::filesystem::remove_all(dir + ".new");
        int status = 0;
        std::string out = run("sh " + quote(script) + " " + quote(dir + ".new"), &status);
        if (status != 0) {
            ADD_FAILURE() << "fixture script failed: " << out;
            std::abort();
        }
        write_file(dir + ".new/script.stamp", stamp);
        std::filesystem::rename(dir + ".new", dir);
    }
    flock(lock, LOCK_UN);
    close(lock);
    return dir;
}

} // namespace

const std::string &fixtures()
{
    static const std::string dir = make_fixtures();
    return dir;
}

std::string scratch(const std::string &relative)
{
    std::string &dir = scratch_dir();
    if (dir.empty()) {
        char tmpl[] = "/tmp/attest-test-XXXXXX";
        if (!mkdtemp(tmpl)) {
            ADD_FAILURE() << "mkdtemp failed";
            std::abort();
        }
        dir = tmpl;
    }
    return dir + "/" + relative;
}

std::string fx(const std::string &relative)
{
    return fixtures() + "/" + relative;
}

void use_builtin_trust()
{
    static const char *const names[ATTEST_ANCHOR_COUNT] = {
        "PackageCA",        "EngineeringCA", "CorvaneRootCA",   "PartnerCA",       "DeviceRootCA",
        "ExtPackage2007CA", "PackageEcCA",   "EngineeringEcCA", "CorvaneRootEcCA",
    };
    static std::string pems[ATTEST_ANCHOR_COUNT];
    static std::string package_crl, ext_crl, selfcheck;
    static attest_builtin_trust trust;
    for (int i = 0; i < ATTEST_ANCHOR_COUNT; i++) {
        pems[i] = read_file(fx(std::string(names[i]) + ".pem"));
        trust.anchors[i] = {names[i], pems[i].c_str(), nullptr};
    }
    package_crl = read_file(fx("PackageCA-crl-builtin.pem"));
    ext_crl = read_file(fx("ExtPackage2007CA-crl-builtin.pem"));
    trust.anchors[ATTEST_PACKAGE_CA].crl_pem = package_crl.c_str();
    trust.anchors[ATTEST_EXT_PACKAGE_2007_CA].crl_pem = ext_crl.c_str();
    selfcheck = read_file(fx("selfcheck.txt"));
    while (!selfcheck.empty() && selfcheck.back() == '\n')
        selfcheck.pop_back();
    trust.selfcheck_sha1 = selfcheck.c_str();
    attest_set_builtin_trust(&trust);
}

void reset_library_state()
{
    attest::LibraryState &st = attest::state();
    if (st.default_store && st.default_store != st.internal_trust)
        X509_STORE_free(st.default_store);
    if (st.internal_trust)
        X509_STORE_free(st.internal_trust);
    sk_X509_pop_free(st.internal_trust_sk, X509_free);
    st = attest::LibraryState{};
}

void restore_defaults()
{
    attest_set_cert_dir(nullptr);
    attest_set_crl_dirs(nullptr, 0);
    attest_set_verify_sig_tool(nullptr);
    attest_set_builtin_trust(nullptr);
    attest_set_fips_level(0);
    attest_set_fips_optest(0);
    attest_set_fips_error_handler(nullptr);
    attest_set_crypto_mode(nullptr);
    attest_set_entropy_device(nullptr);
    tvsf_ssl_set_global_extension(nullptr);
    RAND_set_rand_method(RAND_hmac_drbg());
    ERR_clear_error();
    setVerbose(0);
    reset_library_state();
}

void LibraryTest::SetUp()
{
    const char *leak = nullptr;
    const attest::LibraryState &st = attest::state();
    if (std::string(attest_cert_dir()) != "/etc/certs")
        leak = "the certificate directory";
    else if (attest_crl_dir_count() != 3 || std::string(attest_crl_dir(0)) != "/etc/certs")
        leak = "the CRL directories";
    else if (std::string(attest_verify_sig_tool()) != "/sbin/verify-sig")
        leak = "the verification tool";
    else if (attest_get_builtin_trust() != nullptr)
        leak = "the built-in trust";
    else if (fips_level() != 0 || is_fips_optest() != 0)
        leak = "the FIPS state";
    else if (RAND_get_rand_method() != RAND_hmac_drbg())
        leak = "the crypto library's random method";
    else if (getVerbose() != 0)
        leak = "the verbosity";
    else if (st.default_store || st.internal_trust || st.internal_trust_sk || st.verify_time)
        leak = "the library's stores or verify time";
    if (leak) {
        ADD_FAILURE() << "a test before this one left " << leak << " changed";
        restore_defaults();
    }
}

void record_fips_errors()
{
    fips_reports().clear();
    attest_set_fips_error_handler(record);
}

std::vector<FipsReport> &fips_reports()
{
    static std::vector<FipsReport> reports;
    return reports;
}

bool fips_reported(int code, const std::string &message)
{
    for (const FipsReport &r : fips_reports()) {
        if (r.code == code && r.message == message)
            return true;
    }
    return false;
}

std::string quote(const std::string &s)
{
    std::string out = "'";
    for (char c : s) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

std::string run(const std::string &command, int *status)
{
    std::string out;
    FILE *p = popen((command + " 2>&1").c_str(), "r");
    if (!p) {
        *status = -1;
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), p)) > 0)
        out.append(buf, n);
    int rc = pclose(p);
    *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return out;
}

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const std::string &path, const std::string &data)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
}

X509 *read_cert(const std::string &path)
{
    FILE *f = std::fopen(path.c_str(), "r");
    if (!f)
        return nullptr;
    X509 *cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    return cert;
}

std::string name_of(size_t index, const std::string &description)
{
    std::string name = std::to_string(index) + "_";
    for (char c : description)
        name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return name;
}

std::string openssl_verify(const std::string &cert, const std::string &ca_path,
                           const std::string &untrusted, long attime, bool crl_check)
{
    std::string cmd = "openssl verify -no-CAfile -no-CAstore -CApath " + quote(ca_path);
    if (crl_check)
        cmd += " -crl_check_all";
    if (attime)
        cmd += " -attime " + std::to_string(attime);
    if (!untrusted.empty())
        cmd += " -untrusted " + quote(untrusted);
    cmd += " " + quote(cert);
    int status = 0;
    std::string out = run(cmd, &status);
    if (status == 0)
        return std::string();
    // "error 23 at 0 depth lookup: certificate revoked"
    size_t at = out.find("lookup: ");
    if (at == std::string::npos)
        return out;
    size_t end = out.find('\n', at);
    return out.substr(at + 8, end == std::string::npos ? std::string::npos : end - at - 8);
}

} // namespace attest_test
