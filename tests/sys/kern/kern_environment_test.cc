// The kernel environment: lookups in the boot loader's area, the number conversions, loader
// tunables run in the tunables phase, the dynamic table (limits, a full table, order kept by
// unsetenv, long and too many boot variables), and the kenv system call over user pages.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "hw/cpu.h"
#include "sys/sys/errno.h"
#include "sys/sys/kenv.h"
#include "sys/sys/kernel.h"
#include "sys/sys/msgbuf.h"
#include "sys/sys/proc.h"
#include "sys/sys/smp.h"
#include "sys/sys/ucred.h"
#include "sys/vm/vm_page.h"
#include "tests/sys/kern/kenv_test_util.h"
#include "tests/sys/kern/sched/sched_test_util.h"
#include "tests/sys/kern/cred_test_util.h"

SET_DECLARE(sysinit_set, torva::sysinit);

namespace torva {
namespace {

using kenvtest::boot_env;
using kenvtest::host;
using kenvtest::put_user_string;
using kenvtest::run_with_user_pages;
using kenvtest::uptr;

// Tunables of each kind, with compiled-in values.
constinit int32_t t_long = -7;
constinit uint32_t t_ulong = 7;
constinit char t_str[8] = "default";
constinit int32_t t_malformed = 42;
TUNABLE_LONG("test.long", &t_long);
TUNABLE_ULONG("test.ulong", &t_ulong);
TUNABLE_STR("test.str", t_str, sizeof(t_str));
TUNABLE_INT("test.malformed", &t_malformed);

// The tunables phase of start-up: every tunable record, in set order.
void run_tunables()
{
    sysinit **p = nullptr;
    SET_FOREACH(p, sysinit_set)
    {
        if ((*p)->subsystem == SI_SUB_TUNABLES) {
            (*p)->func((*p)->udata);
        }
    }
}

std::string value_of(const char *name)
{
    char *v = torva::getenv(name);
    if (v == nullptr) {
        return "<unset>";
    }
    std::string s(v);
    freeenv(v);
    return s;
}

std::vector<std::string> table()
{
    std::vector<std::string> t;
    for (int i = 0; kenvp[i] != nullptr; i++) {
        t.emplace_back(kenvp[i]);
    }
    return t;
}

std::vector<std::string> numbered(const std::string &prefix, int n)
{
    std::vector<std::string> v;
    for (int i = 0; i < n; i++) {
        v.push_back(prefix + std::to_string(i) + "=" + std::to_string(i));
    }
    return v;
}

TEST(StaticEnvironment, LooksUpWholeNamesOnly)
{
    boot_env env(
        {"hw.a=1", "hw.ab=2", "novalue", "empty=", "twice=first", "twice=second", "eq=a=b"});
    env.install();
    EXPECT_EQ(value_of("hw.a"), "1");
    EXPECT_EQ(value_of("hw.ab"), "2");
    EXPECT_EQ(value_of("hw"), "<unset>");
    EXPECT_EQ(value_of("hw.abc"), "<unset>");
    EXPECT_EQ(value_of("novalue"), "<unset>"); // a string without "=" is never found
    EXPECT_EQ(value_of("empty"), "");
    EXPECT_EQ(value_of("twice"), "first");
    EXPECT_EQ(value_of("eq"), "a=b");
    EXPECT_EQ(testenv("hw.ab"), 1);
    EXPECT_EQ(testenv("novalue"), 0);
    // Before the table exists, values point into the area itself.
    EXPECT_EQ(torva::getenv("hw.a"), env.area.data() + std::strlen("hw.a="));

    EXPECT_EQ(kernenv_next(nullptr), nullptr);
    char *last = env.area.data() + env.area.size() - 1 - std::strlen("eq=a=b") - 1;
    EXPECT_STREQ(last, "eq=a=b");
    EXPECT_EQ(kernenv_next(last), nullptr);

    boot_env none({});
    none.install();
    EXPECT_EQ(value_of("hw.a"), "<unset>");
    init_static_kenv(nullptr, 0);
    EXPECT_EQ(value_of("hw.a"), "<unset>");
}

TEST(StaticEnvironment, NumbersAndStrings)
{
    boot_env env({"hex_k=0x10k", "two_chars=12kb", "k_alone=k", "minus=-1", "tera=1T", "octal=010",
                  "mega=3m", "giga=2G", "empty=", "zero_x=0x", "space= 5", "wide=0x100000005",
                  "letters=abc", "neg_k=-2k", "str=abcdef"});
    env.install();
    struct quad_case {
        const char *name;
        int ok;
        int64_t value;
    };
    for (quad_case c : {quad_case{"hex_k", 1, 16384},
                        {"two_chars", 0, 0},
                        {"k_alone", 0, 0},
                        {"minus", 1, -1},
                        {"tera", 1, int64_t{1} << 40},
                        {"octal", 1, 8},
                        {"mega", 1, 3 << 20},
                        {"giga", 1, int64_t{2} << 30},
                        {"empty", 0, 0},
                        {"zero_x", 0, 0},
                        {"space", 1, 5},
                        {"letters", 0, 0},
                        {"neg_k", 1, -2048},
                        {"absent", 0, 0}}) {
        int64_t v = 0x5a5a;
        EXPECT_EQ(getenv_quad(c.name, &v), c.ok) << c.name;
        EXPECT_EQ(v, c.ok ? c.value : 0x5a5a) << c.name; // untouched on failure
    }

    int32_t i = 3;
    EXPECT_EQ(getenv_int("wide", &i), 1);
    EXPECT_EQ(i, 5); // the low 32 bits
    EXPECT_EQ(getenv_int("letters", &i), 0);
    EXPECT_EQ(i, 5);
    uint32_t u = 0;
    EXPECT_EQ(getenv_ulong("minus", &u), 1);
    EXPECT_EQ(u, 0xffffffffu);
    int32_t l = 0;
    EXPECT_EQ(getenv_long("neg_k", &l), 1);
    EXPECT_EQ(l, -2048);

    char buf[4] = "xyz";
    EXPECT_EQ(getenv_string("str", buf, sizeof(buf)), 1);
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(getenv_string("absent", buf, sizeof(buf)), 0);
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(getenv_string("str", buf, 0), 1); // nothing stored
    EXPECT_STREQ(buf, "abc");
}

TEST(Tunables, BootEnvironmentWinsOverCompiledInValues)
{
    boot_env env({"kern.smp.disabled=1", "kern.always_console_output=0x1",
                  "kern.log_console_output=off", "test.long=-3k", "test.ulong=0x80000000",
                  "test.str=much too long", "test.malformed=12kb", "vm.boot_pages=64"});
    env.install();
    ASSERT_EQ(smp_disabled, 0);
    ASSERT_EQ(always_console_output, 0);
    ASSERT_EQ(log_console_output, 1);
    run_tunables();
    EXPECT_EQ(smp_disabled, 1);
    EXPECT_EQ(always_console_output, 1);
    EXPECT_EQ(log_console_output, 1); // letters only: compiled-in value kept
    EXPECT_EQ(t_long, -3072);
    EXPECT_EQ(t_ulong, 0x80000000u);
    EXPECT_STREQ(t_str, "much to"); // truncated to the buffer
    EXPECT_EQ(t_malformed, 42);
    EXPECT_EQ(boot_pages, 64);
}

TEST(Tunables, AbsentVariablesKeepCompiledInValues)
{
    boot_env env({"unrelated=1"});
    env.install();
    run_tunables();
    EXPECT_EQ(smp_disabled, 0);
    EXPECT_EQ(log_console_output, 1);
    EXPECT_EQ(t_long, -7);
    EXPECT_EQ(t_ulong, 7u);
    EXPECT_STREQ(t_str, "default");
    EXPECT_EQ(boot_pages, 48);
}

TEST(DynamicEnvironment, CopiesTheBootEnvironmentAndSeesChanges)
{
    boot_env env({"a=1", "b=2", "novalue", "c=3"});
    env.install();
    run_with_user_pages([&] {
        init_dynamic_kenv();
        EXPECT_EQ(dynamic_kenv, 1);
        EXPECT_EQ(table(), (std::vector<std::string>{"a=1", "b=2", "novalue", "c=3"}));
        EXPECT_EQ(value_of("novalue"), "<unset>");

        // getenv hands out a private copy.
        char *v = torva::getenv("b");
        ASSERT_NE(v, nullptr);
        EXPECT_NE(v, env.area.data() + 6);
        v[0] = 'X';
        freeenv(v);
        EXPECT_EQ(value_of("b"), "2");

        EXPECT_EQ(torva::setenv("b", "22"), 0);
        EXPECT_EQ(torva::setenv("d", "4"), 0);
        EXPECT_EQ(value_of("b"), "22");
        EXPECT_EQ(testenv("d"), 1);
        EXPECT_EQ(table(), (std::vector<std::string>{"a=1", "b=22", "novalue", "c=3", "d=4"}));
        // The static area is never changed.
        EXPECT_EQ(std::string(env.area.data() + 4), "b=2");

        EXPECT_EQ(torva::unsetenv("b"), 0);
        EXPECT_EQ(torva::unsetenv("b"), -1);
        EXPECT_EQ(torva::unsetenv("a"), 0);
        EXPECT_EQ(table(), (std::vector<std::string>{"novalue", "c=3", "d=4"}));
        EXPECT_EQ(torva::unsetenv("d"), 0);
        EXPECT_EQ(table(), (std::vector<std::string>{"novalue", "c=3"}));
    });
}

TEST(DynamicEnvironment, NameAndValueLimits)
{
    boot_env env({});
    env.install();
    run_with_user_pages([] {
        init_dynamic_kenv();
        std::string n127(127, 'n'), n128(128, 'n');
        std::string v127(127, 'v'), v128(128, 'v');
        EXPECT_EQ(torva::setenv(n127.c_str(), "1"), 0);
        EXPECT_EQ(torva::setenv(n128.c_str(), "1"), -1);
        EXPECT_EQ(torva::setenv("v", v127.c_str()), 0);
        EXPECT_EQ(torva::setenv("v", v128.c_str()), -1);
        EXPECT_EQ(value_of(n127.c_str()), "1");
        EXPECT_EQ(testenv(n128.c_str()), 0);
        EXPECT_EQ(value_of("v"), v127); // the refused value changed nothing
    });
}

TEST(DynamicEnvironment, FullTableRefusesNewNamesButReplaces)
{
    boot_env env(numbered("boot", 500));
    env.install();
    run_with_user_pages([] {
        init_dynamic_kenv();
        for (int i = 0; i < 12; i++) {
            ASSERT_EQ(torva::setenv(("run" + std::to_string(i)).c_str(), "x"), 0);
        }
        std::vector<std::string> full = table();
        ASSERT_EQ(full.size(), 512u);
        EXPECT_EQ(torva::setenv("one_more", "x"), -1); // the 513th variable
        EXPECT_EQ(table(), full);
        EXPECT_EQ(torva::setenv("boot7", "seven"), 0);
        EXPECT_EQ(value_of("boot7"), "seven");
        EXPECT_EQ(table().size(), 512u);
        EXPECT_EQ(torva::unsetenv("boot0"), 0);
        EXPECT_EQ(torva::setenv("one_more", "x"), 0);
        EXPECT_EQ(table().back(), "one_more=x");
    });
}

// The table holds 512 variables: the rest of a larger boot environment is left out with one
// message, and nothing is written past the table.
TEST(DynamicEnvironment, BootEnvironmentBeyondTheTableIsSkippedWithOneMessage)
{
    boot_env env(numbered("v", 515));
    env.install();
    run_with_user_pages([] {
        ktest::console_capture cap;
        init_dynamic_kenv();
        EXPECT_EQ(cap.text, "WARNING: kernel environment is full, 3 boot variables ignored\n");
        std::vector<std::string> t = table();
        ASSERT_EQ(t.size(), 512u);
        EXPECT_EQ(t.front(), "v0=0");
        EXPECT_EQ(t.back(), "v511=511");
        EXPECT_EQ(kenvp[512], nullptr);
        EXPECT_EQ(testenv("v512"), 0);
        EXPECT_EQ(torva::setenv("new", "x"), -1);
    });
}

// Boot values may be longer than what setenv accepts; getenv copies them whole.
TEST(DynamicEnvironment, LongBootValuesAreCopiedWhole)
{
    std::string longv(300, 'L');
    std::string edge(257, 'E'); // with its NUL exactly the 258-byte temporary
    boot_env env({"long=" + longv, "edge=" + edge});
    env.install();
    run_with_user_pages([&] {
        init_dynamic_kenv();
        EXPECT_EQ(value_of("long"), longv);
        EXPECT_EQ(value_of("edge"), edge);
        char buf[16];
        EXPECT_EQ(getenv_string("long", buf, sizeof(buf)), 1);
        EXPECT_EQ(std::string(buf), longv.substr(0, 15));
    });
}

// A writer on another CPU replaces a variable over and over: every reader's copy is one whole
// value, never a freed or half-written string.
struct churn {
    std::atomic<int> stop{0};
    std::atomic<int> finished{0};
    std::atomic<int> writes{0};
};

void churn_writer(void *arg)
{
    auto *c = static_cast<churn *>(arg);
    // On the thread's own stack: kthread_exit does not return to free anything.
    char a[128] = {}, b[61] = {};
    std::memset(a, 'a', 127);
    std::memset(b, 'b', 60);
    for (int i = 0; c->stop.load() == 0; i++) {
        EXPECT_EQ(torva::setenv("churn", i % 2 != 0 ? a : b), 0);
        c->writes++;
        hw::spin_wait(); // a poll of `stop`: lets this CPU answer the reader's shootdowns
    }
    c->finished = 1;
    kthread_exit(0);
}

TEST(DynamicEnvironment, ReadersCopyWholeValuesWhileAWriterReplacesThem)
{
    boot_env env({"churn=start"});
    env.install();
    schedtest::run(2, [] {
        init_dynamic_kenv();
        churn c;
        ASSERT_NE(schedtest::spawn(churn_writer, &c, 1, "kenv writer"), nullptr);
        std::string a(127, 'a'), b(60, 'b');
        int reads = 0;
        while (reads < 2000 || c.writes.load() < 200) {
            std::string v = value_of("churn");
            if (v != "start") {
                ASSERT_TRUE(v == a || v == b) << v;
            }
            reads++;
            ASSERT_LT(reads, 1000000) << "the writer did not run";
            hw::spin_wait(); // a poll: lets this CPU answer the writer's shootdowns
        }
        c.stop = 1;
        schedtest::wait_count(&c.finished, 1, 2000);
    });
}

TEST(DynamicEnvironmentDeathTest, SetAndUnsetBeforeKernelMemoryPanic)
{
    boot_env env({"a=1"});
    env.install();
    EXPECT_DEATH(vmtest::run(1, [] { torva::setenv("a", "2"); }),
                 "setenv: called before SI_SUB_KMEM");
    EXPECT_DEATH(vmtest::run(1, [] { torva::unsetenv("a"); }),
                 "unsetenv: called before SI_SUB_KMEM");
}

// ---- the kenv system call -------------------------------------------------------------------

constinit ucred root_cred = credtest::cred(0);
constinit ucred user_cred = credtest::cred(1001);
constinit prison jail{};
constinit ucred jailed_root = credtest::cred(0, &jail);

struct call_result {
    int error;
    int32_t value;
};

call_result call_kenv(int what, const char *name, char *value, int32_t len,
                      ucred *cred = &root_cred)
{
    thread *td = &ktest::cpu_records[0].td;
    td->td_ucred = cred;
    kenv_args args{what, name, value, len};
    call_result r{-1, -1};
    r.error = kenv(td, &args, &r.value);
    return r;
}

TEST(KenvCall, DumpReportsTheSizeOrFills)
{
    boot_env env({"a=1", "bb=22", "ccc=333"}); // 4 + 6 + 8 = 18 bytes
    env.install();
    run_with_user_pages([&] {
        init_dynamic_kenv();
        struct dump_case {
            char *buf;
            int32_t len;
            int32_t value;
            int written;
        };
        for (dump_case c : {dump_case{uptr(0), 0, 18, 0},
                            {uptr(0), 18, 0, 18},
                            {uptr(0), 100, 0, 18},
                            {uptr(0), 7, 18, 7},
                            {uptr(0), -5, 18, 0},
                            {nullptr, 100, 18, 0}}) {
            std::memset(host(0), 0xee, 64);
            call_result r = call_kenv(KENV_DUMP, nullptr, c.buf, c.len, &user_cred);
            EXPECT_EQ(r.error, 0) << c.len;
            EXPECT_EQ(r.value, c.value) << c.len;
            EXPECT_EQ(std::memcmp(host(0), std::string("a=1\0bb=22\0ccc=333\0", 18).data(),
                                  static_cast<size_t>(c.written)),
                      0)
                << c.len;
            EXPECT_EQ(static_cast<uint8_t>(host(0)[c.written]), 0xee) << c.len;
        }
        // A copy that faults ends the dump with its error.
        EXPECT_EQ(call_kenv(KENV_DUMP, nullptr, uptr(8192 - 5), 18).error, EFAULT);
        EXPECT_EQ(call_kenv(KENV_DUMP, nullptr, kenvtest::unmapped(), 18).error, EFAULT);
    });
}

TEST(KenvCall, DumpOfAnEmptyEnvironmentIsZero)
{
    boot_env env({});
    env.install();
    run_with_user_pages([] {
        init_dynamic_kenv();
        call_result r = call_kenv(KENV_DUMP, nullptr, uptr(0), 0);
        EXPECT_EQ(r.error, 0);
        EXPECT_EQ(r.value, 0);
    });
}

TEST(KenvCall, GetCopiesAtMostTheBuffer)
{
    boot_env env({"bb=22"});
    env.install();
    run_with_user_pages([] {
        init_dynamic_kenv();
        const char *name = put_user_string(1000, "bb");
        call_result r = call_kenv(KENV_GET, name, uptr(0), 100, &user_cred);
        EXPECT_EQ(r.error, 0);
        EXPECT_EQ(r.value, 3);
        EXPECT_EQ(std::memcmp(host(0), "22\0", 3), 0);

        std::memset(host(0), 0xee, 4);
        r = call_kenv(KENV_GET, name, uptr(0), 2);
        EXPECT_EQ(r.error, 0);
        EXPECT_EQ(r.value, 2);
        EXPECT_EQ(std::memcmp(host(0), "22\xee", 3), 0); // no NUL when it does not fit

        EXPECT_EQ(call_kenv(KENV_GET, put_user_string(1000, "zz"), uptr(0), 100).error, ENOENT);
        EXPECT_EQ(call_kenv(KENV_GET, put_user_string(1000, "bb"), uptr(0), -1).error, EINVAL);
        EXPECT_EQ(call_kenv(KENV_GET, name, kenvtest::unmapped(), 100).error, EFAULT);
    });
}

TEST(KenvCall, SetAndUnsetNeedTheSuperUser)
{
    boot_env env({"a=1"});
    env.install();
    run_with_user_pages([] {
        init_dynamic_kenv();
        const char *name = put_user_string(1000, "a");
        char *value = const_cast<char *>(put_user_string(2000, "9"));
        EXPECT_EQ(call_kenv(KENV_SET, name, value, 2, &user_cred).error, EPERM);
        EXPECT_EQ(call_kenv(KENV_UNSET, name, nullptr, 0, &user_cred).error, EPERM);
        EXPECT_EQ(call_kenv(KENV_SET, name, value, 2, &jailed_root).error, EPERM);
        EXPECT_EQ(table(), std::vector<std::string>{"a=1"});

        EXPECT_EQ(call_kenv(KENV_SET, name, value, 2).error, 0);
        EXPECT_EQ(value_of("a"), "9");
        EXPECT_EQ(call_kenv(KENV_UNSET, name, nullptr, 0).error, 0);
        EXPECT_EQ(call_kenv(KENV_UNSET, name, nullptr, 0).error, ENOENT);
        EXPECT_EQ(table(), std::vector<std::string>{});
    });
}

TEST(KenvCall, BadArgumentsChangeNothing)
{
    boot_env env({"a=1"});
    env.install();
    run_with_user_pages([] {
        init_dynamic_kenv();
        const char *name = put_user_string(1000, "b");
        char *value = const_cast<char *>(put_user_string(2000, "2"));
        const char *n127 = put_user_string(3000, std::string(127, 'n'));
        std::memset(host(4000), 'm', 200); // 128 bytes pass without a NUL
        const char *n128 = uptr(4000);
        char *v128 = const_cast<char *>(put_user_string(5000, std::string(128, 'v')));
        char *unmapped = kenvtest::unmapped();
        // The name's page ends 10 bytes after its start, and the next page is not mapped.
        std::memcpy(host(8192 - 10), "unfinished", 10);
        const char *runs_off = uptr(8192 - 10);
        struct bad_case {
            int what;
            const char *name;
            char *value;
            int32_t len;
            int error;
        };
        for (bad_case c : {bad_case{KENV_SET, name, value, 0, EINVAL},
                           {KENV_SET, name, value, -1, EINVAL},
                           {KENV_SET, name, unmapped, 2, EFAULT},
                           {KENV_SET, unmapped, value, 2, EFAULT},
                           {KENV_SET, runs_off, value, 2, EFAULT},
                           {KENV_SET, n128, value, 2, ENAMETOOLONG},
                           {KENV_SET, name, v128, 200, ENAMETOOLONG},
                           {KENV_SET, name, value, 1, ENAMETOOLONG},
                           {KENV_GET, unmapped, value, 2, EFAULT},
                           {KENV_UNSET, n128, nullptr, 0, ENAMETOOLONG},
                           {7, name, value, 2, EINVAL},
                           {7, unmapped, value, 2, EFAULT}}) {
            EXPECT_EQ(call_kenv(c.what, c.name, c.value, c.len).error, c.error)
                << c.what << " " << c.len;
            EXPECT_EQ(table(), std::vector<std::string>{"a=1"});
        }
        // A name of 127 characters and a value of 127 fit.
        char *v127 = const_cast<char *>(put_user_string(5000, std::string(127, 'v')));
        EXPECT_EQ(call_kenv(KENV_SET, n127, v127, 500).error, 0);
        EXPECT_EQ(value_of(std::string(127, 'n').c_str()), std::string(127, 'v'));
    });
}

// A set that the table cannot take fails with ENOMEM and leaves the table as it was.
TEST(KenvCall, SetIntoAFullTableFails)
{
    boot_env env(numbered("v", 512));
    env.install();
    run_with_user_pages([] {
        init_dynamic_kenv();
        std::vector<std::string> full = table();
        char *value = const_cast<char *>(put_user_string(2000, "x"));
        EXPECT_EQ(call_kenv(KENV_SET, put_user_string(1000, "new"), value, 2).error, ENOMEM);
        EXPECT_EQ(table(), full);
        EXPECT_EQ(call_kenv(KENV_SET, put_user_string(1000, "v3"), value, 2).error, 0);
        EXPECT_EQ(value_of("v3"), "x");
    });
}

} // namespace
} // namespace torva
