// The register-access path: unit models by address range, a register file everywhere else.
#include <cstdio>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "hw/console.h"
#include "hw/csr.h"
#include "hw/host/machine_state.h"

namespace hw {

namespace {

constexpr uint64_t IO_BIT = 1ull << 48;
constexpr uint64_t PHYS_MASK = (1ull << 49) - 1;

std::mutex csr_lock;

std::vector<csr_unit> &units()
{
    static std::vector<csr_unit> list;
    return list;
}

std::unordered_map<uint64_t, uint64_t> &register_file()
{
    static std::unordered_map<uint64_t, uint64_t> regs;
    return regs;
}

const csr_unit *find_unit(uint64_t pa)
{
    for (const csr_unit &u : units()) {
        if (pa >= u.base && pa - u.base < u.size) {
            return &u;
        }
    }
    return nullptr;
}

[[noreturn]] void bad_address(const char *what, uint64_t address)
{
    char text[96];
    std::snprintf(text, sizeof(text), "csr: %s 0x%016llx", what,
                  static_cast<unsigned long long>(address));
    machine_panic(text);
}

} // namespace

uint64_t csr_physical(uint64_t address)
{
    uint64_t pa = address;
    if ((address >> 62) == 2) { // XKPHYS: bits 61..59 are the cache attribute
        pa = address & PHYS_MASK;
    } else if ((address & ~PHYS_MASK) != 0) {
        bad_address("not a register address:", address);
    }
    if ((pa & IO_BIT) == 0) {
        bad_address("not in the I/O space:", address);
    }
    if ((pa & 7) != 0) {
        bad_address("unaligned register access:", address);
    }
    return pa;
}

uint64_t csr_read64(uint64_t address)
{
    uint64_t pa = csr_physical(address);
    const csr_unit *u;
    {
        std::lock_guard<std::mutex> g(csr_lock);
        u = find_unit(pa);
        if (u == nullptr) {
            auto it = register_file().find(pa);
            return it == register_file().end() ? 0 : it->second;
        }
    }
    return u->read(u->ctx, pa - u->base);
}

void csr_write64(uint64_t address, uint64_t value)
{
    uint64_t pa = csr_physical(address);
    const csr_unit *u;
    {
        std::lock_guard<std::mutex> g(csr_lock);
        u = find_unit(pa);
        if (u == nullptr) {
            register_file()[pa] = value;
            return;
        }
    }
    u->write(u->ctx, pa - u->base, value);
}

void csr_register_unit(const csr_unit &unit)
{
    std::lock_guard<std::mutex> g(csr_lock);
    for (const csr_unit &u : units()) {
        if (unit.base < u.base + u.size && u.base < unit.base + unit.size) {
            bad_address("unit ranges overlap at", unit.base);
        }
    }
    // Units are registered while the machine boots, before any CPU runs: lookups then see a
    // list that no longer changes.
    units().push_back(unit);
}

void csr_reset()
{
    std::lock_guard<std::mutex> g(csr_lock);
    units().clear();
    register_file().clear();
}

} // namespace hw
