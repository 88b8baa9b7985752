// The kernel boots as the kernel program boots it, from the root image, and starts its first
// user process: init (usr/sbin/init) runs /bin/hello (usr/bin/hello) and a child that faults, and
// says "DONE". Each test boots once (CTest runs each in its own process), in virtual time; the
// machine stops once the console shows what the test waits for.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "hw/console.h"
#include "hw/cpu.h"
#include "hw/host/boot_loader.h"
#include "hw/machine.h"
#include "sys/mips/mips/machdep.h"

namespace {

// The console's text, as it arrives (carriage returns left out); with to_stderr also written to
// the host's standard error at once, for tests of a boot that ends in a panic.
struct console_text {
    std::mutex m;
    std::string text;
    bool to_stderr = false;
};
console_text console;

void put(const char *s, size_t n, void *)
{
    std::lock_guard<std::mutex> g(console.m);
    for (size_t i = 0; i < n; i++) {
        if (s[i] != '\r') {
            console.text += s[i];
        }
    }
    if (console.to_stderr) {
        std::fwrite(s, 1, n, stderr);
        std::fflush(stderr);
    }
}

struct boot_setting {
    uint32_t boothowto = 0;
    std::vector<std::string> env = {};
};

hw::board_profile board_of(const boot_setting &s)
{
    hw::board_profile b = hw::default_board();
    b.machine.ncpus = 4;
    b.machine.mode = hw::time_mode::virtual_time;
    b.env.emplace_back("vm.idlezero_enable=0");
    b.boothowto = s.boothowto;
    for (const std::string &e : s.env) {
        b.env.push_back(e);
    }
    hw::preload_root_image(b, TORVA_ROOT_IMAGE);
    return b;
}

// Boots until the console shows until, then stops the machine; returns the console's text.
std::string boot_until(const boot_setting &s, const std::string &until)
{
    hw::console_set_capture(put, nullptr);
    std::thread watcher([&] {
        for (;;) {
            {
                std::lock_guard<std::mutex> g(console.m);
                if (console.text.find(until) != std::string::npos) {
                    break;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        hw::machine_stop();
    });
    hw::boot_board(board_of(s), {torva::_locore, torva::_locore_secondary});
    watcher.join();
    hw::console_set_capture(nullptr, nullptr);
    std::lock_guard<std::mutex> g(console.m);
    return console.text;
}

// Boots (console to the host's standard error too) into a start-up that must end in a panic.
void boot_to_panic(const boot_setting &s)
{
    console.to_stderr = true;
    boot_until(s, "no such text");
}

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// A line pattern (a whole-line regular expression); GAP stands for any number of lines.
const char *const GAP = nullptr;

// Matches the lines from the first that matches patterns[0] on, each pattern against the next
// line, a GAP skipping lines until its next pattern matches. Empty when they match, else what
// went wrong.
std::string match_from(const std::vector<std::string> &lines,
                       const std::vector<std::string> &patterns, const std::vector<bool> &gaps)
{
    size_t li = 0;
    std::regex first(patterns[0]);
    while (li < lines.size() && !std::regex_match(lines[li], first)) {
        li++;
    }
    for (size_t pi = 0; pi < patterns.size(); pi++) {
        std::regex re(patterns[pi]);
        if (gaps[pi]) {
            while (li < lines.size() && !std::regex_match(lines[li], re)) {
                li++;
            }
        }
        if (li >= lines.size()) {
            return "ran out of lines looking for: " + patterns[pi];
        }
        if (!std::regex_match(lines[li], re)) {
            return "line \"" + lines[li] + "\" is not: " + patterns[pi];
        }
        li++;
    }
    return "";
}

struct elf_facts {
    uint32_t entry = 0;
    uint32_t phoff = 0;
    uint32_t phnum = 0;
    uint32_t first_load_vaddr = 0; // the first loadable segment's, which maps file offset 0
};

// What the cross binutils' readelf says of a program.
elf_facts readelf(const std::string &path)
{
    elf_facts f;
    std::string cmd = std::string(TORVA_MIPS_READELF) + " -hlW " + path;
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr) {
        return f;
    }
    std::string out;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof(buf), p)) > 0;) {
        out.append(buf, n);
    }
    pclose(p);
    std::smatch m;
    if (std::regex_search(out, m, std::regex("Entry point address: +0x([0-9a-f]+)"))) {
        f.entry = static_cast<uint32_t>(std::stoul(m[1], nullptr, 16));
    }
    if (std::regex_search(out, m, std::regex("Start of program headers: +([0-9]+)"))) {
        f.phoff = static_cast<uint32_t>(std::stoul(m[1]));
    }
    if (std::regex_search(out, m, std::regex("Number of program headers: +([0-9]+)"))) {
        f.phnum = static_cast<uint32_t>(std::stoul(m[1]));
    }
    if (std::regex_search(out, m, std::regex("LOAD +0x0+ 0x([0-9a-f]+)"))) {
        f.first_load_vaddr = static_cast<uint32_t>(std::stoul(m[1], nullptr, 16));
    }
    return f;
}

