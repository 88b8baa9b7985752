// The global extension table, the crypto-mode forwarder and the platform's FIPS state.
#include "attest_fixture.h"

#include "lib/libattest/attest_platform.h"
#include "lib/libattest/libattest.h"

#include <gtest/gtest.h>

#include <ctime>

namespace {

using attest_test::LibraryTest;
using Hooks = LibraryTest;
using HooksDeathTest = LibraryTest;

int g_asked_condition = -1;
int condition(int c, int argument)
{
    g_asked_condition = c;
    return c * 10 + argument;
}
time_t fixed_time(time_t *out, int, int, int)
{
    if (out)
        *out = 1234;
    return 1234;
}
int crypto_mode(int a, int b, int c, int d)
{
    return a * 1000 + b * 100 + c * 10 + d;
}

TEST_F(Hooks, GlobalConditionAndTime)
{
    tvsf_ssl_set_global_extension(nullptr);
    EXPECT_EQ(tvsf_ssl_check_global_condition(TVSF_COND_PLAIN_CLEAR, 0), 0);
    EXPECT_EQ(tvsf_ssl_check_global_condition(7, 1), 0);
    time_t out = 0;
    time_t before = time(nullptr);
    time_t now = tvsf_ssl_time(&out, 0, 0, 0);
    EXPECT_EQ(out, now);
    EXPECT_GE(now, before);

    static const tvsf_ssl_global_extension table = {condition, fixed_time};
    tvsf_ssl_set_global_extension(&table);
    g_asked_condition = -1;
    EXPECT_EQ(tvsf_ssl_check_global_condition(TVSF_COND_PLAIN_CLEAR, 3), 1);
    EXPECT_EQ(g_asked_condition, -1);
    EXPECT_EQ(tvsf_ssl_check_global_condition(7, 1), 71);
    EXPECT_EQ(tvsf_ssl_time(&out, 1, 2, 3), 1234);
    EXPECT_EQ(out, 1234);

    static const tvsf_ssl_global_extension no_callbacks = {nullptr, nullptr};
    tvsf_ssl_set_global_extension(&no_callbacks);
    EXPECT_EQ(tvsf_ssl_check_global_condition(7, 1), 0);
    EXPECT_EQ(tvsf_ssl_check_global_condition(TVSF_COND_PLAIN_CLEAR, 0), 1);
    EXPECT_GE(tvsf_ssl_time(nullptr, 0, 0, 0), before);
    tvsf_ssl_set_global_extension(nullptr);
}

TEST_F(Hooks, CryptoModeAndPlatformState)
{
    EXPECT_EQ(tvcs_support_is(1, 2, 3, 4), 0);
    attest_set_crypto_mode(crypto_mode);
    EXPECT_EQ(tvcs_support_is(1, 2, 3, 4), 1234);
    attest_set_crypto_mode(nullptr);
    libcrypto_fix_ia32cap();

    EXPECT_EQ(fips_level(), 0);
    attest_set_fips_level(2);
    EXPECT_EQ(fips_level(), 2);
    attest_set_fips_level(0);
    EXPECT_EQ(is_fips_optest(), 0);
    attest_set_fips_optest(1);
    EXPECT_EQ(is_fips_optest(), 1);
    attest_set_fips_optest(0);

    EXPECT_STREQ(attest_cert_dir(), "/etc/certs");
    EXPECT_STREQ(attest_verify_sig_tool(), "/sbin/verify-sig");
    ASSERT_EQ(attest_crl_dir_count(), 3);
    EXPECT_STREQ(attest_crl_dir(0), "/etc/certs");
    EXPECT_STREQ(attest_crl_dir(1), "/etc/db/certs");
    EXPECT_STREQ(attest_crl_dir(2), "/var/db/certs");
    EXPECT_EQ(attest_crl_dir(3), nullptr);
    EXPECT_EQ(getVerbose(), 0);
    setVerbose(3);
    EXPECT_EQ(libattestVerbose, 3);
    setVerbose(0);
}

TEST_F(HooksDeathTest, DefaultFatalReportEndsTheProcess)
{
    attest_set_fips_error_handler(nullptr);
    EXPECT_DEATH(fips_error(2, "Continuous RNG test failed"),
                 "FIPS error 2: Continuous RNG test failed");
}

} // namespace
