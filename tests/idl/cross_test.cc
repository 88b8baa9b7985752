// The codecs built for MIPS32 big-endian by the cross compiler, run under qemu-mips, produce the
// same bytes and results as the host build on the same records.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "cross/idl_sample.h"

namespace
{

TEST(Cross, MipsBuildMatchesHost)
{
#if defined(TORVA_IDL_MIPS_SAMPLE) && defined(TORVA_QEMU_MIPS)
    std::vector<char> host(1 << 18);
    uint32_t n = idl_sample_dump(host.data(), static_cast<uint32_t>(host.size()));
    ASSERT_LE(n, host.size());
    std::string expect(host.data(), n);

    std::string cmd = std::string(TORVA_QEMU_MIPS) + " " + TORVA_IDL_MIPS_SAMPLE;
    FILE *p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string got;
    char buf[4096];
    size_t k;
    while ((k = fread(buf, 1, sizeof buf, p)) > 0) {
        got.append(buf, k);
    }
    EXPECT_EQ(pclose(p), 0);
    EXPECT_GT(expect.size(), 1000u);
    EXPECT_EQ(got, expect);
#else
    GTEST_SKIP() << "the cross compiler (g++-mips-linux-gnu) or qemu-mips is missing";
#endif
}

} // namespace
