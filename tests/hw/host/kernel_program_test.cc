// The kernel program as a user runs it: it boots the default board, prints the start-up
// transcript and stays up until Ctrl-C; output that cannot be written is a failed run.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace {

struct Outcome {
    int status; // as waitpid gives it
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
// Once its output holds `until` (when given), or after 30 seconds, it gets Ctrl-C's signal.
Outcome run_kernel(const std::string &stdout_path, const std::string &until)
{
    char dir[] = "/tmp/kernel-program-XXXXXX";
    if (!mkdtemp(dir))
        return {-1, "", "mkdtemp failed"};
    const std::string out = stdout_path.empty() ? std::string(dir) + "/out" : stdout_path;
    const std::string err = std::string(dir) + "/err";
    pid_t pid = fork();
    if (pid == 0) {
        int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int in = open("/dev/null", O_RDONLY);
        if (o < 0 || e < 0 || in < 0)
            _exit(127);
        dup2(o, 1);
        dup2(e, 2);
        dup2(in, 0);
        execl(KERNEL_PROGRAM, KERNEL_PROGRAM, "--cpus", "1", static_cast<char *>(nullptr));
        _exit(127);
    }
    int status = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    bool signalled = false;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        bool seen = !until.empty() && slurp(out).find(until) != std::string::npos;
        if (!signalled && (seen || std::chrono::steady_clock::now() > deadline)) {
            kill(pid, SIGINT);
            signalled = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    Outcome r{status, stdout_path.empty() ? slurp(out) : "", slurp(err)};
    std::remove(err.c_str());
    if (stdout_path.empty())
        std::remove(out.c_str());
    rmdir(dir);
    return r;
}

TEST(KernelProgram, BootsAndStaysUpUntilCtrlC)
{
    Outcome r = run_kernel("", "avail memory = ");
    EXPECT_TRUE(WIFSIGNALED(r.status) && WTERMSIG(r.status) == SIGINT) << r.err;
    EXPECT_NE(r.out.find("kld_map_v: 0x8ff80000, kld_map_p: 0xff80000\n"
                         "Running in PARTITIONED TLB MODE\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("TORVA is a trademark of Corvane Networks, Inc.\n"), std::string::npos);
    EXPECT_NE(r.out.find("TORVA 1.0 #0: "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("real memory  = 536870912 (524288K bytes)\n"), std::string::npos)
        << r.out;
    // The banner is fixed by the sources: it names no folder of the machine that built it.
    EXPECT_EQ(r.out.find(BUILD_FOLDER), std::string::npos) << r.out;
}

TEST(KernelProgram, ConsoleOutputThatFailsIsAFailedRun)
{
    Outcome r = run_kernel("/dev/full", "");
    EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) != 0);
    EXPECT_EQ(r.err, "kernel: console output failed: No space left on device\n");
}

} // namespace
