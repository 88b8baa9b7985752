// The register-access path of the on-chip units: every unit register is 64 bits wide and lives in
// the 64-bit physical I/O space, reached by the kernel through uncached XKPHYS addresses
// (0x8001_xxxx_xxxx_xxxx) or by its physical address (0x0001_xxxx_xxxx_xxxx).
//
// Unit models register the address range they serve; any other I/O address is a plain register
// file that keeps what was last written (and reads 0 before that).
#pragma once

#include <cstdint>

namespace hw {

uint64_t csr_read64(uint64_t address);
void csr_write64(uint64_t address, uint64_t value);

// The physical I/O address of a register address (XKPHYS or physical); panics for an address
// outside the I/O space.
uint64_t csr_physical(uint64_t address);

struct csr_unit {
    const char *name;
    uint64_t base; // physical I/O address
    uint64_t size;
    uint64_t (*read)(void *ctx, uint64_t offset);
    void (*write)(void *ctx, uint64_t offset, uint64_t value);
    void *ctx;
};

// Adds a unit model (when the machine boots). Panics when the range overlaps another unit.
void csr_register_unit(const csr_unit &unit);

} // namespace hw
