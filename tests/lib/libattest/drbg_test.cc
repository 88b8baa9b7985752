// The HMAC-DRBG against the crypto library's own HMAC-DRBG, its FIPS continuous test, the entropy
// source, the random method and arc4random across fork.
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include "fips_test_util.h"

#include "lib/libattest/attest_platform.h"
#include "lib/libattest/fips/hmac_drbg.h"
#include "lib/libattest/libattest.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

using namespace attest_test;

namespace {

Bytes pattern(size_t n, unsigned char seed)
{
    Bytes b(n);
    for (size_t i = 0; i < n; i++)
        b[i] = static_cast<unsigned char>(seed + 7 * i + (i >> 3));
    return b;
}

// The crypto library's HMAC-DRBG, fed fixed entropy and nonce through its test random source.
class ReferenceDrbg {
public:
    explicit ReferenceDrbg(const char *digest)
    {
        EVP_RAND *test = EVP_RAND_fetch(nullptr, "TEST-RAND", nullptr);
        parent_ = EVP_RAND_CTX_new(test, nullptr);
        EVP_RAND_free(test);
        unsigned int strength = 1024;
        OSSL_PARAM p[] = {OSSL_PARAM_construct_uint(OSSL_RAND_PARAM_STRENGTH, &strength),
                          OSSL_PARAM_construct_end()};
        EVP_RAND_CTX_set_params(parent_, p);
        EVP_RAND *hmac = EVP_RAND_fetch(nullptr, "HMAC-DRBG", nullptr);
        ctx_ = EVP_RAND_CTX_new(hmac, parent_);
        EVP_RAND_free(hmac);
        OSSL_PARAM q[] = {
            OSSL_PARAM_construct_utf8_string(OSSL_DRBG_PARAM_MAC, const_cast<char *>("HMAC"), 0),
            OSSL_PARAM_construct_utf8_string(OSSL_DRBG_PARAM_DIGEST, const_cast<char *>(digest), 0),
            OSSL_PARAM_construct_end()};
        ok_ = parent_ && ctx_ && EVP_RAND_CTX_set_params(ctx_, q) == 1;
    }
    ~ReferenceDrbg()
    {
        EVP_RAND_CTX_free(ctx_);
        EVP_RAND_CTX_free(parent_);
    }
    bool ok() const { return ok_; }

