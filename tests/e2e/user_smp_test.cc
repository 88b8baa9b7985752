// Cross-built programs on several CPUs through the kernel: the kernel's casuword32 and user
// LL/SC updating one word from different CPUs never both win, cache errors taken on the way
// included; two CPU-bound programs bound to one
// CPU both progress (the clock interrupt ends a slice, ast reschedules); a thread sees its TLS
// word, kept across switches, and nothing else of the per-CPU scratch memory.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "hw/cpu.h"
#include "hw/machine.h"
#include "hw/memory.h"
#include "sys/mips/mips/pmap.h"
#include "sys/mips/mips/support.h"
#include "sys/mips/mips/vm_machdep.h"
#include "sys/mips/octeon/octeon_cache.h"
#include "sys/sys/errno.h"
#include "sys/sys/proc.h"
#include "sys/sys/signalvar.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/sysent.h"
#include "sys/sys/systm.h"
#include "sys/vm/vmspace.h"
#include "sys/vm/vm_page.h"
#include "tests/sys/user_harness.h"

namespace {

using torva::thread;

// The call the smp program makes at this slot (usr/tests/smp/smp.c): attach maps the shared
// page into the caller's space and returns its address; casu adds to the counter word n times
// with casuword32, in the kernel; detach unmaps the page; set-tls gives the thread its TLS word,
// as thread creation does; cache-errors raises a cache error on every other CPU.
constexpr int SHARED_SLOT = 211;
constexpr uint32_t ATTACH = 1, CASU = 2, DETACH = 3, SET_TLS = 4, CACHE_ERRORS = 5;

// The data-cache error register value raised on CPU cpu.
uint64_t cache_error_value(unsigned cpu)
{
    return (uint64_t{0x80 + cpu} << 32) | 0x4;
}
constexpr uint32_t SHARED_VA = 0x20000000;

torva::vm_page *shared_page = nullptr;

torva::pmap *pmap_of(thread *td)
{
    return torva::vmspace_pmap(td->td_proc->p_vmspace);
}

// Reads the big-endian word at user address va.
int read_user_word(uint32_t va, uint32_t *v)
{
    uint8_t b[4];
    int error = torva::copyin(reinterpret_cast<const void *>(uintptr_t{va}), b, 4);
    *v = (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
    return error;
}

int shared_call(thread *td, const void *uap, int32_t *retval)
{
    uint32_t w[torva::SYSCALL_MAXARGS];
    std::memcpy(w, uap, sizeof(w));
    switch (w[0]) {
    case ATTACH:
        torva::pmap_enter(pmap_of(td), SHARED_VA, shared_page,
                          torva::VM_PROT_READ | torva::VM_PROT_WRITE, 0);
        retval[0] = static_cast<int32_t>(SHARED_VA);
        return 0;
    case CASU:
        for (uint32_t i = 0; i < w[1]; i++) {
            for (;;) {
                uint32_t v;
                int error = read_user_word(SHARED_VA, &v);
                if (error != 0) {
                    return error;
                }
                if (torva::casuword32(reinterpret_cast<void *>(uintptr_t{SHARED_VA}), v, v + 1) ==
                    v) {
                    break;
                }
            }
        }
        retval[0] = 0;
        return 0;
    case DETACH:
        torva::pmap_remove(pmap_of(td), SHARED_VA, SHARED_VA + torva::PAGE_SIZE);
        return 0;
    case SET_TLS:
        return torva::cpu_set_user_tls(td, static_cast<int32_t>(w[1]));
    case CACHE_ERRORS:
        for (unsigned cpu = 0; cpu < hw::machine_ncpus(); cpu++) {
            if (cpu != hw::cpu_index()) {
                hw::raise_cache_error(cpu, cache_error_value(cpu));
            }
        }
        retval[0] = 0;
        return 0;
    default:
        return torva::EINVAL;
    }
}

// The shared call installed and a zeroed shared page for the life of the object.
class shared_call_installed {
public:
    shared_call_installed()
    {
        usertest::in_kernel([] {
            if (shared_page == nullptr) {
                shared_page = torva::vm_page_alloc(nullptr, 0,
                                                   torva::VM_ALLOC_NORMAL | torva::VM_ALLOC_NOOBJ);
            }
            ASSERT_NE(shared_page, nullptr);
            std::memset(shared_words(), 0, torva::PAGE_SIZE);
        });
    }
    shared_call_installed(const shared_call_installed &) = delete;
    shared_call_installed &operator=(const shared_call_installed &) = delete;

    // Word i of the shared page (big-endian, as the programs store it).
    static uint32_t word(unsigned i)
    {
        uint32_t v = 0;
        usertest::in_kernel([&] {
            const uint8_t *p = reinterpret_cast<const uint8_t *>(shared_words()) + 4 * i;
            v = (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
        });
        return v;
    }

private:
    static void *shared_words() { return hw::phys_to_host(shared_page->pa); }

    usertest::call_installed call_{SHARED_SLOT, 2, shared_call};
};

std::string smp()
{
    return usertest::usr_program("smp");
}

TEST(UserSmp, CasuwordAndUserLlScOnFourCpusNeverBothWin)
{
    shared_call_installed shared;
    constexpr unsigned N = 20000;
    const std::string n = std::to_string(N);
    std::vector<usertest::program> progs = {
        {smp(), {"casu", n, "4"}, 0},
        {smp(), {"llsc", n, "4"}, 1},
        {smp(), {"llsc", n, "4"}, 2},
        {smp(), {"llsc", n, "4"}, 3},
    };
    std::vector<usertest::outcome> r = usertest::run(progs);
    for (size_t i = 0; i < r.size(); i++) {
        EXPECT_TRUE(r[i].exited) << i << " signal " << r[i].signal << " " << r[i].out;
        EXPECT_EQ(r[i].status, 0) << i << " " << r[i].out;
    }
    EXPECT_EQ(shared.word(1), 4u) << "every program was ready";
    EXPECT_EQ(shared.word(0), 4 * N) << "an increment was lost";
    // The cache errors raised on the LL/SC programs' CPUs were taken there and recorded.
    usertest::in_kernel([] {
        for (unsigned cpu = 1; cpu < 4; cpu++) {
            EXPECT_EQ(torva::octeon_dcache_err_last[cpu], cache_error_value(cpu)) << cpu;
        }
    });
}

TEST(UserSmp, TwoCpuBoundProgramsOnOneCpuBothProgress)
{
    shared_call_installed shared;
    // Short slices, so that a few of them pass in a short run.
    int32_t old_min = 0, old_max = 0;
    usertest::in_kernel([&] {
        int32_t two = 2;
        size_t len = sizeof(int32_t);
        ASSERT_EQ(torva::kernel_sysctlbyname(curthread, "kern.sched.slice_min", &old_min, &len,
                                             &two, sizeof(two), nullptr, 0),
                  0);
        ASSERT_EQ(torva::kernel_sysctlbyname(curthread, "kern.sched.slice_max", &old_max, &len,
                                             &two, sizeof(two), nullptr, 0),
                  0);
    });
    std::vector<usertest::outcome> r =
        usertest::run({{smp(), {"spin", "0"}, 1}, {smp(), {"spin", "1"}, 1}});
    for (size_t i = 0; i < r.size(); i++) {
        EXPECT_TRUE(r[i].exited) << i << " signal " << r[i].signal;
        EXPECT_EQ(r[i].status, 0) << i;
        EXPECT_EQ(r[i].out, "both progressed\n") << i;
    }
    EXPECT_GE(shared.word(2), 200000u);
    EXPECT_GE(shared.word(3), 200000u);
    usertest::in_kernel([&] {
        torva::kernel_sysctlbyname(curthread, "kern.sched.slice_min", nullptr, nullptr, &old_min,
                                   sizeof(old_min), nullptr, 0);
        torva::kernel_sysctlbyname(curthread, "kern.sched.slice_max", nullptr, nullptr, &old_max,
                                   sizeof(old_max), nullptr, 0);
    });
}

TEST(UserSmp, AThreadSeesItsTlsWordAndNothingElseOfTheScratchMemory)
{
    shared_call_installed shared;
    // Two threads with their own TLS words switching on one CPU: each keeps its own.
    std::vector<usertest::outcome> r =
        usertest::run({{smp(), {"tls", "1234abcd"}, 1}, {smp(), {"tls", "5eed0042"}, 1}});
    const char *words[] = {"1234abcd", "5eed0042"};
    for (size_t i = 0; i < r.size(); i++) {
        EXPECT_TRUE(r[i].exited) << i;
        EXPECT_EQ(r[i].out, std::string("tls ") + words[i] + "\ntls kept\nsysarch " + "ffffffb2\n")
            << "sysarch: ENOSYS (78)";
    }
    // The scratch memory itself, the TLS word included, is out of user reach: SIGBUS.
    for (const char *va : {"ffff8000", "ffff8010", "ffff8020"}) {
        usertest::outcome o = usertest::run({smp(), {"peek", va}});
        EXPECT_FALSE(o.exited) << va << ": " << o.out;
        EXPECT_EQ(o.signal, torva::SIGBUS) << va;
        EXPECT_EQ(o.code, 0) << va;
    }
}

} // namespace
