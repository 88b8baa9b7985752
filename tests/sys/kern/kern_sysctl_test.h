// The sysctl tests' machine: memory booted, the tree registered from the linker set, and helpers
// that run kernel requests by name and user requests through the system call on user pages mapped
// in the TLB.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "sys/mips/mips/kernel_cpu.h"
#include "sys/sys/mutex.h"
#include "sys/sys/proc.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/ucred.h"
#include "tests/sys/mips/mips/user_tlb.h"
#include "tests/sys/vm/vm_test_util.h"

namespace sctest {

using namespace torva;

// Kernel errno values.
constexpr int K_EPERM = 1, K_ENOENT = 2, K_EBADF = 9, K_ENOMEM = 12, K_EFAULT = 14, K_EBUSY = 16,
              K_EEXIST = 17, K_ENOTDIR = 20, K_EISDIR = 21, K_EINVAL = 22, K_EOPNOTSUPP = 45,
              K_ENAMETOOLONG = 63, K_ENOTEMPTY = 66;

// User space: two writable pages at VA_RW, an invalid pair at VA_BAD, a read-only pair at VA_RO.
constexpr uint32_t VA_RW = 0x00400000;
constexpr uint32_t PA_RW = 0x00100000;
constexpr uint32_t VA_BAD = 0x00402000;
constexpr uint32_t VA_RO = 0x00404000;
constexpr uint32_t PA_RO = 0x00104000;

inline torva::test::kernel_cpu cpu0;

// Runs body on a booted machine with the tree registered and user pages mapped.
inline void run(const std::function<void()> &body)
{
    vmtest::run_booted(1, [&] {
        using torva::test::lo;
        torva::test::start_with_empty_tlb(cpu0);
        tlb_record rw{0, VA_RW, lo(PA_RW, torva::test::PTE_DV),
                      lo(PA_RW + 0x1000, torva::test::PTE_DV)};
        tlb_record bad{0, VA_BAD, lo(0x102000, torva::test::PTE_INVALID),
                       lo(0x103000, torva::test::PTE_INVALID)};
        tlb_record ro{0, VA_RO, lo(PA_RO, torva::test::PTE_CLEAN),
                      lo(PA_RO + 0x1000, torva::test::PTE_CLEAN)};
        R4K_TLBWriteIndexed(10, &rw);
        R4K_TLBWriteIndexed(11, &bad);
        R4K_TLBWriteIndexed(12, &ro);
        std::memset(torva::test::phys(PA_RW), 0, 8192);
        std::memset(torva::test::phys(PA_RO), 0, 8192);
        mtx_init(&Giant, "Giant", nullptr, MTX_RECURSE);
        mtx_init(&securelevel_mtx, "securelevel mutex lock", nullptr, MTX_DEF);
        malloc_init(M_SYSCTL);
        malloc_init(M_SYSCTLOID);
        malloc_init(M_SYSCTLTMP);
        malloc_init(M_TEMP);
        sysctl_register_all();
        body();
    });
}

// The same with the process's map holding the writable and read-only pairs (the invalid pair
// unmapped), for the calls that check or wire user buffers against the map. The pages stay the
// TLB records': nothing runs on the map.
inline void run_mapped(const std::function<void()> &body)
{
    run([&] {
        vmtest::give_user_space(&cpu0.p, {{VA_RW, VA_RW + 0x2000, VMP_READ | VMP_WRITE},
                                          {VA_RO, VA_RO + 0x2000, VMP_READ}});
        body();
    });
}

inline thread *td()
{
    return &cpu0.td;
}

// The host view of user address va in the mapped pages.
inline uint8_t *user(uint32_t va)
{
    if (va >= VA_RO) {
        return torva::test::phys(PA_RO + (va - VA_RO));
    }
    return torva::test::phys(PA_RW + (va - VA_RW));
}

inline void *uptr(uint32_t va)
{
    return torva::test::uaddr(va);
}

inline uint32_t be32_at(const uint8_t *p)
{
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

inline uint64_t be64_at(const uint8_t *p)
{
    return (uint64_t{be32_at(p)} << 32) | be32_at(p + 4);
}

inline void put_be32(uint8_t *p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

// A numeric name through the name-to-number service (kernel request); empty when it fails.
inline std::vector<int32_t> oid_of(const std::string &name)
{
    int32_t q[2] = {0, 3};
    int32_t out[CTL_MAXNAME] = {};
    size_t len = sizeof(out);
    size_t got = 0;
    if (kernel_sysctl(td(), q, 2, out, &len, name.data(), name.size(), &got, 0) != 0) {
        return {};
    }
    return std::vector<int32_t>(out, out + got / 4);
}

// A kernel request on a numeric name; the bytes produced (at most cap) in *out.
inline int kget(const std::vector<int32_t> &name, std::string *out, size_t cap = 4096,
                const void *newp = nullptr, size_t newlen = 0)
{
    std::string buf(cap, '\0');
    size_t len = cap;
    size_t got = 0;
    int error = kernel_sysctl(td(), name.data(), static_cast<uint32_t>(name.size()),
                              out != nullptr ? buf.data() : nullptr, &len, newp, newlen, &got, 0);
    if (out != nullptr) {
        buf.resize(got < cap ? got : cap);
        *out = buf;
    }
    return error;
}

// Reads an int entry by text name through a kernel request.
inline int32_t kint(const std::string &name, int *error = nullptr)
{
    int32_t v = 0;
    size_t len = sizeof(v);
    int e = kernel_sysctlbyname(td(), name.c_str(), &v, &len, nullptr, 0, nullptr, 0);
    if (error != nullptr) {
        *error = e;
    }
    return v;
}

inline int kset_int(const std::string &name, int32_t v)
{
    return kernel_sysctlbyname(td(), name.c_str(), nullptr, nullptr, &v, sizeof(v), nullptr, 0);
}

// The system call on a name written into user memory at VA_RW (big-endian components), with
// the old buffer, its length word and the new value at the given user addresses.
struct user_call {
    uint32_t name_va = VA_RW;
    uint32_t old_va = 0;     // 0: no old buffer
    uint32_t oldlenp_va = 0; // 0: no length
    uint32_t new_va = 0;     // 0: no new value
    uint32_t newlen = 0;
};

inline int usysctl(const std::vector<int32_t> &name, const user_call &c, uint32_t namelen = 0)
{
    if (c.name_va >= VA_RW && c.name_va + name.size() * 4 <= VA_RW + 8192) {
        for (size_t i = 0; i < name.size(); i++) {
            put_be32(user(c.name_va + static_cast<uint32_t>(i) * 4),
                     static_cast<uint32_t>(name[i]));
        }
    }
    sysctl_args a{};
    a.name = uptr(c.name_va);
    a.namelen = namelen != 0 ? namelen : static_cast<uint32_t>(name.size());
    a.old = c.old_va != 0 ? uptr(c.old_va) : nullptr;
    a.oldlenp = c.oldlenp_va != 0 ? uptr(c.oldlenp_va) : nullptr;
    a.newp = c.new_va != 0 ? uptr(c.new_va) : nullptr;
    a.newlen = c.newlen;
    return __sysctl(td(), &a);
}

} // namespace sctest
