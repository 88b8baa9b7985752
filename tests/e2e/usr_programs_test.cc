// The test programs of usr/tests run as processes of the booted kernel. Those built for Linux too
// print what their Linux variant prints under qemu-mips; the others are checked against the
// kernel's own state, read in kernel context beside the run (the sysctl tree walked directly,
// the environment table, the module list, the identity strings).
#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sys/kern/kern_mib.h"
#include "sys/kern/version.h"
#include "sys/sys/kenv.h"
#include "sys/sys/module.h"
#include "sys/sys/sysctl.h"
#include "tests/sys/user_harness.h"
#include "tests/usr/dual_programs.h"
#include "tests/usr/subprocess.h"

namespace {

// Runs a program of usr/tests through the kernel; it must exit with status 0.
std::string run_ours(const std::string &name, const std::vector<std::string> &args)
{
    usertest::outcome r = usertest::run({usertest::usr_program(name), args});
    EXPECT_EQ(r.exec_error, 0) << name;
    EXPECT_TRUE(r.exited) << name << ": signal " << r.signal << " code " << r.code << "\n" << r.out;
    EXPECT_EQ(r.status, 0) << name;
    return r.out;
}

std::vector<std::string> lines(const std::string &text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) {
        out.push_back(l);
    }
    return out;
}

// Each expected line is in the output, in this order (other lines may come between).
void expect_in_order(const std::string &out, const std::vector<std::string> &want)
{
    std::vector<std::string> got = lines(out);
    size_t at = 0;
    for (const std::string &w : want) {
        while (at < got.size() && got[at] != w) {
            ++at;
        }
        EXPECT_LT(at, got.size()) << "missing or out of order: \"" << w << "\" in\n" << out;
        if (at == got.size()) {
            return;
        }
        ++at;
    }
}

// Floating-point instructions, which this system's kernel completes in software, give the
// results and control/status words that qemu-mips gives as a 24Kf with its floating-point unit,
// in every rounding mode.
TEST(UsrPrograms, HardFloatProgramAgreesWithQemu)
{
    ASSERT_FALSE(std::string(TORVA_QEMU_MIPS).empty()) << "qemu-mips was not found";
    usrtest::run_result q =
        usrtest::run({TORVA_QEMU_MIPS, "-cpu", "24Kf", TORVA_USR_LINUX_DIR "/fpu"});
    ASSERT_TRUE(q.failure.empty()) << q.failure;
    ASSERT_TRUE(q.exited && q.status == 0) << "status " << q.status << "; stderr: " << q.err;
    std::string ours = run_ours("fpu", {});
    std::vector<std::string> a = lines(ours), b = lines(q.out);
    EXPECT_GT(b.size(), 10000u);
    EXPECT_EQ(a.size(), b.size());
    int shown = 0;
    for (size_t i = 0; i < a.size() && i < b.size() && shown < 40; ++i) {
        if (a[i] != b[i]) {
            ADD_FAILURE() << "line " << i + 1 << "\n  ours: " << a[i] << "\n  qemu: " << b[i];
            shown++;
        }
    }
}

TEST(UsrPrograms, DualProgramsPrintWhatQemuPrints)
{
    ASSERT_FALSE(std::string(TORVA_QEMU_MIPS).empty()) << "qemu-mips was not found";
    for (const usrtest::dual_program &p : usrtest::dual_programs()) {
        SCOPED_TRACE(p.name);
        std::vector<std::string> argv = {TORVA_QEMU_MIPS, TORVA_USR_LINUX_DIR "/" + p.name};
        argv.insert(argv.end(), p.linux_.begin(), p.linux_.end());
        usrtest::run_result q = usrtest::run(argv);
        ASSERT_TRUE(q.failure.empty()) << q.failure;
        std::string ours = run_ours(p.name, p.ours);
        // Line by line, so that a disagreement names its case.
        std::vector<std::string> a = lines(ours), b = lines(q.out);
        for (size_t i = 0; i < a.size() || i < b.size(); ++i) {
            EXPECT_EQ(i < a.size() ? a[i] : "(none)", i < b.size() ? b[i] : "(none)")
                << "line " << i + 1;
        }
        EXPECT_EQ(ours, p.expected);
    }
}

TEST(UsrPrograms, BadPointersToTheTimeCallsGiveEfault)
{
    // The cases qemu-mips's emulation answers unlike a kernel (or where the programs keep them
    // out of the comparison): every record at an unmapped address gives EFAULT.
    std::string clock = run_ours("clock", {"4", "all"});
    expect_in_order(clock, {"clock_getres bad pointer: -1 errno 14"});
    std::string sleep = run_ours("nanosleep", {"4", "all"});
    expect_in_order(sleep, {"nanosleep bad request pointer: -1 errno 14",
                            "nanosleep bad remainder pointer: -1 errno 14"});
    std::string itimer = run_ours("itimer", {"all"});
    expect_in_order(itimer,
                    {"getitimer bad pointer: -1 errno 14", "setitimer bad pointer: -1 errno 14",
                     "setitimer bad old-value pointer: -1 errno 14"});
}

