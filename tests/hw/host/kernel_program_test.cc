// The kernel program as a user runs it: its banner, and its exit status when its console output
// cannot be written.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

struct Outcome {
    int status;
    std::string out, err;
};

std::string slurp(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Runs the program with its standard output sent to stdout_path (a file of ours when empty).
Outcome run_kernel(const std::string &stdout_path)
{
    char dir[] = "/tmp/kernel-program-XXXXXX";
    if (!mkdtemp(dir))
        return {-1, "", "mkdtemp failed"};
    const std::string out = stdout_path.empty() ? std::string(dir) + "/out" : stdout_path;
    const std::string err = std::string(dir) + "/err";
    const std::string cmd =
        std::string("'") + KERNEL_PROGRAM + "' >'" + out + "' 2>'" + err + "' </dev/null";
    int rc = std::system(cmd.c_str());
    Outcome r{WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, stdout_path.empty() ? slurp(out) : "", slurp(err)};
    std::remove(err.c_str());
    if (stdout_path.empty())
        std::remove(out.c_str());
    rmdir(dir);
    return r;
}

TEST(KernelProgram, PrintsItsBannerAndSucceeds)
{
    Outcome r = run_kernel("");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("TORVA is a trademark of Corvane Networks, Inc.\n"), std::string::npos);
    EXPECT_NE(r.out.find("TORVA 1.0 #0: "), std::string::npos) << r.out;
    // The banner is fixed by the sources: it names no folder of the machine that built it.
    EXPECT_EQ(r.out.find(BUILD_FOLDER), std::string::npos) << r.out;
    EXPECT_EQ(run_kernel("").out, r.out);
}

TEST(KernelProgram, ConsoleOutputThatFailsIsAFailedRun)
{
    Outcome r = run_kernel("/dev/full");
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(r.err, "kernel: console output failed: No space left on device\n");
}

} // namespace
