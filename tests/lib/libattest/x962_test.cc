// The X9.62 / FIPS 186-2 generator against a model built from the crypto library's own SHA-1
// compression and big numbers, and its random method.
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include "fips_test_util.h"

#include "lib/libattest/attest_platform.h"
#include "lib/libattest/fips/ansi_x962.h"
#include "lib/libattest/libattest.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

using namespace attest_test;

namespace {

Bytes pattern(size_t n, unsigned char seed)
{
    Bytes b(n);
    for (size_t i = 0; i < n; i++)
        b[i] = static_cast<unsigned char>(seed * 31 + 11 * i + (i >> 2));
    return b;
}

// The crypto library's SHA-1 compression of one block from the initial state.
Bytes reference_compress(const unsigned char *block)
{
    SHA_CTX c;
    SHA1_Init(&c);
    SHA1_Transform(&c, block);
    unsigned int h[5] = {c.h0, c.h1, c.h2, c.h3, c.h4};
    Bytes out(20);
    for (int i = 0; i < 5; i++)
        for (int j = 0; j < 4; j++)
            out[4 * i + j] = static_cast<unsigned char>(h[i] >> (24 - 8 * j));
    return out;
}

// A model of the generator: XVAL = XKEY + XSEED, x = G(XVAL), XKEY = 1 + XKEY + x (mod 2^512).
class Model {
public:
    Model(const Bytes &xkey, const Bytes &entropy, int blocks, const Bytes &q) : blocks_(blocks)
    {
        ctx_ = BN_CTX_new();
        mod_ = BN_new();
        BN_set_bit(mod_, 512);
        xkey_ = BN_bin2bn(xkey.data(), static_cast<int>(xkey.size()), nullptr);
        xseed_ = BN_bin2bn(entropy.data(), static_cast<int>(entropy.size()), nullptr);
        BN_mod_add(xseed_, xseed_, xkey_, mod_, ctx_);
        q_ = BN_bin2bn(q.data(), static_cast<int>(q.size()), nullptr);
    }
    ~Model()
    {
        BN_free(xkey_);
        BN_free(xseed_);
        BN_free(mod_);
        BN_free(q_);
        BN_CTX_free(ctx_);
    }
    Bytes refill()
    {
        Bytes out;
        BIGNUM *xval = BN_new(), *x = BN_new();
        for (int i = 0; i < blocks_; i++) {
            BN_mod_add(xval, xkey_, xseed_, mod_, ctx_);
            unsigned char block[64];
            BN_bn2binpad(xval, block, 64);
            Bytes h = reference_compress(block);
            BN_bin2bn(h.data(), 20, x);
            BN_add(xkey_, xkey_, x);
            BN_add_word(xkey_, 1);
            BN_nnmod(xkey_, xkey_, mod_, ctx_);
            out.insert(out.end(), h.begin(), h.end());
        }
        if (!BN_is_zero(q_)) {
            BIGNUM *t = BN_bin2bn(out.data(), static_cast<int>(out.size()), nullptr);
            BN_nnmod(t, t, q_, ctx_);
            BN_bn2binpad(t, out.data(), static_cast<int>(out.size()));
            BN_free(t);
        }
        BN_free(xval);
        BN_free(x);
        return out;
    }

private:
    int blocks_;
    BN_CTX *ctx_;
    BIGNUM *mod_, *xkey_, *xseed_, *q_;
};

class X962 : public LibraryTest {
protected:
    void SetUp() override
    {
        LibraryTest::SetUp();
        record_fips_errors();
    }
};

TEST_F(X962, CompressionEqualsTheCryptoLibrarys)
{
    for (unsigned char seed : {0, 1, 77, 200}) {
        Bytes block = pattern(64, seed);
        unsigned char out[20];
        random_ansi_x962_sha1_compress(block.data(), out);
        EXPECT_EQ(Bytes(out, out + 20), reference_compress(block.data()));
    }
}

TEST_F(X962, EntropyRules)
{
    random_ansi_x962_state *st = nullptr;
    ASSERT_EQ(random_ansi_x962_init(&st, nullptr), 0);
    EXPECT_EQ(st->out_len, 40);
    Bytes e = pattern(64, 1);
    unsigned char b;
    EXPECT_EQ(random_ansi_x962_get_byte(st, &b), 1); // no entropy yet
    EXPECT_EQ(random_ansi_x962_add_entropy(st, e.data(), 63), 1);
    EXPECT_EQ(random_ansi_x962_add_entropy(st, e.data(), 64), 0);
    random_ansi_x962_uninit(st);

    // Entropy equal to the seed-key is refused.
    Bytes xkey = pattern(64, 5);
    random_ansi_x962_params params = {0, nullptr, 0, xkey.data(), 64};
    ASSERT_EQ(random_ansi_x962_init(&st, &params), 0);
    EXPECT_EQ(random_ansi_x962_add_entropy(st, xkey.data(), 64), 1);
    random_ansi_x962_uninit(st);
}

struct X962Case {
    int type;
    int q_bits; // 0: no q
    int blocks;
};

class X962Output : public X962, public ::testing::WithParamInterface<X962Case> {};

TEST_P(X962Output, EqualsTheModel)
{
    const X962Case &c = GetParam();
    Bytes q;
    if (c.q_bits) {
        BIGNUM *prime = BN_new();
        ASSERT_EQ(BN_generate_prime_ex(prime, c.q_bits, 0, nullptr, nullptr, nullptr), 1);
        q.resize(static_cast<size_t>(BN_num_bytes(prime)));
        BN_bn2bin(prime, q.data());
        BN_free(prime);
    }
    Bytes xkey = pattern(64, 9), entropy = pattern(64, 10);
    random_ansi_x962_params params = {c.type, q.empty() ? nullptr : q.data(),
                                      static_cast<int>(q.size()), xkey.data(), 64};
    random_ansi_x962_state *st = nullptr;
    ASSERT_EQ(random_ansi_x962_init(&st, &params), 0);
    EXPECT_EQ(st->blocks, c.blocks);
    ASSERT_EQ(random_ansi_x962_add_entropy(st, entropy.data(), 64), 0);
    Model model(xkey, entropy, c.blocks, q);
    Bytes expected;
    for (int i = 0; i < 3; i++) {
        Bytes r = model.refill();
        expected.insert(expected.end(), r.begin(), r.end());
    }
    Bytes out(expected.size());
    ASSERT_EQ(random_ansi_x962_get_bytes(st, out.data(), static_cast<int>(out.size())), 0);
    EXPECT_EQ(out, expected);
    random_ansi_x962_uninit(st);
}

INSTANTIATE_TEST_SUITE_P(Params, X962Output,
                         ::testing::Values(X962Case{0, 0, 2}, X962Case{1, 0, 1},
                                           X962Case{1, 160, 1}, X962Case{1, 224, 2},
                                           X962Case{2, 160, 2}),
                         [](const ::testing::TestParamInfo<X962Case> &info) {
                             return name_of(info.index, "type" + std::to_string(info.param.type) +
                                                            "_q" +
                                                            std::to_string(info.param.q_bits));
                         });

TEST_F(X962, FipsModeDiscardsTheFirstBufferAndFailsOnARepeat)
{
    Bytes xkey = pattern(64, 9), entropy = pattern(64, 10);
    random_ansi_x962_params params = {0, nullptr, 0, xkey.data(), 64};
    random_ansi_x962_state *plain = nullptr, *fips = nullptr;
    ASSERT_EQ(random_ansi_x962_init(&plain, &params), 0);
    ASSERT_EQ(random_ansi_x962_init(&fips, &params), 0);
    random_ansi_x962_add_entropy(plain, entropy.data(), 64);
    random_ansi_x962_add_entropy(fips, entropy.data(), 64);
    Bytes a(80), b(40);
    ASSERT_EQ(random_ansi_x962_get_bytes(plain, a.data(), 80), 0);
    attest_set_fips_level(1);
    ASSERT_EQ(random_ansi_x962_get_bytes(fips, b.data(), 40), 0);
    EXPECT_EQ(b, Bytes(a.begin() + 40, a.end()));

    // Without entropy the refill fails, and no continuous-test report is made.
    std::memcpy(fips->prev, fips->out, fips->out_len);
    BN_zero(fips->XSEED);
    fips->pos = fips->valid;
    unsigned char byte;
    EXPECT_EQ(random_ansi_x962_get_byte(fips, &byte), 1);
    EXPECT_TRUE(fips_reports().empty());

    // Reduced modulo 1 every buffer is zero: both refills repeat the previous buffer.
    const unsigned char one = 1;
    random_ansi_x962_params stuck_params = {1, &one, 1, xkey.data(), 64};
    random_ansi_x962_state *stuck = nullptr;
    ASSERT_EQ(random_ansi_x962_init(&stuck, &stuck_params), 0);
    random_ansi_x962_add_entropy(stuck, entropy.data(), 64);
    EXPECT_EQ(random_ansi_x962_get_byte(stuck, &byte), 1);
    EXPECT_TRUE(fips_reported(2, "Continuous RNG test failed"));
    random_ansi_x962_uninit(stuck);
    random_ansi_x962_uninit(plain);
    random_ansi_x962_uninit(fips);
}

TEST_F(X962, RandomMethodReplacesTheCryptoLibrarysMethod)
{
    const RAND_METHOD *method = reinterpret_cast<const RAND_METHOD *>(RAND_ansi_x962());
    ASSERT_NE(method, nullptr);
    EXPECT_EQ(RAND_get_rand_method(), method);
    EXPECT_EQ(RAND_status(), 1);
    unsigned char a[64], b[64];
    ASSERT_EQ(RAND_bytes(a, sizeof(a)), 1);
    ASSERT_EQ(RAND_bytes(b, sizeof(b)), 1);
    EXPECT_NE(std::memcmp(a, b, sizeof(a)), 0);
    // Too little entropy is refused; enough is taken.
    EXPECT_EQ(method->add(a, 63, 63), 0);
    EXPECT_EQ(method->seed(a, 64), 1);
    method->cleanup();
    ERR_clear_error();
    EXPECT_EQ(RAND_bytes(a, sizeof(a)), 0);
    EXPECT_EQ(ERR_GET_REASON(ERR_peek_error()), RAND_R_PRNG_NOT_SEEDED);
    ERR_clear_error();
    EXPECT_TRUE(fips_reports().empty());
}

} // namespace