std::string hex(uint32_t v)
{
    char buf[16];
    std::snprintf(buf, sizeof(buf), "0x%x", v);
    return buf;
}

TEST(FirstProcess, InitRunsHelloAndAFaultingChildThenWaits)
{
    if (std::string(TORVA_MIPS_READELF).empty()) {
        GTEST_SKIP() << "install binutils-mips-linux-gnu for mips-linux-gnu-readelf";
    }
    const std::string hello = TORVA_USR_BINARY_DIR "/bin/hello/hello";
    elf_facts elf = readelf(hello);
    ASSERT_NE(elf.entry, 0u);
    ASSERT_NE(elf.phnum, 0u);
    struct stat st;
    ASSERT_EQ(stat(hello.c_str(), &st), 0);

    std::string text = boot_until({}, "DONE\n");
    std::vector<std::pair<const char *, std::string>> expected = {
        {"", "Trying to mount root from memfs:/boot/root.tar"},
        {GAP, "init: pid 1, argc 2, argv\\[0\\] \"/sbin/init\", argv\\[1\\] \"--\""},
        {"", "init: SIGUSR1 handler ran yes, back in main yes"},
        {"", "hello: argv\\[0\\] \"hello\""},
        {"", "hello: argv\\[1\\] \"a b\""},
        {"", "hello: env \"X=1\""},
        // The auxiliary vector: program headers, their size and number, page size, flags,
        // entry, base.
        {"", "hello: aux 3 " + hex(elf.first_load_vaddr + elf.phoff)},
        {"", "hello: aux 4 0x20"},
        {"", "hello: aux 5 " + hex(elf.phnum)},
        {"", "hello: aux 6 0x1000"},
        {"", "hello: aux 8 0x0"},
        {"", "hello: aux 9 " + hex(elf.entry)},
        {"", "hello: aux 7 0x[0-9a-f]+"},
        {"", "hello: aux 0 0x0"},
        {"", "hello: /bin/hello mode 0x81ed uid 0 nlink 1 size " + std::to_string(st.st_size)},
        {"", "hello: starts with 0x7f \"ELF\""},
        {"", "init: hello: wait4 yes, status 0x300"},
        // The machine layer's report of the fault, then the refused core on the read-only root
        // and the log line of the death.
        {GAP, "BAD_PAGE_FAULT: pid [0-9]+ \\(init\\), uid 0: pc 0x[0-9a-f]+ got a write fault at 0"},
        {GAP, "pid [0-9]+ \\(init\\), uid \\(0\\):  Path `init.core.[0-9]+.gz' failed on initial "
              "open test, error = 30"},
        {"", "pid [0-9]+ \\(init\\), uid 0: exited on signal 11"},
        {"", "init: store to address 0: wait4 yes, status 0xb"},
        {"", "DONE"},
    };
    std::vector<std::string> patterns;
    std::vector<bool> gaps;
    for (auto &[gap, pattern] : expected) {
        patterns.push_back(pattern);
        gaps.push_back(gap == GAP);
    }
    EXPECT_EQ(match_from(lines_of(text), patterns, gaps), "") << text;
    // Init found its program at once: nothing before it failed or was reported.
    EXPECT_EQ(text.find("exec "), std::string::npos) << text;
}

