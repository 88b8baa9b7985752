// What the FIPS module tests share: byte strings, and a fixture that starts and ends each test with
// the FIPS level and the operational test off and the module's error reports recorded.
#pragma once

#include "attest_fixture.h"

#include "lib/libattest/attest_platform.h"
#include "lib/libattest/libattest.h"

#include <gtest/gtest.h>

#include <vector>

namespace attest_test {

using Bytes = std::vector<unsigned char>;

class FipsModuleTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        record_fips_errors();
        attest_set_fips_level(0);
        attest_set_fips_optest(0);
    }
    void TearDown() override
    {
        attest_set_fips_level(0);
        attest_set_fips_optest(0);
    }
};

} // namespace attest_test
