// What the FIPS module tests share: byte strings, and a fixture that records the module's error
// reports and starts and ends each test with the library's settings as a new process has them.
#pragma once

#include "attest_fixture.h"

#include "lib/libattest/attest_platform.h"
#include "lib/libattest/libattest.h"

#include <gtest/gtest.h>

#include <vector>

namespace attest_test {

using Bytes = std::vector<unsigned char>;

class FipsModuleTest : public LibraryTest {
protected:
    void SetUp() override
    {
        LibraryTest::SetUp();
        record_fips_errors();
    }
};

} // namespace attest_test