// The search list and the option argument: which entries are tried, what is said about them,
// and what init is given.
struct start_case {
    const char *name;
    boot_setting setting;
    std::vector<std::string> in_order; // whole lines, in this order, the last init's own
    std::vector<std::string> absent;   // texts that must not appear
};

const start_case start_cases[] = {
    {"FlagsSandUGiveDashUS", {0x2 | 0x1000000, {}},
     {"init: pid 1, argc 2, argv[0] \"/sbin/init\", argv[1] \"-us\""}, {}},
    {"ColonsBeforeTheOnlyEntry", {0x800, {"init_path=::/sbin/init"}},
     {"Trying... ::/sbin/init", "start_init: trying /sbin/init",
      "init: pid 1, argc 2, argv[0] \"/sbin/init\", argv[1] \"--\""},
     {"start_init: trying :", "start_init: trying \n"}},
    {"AMissingProgramIsSilent", {0, {"init_path=/sbin/none:/sbin/init"}},
     {"init: pid 1, argc 2, argv[0] \"/sbin/init\", argv[1] \"--\""},
     {"/sbin/none", "start_init"}},
    {"AMissingProgramIsShownWhenVerbose", {0x800, {"init_path=/sbin/none:/sbin/init"}},
     {"start_init: trying /sbin/none", "start_init: trying /sbin/init",
      "init: pid 1, argc 2, argv[0] \"/sbin/init\", argv[1] \"--\""},
     {"exec /sbin/none"}},
    {"AnEntryThatFailsIsReported", {0, {"init_path=/tmp::/sbin/init:/sbin/oinit"}},
     {"exec /tmp: error 13", "init: pid 1, argc 2, argv[0] \"/sbin/init\", argv[1] \"--\""},
     {"oinit"}},
};

void PrintTo(const start_case &c, std::ostream *os)
{
    *os << c.name;
}

class StartInit : public testing::TestWithParam<start_case> {};

TEST_P(StartInit, TriesTheSearchList)
{
    const start_case &c = GetParam();
    std::string text = boot_until(c.setting, "DONE\n");
    std::vector<std::string> lines = lines_of(text);
    size_t at = 0;
    for (const std::string &want : c.in_order) {
        while (at < lines.size() && lines[at] != want) {
            at++;
        }
        ASSERT_LT(at, lines.size()) << "missing, or out of order: " << want << "\n" << text;
        at++;
    }
    for (const std::string &not_there : c.absent) {
        EXPECT_EQ(text.find(not_there), std::string::npos) << not_there << "\n" << text;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, StartInit, testing::ValuesIn(start_cases),
                         [](const testing::TestParamInfo<start_case> &i) {
                             return std::string(i.param.name);
                         });

// A search list with no entry in it ends the start-up.
struct empty_case {
    const char *name;
    const char *env;
    const char *shown; // the list as the message shows it
};

const empty_case empty_cases[] = {
    {"Empty", "init_path=", ""},
    {"OnlyColons", "init_path=:::", ":::"},
};

void PrintTo(const empty_case &c, std::ostream *os)
{
    *os << c.name;
}

class StartInitDeathTest : public testing::TestWithParam<empty_case> {};

TEST_P(StartInitDeathTest, NoEntryMeansNoInit)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const empty_case &c = GetParam();
    EXPECT_DEATH(boot_to_panic({0, {c.env}}),
                 std::string("init: not found in path ") + c.shown + "\n(.|\n)*no init");
}

INSTANTIATE_TEST_SUITE_P(Cases, StartInitDeathTest, testing::ValuesIn(empty_cases),
                         [](const testing::TestParamInfo<empty_case> &i) {
                             return std::string(i.param.name);
                         });

} // namespace