TEST(UsrPrograms, TheSuperUserStepsTheWallClock)
{
    EXPECT_EQ(run_ours("clock", {"4", "set"}),
              "clock_settime realtime: 0\n"
              "clock_gettime realtime: within a second after the step: yes\n"
              "settimeofday with a time zone: 0\n"
              "gettimeofday: within a second after the step: yes, time zone 60 1\n"
              "settimeofday time zone only: 0\n"
              "time zone now 0 0, time kept: yes\n"
              "clock_settime a second of nanoseconds: -1 errno 22\n"
              "clock_settime negative nanoseconds: -1 errno 22\n"
              "clock_settime negative seconds: -1 errno 22\n"
              "clock_settime monotonic: -1 errno 22\n"
              "clock_settime bad pointer: -1 errno 14\n"
              "settimeofday a second of microseconds: -1 errno 22\n"
              "settimeofday negative seconds: -1 errno 22\n"
              "settimeofday bad pointer: -1 errno 14\n"
              "settimeofday bad time zone pointer: -1 errno 14\n");
}

// ---- the sysctl tree ----

const char *kind_name(const torva::sysctl_oid *oid)
{
    static const char *const names[] = {"?0",     "node", "int",  "string", "quad",
                                        "opaque", "uint", "long", "ulong"};
    if (oid->oid_fmt == nullptr) {
        return "-";
    }
    uint32_t type = oid->oid_kind & torva::CTLTYPE;
    return type < 9 ? names[type] : "?";
}

// The walk the next-name question must give, from the tree itself: every entry in list order,
// depth first, skipping entries marked to be skipped; plain nodes are gone through, not shown.
void walk_tree(const torva::sysctl_oid_list *list, std::string numbers, std::string names,
               std::string &out, int &count)
{
    for (const torva::sysctl_oid *oid = list->slh_first; oid != nullptr; oid = oid->oid_link) {
        if ((oid->oid_kind & torva::CTLFLAG_SKIP) != 0) {
            continue;
        }
        std::string n = numbers + (numbers.empty() ? "" : ".") + std::to_string(oid->oid_number);
        std::string t = names + (names.empty() ? "" : ".") + oid->oid_name;
        bool plain =
            (oid->oid_kind & torva::CTLTYPE) == torva::CTLTYPE_NODE && oid->oid_handler == nullptr;
        if (plain) {
            walk_tree(static_cast<const torva::sysctl_oid_list *>(oid->oid_arg1), n, t, out, count);
            continue;
        }
        out += n + " " + t + " " + kind_name(oid) + "\n";
        ++count;
    }
}

TEST(UsrPrograms, SysctlWalkReachesEveryNameOfTheTree)
{
    std::string ours = run_ours("sysctl", {});
    std::string expected;
    int count = 0;
    usertest::in_kernel([&] { walk_tree(&torva::sysctl__children, "", "", expected, count); });
    expected += "names: " + std::to_string(count) + "\n";
    EXPECT_GT(count, 100);
    std::vector<std::string> a = lines(ours), b = lines(expected);
    for (size_t i = 0; i < a.size() || i < b.size(); ++i) {
        ASSERT_EQ(i < a.size() ? a[i] : "(none)", i < b.size() ? b[i] : "(none)")
            << "line " << i + 1;
    }
}

TEST(UsrPrograms, SysctlRefusesBadRequests)
{
    std::string out = run_ours("sysctl", {"errors"});
    const std::string size = std::to_string(std::strlen(torva::ostype) + 1);
    EXPECT_EQ(out, "kern.ostype: 0\n"
                   "kern.ostype length: " +
                       size +
                       ", as its text: yes\n"
                       "kern.ostype size only: 0\n"
                       "kern.ostype size: " +
                       size +
                       "\n"
                       "kern.ostype into 2 bytes: -1 errno 12\n"
                       "kern.ostype into 2 bytes: length " +
                       size + ", received " + std::string(torva::ostype, 2) + "\n" +
                       "unknown name: -1 errno 2\n"
                       "no numbers: -1 errno 22\n"
                       "one number: -1 errno 22\n"
                       "too many numbers: -1 errno 22\n"
                       "beyond a leaf: -1 errno 20\n"
                       "bad name pointer: -1 errno 14\n"
                       "bad value pointer: -1 errno 14\n"
                       "bad length pointer: -1 errno 14\n"
                       "set a read-only name: -1 errno 1\n"
                       "name2oid kern.ostype: 0\n"
                       "name2oid kern.ostype numbers: 1.1\n"
                       "a plain node: -1 errno 21\n"
                       "name2oid kern.hostname.: 0\n"
                       "name2oid kern.hostname. length: 8\n"
                       "name2oid kern.ostype.x: -1 errno 2\n"
                       "name2oid kern.nosuchname: -1 errno 2\n");
}

