// A device on the boot bus in the I/O hole for the tests of single-width accesses: 256 bytes of
// registers, every access recorded with its width.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "hw/memory.h"

namespace torva::test {

inline constexpr uint32_t DEV_PA = 0x1d000000;

struct access {
    bool write;
    uint32_t offset;
    unsigned width;
    bool operator==(const access &) const = default;
};

struct bus_registers {
    uint8_t bytes[256];
    std::vector<access> log;
};
inline bus_registers regs;

// Fills the registers with a known pattern, clears the log and puts the device on the bus.
inline void attach_device()
{
    for (unsigned i = 0; i < sizeof(regs.bytes); i++) {
        regs.bytes[i] = static_cast<uint8_t>(0xa0 + i);
    }
    regs.log.clear();
    hw::bus_register_device(
        {DEV_PA, sizeof(regs.bytes),
         [](void *, uint32_t off, void *b, unsigned w) {
             std::memcpy(b, regs.bytes + off, w);
             regs.log.push_back({false, off, w});
         },
         [](void *, uint32_t off, const void *b, unsigned w) {
             std::memcpy(regs.bytes + off, b, w);
             regs.log.push_back({true, off, w});
         },
         nullptr});
}

} // namespace torva::test