    bool instantiate(const Bytes &entropy, const Bytes &nonce, const Bytes &pers)
    {
        feed(entropy, nonce);
        // A null personalisation would make the crypto library use its own default one.
        static const unsigned char none = 0;
        return EVP_RAND_instantiate(ctx_, 128, 0, pers.empty() ? &none : pers.data(), pers.size(),
                                    nullptr) == 1;
    }
    bool reseed(const Bytes &entropy, const Bytes &add)
    {
        feed(entropy, Bytes());
        return EVP_RAND_reseed(ctx_, 0, nullptr, 0, add.empty() ? nullptr : add.data(),
                               add.size()) == 1;
    }
    Bytes generate(size_t n, const Bytes &add)
    {
        Bytes out(n);
        if (EVP_RAND_generate(ctx_, out.data(), n, 128, 0, add.empty() ? nullptr : add.data(),
                              add.size()) != 1)
            out.clear();
        return out;
    }

private:
    void feed(const Bytes &entropy, const Bytes &nonce)
    {
        EVP_RAND_uninstantiate(parent_);
        OSSL_PARAM p[] = {OSSL_PARAM_construct_octet_string(
                              OSSL_RAND_PARAM_TEST_ENTROPY,
                              const_cast<unsigned char *>(entropy.data()), entropy.size()),
                          OSSL_PARAM_construct_octet_string(
                              OSSL_RAND_PARAM_TEST_NONCE, const_cast<unsigned char *>(nonce.data()),
                              nonce.size()),
                          OSSL_PARAM_construct_end()};
        EVP_RAND_CTX_set_params(parent_, p);
        EVP_RAND_instantiate(parent_, 0, 0, nullptr, 0, nullptr);
    }
    EVP_RAND_CTX *parent_ = nullptr;
    EVP_RAND_CTX *ctx_ = nullptr;
    bool ok_ = false;
};

Bytes generate(hmac_drbg_state *st, size_t n, const Bytes &add)
{
    Bytes out(n);
    if (hmac_drbg_generate_process(st, add.empty() ? nullptr : add.data(), add.size(), out.data(),
                                   n) != HMAC_DRBG_OK)
        out.clear();
    return out;
}

using Drbg = FipsModuleTest;

struct KnownAnswer {
    const char *digest;
    size_t pers_len;
    size_t add_len;
    size_t out_len;
};

class DrbgAgainstCryptoLibrary : public Drbg, public ::testing::WithParamInterface<KnownAnswer> {};

TEST_P(DrbgAgainstCryptoLibrary, SameOutputForTheSameInputs)
{
    const KnownAnswer &k = GetParam();
    Bytes entropy = pattern(48, 1), nonce = pattern(24, 2), pers = pattern(k.pers_len, 3);
    Bytes entropy2 = pattern(48, 4), add1 = pattern(k.add_len, 5), add2 = pattern(k.add_len, 6);
    Bytes add3 = pattern(k.add_len, 7);

    hmac_drbg_state *st = nullptr;
    ASSERT_EQ(hmac_drbg_instantiate(&st, entropy.data(), entropy.size(), nonce.data(), nonce.size(),
                                    pers.empty() ? nullptr : pers.data(), pers.size(), k.digest),
              HMAC_DRBG_OK);
    ReferenceDrbg ref(k.digest);
    ASSERT_TRUE(ref.ok());
    ASSERT_TRUE(ref.instantiate(entropy, nonce, pers));

    Bytes ours1 = generate(st, k.out_len, add1);
    Bytes theirs1 = ref.generate(k.out_len, add1);
    ASSERT_FALSE(theirs1.empty());
    EXPECT_EQ(ours1, theirs1);

    ASSERT_EQ(hmac_drbg_reseed(st, entropy2.data(), entropy2.size(),
                               add2.empty() ? nullptr : add2.data(), add2.size()),
              HMAC_DRBG_OK);
    EXPECT_EQ(st->reseed_counter, 1u);
    ASSERT_TRUE(ref.reseed(entropy2, add2));
    EXPECT_EQ(generate(st, k.out_len, add3), ref.generate(k.out_len, add3));
    EXPECT_EQ(generate(st, k.out_len, Bytes()), ref.generate(k.out_len, Bytes()));
    EXPECT_EQ(st->reseed_counter, 3u);
    EXPECT_EQ(hmac_drbg_uninit(st), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Digests, DrbgAgainstCryptoLibrary,
    ::testing::Values(KnownAnswer{"SHA-256", 0, 0, 100}, KnownAnswer{"SHA-256", 32, 32, 64},
                      KnownAnswer{"SHA-1", 16, 0, 45}, KnownAnswer{"SHA-224", 0, 28, 28},
                      KnownAnswer{"SHA-384", 48, 48, 200}, KnownAnswer{"SHA-512", 64, 1, 129}),
    [](const ::testing::TestParamInfo<KnownAnswer> &info) {
        return name_of(info.index, info.param.digest);
    });

TEST_F(Drbg, ModesStrengthsAndArguments)
{
    char *modes = hmac_drbg_modes();
    EXPECT_STREQ(modes, "SHA-224,SHA-256,SHA-384,SHA-512,SHA-1");
    std::free(modes);
    struct Row {
        const char *name;
        int rc;
        uint32_t strength;
        size_t size;
    };
    const Row rows[] = {
        {nullptr, 0, 256, 32},   {"SHA-224", 0, 192, 28}, {"SHA-256", 0, 256, 32},
        {"SHA-384", 0, 256, 48}, {"SHA-512", 0, 256, 64}, {"SHA-1", 0, 128, 20},
        {"MD5", 3, 0, 0},        {"sha256", 3, 0, 0},
    };
    Bytes e = pattern(32, 9);
    for (const Row &r : rows) {
        hmac_drbg_state *st = nullptr;
        EXPECT_EQ(hmac_drbg_instantiate(&st, e.data(), e.size(), nullptr, 0, nullptr, 0, r.name),
                  r.rc)
            << (r.name ? r.name : "default");
        EXPECT_EQ(hmac_drbg_get_security_strength(st), r.strength);
        EXPECT_EQ(hmac_drbg_digest_size(st), r.size);
        if (st) {
            EXPECT_EQ(st->reseed_counter, HMAC_DRBG_RESEED_INTERVAL);
            EXPECT_EQ(hmac_drbg_uninit(st), 0);
        }
    }
    hmac_drbg_state *st = nullptr;
    EXPECT_EQ(hmac_drbg_instantiate(&st, nullptr, 32, nullptr, 0, nullptr, 0, nullptr), 2);
    EXPECT_EQ(hmac_drbg_instantiate(&st, e.data(), 32, nullptr, 8, nullptr, 0, nullptr), 2);
    EXPECT_EQ(hmac_drbg_instantiate(&st, e.data(), 32, nullptr, 0, nullptr, 8, nullptr), 2);
    ASSERT_EQ(hmac_drbg_instantiate(&st, e.data(), 32, nullptr, 0, nullptr, 0, nullptr), 0);
    EXPECT_EQ(hmac_drbg_reseed(st, nullptr, 32, nullptr, 0), 2);
    EXPECT_EQ(hmac_drbg_reseed(st, e.data(), 32, nullptr, 4), 2);
    EXPECT_EQ(hmac_drbg_reseed(st, nullptr, 0, nullptr, 0), 0);
    unsigned char out[8];
    EXPECT_EQ(hmac_drbg_get_bytes(nullptr, out, 8), 2);
    EXPECT_EQ(hmac_drbg_get_bytes(st, nullptr, 8), 2);
    EXPECT_EQ(hmac_drbg_get_bytes(st, out, 0), 2);
    EXPECT_EQ(hmac_drbg_update(st, nullptr, 3), 2);
    EXPECT_EQ(hmac_drbg_uninit(st), 0);
    EXPECT_NE(hmac_drbg_uninit(nullptr), 0);
    EXPECT_EQ(hmac_drbg_get_security_strength(nullptr), 0u);
}

// Counts the HMAC computations of the real adapter.
int g_finals = 0;
hmac_shim_method g_counting;
int counting_final(hmac_shim *shim, unsigned char *out)
{
    g_finals++;
    return hmac_shim_method_get()->final(shim, out);
}

TEST_F(Drbg, HundredBytesOfSha256TakeFourBlocks)
{
    Bytes e = pattern(32, 1);
    hmac_drbg_state *st = nullptr;
    ASSERT_EQ(hmac_drbg_instantiate(&st, e.data(), e.size(), nullptr, 0, nullptr, 0, "SHA-256"), 0);
    g_counting = *hmac_shim_method_get();
    g_counting.final = counting_final;
    st->shim.meth = &g_counting;
    g_finals = 0;
    Bytes out = generate(st, 100, Bytes());
    ASSERT_EQ(out.size(), 100u);
    // Four output blocks, then the update without data: two more.
    EXPECT_EQ(g_finals, 6);
    hmac_drbg_uninit(st);
}

// A file of 64-byte blocks stands in for the system's random device.
std::string blocks_file(const std::string &name, const std::vector<int> &seeds)
{
    std::string path = scratch(name);
    std::string data;
    for (int s : seeds) {
        Bytes b = pattern(64, static_cast<unsigned char>(s));
        data.append(reinterpret_cast<char *>(b.data()), b.size());
    }
    write_file(path, data);
    return path;
}

TEST_F(Drbg, FirstOutputReseedsFromTheEntropySource)
{
    attest_set_entropy_device(blocks_file("entropy-seq", {10, 11, 12, 13, 14, 15}).c_str());
    Bytes entropy = pattern(48, 1), nonce = pattern(24, 2);
    hmac_drbg_state *st = nullptr;
    ASSERT_EQ(hmac_drbg_instantiate(&st, entropy.data(), entropy.size(), nonce.data(), nonce.size(),
                                    nullptr, 0, "SHA-256"),
              0);
    Bytes out(40);
    ASSERT_EQ(hmac_drbg_get_bytes(st, out.data(), out.size()), 0);
    EXPECT_EQ(st->reseed_counter, 2u);
    // The source handed out its second block (the first one is only compared with).
    ReferenceDrbg ref("SHA-256");
    ASSERT_TRUE(ref.instantiate(entropy, nonce, Bytes()));
    ASSERT_TRUE(ref.reseed(pattern(64, 11), Bytes()));
    EXPECT_EQ(out, ref.generate(40, Bytes()));
    // The next reseed takes the fourth block.
    ASSERT_EQ(hmac_drbg_get_entropy(st), 0);
    ASSERT_TRUE(ref.reseed(pattern(64, 13), Bytes()));
    EXPECT_EQ(generate(st, 40, Bytes()), ref.generate(40, Bytes()));
    hmac_drbg_uninit(st);
}

TEST_F(Drbg, EntropySourceContinuousTest)
{
    struct Row {
        std::vector<int> blocks;
        std::vector<int> handed_out; // per call; -1 = failure
        bool fatal;
    };
    const Row rows[] = {
        {{1, 2, 3, 4, 5}, {2, 4}, false},
        // A repeat is read again once.
        {{1, 2, 2, 3, 4, 5}, {2, 4}, false},
        {{1, 1, 2, 3, 3, 4}, {2, 4}, false},
        // Three equal blocks in a row: the source has failed.
        {{1, 1, 1, 2}, {-1}, true},
        // A repeat found while advancing after a handed-out block is still reported.
        {{1, 2, 2, 2, 3, 4, 5}, {2}, true},
        // Short read.
        {{1}, {-1}, false},
    };
    int n = 0;
    for (const Row &r : rows) {
        fips_reports().clear();
        attest_set_entropy_device(blocks_file("entropy-" + std::to_string(n++), r.blocks).c_str());
        for (int expected : r.handed_out) {
            unsigned char buf[80];
            int got = fips_urandom_load(buf, sizeof(buf));
            if (expected < 0) {
                EXPECT_EQ(got, -1);
            } else {
                ASSERT_EQ(got, 64);
                EXPECT_EQ(Bytes(buf, buf + 64), pattern(64, static_cast<unsigned char>(expected)));
            }
        }
        EXPECT_EQ(fips_reported(2, "Continuous RNG test (urandom) failed"), r.fatal) << n;
    }
}

TEST_F(Drbg, EntropySourceNeedsRoomForABlock)
{
    attest_set_entropy_device(blocks_file("entropy-short", {1, 2, 3}).c_str());
    unsigned char buf[64];
    EXPECT_EQ(fips_urandom_load(buf, 32), -1);
    // Nothing was read: the first call still hands out the second block.
    ASSERT_EQ(fips_urandom_load(buf, 64), 64);
    EXPECT_EQ(Bytes(buf, buf + 64), pattern(64, 2));
    attest_set_entropy_device("/nonexistent/urandom");
    EXPECT_EQ(fips_urandom_load(buf, 64), -1);
    attest_set_entropy_device(nullptr);
    EXPECT_EQ(fips_urandom_load(buf, 64), 64);
}

TEST_F(Drbg, NoEntropyIsFatalOnReseed)
{
    Bytes e = pattern(32, 1);
    hmac_drbg_state *st = nullptr;
    ASSERT_EQ(hmac_drbg_instantiate(&st, e.data(), e.size(), nullptr, 0, nullptr, 0, nullptr), 0);
    attest_set_entropy_device("/nonexistent/urandom");
    unsigned char out[16];
    EXPECT_EQ(hmac_drbg_get_bytes(st, out, sizeof(out)), HMAC_DRBG_NO_ENTROPY);
    EXPECT_TRUE(fips_reported(2, "DRBG failed to reseed itself"));
    hmac_drbg_uninit(st);
}

TEST_F(Drbg, FipsModeDrawsAnExtraBlockFirstAndFailsOnARepeat)
{
    Bytes e = pattern(48, 1), n = pattern(16, 2);
    hmac_drbg_state *plain = nullptr, *fips = nullptr;
    ASSERT_EQ(
        hmac_drbg_instantiate(&plain, e.data(), e.size(), n.data(), n.size(), nullptr, 0, nullptr),
        0);
    ASSERT_EQ(
        hmac_drbg_instantiate(&fips, e.data(), e.size(), n.data(), n.size(), nullptr, 0, nullptr),
        0);
    Bytes out_plain = generate(plain, 32, Bytes());
    attest_set_fips_level(1);
    Bytes out_fips = generate(fips, 32, Bytes());
    ASSERT_EQ(out_fips.size(), 32u);
    EXPECT_NE(out_fips, out_plain);
    ASSERT_NE(fips->prev, nullptr);
    // The first block went to the nested draw, whose closing update made the V handed out.
    EXPECT_EQ(fips->repeat, 0);
    EXPECT_TRUE(fips_reports().empty());

    // An adapter that always gives the same block: the second repeat in a row is fatal.
    hmac_shim_method stuck = *hmac_shim_method_get();
    stuck.final = [](hmac_shim *shim, unsigned char *out) {
        std::memset(out, 0x5a, shim->size);
        return 0;
    };
    fips->shim.meth = &stuck;
    Bytes out(96);
    EXPECT_EQ(hmac_drbg_generate_process(fips, nullptr, 0, out.data(), out.size()), 2);
    EXPECT_TRUE(fips_reported(2, "Continuous RNG test failed"));
    fips->shim.meth = hmac_shim_method_get();
    hmac_drbg_uninit(plain);
    hmac_drbg_uninit(fips);
}

TEST_F(Drbg, TestHooksRemoveTheEntropy)
{
    Bytes e = pattern(32, 1);
    hmac_drbg_state *st = nullptr;
    setenv("FIPS_KAT_FAIL_HMAC_DRBG_EI", "1", 1);
    setenv("FIPS_KAT_FAIL_HMAC_DRBG_EIR", "1", 1);
    // Without the test mode the variables do nothing.
    ASSERT_EQ(hmac_drbg_instantiate(&st, e.data(), e.size(), nullptr, 0, nullptr, 0, nullptr), 0);
    EXPECT_EQ(hmac_drbg_reseed(st, e.data(), e.size(), nullptr, 0), 0);
    attest_set_fips_optest(1);
    EXPECT_EQ(hmac_drbg_reseed(st, e.data(), e.size(), nullptr, 0), 2);
    hmac_drbg_state *other = nullptr;
    EXPECT_EQ(hmac_drbg_instantiate(&other, e.data(), e.size(), nullptr, 0, nullptr, 0, nullptr),
              2);
    EXPECT_EQ(other, nullptr);
    unsetenv("FIPS_KAT_FAIL_HMAC_DRBG_EI");
    unsetenv("FIPS_KAT_FAIL_HMAC_DRBG_EIR");
    hmac_drbg_uninit(st);
}

std::string to_hex(const unsigned char *p, size_t n)
{
    std::string s;
    char b[3];
    for (size_t i = 0; i < n; i++) {
        std::snprintf(b, sizeof(b), "%02x", p[i]);
        s += b;
    }
    return s;
}

TEST_F(Drbg, DumpNeverPrintsTheSecrets)
{
    Bytes e = pattern(32, 1);
    hmac_drbg_state *st = nullptr;
    ASSERT_EQ(hmac_drbg_instantiate(&st, e.data(), e.size(), nullptr, 0, nullptr, 0, nullptr), 0);
    FILE *f = tmpfile();
    hmac_drbg_dump_state(f, "state after instantiate", st);
    rewind(f);
    std::string text(4096, '\0');
    text.resize(fread(text.data(), 1, text.size(), f));
    fclose(f);
    EXPECT_EQ(text.rfind("state after instantiate\n", 0), 0u);
    EXPECT_NE(text.find("        V   = "), std::string::npos);
    EXPECT_NE(text.find("        Key = "), std::string::npos);
    std::string v = to_hex(st->V, 32), key = to_hex(st->Key, 32);
    EXPECT_EQ(text.find(v.substr(0, 8)), std::string::npos);
    EXPECT_EQ(text.find(key.substr(0, 8)), std::string::npos);
    hmac_drbg_uninit(st);
}

TEST_F(Drbg, RandomMethodServesTheCryptoLibrary)
{
    const RAND_METHOD *ours = reinterpret_cast<const RAND_METHOD *>(RAND_hmac_drbg());
    ASSERT_NE(ours, nullptr);
    EXPECT_EQ(RAND_get_rand_method(), ours);
    EXPECT_EQ(RAND_status(), 1);
    unsigned char buf[48];
    ASSERT_EQ(RAND_bytes(buf, sizeof(buf)), 1);
    ASSERT_EQ(RAND_priv_bytes(buf, sizeof(buf)), 1);

    // With the generator released, the next request makes it again from the entropy source:
    // an entropy source of identical blocks makes RAND_bytes fail through our fatal report.
    ours->cleanup();
    EXPECT_EQ(RAND_status(), 0);
    attest_set_entropy_device(blocks_file("entropy-stuck", {3, 3, 3, 3}).c_str());
    fips_reports().clear();
    EXPECT_EQ(RAND_bytes(buf, sizeof(buf)), 0);
    EXPECT_TRUE(fips_reported(2, "Continuous RNG test (urandom) failed"));
    EXPECT_TRUE(fips_reported(9, "Unable to read entropy for DRBG"));

    // From known entropy blocks, RAND_bytes gives exactly what our generator gives.
    attest_set_entropy_device(blocks_file("entropy-known", {20, 21, 22, 23, 24, 25}).c_str());
    fips_reports().clear();
    ASSERT_EQ(RAND_bytes(buf, sizeof(buf)), 1);
    EXPECT_TRUE(fips_reports().empty());
    Bytes first = pattern(64, 21), second = pattern(64, 23);
    hmac_drbg_state *st = nullptr;
    ASSERT_EQ(
        hmac_drbg_instantiate(&st, first.data(), first.size(), nullptr, 0, nullptr, 0, "SHA-256"),
        0);
    ASSERT_EQ(hmac_drbg_reseed(st, second.data(), second.size(), nullptr, 0), 0);
    EXPECT_EQ(Bytes(buf, buf + sizeof(buf)), generate(st, sizeof(buf), Bytes()));
    // And RAND_priv_bytes, RAND_seed and RAND_add go to the same generator.
    unsigned char more[16];
    ASSERT_EQ(RAND_priv_bytes(more, sizeof(more)), 1);
    EXPECT_EQ(Bytes(more, more + 16), generate(st, 16, Bytes()));
    Bytes seed = pattern(40, 30);
    RAND_seed(seed.data(), static_cast<int>(seed.size()));
    ASSERT_EQ(hmac_drbg_reseed(st, seed.data(), seed.size(), nullptr, 0), 0);
    ASSERT_EQ(RAND_bytes(more, sizeof(more)), 1);
    EXPECT_EQ(Bytes(more, more + 16), generate(st, 16, Bytes()));
    RAND_add(seed.data(), static_cast<int>(seed.size()), 8.0);
    Bytes block = pattern(64, 25);
    ASSERT_EQ(hmac_drbg_reseed(st, block.data(), block.size(), seed.data(), seed.size()), 0);
    ASSERT_EQ(RAND_bytes(more, sizeof(more)), 1);
    EXPECT_EQ(Bytes(more, more + 16), generate(st, 16, Bytes()));
    hmac_drbg_uninit(st);

    // A generator made from a source that runs dry before its first reseed.
    ours->cleanup();
    attest_set_entropy_device(blocks_file("entropy-dry", {60, 61, 62}).c_str());
    fips_reports().clear();
    EXPECT_EQ(RAND_bytes(buf, sizeof(buf)), 0);
    EXPECT_TRUE(fips_reported(2, "DRBG failed to reseed itself"));
    EXPECT_TRUE(fips_reported(2, "unable to read from DRBG"));
    EXPECT_EQ(ERR_GET_LIB(ERR_peek_error()), ERR_LIB_RAND);
    ERR_clear_error();
    attest_set_entropy_device(nullptr);
    fips_reports().clear();
    ours->cleanup();
    ASSERT_EQ(RAND_bytes(buf, sizeof(buf)), 1);

    // The crypto library's key generation draws from it too.
    EVP_PKEY *key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    EXPECT_NE(key, nullptr);
    EVP_PKEY_free(key);
}

TEST_F(Drbg, RandomMethodWithoutGeneratorReportsErrors)
{
    const RAND_METHOD *ours = reinterpret_cast<const RAND_METHOD *>(RAND_hmac_drbg());
    ours->cleanup();
    ERR_clear_error();
    ours->cleanup();
    EXPECT_EQ(ERR_GET_LIB(ERR_peek_error()), ERR_LIB_RAND);
    ERR_clear_error();
    unsigned char b[8] = {};
    EXPECT_EQ(ours->add(b, sizeof(b), 1.0), 0);
    EXPECT_EQ(ERR_GET_LIB(ERR_peek_error()), ERR_LIB_RAND);
    ERR_clear_error();
    EXPECT_EQ(ours->pseudorand(b, sizeof(b)), 1);
    EXPECT_EQ(ours->status(), 1);
}

// Reads one value computed by a child process.
template <typename F> uint64_t in_child(F f)
{
    int fds[2];
    if (pipe(fds) != 0)
        return 0;
    pid_t pid = fork();
    if (pid == 0) {
        uint64_t v = f();
        ssize_t n = write(fds[1], &v, sizeof(v));
        _exit(n == sizeof(v) ? 0 : 1);
    }
    close(fds[1]);
    uint64_t v = 0;
    ssize_t n = read(fds[0], &v, sizeof(v));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_EQ(n, static_cast<ssize_t>(sizeof(v)));
    return v;
}

TEST_F(Drbg, ForkedChildrenReseedBeforeTheirFirstValue)
{
    // With a file for the entropy device parent and child would share the stream if the child
    // did not reseed: its first value would then be the parent's next one.
    attest_set_entropy_device(blocks_file("entropy-fork", {40, 41, 42, 43, 44, 45, 46, 47, 48, 49,
                                                           50, 51, 52, 53, 54, 55})
                                  .c_str());
    arc4random_stir();
    (void)arc4random();
    uint64_t child = in_child([] { return static_cast<uint64_t>(arc4random()); });
    uint64_t parent = arc4random();
    EXPECT_NE(child, parent);

    unsigned char buf[8];
    ASSERT_EQ(RAND_bytes(buf, sizeof(buf)), 1);
    uint64_t child_rand = in_child([] {
        uint64_t v = 0;
        RAND_bytes(reinterpret_cast<unsigned char *>(&v), sizeof(v));
        return v;
    });
    uint64_t parent_rand = 0;
    ASSERT_EQ(RAND_bytes(reinterpret_cast<unsigned char *>(&parent_rand), sizeof(parent_rand)), 1);
    EXPECT_NE(child_rand, parent_rand);
    attest_set_entropy_device(nullptr);
    EXPECT_TRUE(fips_reports().empty());
}

TEST_F(Drbg, Arc4randomFromManyThreadsAndAddedData)
{
    std::vector<std::thread> threads;
    std::vector<uint32_t> values(8 * 500);
    for (int t = 0; t < 8; t++)
        threads.emplace_back([&values, t] {
            for (int i = 0; i < 500; i++)
                values[static_cast<size_t>(t * 500 + i)] = arc4random();
        });
    for (std::thread &t : threads)
        t.join();
    std::sort(values.begin(), values.end());
    EXPECT_LT(std::unique(values.begin(), values.end()) - values.begin(), 4000 + 1);
    EXPECT_GT(std::unique(values.begin(), values.end()) - values.begin(), 3990);
    unsigned char data[32] = {1, 2, 3};
    arc4random_addrandom(data, sizeof(data));
    (void)arc4random();
    EXPECT_TRUE(fips_reports().empty());

    // The library's arc4random is the one the program calls, not the C library's.
    Dl_info info;
    void *found = dlsym(RTLD_DEFAULT, "arc4random");
    ASSERT_NE(found, nullptr);
    ASSERT_NE(dladdr(found, &info), 0);
    EXPECT_NE(std::string(info.dli_fname).find("libattest.so"), std::string::npos)
        << info.dli_fname;
    EXPECT_EQ(found, reinterpret_cast<void *>(&arc4random));
}

TEST_F(Drbg, Arc4randomFailures)
{
    (void)arc4random();
    attest_set_fips_optest(1);
    setenv("FIPS_KAT_FAIL_HMAC_DRBG_EIR", "1", 1);
    unsigned char data[32] = {1};
    arc4random_addrandom(data, sizeof(data));
    EXPECT_TRUE(fips_reported(2, "DRBG unable to reseed itself"));
    unsetenv("FIPS_KAT_FAIL_HMAC_DRBG_EIR");
    attest_set_fips_optest(0);
    attest_set_entropy_device("/nonexistent/urandom");
    arc4random_stir();
    EXPECT_TRUE(fips_reported(2, "DRBG failed to reseed itself"));
    EXPECT_TRUE(fips_reported(2, "DRBG failed to instantiate"));
}

} // namespace