// ---- the kernel environment ----

// The environment table as "  name=value" lines, as the dump prints it.
std::string environment_lines()
{
    std::string out;
    usertest::in_kernel([&] {
        for (int i = 0; torva::kenvp[i] != nullptr; ++i) {
            out += std::string("  ") + torva::kenvp[i] + "\n";
        }
    });
    return out;
}

TEST(UsrPrograms, KenvSetsGetsUnsetsAndDumps)
{
    std::string out =
        run_ours("kenv", {"get:usrtest.name", "set:usrtest.name=first", "get:usrtest.name",
                          "set:usrtest.name=second value", "get:usrtest.name", "short:usrtest.name",
                          "unset:usrtest.name", "get:usrtest.name", "unset:usrtest.name",
                          "set:usrtest.kept=1"});
    EXPECT_EQ(out, "get usrtest.name: -1 errno 2\n"
                   "set usrtest.name: 0\n"
                   "get usrtest.name: 6 first\n"
                   "set usrtest.name: 0\n"
                   "get usrtest.name: 13 second value\n"
                   "short usrtest.name: 4 seco\n"
                   "unset usrtest.name: 0\n"
                   "get usrtest.name: -1 errno 2\n"
                   "unset usrtest.name: -1 errno 2\n"
                   "set usrtest.kept: 0\n");

    // A later process sees what the earlier one set, in the table's order.
    std::string table = environment_lines();
    EXPECT_NE(table.find("  usrtest.kept=1\n"), std::string::npos) << table;
    size_t size = 0;
    for (const std::string &l : lines(table)) {
        size += l.size() - 2 + 1;
    }
    out = run_ours("kenv", {"dump"});
    EXPECT_EQ(out, "dump: " + std::to_string(size) + "\n" +
                       "dump one byte short: " + std::to_string(size) + "\n" +
                       "dump into its size: 0\n" + table + "dump strings fill it: yes\n");
}

TEST(UsrPrograms, KenvRefusesBadRequests)
{
    // With a variable set, so that the dump has something to copy to the bad address.
    EXPECT_EQ(run_ours("kenv", {"set:usrtest.set=1", "errors", "get:usrtest.name"}),
              "set usrtest.set: 0\n"
              "unknown request: -1 errno 22\n"
              "get bad name pointer: -1 errno 14\n"
              "get name too long: -1 errno 63\n"
              "set bad value pointer: -1 errno 14\n"
              "set no length: -1 errno 22\n"
              "set negative length: -1 errno 22\n"
              "set value too long: -1 errno 63\n"
              "dump into bad pointer: -1 errno 14\n"
              "get usrtest.name: -1 errno 2\n");
}

// ---- the host identity ----

TEST(UsrPrograms, UnameGivesTheIdentityStrings)
{
    std::string out = run_ours("uname", {});
    std::string sysname, nodename, release, version, machine;
    usertest::in_kernel([&] {
        sysname = torva::ostype;
        nodename = torva::hostname;
        release = torva::osrelease;
        // The version from its first '#' up to the next ':'.
        std::string v = torva::version;
        size_t from = v.find('#');
        version = from == std::string::npos ? "" : v.substr(from, v.find(':', from) - from);
        machine = torva::machine;
    });
    EXPECT_FALSE(sysname.empty());
    EXPECT_FALSE(version.empty());
    EXPECT_EQ(out, "uname: 0\n"
                   "sysname: " +
                       sysname.substr(0, 31) + "\n" + "nodename: " + nodename.substr(0, 31) + "\n" +
                       "release: " + release.substr(0, 31) + "\n" + "version: " +
                       version.substr(0, 31) + "\n" + "machine: " + machine.substr(0, 31) + "\n" +
                       "uname bad pointer: -1 errno 14\n");
}

