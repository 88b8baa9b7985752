// The system call crvnsys: unsupported commands, the super-user checks (in order, before any
// argument is read), the CPU binding that leaves Giant as it was, the watchdog-keeper mark
// cleared only down marked children, and the origin event's bounds.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "sys/kern/sys_crvnsys.h"
#include "sys/sys/errno.h"
#include "sys/sys/mutex.h"
#include "sys/sys/proc.h"
#include "sys/sys/smp.h"
#include "sys/sys/sx.h"
#include "sys/sys/ucred.h"
#include "tests/sys/kern/kenv_test_util.h"
#include "tests/sys/kern/cred_test_util.h"

namespace torva {
namespace {

using kenvtest::host;
using kenvtest::uptr;

ucred root_cred = credtest::cred(0);
ucred user_cred = credtest::cred(1001);

struct processes {
    std::vector<std::unique_ptr<proc>> all;

    proc *make(proc *parent)
    {
        all.push_back(std::make_unique<proc>());
        proc *p = all.back().get();
        mtx_init(&p->p_mtx, "process lock", nullptr, MTX_DEF | MTX_DUPOK);
        p->p_pptr = parent;
        if (parent != nullptr) {
            p->p_sibling = parent->p_children;
            parent->p_children = p;
        }
        return p;
    }
};

// Runs body with the running thread in process p (made here) and Giant held once.
void with_process(const std::function<void(thread *, processes &)> &body)
{
    kenvtest::run_with_user_pages([&] {
        mutex_init();
        sx_init(&proctree_lock, "proctree");
        processes procs;
        thread *td = curthread;
        td->td_proc = procs.make(nullptr);
        td->td_ucred = &root_cred;
        body(td, procs);
    });
}

int call(thread *td, int cmd, uint32_t arg, int32_t *rv = nullptr)
{
    int32_t dummy = 0;
    crvnsys_args a{cmd, arg};
    return crvnsys(td, &a, rv != nullptr ? rv : &dummy);
}

uint32_t user_word(uint32_t off, uint32_t value)
{
    auto *p = reinterpret_cast<uint8_t *>(host(off));
    p[0] = static_cast<uint8_t>(value >> 24);
    p[1] = static_cast<uint8_t>(value >> 16);
    p[2] = static_cast<uint8_t>(value >> 8);
    p[3] = static_cast<uint8_t>(value);
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(uptr(off)));
}

TEST(Crvnsys, CommandsAndTheirPrivileges)
{
    with_process([](thread *td, processes &) {
        struct row {
            int cmd;
            int root;
            int user;
        };
        uint32_t unmapped =
            static_cast<uint32_t>(reinterpret_cast<uintptr_t>(kenvtest::unmapped()));
        // With an unmapped argument, a command that reads it fails with EFAULT: the privilege
        // check comes first.
        for (const row &r :
             {row{0, EOPNOTSUPP, EOPNOTSUPP}, row{9, EOPNOTSUPP, EOPNOTSUPP},
              row{14, EOPNOTSUPP, EOPNOTSUPP}, row{15, EOPNOTSUPP, EOPNOTSUPP},
              row{18, EOPNOTSUPP, EOPNOTSUPP}, row{-1, EOPNOTSUPP, EOPNOTSUPP}, row{1, 0, EPERM},
              row{2, 0, EPERM}, row{3, 0, EPERM}, row{4, 0, EPERM}, row{5, 0, EPERM},
              row{7, 0, EPERM}, row{16, EFAULT, EPERM}, row{10, EFAULT, EPERM},
              row{13, EFAULT, EFAULT}, row{17, EFAULT, EFAULT}, row{8, 0, 0}}) {
            td->td_ucred = &root_cred;
            EXPECT_EQ(call(td, r.cmd, unmapped), r.root) << "command " << r.cmd;
            td->td_ucred = &user_cred;
            EXPECT_EQ(call(td, r.cmd, unmapped), r.user) << "command " << r.cmd << " by a user";
        }
        // Null addresses of the FIPS commands.
        td->td_ucred = &root_cred;
        EXPECT_EQ(call(td, 16, 0), EINVAL);
        EXPECT_EQ(call(td, 17, 0), EINVAL);
    });
}

TEST(Crvnsys, BindingOutsideTheBindableSetKeepsGiantAsItWas)
{
    with_process([](thread *td, processes &) {
        all_cpus = 0x0000000f;
        mtx_lock(&Giant); // held twice now
        ASSERT_TRUE(mtx_owned(&Giant));
        uint32_t recursion = Giant.mtx_recurse;
        struct row {
            uint32_t cpu;
            uint32_t bindable;
        };
        for (const row &r : {row{20, 0xffff0}, row{16, 0xffff}, row{2, 0xfffb}, row{5, 0xffff},
                             row{32, 0xffffffff}, row{0xffffffff, 0xffffffff}}) {
            usr_bindable_cpus = r.bindable;
            EXPECT_EQ(call(td, CRVN_BIND, user_word(0x10, r.cpu)), EPERM) << r.cpu;
            EXPECT_TRUE(mtx_owned(&Giant));
            EXPECT_EQ(Giant.mtx_recurse, recursion);
        }
        usr_bindable_cpus = 0xffff;
        uint32_t unmapped =
            static_cast<uint32_t>(reinterpret_cast<uintptr_t>(kenvtest::unmapped()));
        EXPECT_EQ(call(td, CRVN_BIND, unmapped), EFAULT);
        EXPECT_TRUE(mtx_owned(&Giant));
        EXPECT_EQ(Giant.mtx_recurse, recursion);
        mtx_unlock(&Giant);
    });
}

TEST(Crvnsys, ClearingTheMarkDescendsOnlyThroughMarkedChildren)
{
    with_process([](thread *td, processes &procs) {
        proc *self = td->td_proc;
        proc *unmarked_child = procs.make(self);
        proc *grandchild_below_unmarked = procs.make(unmarked_child);
        proc *marked_child = procs.make(self);
        proc *grandchild_below_marked = procs.make(marked_child);
        proc *unmarked_grandchild = procs.make(marked_child);
        proc *great_grandchild = procs.make(unmarked_grandchild);
        for (proc *p :
             {marked_child, grandchild_below_unmarked, grandchild_below_marked, great_grandchild}) {
            p->p_flag2 |= P2_WDOG_KEEPER;
        }
        ASSERT_EQ(call(td, CRVN_WDOG_MARK, 0), 0);
        EXPECT_NE(self->p_flag2 & P2_WDOG_KEEPER, 0);
        ASSERT_EQ(call(td, CRVN_WDOG_CLEAR, 0), 0);
        EXPECT_EQ(self->p_flag2 & P2_WDOG_KEEPER, 0);
        EXPECT_EQ(marked_child->p_flag2 & P2_WDOG_KEEPER, 0);
        EXPECT_EQ(grandchild_below_marked->p_flag2 & P2_WDOG_KEEPER, 0);
        EXPECT_NE(grandchild_below_unmarked->p_flag2 & P2_WDOG_KEEPER, 0);
        EXPECT_NE(great_grandchild->p_flag2 & P2_WDOG_KEEPER, 0);
    });
}

TEST(Crvnsys, OriginEventRefusesASecondWordOf64)
{
    with_process([](thread *td, processes &) {
        struct row {
            uint32_t second;
            int error;
        };
        for (const row &r : {row{0, 0}, row{63, 0}, row{64, EINVAL}, row{0xffffffff, EINVAL}}) {
            user_word(0x20, 0x12345678);
            uint32_t arg = user_word(0x24, r.second) - 4;
            EXPECT_EQ(call(td, CRVN_ORIGIN_EVENT, arg), r.error) << r.second;
        }
        // No descriptor names a kernel-event queue yet: the root caller gets past the check.
        user_word(0x30, 3);
        EXPECT_EQ(call(td, CRVN_KEVENT_ALLPROC, user_word(0x30, 3)), EBADF);
    });
}

TEST(Crvnsys, FipsLevelCommands)
{
    with_process([](thread *td, processes &) {
        int32_t rv = -5;
        ASSERT_EQ(call(td, 7, 2, &rv), 0);
        EXPECT_EQ(rv, 2);
        ASSERT_EQ(call(td, 16, user_word(0x40, 3), &rv), 0);
        EXPECT_EQ(rv, 0);
        ASSERT_EQ(call(td, 8, 0, &rv), 0);
        EXPECT_EQ(rv, 3);
        user_word(0x44, 0);
        ASSERT_EQ(call(td, 17, user_word(0x44, 0)), 0);
        auto *b = reinterpret_cast<uint8_t *>(host(0x44));
        EXPECT_EQ(b[3], 3);
    });
}

} // namespace
} // namespace torva
