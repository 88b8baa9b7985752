// Helpers of the kernel-environment tests: a boot loader's environment area, and a booted machine
// whose running thread can copy to and from user pages mapped in the TLB.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "sys/mips/mips/pcb.h"
#include "sys/sys/kenv.h"
#include "tests/sys/mips/mips/user_tlb.h"
#include "tests/sys/vm/vm_test_util.h"

namespace kenvtest {

// The area the boot loader hands over: each string with its NUL, then an empty string.
struct boot_env {
    std::string area;

    explicit boot_env(const std::vector<std::string> &vars)
    {
        for (const std::string &v : vars) {
            area += v;
            area.push_back('\0');
        }
        area.push_back('\0');
    }
    // Makes this the static environment.
    void install() { torva::init_static_kenv(area.data(), area.size()); }
};

// Two writable user pages at USER_VA (physical 0x100000 and 0x101000, below the memory the VM
// manages); nothing is mapped at UNMAPPED_VA.
inline constexpr uint32_t USER_VA = 0x00400000;
inline constexpr uint32_t UNMAPPED_VA = 0x00600000;

inline torva::pcb user_pcb;

// Runs body on a booted machine with malloc, the running thread's pcb and the user pages.
inline void run_with_user_pages(const std::function<void()> &body)
{
    vmtest::run_booted(1, [&] {
        ktest::cpu_record &r = ktest::cpu_records[0];
        r.pc.pc_curpcb = &user_pcb;
        r.td.td_pcb = &user_pcb;
        torva::R4K_SetWIRED(0);
        torva::R4K_TLBFlush(hw::tlb_size());
        torva::tlb_record rw{0, USER_VA, torva::test::lo(0x100000, torva::test::PTE_DV),
                             torva::test::lo(0x101000, torva::test::PTE_DV)};
        torva::R4K_TLBWriteIndexed(10, &rw);
        std::memset(torva::test::phys(0x100000), 0xee, 8192);
        body();
    });
}

// The user address at offset off of the user pages, and the host's view of it.
inline char *uptr(uint32_t off)
{
    return static_cast<char *>(torva::test::uaddr(USER_VA + off));
}
inline char *host(uint32_t off)
{
    return reinterpret_cast<char *>(torva::test::phys(0x100000 + off));
}

// A user address with nothing mapped.
inline char *unmapped()
{
    return static_cast<char *>(torva::test::uaddr(UNMAPPED_VA));
}

// Puts a string with its NUL at offset off of the user pages; returns its user address.
inline const char *put_user_string(uint32_t off, const std::string &s)
{
    std::memcpy(host(off), s.c_str(), s.size() + 1);
    return uptr(off);
}

} // namespace kenvtest