TEST(UsrPrograms, HostNameDomainNameAndHostIdRoundTrip)
{
    std::string host, domain;
    int32_t id = 0;
    usertest::in_kernel([&] {
        host = torva::hostname;
        domain = torva::domainname;
        id = static_cast<int32_t>(torva::hostid);
    });
    std::string out = run_ours("hostname", {"usrtest-host", "usrtest.example", "1234"});
    const std::string d255(255, 'd');
    EXPECT_EQ(out, "hostname (256 bytes): 0 \"" + host + "\"\n" +
                       "sethostname: 0\n"
                       "hostname (256 bytes): 0 \"usrtest-host\"\n"
                       "hostname (3 bytes): -1 errno 12\n"
                       "gethostname bad pointer: -1 errno 14\n"
                       "sethostname bad pointer: -1 errno 14\n"
                       "domainname (256 bytes): 0 \"" +
                       domain + "\"\n" +
                       "setdomainname: 0\n"
                       "domainname (256 bytes): 0 \"usrtest.example\"\n"
                       "domainname (1 bytes): 0 \"u\"\n"
                       "getdomainname bad pointer: -1 errno 14\n"
                       "setdomainname 255 bytes: 0\n"
                       "domainname (300 bytes): 0 \"" +
                       d255 + "\"\n" +
                       "setdomainname 256 bytes: -1 errno 22\n"
                       "setdomainname: 0\n"
                       "hostid: " +
                       std::to_string(id) + "\n" +
                       "sethostid: 0\n"
                       "hostid: 1234\n");
    usertest::in_kernel([&] {
        host = torva::hostname;
        domain = torva::domainname;
    });
    EXPECT_EQ(host, "usrtest-host");
    EXPECT_EQ(domain, "usrtest.example");
}

TEST(UsrPrograms, UuidgenGivesConsecutiveVersionOneUuids)
{
    for (const char *count : {"1", "2048"}) {
        SCOPED_TRACE(count);
        EXPECT_EQ(run_ours("uuidgen", {count}), "uuidgen: 0\n"
                                                "version 1: yes\n"
                                                "DCE variant: yes\n"
                                                "times consecutive: yes\n"
                                                "one node: yes\n"
                                                "one clock sequence: yes\n"
                                                "uuidgen again: 0\n"
                                                "apart from the batch: yes\n"
                                                "uuidgen none: -1 errno 22\n"
                                                "uuidgen too many: -1 errno 22\n"
                                                "uuidgen bad pointer: -1 errno 14\n");
    }
}

// ---- modules ----

TEST(UsrPrograms, ModuleCallsListEveryModule)
{
    std::string out = run_ours("modules", {});
    std::string expected;
    int count = 0;
    usertest::in_kernel([&] {
        for (torva::module *m = torva::modules_first; m != nullptr; m = m->link_next) {
            expected += std::to_string(m->id) + " " + std::string(m->name).substr(0, 31) +
                        " refs " + std::to_string(m->refs) + "\n";
            ++count;
        }
    });
    EXPECT_GT(count, 0);
    expected += "modules: " + std::to_string(count) +
                "\n"
                "modfind: yes\n"
                "modstat without data word: 0\n"
                "modstat without data word, data untouched: yes\n"
                "modstat bad version: -1 errno 22\n"
                "modstat bad pointer: -1 errno 14\n"
                "modfnext of the first: yes\n"
                "modnext unknown id: -1 errno 2\n"
                "modfnext unknown id: -1 errno 2\n"
                "modstat unknown id: -1 errno 2\n"
                "modfind unknown name: -1 errno 2\n"
                "modfind bad pointer: -1 errno 14\n";
    EXPECT_EQ(out, expected);
}

// ---- the old kernel-information call, sysarch ----

TEST(UsrPrograms, KerninfoGivesTheSystemInformationRecord)
{
    std::string out = run_ours("kerninfo", {});
    std::string ostype, osrelease, machine;
    usertest::in_kernel([&] {
        ostype = torva::ostype;
        osrelease = torva::osrelease;
        machine = torva::machine;
    });
    // The 96-byte header, then the three strings with their NULs.
    const std::string needed =
        std::to_string(96 + ostype.size() + osrelease.size() + machine.size() + 3);
    EXPECT_EQ(out, "sysinfo size: " + needed + "\n" + "sysinfo: " + needed + ", length " + needed +
                       "\n" + "machine: " + machine + "\n" + "ostype: " + ostype + "\n" +
                       "osrelease: " + osrelease + "\n" + "sysinfo in 8 bytes: " + needed +
                       ", length 8\n" +
                       "unknown operation: -1 errno 45\n"
                       "sysinfo bad size pointer: -1 errno 14\n"
                       "sysinfo bad record pointer: -1 errno 14\n");
}

TEST(UsrPrograms, SysarchIsNotSupportedAndLeavesTheTlsWord)
{
    std::string out = run_ours("sysarch", {});
    std::vector<std::string> l = lines(out);
    ASSERT_EQ(l.size(), 4u) << out;
    EXPECT_EQ(l[1], "sysarch 0: -1 errno 78");
    EXPECT_EQ(l[2], "sysarch -1: -1 errno 78");
    EXPECT_EQ(l[0].substr(0, 10), "tls word: ");
    EXPECT_EQ(l[3], "tls word after: " + l[0].substr(10));
}

} // namespace
