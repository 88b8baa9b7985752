// The first user program runs: its Linux-stub variant under qemu-mips (Linux user mode) writes its
// line, exits with the status asked for, and divides 64-bit numbers through the C library's
// helpers exactly as the host does.
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "subprocess.h"

using namespace usrtest;

namespace
{

class QemuRun : public testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_FALSE(qemu_.empty()) << "qemu-mips was not found when the build was configured: "
                                       "install qemu-user (tools/bootstrap.sh) and configure "
                                       "again";
    }

    run_result hello(const std::vector<std::string> &args)
    {
        std::vector<std::string> argv = {qemu_, TORVA_USR_LINUX_HELLO};
        argv.insert(argv.end(), args.begin(), args.end());
        return run(argv);
    }

    const std::string qemu_ = TORVA_QEMU_MIPS;
};

TEST_F(QemuRun, WritesItsLineAndExitsWithTheStatusAskedFor)
{
    struct exit_case {
        std::vector<std::string> args;
        int status;
    };
    const exit_case cases[] = {{{}, 0}, {{"42"}, 42}, {{"255"}, 255}};
    for (const exit_case &c : cases) {
        SCOPED_TRACE(c.args.empty() ? "no arguments" : c.args[0]);
        run_result r = hello(c.args);
        ASSERT_TRUE(r.failure.empty()) << r.failure;
        EXPECT_TRUE(r.exited) << "ended by signal " << r.status << "; stderr: " << r.err;
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, "hello, world\n");
        EXPECT_EQ(r.err, "");
    }
}

TEST_F(QemuRun, DividesSixtyFourBitNumbersAsTheHostDoes)
{
    constexpr int64_t min = std::numeric_limits<int64_t>::min();
    constexpr int64_t max = std::numeric_limits<int64_t>::max();
    struct division {
        int64_t a;
        int64_t b;
    };
    // Signs, a dividend below the divisor, divisors above 32 bits, high-bit patterns (read as
    // unsigned too), both operands within 32 bits, and the extremes.
    const division cases[] = {
        {100, 7},
        {-100, 7},
        {100, -7},
        {-100, -7},
        {7, 100},
        {0, 5},
        {1311768467463790320, 1000},
        {1000000000000000000, 1000000007},
        {4294967296, 2},
        {4294967296, 4294967295},
        {-1, 4294967297},
        {-1, -1},
        {-1, min},
        {max, 1},
        {max, 4294967296},
        {min, 3},
        {min, max},
        {min + 1, -2},
        {3000000000, 7},
    };

    std::vector<std::string> args = {"0"};
    std::string expected = "hello, world\n";
    for (const division &d : cases) {
        const uint64_t ua = static_cast<uint64_t>(d.a);
        const uint64_t ub = static_cast<uint64_t>(d.b);
        args.push_back(std::to_string(d.a));
        args.push_back(std::to_string(d.b));
        expected += std::to_string(d.a) + " / " + std::to_string(d.b) + " = " +
                    std::to_string(d.a / d.b) + " rem " + std::to_string(d.a % d.b) +
                    ", unsigned " + std::to_string(ua / ub) + " rem " + std::to_string(ua % ub) +
                    "\n";
    }

    run_result r = hello(args);
    ASSERT_TRUE(r.failure.empty()) << r.failure;
    EXPECT_TRUE(r.exited && r.status == 0) << "status " << r.status << "; stderr: " << r.err;
    EXPECT_EQ(r.out, expected);
}

TEST_F(QemuRun, ZeroDivisorTraps)
{
    // A 64-bit division by zero stops the program like the compiler's 32-bit check does, with a
    // trap, rather than handing back a made-up quotient.
    run_result r = hello({"0", "5", "0"});
    ASSERT_TRUE(r.failure.empty()) << r.failure;
    EXPECT_FALSE(r.exited) << "exited with status " << r.status << "; stdout: " << r.out;
    EXPECT_EQ(r.out, "hello, world\n");
}

} // namespace
