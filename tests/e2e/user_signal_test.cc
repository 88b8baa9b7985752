// Signals of cross-built programs running through the kernel: handlers with and without signal
// information, the frame and trampoline they run on, the return through sigreturn with what it
// refuses, alternate stacks, masks, ignoring and the default actions.
#include <gtest/gtest.h>

#include <string>

#include "sys/sys/signal.h"
#include "tests/sys/user_harness.h"

namespace {

usertest::outcome signals(std::initializer_list<std::string> args)
{
    return usertest::run({usertest::usr_program("signals"), args});
}

size_t count_of(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        n++;
    }
    return n;
}

struct trap_case {
    const char *name;
    int signal;
    const char *addr; // the faulting address the handler sees ("": not checked)
};

const trap_case trap_cases[] = {
    {"break", torva::SIGTRAP, ""},        {"ill", torva::SIGILL, ""},
    {"segv", torva::SIGSEGV, "10000004"}, {"kseg0", torva::SIGBUS, "80000000"},
    {"ovf", torva::SIGFPE, ""},           {"teq", torva::SIGEMT, ""},
    {"rostore", torva::SIGBUS, ""},
};

// A trap raises the same signal and code whether it kills the program or reaches a handler,
// which then resumes the program where it says.
TEST(UserSignal, TrapsReachHandlersWithTheSignalAndCodeThatWouldKill)
{
    for (const trap_case &c : trap_cases) {
        SCOPED_TRACE(c.name);
        usertest::outcome die = signals({"trap", c.name, "die"});
        EXPECT_FALSE(die.exited);
        EXPECT_EQ(die.signal, c.signal);
        usertest::outcome caught = signals({"trap", c.name, "catch"});
        EXPECT_TRUE(caught.exited) << "signal " << caught.signal;
        std::string want = std::string(c.name) + ": signal " + std::to_string(die.signal) +
                           " code " + std::to_string(die.code) + " addr ";
        EXPECT_EQ(caught.out.rfind(want, 0), 0u) << caught.out;
        EXPECT_NE(caught.out.find(std::string("addr ") + c.addr), std::string::npos)
            << caught.out;
        EXPECT_NE(caught.out.find(" handled 1\n"), std::string::npos) << caught.out;
    }
}

// Without signal information the handler gets the code in a1 and the address in a3.
TEST(UserSignal, HandlerWithoutInformationGetsCodeAndAddressInRegisters)
{
    usertest::outcome r = signals({"noinfo"});
    EXPECT_TRUE(r.exited) << "signal " << r.signal;
    EXPECT_EQ(r.out, "noinfo: signal 11 code 1 addr 10000004 handled 1\n");
}

// The information lies 388 bytes into the frame and the context 16 bytes in; the context holds
// the magic and its length; the handler returns into the trampoline below the strings record.
TEST(UserSignal, FrameLayoutAndTrampoline)
{
    usertest::outcome r = signals({"frame"});
    EXPECT_TRUE(r.exited) << "signal " << r.signal;
    EXPECT_EQ(r.out, "kill: 0\nhandled 1 info-frame 388 ctx-frame 16 code 0 magic acedbade len "
                     "320 ra 3fffefe0\n");
}

TEST(UserSignal, ContextWithoutMagicIsRefusedAndReportedOnce)
{
    usertest::outcome r = signals({"badmagic"});
    EXPECT_TRUE(r.exited) << "signal " << r.signal;
    EXPECT_EQ(r.out, "sigreturn: -1 errno 22\nsigreturn: -1 errno 22\nback, handled 1\n");
    std::string console = usertest::console_text();
    if (!console.empty()) {
        EXPECT_EQ(count_of(console, "sigreturn: pid " + std::to_string(r.pid)), 1u) << console;
        EXPECT_EQ(count_of(console, "  new sp "), 1u) << console;
    }
}

TEST(UserSignal, ReturnNeverBlocksKillOrStop)
{
    usertest::outcome r = signals({"mask"});
    EXPECT_TRUE(r.exited) << "signal " << r.signal;
    EXPECT_EQ(r.out, "handled 1 mask fffefeff ffffffff ffffffff ffffffff\n");
}

// A frame that cannot be written (the stack pointer at an unmapped page, or in the program's
// read-only text) ends the program with SIGILL.
TEST(UserSignal, UnwritableFrameKillsWithIllegalInstruction)
{
    for (const char *where : {"unmapped", "text"}) {
        SCOPED_TRACE(where);
        usertest::outcome r = signals({"badstack", where});
        EXPECT_FALSE(r.exited);
        EXPECT_EQ(r.signal, torva::SIGILL);
        EXPECT_EQ(r.out, "");
    }
}

TEST(UserSignal, AlternateStack)
{
    usertest::outcome r = signals({"altstack"});
    EXPECT_TRUE(r.exited) << "signal " << r.signal;
    EXPECT_EQ(r.out, "too small: -1 errno 12\nbad flags: -1 errno 22\nsigaltstack: 0\n"
                     "handled 1 on the alternate stack yes, flags there 1, after 0\n");
}

TEST(UserSignal, RefusalsIgnoringBlockingAndTheDefaultAction)
{
    usertest::outcome r = signals({"defaults"});
    EXPECT_FALSE(r.exited);
    EXPECT_EQ(r.signal, torva::SIGUSR1);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "SIGKILL handler: -1 errno 22\nSIGSTOP ignored: -1 errno 22\n"
                     "SIGKILL default: 0\nsignal 0: -1 errno 22\nsignal 129: -1 errno 22\n"
                     "kill 129: -1 errno 22\nkill 0: 0\nbad how: -1 errno 22\n"
                     "ignored: still here\nblocked: handled 0 pending 20000000\n"
                     "unblocked: handled 1 pending 0\n");
}

TEST(UserSignal, ResetHandlerRunsOnce)
{
    usertest::outcome r = signals({"reset"});
    EXPECT_FALSE(r.exited);
    EXPECT_EQ(r.signal, torva::SIGUSR2);
    EXPECT_EQ(r.out, "first: handled 1\n");
}

} // namespace
