// The module registry and dynamic system calls: duplicate names, the status record's versions,
// quiesce refusals on normal and forced unloads, a failing load event, the shutdown broadcast,
// the module system calls, and system calls installed by modules and helper tables.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "sys/sys/errno.h"
#include "sys/sys/eventhandler.h"
#include "sys/sys/linker.h"
#include "sys/sys/module.h"
#include "sys/sys/sx.h"
#include "sys/sys/sysent.h"
#include "tests/sys/console_capture.h"
#include "tests/sys/kern/kenv_test_util.h"

namespace torva {
namespace {

using kenvtest::host;
using kenvtest::put_user_string;
using kenvtest::uptr;

// Events received, as "name:event".
std::vector<std::string> events;
int quiesce_answer = 0;
int load_answer = 0;

int recording_handler(module_t mod, int what, void *arg)
{
    events.push_back(std::string(static_cast<const char *>(arg)) + ":" + std::to_string(what));
    if (what == MOD_QUIESCE) {
        return quiesce_answer;
    }
    if (what == MOD_LOAD) {
        return load_answer;
    }
    return 0;
}

void boot_modules(const std::function<void()> &body)
{
    kenvtest::run_with_user_pages([&] {
        events.clear();
        quiesce_answer = 0;
        load_answer = 0;
        eventhandler_init();
        module_init();
        body();
    });
}

module_t find(const char *name)
{
    sx_slock(&modules_sx);
    module_t mod = module_lookupbyname(name);
    sx_sunlock(&modules_sx);
    return mod;
}

void shutdown(int howto)
{
    eventhandler_invoke<void(void *, int)>("shutdown_final", howto);
}

TEST(Module, DuplicateNameIsRefusedWithTheMessage)
{
    boot_modules([] {
        moduledata_t first = {"dup", recording_handler, const_cast<char *>("first")};
        moduledata_t second = {"dup", nullptr, nullptr};
        ASSERT_EQ(module_register(&first, nullptr), 0);
        ktest::console_capture cap;
        EXPECT_EQ(module_register(&second, nullptr), EEXIST);
        EXPECT_EQ(cap.text, "module_register: module dup already exists!\n");
        sx_slock(&modules_sx);
        EXPECT_EQ(modules_first->link_next, nullptr);
        sx_sunlock(&modules_sx);
    });
}

// modnext and modfnext walk the list and the file's list; modfind finds by name; modstat fills
// 44 bytes or 48 (with the data word) and refuses other versions.
TEST(Module, SystemCallsReadTheRegistry)
{
    boot_modules([] {
        static linker_file file{};
        moduledata_t a = {"mod_a", nullptr, nullptr}, b = {"mod_b", nullptr, nullptr},
                     c = {"mod_c_with_a_name_longer_than_31_chars", nullptr, nullptr};
        ASSERT_EQ(module_register(&a, &file), 0);
        ASSERT_EQ(module_register(&b, nullptr), 0);
        ASSERT_EQ(module_register(&c, &file), 0);
        int32_t rv = 0;
        modnext_args next{0};
        EXPECT_EQ(modnext(nullptr, &next, &rv), 0);
        EXPECT_EQ(rv, 1);
        next.modid = 1;
        EXPECT_EQ(modnext(nullptr, &next, &rv), 0);
        EXPECT_EQ(rv, 2);
        next.modid = 3;
        EXPECT_EQ(modnext(nullptr, &next, &rv), 0);
        EXPECT_EQ(rv, 0);
        next.modid = 9;
        EXPECT_EQ(modnext(nullptr, &next, &rv), ENOENT);
        EXPECT_EQ(rv, -1);
        modfnext_args fnext{1};
        EXPECT_EQ(modfnext(nullptr, &fnext, &rv), 0);
        EXPECT_EQ(rv, 3) << "the next module of the same file";
        fnext.modid = 2;
        EXPECT_EQ(modfnext(nullptr, &fnext, &rv), 0);
        EXPECT_EQ(rv, 0);
        modfind_args fa{put_user_string(0, "mod_b")};
        EXPECT_EQ(modfind(nullptr, &fa, &rv), 0);
        EXPECT_EQ(rv, 2);
        fa.name = put_user_string(0, "nothing");
        EXPECT_EQ(modfind(nullptr, &fa, &rv), ENOENT);

        modspecific_t ms{};
        ms.intval = 0x1234;
        module_setspecific(find("mod_c_with_a_name_longer_than_31_chars"), &ms);
        struct {
            uint32_t version;
            int result;
            bool data_written;
        } cases[] = {{48, 0, true}, {44, 0, false}, {40, EINVAL, false}};
        for (auto &k : cases) {
            std::memset(host(0x100), 0xee, 64);
            auto *st = reinterpret_cast<module_stat *>(host(0x100));
            st->version = k.version;
            modstat_args sa{3, reinterpret_cast<module_stat *>(uptr(0x100))};
            rv = 5;
            EXPECT_EQ(modstat(nullptr, &sa, &rv), k.result) << k.version;
            EXPECT_EQ(rv, k.result == 0 ? 0 : -1);
            if (k.result != 0) {
                continue;
            }
            EXPECT_EQ(st->version, k.version);
            EXPECT_STREQ(st->name, "mod_c_with_a_name_longer_than_3");
            EXPECT_EQ(st->refs, 1u);
            EXPECT_EQ(st->id, 3u);
            if (k.data_written) {
                EXPECT_EQ(st->data, 0x1234u);
            } else {
                EXPECT_EQ(static_cast<uint8_t>(host(0x100)[44]), 0xee) << "data word untouched";
            }
        }
    });
}

TEST(Module, QuiesceRefusalKeepsTheModuleOnlyOnANormalUnload)
{
    boot_modules([] {
        moduledata_t d = {"stubborn", recording_handler, const_cast<char *>("s")};
        ASSERT_EQ(module_register(&d, nullptr), 0);
        module_t mod = find("stubborn");
        quiesce_answer = EBUSY;
        EXPECT_EQ(module_unload(mod, 0), EBUSY);
        EXPECT_EQ(events, (std::vector<std::string>{"s:3"}));
        EXPECT_EQ(module_unload(mod, MODULE_FORCE), 0);
        EXPECT_EQ(events, (std::vector<std::string>{"s:3", "s:3", "s:1"}));
        // Quiesce answers that count as consent.
        for (int answer : {EOPNOTSUPP, EINVAL}) {
            events.clear();
            quiesce_answer = answer;
            EXPECT_EQ(module_unload(mod, 0), 0);
            EXPECT_EQ(events, (std::vector<std::string>{"s:3", "s:1"}));
        }
        moduledata_t nop = {"nop", nullptr, nullptr};
        ASSERT_EQ(module_register(&nop, nullptr), 0);
        EXPECT_EQ(module_unload(find("nop"), 0), EBUSY) << "modevent_nop refuses to unload";
    });
}

TEST(Module, FailingLoadEventUnloadsAndReleasesTheModule)
{
    boot_modules([] {
        moduledata_t d = {"failing", recording_handler, const_cast<char *>("f")};
        ASSERT_EQ(module_register(&d, nullptr), 0);
        load_answer = ENXIO;
        ktest::console_capture cap;
        module_register_init(&d);
        EXPECT_EQ(events, (std::vector<std::string>{"f:0", "f:1"}));
        EXPECT_EQ(find("failing"), nullptr);
        char want[160];
        snprintf(want, sizeof(want), "module_register_init: MOD_LOAD (failing, %p, %p) error 6\n",
                 reinterpret_cast<void *>(recording_handler), d.priv);
        EXPECT_EQ(cap.text, want);
    });
}

TEST(Module, ShutdownEventsUnlessNoSync)
{
    boot_modules([] {
        moduledata_t a = {"sa", recording_handler, const_cast<char *>("a")};
        moduledata_t b = {"sb", recording_handler, const_cast<char *>("b")};
        ASSERT_EQ(module_register(&a, nullptr), 0);
        ASSERT_EQ(module_register(&b, nullptr), 0);
        shutdown(RB_NOSYNC);
        EXPECT_TRUE(events.empty());
        shutdown(0);
        EXPECT_EQ(events, (std::vector<std::string>{"a:2", "b:2"}));
    });
}

int test_call(thread *, const void *, int32_t *retval)
{
    *retval = 77;
    return 0;
}
int other_call(thread *, const void *, int32_t *retval)
{
    *retval = 88;
    return 0;
}

// A system-call module with number -1 takes the first free slot and gives it back on unload;
// a second takes the next; a fixed number over a real call is refused.
TEST(DynamicSyscalls, ModulesTakeFreeSlotsAndGiveThemBack)
{
    boot_modules([] {
        struct sysent first_entry = {2, test_call, {}}, second_entry = {1, other_call, {}};
        int first_no = -1, second_no = -1, fixed_no = 202;
        syscall_module_data first = {nullptr, nullptr, &first_no, &first_entry, {}};
        syscall_module_data second = {nullptr, nullptr, &second_no, &second_entry, {}};
        syscall_module_data fixed = {nullptr, nullptr, &fixed_no, &second_entry, {}};
        moduledata_t m1 = {"sys_one", syscall_module_handler, &first};
        moduledata_t m2 = {"sys_two", syscall_module_handler, &second};
        moduledata_t m3 = {"sys_fixed", syscall_module_handler, &fixed};
        ASSERT_EQ(module_register(&m1, nullptr), 0);
        ASSERT_EQ(module_register(&m2, nullptr), 0);
        ASSERT_EQ(module_register(&m3, nullptr), 0);
        module_register_init(&m1);
        module_register_init(&m2);
        EXPECT_EQ(first_no, 210);
        EXPECT_EQ(second_no, 211);
        EXPECT_EQ(find("sys_one")->data.intval, 210);
        int32_t rv = 0;
        EXPECT_EQ(sysent[210].sy_call(nullptr, nullptr, &rv), 0);
        EXPECT_EQ(rv, 77);
        EXPECT_EQ(sysent[210].sy_narg, 2);

        struct sysent before = sysent[202];
        ktest::console_capture cap;
        module_register_init(&m3);
        EXPECT_EQ(find("sys_fixed"), nullptr) << "load refused with EEXIST, module released";
        EXPECT_NE(cap.text.find("error 17"), std::string::npos);
        EXPECT_EQ(sysent[202].sy_call, before.sy_call);

        EXPECT_EQ(module_unload(find("sys_one"), 0), 0);
        EXPECT_EQ(sysent[210].sy_call, lkmnosys) << "the previous entry is back";
        EXPECT_EQ(sysent[210].sy_call(nullptr, nullptr, &rv), ENOSYS);
        int n = -1;
        struct sysent saved {};
        EXPECT_EQ(syscall_register(&n, &first_entry, &saved), 0);
        EXPECT_EQ(n, 210) << "the slot is free again";
        EXPECT_EQ(syscall_deregister(&n, &saved), 0);

        int out_of_range = SYS_MAXSYSCALL;
        EXPECT_EQ(syscall_register(&out_of_range, &first_entry, &saved), EINVAL);
    });
}

// A helper table goes in whole or not at all; unregistering restores every slot.
TEST(DynamicSyscalls, HelperTableRegistersAndUnregistersAsAUnit)
{
    boot_modules([] {
        syscall_helper_data good[] = {
            {{1, test_call, {}}, {}, 212, 0}, {{1, other_call, {}}, {}, 213, 0}, {{}, {}, -1, 0}};
        ASSERT_EQ(syscall_helper_register(good), 0);
        EXPECT_EQ(sysent[212].sy_call, test_call);
        EXPECT_EQ(sysent[213].sy_call, other_call);
        EXPECT_EQ(syscall_helper_unregister(good), 0);
        EXPECT_EQ(sysent[212].sy_call, lkmnosys);
        EXPECT_EQ(sysent[213].sy_call, lkmnosys);
        EXPECT_EQ(good[0].registered, 0);

        syscall_helper_data bad[] = {{{1, test_call, {}}, {}, 214, 0},
                                     {{1, other_call, {}}, {}, 215, 0},
                                     {{1, other_call, {}}, {}, 300, 0}, // modnext is there
                                     {{}, {}, -1, 0}};
        EXPECT_EQ(syscall_helper_register(bad), EEXIST);
        EXPECT_EQ(sysent[214].sy_call, lkmnosys);
        EXPECT_EQ(sysent[215].sy_call, lkmnosys);
        EXPECT_NE(sysent[300].sy_call, other_call);
    });
}

} // namespace
} // namespace torva
