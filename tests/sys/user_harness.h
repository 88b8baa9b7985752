// Runs cross-built user programs (usr/) as processes of the booted kernel.
//
// The first call boots the kernel once for the test process (a 4-CPU board in virtual time
// unless set_cpus says otherwise) and leaves it running; every later call runs its work on that
// kernel. A kernel process of the harness serves the calls: it starts the programs as its
// children (each program's image placed as a file of the kernel's root file system, an empty
// in-memory one when none is mounted, and executed by its path), waits until
// each has ended, and collects what it wrote, its exit status and the signal it was stopped by.
// The machine stops when the test process ends.
//
//   usertest::outcome r = usertest::run({usertest::usr_program("hello")});
//   EXPECT_TRUE(r.exited);
//   EXPECT_EQ(r.out, "hello, world\n");
//
// Programs run until they end: a program that never ends hangs the test (CTest's time-out ends
// it). Calls may come from one test thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "sys/sys/sysent.h"

namespace hw {
struct board_profile;
}

namespace usertest {

struct program {
    std::string path = {};              // the cross-built program (a host file)
    std::vector<std::string> args = {}; // its arguments after the name (argv[0] is the file's name)
    int cpu = -1;                       // the CPU it is bound to (-1: any)
    std::vector<uint8_t> image = {};    // the file's bytes (empty: read from path)
    // The image is activated (execve succeeds or fails) and the process then ends with status 0
    // without running a single instruction of it: for images whose code must not run.
    bool activate_only = false;
};

struct outcome {
    std::string out;    // what it wrote to the console device, in order (its descriptors 0, 1
                        // and 2 are open on "/dev/console")
    bool exited = false; // it ended through exit
    int status = -1;     // its exit value when it exited
    int signal = 0;      // otherwise the signal that ended it
    int code = 0;        // and the trap's code when a trap of the process raised that signal
    int exec_error = 0;  // the kernel refused to start it (an errno value of the kernel); then
                         // nothing else is set
    int pid = 0;
};

// The path of a program built from usr/tests/<name>/.
std::string usr_program(const std::string &name);
// The path of one of the system's programs, by its place in the root image ("bin/hello"): the
// image holds these rather than a test program of the same name.
std::string system_program(const std::string &place);

// The board's CPU count for the boot (before the first call; 4 when never called).
void set_cpus(unsigned ncpus);

// Changes the board before the boot (before the first call): preloaded files, environment.
void set_board_edit(const std::function<void(hw::board_profile &)> &edit);

// Runs the programs at once and returns when all have ended, in the order given.
std::vector<outcome> run(const std::vector<program> &programs);
outcome run(const program &p);

// Places a file in the kernel's file system, as the programs' own files are placed (the parent
// directories made as needed): its bytes, its mode (permission and set-id bits) and owner.
void put_file(const std::string &path, const std::vector<uint8_t> &bytes, int mode,
              uint32_t uid = 0, uint32_t gid = 0);

// Runs fn in kernel context, on the harness's kernel process, and returns when it returns: to
// set up or inspect kernel state around the programs (system-call entries, sysctl values).
void in_kernel(const std::function<void()> &fn);

// Installs fn as an MP-safe system call of narg arguments in the given slot of the kernel's table
// for the life of the object (a probe the programs call into the kernel with), and puts the
// slot's old entry back at the end.
class call_installed {
public:
    call_installed(int slot, int narg, torva::sy_call_t *fn);
    ~call_installed();
    call_installed(const call_installed &) = delete;
    call_installed &operator=(const call_installed &) = delete;

private:
    int slot_;
    struct torva::sysent saved_ {};
};

// The console's text since the boot. With TORVA_USERTEST_CONSOLE set in the environment the
// console goes to the test's standard output instead (for looking into a failure), and this
// stays empty.
std::string console_text();

} // namespace usertest
